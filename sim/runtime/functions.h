// The sixteen functions of the simulated runtime, as fail rules and trace lines name
// them, and the result codes it gives.
#pragma once

#include <cstdint>

#include "runtime/rt_api.h"

namespace tuskel {
namespace sim {

// The launch calls answer this for a null stub, a null argument record, null args with a non-zero
// size, or tiling offsets beyond the block.
constexpr rtError_t kErrorInvalidValue = 107000;
constexpr rtError_t kErrorInvalidHandle = 107001;
constexpr rtError_t kErrorMemoryAllocation = 207001;

// The values index kFunctionNames and the arrays of FailRules, so they must run from 0 without
// gaps and kFunctionCount must stay last.
enum Function {
  kDevBinaryRegister,
  kDevBinaryUnRegister,
  kFunctionRegister,
  kRegisterAllKernel,
  kKernelLaunch,
  kKernelLaunchWithHandleV2,
  kKernelLaunchWithFlagV2,
  kStreamSynchronize,
  kStreamSynchronizeWithTimeout,
  kDeviceSynchronize,
  kMalloc,
  kMemset,
  kMallocHost,
  kMemcpy,
  kFree,
  kFreeHost,
  kFunctionCount
};

// Same order as the enum: kMemset is 11 and so is "rtMemset". A name too many does not compile,
// but one too few leaves a null pointer at the end, which the name comparison in ParseRule would
// then read.
constexpr const char* kFunctionNames[kFunctionCount] = {"rtDevBinaryRegister",
                                                        "rtDevBinaryUnRegister",
                                                        "rtFunctionRegister",
                                                        "rtRegisterAllKernel",
                                                        "rtKernelLaunch",
                                                        "rtKernelLaunchWithHandleV2",
                                                        "rtKernelLaunchWithFlagV2",
                                                        "rtStreamSynchronize",
                                                        "rtStreamSynchronizeWithTimeout",
                                                        "rtDeviceSynchronize",
                                                        "rtMalloc",
                                                        "rtMemset",
                                                        "rtMallocHost",
                                                        "rtMemcpy",
                                                        "rtFree",
                                                        "rtFreeHost"};

// The integer form in which handles are looked up and pointers are traced.
inline uintptr_t Addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

}  // namespace sim
}  // namespace tuskel
