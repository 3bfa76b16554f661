// The kernel name registry: kernel names per stub function and per binary handle, and
// the launches recorded per stream, each with its kernel's name, launch number and counter
// buffer, until a synchronisation takes them (the launch protocol, collector/
// hw_collector.h).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "collector/kernel_names.h"
#include "collector/launch_details.h"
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

// The summed mode's record of one kernel's launches on one stream since a synchronisation
// last took them: they share one counter buffer, into which the device adds the counts of
// each (the launch protocol, collector/hw_collector.h).
struct SummedLaunches {
  std::string_view kernel;
  void* buffer = nullptr;
  uint32_t last_number = 0;  // the launch number of the latest launch that shares it
  uint64_t launches = 0;
  // New launches of the kernel share it. A record that a given-up dump put back while a
  // newer one of its kernel had begun is closed: it waits for a synchronisation alone.
  bool open = true;
  LaunchDetails first;  // of its first launch, with the manifest on
};

class Collector {
 public:
  // Each operation checks its arguments and lookups; a failed check writes a WARNING
  // line carrying the check's words and changes nothing, so the application goes on.
  void AddKernelStubName(const void* stub_func, const char* name);
  void AddKernelHandleNames(const void* handle, const rtDevBinary_t* bin);
  // `details`, with the manifest on, are kept with the recorded launch.
  void AddKernelByStub(rtStream_t stream, const void* stub_func, void* buffer,
                       const LaunchDetails* details = nullptr);
  void AddKernelByTilingKey(rtStream_t stream, const void* handle, uint64_t tiling_key,
                            void* buffer, const LaunchDetails* details = nullptr);

  // The summed mode: records the launch in its kernel's record on the stream and answers
  // the buffer that it shares. Without `fresh`: the open record's buffer, or null when
  // there is none or the launch cannot be named; the caller then makes a fresh buffer and
  // asks again with it. With `fresh`: the buffer of an open record that another thread
  // began meanwhile (fresh stays the caller's), else a new record with fresh; a launch that
  // cannot be named keeps fresh unrecorded, with the WARNING of the failed check, and gets
  // it. Before the lock is let go, mark_in_flight names the answered buffer as the calling
  // thread's launch on its way (the launch protocol, step 2). Null when nothing was
  // recorded.
  using MarkInFlight = void (*)(void* buffer);
  void* ShareSummedByStub(rtStream_t stream, const void* stub_func, void* fresh,
                          const LaunchDetails* details, MarkInFlight mark_in_flight);
  void* ShareSummedByTilingKey(rtStream_t stream, const void* handle, uint64_t tiling_key,
                               void* fresh, const LaunchDetails* details,
                               MarkInFlight mark_in_flight);

  // Whether a launch filter is set; only then is a launch looked at before its buffer is
  // made.
  bool LaunchFiltersActive() const { return launch_filter_.active(); }
  // Sets the launch filters from their environment variables' texts (each null when not
  // set); before the first name is learnt.
  void ConfigureLaunchFilters(const char* kernel_filter, const char* skip, const char* count);
  // With filters set: whether the launch is one to record. A launch the registry cannot
  // name is not (with the WARNING of the failed check); one whose name the kernel filter
  // refuses is not; the others are counted against the launch skip and count.
  bool ChooseLaunchByStub(const void* stub_func);
  bool ChooseLaunchByTilingKey(const void* handle, uint64_t tiling_key);

  // What a synchronisation covers (the launch protocol, collector/hw_collector.h): the
  // launches numbered before its point that were not in flight at it.
  struct SyncPoint {
    uint32_t launch_number = 0;      // the next launch number then
    uint64_t unrecorded_number = 0;  // the next unrecorded launch's number then
    std::vector<void*> in_flight;    // sorted
  };
  // The point now. `launches_in_flight` is asked under the lock, after the numbers are
  // read: a launch is marked in flight before it is recorded, so a launch that the point
  // finds numbered is found in flight too if it is.
  SyncPoint PointNow(std::vector<void*> (*launches_in_flight)());

  // What one synchronisation took out of the registry, per stream: a plain value, the
  // recorded launches with their buffers and names in recording order, and the buffers
  // of launches that could not be named. The names stay valid until FinishTake.
  struct TakenStream {
    rtStream_t stream = nullptr;
    LaunchList launches;
    std::vector<UnrecordedBuffer> unrecorded;
  };
  // The summed records of one stream that a take covers, in their order.
  struct TakenSummed {
    rtStream_t stream = nullptr;
    std::vector<SummedLaunches> records;
  };
  struct TakenLaunches {
    std::vector<TakenStream> streams;  // in ascending order of the handle
    std::vector<TakenSummed> summed;   // likewise
    uint64_t ticket = 0;               // the registry's mark of this take
  };
  // The details of a taken launch (null for id 0), valid until its take ends.
  const LaunchDetails* DetailsOf(const RecordedLaunch& launch) const {
    return details_.Find(launch.details);
  }
  // Takes the launches that the point covers out of the registry, for one stream or for
  // all; the others stay, in their order. What is taken is written and released without
  // the lock, and every take ends with FinishTake, also when that work is given up.
  TakenLaunches TakeCovered(rtStream_t stream, const SyncPoint& point);
  TakenLaunches TakeAllCovered(const SyncPoint& point);
  // Ends a take. What it still holds (a launch whose buffer is not null, an unrecorded
  // buffer or a summed record not null) goes back in front of its stream's launches, for
  // a later synchronisation. Then waits until every earlier take of the same stream (or of the
  // device, or any take for a device take) has ended too: a synchronisation returns only
  // once every launch it covers is written, also those that an earlier one took.
  void FinishTake(TakenLaunches& taken) noexcept;

