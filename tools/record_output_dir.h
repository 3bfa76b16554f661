// The data directory of `tuskel record`: the expanded -o pattern, created with its
// parents, or else a new numbered tuskel-N in the current directory.
#pragma once

#include <optional>
#include <string>

namespace tuskel {
namespace cli {

// Makes the directory and gives its name (relative as given). Returns 0, or kExitUsage
// for a bad pattern and kExitFailure when it cannot be made, after printing the error.
int MakeOutputDirectory(const std::optional<std::string>& pattern, std::string* dir);

}  // namespace cli
}  // namespace tuskel
