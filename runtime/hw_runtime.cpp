// The ten interposed runtime entry points. Each writes its "called" line, finds the
// runtime's real function anew, drives the collector around exactly one call of it
// and returns its result unchanged.
//
// No exception from collector work crosses into the application: every collector step
// is guarded, a failure is reported with a WARNING naming what was given up, and the
// call goes on along its plain path.
//
// Each call holds a use of the collector (HwCollector::Use) for its whole run. A call
// that is not admitted, because the library has been unloaded, only calls the real
// function and returns its result.
#include <dlfcn.h>

#include <cstdint>
#include <exception>
#include <vector>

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

// Never null: get() makes the collector or throws.
HwCollector* TheCollector() { return HwCollector::get(); }

// Runs one collector step; an exception it raises is reported and swallowed. Returns
// whether the step completed. The unwinding of a thread that is being cancelled or
// calls pthread_exit must go on: swallowing it would abort the whole process. Such an
// unwinding carries no C++ exception object (nor does any exception of another
// language), so it is told apart by the empty current exception and not caught by a
// reference, which would be bound to no object.
template <typename Step>
bool Guarded(const char* entry, const char* step_name, Step step) {
  try {
    step();
    return true;
  } catch (const std::exception& error) {
    LOG_WARNING("Collector error in %s, %s given up: %s\n", entry, step_name, error.what());
  } catch (...) {
    if (!std::current_exception()) throw;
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

// How a launch names its kernel in the lines: by stub function or by binary handle.
enum class LaunchId { kKernel, kHandle };

void WarnNoExtraArgument(LaunchId id, const void* kernel) {
  if (id == LaunchId::kHandle) {
    LOG_WARNING("Extra argument was not added for handle %p\n", kernel);
  } else {
    LOG_WARNING("Extra argument was not added for kernel %p\n", kernel);
  }
}

// Only called with DEBUG lines enabled.
void LogExtraArgument(LaunchId id, const void* buffer, const void* kernel, uint32_t size,
                      uint32_t extra_size) {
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

// One launch's extended argument block and its counter buffer.
struct ExtraArgument {
  void* block = nullptr;
  uint32_t size = 0;
  void* buffer = nullptr;
};

// The buffer of a launch whose recording was given up: nothing has been launched with it
// yet, so it goes straight back to the runtime.
void ReleaseUnownedBuffer(void* buffer) {
  auto* const release = tuskel::rt::Free();
  const rtError_t error = release != nullptr ? release(buffer) : RT_ERROR_NONE;
  if (error != RT_ERROR_NONE) {
    LOG_WARNING("Device buffer %p could not be released: error %d\n", buffer, error);
  }
}

// The frame of the three launch entry points, for a launch that carries arguments: the
// extended block and its buffer are made, the launch is recorded, and the real function
// gets the extended block. When the block or its buffer cannot be made, or recording is
// given up for an exception (reported either way), the launch goes out as the
// application made it and nothing holds a buffer. A launch whose recording failed a
// check still carries the extended block: its kernel may be instrumented and write into
// the buffer, which the registry keeps for release.
//
// With launch filters set, the launch is looked at first: one the filters leave out goes
// out as the application made it, with no buffer and no record.
template <typename Choose, typename Make, typename Record, typename Extended, typename Plain>
rtError_t LaunchFrame(const char* entry, LaunchId id, const void* kernel, rtStream_t stream,
                      uint32_t app_size, Choose choose, Make make, Record record,
                      Extended launch_extended, Plain launch_plain) {
  // Should this step throw, the launch goes on as without filters.
  bool chosen = true;
  Guarded(entry, "the launch filters", [&] {
    if (TheCollector()->LaunchFiltersActive()) chosen = choose();
  });
  if (!chosen) return launch_plain();
  ExtraArgument extra;
  if (!Guarded(entry, "the extra argument", [&] { make(extra); }) || extra.block == nullptr) {
    WarnNoExtraArgument(id, kernel);
    return launch_plain();
  }
  TUSKEL_ASSERT(extra.block != nullptr && extra.size > app_size);
  if (tuskel::log::Enabled(tuskel::log::kDebug)) {
    LogExtraArgument(id, extra.buffer, kernel, app_size, extra.size);
  }
  bool recorded = false;
  rtError_t result = RT_ERROR_NONE;
  {
    // Until the runtime's launch has returned, a synchronisation that another thread
    // begins cannot have waited for this launch: its dump leaves the buffer alone.
    const HwCollector::LaunchInFlight in_flight(extra.buffer);
    // Recorded before the launch; from then on the stream launch list owns the buffer.
    recorded = Guarded(entry, "recording the launch", [&] {
      record(extra.buffer);
      LogRecorded(id, kernel, stream);
    });
    if (recorded) result = launch_extended(extra);
  }
  if (!recorded) {
    ReleaseUnownedBuffer(extra.buffer);
    TheCollector()->ReleaseExtraArg(extra.block);
    WarnNoExtraArgument(id, kernel);
    return launch_plain();
  }
  TheCollector()->ReleaseExtraArg(extra.block);
  return result;
}

// A record whose arguments the collector cannot extend, although the runtime may still
// judge it and launch: reported, and the launch goes out as the application made it.
bool RefusedRecord(LaunchId id, const void* kernel, const rtArgsEx_t& argsInfo) {
  const char* what = id == LaunchId::kHandle ? "handle" : "kernel";
  switch (HwCollector::CheckLaunchRecord(argsInfo)) {
    case HwCollector::RecordFault::kNone:
      return false;
    case HwCollector::RecordFault::kNullArgs:
      LOG_WARNING("Launch record of %s %p has no argument block for its %u bytes\n", what, kernel,
                  argsInfo.argsSize);
      break;
    case HwCollector::RecordFault::kTilingOffsetsOutOfOrder:
      LOG_WARNING(
          "Launch record of %s %p has tiling address offset %u not below tiling data "
          "offset %u\n",
          what, kernel, static_cast<unsigned>(argsInfo.tilingAddrOffset),
          static_cast<unsigned>(argsInfo.tilingDataOffset));
      break;
  }
  WarnNoExtraArgument(id, kernel);
  return true;
}

// A launch with an rtArgsEx_t record: the record carries the extended block into the
// real call and gets the application's own values back afterwards, so it never names
// the released block.
template <typename Choose, typename Record, typename Launch>
rtError_t LaunchWithRecord(const char* entry, LaunchId id, const void* kernel, rtArgsEx_t* argsInfo,
                           rtStream_t stream, Choose choose, Record record, Launch real) {
  if (argsInfo == nullptr || argsInfo->argsSize == 0) {
    WarnNoExtraArgument(id, kernel);
    return real();
  }
  if (RefusedRecord(id, kernel, *argsInfo)) return real();
  void* const app_args = argsInfo->args;
  const uint32_t app_args_size = argsInfo->argsSize;
  const uint16_t app_tiling_data_offset = argsInfo->tilingDataOffset;
  auto restore = [&] {
    argsInfo->args = app_args;
    argsInfo->argsSize = app_args_size;
    argsInfo->tilingDataOffset = app_tiling_data_offset;
  };
  return LaunchFrame(
      entry, id, kernel, stream, app_args_size, choose,
      [&](ExtraArgument& extra) {
        extra.size = TheCollector()->MakeExtraArg(argsInfo, &extra.block, &extra.buffer);
      },
      record,
      [&](const ExtraArgument& extra) {
        argsInfo->args = extra.block;
        argsInfo->argsSize = extra.size;
        const rtError_t result = real();
        restore();
        return result;
      },
      [&] {
        restore();
        return real();
      });
}

// The frame of the three synchronisations: the dump runs only after the real call
// succeeded, and covers the launches that had reached the runtime before the call; a
// failure leaves the recorded launches for a later synchronisation. What is covered is
// taken without making the collector: one that does not exist yet has recorded nothing.
template <typename Real, typename Dump>
rtError_t SyncFrame(const char* entry, Real real, const char* dump_name, Dump dump) {
  HwCollector::SyncPoint point;
  const bool began = Guarded(entry, dump_name, [&] {
    HwCollector* const existing = __atomic_load_n(&collector, __ATOMIC_ACQUIRE);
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
  if (!use.admitted()) return rtDevBinaryRegister_orig(bin, handle);
  return RegisterBinary(__func__, rtDevBinaryRegister_orig, bin, handle, false);
}

TUSKEL_EXPORT rtError_t rtDevBinaryUnRegister(void* handle) {
  TUSKEL_REAL_FUNCTION(rtDevBinaryUnRegister);
  const HwCollector::Use use;
  if (!use.admitted()) return rtDevBinaryUnRegister_orig(handle);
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
  if (!use.admitted())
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
  if (!use.admitted()) return rtRegisterAllKernel_orig(bin, handle);
  return RegisterBinary(__func__, rtRegisterAllKernel_orig, bin, handle, true);
}

TUSKEL_EXPORT rtError_t rtKernelLaunch(const void* stubFunc, uint32_t blockDim, void* args,
                                       uint32_t argsSize, rtSmDesc_t* smDesc, rtStream_t stream) {
  TUSKEL_REAL_FUNCTION(rtKernelLaunch);
  const HwCollector::Use use;
  if (!use.admitted())
    return rtKernelLaunch_orig(stubFunc, blockDim, args, argsSize, smDesc, stream);
  // The application's own block is never changed: the real call gets a copy.
  auto launch_plain = [&] {
    return rtKernelLaunch_orig(stubFunc, blockDim, args, argsSize, smDesc, stream);
  };
  if (args == nullptr || argsSize == 0) {
    WarnNoExtraArgument(LaunchId::kKernel, stubFunc);
    return launch_plain();
  }
  return LaunchFrame(
      __func__, LaunchId::kKernel, stubFunc, stream, argsSize,
      [&] { return TheCollector()->ChooseLaunchByStub(stubFunc); },
      [&](ExtraArgument& extra) {
        extra.size = TheCollector()->MakeExtraArg(args, argsSize, &extra.block, &extra.buffer);
      },
      [&](void* buffer) { TheCollector()->AddKernelByStub(stream, stubFunc, buffer); },
      [&](const ExtraArgument& extra) {
        return rtKernelLaunch_orig(stubFunc, blockDim, extra.block, extra.size, smDesc, stream);
      },
      launch_plain);
}

TUSKEL_EXPORT rtError_t rtKernelLaunchWithHandleV2(void* handle, uint64_t tilingKey,
                                                   uint32_t blockDim, rtArgsEx_t* argsInfo,
                                                   rtSmDesc_t* smDesc, rtStream_t stream,
                                                   const rtTaskCfgInfo_t* cfgInfo) {
  TUSKEL_REAL_FUNCTION(rtKernelLaunchWithHandleV2);
  const HwCollector::Use use;
  if (!use.admitted())
    return rtKernelLaunchWithHandleV2_orig(handle, tilingKey, blockDim, argsInfo, smDesc, stream,
                                           cfgInfo);
  return LaunchWithRecord(
      __func__, LaunchId::kHandle, handle, argsInfo, stream,
      [&] { return TheCollector()->ChooseLaunchByTilingKey(handle, tilingKey); },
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
  const HwCollector::Use use;
  if (!use.admitted())
    return rtKernelLaunchWithFlagV2_orig(stubFunc, blockDim, argsInfo, smDesc, stream, flags,
                                         cfgInfo);
  return LaunchWithRecord(
      __func__, LaunchId::kKernel, stubFunc, argsInfo, stream,
      [&] { return TheCollector()->ChooseLaunchByStub(stubFunc); },
      [&](void* buffer) { TheCollector()->AddKernelByStub(stream, stubFunc, buffer); },
      [&] {
        return rtKernelLaunchWithFlagV2_orig(stubFunc, blockDim, argsInfo, smDesc, stream, flags,
                                             cfgInfo);
      });
}

TUSKEL_EXPORT rtError_t rtStreamSynchronize(rtStream_t stream) {
  TUSKEL_REAL_FUNCTION(rtStreamSynchronize);
  const HwCollector::Use use;
  if (!use.admitted()) return rtStreamSynchronize_orig(stream);
  return SyncFrame(
      __func__, [&] { return rtStreamSynchronize_orig(stream); }, "the stream dump",
      [&](const HwCollector::SyncPoint& point) { DumpStream(stream, point); });
}

TUSKEL_EXPORT rtError_t rtStreamSynchronizeWithTimeout(rtStream_t stream, int32_t timeout) {
  TUSKEL_REAL_FUNCTION(rtStreamSynchronizeWithTimeout);
  const HwCollector::Use use;
  if (!use.admitted()) return rtStreamSynchronizeWithTimeout_orig(stream, timeout);
  return SyncFrame(
      __func__, [&] { return rtStreamSynchronizeWithTimeout_orig(stream, timeout); },
      "the stream dump", [&](const HwCollector::SyncPoint& point) { DumpStream(stream, point); });
}

TUSKEL_EXPORT rtError_t rtDeviceSynchronize() {
  TUSKEL_REAL_FUNCTION(rtDeviceSynchronize);
  const HwCollector::Use use;
  if (!use.admitted()) return rtDeviceSynchronize_orig();
  return SyncFrame(
      __func__, [&] { return rtDeviceSynchronize_orig(); }, "the device dump",
      [&](const HwCollector::SyncPoint& point) {
        TheCollector()->DumpDeviceResults(&point);
        LOG_DEBUG("Device results were dumped\n");
      });
}

}  // extern "C"
