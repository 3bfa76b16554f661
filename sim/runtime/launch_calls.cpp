// The launch and synchronisation entry points. Launches run their kernel to completion
// inside the call, so synchronisations have nothing to wait for.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "runtime/rt_api.h"
#include "sim/runtime/state.h"

namespace tuskel {
namespace sim {
namespace {

// The validation that both record launches share.
rtError_t CheckRecord(const rtArgsEx_t* argsInfo) {
  if (argsInfo == nullptr) return kErrorInvalidValue;
  // Null args are fine as long as argsSize is 0.
  if (argsInfo->args == nullptr && argsInfo->argsSize != 0) return kErrorInvalidValue;
  // The 8-byte tiling address must fit in the block: with argsSize 32 an offset of 24 passes and
  // 25 fails. The data offset may equal argsSize, which leaves the tiling data empty.
  if (argsInfo->hasTiling != 0 &&
      (static_cast<uint32_t>(argsInfo->tilingAddrOffset) + 8 > argsInfo->argsSize ||
       argsInfo->tilingDataOffset > argsInfo->argsSize)) {
    return kErrorInvalidValue;
  }
  return RT_ERROR_NONE;
}

// Where a record's counter buffer address lies: behind the tiling address, or in the
// block's last 8 bytes.
uint64_t RecordBufferOffset(const rtArgsEx_t* argsInfo) {
  // With tilingAddrOffset at 24 the buffer address is read from offset 32. CheckRecord has only
  // made sure of the bytes before it.
  if (argsInfo->hasTiling != 0) return static_cast<uint64_t>(argsInfo->tilingAddrOffset) + 8;
  return argsInfo->argsSize >= 8 ? argsInfo->argsSize - 8 : UINT64_MAX;
}

std::string RecordText(const rtArgsEx_t* argsInfo) {
  if (argsInfo == nullptr) return "argsInfo=null";
  char head[160];
  // The labels take 62 characters and four 32-bit numbers at most 40, so the text fits in 160.
  snprintf(head, sizeof(head),
           "argsSize=%" PRIu32 " hasTiling=%u tilingAddrOffset=%u tilingDataOffset=%u args=",
           argsInfo->argsSize, static_cast<unsigned>(argsInfo->hasTiling),
           static_cast<unsigned>(argsInfo->tilingAddrOffset),
           static_cast<unsigned>(argsInfo->tilingDataOffset));
  std::string text = head;
  // Refused records are traced as well, so args may be null here with a non-zero argsSize.
  text += argsInfo->args == nullptr ? std::string("null") : Hex(argsInfo->args, argsInfo->argsSize);
  return text;
}

// The counter buffer named by the 8 bytes at `offset` of the block, in the host's byte
// order: the start of a live 16 MiB device block, or 0.
uintptr_t FindCounterBuffer(State& s, const void* args, uint32_t argsSize, uint64_t offset) {
  if (args == nullptr || offset + 8 > argsSize) return 0;
  uint64_t value = 0;
  // Copied, not dereferenced, because the offset need not be a multiple of 8: a plain block of 20
  // bytes gives 12.
  memcpy(&value, static_cast<const char*>(args) + offset, sizeof(value));
  const uintptr_t addr = static_cast<uintptr_t>(value);
  return s.device.IsCounterBuffer(addr) ? addr : 0;
}

// Runs a launch's kernel: an instrumented kernel adds the counts of its basic blocks into
// the buffer its block names. Answers the buffer found (or 0) and the number of counts.
uintptr_t RunKernel(State& s, const void* args, uint32_t argsSize, uint64_t offset,
                    const Kernel& kernel, uint32_t blockDim, size_t* counters) {
  *counters = 0;
  // Looked up before asking whether the kernel is instrumented, so the trace names the buffer even
  // when nothing is counted into it.
  const uintptr_t buffer = FindCounterBuffer(s, args, argsSize, offset);
  // AccountCounters comes last, so only launches of instrumented kernels with a buffer raise the
  // launch count. It looks the block up again, since the lock was dropped after the first search,
  // and marks the counter bytes as written before AddCounters touches them.
  if (buffer == 0 || !kernel.instrumented || !s.device.AccountCounters(buffer)) return buffer;
  uint64_t counts[kMaxBasicBlocks];
  *counters = BasicBlockCounts(kernel.seed, blockDim, counts);
  AddCounters(buffer, counts, *counters);
  return buffer;
}

// Launches with a bare argument block, whose last 8 bytes may name the counter buffer: for
// argsSize 40 they start at offset 32. A block under 8 bytes has no room for an address, so the
// launch succeeds without counting.
rtError_t LaunchStub(const void* stubFunc, uint32_t blockDim, void* args, uint32_t argsSize,
                     rtStream_t stream) {
  State& s = GetState();
  CallGuard guard(s);
  // Taken before the injection check, so refused and injected launches use up a number too. The
  // three launch calls share the one counter, but threads may write their trace lines in another
  // order than their numbers.
  uint64_t sequence = s.launches.fetch_add(1, std::memory_order_relaxed);
  rtError_t rc = RT_ERROR_NONE;
  bool injected = s.Injected(kKernelLaunch, &rc);
  uintptr_t buffer = 0;
  size_t counters = 0;
  // An injected failure skips validation and the kernel, yet is still traced, with counters=0.
  if (!injected) {
    if (stubFunc == nullptr || (args == nullptr && argsSize != 0)) {
      rc = kErrorInvalidValue;
    } else if (argsSize >= 8) {
      buffer = RunKernel(s, args, argsSize, argsSize - 8, s.registry.StubKernel(stubFunc), blockDim,
                         &counters);
    }
  }
  // The text is built only when tracing is on, since Hex turns the whole block into characters.
  if (s.trace.on()) {
    std::string hex = args == nullptr ? std::string("null") : Hex(args, argsSize);
    s.trace.Line("rtKernelLaunch rc=%d seq=%" PRIu64 " stub=0x%" PRIxPTR " blockDim=%" PRIu32
                 " stream=0x%" PRIxPTR " argsSize=%" PRIu32 " args=%s buffer=%s counters=%zu%s",
                 rc, sequence, Addr(stubFunc), blockDim, Addr(stream), argsSize, hex.c_str(),
                 BufferText(buffer).c_str(), counters, InjectedSuffix(injected));
  }
  return rc;
}

rtError_t LaunchStubWithRecord(const void* stubFunc, uint32_t blockDim, rtArgsEx_t* argsInfo,
                               rtStream_t stream, uint32_t flags) {
  State& s = GetState();
  CallGuard guard(s);
  uint64_t sequence = s.launches.fetch_add(1, std::memory_order_relaxed);
  rtError_t rc = RT_ERROR_NONE;
  bool injected = s.Injected(kKernelLaunchWithFlagV2, &rc);
  uintptr_t buffer = 0;
  size_t counters = 0;
  if (!injected) {
    // A null stub is refused before the record is looked at.
    rc = stubFunc == nullptr ? kErrorInvalidValue : CheckRecord(argsInfo);
    if (rc == RT_ERROR_NONE) {
      // Safe to dereference argsInfo only because CheckRecord refuses a null one.
      buffer = RunKernel(s, argsInfo->args, argsInfo->argsSize, RecordBufferOffset(argsInfo),
                         s.registry.StubKernel(stubFunc), blockDim, &counters);
    }
  }
  if (s.trace.on()) {
    s.trace.Line(
        "rtKernelLaunchWithFlagV2 rc=%d seq=%" PRIu64 " stub=0x%" PRIxPTR " blockDim=%" PRIu32
        " stream=0x%" PRIxPTR " flags=%" PRIu32 " %s buffer=%s counters=%zu%s",
        rc, sequence, Addr(stubFunc), blockDim, Addr(stream), flags, RecordText(argsInfo).c_str(),
        BufferText(buffer).c_str(), counters, InjectedSuffix(injected));
  }
  return rc;
}

rtError_t LaunchHandle(void* handle, uint64_t tilingKey, uint32_t blockDim, rtArgsEx_t* argsInfo,
                       rtStream_t stream) {
  State& s = GetState();
  CallGuard guard(s);
  uint64_t sequence = s.launches.fetch_add(1, std::memory_order_relaxed);
  rtError_t rc = RT_ERROR_NONE;
  bool injected = s.Injected(kKernelLaunchWithHandleV2, &rc);
  uintptr_t buffer = 0;
  size_t counters = 0;
  // Three states: -1 leaves the field out of the trace line, while 0 and 1 print it.
  int intact = -1;  // not checked
  if (!injected) {
    Kernel kernel;
    bool binary_intact = false;
    // The record's result is passed in and the registry's answer becomes that of the launch.
    // HandleKernel must hand back an error it is given, because argsInfo is dereferenced below
    // whenever rc is RT_ERROR_NONE.
    rc = s.registry.HandleKernel(Addr(handle), tilingKey, CheckRecord(argsInfo), &kernel,
                                 &binary_intact);
    if (rc == RT_ERROR_NONE) {
      intact = binary_intact ? 1 : 0;
      buffer = RunKernel(s, argsInfo->args, argsInfo->argsSize, RecordBufferOffset(argsInfo),
                         kernel, blockDim, &counters);
    }
  }
  if (s.trace.on()) {
    s.trace.Line("rtKernelLaunchWithHandleV2 rc=%d seq=%" PRIu64 " handle=0x%" PRIxPTR
                 " tilingKey=%" PRIu64 " blockDim=%" PRIu32 " stream=0x%" PRIxPTR
                 " %s buffer=%s counters=%zu%s%s",
                 rc, sequence, Addr(handle), tilingKey, blockDim, Addr(stream),
                 RecordText(argsInfo).c_str(), BufferText(buffer).c_str(), counters,
                 intact < 0 ? "" : (intact == 1 ? " binary_intact=1" : " binary_intact=0"),
                 InjectedSuffix(injected));
  }
  return rc;
}

// Serves all three synchronisation calls: f selects the fail rules, the traced name and the line's
// format. The timeout comes as a pointer so that null can mean there is none, apart from any value
// a caller may pass, and it is only traced.
rtError_t Synchronize(Function f, rtStream_t stream, const int32_t* timeout) {
  State& s = GetState();
  CallGuard guard(s);
  rtError_t rc = RT_ERROR_NONE;
  bool injected = s.Injected(f, &rc);
  // Without tracing nothing is left to do, and rc is either success or the injected code.
  if (!s.trace.on()) return rc;
  if (f == kDeviceSynchronize) {
    s.trace.Line("%s rc=%d%s", kFunctionNames[f], rc, InjectedSuffix(injected));
  } else if (timeout == nullptr) {
    s.trace.Line("%s rc=%d stream=0x%" PRIxPTR "%s", kFunctionNames[f], rc, Addr(stream),
                 InjectedSuffix(injected));
  } else {
    s.trace.Line("%s rc=%d stream=0x%" PRIxPTR " timeout=%" PRId32 "%s", kFunctionNames[f], rc,
                 Addr(stream), *timeout, InjectedSuffix(injected));
  }
  return rc;
}

}  // namespace
}  // namespace sim
}  // namespace tuskel

