// The frame of the three launch entry points (the launch protocol, collector/
// hw_collector.h): each gets the real function it found and the application's arguments,
// drives the collector around exactly one call of it and returns its result unchanged.
#pragma once

#include <cstdint>

#include "runtime/rt_api.h"

namespace tuskel {
namespace entry {

rtError_t LaunchByStub(const char* entry, decltype(&::rtKernelLaunch) real, const void* stubFunc,
                       uint32_t blockDim, void* args, uint32_t argsSize, rtSmDesc_t* smDesc,
                       rtStream_t stream);
rtError_t LaunchWithHandle(const char* entry, decltype(&::rtKernelLaunchWithHandleV2) real,
                           void* handle, uint64_t tilingKey, uint32_t blockDim,
                           rtArgsEx_t* argsInfo, rtSmDesc_t* smDesc, rtStream_t stream,
                           const rtTaskCfgInfo_t* cfgInfo);
rtError_t LaunchWithFlag(const char* entry, decltype(&::rtKernelLaunchWithFlagV2) real,
                         const void* stubFunc, uint32_t blockDim, rtArgsEx_t* argsInfo,
                         rtSmDesc_t* smDesc, rtStream_t stream, uint32_t flags,
                         const rtTaskCfgInfo_t* cfgInfo);

}  // namespace entry
}  // namespace tuskel
