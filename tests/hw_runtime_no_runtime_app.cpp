// An application without any device runtime: it calls the one entry point named on its
// command line, which only a preloaded collector can provide, with null and zero
// arguments. Entry points are weak, so the program links and runs without the runtime.
//   --load LIB NAME   first loads the runtime LIB with dlopen (RTLD_GLOBAL), as
//                     interpreters do, long after the preloaded library was loaded
//   NAME launch+sync  launches a kernel with a 24-byte block on stream 5, then
//                     synchronises stream 5
#include <dlfcn.h>

#include <cstdio>
#include <cstring>

#include "runtime/rt_api.h"

#pragma weak rtDevBinaryRegister
#pragma weak rtDevBinaryUnRegister
#pragma weak rtFunctionRegister
#pragma weak rtRegisterAllKernel
#pragma weak rtKernelLaunch
#pragma weak rtKernelLaunchWithHandleV2
#pragma weak rtKernelLaunchWithFlagV2
#pragma weak rtStreamSynchronize
#pragma weak rtStreamSynchronizeWithTimeout
#pragma weak rtDeviceSynchronize

namespace {

// Returns 1 when the name is unknown or no definition of it is present.
int Call(const char* name, rtError_t* result) {
#define TUSKEL_CALL(fn, ...)         \
  if (std::strcmp(name, #fn) == 0) { \
    if (&fn == nullptr) return 1;    \
    *result = fn(__VA_ARGS__);       \
    return 0;                        \
  }
  TUSKEL_CALL(rtDevBinaryRegister, nullptr, nullptr)
  TUSKEL_CALL(rtDevBinaryUnRegister, nullptr)
  TUSKEL_CALL(rtFunctionRegister, nullptr, nullptr, nullptr, nullptr, 0)
  TUSKEL_CALL(rtRegisterAllKernel, nullptr, nullptr)
  TUSKEL_CALL(rtKernelLaunch, nullptr, 1, nullptr, 0, nullptr, nullptr)
  TUSKEL_CALL(rtKernelLaunchWithHandleV2, nullptr, 0, 1, nullptr, nullptr, nullptr, nullptr)
  TUSKEL_CALL(rtKernelLaunchWithFlagV2, nullptr, 1, nullptr, nullptr, nullptr, 0, nullptr)
  TUSKEL_CALL(rtStreamSynchronize, nullptr)
  TUSKEL_CALL(rtStreamSynchronizeWithTimeout, nullptr, 10)
  TUSKEL_CALL(rtDeviceSynchronize)
#undef TUSKEL_CALL
  return 1;
}

int LaunchThenSync() {
  if (&rtKernelLaunch == nullptr || &rtStreamSynchronize == nullptr) return 1;
  static const char stub = 0;
  unsigned char block[24] = {};
  rtStream_t stream = reinterpret_cast<rtStream_t>(5);
  std::printf("returned %d\n", rtKernelLaunch(&stub, 1, block, sizeof(block), nullptr, stream));
  std::printf("returned %d\n", rtStreamSynchronize(stream));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--load") == 0) {
    if (dlopen(argv[2], RTLD_NOW | RTLD_GLOBAL) == nullptr) {
      std::printf("not loaded: %s\n", dlerror());
      return 4;
    }
    argv += 2;
    argc -= 2;
  }
  if (argc != 2) return 2;
  if (std::strcmp(argv[1], "launch+sync") == 0) {
    if (LaunchThenSync() == 0) return 0;
    std::printf("unbound %s\n", argv[1]);
    return 3;
  }
  rtError_t result = 0;
  if (Call(argv[1], &result) != 0) {
    std::printf("unbound %s\n", argv[1]);
    return 3;
  }
  std::printf("returned %d\n", result);
  return 0;
}
