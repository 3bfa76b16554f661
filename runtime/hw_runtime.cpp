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

// Never null: get() makes the collector or throws. Only inside a guarded step.
HwCollector* TheCollector() { return HwCollector::get(); }

// The collector that a guarded step of the same call has made: only returns it, so it
// neither creates one nor throws.
HwCollector* ExistingCollector() {
  HwCollector* const existing = HwCollector::existing();
  TUSKEL_ASSERT(existing != nullptr);
  return existing;
}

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

// The buffer of a launch whose recording was given up: nothing has been launched with it
// yet, so it goes straight back to the runtime.
void ReleaseUnownedBuffer(void* buffer) {
  auto* const release = tuskel::rt::Free();
  const rtError_t error = release != nullptr ? release(buffer) : RT_ERROR_NONE;
  if (error != RT_ERROR_NONE) {
    LOG_WARNING("Device buffer %p could not be released: error %d\n", buffer, error);
  }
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

// The application's launch record carries the extra argument for the real call only:
// applied here, and the application's own three values put back when the call has
// returned, so the record never names the released block. The only place that writes
// the application's record.
class AppliedExtraArg {
 public:
  AppliedExtraArg(rtArgsEx_t* record, const HwCollector::ExtraArg& extra)
      : record_(record),
        args_(record->args),
        size_(record->argsSize),
        tiling_data_offset_(record->tilingDataOffset) {
    record_->args = extra.block;
    record_->argsSize = extra.size;
    record_->tilingDataOffset = extra.tiling_data_offset;
  }
  ~AppliedExtraArg() {
    record_->args = args_;
    record_->argsSize = size_;
    record_->tilingDataOffset = tiling_data_offset_;
  }
  AppliedExtraArg(const AppliedExtraArg&) = delete;
  AppliedExtraArg& operator=(const AppliedExtraArg&) = delete;

 private:
  rtArgsEx_t* const record_;
  void* const args_;
  const uint32_t size_;
  const uint16_t tiling_data_offset_;
};

// The named steps of one launch kind, for LaunchFrame: each kind is a struct of the
// launch's arguments and the real function with these members.
//   Extendable()       whether the launch carries arguments the collector can extend;
//                      if not, the WARNING is written here
//   Choose(c)          with launch filters set: whether the launch is one to record
//   Extend(c)          the extra argument for this launch
//   Record(c, buffer)  the launch recorded for its stream with the buffer
//   Launch(extra)      the real call with the extra argument applied
//   LaunchPlain()      the real call as the application made it

// rtKernelLaunch: the application's own block is never changed: the real call gets a copy.
struct StubLaunch {
  static constexpr LaunchId kId = LaunchId::kKernel;
  decltype(&::rtKernelLaunch) real;
  const void* stubFunc;
  uint32_t blockDim;
  void* args;
  uint32_t argsSize;
  rtSmDesc_t* smDesc;
  rtStream_t stream;

  const void* kernel() const { return stubFunc; }
  uint32_t ArgsSize() const { return argsSize; }
  bool Extendable() const {
    if (args != nullptr && argsSize != 0) return true;
    WarnNoExtraArgument(kId, stubFunc);
    return false;
  }
  bool Choose(HwCollector& c) const { return c.ChooseLaunchByStub(stubFunc); }
  HwCollector::ExtraArg Extend(const HwCollector& c) const {
    return c.MakeExtraArg(args, argsSize);
  }
  void Record(HwCollector& c, void* buffer) const { c.AddKernelByStub(stream, stubFunc, buffer); }
  rtError_t Launch(const HwCollector::ExtraArg& extra) const {
    return real(stubFunc, blockDim, extra.block, extra.size, smDesc, stream);
  }
  rtError_t LaunchPlain() const { return real(stubFunc, blockDim, args, argsSize, smDesc, stream); }
};

// The two launches with an rtArgsEx_t record, which carries the extra argument into the
// real call.
template <typename Kind>
struct RecordLaunch {
  bool Extendable() const {
    const Kind& kind = static_cast<const Kind&>(*this);
    if (kind.argsInfo == nullptr || kind.argsInfo->argsSize == 0) {
      WarnNoExtraArgument(Kind::kId, kind.kernel());
      return false;
    }
    return !RefusedRecord(Kind::kId, kind.kernel(), *kind.argsInfo);
  }
  // The application's size, before the extra argument is applied.
  uint32_t ArgsSize() const { return static_cast<const Kind&>(*this).argsInfo->argsSize; }
  HwCollector::ExtraArg Extend(const HwCollector& c) const {
    return c.MakeExtraArg(*static_cast<const Kind&>(*this).argsInfo);
  }
  rtError_t Launch(const HwCollector::ExtraArg& extra) const {
    const Kind& kind = static_cast<const Kind&>(*this);
    const AppliedExtraArg applied(kind.argsInfo, extra);
    return kind.LaunchPlain();
  }
};

struct HandleLaunch : RecordLaunch<HandleLaunch> {
  static constexpr LaunchId kId = LaunchId::kHandle;
  decltype(&::rtKernelLaunchWithHandleV2) real;
  void* handle;
  uint64_t tilingKey;
  uint32_t blockDim;
  rtArgsEx_t* argsInfo;
  rtSmDesc_t* smDesc;
  rtStream_t stream;
  const rtTaskCfgInfo_t* cfgInfo;

  HandleLaunch(decltype(real) r, void* h, uint64_t key, uint32_t dim, rtArgsEx_t* info,
               rtSmDesc_t* sm, rtStream_t s, const rtTaskCfgInfo_t* cfg)
      : real(r),
        handle(h),
        tilingKey(key),
        blockDim(dim),
        argsInfo(info),
        smDesc(sm),
        stream(s),
        cfgInfo(cfg) {}
  const void* kernel() const { return handle; }
  bool Choose(HwCollector& c) const { return c.ChooseLaunchByTilingKey(handle, tilingKey); }
  void Record(HwCollector& c, void* buffer) const {
    c.AddKernelByTilingKey(stream, handle, tilingKey, buffer);
  }
  rtError_t LaunchPlain() const {
    return real(handle, tilingKey, blockDim, argsInfo, smDesc, stream, cfgInfo);
  }
};

struct FlagLaunch : RecordLaunch<FlagLaunch> {
  static constexpr LaunchId kId = LaunchId::kKernel;
  decltype(&::rtKernelLaunchWithFlagV2) real;
  const void* stubFunc;
  uint32_t blockDim;
  rtArgsEx_t* argsInfo;
  rtSmDesc_t* smDesc;
  rtStream_t stream;
  uint32_t flags;
  const rtTaskCfgInfo_t* cfgInfo;

  FlagLaunch(decltype(real) r, const void* stub, uint32_t dim, rtArgsEx_t* info, rtSmDesc_t* sm,
             rtStream_t s, uint32_t f, const rtTaskCfgInfo_t* cfg)
      : real(r),
        stubFunc(stub),
        blockDim(dim),
        argsInfo(info),
        smDesc(sm),
        stream(s),
        flags(f),
        cfgInfo(cfg) {}
  const void* kernel() const { return stubFunc; }
  bool Choose(HwCollector& c) const { return c.ChooseLaunchByStub(stubFunc); }
  void Record(HwCollector& c, void* buffer) const { c.AddKernelByStub(stream, stubFunc, buffer); }
  rtError_t LaunchPlain() const {
    return real(stubFunc, blockDim, argsInfo, smDesc, stream, flags, cfgInfo);
  }
};

// The frame of the three launch entry points (the launch protocol, collector/
// hw_collector.h), for a launch that carries arguments: the extra argument is made, the
// launch is recorded, and the real function gets the extra argument applied. When the
// extra argument cannot be made, or recording is given up for an exception (reported
// either way), the launch goes out as the application made it and nothing holds a
// buffer. A launch whose recording failed a check still carries the extra argument: its
// kernel may be instrumented and write into the buffer, which the registry keeps for
// release.
//
// With launch filters set, the launch is looked at first: one the filters leave out goes
// out as the application made it, with no buffer and no record.
template <typename Kind>
rtError_t LaunchFrame(const char* entry, const Kind& launch) {
  if (!launch.Extendable()) return launch.LaunchPlain();
  // Should this step throw, the launch goes on as without filters.
  bool chosen = true;
  Guarded(entry, "the launch filters", [&] {
    HwCollector* const c = TheCollector();
    if (c->LaunchFiltersActive()) chosen = launch.Choose(*c);
  });
  if (!chosen) return launch.LaunchPlain();
  HwCollector::ExtraArg extra;
  if (!Guarded(entry, "the extra argument", [&] { extra = launch.Extend(*TheCollector()); }) ||
      extra.block == nullptr) {
    WarnNoExtraArgument(Kind::kId, launch.kernel());
    return launch.LaunchPlain();
  }
  TUSKEL_ASSERT(extra.size > launch.ArgsSize());
  if (tuskel::log::Enabled(tuskel::log::kDebug)) {
    LogExtraArgument(Kind::kId, extra.buffer, launch.kernel(), launch.ArgsSize(), extra.size);
  }
  // Made by an earlier step of this call.
  HwCollector* const made = ExistingCollector();
  bool recorded = false;
  rtError_t result = RT_ERROR_NONE;
  {
    // In flight from before its recording until the runtime's launch has returned.
    const HwCollector::LaunchInFlight in_flight(extra.buffer);
    // From here on the stream launch list owns the buffer.
    recorded = Guarded(entry, "recording the launch", [&] {
      launch.Record(*made, extra.buffer);
      LogRecorded(Kind::kId, launch.kernel(), launch.stream);
    });
    if (recorded) result = launch.Launch(extra);
  }
  made->ReleaseExtraArg(extra.block);
  if (!recorded) {
    ReleaseUnownedBuffer(extra.buffer);
    WarnNoExtraArgument(Kind::kId, launch.kernel());
    return launch.LaunchPlain();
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
  return LaunchFrame(__func__, StubLaunch{rtKernelLaunch_orig, stubFunc, blockDim, args, argsSize,
                                          smDesc, stream});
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
  return LaunchFrame(__func__, HandleLaunch(rtKernelLaunchWithHandleV2_orig, handle, tilingKey,
                                            blockDim, argsInfo, smDesc, stream, cfgInfo));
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
  return LaunchFrame(__func__, FlagLaunch(rtKernelLaunchWithFlagV2_orig, stubFunc, blockDim,
                                          argsInfo, smDesc, stream, flags, cfgInfo));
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
