// Device binary files: object files of the instrumentation, reading an instrumented file
// back, and the linked-object query.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "runtime/rt_api.h"

namespace tuskel {
namespace utils {

// Writes the binary to "<data_path>/object_<ns>.o" and returns that path; creates the
// data directory (one level, mode 0700) when missing. Returns an empty string, after a
// WARNING, when the directory or the file cannot be made.
std::string WriteBinary(const rtDevBinary_t* binary, const std::string& data_path);

// Reads a regular file into a new record (data from malloc, record from new), or
// nullptr with a WARNING. A link at the path is not followed, and the file must be the
// effective user's own, with no write permission for anyone else (the data directory's
// rule).
rtDevBinary_t* ReadBinary(const std::string& filename);

// True when the `file` utility describes the object as linked. Writes nothing on the
// application's standard output.
bool IsObjectLinked(const std::string& filename);

}  // namespace utils
}  // namespace tuskel
