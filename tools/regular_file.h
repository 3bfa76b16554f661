// Opening an input that must be a regular file without ever blocking: a FIFO, a device
// or a socket named like an input is refused before it is opened, and the descriptor
// is checked again after opening, in case the name changed in between.
#pragma once

#include <cstdint>
#include <string>

namespace tuskel {
namespace cli {

// A read-only descriptor of the regular file at path and its size in *size; -1 with the
// reason in *error ("not a regular file", "is a directory" or the system's reason);
// *wrong_type, when given, tells whether it was refused for its type.
int OpenRegularFile(const std::string& path, uint64_t* size, std::string* error,
                    bool* wrong_type = nullptr);

}  // namespace cli
}  // namespace tuskel
