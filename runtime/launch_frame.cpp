// The launch entry points' frame (the launch protocol, collector/hw_collector.h). No
// exception from collector work crosses into the application: every collector step is
// guarded (runtime/guarded.h), and a failure goes on along the plain path.
#include "runtime/launch_frame.h"

#include <cstdint>

#include "collector/hw_collector.h"
#include "collector/log.h"
#include "runtime/guarded.h"
#include "runtime/rt_memory.h"
#include "utils/check.h"

namespace tuskel {
namespace entry {
namespace {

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
//   Record(c, buffer, details)  the launch recorded for its stream with the buffer
//   Describe(details)  the launch's stub or handle, tiling key and blockDim, for the
//                      manifest
//   ExtendBlock(c)     the summed mode's block, with room for the shared buffer
//   Share(c, fresh, details)  the summed mode's record (Collector::ShareSummedByStub)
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
  void Record(HwCollector& c, void* buffer, const LaunchDetails* details) const {
    c.AddKernelByStub(stream, stubFunc, buffer, details);
  }
  void Describe(LaunchDetails* details) const {
    details->stub = stubFunc;
    details->block_dim = blockDim;
  }
  HwCollector::ExtraArg ExtendBlock(const HwCollector& c) const {
    return c.MakeExtraBlock(args, argsSize);
  }
  void* Share(HwCollector& c, void* fresh, const LaunchDetails* details) const {
    return c.ShareSummedByStub(stream, stubFunc, fresh, details,
                               &HwCollector::LaunchInFlight::Mark);
  }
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
  HwCollector::ExtraArg ExtendBlock(const HwCollector& c) const {
    return c.MakeExtraBlock(*static_cast<const Kind&>(*this).argsInfo);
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
  void Record(HwCollector& c, void* buffer, const LaunchDetails* details) const {
    c.AddKernelByTilingKey(stream, handle, tilingKey, buffer, details);
  }
  void Describe(LaunchDetails* details) const {
    details->handle = handle;
    details->tiling_key = tilingKey;
    details->block_dim = blockDim;
  }
  void* Share(HwCollector& c, void* fresh, const LaunchDetails* details) const {
    return c.ShareSummedByTilingKey(stream, handle, tilingKey, fresh, details,
                                    &HwCollector::LaunchInFlight::Mark);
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
  void Record(HwCollector& c, void* buffer, const LaunchDetails* details) const {
    c.AddKernelByStub(stream, stubFunc, buffer, details);
  }
  void Describe(LaunchDetails* details) const {
    details->stub = stubFunc;
    details->block_dim = blockDim;
  }
  void* Share(HwCollector& c, void* fresh, const LaunchDetails* details) const {
    return c.ShareSummedByStub(stream, stubFunc, fresh, details,
                               &HwCollector::LaunchInFlight::Mark);
  }
  rtError_t LaunchPlain() const {
    return real(stubFunc, blockDim, argsInfo, smDesc, stream, flags, cfgInfo);
  }
};

// The summed mode's launch (the launch protocol, collector/hw_collector.h): the block is
// made first, then the launch joins its kernel's record on the stream (a fresh buffer is
// made only when the stream has none open), and the block carries the shared buffer.
template <typename Kind>
rtError_t SummedLaunch(const char* entry, const Kind& launch, HwCollector& made,
                       const LaunchDetails* details) {
  HwCollector::ExtraArg extra;
  if (!Guarded(entry, "the extra argument", [&] { extra = launch.ExtendBlock(made); }) ||
      extra.block == nullptr) {
    WarnNoExtraArgument(Kind::kId, launch.kernel());
    return launch.LaunchPlain();
  }
  void* fresh = nullptr;
  void* shared = nullptr;
  bool recorded = false;
  rtError_t result = RT_ERROR_NONE;
  {
    // Marked in flight by the registry, under its lock, with the buffer it answers.
    const HwCollector::LaunchInFlight in_flight;
    recorded = Guarded(entry, "recording the launch", [&] {
      shared = launch.Share(made, nullptr, details);
      if (shared == nullptr && (fresh = made.MakeCounterBuffer()) != nullptr) {
        shared = launch.Share(made, fresh, details);
      }
      if (shared != nullptr) LogRecorded(Kind::kId, launch.kernel(), launch.stream);
    });
    recorded = recorded && shared != nullptr;
    if (recorded) {
      HwCollector::CarryBuffer(&extra, shared);
      if (tuskel::log::Enabled(tuskel::log::kDebug)) {
        LogExtraArgument(Kind::kId, shared, launch.kernel(), launch.ArgsSize(), extra.size);
      }
      result = launch.Launch(extra);
    }
  }
  made.ReleaseExtraArg(extra.block);
  // Never launched: another thread's record of the kernel took the launch first, or the
  // recording was given up.
  if (fresh != nullptr && fresh != shared) ReleaseUnownedBuffer(fresh);
  if (!recorded) {
    WarnNoExtraArgument(Kind::kId, launch.kernel());
    return launch.LaunchPlain();
  }
  return result;
}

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
  // With the manifest on, every launch the collector sees is counted and described.
  LaunchDetails details;
  const LaunchDetails* seen = nullptr;
  HwCollector* const existing = HwCollector::existing();
  if (existing != nullptr && existing->manifest_on()) {
    details = existing->SeeLaunch();
    launch.Describe(&details);
    seen = &details;
  }
  if (!launch.Extendable()) return launch.LaunchPlain();
  // Should this step throw, the launch goes on as without filters.
  bool chosen = true;
  bool summed = false;
  Guarded(entry, "the launch filters", [&] {
    HwCollector* const c = TheCollector();
    summed = c->summed();
    if (c->LaunchFiltersActive()) chosen = launch.Choose(*c);
  });
  if (!chosen) {
    if (seen != nullptr) existing->CountFilteredLaunch();
    return launch.LaunchPlain();
  }
  if (summed) return SummedLaunch(entry, launch, *ExistingCollector(), seen);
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
      launch.Record(*made, extra.buffer, seen);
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

}  // namespace

rtError_t LaunchByStub(const char* entry, decltype(&::rtKernelLaunch) real, const void* stubFunc,
                       uint32_t blockDim, void* args, uint32_t argsSize, rtSmDesc_t* smDesc,
                       rtStream_t stream) {
  return LaunchFrame(entry, StubLaunch{real, stubFunc, blockDim, args, argsSize, smDesc, stream});
}

rtError_t LaunchWithHandle(const char* entry, decltype(&::rtKernelLaunchWithHandleV2) real,
                           void* handle, uint64_t tilingKey, uint32_t blockDim,
                           rtArgsEx_t* argsInfo, rtSmDesc_t* smDesc, rtStream_t stream,
                           const rtTaskCfgInfo_t* cfgInfo) {
  return LaunchFrame(
      entry, HandleLaunch(real, handle, tilingKey, blockDim, argsInfo, smDesc, stream, cfgInfo));
}

rtError_t LaunchWithFlag(const char* entry, decltype(&::rtKernelLaunchWithFlagV2) real,
                         const void* stubFunc, uint32_t blockDim, rtArgsEx_t* argsInfo,
                         rtSmDesc_t* smDesc, rtStream_t stream, uint32_t flags,
                         const rtTaskCfgInfo_t* cfgInfo) {
  return LaunchFrame(
      entry, FlagLaunch(real, stubFunc, blockDim, argsInfo, smDesc, stream, flags, cfgInfo));
}

}  // namespace entry
}  // namespace tuskel
