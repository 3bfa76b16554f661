// The data directory pattern of `tuskel record -o`: %p, %h, %q{NAME} and %%, so that
// every process of a job can be given a directory of its own.
#pragma once

#include <functional>
#include <string>

namespace tuskel {
namespace cli {

struct PatternContext {
  long pid = 0;      // replaces %p
  std::string host;  // replaces %h
  // Value of an environment variable, or null when it is unset; replaces %q{NAME}.
  std::function<const char*(const std::string&)> lookup;
};

// The launcher's own process id, host name and environment.
PatternContext ProcessPatternContext();

// Expands the pattern into *out; false with a message in *error for an unset %q{}
// variable, an unknown or unfinished % sequence.
bool ExpandOutputPattern(const std::string& pattern, const PatternContext& context,
                         std::string* out, std::string* error);

}  // namespace cli
}  // namespace tuskel
