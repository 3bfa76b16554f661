// Copies back from the device that take a set time, for the benchmarks of what other
// streams wait for while a dump runs. The benchmark's executable defines rtMemcpy itself
// (exported, so that the preloaded collector binds it too): each copy from device to host
// is counted as it begins, then made by the runtime, then held for the set time.
#pragma once

#include <cstdint>

namespace tuskel {
namespace bench {

// How long each copy from device to host takes at least; 0 (the default): as long as the
// runtime takes.
void SetDeviceToHostCopyMs(uint32_t ms);

// The copies from device to host begun so far.
uint64_t DeviceToHostCopiesBegun();
// Waits until `count` copies have begun: true, or false when StopWaitingForCopies was
// called first (the copies that were waited for will not come).
bool WaitForDeviceToHostCopies(uint64_t count);
void StopWaitingForCopies();
void ResumeWaitingForCopies();

}  // namespace bench
}  // namespace tuskel
