/*
 * Expands the % sequences of an output directory pattern in one pass from left to right, taking
 * their values from a PatternContext. The context carries the process id, the host name and a
 * lookup function, so the expansion itself never asks the system for anything. The first bad
 * sequence ends the pass with a message, and *out is written only on success.
 */
#include "tools/output_pattern.h"

#include <limits.h>
#include <unistd.h>

#include <cstdlib>

namespace tuskel {
namespace cli {

PatternContext ProcessPatternContext() {
  PatternContext context;
  context.pid = static_cast<long>(getpid());
  // The zero fill and the size less one keep the name terminated even if gethostname cuts it
  // short.
  char host[HOST_NAME_MAX + 1] = {};
  if (gethostname(host, sizeof(host) - 1) == 0) context.host = host;
  context.lookup = [](const std::string& name) { return std::getenv(name.c_str()); };
  return context;
}

bool ExpandOutputPattern(const std::string& pattern, const PatternContext& context,
                         std::string* out, std::string* error) {
  std::string result;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '%') {
      result += pattern[i];
      continue;
    }
    if (i + 1 == pattern.size()) {
      *error = "'%' at the end of the output pattern (write %% for a percent sign)";
      return false;
    }
    char kind = pattern[++i];
    if (kind == '%') {
      result += '%';
    } else if (kind == 'p') {
      result += std::to_string(context.pid);
    } else if (kind == 'h') {
      if (context.host.empty()) {
        *error = "%h: the host name is unknown";
        return false;
      }
      result += context.host;
    } else if (kind == 'q') {
      size_t close = pattern.find('}', i);
      if (i + 1 >= pattern.size() || pattern[i + 1] != '{' || close == std::string::npos) {
        *error = "%q must be followed by {NAME} in the output pattern";
        return false;
      }
      // With "%q{JOB}" at the start, i is 1 and close is 6, so the name is the 3 characters from
      // index 3.
      std::string name = pattern.substr(i + 2, close - i - 2);
      if (name.empty()) {
        *error = "%q{} needs the name of an environment variable";
        return false;
      }
      const char* value = context.lookup ? context.lookup(name) : nullptr;
      // Only an unset variable fails here; one set to an empty string adds nothing.
      if (value == nullptr) {
        *error = "%q{" + name + "}: the environment variable " + name + " is not set";
        return false;
      }
      result += value;
      i = close;
    } else {
      *error = std::string("unknown sequence '%") + kind +
               "' in the output pattern (known: %p, %h, %q{NAME}, %%)";
      return false;
    }
  }
  if (result.empty()) {
    *error = "the output directory is empty";
    return false;
  }
  *out = result;
  return true;
}

}  // namespace cli
}  // namespace tuskel
