// Where in a page the host buffers of the runtime start, for the programs of the dump
// benchmark and for the collector inside them.
//
// The simulated runtime's rtMallocHost is plain malloc: a 16 MiB block lands wherever
// the heap's top happens to lie, 16 bytes past some point of a page that depends on
// every small allocation made before it. When that is within the last 32 bytes of a
// page, write()'s copy out of the buffer into the page cache (page-aligned) runs at half
// speed on the machines measured, and the whole dump takes twice as long; a device
// runtime's pinned host memory starts on a page boundary. The benchmark's executable
// therefore defines rtMallocHost and rtFreeHost itself (exported, so that the preloaded
// collector binds them too): each takes the runtime's block with one page more and
// hands out the address at the chosen offset from a page boundary inside it.
#pragma once

#include <cstdint>

namespace tuskel {
namespace bench {

// Offset from a page boundary, 0 to 4095, at which host buffers start; negative: where
// the runtime's allocation puts them. Set before the first rtMallocHost.
void SetHostBufferPageOffset(long offset);

}  // namespace bench
}  // namespace tuskel
