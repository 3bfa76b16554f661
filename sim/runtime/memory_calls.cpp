// The six memory operations: device memory (rtMalloc, rtMemset, rtMemcpy, rtFree) and
// host memory (rtMallocHost, rtFreeHost). Fills and copies run outside every lock.
#include <cinttypes>
#include <cstdint>
#include <cstring>

#include "runtime/rt_api.h"
#include "sim/runtime/state.h"

namespace tuskel {
namespace sim {
namespace {

// rtMalloc and rtMallocHost: any non-zero size the host can address. *block is the new
// block, or null.
template <typename Memory>
rtError_t Allocate(Memory& memory, void** out, uint64_t size, void** block) {
  *block = nullptr;
  if (out == nullptr || size == 0 || size > SIZE_MAX) return kErrorInvalidValue;
  *block = memory.Allocate(size);
  if (*block == nullptr) return kErrorMemoryAllocation;
  *out = *block;
  return RT_ERROR_NONE;
}

rtError_t MallocDevice(void** devPtr, uint64_t size, uint32_t type, uint16_t moduleId) {
  State& s = GetState();
  CallGuard guard(s);
  rtError_t rc = RT_ERROR_NONE;
  bool injected = s.Injected(kMalloc, &rc);
  void* p = nullptr;
  if (!injected) rc = Allocate(s.device, devPtr, size, &p);
  if (s.trace.on()) {
    s.trace.Line(
        "rtMalloc rc=%d size=%" PRIu64 " type=%" PRIu32 " moduleId=%u ptr=0x%" PRIxPTR "%s", rc,
        size, type, static_cast<unsigned>(moduleId), Addr(p), InjectedSuffix(injected));
  }
  return rc;
}

rtError_t MallocHost(void** hostPtr, uint64_t size, uint16_t moduleId) {
  State& s = GetState();
  CallGuard guard(s);
  rtError_t rc = RT_ERROR_NONE;
  bool injected = s.Injected(kMallocHost, &rc);
  void* p = nullptr;
  if (!injected) rc = Allocate(s.host, hostPtr, size, &p);
  if (s.trace.on()) {
    s.trace.Line("rtMallocHost rc=%d size=%" PRIu64 " moduleId=%u ptr=0x%" PRIxPTR "%s", rc, size,
                 static_cast<unsigned>(moduleId), Addr(p), InjectedSuffix(injected));
  }
  return rc;
}

rtError_t Memset(void* devPtr, uint64_t destMax, uint32_t value, uint64_t count) {
  State& s = GetState();
  CallGuard guard(s);
  rtError_t rc = RT_ERROR_NONE;
  bool injected = s.Injected(kMemset, &rc);
  if (!injected) {
    const int byte = static_cast<int>(value & 0xff);
    uint64_t fill = 0;
    if (count > destMax) {
      s.device.CountInvalidAccess();
      rc = kErrorInvalidValue;
    } else if (!s.device.PlanFill(devPtr, count, byte, &fill)) {
      rc = kErrorInvalidValue;
    } else if (fill != 0) {
      memset(devPtr, byte, static_cast<size_t>(fill));
    }
  }
  if (s.trace.on()) {
    s.trace.Line("rtMemset rc=%d ptr=0x%" PRIxPTR " destMax=%" PRIu64 " value=%" PRIu32
                 " count=%" PRIu64 "%s",
                 rc, Addr(devPtr), destMax, value, count, InjectedSuffix(injected));
  }
  return rc;
}

rtError_t Memcpy(void* dst, uint64_t destMax, const void* src, uint64_t count, uint32_t kind) {
  State& s = GetState();
  CallGuard guard(s);
  rtError_t rc = RT_ERROR_NONE;
  bool injected = s.Injected(kMemcpy, &rc);
  if (!injected) {
    // Kinds: 0 host to host, 1 host to device, 2 device to host, 3 device to device.
    bool src_device = kind == 2 || kind == 3;
    bool dst_device = kind == 1 || kind == 3;
    uint64_t written = count;
    if (kind > 3 || dst == nullptr || src == nullptr || count > destMax) {
      rc = kErrorInvalidValue;
    } else if ((src_device && !s.device.CheckRead(src, count, &written)) ||
               (dst_device && !s.device.CheckWrite(dst, count))) {
      rc = kErrorInvalidValue;
    } else if (kind == 2 && written < count) {
      // The cheap device copies back only what may be non-zero: the rest of a counter
      // buffer was never touched, and reading it would map every page of it.
      memmove(dst, src, static_cast<size_t>(written));
      memset(static_cast<char*>(dst) + written, 0, static_cast<size_t>(count - written));
    } else {
      memmove(dst, src, static_cast<size_t>(count));
    }
  }
  if (s.trace.on()) {
    s.trace.Line("rtMemcpy rc=%d dst=0x%" PRIxPTR " destMax=%" PRIu64 " src=0x%" PRIxPTR
                 " count=%" PRIu64 " kind=%" PRIu32 "%s",
                 rc, Addr(dst), destMax, Addr(src), count, kind, InjectedSuffix(injected));
  }
  return rc;
}

// rtFree and rtFreeHost: a live block of their memory is released; a pointer freed
// before is a double free, any other an unknown one, and both are refused.
template <typename Memory>
rtError_t Free(Function f, Memory State::*memory, void* p) {
  // Only the address value is used once the block is released.
  const uintptr_t addr = Addr(p);
  State& s = GetState();
  CallGuard guard(s);
  rtError_t rc = RT_ERROR_NONE;
  bool injected = s.Injected(f, &rc);
  const char* note = "";
  if (!injected) {
    switch ((s.*memory).Free(addr)) {
      case FreeOutcome::kFreed:
        break;
      case FreeOutcome::kDoubleFree:
        rc = kErrorInvalidValue;
        note = " double_free=1";
        break;
      case FreeOutcome::kUnknown:
        rc = kErrorInvalidValue;
        note = " unknown=1";
        break;
    }
  }
  if (s.trace.on()) {
    s.trace.Line("%s rc=%d ptr=0x%" PRIxPTR "%s%s", kFunctionNames[f], rc, addr, note,
                 InjectedSuffix(injected));
  }
  return rc;
}

}  // namespace
}  // namespace sim
}  // namespace tuskel

extern "C" {

rtError_t rtMalloc(void** devPtr, uint64_t size, uint32_t type, uint16_t moduleId) {
  return tuskel::sim::MallocDevice(devPtr, size, type, moduleId);
}

rtError_t rtMemset(void* devPtr, uint64_t destMax, uint32_t value, uint64_t count) {
  return tuskel::sim::Memset(devPtr, destMax, value, count);
}

rtError_t rtMallocHost(void** hostPtr, uint64_t size, uint16_t moduleId) {
  return tuskel::sim::MallocHost(hostPtr, size, moduleId);
}

rtError_t rtMemcpy(void* dst, uint64_t destMax, const void* src, uint64_t count, uint32_t kind) {
  return tuskel::sim::Memcpy(dst, destMax, src, count, kind);
}

rtError_t rtFree(void* devPtr) {
  return tuskel::sim::Free(tuskel::sim::kFree, &tuskel::sim::State::device, devPtr);
}

rtError_t rtFreeHost(void* hostPtr) {
  return tuskel::sim::Free(tuskel::sim::kFreeHost, &tuskel::sim::State::host, hostPtr);
}

}  // extern "C"
