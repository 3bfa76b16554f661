// The ten interposed runtime entry points. Each writes its "called" line, finds the
// runtime's real function anew, drives the collector around exactly one call of it
// and returns its result unchanged.
//
// No exception from collector work crosses into the application: every collector step
// is guarded, a failure is reported with a WARNING naming what was given up, and the
// call goes on along its plain path.
#include <dlfcn.h>

#include <cstdint>
#include <exception>

#include "collector/export.h"
#include "collector/hw_collector.h"
#include "collector/log.h"
#include "runtime/rt_api.h"
#include "utils/check.h"

namespace {

void CollectorError(const char* entry, const char* given_up, const char* what) {
  LOG_WARNING("Collector error in %s, %s given up: %s\n", entry, given_up,
              what != nullptr ? what : "unknown exception");
}

}  // namespace

// The frame's first two steps: the "called" line, then the real function of the same
// name, looked up on every call.
#define TUSKEL_REAL_FUNCTION(name)                                                        \
  LOG_INFO(#name " called\n");                                                            \
  auto* const name##_orig = reinterpret_cast<decltype(&::name)>(dlsym(RTLD_NEXT, #name)); \
  TUSKEL_ASSERT_TEXT(name##_orig != nullptr, #name "_orig != nullptr")

// Closes a try block around one collector step of an entry point.
#define TUSKEL_COLLECTOR_CATCH(given_up)              \
  catch (const std::exception& error) {               \
    CollectorError(__func__, given_up, error.what()); \
  }                                                   \
  catch (...) {                                       \
    CollectorError(__func__, given_up, nullptr);      \
  }

extern "C" {

TUSKEL_EXPORT rtError_t rtDevBinaryRegister(const rtDevBinary_t* bin, void** handle) {
  TUSKEL_REAL_FUNCTION(rtDevBinaryRegister);
  if (bin == nullptr || handle == nullptr) return rtDevBinaryRegister_orig(bin, handle);

  rtDevBinary_t* instrumented = nullptr;
  try {
    TUSKEL_ASSERT(HwCollector::get() != nullptr);
    instrumented = HwCollector::get()->Instrument(bin);
  }
  TUSKEL_COLLECTOR_CATCH("instrumentation")
  if (instrumented == nullptr) {
    LOG_WARNING("Binary was not instrumented\n");
    return rtDevBinaryRegister_orig(bin, handle);
  }

  LOG_INFO("Binary instrumented\n");
  rtError_t result = rtDevBinaryRegister_orig(instrumented, handle);
  if (result != RT_ERROR_NONE) {
    TUSKEL_ASSERT(HwCollector::get() != nullptr);
    HwCollector::get()->ReleaseInstrumentedBinary(instrumented);
    LOG_WARNING("Binary register is failed with error %d\n", result);
    return result;
  }
  try {
    // Should this throw, the record stays allocated: the runtime holds it registered.
    TUSKEL_ASSERT(HwCollector::get() != nullptr);
    HwCollector::get()->AddInstrumentedBinary(instrumented, *handle);
    LOG_DEBUG("Instrumented binary added to the map for handle %p\n", *handle);
  }
  TUSKEL_COLLECTOR_CATCH("keeping the instrumented binary")
  return result;
}

TUSKEL_EXPORT rtError_t rtDevBinaryUnRegister(void* handle) {
  TUSKEL_REAL_FUNCTION(rtDevBinaryUnRegister);
  if (handle != nullptr) {
    try {
      TUSKEL_ASSERT(HwCollector::get() != nullptr);
      if (HwCollector::get()->RemoveInstrumentedBinary(handle)) {
        LOG_DEBUG("Instrumented binary removed from the map by handle %p\n", handle);
      } else {
        LOG_WARNING("Instrumented binary was not found for handle %p\n", handle);
      }
    }
    TUSKEL_COLLECTOR_CATCH("releasing the instrumented binary")
  }
  rtError_t result = rtDevBinaryUnRegister_orig(handle);
  if (result != RT_ERROR_NONE) {
    LOG_WARNING("Binary unregister is failed with error %d\n", result);
  }
  return result;
}

TUSKEL_EXPORT rtError_t rtFunctionRegister(void* binHandle, const void* stubFunc,
                                           const char_t* stubName, const void* devFunc,
                                           uint32_t funcMode) {
  TUSKEL_REAL_FUNCTION(rtFunctionRegister);
  rtError_t result = rtFunctionRegister_orig(binHandle, stubFunc, stubName, devFunc, funcMode);
  if (result == RT_ERROR_NONE) {
    try {
      TUSKEL_ASSERT(HwCollector::get() != nullptr);
      HwCollector::get()->AddKernelStubName(stubFunc, stubName);
    }
    TUSKEL_COLLECTOR_CATCH("recording the kernel name")
  } else {
    LOG_WARNING("rtFunctionRegister returned error code %d\n", result);
  }
  return result;
}

TUSKEL_EXPORT rtError_t rtRegisterAllKernel(const rtDevBinary_t* bin, void** handle) {
  TUSKEL_REAL_FUNCTION(rtRegisterAllKernel);
  if (bin == nullptr || handle == nullptr) return rtRegisterAllKernel_orig(bin, handle);

  rtDevBinary_t* instrumented = nullptr;
  try {
    TUSKEL_ASSERT(HwCollector::get() != nullptr);
    instrumented = HwCollector::get()->Instrument(bin);
  }
  TUSKEL_COLLECTOR_CATCH("instrumentation")
  if (instrumented == nullptr) {
    LOG_WARNING("Binary was not instrumented\n");
    return rtRegisterAllKernel_orig(bin, handle);
  }

  LOG_INFO("Binary instrumented\n");
  rtError_t result = rtRegisterAllKernel_orig(instrumented, handle);
  if (result != RT_ERROR_NONE) {
    TUSKEL_ASSERT(HwCollector::get() != nullptr);
    HwCollector::get()->ReleaseInstrumentedBinary(instrumented);
    LOG_WARNING("Binary register is failed with error %d\n", result);
    return result;
  }
  try {
    // Should this throw, the record stays allocated: the runtime holds it registered.
    TUSKEL_ASSERT(HwCollector::get() != nullptr);
    HwCollector::get()->AddInstrumentedBinary(instrumented, *handle);
    LOG_DEBUG("Instrumented binary added to the map for handle %p\n", *handle);
  }
  TUSKEL_COLLECTOR_CATCH("keeping the instrumented binary")
  try {
    // The names come from the application's own binary, not the instrumented one.
    TUSKEL_ASSERT(HwCollector::get() != nullptr);
    HwCollector::get()->AddKernelHandleNames(*handle, bin);
  }
  TUSKEL_COLLECTOR_CATCH("recording the kernel names")
  return result;
}

TUSKEL_EXPORT rtError_t rtKernelLaunch(const void* stubFunc, uint32_t blockDim, void* args,
                                       uint32_t argsSize, rtSmDesc_t* smDesc, rtStream_t stream) {
  TUSKEL_REAL_FUNCTION(rtKernelLaunch);
  void* extra_args = nullptr;
  void* buffer = nullptr;
  uint32_t extra_args_size = 0;
  if (args != nullptr && argsSize != 0) {
    try {
      TUSKEL_ASSERT(HwCollector::get() != nullptr);
      extra_args_size = HwCollector::get()->MakeExtraArg(args, argsSize, &extra_args, &buffer);
    } catch (const std::exception& error) {
      extra_args = nullptr;
      CollectorError(__func__, "the extra argument", error.what());
    } catch (...) {
      extra_args = nullptr;
      CollectorError(__func__, "the extra argument", nullptr);
    }
  }
  // Without arguments, or when the block or its buffer could not be made (already
  // reported), the launch goes out as the application made it and nothing is recorded.
  if (extra_args == nullptr) {
    LOG_WARNING("Extra argument was not added for kernel %p\n", stubFunc);
    return rtKernelLaunch_orig(stubFunc, blockDim, args, argsSize, smDesc, stream);
  }

  TUSKEL_ASSERT(extra_args != nullptr && extra_args_size > argsSize);
  if (tuskel::log::Enabled(tuskel::log::kDebug)) {
    LOG_DEBUG("Added extra kernel argument %p for kernel %p\n", buffer, stubFunc);
    LOG_DEBUG("Original arg size: %u, instrumented arg size: %u\n", argsSize, extra_args_size);
  }
  // Recorded before the launch; from here on the stream launch list owns the buffer.
  // The launch carries the extended block even when recording failed: its kernel may
  // be instrumented and write into the buffer.
  try {
    TUSKEL_ASSERT(HwCollector::get() != nullptr);
    HwCollector::get()->AddKernelByStub(stream, stubFunc, buffer);
    LOG_DEBUG("Kernel %p was added for stream %p\n", stubFunc, stream);
  }
  TUSKEL_COLLECTOR_CATCH("recording the launch")

  rtError_t result =
      rtKernelLaunch_orig(stubFunc, blockDim, extra_args, extra_args_size, smDesc, stream);
  TUSKEL_ASSERT(HwCollector::get() != nullptr);
  HwCollector::get()->ReleaseExtraArg(extra_args);
  return result;
}

TUSKEL_EXPORT rtError_t rtKernelLaunchWithHandleV2(void* handle, uint64_t tilingKey,
                                                   uint32_t blockDim, rtArgsEx_t* argsInfo,
                                                   rtSmDesc_t* smDesc, rtStream_t stream,
                                                   const rtTaskCfgInfo_t* cfgInfo) {
  TUSKEL_REAL_FUNCTION(rtKernelLaunchWithHandleV2);
  if (argsInfo == nullptr || argsInfo->argsSize == 0) {
    LOG_WARNING("Extra argument was not added for handle %p\n", handle);
    return rtKernelLaunchWithHandleV2_orig(handle, tilingKey, blockDim, argsInfo, smDesc, stream,
                                           cfgInfo);
  }
  // The application's record gets its own values back after the call (or on the plain
  // path), so it never names the released block.
  void* const app_args = argsInfo->args;
  const uint32_t app_args_size = argsInfo->argsSize;
  const uint16_t app_tiling_data_offset = argsInfo->tilingDataOffset;

  void* extra_args = nullptr;
  void* buffer = nullptr;
  uint32_t extra_args_size = 0;
  try {
    TUSKEL_ASSERT(HwCollector::get() != nullptr);
    extra_args_size = HwCollector::get()->MakeExtraArg(argsInfo, &extra_args, &buffer);
  } catch (const std::exception& error) {
    extra_args = nullptr;
    CollectorError(__func__, "the extra argument", error.what());
  } catch (...) {
    extra_args = nullptr;
    CollectorError(__func__, "the extra argument", nullptr);
  }
  if (extra_args == nullptr) {
    argsInfo->args = app_args;
    argsInfo->argsSize = app_args_size;
    argsInfo->tilingDataOffset = app_tiling_data_offset;
    LOG_WARNING("Extra argument was not added for handle %p\n", handle);
    return rtKernelLaunchWithHandleV2_orig(handle, tilingKey, blockDim, argsInfo, smDesc, stream,
                                           cfgInfo);
  }

  TUSKEL_ASSERT(extra_args != nullptr && extra_args_size > argsInfo->argsSize);
  if (tuskel::log::Enabled(tuskel::log::kDebug)) {
    LOG_DEBUG("Added extra kernel argument %p for handle %p\n", buffer, handle);
    LOG_DEBUG("Original arg size: %u, instrumented arg size: %u\n", argsInfo->argsSize,
              extra_args_size);
  }
  try {
    TUSKEL_ASSERT(HwCollector::get() != nullptr);
    HwCollector::get()->AddKernelByTilingKey(stream, handle, tilingKey, buffer);
    LOG_DEBUG("Handle %p was added for stream %p\n", handle, stream);
  }
  TUSKEL_COLLECTOR_CATCH("recording the launch")

  argsInfo->args = extra_args;
  argsInfo->argsSize = extra_args_size;
  rtError_t result = rtKernelLaunchWithHandleV2_orig(handle, tilingKey, blockDim, argsInfo, smDesc,
                                                     stream, cfgInfo);
  argsInfo->args = app_args;
  argsInfo->argsSize = app_args_size;
  argsInfo->tilingDataOffset = app_tiling_data_offset;
  TUSKEL_ASSERT(HwCollector::get() != nullptr);
  HwCollector::get()->ReleaseExtraArg(extra_args);
  return result;
}

TUSKEL_EXPORT rtError_t rtKernelLaunchWithFlagV2(const void* stubFunc, uint32_t blockDim,
                                                 rtArgsEx_t* argsInfo, rtSmDesc_t* smDesc,
                                                 rtStream_t stream, uint32_t flags,
                                                 const rtTaskCfgInfo_t* cfgInfo) {
  TUSKEL_REAL_FUNCTION(rtKernelLaunchWithFlagV2);
  if (argsInfo == nullptr || argsInfo->argsSize == 0) {
    LOG_WARNING("Extra argument was not added for kernel %p\n", stubFunc);
    return rtKernelLaunchWithFlagV2_orig(stubFunc, blockDim, argsInfo, smDesc, stream, flags,
                                         cfgInfo);
  }
  // The application's record gets its own values back after the call (or on the plain
  // path), so it never names the released block.
  void* const app_args = argsInfo->args;
  const uint32_t app_args_size = argsInfo->argsSize;
  const uint16_t app_tiling_data_offset = argsInfo->tilingDataOffset;

  void* extra_args = nullptr;
  void* buffer = nullptr;
  uint32_t extra_args_size = 0;
  try {
    TUSKEL_ASSERT(HwCollector::get() != nullptr);
    extra_args_size = HwCollector::get()->MakeExtraArg(argsInfo, &extra_args, &buffer);
  } catch (const std::exception& error) {
    extra_args = nullptr;
    CollectorError(__func__, "the extra argument", error.what());
  } catch (...) {
    extra_args = nullptr;
    CollectorError(__func__, "the extra argument", nullptr);
  }
  if (extra_args == nullptr) {
    argsInfo->args = app_args;
    argsInfo->argsSize = app_args_size;
    argsInfo->tilingDataOffset = app_tiling_data_offset;
    LOG_WARNING("Extra argument was not added for kernel %p\n", stubFunc);
    return rtKernelLaunchWithFlagV2_orig(stubFunc, blockDim, argsInfo, smDesc, stream, flags,
                                         cfgInfo);
  }

  TUSKEL_ASSERT(extra_args != nullptr && extra_args_size > argsInfo->argsSize);
  if (tuskel::log::Enabled(tuskel::log::kDebug)) {
    LOG_DEBUG("Added extra kernel argument %p for kernel %p\n", buffer, stubFunc);
    LOG_DEBUG("Original arg size: %u, instrumented arg size: %u\n", argsInfo->argsSize,
              extra_args_size);
  }
  try {
    TUSKEL_ASSERT(HwCollector::get() != nullptr);
    HwCollector::get()->AddKernelByStub(stream, stubFunc, buffer);
    LOG_DEBUG("Kernel %p was added for stream %p\n", stubFunc, stream);
  }
  TUSKEL_COLLECTOR_CATCH("recording the launch")

  argsInfo->args = extra_args;
  argsInfo->argsSize = extra_args_size;
  rtError_t result =
      rtKernelLaunchWithFlagV2_orig(stubFunc, blockDim, argsInfo, smDesc, stream, flags, cfgInfo);
  argsInfo->args = app_args;
  argsInfo->argsSize = app_args_size;
  argsInfo->tilingDataOffset = app_tiling_data_offset;
  TUSKEL_ASSERT(HwCollector::get() != nullptr);
  HwCollector::get()->ReleaseExtraArg(extra_args);
  return result;
}

TUSKEL_EXPORT rtError_t rtStreamSynchronize(rtStream_t stream) {
  TUSKEL_REAL_FUNCTION(rtStreamSynchronize);
  rtError_t result = rtStreamSynchronize_orig(stream);
  if (result == RT_ERROR_NONE) {
    try {
      TUSKEL_ASSERT(HwCollector::get() != nullptr);
      HwCollector::get()->DumpStreamResults(stream);
      LOG_DEBUG("Stream %p results were dumped\n", stream);
    }
    TUSKEL_COLLECTOR_CATCH("the stream dump")
  } else {
    LOG_WARNING("rtStreamSynchronize returned error code %d\n", result);
  }
  return result;
}

TUSKEL_EXPORT rtError_t rtStreamSynchronizeWithTimeout(rtStream_t stream, int32_t timeout) {
  TUSKEL_REAL_FUNCTION(rtStreamSynchronizeWithTimeout);
  rtError_t result = rtStreamSynchronizeWithTimeout_orig(stream, timeout);
  if (result == RT_ERROR_NONE) {
    try {
      TUSKEL_ASSERT(HwCollector::get() != nullptr);
      HwCollector::get()->DumpStreamResults(stream);
      LOG_DEBUG("Stream %p results were dumped\n", stream);
    }
    TUSKEL_COLLECTOR_CATCH("the stream dump")
  } else {
    LOG_WARNING("rtStreamSynchronizeWithTimeout returned error code %d\n", result);
  }
  return result;
}

TUSKEL_EXPORT rtError_t rtDeviceSynchronize() {
  TUSKEL_REAL_FUNCTION(rtDeviceSynchronize);
  rtError_t result = rtDeviceSynchronize_orig();
  if (result == RT_ERROR_NONE) {
    try {
      TUSKEL_ASSERT(HwCollector::get() != nullptr);
      HwCollector::get()->DumpDeviceResults();
      LOG_DEBUG("Device results were dumped\n");
    }
    TUSKEL_COLLECTOR_CATCH("the device dump")
  } else {
    LOG_WARNING("rtDeviceSynchronize returned error code %d\n", result);
  }
  return result;
}

}  // extern "C"
