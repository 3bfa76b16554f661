// The ten interposed runtime entry points. Each writes its "called" line, finds the
// runtime's real function anew, drives the collector around exactly one call of it
// and returns its result unchanged.
//
// No exception from collector work crosses into the application: every collector step
// is guarded, a failure is reported with a WARNING naming what was given up, and the
// call goes on along its plain path.
//
// Each call holds a use of the collector (HwCollector::Use) for its whole run. A call
// that is not admitted, because the library has been unloaded, or that its thread makes
// while inside another entry point call (a runtime that calls its own exported
// functions), only calls the real function and returns its result.
#include <dlfcn.h>

#include <cstdint>
#include <exception>
#include <vector>

#include "collector/export.h"
#include "collector/hw_collector.h"
#include "collector/log.h"
#include "runtime/guarded.h"
#include "runtime/launch_frame.h"
#include "runtime/rt_api.h"
#include "utils/check.h"

// The frame's first two steps: the "called" line, then the real function of the same
// name, looked up on every call.
#define TUSKEL_REAL_FUNCTION(name)                                                        \
  LOG_INFO(#name " called\n");                                                            \
  auto* const name##_orig = reinterpret_cast<decltype(&::name)>(dlsym(RTLD_NEXT, #name)); \
  TUSKEL_ASSERT_TEXT(name##_orig != nullptr, #name "_orig != nullptr")

namespace {

using tuskel::entry::ExistingCollector;
using tuskel::entry::Guarded;
using tuskel::entry::TheCollector;

// Registration of a device binary: the instrumented copy is registered in its place
// and kept for the handle; when instrumentation fails, the application's own binary is
// registered unchanged.
template <typename Register>
rtError_t RegisterBinary(const char* entry, Register real, const rtDevBinary_t* bin, void** handle,
                         bool record_kernel_names) {
  if (bin == nullptr || handle == nullptr) return real(bin, handle);

  rtDevBinary_t* instrumented = nullptr;
  Guarded(entry, "instrumentation", [&] { instrumented = TheCollector()->Instrument(bin); });
  if (instrumented == nullptr) {
    LOG_WARNING("Binary was not instrumented\n");
    return real(bin, handle);
  }

  LOG_INFO("Binary instrumented\n");
  const rtError_t result = real(instrumented, handle);
  if (result != RT_ERROR_NONE) {
    ExistingCollector()->ReleaseInstrumentedBinary(instrumented);
    LOG_WARNING("Binary register is failed with error %d\n", result);
    return result;
  }
  if (*handle == nullptr) {
    // The runtime answered success, so it may hold the record: it stays allocated, as
    // nothing could tell when the runtime lets go of it.
    LOG_WARNING("%s returned success with a null handle, so the binary is not recorded\n", entry);
    return result;
  }
  // Should this throw, the record stays allocated: the runtime holds it registered.
  Guarded(entry, "keeping the instrumented binary", [&] {
    const std::vector<const rtDevBinary_t*> stale =
        TheCollector()->AddInstrumentedBinary(instrumented, *handle);
    if (!stale.empty()) {
      LOG_WARNING("Instrumented binary kept for handle %p was unregistered elsewhere\n", *handle);
      for (const rtDevBinary_t* record : stale) TheCollector()->ReleaseInstrumentedBinary(record);
    }
    LOG_DEBUG("Instrumented binary added to the map for handle %p\n", *handle);
  });
  if (record_kernel_names) {
    // The names come from the application's own binary, not the instrumented one.
    Guarded(entry, "recording the kernel names",
            [&] { TheCollector()->AddKernelHandleNames(*handle, bin); });
  }
  return result;
}

// The frame of the three synchronisations: the dump runs only after the real call
// succeeded, and covers the launches that had reached the runtime before the call; a
// failure leaves the recorded launches for a later synchronisation. What is covered is
// taken without making the collector: one that does not exist yet has recorded nothing.
template <typename Real, typename Dump>
rtError_t SyncFrame(const char* entry, Real real, const char* dump_name, Dump dump) {
  HwCollector::SyncPoint point;
  const bool began = Guarded(entry, dump_name, [&] {
    HwCollector* const existing = HwCollector::existing();
    if (existing != nullptr) point = existing->BeginSync();
  });
  const rtError_t result = real();
  if (result != RT_ERROR_NONE) {
    LOG_WARNING("%s returned error code %d\n", entry, result);
    return result;
  }
  if (began) Guarded(entry, dump_name, [&] { dump(point); });
  return result;
}

void DumpStream(rtStream_t stream, const HwCollector::SyncPoint& point) {
  TheCollector()->DumpStreamResults(stream, &point);
  LOG_DEBUG("Stream %p results were dumped\n", stream);
}

}  // namespace

extern "C" {

TUSKEL_EXPORT rtError_t rtDevBinaryRegister(const rtDevBinary_t* bin, void** handle) {
  TUSKEL_REAL_FUNCTION(rtDevBinaryRegister);
  const HwCollector::Use use;
  if (!use.collects()) return rtDevBinaryRegister_orig(bin, handle);
  return RegisterBinary(__func__, rtDevBinaryRegister_orig, bin, handle, false);
}

TUSKEL_EXPORT rtError_t rtDevBinaryUnRegister(void* handle) {
  TUSKEL_REAL_FUNCTION(rtDevBinaryUnRegister);
  const HwCollector::Use use;
  if (!use.collects()) return rtDevBinaryUnRegister_orig(handle);
  // The runtime holds the instrumented binary until its unregistration succeeds, and
  // until its last one when it gave the handle out for several registrations: the records
  // are released only then, and stay kept for the handle when the runtime refuses.
  bool kept = false;
  if (handle != nullptr) {
    Guarded(__func__, "looking up the instrumented binary", [&] {
      kept = TheCollector()->BeginUnregistration(handle);
      if (!kept) LOG_WARNING("Instrumented binary was not found for handle %p\n", handle);
    });
  }
  const rtError_t result = rtDevBinaryUnRegister_orig(handle);
  const bool unregistered = result == RT_ERROR_NONE;
  if (!unregistered) LOG_WARNING("Binary unregister is failed with error %d\n", result);
  if (!kept) return result;
  // Should this throw, the records stay allocated: the runtime may still hold them.
  Guarded(__func__, "keeping the instrumented binary", [&] {
    const std::vector<const rtDevBinary_t*> released =
        TheCollector()->EndUnregistration(handle, unregistered);
    if (!unregistered) return;
    if (released.empty()) {
      LOG_DEBUG("Instrumented binary kept for handle %p until its last unregistration\n", handle);
      return;
    }
    for (const rtDevBinary_t* record : released) TheCollector()->ReleaseInstrumentedBinary(record);
    LOG_DEBUG("Instrumented binary removed from the map by handle %p\n", handle);
  });
  return result;
}

TUSKEL_EXPORT rtError_t rtFunctionRegister(void* binHandle, const void* stubFunc,
                                           const char_t* stubName, const void* devFunc,
                                           uint32_t funcMode) {
  TUSKEL_REAL_FUNCTION(rtFunctionRegister);
  const HwCollector::Use use;
  if (!use.collects())
    return rtFunctionRegister_orig(binHandle, stubFunc, stubName, devFunc, funcMode);
  const rtError_t result =
      rtFunctionRegister_orig(binHandle, stubFunc, stubName, devFunc, funcMode);
  if (result == RT_ERROR_NONE) {
    Guarded(__func__, "recording the kernel name",
            [&] { TheCollector()->AddKernelStubName(stubFunc, stubName); });
  } else {
    LOG_WARNING("rtFunctionRegister returned error code %d\n", result);
  }
  return result;
}

TUSKEL_EXPORT rtError_t rtRegisterAllKernel(const rtDevBinary_t* bin, void** handle) {
  TUSKEL_REAL_FUNCTION(rtRegisterAllKernel);
  const HwCollector::Use use;
  if (!use.collects()) return rtRegisterAllKernel_orig(bin, handle);
  return RegisterBinary(__func__, rtRegisterAllKernel_orig, bin, handle, true);
}

TUSKEL_EXPORT rtError_t rtKernelLaunch(const void* stubFunc, uint32_t blockDim, void* args,
                                       uint32_t argsSize, rtSmDesc_t* smDesc, rtStream_t stream) {
  TUSKEL_REAL_FUNCTION(rtKernelLaunch);
  const HwCollector::Use use;
  if (!use.collects())
    return rtKernelLaunch_orig(stubFunc, blockDim, args, argsSize, smDesc, stream);
  return tuskel::entry::LaunchByStub(__func__, rtKernelLaunch_orig, stubFunc, blockDim, args,
                                     argsSize, smDesc, stream);
}

TUSKEL_EXPORT rtError_t rtKernelLaunchWithHandleV2(void* handle, uint64_t tilingKey,
                                                   uint32_t blockDim, rtArgsEx_t* argsInfo,
                                                   rtSmDesc_t* smDesc, rtStream_t stream,
                                                   const rtTaskCfgInfo_t* cfgInfo) {
  TUSKEL_REAL_FUNCTION(rtKernelLaunchWithHandleV2);
  const HwCollector::Use use;
  if (!use.collects())
    return rtKernelLaunchWithHandleV2_orig(handle, tilingKey, blockDim, argsInfo, smDesc, stream,
                                           cfgInfo);
  return tuskel::entry::LaunchWithHandle(__func__, rtKernelLaunchWithHandleV2_orig, handle,
                                         tilingKey, blockDim, argsInfo, smDesc, stream, cfgInfo);
}

TUSKEL_EXPORT rtError_t rtKernelLaunchWithFlagV2(const void* stubFunc, uint32_t blockDim,
                                                 rtArgsEx_t* argsInfo, rtSmDesc_t* smDesc,
                                                 rtStream_t stream, uint32_t flags,
                                                 const rtTaskCfgInfo_t* cfgInfo) {
  TUSKEL_REAL_FUNCTION(rtKernelLaunchWithFlagV2);
  const HwCollector::Use use;
  if (!use.collects())
    return rtKernelLaunchWithFlagV2_orig(stubFunc, blockDim, argsInfo, smDesc, stream, flags,
                                         cfgInfo);
  return tuskel::entry::LaunchWithFlag(__func__, rtKernelLaunchWithFlagV2_orig, stubFunc, blockDim,
                                       argsInfo, smDesc, stream, flags, cfgInfo);
}

TUSKEL_EXPORT rtError_t rtStreamSynchronize(rtStream_t stream) {
  TUSKEL_REAL_FUNCTION(rtStreamSynchronize);
  const HwCollector::Use use;
  if (!use.collects()) return rtStreamSynchronize_orig(stream);
  return SyncFrame(
      __func__, [&] { return rtStreamSynchronize_orig(stream); }, "the stream dump",
      [&](const HwCollector::SyncPoint& point) { DumpStream(stream, point); });
}

TUSKEL_EXPORT rtError_t rtStreamSynchronizeWithTimeout(rtStream_t stream, int32_t timeout) {
  TUSKEL_REAL_FUNCTION(rtStreamSynchronizeWithTimeout);
  const HwCollector::Use use;
  if (!use.collects()) return rtStreamSynchronizeWithTimeout_orig(stream, timeout);
  return SyncFrame(
      __func__, [&] { return rtStreamSynchronizeWithTimeout_orig(stream, timeout); },
      "the stream dump", [&](const HwCollector::SyncPoint& point) { DumpStream(stream, point); });
}

TUSKEL_EXPORT rtError_t rtDeviceSynchronize() {
  TUSKEL_REAL_FUNCTION(rtDeviceSynchronize);
  const HwCollector::Use use;
  if (!use.collects()) return rtDeviceSynchronize_orig();
  return SyncFrame(
      __func__, [&] { return rtDeviceSynchronize_orig(); }, "the device dump",
      [&](const HwCollector::SyncPoint& point) {
        TheCollector()->DumpDeviceResults(&point);
        LOG_DEBUG("Device results were dumped\n");
      });
}

}  // extern "C"
