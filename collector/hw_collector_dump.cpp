// The result dumps: after a successful synchronisation each recorded counter buffer is
// copied back to the host, released on the device and written as "<entry name>.bin"
// into the data directory. The whole dump runs under the collector's mutex, so a launch
// recorded meanwhile lands wholly before or wholly after it.
//
// Each entry is dumped at most once: its buffer pointer is cleared the moment the
// buffer is released, so after an exception in mid-sequence (the key then stays) a
// later dump skips it instead of copying or releasing freed memory. When the runtime
// cannot stage or copy a buffer, the entry's data is lost with a WARNING, but the device
// buffer is still released; when rtFree fails the buffer is counted as gone and no file
// is written for it either, since the runtime no longer vouches for what was copied.

#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "collector/hw_collector.h"
#include "collector/log.h"
#include "runtime/rt_memory.h"
#include "utils/result_file.h"
#include "utils/utils.h"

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

// One entry: stage, copy, release the device buffer, write the file, release the stage.
void DumpEntry(const fs::path& data_path, std::pair<std::string, void*>& entry, bool announce) {
  if (entry.second == nullptr) return;  // released by an earlier, interrupted dump
  const char* entry_name = entry.first.c_str();
  // Built before any runtime call, so a failure here leaves the entry for a later dump.
  const std::string file_name = tuskel::result_file::FileName(entry.first);
  const fs::path file_path = data_path / file_name;

  if (announce) {
    LOG_DEBUG("Dump data for pair %s : %p\n", tuskel::result_file::FileStem(entry.first).c_str(),
              entry.second);
  }
  if (data_path.empty()) {
    LOG_WARNING("Result of %s was not written: the data path is empty\n", entry_name);
    ReleaseDeviceBuffer(entry_name, entry.second);
    return;
  }

  HostBuffer host;
  rtError_t error = tuskel::rt::MallocHost()(host.address(), tuskel::kCounterBufferSize,
                                             tuskel::kRuntimeModuleId);
  if (error != RT_ERROR_NONE || host.get() == nullptr) {
    LOG_WARNING("Host buffer allocation for %s failed with error %d\n", entry_name, error);
    ReleaseDeviceBuffer(entry_name, entry.second);
    return;
  }
  error = tuskel::rt::Memcpy()(host.get(), tuskel::kCounterBufferSize, entry.second,
                               tuskel::kCounterBufferSize, tuskel::kMemcpyDeviceToHost);
  if (error != RT_ERROR_NONE) {
    LOG_WARNING("Copying the buffer of %s failed with error %d\n", entry_name, error);
    ReleaseDeviceBuffer(entry_name, entry.second);
    return;
  }
  if (!ReleaseDeviceBuffer(entry_name, entry.second)) return;

  // The writer reports its own failure with a WARNING naming the path.
  if (tuskel::utils::WriteFile(file_path, host.get(), tuskel::kCounterBufferSize)) {
    LOG_DEBUG("Dumped %u bytes buffer to %s\n", tuskel::kCounterBufferSize, file_path.c_str());
  }
}

// Buffers of launches that could not be recorded have no file; their launches are
// finished once the stream is synchronised, so they go back to the runtime.
void ReleaseUnrecorded(std::vector<void*>& buffers) {
  for (void*& buffer : buffers) {
    if (buffer == nullptr) continue;
    ReleaseDeviceBuffer("an unrecorded launch", buffer);
  }
}

}  // namespace

void HwCollector::DumpStreamResults(rtStream_t stream) {
  const fs::path data_path(args_.data_path);
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = stream_launch_map_.find(stream);
  LOG_DEBUG("Dumping stream results for stream %p\n", stream);

  auto unrecorded = stream_unrecorded_buffers_.find(stream);
  if (unrecorded != stream_unrecorded_buffers_.end()) {
    ReleaseUnrecorded(unrecorded->second);
    stream_unrecorded_buffers_.erase(unrecorded);
  }
  if (it == stream_launch_map_.end()) return;

  for (auto& entry : it->second) DumpEntry(data_path, entry, false);
  stream_launch_map_.erase(it);
}

void HwCollector::DumpDeviceResults() {
  const fs::path data_path(args_.data_path);
  std::lock_guard<std::mutex> lock(mutex_);
  // Keys are ordered by the handle's address value, so the null stream comes first.
  for (auto it = stream_launch_map_.begin(); it != stream_launch_map_.end();) {
    for (auto& entry : it->second) DumpEntry(data_path, entry, true);
    it = stream_launch_map_.erase(it);
  }
  for (auto it = stream_unrecorded_buffers_.begin(); it != stream_unrecorded_buffers_.end();) {
    ReleaseUnrecorded(it->second);
    it = stream_unrecorded_buffers_.erase(it);
  }
}

// The parent writes and releases these buffers; the child's dumps must not, and the
// child's runtime is not asked to free what it only holds a copy of.
void HwCollector::DropLaunchesAfterFork() {
  stream_launch_map_.clear();
  stream_unrecorded_buffers_.clear();
}
