// Preloaded behind the collector, in front of the simulated runtime: a runtime that
// behaves as real ones may where the simulated one does not.
//   TUSKEL_TEST_RUNTIME_QUIRK=shared-handles  a registration of bytes identical to those
//       of a live registration gets its handle and counts one more reference; an
//       unregistration drops one, and only the last one unregisters with the runtime
//   TUSKEL_TEST_RUNTIME_QUIRK=null-handle     both registrations answer success and store
//       a null handle; the record is kept, as a runtime keeps what it registered
//   TUSKEL_TEST_RUNTIME_QUIRK=hold-sync       rtStreamSynchronize of stream 0x7e is held
//       until the process ends, when this library's destructor lets it go and joins its
//       thread; rtStreamSynchronize of stream 0x7f returns once one is held
#include <dlfcn.h>
#include <pthread.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "runtime/rt_api.h"

namespace {

enum class Quirk { kNone, kSharedHandles, kNullHandle, kHoldSync };

Quirk TheQuirk() {
  static const Quirk quirk = [] {
    const char* text = getenv("TUSKEL_TEST_RUNTIME_QUIRK");
    if (text == nullptr) return Quirk::kNone;
    if (strcmp(text, "shared-handles") == 0) return Quirk::kSharedHandles;
    if (strcmp(text, "null-handle") == 0) return Quirk::kNullHandle;
    if (strcmp(text, "hold-sync") == 0) return Quirk::kHoldSync;
    return Quirk::kNone;
  }();
  return quirk;
}

template <typename Function>
Function* Next(const char* name) {
  return reinterpret_cast<Function*>(dlsym(RTLD_NEXT, name));
}

struct SharedHandle {
  void* handle;
  rtDevBinary_t binary;  // as registered: its bytes are the caller's, read at each lookup
  long references;
};

std::mutex registrations_mutex;
// Never destroyed, so that what they hold stays reachable to a leak check at exit.
auto* const shared_handles = new std::vector<SharedHandle>();
auto* const kept_records = new std::vector<const rtDevBinary_t*>();

rtError_t Register(decltype(&rtDevBinaryRegister) real, const rtDevBinary_t* bin, void** handle) {
  if (bin == nullptr || handle == nullptr) return real(bin, handle);
  const std::lock_guard<std::mutex> lock(registrations_mutex);
  if (TheQuirk() == Quirk::kNullHandle) {
    kept_records->push_back(bin);
    *handle = nullptr;
    return RT_ERROR_NONE;
  }
  if (TheQuirk() != Quirk::kSharedHandles) return real(bin, handle);
  for (SharedHandle& shared : *shared_handles) {
    if (shared.binary.length == bin->length &&
        memcmp(shared.binary.data, bin->data, bin->length) == 0) {
      ++shared.references;
      *handle = shared.handle;
      return RT_ERROR_NONE;
    }
  }
  const rtError_t result = real(bin, handle);
  if (result == RT_ERROR_NONE) shared_handles->push_back({*handle, *bin, 1});
  return result;
}

std::mutex hold_mutex;
std::condition_variable hold_changed;
bool held = false;
bool released = false;
pthread_t held_thread;

__attribute__((destructor)) void LetGo() {
  std::unique_lock<std::mutex> lock(hold_mutex);
  if (!held) return;
  released = true;
  hold_changed.notify_all();
  lock.unlock();
  pthread_join(held_thread, nullptr);
}

}  // namespace

#define SHIM_EXPORT extern "C" __attribute__((visibility("default")))

SHIM_EXPORT rtError_t rtDevBinaryRegister(const rtDevBinary_t* bin, void** handle) {
  return Register(Next<decltype(rtDevBinaryRegister)>("rtDevBinaryRegister"), bin, handle);
}

SHIM_EXPORT rtError_t rtRegisterAllKernel(const rtDevBinary_t* bin, void** handle) {
  return Register(Next<decltype(rtRegisterAllKernel)>("rtRegisterAllKernel"), bin, handle);
}

SHIM_EXPORT rtError_t rtDevBinaryUnRegister(void* handle) {
  auto* real = Next<decltype(rtDevBinaryUnRegister)>("rtDevBinaryUnRegister");
  {
    const std::lock_guard<std::mutex> lock(registrations_mutex);
    for (auto it = shared_handles->begin(); it != shared_handles->end(); ++it) {
      if (it->handle != handle) continue;
      if (--it->references > 0) return RT_ERROR_NONE;
      shared_handles->erase(it);
      break;
    }
  }
  return real(handle);
}

SHIM_EXPORT rtError_t rtStreamSynchronize(rtStream_t stream) {
  if (TheQuirk() == Quirk::kHoldSync) {
    std::unique_lock<std::mutex> lock(hold_mutex);
    if (stream == reinterpret_cast<rtStream_t>(0x7e)) {
      held = true;
      held_thread = pthread_self();
      hold_changed.notify_all();
      hold_changed.wait(lock, [] { return released; });
    } else if (stream == reinterpret_cast<rtStream_t>(0x7f)) {
      hold_changed.wait(lock, [] { return held; });
    }
  }
  return Next<decltype(rtStreamSynchronize)>("rtStreamSynchronize")(stream);
}