extern "C" {

rtError_t rtKernelLaunch(const void* stubFunc, uint32_t blockDim, void* args, uint32_t argsSize,
                         rtSmDesc_t* smDesc, rtStream_t stream) {
  (void)smDesc;
  return tuskel::sim::LaunchStub(stubFunc, blockDim, args, argsSize, stream);
}

rtError_t rtKernelLaunchWithFlagV2(const void* stubFunc, uint32_t blockDim, rtArgsEx_t* argsInfo,
                                   rtSmDesc_t* smDesc, rtStream_t stream, uint32_t flags,
                                   const rtTaskCfgInfo_t* cfgInfo) {
  (void)smDesc;
  (void)cfgInfo;
  return tuskel::sim::LaunchStubWithRecord(stubFunc, blockDim, argsInfo, stream, flags);
}

// smDesc and cfgInfo are dropped here, so they neither affect the result nor show in the trace.
rtError_t rtKernelLaunchWithHandleV2(void* handle, uint64_t tilingKey, uint32_t blockDim,
                                     rtArgsEx_t* argsInfo, rtSmDesc_t* smDesc, rtStream_t stream,
                                     const rtTaskCfgInfo_t* cfgInfo) {
  (void)smDesc;
  (void)cfgInfo;
  return tuskel::sim::LaunchHandle(handle, tilingKey, blockDim, argsInfo, stream);
}

rtError_t rtStreamSynchronize(rtStream_t stream) {
  return tuskel::sim::Synchronize(tuskel::sim::kStreamSynchronize, stream, nullptr);
}

rtError_t rtStreamSynchronizeWithTimeout(rtStream_t stream, int32_t timeout) {
  // The address of the parameter is enough, as Synchronize reads it before returning and does not
  // keep it.
  return tuskel::sim::Synchronize(tuskel::sim::kStreamSynchronizeWithTimeout, stream, &timeout);
}

rtError_t rtDeviceSynchronize() {
  // The null stream is never printed, because this function has a trace format without one.
  return tuskel::sim::Synchronize(tuskel::sim::kDeviceSynchronize, nullptr, nullptr);
}

}  // extern "C"
