// The extra kernel argument: a copy of the application's argument block that also
// carries the address of a fresh, zeroed 16 MiB device buffer for the kernel's counters.
//
// Block without tiling data, size + 8 bytes:
//   [0, size)          the application's bytes, unchanged
//   [size, size + 8)   the device buffer's address (host byte order, maybe unaligned)
//
// Block with tiling data (A = tilingAddrOffset, D = tilingDataOffset), size + 8 bytes:
//   [0, A + 8)              the application's bytes up to and including the 8-byte
//                           tiling data address at A, unchanged
//   [A + 8, A + 16)         the device buffer's address
//   [A + 16, size + 8)      the application's bytes from A + 8 to its end, once each
// tilingAddrOffset stays A; the tilingDataOffset that goes with the block is D + 8, where
// the application's tiling data now begins. Both blocks are one rule: the address is
// inserted at an offset (the block's end, or just behind the tiling data address) and
// the application's bytes from there on move up by 8.
//
// The block is made first, with room for the address, and then carries the buffer
// (CarryBuffer): a fresh one, or in the summed mode the one that the launches of its
// kernel on its stream share.
//
// Nothing here writes the application's record: the launch frame applies the block and
// the offset for the real call and puts the record back (the launch protocol,
// collector/hw_collector.h). When the device buffer or the block cannot be obtained,
// whatever was obtained is given back, a WARNING is written and the result has a null
// block: the launch then goes out on the plain path with the application's own
// arguments.

#include <cstdlib>
#include <cstring>

#include "collector/hw_collector.h"
#include "collector/log.h"
#include "runtime/rt_memory.h"
#include "utils/check.h"
#include "utils/result_file.h"
#include "utils/secure_c.h"

namespace {

constexpr uint32_t kAddressSize = sizeof(void*);

}  // namespace

void* HwCollector::MakeCounterBuffer() const {
  if (!tuskel::rt::MemoryOperationsPresent()) {
    LOG_WARNING("Device memory operations are not available\n");
    return nullptr;
  }
  void* device = nullptr;
  rtError_t error = tuskel::rt::Malloc()(&device, tuskel::kCounterBufferSize,
                                         tuskel::kDeviceMemoryType, tuskel::kRuntimeModuleId);
  if (error != RT_ERROR_NONE || device == nullptr) {
    LOG_WARNING("Device buffer allocation failed with error %d\n", error);
    return nullptr;
  }
  error = tuskel::rt::Memset()(device, tuskel::kCounterBufferSize, 0, tuskel::kCounterBufferSize);
  if (error != RT_ERROR_NONE) {
    LOG_WARNING("Device buffer clearing failed with error %d\n", error);
    const rtError_t free_error = tuskel::rt::Free()(device);
    if (free_error != RT_ERROR_NONE) {
      LOG_WARNING("Device buffer %p could not be released: error %d\n", device, free_error);
    }
    return nullptr;
  }
  LOG_INFO("Device buffer %p (%u bytes) allocated\n", device, tuskel::kCounterBufferSize);
  return device;
}

namespace {

// The application's size bytes with room for the buffer's address at offset `at`, into a
// new block of size + 8 bytes; a null block when it cannot be obtained.
HwCollector::ExtraArg InsertAddressRoom(const void* args, uint32_t size, uint32_t at) {
  HwCollector::ExtraArg extra;
  // A block so large that the address no longer fits the 32-bit size cannot be extended.
  TUSKEL_CHECK_OR_RETURN(size <= UINT32_MAX - kAddressSize, extra);
  const uint32_t new_size = size + kAddressSize;
  char* block = static_cast<char*>(malloc(new_size));
  if (block == nullptr) {
    LOG_WARNING("Extra argument block allocation failed\n");
    return extra;
  }
  const char* app = static_cast<const char*>(args);
  tuskel::secure::memcpy_s(block, new_size, app, at);
  std::memset(block + at, 0, kAddressSize);  // at + 8 <= new_size: it fits
  if (at < size) {
    tuskel::secure::memcpy_s(block + at + kAddressSize, new_size - at - kAddressSize, app + at,
                             size - at);
  }
  extra.block = block;
  extra.size = new_size;
  extra.address_offset = at;
  return extra;
}

// The block with a fresh counter buffer, or nothing (the block released) without one.
HwCollector::ExtraArg WithFreshBuffer(const HwCollector& c, HwCollector::ExtraArg extra) {
  if (extra.block == nullptr) return extra;
  void* device = c.MakeCounterBuffer();
  if (device == nullptr) {
    free(extra.block);
    return {};
  }
  HwCollector::CarryBuffer(&extra, device);
  return extra;
}

}  // namespace

void HwCollector::CarryBuffer(ExtraArg* extra, void* buffer) {
  TUSKEL_ASSERT(extra->block != nullptr);
  std::memcpy(static_cast<char*>(extra->block) + extra->address_offset, &buffer, kAddressSize);
  extra->buffer = buffer;
}

HwCollector::ExtraArg HwCollector::MakeExtraArg(const void* args, uint32_t size) const {
  return WithFreshBuffer(*this, MakeExtraBlock(args, size));
}

HwCollector::ExtraArg HwCollector::MakeExtraArg(const rtArgsEx_t& argsInfo) const {
  return WithFreshBuffer(*this, MakeExtraBlock(argsInfo));
}

HwCollector::ExtraArg HwCollector::MakeExtraBlock(const void* args, uint32_t size) const {
  TUSKEL_ASSERT(args != nullptr);
  TUSKEL_ASSERT(size > 0);
  return InsertAddressRoom(args, size, size);
}

HwCollector::ExtraArg HwCollector::MakeExtraBlock(const rtArgsEx_t& argsInfo) const {
  if (argsInfo.hasTiling == 0) {
    ExtraArg extra = MakeExtraBlock(argsInfo.args, argsInfo.argsSize);
    extra.tiling_data_offset = argsInfo.tilingDataOffset;
    return extra;
  }
  TUSKEL_ASSERT(argsInfo.args != nullptr);
  TUSKEL_ASSERT(argsInfo.argsSize > 0);
  TUSKEL_ASSERT(argsInfo.tilingAddrOffset < argsInfo.tilingDataOffset);

  const uint32_t size = argsInfo.argsSize;
  const uint32_t addr_offset = argsInfo.tilingAddrOffset;
  // The tiling data address must lie inside the application's block, or the copies
  // would read past its end; the raised data offset must still fit its field.
  if (addr_offset + kAddressSize > size || argsInfo.tilingDataOffset > UINT16_MAX - kAddressSize) {
    LOG_WARNING("Tiling offsets %u and %u do not fit the %u-byte argument block\n", addr_offset,
                static_cast<unsigned>(argsInfo.tilingDataOffset), size);
    return {};
  }
  ExtraArg extra = InsertAddressRoom(argsInfo.args, size, addr_offset + kAddressSize);
  if (extra.block != nullptr) {
    extra.tiling_data_offset = static_cast<uint16_t>(argsInfo.tilingDataOffset + kAddressSize);
  }
  return extra;
}

HwCollector::RecordFault HwCollector::CheckLaunchRecord(const rtArgsEx_t& argsInfo) {
  if (argsInfo.args == nullptr) return RecordFault::kNullArgs;
  if (argsInfo.hasTiling != 0 && argsInfo.tilingAddrOffset >= argsInfo.tilingDataOffset) {
    return RecordFault::kTilingOffsetsOutOfOrder;
  }
  return RecordFault::kNone;
}

void HwCollector::ReleaseExtraArg(void* extra_args) const {
  TUSKEL_ASSERT(extra_args != nullptr);
  free(extra_args);
}
