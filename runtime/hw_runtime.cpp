// The ten interposed runtime entry points. Each writes its "called" line, finds the
// runtime's real function anew, drives the collector around exactly one call of it
// and returns its result unchanged.
//
// No exception from collector work crosses into the application: every collector step
// is guarded, a failure is reported with a WARNING naming what was given up, and the
// call goes on along its plain path.
#include <cxxabi.h>
#include <dlfcn.h>

#include <cstdint>
#include <exception>

#include "collector/export.h"
#include "collector/hw_collector.h"
#include "collector/log.h"
#include "runtime/rt_api.h"
#include "runtime/rt_memory.h"
#include "utils/check.h"

// The frame's first two steps: the "called" line, then the real function of the same
// name, looked up on every call.
#define TUSKEL_REAL_FUNCTION(name)                                                        \
  LOG_INFO(#name " called\n");                                                            \
  auto* const name##_orig = reinterpret_cast<decltype(&::name)>(dlsym(RTLD_NEXT, #name)); \
  TUSKEL_ASSERT_TEXT(name##_orig != nullptr, #name "_orig != nullptr")

namespace {

HwCollector* TheCollector() {
  TUSKEL_ASSERT(HwCollector::get() != nullptr);
  return HwCollector::get();
}

// Runs one collector step; an exception it raises is reported and swallowed. Returns
// whether the step completed. The unwinding of a thread that is being cancelled or
// calls pthread_exit must go on: swallowing it would abort the whole process.
template <typename Step>
bool Guarded(const char* entry, const char* step_name, Step step) {
  try {
    step();
    return true;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const std::exception& error) {
    LOG_WARNING("Collector error in %s, %s given up: %s\n", entry, step_name, error.what());
  } catch (...) {
    LOG_WARNING("Collector error in %s, %s given up: %s\n", entry, step_name, "unknown exception");
  }
  return false;
}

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
    TheCollector()->ReleaseInstrumentedBinary(instrumented);
    LOG_WARNING("Binary register is failed with error %d\n", result);
    return result;
  }
  // Should this throw, the record stays allocated: the runtime holds it registered.
  Guarded(entry, "keeping the instrumented binary", [&] {
    TheCollector()->AddInstrumentedBinary(instrumented, *handle);
    LOG_DEBUG("Instrumented binary added to the map for handle %p\n", *handle);
  });
  if (record_kernel_names) {
    // The names come from the application's own binary, not the instrumented one.
    Guarded(entry, "recording the kernel names",
            [&] { TheCollector()->AddKernelHandleNames(*handle, bin); });
  }
  return result;
}

// How a launch names its kernel in the lines: by stub function or by binary handle.
enum class LaunchId { kKernel, kHandle };

void WarnNoExtraArgument(LaunchId id, const void* kernel) {
  if (id == LaunchId::kHandle) {
    LOG_WARNING("Extra argument was not added for handle %p\n", kernel);
  } else {
    LOG_WARNING("Extra argument was not added for kernel %p\n", kernel);
  }
}

void LogExtraArgument(LaunchId id, const void* buffer, const void* kernel, uint32_t size,
                      uint32_t extra_size) {
  if (!tuskel::log::Enabled(tuskel::log::kDebug)) return;
  if (id == LaunchId::kHandle) {
    LOG_DEBUG("Added extra kernel argument %p for handle %p\n", buffer, kernel);
  } else {
    LOG_DEBUG("Added extra kernel argument %p for kernel %p\n", buffer, kernel);
  }
  LOG_DEBUG("Original arg size: %u, instrumented arg size: %u\n", size, extra_size);
}

void LogRecorded(LaunchId id, const void* kernel, rtStream_t stream) {
  if (id == LaunchId::kHandle) {
    LOG_DEBUG("Handle %p was added for stream %p\n", kernel, stream);
  } else {
    LOG_DEBUG("Kernel %p was added for stream %p\n", kernel, stream);
  }
}

// The extended block, or null when it could not be made (reported either way).
template <typename Make>
void* MakeExtraArg(const char* entry, Make make) {
  void* extra_args = nullptr;
  if (!Guarded(entry, "the extra argument", [&] { extra_args = make(); })) return nullptr;
  return extra_args;
}

// Recorded before the launch; from then on the stream launch list owns the buffer. The
// launch carries the extended block even when a check of the recording failed: its
// kernel may be instrumented and write into the buffer, which the registry keeps for
// release. Returns false only when the recording was given up for an exception; then no
// list holds the buffer.
template <typename Record>
bool RecordLaunch(const char* entry, LaunchId id, const void* kernel, rtStream_t stream,
                  Record record) {
  return Guarded(entry, "recording the launch", [&] {
    record();
    LogRecorded(id, kernel, stream);
  });
}

// The buffer of a launch whose recording was given up: nothing has been launched with it
// yet, so it goes straight back to the runtime. rtFree is looked up by name when the
// runtime was loaded after the library, as for the extra argument.
void ReleaseUnownedBuffer(void* buffer) {
  auto* const release = rtFree != nullptr
                            ? rtFree
                            : reinterpret_cast<decltype(&rtFree)>(dlsym(RTLD_DEFAULT, "rtFree"));
  const rtError_t error = release != nullptr ? release(buffer) : RT_ERROR_NONE;
  if (error != RT_ERROR_NONE) {
    LOG_WARNING("Device buffer %p could not be released: error %d\n", buffer, error);
  }
}

// A launch with an rtArgsEx_t record: the record carries the extended block into the
// real call and gets the application's own values back afterwards, so it never names
// the released block.
template <typename Record, typename Launch>
rtError_t LaunchWithRecord(const char* entry, LaunchId id, const void* kernel, rtArgsEx_t* argsInfo,
                           rtStream_t stream, Record record, Launch real) {
  if (argsInfo == nullptr || argsInfo->argsSize == 0) {
    WarnNoExtraArgument(id, kernel);
    return real();
  }
  void* const app_args = argsInfo->args;
  const uint32_t app_args_size = argsInfo->argsSize;
  const uint16_t app_tiling_data_offset = argsInfo->tilingDataOffset;
  auto restore = [&] {
    argsInfo->args = app_args;
    argsInfo->argsSize = app_args_size;
    argsInfo->tilingDataOffset = app_tiling_data_offset;
  };

  void* buffer = nullptr;
  uint32_t extra_args_size = 0;
  void* const extra_args = MakeExtraArg(entry, [&] {
    void* block = nullptr;
    extra_args_size = TheCollector()->MakeExtraArg(argsInfo, &block, &buffer);
    return block;
  });
  if (extra_args == nullptr) {
    // Already reported; the launch goes out as the application made it, unrecorded.
    restore();
    WarnNoExtraArgument(id, kernel);
    return real();
  }

  TUSKEL_ASSERT(extra_args != nullptr && extra_args_size > argsInfo->argsSize);
  LogExtraArgument(id, buffer, kernel, argsInfo->argsSize, extra_args_size);
  if (!RecordLaunch(entry, id, kernel, stream, [&] { record(buffer); })) {
    // Given up (reported): the launch goes out as the application made it.
    restore();
    ReleaseUnownedBuffer(buffer);
    TheCollector()->ReleaseExtraArg(extra_args);
    WarnNoExtraArgument(id, kernel);
    return real();
  }

  argsInfo->args = extra_args;
  argsInfo->argsSize = extra_args_size;
  const rtError_t result = real();
  restore();
  TheCollector()->ReleaseExtraArg(extra_args);
  return result;
}

// A synchronisation: the dump runs only after the real call succeeded.
template <typename Dump>
void DumpAfterSync(const char* entry, rtError_t result, const char* dump_name, Dump dump) {
  if (result != RT_ERROR_NONE) return;
  Guarded(entry, dump_name, dump);
}

}  // namespace

