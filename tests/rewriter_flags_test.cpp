// TUSKEL_BOLT_FLAGS as a user writes it: split into words as the POSIX shell splits
// them, quotes and backslashes honoured, nothing expanded, every word one argument of
// the rewriter. End to end through the stand-in rewriter's argument log, and the
// splitter itself.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "utils/shell_quote.h"

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using tuskel::test::BinPath;
using tuskel::test::CollectorEnv;
using tuskel::test::DemoKernels;
using tuskel::test::EnvChanges;
using tuskel::test::LogMessages;
using tuskel::test::ReadFileText;
using tuskel::test::RunResult;
using tuskel::test::SplitLines;
using tuskel::test::TempDir;
using Words = std::vector<std::string>;

// The arguments that the rewriter got between its input and the chain's fixed options.
Words FlagArguments(const std::string& standin_log, const std::string& first_fixed) {
  const std::vector<std::string> lines = SplitLines(standin_log);
  Words flags;
  if (lines.size() < 2 || lines[0] != "--- llvm-bolt") return {"<no rewriter run>"};
  for (size_t i = 2; i < lines.size() && lines[i] != first_fixed; ++i) flags.push_back(lines[i]);
  return flags;
}

// The collector's messages, without the unload lines: the qdx chain's query of the object
// file runs programs that have the collector loaded too.
std::vector<std::string> Messages(const std::string& err) {
  std::vector<std::string> messages;
  for (const std::string& message : LogMessages(err)) {
    if (message != "HwCollector is automatically de-initialized in hw_init.cpp:Unload") {
      messages.push_back(message);
    }
  }
  return messages;
}

TEST(RewriterFlags, ReachTheRewriterAsTheShellWouldSplitThemWithNothingExpanded) {
  struct Case {
    std::string flags;
    Words arguments;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {" \t ", {}},
      {"--dump-dir='/tmp/my dir' -v", {"--dump-dir=/tmp/my dir", "-v"}},
      {"\"a  b\" c\\ d\t-e", {"a  b", "c d", "-e"}},
      {"-x \"q\\\"uote\" 'it'\\''s' a''b ''", {"-x", "q\"uote", "it's", "ab", ""}},
      {"\"\\$HOME\" \"\\\\\" \"a\\b\" '\\n'", {"$HOME", "\\", "a\\b", "\\n"}},
      {"$HOME `touch canary` $(touch canary) *.o ~ ;touch canary|x",
       {"$HOME", "`touch", "canary`", "$(touch", "canary)", "*.o", "~", ";touch", "canary|x"}},
      {"\"$(touch canary)\" '`touch canary`'", {"$(touch canary)", "`touch canary`"}},
      {"-a\\\n-b", {"-a-b"}},
  };
  TempDir dir;
  const std::string data = dir.path() + "/data";
  const std::string standin_log = dir.path() + "/standin.log";
  for (const char* tool : {"poc", "qdx"}) {
    const std::string first_fixed =
        std::string(tool) == "poc" ? "--arch-name=k615" : "--replace-jumpi";
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(tool) + " flags: " + c.flags);
      fs::remove(standin_log);
      EnvChanges env = CollectorEnv();
      env["TUSKEL_LOG_LEVEL"] = "1";
      env["TUSKEL_DATA_PATH"] = data;
      env["TUSKEL_BOLT_PATH"] = tuskel::test::StandInDir() + "/llvm-bolt";
      env["TUSKEL_TOOL_TYPE"] = tool;
      env["TUSKEL_BOLT_FLAGS"] = c.flags;
      env["TUSKEL_STANDIN_LOG"] = standin_log;
      const RunResult r = tuskel::test::Run(
          {BinPath("tuskel-rtdriver"), "register dev " + DemoKernels()}, {env, dir.path(), ""});
      ASSERT_TRUE(r.Exited(0)) << r.err;
      EXPECT_EQ(r.out, "register rc=0 handle=h0 ptr=0x51000100 intact=1\n");
      std::string rewriter_log = ReadFileText(standin_log);
      // The QDX chain runs the linker first.
      const size_t rewriter = rewriter_log.find("--- llvm-bolt\n");
      ASSERT_NE(rewriter, std::string::npos) << rewriter_log;
      EXPECT_EQ(FlagArguments(rewriter_log.substr(rewriter), first_fixed), c.arguments);
      EXPECT_THAT(Messages(r.err), IsEmpty());
    }
  }
  EXPECT_FALSE(fs::exists(dir.path() + "/canary"));
}

TEST(RewriterFlags, AnUnclosedQuoteLeavesTheFlagsOutWithAWarning) {
  TempDir dir;
  const std::string standin_log = dir.path() + "/standin.log";
  for (const char* flags : {"--dump-dir='/tmp/my dir -v", "-v \"a b", "-v 'it\\'s'"}) {
    SCOPED_TRACE(flags);
    fs::remove(standin_log);
    EnvChanges env = CollectorEnv();
    env["TUSKEL_LOG_LEVEL"] = "1";
    env["TUSKEL_DATA_PATH"] = dir.path() + "/data";
    env["TUSKEL_BOLT_PATH"] = tuskel::test::StandInDir() + "/llvm-bolt";
    env["TUSKEL_TOOL_TYPE"] = "poc";
    env["TUSKEL_BOLT_FLAGS"] = flags;
    env["TUSKEL_STANDIN_LOG"] = standin_log;
    const RunResult r = tuskel::test::Run(
        {BinPath("tuskel-rtdriver"), "register dev " + DemoKernels()}, {env, "", ""});
    ASSERT_TRUE(r.Exited(0)) << r.err;
    EXPECT_EQ(FlagArguments(ReadFileText(standin_log), "--arch-name=k615"), Words{});
    EXPECT_THAT(Messages(r.err),
                ElementsAre("WARNING TUSKEL_BOLT_FLAGS has a quote that is not closed, so the "
                            "rewriter gets none of its flags"));
  }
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
    EXPECT_EQ(tuskel::utils::SplitShellWords(c.text), c.words);
  }
}

// Each word comes back through the shell as it was split.
TEST(ShellWords, QuotedWordsComeBackThroughTheShellUnchanged) {
  const std::string text = "-x 'a b' \"c'd\" e\\\"f '' \"$(touch canary)\" *";
  const std::optional<std::string> quoted = tuskel::utils::ShellQuoteWords(text);
  ASSERT_TRUE(quoted.has_value());
  TempDir dir;
  const RunResult r = tuskel::test::Run(
      {"/bin/sh", "-c", "for a in " + *quoted + "; do printf '[%s]' \"$a\"; done"},
      {{}, dir.path(), ""});
  EXPECT_EQ(r.out, "[-x][a b][c'd][e\"f][][$(touch canary)][*]");
  EXPECT_FALSE(fs::exists(dir.path() + "/canary"));
  EXPECT_EQ(tuskel::utils::ShellQuoteWords("'open"), std::nullopt);
  EXPECT_EQ(tuskel::utils::ShellQuoteWords(" "), std::string());
}

}  // namespace
