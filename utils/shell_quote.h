// Turning text into POSIX shell words, so that no character of a path or an option
// that comes from the environment runs as shell syntax.
#pragma once

#include <string>

namespace tuskel {
namespace utils {

// The text as one single-quoted shell word; an embedded ' becomes '\''.
std::string ShellQuote(const std::string& text);

// The text split on blanks (spaces, tabs, line ends), each word quoted on its own and
// the words joined by single spaces. Text without words gives the empty string.
std::string ShellQuoteWords(const std::string& text);

}  // namespace utils
}  // namespace tuskel
