// Preloaded behind the collector, in front of the runtime: each rtKernelLaunch that the
// collector forwards first waits for another thread to synchronise, through the
// collector, while the launch is on its way to the runtime. So the synchronisation of
// another thread falls, every time, between the collector's recording of a launch and
// the runtime's receipt of it.
//   TUSKEL_TEST_SYNC_DURING_LAUNCH=device   the other thread calls rtDeviceSynchronize
//   TUSKEL_TEST_SYNC_DURING_LAUNCH=stream   it calls rtStreamSynchronize on the launch's stream
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "runtime/rt_api.h"

extern "C" __attribute__((visibility("default"))) rtError_t rtKernelLaunch(
    const void* stubFunc, uint32_t blockDim, void* args, uint32_t argsSize, rtSmDesc_t* smDesc,
    rtStream_t stream) {
  const char* mode = getenv("TUSKEL_TEST_SYNC_DURING_LAUNCH");
  if (mode != nullptr && std::strcmp(mode, "device") == 0) {
    auto* sync = reinterpret_cast<decltype(&rtDeviceSynchronize)>(
        dlsym(RTLD_DEFAULT, "rtDeviceSynchronize"));
    std::thread([sync] { sync(); }).join();
  } else if (mode != nullptr && std::strcmp(mode, "stream") == 0) {
    auto* sync = reinterpret_cast<decltype(&rtStreamSynchronize)>(
        dlsym(RTLD_DEFAULT, "rtStreamSynchronize"));
    std::thread([sync, stream] { sync(stream); }).join();
  }
  auto* real = reinterpret_cast<decltype(&rtKernelLaunch)>(dlsym(RTLD_NEXT, "rtKernelLaunch"));
  return real(stubFunc, blockDim, args, argsSize, smDesc, stream);
}
