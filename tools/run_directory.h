// The numbered run directories: `tuskel record` makes a new tuskel-N when no -o is
// given, and `tuskel report` reads the newest one when no directory is named.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace tuskel {
namespace cli {

// "tuskel-" followed by n in decimal.
std::string RunDirectoryName(unsigned n);

// N of a tuskel-N name (decimal, no leading zero, at most ten digits), or nullopt for any
// other name.
std::optional<unsigned long long> RunDirectoryNumber(const std::string& name);

// The tuskel-N directory of the current directory written last (the larger N among
// equals), or empty. Only the user's own count: a directory, or a link to one, that the
// effective user owns.
std::string NewestRunDirectory();

// The same among the tuskel-N directories that accept takes, newest first; empty when
// it takes none.
std::string NewestRunDirectory(const std::function<bool(const std::string&)>& accept);

}  // namespace cli
}  // namespace tuskel
