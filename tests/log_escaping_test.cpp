// Names and paths that hold control characters cannot drive the terminal or forge log
// lines: every log line shows them escaped. End to end through the driver under the
// preloaded collector; the escaping rule itself in process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "collector/log.h"
#include "tests/support/process.h"

namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using tuskel::test::BinPath;
using tuskel::test::CollectorEnv;
using tuskel::test::DemoKernels;
using tuskel::test::EnvChanges;
using tuskel::test::LogMessages;
using tuskel::test::RunResult;
using tuskel::test::SplitLines;
using tuskel::test::TempDir;

const char kUnloadLine[] = "HwCollector is automatically de-initialized in hw_init.cpp:Unload";

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) {
    hex.push_back(kDigits[c >> 4]);
    hex.push_back(kDigits[c & 0xf]);
  }
  return hex;
}

// The stub address from a driver line "fnreg rc=0 stub=0x...".
std::string StubOf(const std::string& line) { return line.substr(line.find("stub=") + 5); }

// Two stubs named to forge a log line and to clear the screen, launched and dumped into
// a data directory whose name holds a tab: the lines that carry the names and the path
// show them escaped, and no line of stderr is anything but a framed line or the unload
// line.
TEST(LogEscaping, ControlCharactersInNamesAndPathsAreWrittenEscaped) {
  TempDir dir;
  const std::string data = dir.path() + "/da\tta";
  ASSERT_TRUE(fs::create_directory(data));
  const std::string forging = "\n[00:00:00.000][COLLECTOR_WARNING][x:1] forged";
  const std::string clearing = "\x1b[2J";
  EnvChanges env = CollectorEnv();
  env["TUSKEL_LOG_LEVEL"] = "3";
  env["TUSKEL_DATA_PATH"] = data;
  const RunResult r =
      tuskel::test::Run({BinPath("tuskel-rtdriver"), "register dev " + DemoKernels(),
                         "fnreg h0 1 hex:" + Hex(forging), "fnreg h0 2 hex:" + Hex(clearing),
                         "launch 1 5 24", "launch 2 5 24", "sync 5"},
                        {env, "", ""});
  ASSERT_TRUE(r.Exited(0)) << r.err;
  const std::vector<std::string> out = SplitLines(r.out);
  ASSERT_EQ(out.size(), 6u) << r.out;

  EXPECT_EQ(r.err.find('\x1b'), std::string::npos);
  EXPECT_EQ(r.err.find('\t'), std::string::npos);
  static const std::regex kFramed(
      R"(^\[\d\d:\d\d:\d\d\.\d\d\d\]\[COLLECTOR_(WARNING|INFO|DEBUG)\]\[[a-z_]+\.cpp:\d+\] .*)");
  for (const std::string& line : SplitLines(r.err)) {
    EXPECT_TRUE(std::regex_match(line, kFramed) || line == kUnloadLine) << line;
    EXPECT_NE(line.rfind("[00:00:00.000][COLLECTOR_WARNING][x:1]", 0), 0u) << line;
  }

  const std::string shown_forging = "\\n[00:00:00.000][COLLECTOR_WARNING][x:1] forged";
  const std::string shown_clearing = "\\x1b[2J";
  const std::string shown_data = dir.path() + "/da\\tta";
  const std::vector<std::string> messages = LogMessages(r.err);
  EXPECT_THAT(messages, Contains("DEBUG Data path is set to: " + shown_data));
  EXPECT_THAT(messages,
              Contains("DEBUG Kernel name " + shown_forging + " added for stub " + StubOf(out[1])));
  EXPECT_THAT(messages, Contains("DEBUG Kernel name " + shown_clearing + " added for stub " +
                                 StubOf(out[2])));
  EXPECT_THAT(messages, Contains("DEBUG Dumped 16777216 bytes buffer to " + shown_data + "/" +
                                 shown_forging + "_0.bin"));
  EXPECT_THAT(messages, Contains("DEBUG Dumped 16777216 bytes buffer to " + shown_data + "/" +
                                 shown_clearing + "_1.bin"));
  // The files themselves keep the names as they are.
  EXPECT_TRUE(fs::exists(data + "/" + forging + "_0.bin"));
  EXPECT_TRUE(fs::exists(data + "/" + clearing + "_1.bin"));
}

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
// written whole and escaped.
TEST(LogEscaping, FramedLinesKeepTheirLineEndAndLongLinesAreWhole) {
  const int32_t saved = tuskel_log_level;
  tuskel::log::SetLevel(tuskel::log::kWarning);
  const std::string long_name = std::string(5000, 'k') + "\n" + std::string(3000, 'm');
  testing::internal::CaptureStderr();
  LOG_WARNING("name %s here\n", long_name.c_str());
  LOG_WARNING("no line end %d", 7);
  const std::string err = testing::internal::GetCapturedStderr();
  tuskel::log::SetLevel(saved);
  const std::vector<std::string> lines = SplitLines(err);
  ASSERT_EQ(lines.size(), 2u) << err.substr(0, 200);
  EXPECT_EQ(LogMessages(lines[0] + "\n")[0],
            "WARNING name " + std::string(5000, 'k') + "\\n" + std::string(3000, 'm') + " here");
  EXPECT_EQ(LogMessages(lines[1])[0], "WARNING no line end 7");
  EXPECT_EQ(err.back(), '7');
}

}  // namespace
