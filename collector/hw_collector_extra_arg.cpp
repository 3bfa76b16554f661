// The extra kernel argument: a copy of the application's argument block that also
// carries the address of a fresh, zeroed 16 MiB device buffer for the kernel's counters.
//
// Block without tiling data, size + 8 bytes:
//   [0, size)          the application's bytes, unchanged
//   [size, size + 8)   the device buffer's address (host byte order, maybe unaligned)
//
// Block with tiling data (A = tilingAddrOffset, size = argsSize), size + 16 bytes:
//   [0, A + 8)              the application's bytes up to and including the 8-byte
//                           tiling data address at A, unchanged
//   [A + 8, A + 16)         the device buffer's address
//   [A + 16, size + 16)     the application's bytes from A to its end, so the tiling
//                           data address appears a second time at A + 16 and the
//                           application's tiling data, at D, now lies at D + 16
// tilingAddrOffset stays A; tilingDataOffset is raised by 8 to D + 8. Every byte of the
// application's block is present exactly where the two copies put it; the device runtime
// is only told the raised tilingDataOffset.
//
// When the device buffer or the block cannot be obtained, whatever was obtained is given
// back, a WARNING is written and 0 is returned with both out-pointers null: the launch
// then goes out on the plain path with the application's own arguments.

#include <cstdlib>

#include "collector/hw_collector.h"
#include "collector/log.h"
#include "runtime/rt_memory.h"
#include "utils/check.h"
#include "utils/result_file.h"
#include "utils/secure_c.h"

namespace {

constexpr uint32_t kAddressSize = sizeof(void*);

// A zeroed counter buffer, or nullptr after a WARNING (nothing stays allocated then).
void* MakeDeviceBuffer() {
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

void WriteAddress(void* block, uint32_t offset, void* address) {
  tuskel::secure::memcpy_s(static_cast<char*>(block) + offset, kAddressSize, &address,
                           kAddressSize);
}

}  // namespace

uint32_t HwCollector::MakeExtraArg(const void* args, uint32_t size, void** extra_args,
                                   void** buffer) const {
  TUSKEL_ASSERT(args != nullptr);
  TUSKEL_ASSERT(size > 0);
  TUSKEL_ASSERT(extra_args != nullptr);
  TUSKEL_ASSERT(buffer != nullptr);
  *extra_args = nullptr;
  *buffer = nullptr;
  // A block so large that the address no longer fits the 32-bit size cannot be extended.
  TUSKEL_CHECK_OR_RETURN(size <= UINT32_MAX - kAddressSize, 0);

  const uint32_t new_size = size + kAddressSize;
  void* block = malloc(new_size);
  if (block == nullptr) {
    LOG_WARNING("Extra argument block allocation failed\n");
    return 0;
  }
  tuskel::secure::memcpy_s(block, new_size, args, size);

  void* device = MakeDeviceBuffer();
  if (device == nullptr) {
    free(block);
    return 0;
  }
  *buffer = device;
  WriteAddress(block, size, device);
  *extra_args = block;
  return new_size;
}

uint32_t HwCollector::MakeExtraArg(rtArgsEx_t* argsInfo, void** extra_args, void** buffer) const {
  TUSKEL_ASSERT(argsInfo != nullptr);
  if (argsInfo->hasTiling == 0) {
    return MakeExtraArg(argsInfo->args, argsInfo->argsSize, extra_args, buffer);
  }
  TUSKEL_ASSERT(argsInfo->args != nullptr);
  TUSKEL_ASSERT(argsInfo->argsSize > 0);
  TUSKEL_ASSERT(argsInfo->tilingAddrOffset < argsInfo->tilingDataOffset);
  TUSKEL_ASSERT(extra_args != nullptr);
  TUSKEL_ASSERT(buffer != nullptr);
  *extra_args = nullptr;
  *buffer = nullptr;

  const uint32_t size = argsInfo->argsSize;
  const uint32_t addr_offset = argsInfo->tilingAddrOffset;
  // The tiling data address must lie inside the application's block, or the copies
  // below would read past its end; the raised data offset must still fit its field.
  if (addr_offset + kAddressSize > size || argsInfo->tilingDataOffset > UINT16_MAX - kAddressSize) {
    LOG_WARNING("Tiling offsets %u and %u do not fit the %u-byte argument block\n", addr_offset,
                static_cast<unsigned>(argsInfo->tilingDataOffset), size);
    return 0;
  }
  TUSKEL_CHECK_OR_RETURN(size <= UINT32_MAX - 2 * kAddressSize, 0);

  const uint32_t new_size = size + 2 * kAddressSize;
  void* block = malloc(new_size);
  if (block == nullptr) {
    LOG_WARNING("Extra argument block allocation failed\n");
    return 0;
  }
  const char* app = static_cast<const char*>(argsInfo->args);
  char* out = static_cast<char*>(block);
  const uint32_t head = addr_offset + kAddressSize;
  tuskel::secure::memcpy_s(out, new_size, app, head);

  void* device = MakeDeviceBuffer();
  if (device == nullptr) {
    free(block);
    return 0;
  }
  *buffer = device;
  WriteAddress(block, head, device);
  const uint32_t tail_offset = addr_offset + 2 * kAddressSize;
  tuskel::secure::memcpy_s(out + tail_offset, new_size - tail_offset, app + addr_offset,
                           size - addr_offset);
  argsInfo->tilingDataOffset = static_cast<uint16_t>(argsInfo->tilingDataOffset + kAddressSize);
  *extra_args = block;
  return new_size;
}

void HwCollector::ReleaseExtraArg(void* extra_args) const {
  TUSKEL_ASSERT(extra_args != nullptr);
  free(extra_args);
}
