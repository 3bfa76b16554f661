// The instrumented binary registry: the records that registrations through the collector
// left with the runtime, kept per handle until the runtime has let go of them.
//
// A runtime may give out one handle for several registrations of identical bytes and
// count references, so a handle already kept can come back from a registration. Only the
// bytes tell what happened then: the runtime hands out a live handle again for the same
// bytes alone, so a handle that comes back with other bytes was let go of behind the
// collector's back (unregistered through the runtime's own handle) and reused. The
// collector counts the registrations it made under a handle and the unregistrations it
// passed on; registrations that bypass it are not counted, and at worst keep a record
// allocated longer than needed, never too short.
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "collector/hw_collector.h"
#include "utils/check.h"

namespace {

bool SameBytes(const rtDevBinary_t& a, const rtDevBinary_t& b) {
  return a.length == b.length && (a.length == 0 || memcmp(a.data, b.data, a.length) == 0);
}

}  // namespace

std::vector<const rtDevBinary_t*> HwCollector::AddInstrumentedBinary(const rtDevBinary_t* binary,
                                                                     void* handle) {
  TUSKEL_ASSERT(binary != nullptr);
  TUSKEL_ASSERT(handle != nullptr);
  std::vector<const rtDevBinary_t*> stale;
  std::lock_guard<std::mutex> lock(binaries_mutex_);
  // Whatever throws here throws before the map changes.
  InstrumentedRegistrations& kept = instrumented_binary_handle_map_[handle];
  if (kept.records.empty() || SameBytes(*kept.records.front(), *binary)) {
    kept.records.push_back(binary);
    ++kept.registered;
  } else {
    std::vector<const rtDevBinary_t*> fresh{binary};
    stale.swap(kept.records);
    kept.records.swap(fresh);
    kept.registered = 1;
  }
  return stale;
}

bool HwCollector::BeginUnregistration(void* handle) {
  TUSKEL_ASSERT(handle != nullptr);
  std::lock_guard<std::mutex> lock(binaries_mutex_);
  auto it = instrumented_binary_handle_map_.find(handle);
  if (it == instrumented_binary_handle_map_.end() || it->second.registered == 0) return false;
  --it->second.registered;
  ++it->second.unregistering;
  return true;
}

std::vector<const rtDevBinary_t*> HwCollector::EndUnregistration(void* handle, bool unregistered) {
  TUSKEL_ASSERT(handle != nullptr);
  std::lock_guard<std::mutex> lock(binaries_mutex_);
  auto it = instrumented_binary_handle_map_.find(handle);
  if (it == instrumented_binary_handle_map_.end()) return {};
  InstrumentedRegistrations& kept = it->second;
  if (kept.unregistering > 0) --kept.unregistering;
  if (!unregistered) {
    ++kept.registered;
    return {};
  }
  if (kept.registered > 0 || kept.unregistering > 0) return {};
  std::vector<const rtDevBinary_t*> released = std::move(kept.records);
  instrumented_binary_handle_map_.erase(it);
  return released;
}

void HwCollector::ReleaseInstrumentedBinary(const rtDevBinary_t* binary) const {
  TUSKEL_ASSERT(binary != nullptr);
  TUSKEL_ASSERT(binary->data != nullptr);
  // The data must come from the C allocator and the descriptor from new. The data goes first, as
  // its pointer is read from the descriptor.
  free(const_cast<void*>(binary->data));
  delete binary;
}
