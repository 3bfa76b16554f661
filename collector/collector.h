// The kernel name registry: kernel names per stub function and per binary handle, and
// the launches recorded per stream under their entry names with their counter buffers.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "runtime/rt_api.h"

class Collector {
 public:
  // Each operation checks its arguments and lookups; a failed check writes a WARNING
  // line carrying the check's words and changes nothing, so the application goes on.
  void AddKernelStubName(const void* stub_func, const char* name);
  void AddKernelHandleNames(const void* handle, const rtDevBinary_t* bin);
  void AddKernelByStub(rtStream_t stream, const void* stub_func, void* buffer);
  void AddKernelByTilingKey(rtStream_t stream, const void* handle, uint64_t tiling_key,
                            void* buffer);

 protected:
  using LaunchList = std::vector<std::pair<std::string, void*>>;

  std::mutex mutex_;
  uint32_t launch_number_ = 0;
  std::map<const void*, std::string> kernel_stub_name_map_;
  std::map<const void*, std::vector<std::string>> kernel_handle_name_map_;
  std::map<void*, LaunchList> stream_launch_map_;
  // Buffers of launches that could not be recorded (unknown stub, handle without names,
  // no matching tiling key). They get no result file, but the next successful
  // synchronisation of their stream, or of the device, releases them.
  std::map<void*, std::vector<void*>> stream_unrecorded_buffers_;

 private:
  struct NameLookup;

  // Keeps a non-null buffer of a launch that could not be recorded; mutex_ is held.
  void KeepUnrecordedBuffer(rtStream_t stream, void* buffer);
  // Under the lock, names the launch with find_name() and appends it with the next launch
  // number to its stream's list; a launch it cannot name keeps its buffer unrecorded and
  // gets the WARNING of the failed check.
  template <typename Find>
  void RecordLaunch(rtStream_t stream, void* buffer, Find find_name);
};
