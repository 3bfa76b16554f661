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

// Device memory constants shared by the extra argument and the dumps.
namespace tuskel {
constexpr uint32_t kCounterBufferSize = 16777216;  // 16 MiB per launch
constexpr uint32_t kDeviceMemoryType = 2;
constexpr uint16_t kRuntimeModuleId = 33;
constexpr uint32_t kMemcpyDeviceToHost = 2;
}  // namespace tuskel
