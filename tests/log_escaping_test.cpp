// Names and paths that hold control characters cannot drive the terminal or forge log
// lines: the escaping rule of the log frame, in process.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "collector/log.h"
#include "tests/support/log_level.h"
#include "tests/support/process.h"

namespace {

using tuskel::test::LogMessages;
using tuskel::test::SplitLines;

// Reads a line's text back: the escapes that Escape writes, and a backslash that starts
// none of them as itself.
std::string Unescape(const std::string& shown) {
  std::string text;
  for (size_t i = 0; i < shown.size(); ++i) {
    const char c = shown[i];
    const char next = i + 1 < shown.size() ? shown[i + 1] : '\0';
    if (c != '\\') {
      text.push_back(c);
    } else if (next == '\\') {
      text.push_back('\\');
      ++i;
    } else if (next == 'n' || next == 't' || next == 'r') {
      text.push_back(next == 'n' ? '\n' : next == 't' ? '\t' : '\r');
      ++i;
    } else if (next == 'x' && i + 3 < shown.size() && isxdigit(shown[i + 2]) &&
               isxdigit(shown[i + 3])) {
      text.push_back(static_cast<char>(std::stoi(shown.substr(i + 2, 2), nullptr, 16)));
      i += 3;
    } else {
      text.push_back('\\');
    }
  }
  return text;
}

TEST(LogEscaping, EscapesAreUnambiguousAndPlainBackslashesStay) {
  struct Case {
    std::string text;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"plain text", "plain text"},
      {"tab\there", "tab\\there"},
      {"a\nb\r", "a\\nb\\r"},
      {"\x1b[2J\x07\x7f", "\\x1b[2J\\x07\\x7f"},
      {std::string("nul\x01"), "nul\\x01"},
      // C1 controls as UTF-8 (U+009B, a one-character escape sequence start); other
      // UTF-8 stays as it is.
      {"\xc2\x9b"
       "2J caf\xc3\xa9",
       "\\xc2\\x9b"
       "2J caf\xc3\xa9"},
      // The first and the last C1 control; U+00A0 behind them is no control.
      {"\xc2\x80\xc2\x9f\xc2\xa0", "\\xc2\\x80\\xc2\\x9f\xc2\xa0"},
      // A backslash is doubled only where the reader would take it for an escape.
      {"C:\\dir\\file", "C:\\dir\\file"},
      {"a\\nb", "a\\\\nb"},
      {"a\\tb\\x41\\rc", "a\\\\tb\\\\x41\\\\rc"},
      {"two\\\\", "two\\\\\\"},
      {"end\\", "end\\"},
      {"before\\\nline", "before\\\\\\nline"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    const std::string shown = tuskel::log::Escape(c.text);
    EXPECT_EQ(shown, c.shown);
    EXPECT_EQ(Unescape(shown), c.text);
    for (unsigned char byte : shown) EXPECT_TRUE(byte >= 0x20 && byte != 0x7f) << int{byte};
  }
}

// Framed lines keep their one final line end, and a line longer than any fixed room is
// written whole and escaped: one with a single escape, and one over 1 KiB made mostly of
// control characters, each of which grows to four bytes.
TEST(LogEscaping, FramedLinesKeepTheirLineEndAndLongLinesAreWhole) {
  tuskel::test::LogLevelGuard level(tuskel::log::kWarning);
  const std::string long_name = std::string(5000, 'k') + "\n" + std::string(3000, 'm');
  std::string controls, controls_shown;
  for (int i = 0; i < 1500; ++i) {
    controls += i % 10 == 9 ? "c" : "\x01";
    controls_shown += i % 10 == 9 ? "c" : "\\x01";
  }
  testing::internal::CaptureStderr();
  LOG_WARNING("name %s here\n", long_name.c_str());
  LOG_WARNING("controls %s\n", controls.c_str());
  LOG_WARNING("no line end %d", 7);
  const std::string err = testing::internal::GetCapturedStderr();
  const std::vector<std::string> lines = SplitLines(err);
  ASSERT_EQ(lines.size(), 3u) << err.substr(0, 200);
  EXPECT_EQ(LogMessages(lines[0] + "\n")[0],
            "WARNING name " + std::string(5000, 'k') + "\\n" + std::string(3000, 'm') + " here");
  EXPECT_EQ(LogMessages(lines[1] + "\n")[0], "WARNING controls " + controls_shown);
  EXPECT_EQ(LogMessages(lines[2])[0], "WARNING no line end 7");
  EXPECT_EQ(err.back(), '7');
}

}  // namespace
