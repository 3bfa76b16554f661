// The one file writer of the collector: object files and result files, each complete or
// absent under its final name.
#pragma once

#include <cstdint>
#include <filesystem>

namespace tuskel {
namespace utils {

// Writes size bytes to path, replacing whatever stands at the name (a link itself, not
// its target); the file is complete or absent under that name however the process ends,
// and only the blocks with a non-zero byte take room on disk. *replaced, when given,
// tells whether something stood at the name. Returns false, after a WARNING naming the
// path and the system's error, when the file cannot be written whole.
bool WriteFile(const std::filesystem::path& path, const void* data, uint64_t size,
               bool* replaced = nullptr);

}  // namespace utils
}  // namespace tuskel
