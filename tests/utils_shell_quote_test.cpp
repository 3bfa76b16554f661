// Shell quoting: every text reaches the shell as one literal word; the rewriter's flags
// split into words as the POSIX shell splits them, quotes and backslashes honoured,
// nothing expanded, and the quoted words come back through the shell unchanged.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "utils/shell_quote.h"

namespace fs = std::filesystem;

namespace tuskel {
namespace test {
namespace {

using Words = std::vector<std::string>;

TEST(ShellQuoteTest, EveryCharacterArrivesLiterallyAsOneArgument) {
  TempDir tmp;
  const std::string canary = tmp.path() + "/canary";
  const std::vector<std::string> texts = {
      "",
      "plain",
      "two words",
      "it's",
      "''",
      "'\\''",
      "\"double\" and 'single'",
      "$(touch " + canary + ")",
      "`touch " + canary + "`",
      "; touch " + canary + " ;",
      "a\nb\ttab",
      "$HOME ${PATH} \\ * ? [a] ~ & | < > # !",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    for (const std::string& quoted : {utils::ShellQuote(text), utils::ShellWordToCopy(text)}) {
      auto result =
          test::Run({"/bin/sh", "-c", "printf '[%s]' " + quoted + "; printf '%s' \"$#\"", "sh"});
      EXPECT_TRUE(result.Exited(0));
      EXPECT_EQ(result.out, "[" + text + "]0");
    }
  }
  // A word for a person to copy is quoted only where the shell would read it otherwise.
  EXPECT_EQ(utils::ShellWordToCopy("/tmp/run-1/a_b.c@d%e+f=g:h,i"), "/tmp/run-1/a_b.c@d%e+f=g:h,i");
  EXPECT_EQ(utils::ShellWordToCopy("/tmp/my data"), "'/tmp/my data'");
  // Through the same shell, several quoted words: each its own argument.
  std::string all;
  for (const auto& text : texts) all += " " + utils::ShellQuote(text);
  auto result = test::Run({"/bin/sh", "-c", "set --" + all + "; printf '%s' \"$#\""});
  EXPECT_EQ(result.out, std::to_string(texts.size()));
  EXPECT_FALSE(fs::exists(canary));
}

TEST(ShellWords, SplitAsTheShellSplitsWordsWithoutExpansion) {
  struct Case {
    std::string text;
    std::optional<Words> words;
  };
  const std::vector<Case> cases = {
      {"", Words{}},
      {" \t\n", Words{}},
      {"a b\tc\nd", Words{"a", "b", "c", "d"}},
      // Other white space is an ordinary character, as in the shell.
      {"a\rb\vc", Words{"a\rb\vc"}},
      {"'a b' \"c d\" e\\ f", Words{"a b", "c d", "e f"}},
      {"'' \"\" a''b", Words{"", "", "ab"}},
      // Single quotes keep everything, backslashes and line ends included.
      {"'a\\b\n$c'", Words{"a\\b\n$c"}},
      // Inside double quotes a backslash escapes only $ ` " \ and the line end.
      {"\"\\$ \\` \\\" \\\\ \\a \\n\"", Words{"$ ` \" \\ \\a \\n"}},
      {"\"a\\\nb\"", Words{"ab"}},
      // Outside quotes a backslash keeps the next character; before a line end both go.
      {"\\a\\'\\\"\\\\", Words{"a'\"\\"}},
      {"a\\\nb \\\n c", Words{"ab", "c"}},
      {"end\\", Words{"end\\"}},
      // Nothing is expanded or treated as an operator.
      {"$HOME ${x} `id` $(id) * ? [a] ~ # ; | & < > ( )",
       Words{"$HOME", "${x}", "`id`", "$(id)", "*", "?", "[a]", "~", "#", ";", "|", "&", "<", ">",
             "(", ")"}},
      {"\"$(id) `id`\"", Words{"$(id) `id`"}},
      {"'unclosed", std::nullopt},
      {"\"unclosed", std::nullopt},
      {"\"a\\\"", std::nullopt},
      {"'it\\'s'", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(utils::SplitShellWords(c.text), c.words);
  }
}

// Each word comes back through the shell as it was split.
TEST(ShellWords, QuotedWordsComeBackThroughTheShellUnchanged) {
  const std::string text = "-x 'a b' \"c'd\" e\\\"f '' \"$(touch canary)\" *";
  const std::optional<std::string> quoted = utils::ShellQuoteWords(text);
  ASSERT_TRUE(quoted.has_value());
  TempDir dir;
  const RunResult r =
      test::Run({"/bin/sh", "-c", "for a in " + *quoted + "; do printf '[%s]' \"$a\"; done"},
                {{}, dir.path(), ""});
  EXPECT_EQ(r.out, "[-x][a b][c'd][e\"f][][$(touch canary)][*]");
  EXPECT_FALSE(fs::exists(dir.path() + "/canary"));
  EXPECT_EQ(utils::ShellQuoteWords("'open"), std::nullopt);
  EXPECT_EQ(utils::ShellQuoteWords(" "), std::string());
}

}  // namespace
}  // namespace test
}  // namespace tuskel
