// Preloaded behind the collector, in front of the runtime: a runtime that calls its own
// exported functions, as one not linked with -Bsymbolic does through its PLT. Each call
// named by TUSKEL_TEST_REENTER=<outer>:<inner> also (or instead) calls <inner> by its
// exported name, which the dynamic linker binds to the collector:
//   rtFree, rtMemcpy, rtMallocHost, rtFreeHost : rtDeviceSynchronize | rtStreamSynchronize
//       the inner synchronisation (of stream 5) first, then the real operation; with
//       "@thread" after the inner name, on a thread of its own that the outer call waits for
//   rtRegisterAllKernel : rtDevBinaryRegister    registered by the other entry point
//   rtKernelLaunchWithFlagV2 : rtKernelLaunch    launched by rtKernelLaunch with the
//                                                record's block
#include <dlfcn.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "runtime/rt_api.h"

namespace {

// The inner function when `outer` is the configured one, else null.
const char* InnerOf(const char* outer) {
  const char* text = getenv("TUSKEL_TEST_REENTER");
  if (text == nullptr) return nullptr;
  const size_t n = std::strlen(outer);
  if (std::strncmp(text, outer, n) != 0 || text[n] != ':') return nullptr;
  return text + n + 1;
}

template <typename Fn>
Fn* Exported(const char* name) {
  return reinterpret_cast<Fn*>(dlsym(RTLD_DEFAULT, name));
}

template <typename Fn>
Fn* Next(const char* name) {
  return reinterpret_cast<Fn*>(dlsym(RTLD_NEXT, name));
}

void Synchronise(const std::string& inner) {
  if (inner == "rtDeviceSynchronize") {
    Exported<decltype(rtDeviceSynchronize)>("rtDeviceSynchronize")();
  } else if (inner == "rtStreamSynchronize") {
    Exported<decltype(rtStreamSynchronize)>("rtStreamSynchronize")(
        reinterpret_cast<rtStream_t>(static_cast<uintptr_t>(5)));
  }
}

void SynchroniseFrom(const char* outer) {
  const char* inner = InnerOf(outer);
  if (inner == nullptr) return;
  const std::string name(inner);
  const std::string on_thread = "@thread";
  if (name.size() > on_thread.size() &&
      name.compare(name.size() - on_thread.size(), on_thread.size(), on_thread) == 0) {
    std::thread([&] { Synchronise(name.substr(0, name.size() - on_thread.size())); }).join();
  } else {
    Synchronise(name);
  }
}

}  // namespace

#define SHIM_EXPORT extern "C" __attribute__((visibility("default")))

SHIM_EXPORT rtError_t rtFree(void* devPtr) {
  SynchroniseFrom("rtFree");
  return Next<decltype(rtFree)>("rtFree")(devPtr);
}

SHIM_EXPORT rtError_t rtMemcpy(void* dst, uint64_t destMax, const void* src, uint64_t count,
                               uint32_t kind) {
  SynchroniseFrom("rtMemcpy");
  return Next<decltype(rtMemcpy)>("rtMemcpy")(dst, destMax, src, count, kind);
}

SHIM_EXPORT rtError_t rtMallocHost(void** hostPtr, uint64_t size, uint16_t moduleId) {
  SynchroniseFrom("rtMallocHost");
  return Next<decltype(rtMallocHost)>("rtMallocHost")(hostPtr, size, moduleId);
}

SHIM_EXPORT rtError_t rtFreeHost(void* hostPtr) {
  SynchroniseFrom("rtFreeHost");
  return Next<decltype(rtFreeHost)>("rtFreeHost")(hostPtr);
}

SHIM_EXPORT rtError_t rtRegisterAllKernel(const rtDevBinary_t* bin, void** handle) {
  if (InnerOf("rtRegisterAllKernel") != nullptr) {
    return Exported<decltype(rtDevBinaryRegister)>("rtDevBinaryRegister")(bin, handle);
  }
  return Next<decltype(rtRegisterAllKernel)>("rtRegisterAllKernel")(bin, handle);
}

SHIM_EXPORT rtError_t rtKernelLaunchWithFlagV2(const void* stubFunc, uint32_t blockDim,
                                               rtArgsEx_t* argsInfo, rtSmDesc_t* smDesc,
                                               rtStream_t stream, uint32_t flags,
                                               const rtTaskCfgInfo_t* cfgInfo) {
  if (InnerOf("rtKernelLaunchWithFlagV2") != nullptr && argsInfo != nullptr) {
    return Exported<decltype(rtKernelLaunch)>("rtKernelLaunch")(stubFunc, blockDim, argsInfo->args,
                                                                argsInfo->argsSize, smDesc, stream);
  }
  return Next<decltype(rtKernelLaunchWithFlagV2)>("rtKernelLaunchWithFlagV2")(
      stubFunc, blockDim, argsInfo, smDesc, stream, flags, cfgInfo);
}
