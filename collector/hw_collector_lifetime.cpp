// The one collector's life inside the application's: its creation on first use, the
// entry point calls that use it, its deletion after the library's unload by whoever
// leaves it last, and fork.
//
// Uses. Every thread that calls an entry point gets a counter of its own (a slot), so
// that the launch path never shares a counter's cache line with another thread. A use
// adds one to its thread's counter and then looks whether the collector is closed; the
// unload closes it and then adds up all counters. Both sides are sequentially
// consistent, so at least one of them sees the other: either the use sees the close and
// goes along its plain path, or the unload sees the use and leaves the deletion to the
// use's end, which adds the counters up again. A use that sees the close touches nothing
// of the collector, so nothing is read after it is deleted, and the unload never waits.
//
// fork. The prepare handler takes the creation lock and the collector's lock, so that a
// child never inherits either held by a thread it does not have; the child then forgets
// the parent's recorded launches and the uses of the parent's other threads. The handlers
// are installed when the library is loaded, before the application can install its own:
// fork runs prepare handlers in the reverse order of their installation and the others in
// it, so an application's handler that calls an entry point runs while the collector's
// locks are free (its prepare handler before the collector's, its parent and child
// handlers after).

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>

#include "collector/hw_collector.h"

// A cache line of its own.
struct alignas(64) HwCollector::Use::Slot {
  // Entry point calls of its thread now inside; changed only by its thread, except in
  // the child of a fork, which has none of the others.
  std::atomic<long> uses{0};
  // Held by a living thread; an ended thread's slot is taken by the next new one.
  std::atomic<bool> owned{false};
  // The buffer of its thread's launch on its way to the runtime, or null.
  std::atomic<void*> launch_in_flight{nullptr};
  // The list of slots only grows; slots are never freed, so a use after the unload
  // still finds its thread's.
  Slot* next = nullptr;
};

namespace {

using Slot = HwCollector::Use::Slot;

std::atomic<Slot*> slots{nullptr};
std::atomic<bool> closed{false};
// The calling thread's slot. Initial-exec: one instruction on the launch path; the
// library is preloaded, so its thread-local storage is in the static block.
__thread Slot* thread_slot __attribute__((tls_model("initial-exec"))) = nullptr;

// Gives an ending thread's slot back.
pthread_key_t slot_key;
bool slot_key_made = false;
pthread_once_t slot_key_once = PTHREAD_ONCE_INIT;

void GiveBack(void* slot) { static_cast<Slot*>(slot)->owned.store(false); }
void MakeSlotKey() { slot_key_made = pthread_key_create(&slot_key, GiveBack) == 0; }

// A free slot, else a new one; null when none can be had (the call then goes along its
// plain path). The C allocator, not operator new: a slot is not the collector's state.
Slot* TakeSlot() {
  for (Slot* slot = slots.load(); slot != nullptr; slot = slot->next) {
    bool free_slot = false;
    if (slot->uses.load() == 0 && slot->owned.compare_exchange_strong(free_slot, true)) {
      return slot;
    }
  }
  void* memory = aligned_alloc(alignof(Slot), sizeof(Slot));
  if (memory == nullptr) return nullptr;
  Slot* slot = new (memory) Slot();
  slot->owned.store(true);
  slot->next = slots.load();
  while (!slots.compare_exchange_weak(slot->next, slot)) {
  }
  return slot;
}

Slot* ThreadSlot() {
  if (thread_slot != nullptr) return thread_slot;
  pthread_once(&slot_key_once, MakeSlotKey);
  thread_slot = TakeSlot();
  if (thread_slot != nullptr && slot_key_made) pthread_setspecific(slot_key, thread_slot);
  return thread_slot;
}

// After the close: the collector goes once no use is held. Several threads may find
// that at once; the exchange lets exactly one of them delete it.
void DeleteIfUnused() {
  for (Slot* slot = slots.load(); slot != nullptr; slot = slot->next) {
    if (slot->uses.load() != 0) return;
  }
  delete __atomic_exchange_n(&collector, static_cast<HwCollector*>(nullptr), __ATOMIC_ACQ_REL);
}

// Serialises the creation of the collector; once it exists, get() is a single atomic
// load. Constant-initialised and never destroyed, so it is usable at any point of the
// process's life.
std::mutex creation_mutex;
pthread_once_t fork_handlers_once = PTHREAD_ONCE_INIT;

}  // namespace

