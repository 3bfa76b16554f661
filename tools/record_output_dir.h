// The data directory of `tuskel record`: the expanded -o pattern, created with its
// parents, or else a new numbered tuskel-N in the current directory. A directory that
// was there before must be the user's own, and every data directory one the user can
// write into, before the program starts.
#pragma once

#include <optional>
#include <string>

namespace tuskel {
namespace cli {

// Makes or checks the directory and gives its name (relative as given, without trailing
// slashes). Returns 0, or kExitUsage for a bad pattern and kExitFailure when it cannot
// be made, is not the user's own or cannot be written into, after printing the error.
int MakeOutputDirectory(const std::optional<std::string>& pattern, std::string* dir);

// The directory as the collector is given it: absolute and lexically normal, since the
// program may change its working directory.
std::string DataPathOf(const std::string& dir);

}  // namespace cli
}  // namespace tuskel
