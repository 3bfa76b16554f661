/*
 * Rewrites text from outside for each kind of output. ShownText and Utf8Text walk it with
 * Utf8Length, one sequence at a time, and differ in what they put for a byte it rejects; both then
 * move on by a single byte, so valid text after a broken byte is kept. CsvField works on bytes and
 * does not check UTF-8.
 */
#include "tools/text_escape.h"

#include <cstdio>

#include "utils/json_text.h"

namespace tuskel {
namespace cli {
namespace {

// The length of the valid UTF-8 sequence at text[at], or 0 when the byte there does not
// start one (overlong forms, surrogates and code points past U+10FFFF are invalid).
size_t Utf8Length(const std::string& text, size_t at) {
  const auto byte = [&text](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return 1;
  size_t length = 0;
  unsigned char low = 0x80, high = 0xbf;  // range of the second byte
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    // The second byte is narrowed by the lead: ed a0 80 would be the surrogate U+D800, f4 90 80 80
    // would be U+110000.
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  // Must come before any look past the lead: a sequence cut off by the end of the text is rejected
  // here. Callers keep at below size().
  if (text.size() - at < length) return 0;
  if (byte(at + 1) < low || byte(at + 1) > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (byte(at + i) < 0x80 || byte(at + i) > 0xbf) return 0;
  }
  return length;
}

std::string HexEscape(unsigned char c) {
  char escaped[8];
  std::snprintf(escaped, sizeof(escaped), "\\x%02x", c);
  return escaped;
}

constexpr char kReplacement[] = "\xef\xbf\xbd";  // U+FFFD in UTF-8

}  // namespace

std::string ShownText(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    const size_t length = Utf8Length(text, at);
    if (length == 0 || c < 0x20 || c == 0x7f) {
      out += HexEscape(c);
      ++at;
    } else if (c == '\\') {
      // Doubled so that a name with the four characters \x1b typed out differs from one holding
      // the byte 1b.
      out += "\\\\";
      ++at;
    } else if (length == 2 && c == 0xc2 && static_cast<unsigned char>(text[at + 1]) < 0xa0) {
      // U+0080 to U+009F: the C1 controls, which some terminals obey.
      out += HexEscape(c) + HexEscape(static_cast<unsigned char>(text[at + 1]));
      at += 2;
    } else {
      out.append(text, at, length);
      at += length;
    }
  }
  return out;
}

std::string Utf8Text(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    const size_t length = Utf8Length(text, at);
    if (length == 0) {
      out += kReplacement;
      // A sequence cut short gives one mark per byte: e2 82 at the end becomes two.
      ++at;
    } else {
      out.append(text, at, length);
      at += length;
    }
  }
  return out;
}

std::string JsonString(const std::string& text) {
  std::string out;
  utils::AppendJsonString(&out, text);
  return out;
}

std::string CsvField(const std::string& text) {
  const bool formula = !text.empty() && std::string("=+-@\t\r").find(text[0]) != std::string::npos;
  if (!formula && text.find_first_of(",\"\r\n") == std::string::npos) return text;
  // =1+2 becomes "'=1+2" and a"b becomes "a""b".
  std::string quoted = formula ? "\"'" : "\"";
  for (char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

size_t ShownWidth(const std::string& shown) {
  size_t width = 0;
  for (unsigned char c : shown) {
    // Continuation bytes (10xxxxxx) add nothing, so the two bytes c3 a9 count as one.
    if ((c & 0xc0) != 0x80) ++width;
  }
  return width;
}

}  // namespace cli
}  // namespace tuskel
