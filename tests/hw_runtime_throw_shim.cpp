// Preloaded ahead of the collector, this replaces operator new so that one chosen
// allocation made on behalf of the collector throws std::bad_alloc. An allocation counts
// as the collector's when the innermost frame of the stack that lies in neither the
// standard libraries nor this shim belongs to the collector library; allocations of the
// application and the simulated runtime never throw.
//   TUSKEL_TEST_THROW_AT=<n>      the n-th counted allocation throws (0 or unset: none)
//   TUSKEL_TEST_THROW_KIND=exit   that allocation ends the calling thread with pthread_exit
//                                 instead, unwinding the stack as a thread cancellation does
//   TUSKEL_TEST_THROW_REPORT=<f>  at exit, "counted=<c> thrown=<0|1>" is written there
#include <dlfcn.h>
#include <pthread.h>
#include <unwind.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

std::atomic<long> counted{0};
std::atomic<int> thrown{0};
thread_local bool inside = false;

enum class Owner { kUnknown, kCollector, kOther };

bool EndsWith(const char* text, const char* suffix) {
  size_t n = std::strlen(text), m = std::strlen(suffix);
  return n >= m && std::strcmp(text + n - m, suffix) == 0;
}

bool PassThrough(const char* path) {
  return std::strstr(path, "libstdc++") != nullptr || std::strstr(path, "libgcc_s") != nullptr ||
         std::strstr(path, "/libc.so") != nullptr || std::strstr(path, "/libm.so") != nullptr ||
         EndsWith(path, "tuskel_hw_runtime_throw_shim.so");
}

_Unwind_Reason_Code Visit(_Unwind_Context* context, void* arg) {
  auto* owner = static_cast<Owner*>(arg);
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(_Unwind_GetIP(context)), &info) == 0 ||
      info.dli_fname == nullptr) {
    *owner = Owner::kOther;
    return _URC_END_OF_STACK;
  }
  if (PassThrough(info.dli_fname)) return _URC_NO_REASON;
  *owner =
      EndsWith(info.dli_fname, "/libtuskel_hwcollector.so") ? Owner::kCollector : Owner::kOther;
  return _URC_END_OF_STACK;
}

bool ExitThread() {
  static const bool exit_thread = [] {
    const char* text = getenv("TUSKEL_TEST_THROW_KIND");
    return text != nullptr && std::strcmp(text, "exit") == 0;
  }();
  return exit_thread;
}

long ThrowAt() {
  static const long at = [] {
    const char* text = getenv("TUSKEL_TEST_THROW_AT");
    return text != nullptr ? std::strtol(text, nullptr, 10) : 0L;
  }();
  return at;
}

void* Allocate(size_t size) {
  if (!inside) {
    inside = true;
    Owner owner = Owner::kUnknown;
    _Unwind_Backtrace(Visit, &owner);
    inside = false;
    if (owner == Owner::kCollector && ++counted == ThrowAt()) {
      thrown = 1;
      if (ExitThread()) pthread_exit(nullptr);
      throw std::bad_alloc();
    }
  }
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

__attribute__((destructor)) void Report() {
  const char* path = getenv("TUSKEL_TEST_THROW_REPORT");
  // Programs started by the collector inherit the shim; only the application counts.
  if (path == nullptr || counted.load() == 0) return;
  if (FILE* f = std::fopen(path, "w")) {
    std::fprintf(f, "counted=%ld thrown=%d\n", counted.load(), thrown.load());
    std::fclose(f);
  }
}

}  // namespace

#define SHIM_EXPORT __attribute__((visibility("default")))
SHIM_EXPORT void* operator new(size_t size) { return Allocate(size); }
SHIM_EXPORT void* operator new[](size_t size) { return Allocate(size); }
SHIM_EXPORT void operator delete(void* p) noexcept { std::free(p); }
SHIM_EXPORT void operator delete[](void* p) noexcept { std::free(p); }
SHIM_EXPORT void operator delete(void* p, size_t) noexcept { std::free(p); }
SHIM_EXPORT void operator delete[](void* p, size_t) noexcept { std::free(p); }