extern "C" {

TUSKEL_EXPORT rtError_t rtDevBinaryRegister(const rtDevBinary_t* bin, void** handle) {
  TUSKEL_REAL_FUNCTION(rtDevBinaryRegister);
  return RegisterBinary(__func__, rtDevBinaryRegister_orig, bin, handle, false);
}

TUSKEL_EXPORT rtError_t rtDevBinaryUnRegister(void* handle) {
  TUSKEL_REAL_FUNCTION(rtDevBinaryUnRegister);
  if (handle != nullptr) {
    Guarded(__func__, "releasing the instrumented binary", [&] {
      if (TheCollector()->RemoveInstrumentedBinary(handle)) {
        LOG_DEBUG("Instrumented binary removed from the map by handle %p\n", handle);
      } else {
        LOG_WARNING("Instrumented binary was not found for handle %p\n", handle);
      }
    });
  }
  const rtError_t result = rtDevBinaryUnRegister_orig(handle);
  if (result != RT_ERROR_NONE) {
    LOG_WARNING("Binary unregister is failed with error %d\n", result);
  }
  return result;
}

TUSKEL_EXPORT rtError_t rtFunctionRegister(void* binHandle, const void* stubFunc,
                                           const char_t* stubName, const void* devFunc,
                                           uint32_t funcMode) {
  TUSKEL_REAL_FUNCTION(rtFunctionRegister);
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
  return RegisterBinary(__func__, rtRegisterAllKernel_orig, bin, handle, true);
}

TUSKEL_EXPORT rtError_t rtKernelLaunch(const void* stubFunc, uint32_t blockDim, void* args,
                                       uint32_t argsSize, rtSmDesc_t* smDesc, rtStream_t stream) {
  TUSKEL_REAL_FUNCTION(rtKernelLaunch);
  void* buffer = nullptr;
  uint32_t extra_args_size = 0;
  void* extra_args = nullptr;
  if (args != nullptr && argsSize != 0) {
    extra_args = MakeExtraArg(__func__, [&] {
      void* block = nullptr;
      extra_args_size = TheCollector()->MakeExtraArg(args, argsSize, &block, &buffer);
      return block;
    });
  }
  // Without arguments, or when the block or its buffer could not be made (already
  // reported), the launch goes out as the application made it and nothing is recorded.
  if (extra_args == nullptr) {
    WarnNoExtraArgument(LaunchId::kKernel, stubFunc);
    return rtKernelLaunch_orig(stubFunc, blockDim, args, argsSize, smDesc, stream);
  }

  TUSKEL_ASSERT(extra_args != nullptr && extra_args_size > argsSize);
  LogExtraArgument(LaunchId::kKernel, buffer, stubFunc, argsSize, extra_args_size);
  if (!RecordLaunch(__func__, LaunchId::kKernel, stubFunc, stream,
                    [&] { TheCollector()->AddKernelByStub(stream, stubFunc, buffer); })) {
    // Given up (reported): the launch goes out as the application made it.
    ReleaseUnownedBuffer(buffer);
    TheCollector()->ReleaseExtraArg(extra_args);
    WarnNoExtraArgument(LaunchId::kKernel, stubFunc);
    return rtKernelLaunch_orig(stubFunc, blockDim, args, argsSize, smDesc, stream);
  }
  // The application's own block is never changed: the real call gets the copy.
  const rtError_t result =
      rtKernelLaunch_orig(stubFunc, blockDim, extra_args, extra_args_size, smDesc, stream);
  TheCollector()->ReleaseExtraArg(extra_args);
  return result;
}

TUSKEL_EXPORT rtError_t rtKernelLaunchWithHandleV2(void* handle, uint64_t tilingKey,
                                                   uint32_t blockDim, rtArgsEx_t* argsInfo,
                                                   rtSmDesc_t* smDesc, rtStream_t stream,
                                                   const rtTaskCfgInfo_t* cfgInfo) {
  TUSKEL_REAL_FUNCTION(rtKernelLaunchWithHandleV2);
  return LaunchWithRecord(
      __func__, LaunchId::kHandle, handle, argsInfo, stream,
      [&](void* buffer) {
        TheCollector()->AddKernelByTilingKey(stream, handle, tilingKey, buffer);
      },
      [&] {
        return rtKernelLaunchWithHandleV2_orig(handle, tilingKey, blockDim, argsInfo, smDesc,
                                               stream, cfgInfo);
      });
}

TUSKEL_EXPORT rtError_t rtKernelLaunchWithFlagV2(const void* stubFunc, uint32_t blockDim,
                                                 rtArgsEx_t* argsInfo, rtSmDesc_t* smDesc,
                                                 rtStream_t stream, uint32_t flags,
                                                 const rtTaskCfgInfo_t* cfgInfo) {
  TUSKEL_REAL_FUNCTION(rtKernelLaunchWithFlagV2);
  return LaunchWithRecord(
      __func__, LaunchId::kKernel, stubFunc, argsInfo, stream,
      [&](void* buffer) { TheCollector()->AddKernelByStub(stream, stubFunc, buffer); },
      [&] {
        return rtKernelLaunchWithFlagV2_orig(stubFunc, blockDim, argsInfo, smDesc, stream, flags,
                                             cfgInfo);
      });
}

TUSKEL_EXPORT rtError_t rtStreamSynchronize(rtStream_t stream) {
  TUSKEL_REAL_FUNCTION(rtStreamSynchronize);
  const rtError_t result = rtStreamSynchronize_orig(stream);
  if (result != RT_ERROR_NONE) {
    LOG_WARNING("rtStreamSynchronize returned error code %d\n", result);
  }
  DumpAfterSync(__func__, result, "the stream dump", [&] {
    TheCollector()->DumpStreamResults(stream);
    LOG_DEBUG("Stream %p results were dumped\n", stream);
  });
  return result;
}

TUSKEL_EXPORT rtError_t rtStreamSynchronizeWithTimeout(rtStream_t stream, int32_t timeout) {
  TUSKEL_REAL_FUNCTION(rtStreamSynchronizeWithTimeout);
  const rtError_t result = rtStreamSynchronizeWithTimeout_orig(stream, timeout);
  if (result != RT_ERROR_NONE) {
    LOG_WARNING("rtStreamSynchronizeWithTimeout returned error code %d\n", result);
  }
  DumpAfterSync(__func__, result, "the stream dump", [&] {
    TheCollector()->DumpStreamResults(stream);
    LOG_DEBUG("Stream %p results were dumped\n", stream);
  });
  return result;
}

TUSKEL_EXPORT rtError_t rtDeviceSynchronize() {
  TUSKEL_REAL_FUNCTION(rtDeviceSynchronize);
  const rtError_t result = rtDeviceSynchronize_orig();
  if (result != RT_ERROR_NONE) {
    LOG_WARNING("rtDeviceSynchronize returned error code %d\n", result);
  }
  DumpAfterSync(__func__, result, "the device dump", [&] {
    TheCollector()->DumpDeviceResults();
    LOG_DEBUG("Device results were dumped\n");
  });
  return result;
}

}  // extern "C"
