// Preloaded behind the collector, in front of the runtime: the first copy from the device
// to the host (a dump's) is held until another thread has launched the last stub launched
// so far on another stream and synchronised that stream, both through the collector. A
// dump that kept the other stream waiting would hold the copy for ever.
//   TUSKEL_TEST_HELD_COPY_STREAM=<n>   the other thread's stream
// The other thread's results go to standard error as "held copy: launch=L sync=S".
#include <dlfcn.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "runtime/rt_api.h"

namespace {

std::atomic<bool> held{false};
std::atomic<const void*> last_stub{nullptr};

template <typename Fn>
Fn* Next(const char* name) {
  return reinterpret_cast<Fn*>(dlsym(RTLD_NEXT, name));
}

template <typename Fn>
Fn* ThroughTheCollector(const char* name) {
  return reinterpret_cast<Fn*>(dlsym(RTLD_DEFAULT, name));
}

void LaunchAndSynchroniseAnotherStream() {
  const char* text = getenv("TUSKEL_TEST_HELD_COPY_STREAM");
  auto* const stream =
      reinterpret_cast<rtStream_t>(static_cast<uintptr_t>(text != nullptr ? atoi(text) : 77));
  unsigned char args[16] = {};
  const rtError_t launch = ThroughTheCollector<decltype(rtKernelLaunch)>("rtKernelLaunch")(
      last_stub.load(), 1, args, sizeof(args), nullptr, stream);
  const rtError_t sync =
      ThroughTheCollector<decltype(rtStreamSynchronize)>("rtStreamSynchronize")(stream);
  fprintf(stderr, "held copy: launch=%d sync=%d\n", launch, sync);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) rtError_t rtKernelLaunch(
    const void* stubFunc, uint32_t blockDim, void* args, uint32_t argsSize, rtSmDesc_t* smDesc,
    rtStream_t stream) {
  last_stub.store(stubFunc);
  return Next<decltype(rtKernelLaunch)>("rtKernelLaunch")(stubFunc, blockDim, args, argsSize,
                                                          smDesc, stream);
}

extern "C" __attribute__((visibility("default"))) rtError_t rtMemcpy(void* dst, uint64_t destMax,
                                                                     const void* src,
                                                                     uint64_t count,
                                                                     uint32_t kind) {
  if (kind == 2 && !held.exchange(true)) std::thread(LaunchAndSynchroniseAnotherStream).join();
  return Next<decltype(rtMemcpy)>("rtMemcpy")(dst, destMax, src, count, kind);
}
