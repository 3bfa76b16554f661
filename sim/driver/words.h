// The words of the driver's command language: numbers, names and the failure that ends
// the run with status 2.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tuskel {
namespace driver {

// A malformed or unknown command: printed as "error TEXT".
struct Failure {
  std::string text;
};

// Decimal, or hexadecimal after "0x"; the whole word must be a number.
bool ParseUnsigned(const std::string& word, uint64_t* value);
// The number of the word, at most max; a Failure naming `what` otherwise.
uint64_t Unsigned(const std::string& word, uint64_t max, const char* what);
int64_t Signed(const std::string& word, int64_t min, int64_t max, const char* what);
// The blank-separated words of a command.
std::vector<std::string> Split(const std::string& text);
// The text of a command after its first `words` words.
std::string Rest(const std::string& command, size_t words);
// A kernel name as given, or, after "hex:", the bytes of its hexadecimal digits, so that
// names can hold blanks and control characters.
std::string Name(const std::string& word);

}  // namespace driver
}  // namespace tuskel