  // Launches recorded and not yet taken, for the WARNING at the end of the process.
  struct Pending {
    size_t launches = 0;
    size_t streams = 0;
  };
  Pending PendingLaunches();
  // Launches recorded under a name so far, in the summed mode too.
  uint64_t RecordedLaunches();

  // fork: the prepare handler holds the lock across the fork, so that the child never
  // inherits it held by a thread it does not have. In the child the recorded launches,
  // their buffers and the takes under way are the parent's: they are forgotten without a
  // call of the runtime (with the lock held).
  void LockForFork() { mutex_.lock(); }
  void UnlockAfterFork() { mutex_.unlock(); }
  void ForgetLaunchesAfterFork();

 private:
  friend struct CollectorProbe;  // the registry's tests: tests/support/collector_probe.h
  struct NameLookup;
  // A stub's name, and whether it passes the kernel filter (always, with it off).
  struct StubName {
    std::string name;
    bool passes = true;
  };
  // A handle's names, and with the kernel filter on whether each passes it.
  struct HandleNames {
    KernelNames names;
    std::vector<bool> passes;  // empty with the kernel filter off
  };
  using HandleNameMap = std::map<const void*, HandleNames>;
  // A take under way, until its FinishTake.
  struct Take {
    uint64_t ticket;
    bool device;
    rtStream_t stream;  // of a stream's take
  };

  // A recorded launch refers to its kernel's name where the registry keeps it: a
  // replaced name must live while a launch is pending, that is recorded or taken by a
  // take under way. The one place of that rule: mutex_ is held.
  bool LaunchesPending() const {
    return !stream_launch_map_.empty() || !stream_summed_map_.empty() || !takes_.empty();
  }
  // Lets go of replaced kernel names once no launch is pending; mutex_ is held.
  void ReleaseReplacedNamesIfIdle();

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
  void RecordLaunch(rtStream_t stream, void* buffer, const LaunchDetails* details, Find find_name);
  // RecordLaunch beyond its common case, from the start: it may take the lock more than
  // once.
  template <typename Find>
  void RecordLaunchFully(rtStream_t stream, void* buffer, const LaunchDetails* details,
                         Find find_name);
  // The next launch number, counted; mutex_ is held.
  uint32_t NextLaunchNumber() {
    ++recorded_launches_;
    return launch_number_++;
  }
  template <typename Find>
  void* ShareSummed(rtStream_t stream, void* fresh, const LaunchDetails* details,
                    MarkInFlight mark_in_flight, Find find_name);
  // The summed records of the wanted streams that the point covers, as copies, and their
  // removal from the registry, which cannot fail; mutex_ is held.
  template <typename Wanted>
  std::vector<TakenSummed> CoveredSummed(const SyncPoint& point, Wanted wanted) const;
  template <typename Wanted>
  void RemoveCoveredSummed(const SyncPoint& point, Wanted wanted) noexcept;
  void PutBackSummed(TakenLaunches& taken);

  // The take of the streams accepted by `wanted`, with mutex_ held.
  template <typename Wanted>
  TakenLaunches TakeHeld(const SyncPoint& point, Take take, Wanted wanted);
  // What is left of a take goes back in front of its streams' launches; mutex_ is held.
  void PutBack(TakenLaunches& taken);

  std::mutex mutex_;
  uint32_t launch_number_ = 0;
  uint64_t recorded_launches_ = 0;
  // A stub's name is never replaced, and a map node never moves.
  std::map<const void*, StubName> kernel_stub_name_map_;
  HandleNameMap kernel_handle_name_map_;
  std::map<void*, LaunchList> stream_launch_map_;
  // The summed mode's records per stream: at most one open record per kernel.
  std::map<void*, std::vector<SummedLaunches>> stream_summed_map_;
  // The details of the recorded launches, with the manifest on.
  LaunchDetailsStore details_;
  // The names of a handle registered anew while launches were pending, which may still
  // refer to them: kept, node and all, until no launch is pending.
  std::vector<HandleNameMap::node_type> replaced_kernel_names_;
  // Buffers of launches that could not be recorded (unknown stub, handle without names,
  // no matching tiling key). They get no result file, but the next successful
  // synchronisation of their stream, or of the device, that covers their launch releases
  // them; the number tells a synchronisation those kept before it began.
  std::map<void*, std::vector<UnrecordedBuffer>> stream_unrecorded_buffers_;
  uint64_t unrecorded_number_ = 0;
  // The takes under way, in the order of their tickets; FinishTake waits on takes_ended_.
  std::vector<Take> takes_;
  uint64_t next_ticket_ = 1;
  std::condition_variable takes_ended_;
  // How long FinishTake waits for earlier takes that hold launches its take covers.
  static constexpr std::chrono::seconds kLongestWaitForEarlierTakes{5};
  LaunchFilter launch_filter_;
};
