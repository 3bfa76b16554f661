// Which objects the code under test deleted. Linked into a test executable, it replaces
// the global operator new and delete (both over malloc and free, so that a sanitizer
// still sees every pair) and, while watching, notes every address given to delete.
// For records that the code frees with delete and that a test cannot otherwise see go.
#pragma once

namespace tuskel {
namespace test {
namespace deletions {

// Forgets what was noted and starts noting.
void Watch();
// Stops noting; what was noted stays until the next Watch().
void Stop();
// Whether the address was given to delete since the last Watch(). Only for an object
// that was alive at that Watch(): an address freed before may have been given out again.
bool Deleted(const void* address);

}  // namespace deletions
}  // namespace test
}  // namespace tuskel
