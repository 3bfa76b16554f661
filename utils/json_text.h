// Text as the collector writes it into JSON: a string literal for any bytes, so that no
// name from a binary, a path or the environment can break a line of the manifest.
#pragma once

#include <string>
#include <string_view>

namespace tuskel {
namespace utils {

// Appends the text as a JSON string literal, quotes included: valid UTF-8 is kept, a quote
// and a backslash are escaped, control characters (U+0000 to U+001F and DEL) are written
// as \uXXXX (\n, \t and the like by their short escapes), and each byte that is not part of
// a valid UTF-8 sequence becomes U+FFFD, so the literal is always valid UTF-8.
void AppendJsonString(std::string* out, std::string_view text);

}  // namespace utils
}  // namespace tuskel
