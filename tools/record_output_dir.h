// The data directory of `tuskel record`: the expanded -o pattern, created with its
// parents, or else a new numbered tuskel-N in the current directory. A directory that
// was there before must be the user's own, and every data directory one the user can
// write into, before the program starts. The directories it makes are ones the
// collector accepts, whatever the file-creation mask.
#pragma once

#include <optional>
#include <string>

#include "utils/data_directory.h"

namespace tuskel {
namespace cli {

// Makes or checks the directory and gives its name (relative as given, without trailing
// slashes). Returns 0, or kExitUsage for a bad pattern and kExitFailure when it cannot
// be made, is not the user's own or cannot be written into, after printing the error.
int MakeOutputDirectory(const std::optional<std::string>& pattern, std::string* dir);

// Empty for a data directory that the collector accepts; otherwise one sentence, as
// tuskel record prints it, that names it (for a link, the link or its target at fault),
// its owner and mode, and the reason.
std::string DataDirectoryProblem(const std::string& path);
// The refused directory of the check, for that sentence: "data directory <path> (owner
// uid <uid>, mode <octal>): <reason>", and the like for a link or the way to it.
std::string RefusedDirectory(const utils::DataDirectoryCheck& check, const std::string& path);

// The directory as the collector is given it: absolute and lexically normal, since the
// program may change its working directory.
std::string DataPathOf(const std::string& dir);

}  // namespace cli
}  // namespace tuskel