// Holds what the prepare handler took until the parent's or the child's handler gives
// it back; the creation lock keeps forks of several threads apart.
struct ForkHandlers {
  static void Prepare() {
    use = new (&use_storage) HwCollector::Use();
    creation_mutex.lock();
    locked = use->admitted() ? __atomic_load_n(&collector, __ATOMIC_ACQUIRE) : nullptr;
    if (locked != nullptr) locked->LockForFork();
  }

  static void Parent() { Release(); }

  static void Child() {
    // Only the forking thread lives on: the uses of the others end with them.
    for (Slot* slot = slots.load(); slot != nullptr; slot = slot->next) {
      if (slot == thread_slot) continue;
      slot->uses.store(0);
      slot->launch_in_flight.store(nullptr);
      slot->owned.store(false);
    }
    if (locked != nullptr) locked->ForgetAfterFork();
    Release();
  }

  static void Register() { pthread_atfork(Prepare, Parent, Child); }

 private:
  static void Release() {
    if (locked != nullptr) locked->UnlockAfterFork();
    locked = nullptr;
    creation_mutex.unlock();
    use->~Use();
    use = nullptr;
  }

  static HwCollector* locked;
  static HwCollector::Use* use;
  alignas(HwCollector::Use) static unsigned char use_storage[sizeof(HwCollector::Use)];
};

HwCollector* ForkHandlers::locked = nullptr;
HwCollector::Use* ForkHandlers::use = nullptr;
alignas(HwCollector::Use) unsigned char ForkHandlers::use_storage[sizeof(HwCollector::Use)];

void HwCollector::InstallForkHandlers() {
  pthread_once(&fork_handlers_once, ForkHandlers::Register);
}

HwCollector* HwCollector::Create() {
  // Before the creation lock is first taken, so that no child inherits it held; a no-op
  // once the library's load has installed them.
  InstallForkHandlers();
  std::lock_guard<std::mutex> lock(creation_mutex);
  HwCollector* existing = __atomic_load_n(&collector, __ATOMIC_ACQUIRE);
  if (existing == nullptr) {
    // An exception from the construction leaves collector null; the next call retries.
    existing = new HwCollector();
    __atomic_store_n(&collector, existing, __ATOMIC_RELEASE);
  }
  return existing;
}

HwCollector::Use::Use() noexcept {
  // A thread that first calls after the close needs no slot: it cannot be admitted.
  if (thread_slot == nullptr && closed.load()) return;
  slot_ = ThreadSlot();
  if (slot_ == nullptr) return;
  nested_ = slot_->uses.fetch_add(1) != 0;
  admitted_ = !closed.load();
}

HwCollector::Use::~Use() {
  if (slot_ == nullptr) return;
  slot_->uses.fetch_sub(1);
  if (closed.load()) DeleteIfUnused();
}

std::vector<void*> HwCollector::Use::LaunchesInFlight() {
  std::vector<void*> buffers;
  for (Slot* slot = slots.load(); slot != nullptr; slot = slot->next) {
    void* buffer = slot->launch_in_flight.load(std::memory_order_acquire);
    if (buffer != nullptr) buffers.push_back(buffer);
  }
  std::sort(buffers.begin(), buffers.end());
  return buffers;
}

// Set before the launch is recorded, so that a synchronisation that finds the launch
// recorded also finds it in flight; cleared once the runtime's launch has returned.
HwCollector::LaunchInFlight::LaunchInFlight(void* buffer) noexcept : slot_(thread_slot) {
  if (slot_ == nullptr) return;
  previous_ = slot_->launch_in_flight.load(std::memory_order_relaxed);
  slot_->launch_in_flight.store(buffer, std::memory_order_release);
}

void HwCollector::LaunchInFlight::Mark(void* buffer) {
  if (thread_slot != nullptr)
    thread_slot->launch_in_flight.store(buffer, std::memory_order_release);
}

HwCollector::LaunchInFlight::~LaunchInFlight() {
  if (slot_ != nullptr) slot_->launch_in_flight.store(previous_, std::memory_order_release);
}

void HwCollector::Close() noexcept {
  closed.store(true);
  DeleteIfUnused();
}
