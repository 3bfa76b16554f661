/*
 * Routes the global operator new and delete through malloc and free, and records the addresses
 * given to delete while watching is on. Release passes an address to Note, which claims a slot in
 * noted through count; Deleted searches the slots that count covers. A test calls Watch() before
 * the deletions of interest and Deleted() after them.
 */
#include "tests/support/deletions.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace tuskel {
namespace test {
namespace deletions {
namespace {

// Fixed room: operator delete must not allocate. Deletions beyond it are not noted,
// which can only make Deleted() answer false.
constexpr size_t kRoom = 1 << 16;
std::atomic<const void*> noted[kRoom];
std::atomic<size_t> count{0};
std::atomic<bool> watching{false};

// fetch_add hands each caller its own slot, so concurrent deletions do not overwrite one another.
// count goes on rising past kRoom, which is why both this store and the search in Deleted check
// the bound.
void Note(const void* address) {
  if (address == nullptr || !watching.load(std::memory_order_acquire)) return;
  const size_t at = count.fetch_add(1, std::memory_order_acq_rel);
  if (at < kRoom) noted[at].store(address, std::memory_order_release);
}

}  // namespace

// Old addresses stay in noted, but resetting count puts them out of Deleted's reach.
void Watch() {
  watching.store(false, std::memory_order_release);
  count.store(0, std::memory_order_release);
  watching.store(true, std::memory_order_release);
}

void Stop() { watching.store(false, std::memory_order_release); }

bool Deleted(const void* address) {
  const size_t n = count.load(std::memory_order_acquire);
  for (size_t i = 0; i < n && i < kRoom; ++i) {
    if (noted[i].load(std::memory_order_acquire) == address) return true;
  }
  return false;
}

}  // namespace deletions
}  // namespace test
}  // namespace tuskel

namespace {

// malloc(0) may return null, which would pass for exhaustion and throw, so size 0 asks for 1 byte.
void* Allocate(size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void Release(void* p) {
  // Noted before the free: afterwards malloc may already have handed the address to another
  // thread.
  tuskel::test::deletions::Note(p);
  std::free(p);
}

}  // namespace

void* operator new(size_t size) { return Allocate(size); }
void* operator new[](size_t size) { return Allocate(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  return std::malloc(size == 0 ? 1 : size);
}
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, size_t) noexcept { Release(p); }
void operator delete[](void* p, size_t) noexcept { Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Release(p); }
