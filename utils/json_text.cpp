/*
 * Turns arbitrary bytes into a JSON string literal in one pass, appending to the caller's string.
 * ASCII bytes are copied or escaped one at a time; from 0x80 up, the sequence check decides
 * whether several bytes are copied together or a single one is replaced. Nothing is kept between
 * calls, and no input is refused.
 */
#include "utils/json_text.h"

#include <cstdint>

namespace tuskel {
namespace utils {
namespace {

// The length of the valid UTF-8 sequence at text[at] (lead byte 0x80 or above), or 0:
// no overlong form, no surrogate, nothing above U+10FFFF.
size_t ValidSequence(std::string_view text, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  const uint8_t lead = byte(at);
  size_t length = 0;
  uint8_t low = 0x80;
  uint8_t high = 0xbf;
  // 0xc0 and 0xc1 are left out because they could only start overlong forms of ASCII.
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    // Only the second byte has a lead-dependent range: after 0xe0 a value below 0xa0 would be
    // overlong, and after 0xed one above 0x9f would be a surrogate.
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  // Must come before the reads below, which would otherwise run past a sequence cut off by the end
  // of the text.
  if (at + length > text.size()) return 0;
  if (byte(at + 1) < low || byte(at + 1) > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (byte(at + i) < 0x80 || byte(at + i) > 0xbf) return 0;
  }
  return length;
}

}  // namespace

void AppendJsonString(std::string* out, std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  out->push_back('"');
  for (size_t at = 0; at < text.size();) {
    const auto c = static_cast<uint8_t>(text[at]);
    if (c >= 0x80) {
      const size_t length = ValidSequence(text, at);
      if (length == 0) {
        out->append("\xef\xbf\xbd");  // U+FFFD
        // Moves on by one byte only, so a valid character right after a broken sequence survives:
        // e2 82 41 gives two U+FFFD and then "A".
        ++at;
      } else {
        out->append(text.substr(at, length));
        at += length;
      }
      continue;
    }
    ++at;
    switch (c) {
      case '"':
        out->append("\\\"");
        break;
      case '\\':
        out->append("\\\\");
        break;
      case '\n':
        out->append("\\n");
        break;
      case '\r':
        out->append("\\r");
        break;
      case '\t':
        out->append("\\t");
        break;
      case '\b':
        out->append("\\b");
        break;
      case '\f':
        out->append("\\f");
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out->append("\\u00");
          out->push_back(kHex[c >> 4]);
          out->push_back(kHex[c & 0xf]);
        } else {
          out->push_back(static_cast<char>(c));
        }
    }
  }
  out->push_back('"');
}

}  // namespace utils
}  // namespace tuskel
