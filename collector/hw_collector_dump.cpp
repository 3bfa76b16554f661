// The result dumps (the launch protocol, collector/hw_collector.h): after a successful
// synchronisation each counter buffer it covers is copied back to the host, released on
// the device and written as "<entry name>.bin" into the data directory. The dump takes
// the launches it covers out of the registry under the collector's lock, then copies,
// writes and releases them without the lock, so that launches and dumps of other streams
// go on meanwhile; the launches it does not cover (another thread's, still on their way)
// stay recorded, with their buffers, for a later synchronisation.
//
// Each entry is dumped at most once: its buffer pointer is cleared the moment the
// buffer is released. When the dump is given up for an exception, the take is ended all
// the same: the entries not yet released go back to the registry, in front of their
// stream's launches, for the next synchronisation that covers them, and the released
// ones are forgotten, so nothing is copied or released twice. When the runtime cannot
// stage or copy a buffer, the entry's data is lost with a WARNING, but the device buffer
// is still released; when rtFree fails the buffer is counted as gone and no file is
// written for it either, since the runtime no longer vouches for what was copied. A data
// directory that is not the user's own, or that cannot be looked at, gets no file
// either: each entry's buffer is released with a WARNING.

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "collector/hw_collector.h"
#include "collector/log.h"
#include "runtime/rt_memory.h"
#include "utils/file_writer.h"
#include "utils/result_file.h"

namespace fs = std::filesystem;

namespace {

// Releases the staging buffer of the entry in progress on every way out; a release the
// runtime refuses is a WARNING, as the other memory operations' failures are.
class HostBuffer {
 public:
  explicit HostBuffer(const char* entry_name) : entry_name_(entry_name) {}
  ~HostBuffer() {
    if (ptr_ == nullptr) return;
    const rtError_t error = tuskel::rt::FreeHost()(ptr_);
    if (error != RT_ERROR_NONE) {
      LOG_WARNING("Host buffer %p of %s could not be released: error %d\n", ptr_, entry_name_,
                  error);
    }
  }
  HostBuffer(const HostBuffer&) = delete;
  HostBuffer& operator=(const HostBuffer&) = delete;
  void** address() { return &ptr_; }
  void* get() const { return ptr_; }

 private:
  const char* const entry_name_;
  void* ptr_ = nullptr;
};

// Releases the device buffer and marks the entry done, whatever rtFree answers: a buffer
// the runtime refused to free is never handed to it again. True when it was released.
bool ReleaseDeviceBuffer(const char* entry_name, void*& buffer) {
  void* device = buffer;
  buffer = nullptr;
  const rtError_t error = tuskel::rt::Free()(device);
  if (error != RT_ERROR_NONE) {
    LOG_WARNING("Device buffer %p of %s could not be released: error %d\n", device, entry_name,
                error);
    return false;
  }
  return true;
}

// Where one dump writes: the data directory's answer, asked once per dump and only when
// an entry is to be written, and the directory it names.
class DumpTarget {
 public:
  explicit DumpTarget(HwCollector& owner) : collector_(owner) {}
  const fs::path& path() {
    use();
    return data_path_;
  }
  const HwCollector::DataDirectoryUse& use() {
    if (!asked_) {
      use_ = collector_.UseDataDirectory(false);
      data_path_ = use_.directory;
      asked_ = true;
    }
    return use_;
  }

