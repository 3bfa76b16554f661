// The data directory pattern of `tuskel record -o`: %p, %h, %r, %j, %q{NAME} and %%, so
// that every process of a job can be given a directory of its own.
#pragma once

#include <functional>
#include <string>

#include "tools/job_rank.h"

namespace tuskel {
namespace cli {

struct PatternContext {
  long pid = 0;      // replaces %p
  std::string host;  // replaces %h
  JobRank job_rank;  // its rank replaces %r, its job %j
  // Value of an environment variable, or null when it is unset; replaces %q{NAME}.
  std::function<const char*(const std::string&)> lookup;
};

// The launcher's own process id, host name, rank and environment.
PatternContext ProcessPatternContext();

// Expands the pattern into *out; false with a message in *error for an unset %q{}
// variable, a rank or job that is not known, an unknown or unfinished % sequence.
bool ExpandOutputPattern(const std::string& pattern, const PatternContext& context,
                         std::string* out, std::string* error);

}  // namespace cli
}  // namespace tuskel
