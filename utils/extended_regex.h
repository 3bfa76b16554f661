// A POSIX extended regular expression searched anywhere in a text: the one dialect of
// every kernel filter, the collector's and the tools', so that an expression one of them
// takes is taken by all and matches the same names.
#pragma once

#include <regex.h>

#include <string>

namespace tuskel {
namespace utils {

class ExtendedRegex {
 public:
  ExtendedRegex() = default;
  ~ExtendedRegex();
  ExtendedRegex(const ExtendedRegex&) = delete;
  ExtendedRegex& operator=(const ExtendedRegex&) = delete;

  // Replaces the expression; false with the system's reason when it is malformed, and
  // then nothing is compiled.
  bool Compile(const char* expression, std::string* reason);
  bool compiled() const { return compiled_; }
  // Whether the expression occurs in text; false when nothing is compiled.
  bool Search(const char* text) const;

 private:
  regex_t regex_{};
  bool compiled_ = false;
};

}  // namespace utils
}  // namespace tuskel
