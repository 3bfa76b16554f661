// The result dumps: after a successful synchronisation each recorded counter buffer is
// copied back to the host, released on the device and written as "<entry name>.bin"
// into the data directory. The whole dump runs under the collector's mutex, so a launch
// recorded meanwhile lands wholly before or wholly after it. A synchronisation covers
// only the launches that had reached the runtime when it began: the others (another
// thread's, still on their way) stay recorded, with their buffers, for a later one.
//
// Each entry is dumped at most once: its buffer pointer is cleared the moment the
// buffer is released, so after an exception in mid-sequence (the key then stays) a
// later dump skips it instead of copying or releasing freed memory. When the runtime
// cannot stage or copy a buffer, the entry's data is lost with a WARNING, but the device
// buffer is still released; when rtFree fails the buffer is counted as gone and no file
// is written for it either, since the runtime no longer vouches for what was copied.
// A data directory that is not the user's own, or that cannot be looked at, gets no file
// either: each entry's buffer is released with a WARNING.

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <mutex>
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

// Releases the staging buffer of the entry in progress on every way out.
class HostBuffer {
 public:
  HostBuffer() = default;
  ~HostBuffer() {
    if (ptr_ != nullptr) (void)tuskel::rt::FreeHost()(ptr_);
  }
  HostBuffer(const HostBuffer&) = delete;
  HostBuffer& operator=(const HostBuffer&) = delete;
  void** address() { return &ptr_; }
  void* get() const { return ptr_; }

 private:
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
  if (entry.buffer == nullptr) return;  // released by an earlier, interrupted dump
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

  HostBuffer host;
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

bool InFlight(const HwCollector::SyncPoint& point, void* buffer) {
  return std::binary_search(point.in_flight.begin(), point.in_flight.end(), buffer);
}

// Whether the launch was numbered before the synchronisation began (launch numbers wrap).
bool NumberedBefore(const HwCollector::SyncPoint& point, uint32_t number) {
  return static_cast<uint32_t>(point.launch_number - number - 1) < 0x80000000u;
}

// Dumps the stream's launches that the synchronisation covers; the list keeps the others,
// in their order. True when none is left.
bool DumpCovered(DumpTarget& target, LaunchList& launches, const HwCollector::SyncPoint& point,
                 bool announce) {
  LaunchList left;
  for (RecordedLaunch& entry : launches) {
    if (entry.buffer == nullptr) continue;  // released by an earlier, interrupted dump
    if (!NumberedBefore(point, entry.number) || InFlight(point, entry.buffer)) {
      left.push_back(entry);
      continue;
    }
    DumpEntry(target, entry, announce);
  }
  launches = std::move(left);
  return launches.empty();
}

// Buffers of launches that could not be recorded have no file; their launches are
// finished once a synchronisation that covers them has returned, so they go back to the
// runtime. True when none is left.
bool ReleaseUnrecorded(std::vector<UnrecordedBuffer>& buffers,
                       const HwCollector::SyncPoint& point) {
  for (UnrecordedBuffer& kept : buffers) {
    if (kept.buffer == nullptr) continue;
    if (kept.number >= point.unrecorded_number) continue;
    if (InFlight(point, kept.buffer)) continue;
    ReleaseDeviceBuffer("an unrecorded launch", kept.buffer);
  }
  buffers.erase(std::remove_if(buffers.begin(), buffers.end(),
                               [](const UnrecordedBuffer& kept) { return kept.buffer == nullptr; }),
                buffers.end());
  return buffers.empty();
}

}  // namespace

HwCollector::SyncPoint HwCollector::SyncPointHeld() const {
  SyncPoint point;
  point.launch_number = launch_number_;
  point.unrecorded_number = unrecorded_number_;
  point.in_flight = Use::LaunchesInFlight();
  return point;
}

HwCollector::SyncPoint HwCollector::BeginSync() {
  std::lock_guard<std::mutex> lock(mutex_);
  return SyncPointHeld();
}

void HwCollector::DumpStreamResults(rtStream_t stream, const SyncPoint* since) {
  DumpTarget target(*this);
  std::lock_guard<std::mutex> lock(mutex_);
  const SyncPoint point = since != nullptr ? *since : SyncPointHeld();
  auto it = stream_launch_map_.find(stream);
  LOG_DEBUG("Dumping stream results for stream %p\n", stream);

  auto unrecorded = stream_unrecorded_buffers_.find(stream);
  if (unrecorded != stream_unrecorded_buffers_.end() &&
      ReleaseUnrecorded(unrecorded->second, point)) {
    stream_unrecorded_buffers_.erase(unrecorded);
  }
  if (it == stream_launch_map_.end()) return;

  if (DumpCovered(target, it->second, point, false)) stream_launch_map_.erase(it);
  ReleaseReplacedNamesIfIdle();
}

void HwCollector::DumpDeviceResults(const SyncPoint* since) {
  DumpTarget target(*this);
  std::lock_guard<std::mutex> lock(mutex_);
  const SyncPoint point = since != nullptr ? *since : SyncPointHeld();
  // Keys are ordered by the handle's address value, so the null stream comes first.
  for (auto it = stream_launch_map_.begin(); it != stream_launch_map_.end();) {
    if (DumpCovered(target, it->second, point, true)) {
      it = stream_launch_map_.erase(it);
    } else {
      ++it;
    }
  }
  ReleaseReplacedNamesIfIdle();
  for (auto it = stream_unrecorded_buffers_.begin(); it != stream_unrecorded_buffers_.end();) {
    if (ReleaseUnrecorded(it->second, point)) {
      it = stream_unrecorded_buffers_.erase(it);
    } else {
      ++it;
    }
  }
}

// The parent writes and releases these buffers; the child's dumps must not, and the
// child's runtime is not asked to free what it only holds a copy of.
void HwCollector::DropLaunchesAfterFork() {
  stream_launch_map_.clear();
  stream_unrecorded_buffers_.clear();
  ReleaseReplacedNamesIfIdle();
}
