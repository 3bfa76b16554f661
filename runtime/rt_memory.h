// Weak references to the runtime's memory operations, for the collector's own use.
// A weak undefined symbol never fails the load, whatever the binding mode, so the
// preloaded library stays harmless in the shell, file, grep and the tools it starts.
#pragma once

#include "runtime/rt_api.h"

extern "C" {
#pragma weak rtMalloc
#pragma weak rtMemset
#pragma weak rtMallocHost
#pragma weak rtMemcpy
#pragma weak rtFree
#pragma weak rtFreeHost
}

namespace tuskel {
namespace rt {

// The runtime's memory operations as the collector calls them: the weak reference when
// the runtime was there at load, otherwise the operation looked up by name in the
// process (a runtime the application loads later with dlopen and RTLD_GLOBAL, as
// interpreters do) and kept once found. Null while the process has none.
decltype(&::rtMalloc) Malloc();
decltype(&::rtMemset) Memset();
decltype(&::rtMallocHost) MallocHost();
decltype(&::rtMemcpy) Memcpy();
decltype(&::rtFree) Free();
decltype(&::rtFreeHost) FreeHost();

// All six: a buffer made now is copied back and released by a dump later.
bool MemoryOperationsPresent();

}  // namespace rt

// How the extra argument and the dumps call the memory operations (the buffer's size is
// kCounterBufferSize, utils/result_file.h).
constexpr uint32_t kDeviceMemoryType = 2;
constexpr uint16_t kRuntimeModuleId = 33;
constexpr uint32_t kMemcpyDeviceToHost = 2;
}  // namespace tuskel
