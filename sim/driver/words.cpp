/*
 * Turns the text of commands into words, numbers and names. Unsigned and Signed add range checks
 * and a Failure message to ParseUnsigned, which merely reports success, so callers can try a word
 * as a number before deciding that it is wrong. Split and Rest both treat the blank as the
 * separator; Rest keeps the raw remainder for commands that carry other commands.
 */
#include "sim/driver/words.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace tuskel {
namespace driver {

bool ParseUnsigned(const std::string& word, uint64_t* value) {
  // strtoull would skip a leading blank and accept a sign, turning "-1" into the largest value, so
  // these are refused first.
  if (word.empty() || word[0] == '-' || word[0] == '+' || word[0] == ' ') return false;
  int base = 10;
  const char* start = word.c_str();
  // Base 10 is explicit, so "010" is ten, not eight. A bare "0x" is too short for this branch and
  // fails below, where parsing stops at the x.
  if (word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X')) {
    base = 16;
    start += 2;
    if (*start == '-' || *start == '+' || *start == ' ') return false;
  }
  char* end = nullptr;
  errno = 0;
  unsigned long long n = strtoull(start, &end, base);
  // errno catches values beyond 64 bits, end == start a word without digits, and *end trailing
  // text as in "12ms".
  if (errno != 0 || end == start || *end != '\0') return false;
  *value = n;
  return true;
}

uint64_t Unsigned(const std::string& word, uint64_t max, const char* what) {
  uint64_t value = 0;
  if (!ParseUnsigned(word, &value) || value > max) {
    throw Failure{std::string("bad ") + what + " '" + word + "'"};
  }
  return value;
}

int64_t Signed(const std::string& word, int64_t min, int64_t max, const char* what) {
  bool negative = !word.empty() && word[0] == '-';
  uint64_t magnitude = 0;
  // The sign is removed before parsing, so "--5" fails on its second minus. Magnitudes above
  // INT64_MAX are refused before the cast, which keeps the negation from overflowing.
  if (!ParseUnsigned(negative ? word.substr(1) : word, &magnitude) ||
      magnitude > static_cast<uint64_t>(INT64_MAX)) {
    throw Failure{std::string("bad ") + what + " '" + word + "'"};
  }
  int64_t value = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
  if (value < min || value > max) throw Failure{std::string("bad ") + what + " '" + word + "'"};
  return value;
}

std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    size_t start = i;
    while (i < text.size() && text[i] != ' ') ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

// Steps over the given number of words, then drops one blank: for "fork sync 1" and one word, the
// blank is at 4 and the result is "sync 1". Further blanks stay in the result.
std::string Rest(const std::string& command, size_t words) {
  size_t at = 0;
  for (size_t n = 0; n < words; ++n) {
    at = command.find_first_not_of(' ', at);
    at = at == std::string::npos ? command.size() : command.find(' ', at);
    if (at == std::string::npos) return "";
  }
  return command.substr(std::min(command.size(), at + 1));
}

std::string Name(const std::string& word) {
  if (word.rfind("hex:", 0) != 0) return word;
  const std::string digits = word.substr(4);
  if (digits.empty() || digits.size() % 2 != 0) throw Failure{"bad hex name '" + word + "'"};
  std::string name;
  for (size_t i = 0; i < digits.size(); i += 2) {
    uint64_t byte = 0;
    // A zero byte is refused because the name is passed on as a C string and would end there.
    // "hex:410a" gives 'A' and a newline.
    if (!ParseUnsigned("0x" + digits.substr(i, 2), &byte) || byte == 0) {
      throw Failure{"bad hex name '" + word + "'"};
    }
    name.push_back(static_cast<char>(byte));
  }
  return name;
}

}  // namespace driver
}  // namespace tuskel
