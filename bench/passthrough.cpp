// The smallest preload library the interposition frame allows: every call looks up the
// real rtKernelLaunch anew and calls it. Its cost is the baseline for the collector's.
#include <dlfcn.h>

#include "runtime/rt_api.h"

extern "C" __attribute__((visibility("default"))) rtError_t rtKernelLaunch(
    const void* stubFunc, uint32_t blockDim, void* args, uint32_t argsSize, rtSmDesc_t* smDesc,
    rtStream_t stream) {
  using Launch = rtError_t (*)(const void*, uint32_t, void*, uint32_t, rtSmDesc_t*, rtStream_t);
  void* real = dlsym(RTLD_NEXT, "rtKernelLaunch");
  if (real == nullptr) __builtin_trap();
  return reinterpret_cast<Launch>(real)(stubFunc, blockDim, args, argsSize, smDesc, stream);
}
