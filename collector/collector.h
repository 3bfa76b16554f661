// The kernel name registry: kernel names per stub function and per binary handle, and
// the launches recorded per stream, each with its kernel's name, launch number and counter
// buffer.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "collector/kernel_names.h"
#include "collector/launch_filter.h"
#include "collector/launch_list.h"
#include "runtime/rt_api.h"

// The buffer of a launch that could not be recorded, numbered in the order kept.
struct UnrecordedBuffer {
  UnrecordedBuffer(void* kept_buffer, uint64_t kept_number = 0)
      : buffer(kept_buffer), number(kept_number) {}
  void* buffer;
  uint64_t number;
  bool operator==(const UnrecordedBuffer& o) const {
    return buffer == o.buffer && number == o.number;
  }
};

class Collector {
 public:
  // Each operation checks its arguments and lookups; a failed check writes a WARNING
  // line carrying the check's words and changes nothing, so the application goes on.
  void AddKernelStubName(const void* stub_func, const char* name);
  void AddKernelHandleNames(const void* handle, const rtDevBinary_t* bin);
  void AddKernelByStub(rtStream_t stream, const void* stub_func, void* buffer);
  void AddKernelByTilingKey(rtStream_t stream, const void* handle, uint64_t tiling_key,
                            void* buffer);

  // Whether a launch filter is set; only then is a launch looked at before its buffer is
  // made.
  bool LaunchFiltersActive() const { return launch_filter_.active(); }
  // With filters set: whether the launch is one to record. A launch the registry cannot
  // name is not (with the WARNING of the failed check); one whose name the kernel filter
  // refuses is not; the others are counted against the launch skip and count.
  bool ChooseLaunchByStub(const void* stub_func);
  bool ChooseLaunchByTilingKey(const void* handle, uint64_t tiling_key);

 protected:
  std::mutex mutex_;
  uint32_t launch_number_ = 0;
  // A recorded launch refers to its kernel's name where these maps keep it; a stub's
  // name is never replaced, and a map node never moves.
  std::map<const void*, std::string> kernel_stub_name_map_;
  std::map<const void*, KernelNames> kernel_handle_name_map_;
  std::map<void*, LaunchList> stream_launch_map_;
  // The names of a handle registered anew while launches were pending, which may still
  // refer to them: kept, node and all, until no launch is pending.
  std::vector<std::map<const void*, KernelNames>::node_type> replaced_kernel_names_;
  // Buffers of launches that could not be recorded (unknown stub, handle without names,
  // no matching tiling key). They get no result file, but the next successful
  // synchronisation of their stream, or of the device, that covers their launch releases
  // them; the number tells a synchronisation those kept before it began.
  std::map<void*, std::vector<UnrecordedBuffer>> stream_unrecorded_buffers_;
  uint64_t unrecorded_number_ = 0;
  LaunchFilter launch_filter_;
  // With the kernel filter on: whether each name of the two name maps passes it, judged
  // once when the name is learnt, so that a launch costs no match.
  std::map<const void*, bool> kernel_stub_name_passes_;
  std::map<const void*, std::vector<bool>> kernel_handle_name_passes_;

 protected:
  // Lets go of replaced kernel names once no launch is pending; mutex_ is held.
  void ReleaseReplacedNamesIfIdle();

 private:
  struct NameLookup;

  // The launch's kernel name, with mutex_ held.
  NameLookup FindStubName(const void* stub_func) const;
  NameLookup FindTilingKeyName(const void* handle, uint64_t tiling_key) const;
  template <typename Find>
  bool ChooseLaunch(Find find_name);

  // Keeps a non-null buffer of a launch that could not be recorded; mutex_ is held.
  void KeepUnrecordedBuffer(rtStream_t stream, void* buffer);
  // Under the lock, names the launch with find_name() and appends it with the next launch
  // number to its stream's list; a launch it cannot name keeps its buffer unrecorded and
  // gets the WARNING of the failed check. Whatever the append allocates (the stream's
  // entry, a block) is made before the lock is taken.
  template <typename Find>
  void RecordLaunch(rtStream_t stream, void* buffer, Find find_name);
  // RecordLaunch beyond its common case, from the start: it may take the lock more than
  // once.
  template <typename Find>
  void RecordLaunchFully(rtStream_t stream, void* buffer, Find find_name);
};
