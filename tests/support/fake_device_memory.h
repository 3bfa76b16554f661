// An in-process stand-in for the runtime's six memory operations, for unit tests of the
// extra argument and the dumps: device memory is plain host memory whose every byte is
// kFreshDeviceByte until someone writes it (as a real device's memory holds whatever was
// there, never zero by chance), every call is traced, and chosen calls can fail or throw.
// Linked into a test executable, its rtMalloc and the others are the runtime's.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "runtime/rt_api.h"

namespace tuskel {
namespace test {
namespace fakemem {

// What fresh device memory holds; host staging memory holds kFreshHostByte.
constexpr unsigned char kFreshDeviceByte = 0xAB;
constexpr unsigned char kFreshHostByte = 0xCD;

struct Call {
  std::string function;
  void* ptr = nullptr;  // the buffer the call is about (for rtMemcpy: the source)
  void* dst = nullptr;  // rtMemcpy's destination
  uint64_t a = 0;       // size, destMax
  uint64_t b = 0;       // type, value, count
  uint64_t c = 0;       // moduleId, kind
};

struct State {
  std::vector<Call> calls;
  std::map<void*, uint64_t> device_live;
  std::vector<void*> device_dead;
  std::set<void*> host_live;
  std::map<void*, int> free_attempts;  // rtFree calls per device buffer ever allocated
  int unknown_frees = 0;
  int host_max_alive = 0;
  // function -> call number (from 1) -> error code returned without effect
  std::map<std::string, std::map<int, rtError_t>> fail;
  // function -> call number at which it throws std::runtime_error (rtFree throws after
  // freeing, the others before doing anything)
  std::map<std::string, int> throw_at;
};

State& state();
// Frees whatever is still allocated and forgets all rules and counts.
void Reset();
int CallCount(const std::string& function);
bool DeviceLive(const void* ptr);
// True when all size bytes at ptr are value (zero).
bool AllEqual(const void* ptr, uint64_t size, unsigned char value);
bool AllZero(const void* ptr, uint64_t size);
// Fills a live device buffer, as a kernel would.
void Fill(void* device, unsigned char value);

}  // namespace fakemem
}  // namespace test
}  // namespace tuskel
