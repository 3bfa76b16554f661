// The run directories: `tuskel record` makes a new tuskel-N when no -o is given (a rank
// of a job tuskel-job-JOB/rank-N), and `tuskel report` reads the newest run when no
// directory is named.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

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

// The directories of the run written last in the current directory that accept takes:
// a tuskel-N, or every rank-N of a tuskel-job-JOB (in the order of the ranks) when accept
// takes one of them. Only the user's own, as above; empty when there is none.
std::vector<std::string> NewestRunDirectories(
    const std::function<bool(const std::string&)>& accept);

}  // namespace cli
}  // namespace tuskel