 private:
  HwCollector& collector_;
  fs::path data_path_;
  bool asked_ = false;
  HwCollector::DataDirectoryUse use_;
};

// Whether the entry's file cannot go into the data directory; if so, the WARNING says why.
bool WarnUnusedDirectory(DumpTarget& target, const char* entry_name) {
  using State = HwCollector::DataDirectoryUse::State;
  const HwCollector::DataDirectoryUse& use = target.use();
  if (use.state == State::kUsable) return false;
  if (use.state == State::kRefused) {
    LOG_WARNING("Result of %s was not written: the data directory %s is not used\n", entry_name,
                target.path().c_str());
  } else {
    LOG_WARNING("Result of %s was not written: the data directory %s is not available: %s\n",
                entry_name, target.path().c_str(), strerror(use.error));
  }
  return true;
}

// One entry: stage, copy, release the device buffer, write the file, release the stage.
void DumpEntry(DumpTarget& target, RecordedLaunch& entry, bool announce) {
  if (entry.buffer == nullptr) return;  // nothing to write or release
  // Built before any runtime call, so a failure here leaves the entry for a later dump.
  const std::string entry_text = entry.EntryName();
  const char* entry_name = entry_text.c_str();
  const std::string file_name = tuskel::result_file::FileName(entry_text);
  const fs::path& data_path = target.path();
  const fs::path file_path = data_path / file_name;

  if (announce) {
    LOG_DEBUG("Dump data for pair %s : %p\n", tuskel::result_file::FileStem(entry_text).c_str(),
              entry.buffer);
  }
  if (data_path.empty()) {
    LOG_WARNING("Result of %s was not written: the data path is empty\n", entry_name);
    ReleaseDeviceBuffer(entry_name, entry.buffer);
    return;
  }
  if (WarnUnusedDirectory(target, entry_name)) {
    ReleaseDeviceBuffer(entry_name, entry.buffer);
    return;
  }

  HostBuffer host(entry_name);
  rtError_t error = tuskel::rt::MallocHost()(host.address(), tuskel::kCounterBufferSize,
                                             tuskel::kRuntimeModuleId);
  if (error != RT_ERROR_NONE || host.get() == nullptr) {
    LOG_WARNING("Host buffer allocation for %s failed with error %d\n", entry_name, error);
    ReleaseDeviceBuffer(entry_name, entry.buffer);
    return;
  }
  error = tuskel::rt::Memcpy()(host.get(), tuskel::kCounterBufferSize, entry.buffer,
                               tuskel::kCounterBufferSize, tuskel::kMemcpyDeviceToHost);
  if (error != RT_ERROR_NONE) {
    LOG_WARNING("Copying the buffer of %s failed with error %d\n", entry_name, error);
    ReleaseDeviceBuffer(entry_name, entry.buffer);
    return;
  }
  if (!ReleaseDeviceBuffer(entry_name, entry.buffer)) return;

  // The writer reports its own failure with a WARNING naming the path. Every entry name
  // of a process is its own, so a file that stood at the name came from elsewhere.
  bool replaced = false;
  if (tuskel::utils::WriteFile(file_path, host.get(), tuskel::kCounterBufferSize, &replaced)) {
    if (replaced) {
      LOG_WARNING(
          "Result file %s replaced a file this process did not write: another process or run "
          "uses the data directory\n",
          file_path.c_str());
    }
    LOG_DEBUG("Dumped %u bytes buffer to %s\n", tuskel::kCounterBufferSize, file_path.c_str());
  }
}

// Writes the stream's taken launches in their order.
void DumpLaunches(DumpTarget& target, LaunchList& launches, bool announce) {
  for (RecordedLaunch& entry : launches) DumpEntry(target, entry, announce);
}

// Buffers of launches that could not be recorded have no file; their launches are
// finished once a synchronisation that covers them has returned, so they go back to the
// runtime.
void ReleaseUnrecorded(std::vector<UnrecordedBuffer>& buffers) {
  for (UnrecordedBuffer& kept : buffers) {
    if (kept.buffer != nullptr) ReleaseDeviceBuffer("an unrecorded launch", kept.buffer);
  }
}

// A take of the registry, ended on every way out of the dump.
class DumpTake {
 public:
  DumpTake(Collector& registry, Collector::TakenLaunches taken)
      : registry_(registry), taken_(std::move(taken)) {}
  ~DumpTake() { registry_.FinishTake(taken_); }
  DumpTake(const DumpTake&) = delete;
  DumpTake& operator=(const DumpTake&) = delete;
  std::vector<Collector::TakenStream>& streams() { return taken_.streams; }

 private:
  Collector& registry_;
  Collector::TakenLaunches taken_;
};

}  // namespace

HwCollector::SyncPoint HwCollector::BeginSync() { return PointNow(&Use::LaunchesInFlight); }

void HwCollector::DumpStreamResults(rtStream_t stream, const SyncPoint* since) {
  DumpTarget target(*this);
  DumpTake take(*this, TakeCovered(stream, since != nullptr ? *since : BeginSync()));
  LOG_DEBUG("Dumping stream results for stream %p\n", stream);
  for (TakenStream& taken : take.streams()) ReleaseUnrecorded(taken.unrecorded);
  for (TakenStream& taken : take.streams()) DumpLaunches(target, taken.launches, false);
}

void HwCollector::DumpDeviceResults(const SyncPoint* since) {
  DumpTarget target(*this);
  // In ascending order of the handle, so the null stream comes first.
  DumpTake take(*this, TakeAllCovered(since != nullptr ? *since : BeginSync()));
  for (TakenStream& taken : take.streams()) DumpLaunches(target, taken.launches, true);
  for (TakenStream& taken : take.streams()) ReleaseUnrecorded(taken.unrecorded);
}
