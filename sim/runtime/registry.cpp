/*
 * Gives each registered binary a numeric handle and turns handles and stubs into the kernels that
 * launches run. Register stores the caller's pointer, not a copy, so the bytes must stay readable
 * while RegisterFunction or HandleKernel may checksum them again. mutex_ guards the binaries, the
 * slots and the totals; stubs_mutex_ guards the stub table alone and, where both are needed, is
 * taken second.
 */
#include "sim/runtime/registry.h"

#include <cstring>

#include "sim/runtime/functions.h"
#include "sim/runtime/sim_env.h"

namespace tuskel {
namespace sim {
namespace {

constexpr uintptr_t kHandleBase = 0x51000000;
constexpr uintptr_t kHandleStride = 0x100;

// Each byte is xored in before the multiply, so the order of the bytes counts; the product wraps
// modulo 2^64.
uint64_t Checksum(const void* data, uint64_t length) {
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  uint64_t h = 1469598103934665603ULL;
  for (uint64_t i = 0; i < length; ++i) {
    h ^= bytes[i];
    h *= 1099511628211ULL;
  }
  return h;
}

}  // namespace

bool Registry::IsInstrumented(const void* data, uint64_t length) {
  // Leaves out the literal's terminating NUL: 30 - 1 = 29 bytes. Shorter data must be turned away
  // first, or length - trailer would wrap around.
  const uint64_t trailer = sizeof(kInstrumentedTrailer) - 1;
  if (length < trailer) return false;
  return memcmp(static_cast<const char*>(data) + (length - trailer), kInstrumentedTrailer,
                trailer) == 0;
}

uintptr_t Registry::Register(const void* data, uint64_t length) {
  // Both reads of the data come before the lock, so a large binary does not hold up other threads.
  const uint64_t checksum = Checksum(data, length);
  const bool instrumented = IsInstrumented(data, length);
  std::lock_guard<std::mutex> lock(mutex_);
  uintptr_t slot;
  if (reuse_handles_ && !free_handle_slots_.empty()) {
    // The set is ordered, so with slots 3 and 1 free this takes 1, which gives handle 0x51000100.
    slot = *free_handle_slots_.begin();
    free_handle_slots_.erase(free_handle_slots_.begin());
  } else {
    slot = next_handle_slot_++;
  }
  const uintptr_t handle = kHandleBase + kHandleStride * slot;
  binaries_[handle] = Binary{data, length, checksum, instrumented};
  ++registrations_;
  return handle;
}

bool Registry::Unregister(uintptr_t handle) {
  // The kept bytes are not read here: the application may release them right before
  // unregistering.
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = binaries_.find(handle);
  if (it == binaries_.end()) return false;
  binaries_.erase(it);
  // Undoes Register's formula: 0x51000300 gives slot 3. Only handles found in the map get here, so
  // the subtraction cannot wrap.
  free_handle_slots_.insert((handle - kHandleBase) / kHandleStride);
  ++unregistrations_;
  return true;
}

rtError_t Registry::RegisterFunction(uintptr_t handle, const void* stub, const char* name) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto binary = binaries_.find(handle);
  if (binary == binaries_.end()) return kErrorInvalidHandle;
  if (stub == nullptr || name == nullptr) return kErrorInvalidValue;
  // Called for its count only: changed bytes do not stop the registration.
  Intact(binary->second);
  // The kernel is a copy that no longer refers to the binary, and Unregister leaves stubs_ alone,
  // so the stub keeps it after the handle is gone.
  const Kernel kernel{NameSeed(name), binary->second.instrumented};
  std::unique_lock<std::shared_mutex> stubs_lock(stubs_mutex_);
  stubs_[Addr(stub)] = kernel;  // the last registration of a stub wins
  return RT_ERROR_NONE;
}

// On an error neither *kernel nor *intact is written.
rtError_t Registry::HandleKernel(uintptr_t handle, uint64_t tiling_key, rtError_t record_rc,
                                 Kernel* kernel, bool* intact) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto binary = binaries_.find(handle);
  if (binary == binaries_.end()) return kErrorInvalidHandle;
  if (record_rc != RT_ERROR_NONE) return record_rc;
  *intact = Intact(binary->second);
  *kernel = Kernel{TilingKeySeed(binary->second.checksum, tiling_key), binary->second.instrumented};
  return RT_ERROR_NONE;
}

Kernel Registry::StubKernel(const void* stub) const {
  std::shared_lock<std::shared_mutex> lock(stubs_mutex_);
  auto it = stubs_.find(Addr(stub));
  return it == stubs_.end() ? Kernel{} : it->second;
}

RegistryCounts Registry::Counts() {
  std::lock_guard<std::mutex> lock(mutex_);
  RegistryCounts counts;
  counts.registrations = registrations_;
  counts.unregistrations = unregistrations_;
  // Equals registrations minus unregistrations, as all three change under mutex_: 5 and 2 leave 3.
  counts.outstanding = binaries_.size();
  counts.changed_binaries = changed_binaries_.load();
  return counts;
}

// A registered binary is used by launches through its handle: its bytes must still be
// the ones registered.
bool Registry::Intact(const Binary& binary) {
  // Rereads the whole binary. Both callers hold mutex_, so the entry cannot be erased during the
  // read.
  bool intact = Checksum(binary.data, binary.length) == binary.checksum;
  if (!intact) changed_binaries_.fetch_add(1, std::memory_order_relaxed);
  return intact;
}

}  // namespace sim
}  // namespace tuskel
