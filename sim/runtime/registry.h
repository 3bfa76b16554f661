// The registered binaries and stubs. A binary's bytes are kept as the application passed
// them, with a checksum, until it is unregistered: launches and function registrations
// through its handle check them, as a real runtime reads the binary it holds.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <unordered_map>

#include "runtime/rt_api.h"
#include "sim/runtime/kernel.h"

namespace tuskel {
namespace sim {

struct RegistryCounts {
  uint64_t registrations = 0;
  uint64_t unregistrations = 0;
  uint64_t outstanding = 0;
  uint64_t changed_binaries = 0;
};

class Registry {
 public:
  explicit Registry(bool reuse_handles) : reuse_handles_(reuse_handles) {}
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // True when the bytes end with the stand-in rewriter's trailer.
  static bool IsInstrumented(const void* data, uint64_t length);

  // Keeps the binary and answers its new handle's value: 0x51000000 + 0x100 n, n from 1
  // on, or the lowest one freed when handles are reused.
  uintptr_t Register(const void* data, uint64_t length);
  // False when the handle is not registered.
  bool Unregister(uintptr_t handle);
  // rtFunctionRegister: the stub runs the kernel of that name in the handle's binary.
  rtError_t RegisterFunction(uintptr_t handle, const void* stub, const char* name);
  // The kernel of the tiling key in the handle's binary, with *intact telling whether its
  // bytes are still those registered. An unknown handle comes first, then record_rc (the
  // launch record's validation) if that is an error.
  rtError_t HandleKernel(uintptr_t handle, uint64_t tiling_key, rtError_t record_rc, Kernel* kernel,
                         bool* intact);
  // The kernel of a stub; one that counts nothing for a stub never registered. Launches
  // share the stubs' lock; only a registration takes it alone.
  Kernel StubKernel(const void* stub) const;

  RegistryCounts Counts();

 private:
  struct Binary {
    const void* data = nullptr;
    uint64_t length = 0;
    uint64_t checksum = 0;
    bool instrumented = false;  // the stand-in rewriter's output
  };

  bool Intact(const Binary& binary);

  const bool reuse_handles_;
  std::mutex mutex_;
  std::map<uintptr_t, Binary> binaries_;  // handle value -> kept binary
  std::set<uintptr_t> free_handle_slots_;
  uintptr_t next_handle_slot_ = 1;
  uint64_t registrations_ = 0;
  uint64_t unregistrations_ = 0;
  std::atomic<uint64_t> changed_binaries_{0};
  mutable std::shared_mutex stubs_mutex_;
  std::unordered_map<uintptr_t, Kernel> stubs_;
};

}  // namespace sim
}  // namespace tuskel
