// Preloaded behind the collector, in front of the runtime: it puts another thread's call
// through the collector at the exact point where a launch or a synchronisation of the
// application is between the collector and the runtime.
//   TUSKEL_TEST_SYNC_DURING_LAUNCH=device   before each forwarded rtKernelLaunch, another
//                                           thread calls rtDeviceSynchronize
//   TUSKEL_TEST_SYNC_DURING_LAUNCH=stream   it calls rtStreamSynchronize on the launch's
//                                           stream
//   TUSKEL_TEST_SYNC_DURING_LAUNCH=held-a-first|held-b-first
//       the application's first launch starts two threads, A and B, which first
//       synchronise a stream of their own each (A, then B), and then launch its kernel
//       on its stream, one after the other (A first or B first): each of these two
//       launches waits here until both have arrived, a third thread then calls
//       rtDeviceSynchronize, and only after that do both go on to the runtime, followed
//       by the application's launch.
//   TUSKEL_TEST_LAUNCH_DURING_SYNC=1
//       the application's first synchronisation (of any kind) that gets here waits
//       until another thread has launched the kernel of the last launch once more, on
//       the same stream, and returned; then it goes on to the runtime.
#include <dlfcn.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "runtime/rt_api.h"

namespace {

template <typename Function>
Function* Next(const char* name) {
  return reinterpret_cast<Function*>(dlsym(RTLD_NEXT, name));
}

// The collector's entry point: what the application itself would call.
template <typename Function>
Function* Collector(const char* name) {
  return reinterpret_cast<Function*>(dlsym(RTLD_DEFAULT, name));
}

bool Mode(const char* variable, const char* value) {
  const char* mode = getenv(variable);
  return mode != nullptr && std::strcmp(mode, value) == 0;
}

void SyncInAnotherThread(rtStream_t stream) {
  if (Mode("TUSKEL_TEST_SYNC_DURING_LAUNCH", "device")) {
    auto* sync = Collector<decltype(rtDeviceSynchronize)>("rtDeviceSynchronize");
    std::thread([sync] { sync(); }).join();
  } else if (Mode("TUSKEL_TEST_SYNC_DURING_LAUNCH", "stream")) {
    auto* sync = Collector<decltype(rtStreamSynchronize)>("rtStreamSynchronize");
    std::thread([sync, stream] { sync(stream); }).join();
  }
}

// A launch like the application's, made by another thread through the collector.
struct LaunchCopy {
  const void* stub = nullptr;
  uint32_t block_dim = 1;
  rtStream_t stream = nullptr;

  rtError_t Launch() const {
    unsigned char args[24] = {};
    return Collector<decltype(rtKernelLaunch)>("rtKernelLaunch")(stub, block_dim, args,
                                                                 sizeof(args), nullptr, stream);
  }
};

// The steps of the held launches, in order; each thread waits for the step it needs.
class Steps {
 public:
  void WaitFor(int step) {
    std::unique_lock<std::mutex> lock(mutex_);
    reached_.wait(lock, [&] { return step_ >= step; });
  }
  void Next() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      ++step_;
    }
    reached_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable reached_;
  int step_ = 0;
};

enum Step {
  kASynchronises = 0,
  kBSynchronises,
  kFirstLaunches,
  kSecondLaunches,
  kBothHeld,
  kReleased,
};

Steps held_steps;
thread_local bool held_thread = false;
std::atomic<bool> held_once{false};

// One of A and B: it becomes known to the collector with a synchronisation of its own
// stream, then launches in its turn.
void HeldThread(const LaunchCopy& launch, Step synchronise, Step turn) {
  held_thread = true;
  held_steps.WaitFor(synchronise);
  Collector<decltype(rtStreamSynchronize)>("rtStreamSynchronize")(
      reinterpret_cast<rtStream_t>(static_cast<uintptr_t>(0x7700 + synchronise)));
  held_steps.Next();
  held_steps.WaitFor(turn);
  launch.Launch();
}

void HoldTwoLaunches(const LaunchCopy& launch, bool a_first) {
  std::thread a(HeldThread, launch, kASynchronises, a_first ? kFirstLaunches : kSecondLaunches);
  std::thread b(HeldThread, launch, kBSynchronises, a_first ? kSecondLaunches : kFirstLaunches);
  held_steps.WaitFor(kBothHeld);
  std::thread([] { Collector<decltype(rtDeviceSynchronize)>("rtDeviceSynchronize")(); }).join();
  held_steps.Next();
  a.join();
  b.join();
}

std::mutex last_launch_mutex;
LaunchCopy last_launch;
std::atomic<bool> launched_during_sync{false};

void LaunchDuringFirstSync() {
  if (!Mode("TUSKEL_TEST_LAUNCH_DURING_SYNC", "1") || launched_during_sync.exchange(true)) return;
  LaunchCopy launch;
  {
    const std::lock_guard<std::mutex> lock(last_launch_mutex);
    launch = last_launch;
  }
  std::thread([launch] { launch.Launch(); }).join();
}

}  // namespace

extern "C" __attribute__((visibility("default"))) rtError_t rtKernelLaunch(
    const void* stubFunc, uint32_t blockDim, void* args, uint32_t argsSize, rtSmDesc_t* smDesc,
    rtStream_t stream) {
  const LaunchCopy launch{stubFunc, blockDim, stream};
  {
    const std::lock_guard<std::mutex> lock(last_launch_mutex);
    last_launch = launch;
  }
  const bool a_first = Mode("TUSKEL_TEST_SYNC_DURING_LAUNCH", "held-a-first");
  if (held_thread) {
    held_steps.Next();
    held_steps.WaitFor(kReleased);
  } else if ((a_first || Mode("TUSKEL_TEST_SYNC_DURING_LAUNCH", "held-b-first")) &&
             !held_once.exchange(true)) {
    HoldTwoLaunches(launch, a_first);
  } else {
    SyncInAnotherThread(stream);
  }
  return Next<decltype(rtKernelLaunch)>("rtKernelLaunch")(stubFunc, blockDim, args, argsSize,
                                                          smDesc, stream);
}

extern "C" __attribute__((visibility("default"))) rtError_t rtStreamSynchronize(rtStream_t stream) {
  LaunchDuringFirstSync();
  return Next<decltype(rtStreamSynchronize)>("rtStreamSynchronize")(stream);
}

extern "C" __attribute__((visibility("default"))) rtError_t rtStreamSynchronizeWithTimeout(
    rtStream_t stream, int32_t timeout) {
  LaunchDuringFirstSync();
  return Next<decltype(rtStreamSynchronizeWithTimeout)>("rtStreamSynchronizeWithTimeout")(stream,
                                                                                          timeout);
}

extern "C" __attribute__((visibility("default"))) rtError_t rtDeviceSynchronize() {
  LaunchDuringFirstSync();
  return Next<decltype(rtDeviceSynchronize)>("rtDeviceSynchronize")();
}
