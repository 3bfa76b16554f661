/*
 * Wraps one regex_t whose ownership compiled_ tracks: it is freed only while that flag is set.
 */
#include "utils/extended_regex.h"

namespace tuskel {
namespace utils {

ExtendedRegex::~ExtendedRegex() {
  if (compiled_) regfree(&regex_);
}

bool ExtendedRegex::Compile(const char* expression, std::string* reason) {
  if (compiled_) regfree(&regex_);
  // Cleared before regcomp, so after a failure neither the destructor nor Search touches regex_.
  compiled_ = false;
  const int error = regcomp(&regex_, expression, REG_EXTENDED | REG_NOSUB);
  if (error != 0) {
    char text[128];
    regerror(error, &regex_, text, sizeof(text));
    *reason = text;
    return false;
  }
  compiled_ = true;
  return true;
}

bool ExtendedRegex::Search(const char* text) const {
  return compiled_ && regexec(&regex_, text, 0, nullptr, 0) == 0;
}

}  // namespace utils
}  // namespace tuskel
