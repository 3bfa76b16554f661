// Declarations of the device runtime's records and functions that the collector uses.
// The collector links against no runtime: the application has it loaded, and the
// simulated runtime in sim/ implements the same declarations for tests and the demo.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

typedef int32_t rtError_t;
typedef char char_t;
typedef void* rtStream_t;

// Opaque to the collector: only handed through to the runtime.
typedef struct rtSmDesc rtSmDesc_t;
typedef struct rtTaskCfgInfo rtTaskCfgInfo_t;

typedef struct rtDevBinary {
  uint32_t magic;
  uint32_t version;
  const void* data;
  uint64_t length;
} rtDevBinary_t;

// Only the fields at offsets 0, 16, 20, 22 and 26 are used; the others are
// carried along untouched.
typedef struct rtArgsEx {
  void* args;                 // 0
  void* reserved0;            // 8
  uint32_t argsSize;          // 16
  uint16_t tilingAddrOffset;  // 20
  uint16_t tilingDataOffset;  // 22
  uint16_t reserved1;         // 24
  uint8_t hasTiling;          // 26
  uint8_t reserved2[5];       // 27
} rtArgsEx_t;

// The ten entry points the collector interposes.
rtError_t rtDevBinaryRegister(const rtDevBinary_t* bin, void** handle);
rtError_t rtDevBinaryUnRegister(void* handle);
rtError_t rtFunctionRegister(void* binHandle, const void* stubFunc, const char_t* stubName,
                             const void* devFunc, uint32_t funcMode);
rtError_t rtRegisterAllKernel(const rtDevBinary_t* bin, void** handle);
rtError_t rtKernelLaunch(const void* stubFunc, uint32_t blockDim, void* args, uint32_t argsSize,
                         rtSmDesc_t* smDesc, rtStream_t stream);
rtError_t rtKernelLaunchWithHandleV2(void* handle, uint64_t tilingKey, uint32_t blockDim,
                                     rtArgsEx_t* argsInfo, rtSmDesc_t* smDesc, rtStream_t stream,
                                     const rtTaskCfgInfo_t* cfgInfo);
rtError_t rtKernelLaunchWithFlagV2(const void* stubFunc, uint32_t blockDim, rtArgsEx_t* argsInfo,
                                   rtSmDesc_t* smDesc, rtStream_t stream, uint32_t flags,
                                   const rtTaskCfgInfo_t* cfgInfo);
rtError_t rtStreamSynchronize(rtStream_t stream);
rtError_t rtStreamSynchronizeWithTimeout(rtStream_t stream, int32_t timeout);
rtError_t rtDeviceSynchronize();

// Memory operations the collector calls directly. They are bound by name from the
// process; inside the collector library they are weak references (rt_memory.h), so the
// library loads cleanly into processes that have no runtime at all.
rtError_t rtMalloc(void** devPtr, uint64_t size, uint32_t type, uint16_t moduleId);
rtError_t rtMemset(void* devPtr, uint64_t destMax, uint32_t value, uint64_t count);
rtError_t rtMallocHost(void** hostPtr, uint64_t size, uint16_t moduleId);
rtError_t rtMemcpy(void* dst, uint64_t destMax, const void* src, uint64_t count, uint32_t kind);
rtError_t rtFree(void* devPtr);
rtError_t rtFreeHost(void* hostPtr);

}  // extern "C"

constexpr rtError_t RT_ERROR_NONE = 0;

static_assert(sizeof(rtDevBinary_t) == 24, "rtDevBinary_t is 24 bytes");
static_assert(offsetof(rtArgsEx_t, argsSize) == 16, "argsSize at 16");
static_assert(offsetof(rtArgsEx_t, tilingAddrOffset) == 20, "tilingAddrOffset at 20");
static_assert(offsetof(rtArgsEx_t, tilingDataOffset) == 22, "tilingDataOffset at 22");
static_assert(offsetof(rtArgsEx_t, hasTiling) == 26, "hasTiling at 26");
