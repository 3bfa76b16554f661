// Shell quoting: every text reaches the shell as one literal word, and the rewriter's
// flags as the blank-separated words they are.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "utils/shell_quote.h"

namespace fs = std::filesystem;

namespace tuskel {
namespace test {
namespace {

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
    const std::string quoted = utils::ShellQuote(text);
    auto result =
        test::Run({"/bin/sh", "-c", "printf '[%s]' " + quoted + "; printf '%s' \"$#\"", "sh"});
    EXPECT_TRUE(result.Exited(0));
    EXPECT_EQ(result.out, "[" + text + "]0");
  }
  // Through the same shell, several quoted words: each its own argument.
  std::string all;
  for (const auto& text : texts) all += " " + utils::ShellQuote(text);
  auto result = test::Run({"/bin/sh", "-c", "set --" + all + "; printf '%s' \"$#\""});
  EXPECT_EQ(result.out, std::to_string(texts.size()));
  EXPECT_FALSE(fs::exists(canary));
}

TEST(ShellQuoteTest, FlagsSplitOnBlanksIntoSeparateWords) {
  TempDir tmp;
  const std::string canary = tmp.path() + "/canary";
  struct Case {
    std::string flags;
    std::string quoted;
    std::vector<std::string> arguments;
  };
  const std::vector<Case> cases = {
      {"", "", {}},
      {" \t ", "", {}},
      {"-v 1", "'-v' '1'", {"-v", "1"}},
      {"  --a=b\t\t-c  ", "'--a=b' '-c'", {"--a=b", "-c"}},
      {"-x;touch " + canary, "'-x;touch' '" + canary + "'", {"-x;touch", canary}},
      {"$(touch " + canary + ") `id` it's",
       "'$(touch' '" + canary + ")' '`id`' 'it'\\''s'",
       {"$(touch", canary + ")", "`id`", "it's"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    const std::string quoted = utils::ShellQuoteWords(c.flags);
    EXPECT_EQ(quoted, c.quoted);
    auto result =
        test::Run({"/bin/sh", "-c", "for a in " + quoted + "; do printf '[%s]' \"$a\"; done"});
    std::string expected;
    for (const auto& a : c.arguments) expected += "[" + a + "]";
    EXPECT_EQ(result.out, expected);
  }
  EXPECT_FALSE(fs::exists(canary));
}

}  // namespace
}  // namespace test
}  // namespace tuskel
