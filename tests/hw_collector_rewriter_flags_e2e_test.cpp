// TUSKEL_BOLT_FLAGS as a user writes it: split into words as the POSIX shell splits
// them, quotes and backslashes honoured, nothing expanded, every word one argument of
// the rewriter. End to end through the stand-in rewriter's argument log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/driver.h"
#include "tests/support/process.h"
#include "utils/collector_env.h"

namespace tuskel {
namespace test {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Words = std::vector<std::string>;

// The arguments that the rewriter got between its input and the chain's fixed options.
Words FlagArguments(const std::string& standin_log, const std::string& first_fixed) {
  const std::vector<std::string> lines = SplitLines(standin_log);
  Words flags;
  // The log is read as a marker line, the input, then one argument per line. The placeholder keeps
  // a rewriter that never ran apart from one that ran without flags: the latter gives an empty
  // list, which some cases expect.
  if (lines.size() < 2 || lines[0] != "--- llvm-bolt") return {"<no rewriter run>"};
  // Index 2 skips the marker and the input. If `first_fixed` never turns up, everything up to the
  // end of the log is returned and the caller's comparison fails.
  for (size_t i = 2; i < lines.size() && lines[i] != first_fixed; ++i) flags.push_back(lines[i]);
  return flags;
}

// The collector's messages, without the unload lines: the qdx chain's query of the object
// file runs programs that have the collector loaded too.
std::vector<std::string> Messages(const DriverRun& run) {
  std::vector<std::string> messages;
  for (const std::string& message : run.log) {
    if (message != kUnloadLine) messages.push_back(message);
  }
  return messages;
}

TEST(RewriterFlags, ReachTheRewriterAsTheShellWouldSplitThemWithNothingExpanded) {
  struct Case {
    std::string flags;
    Words arguments;
  };
  // In the shell's rules, 'it'\''s' closes the quote, adds an escaped quote and opens a new one,
  // giving it's, while '' alone still makes an empty argument. Inside double quotes a backslash
  // stays unless the next character is special, so "a\b" keeps it but "\$HOME" loses it. A
  // backslash before a newline vanishes together with the newline, which joins -a and -b.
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
    // Each chain puts a different option of its own right after the user's flags, and that option
    // marks where they end.
    const std::string first_fixed =
        std::string(tool) == "poc" ? "--arch-name=k615" : "--replace-jumpi";
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(tool) + " flags: " + c.flags);
      // Without this, a run whose rewriter never started could be judged by the log of the case
      // before.
      fs::remove(standin_log);
      DriverOptions in_dir;
      // A `touch canary` that did get executed would create its file here, where the check after
      // the loops looks for it.
      in_dir.cwd = dir.path();
      const DriverRun run =
          RunDriver({"register dev " + DemoKernels()},
                    With(CollectorEnv(), {{env::kLogLevel, "1"},
                                          {env::kDataPath, data},
                                          {env::kBoltPath, StandInDir() + "/llvm-bolt"},
                                          {env::kToolType, tool},
                                          {env::kBoltFlags, c.flags},
                                          {"TUSKEL_STANDIN_LOG", standin_log}}),
                    in_dir);
      const RunResult& r = run.result;
      ASSERT_TRUE(r.Exited(0)) << r.err;
      EXPECT_EQ(r.out, "register rc=0 handle=h0 ptr=0x51000100 intact=1\n");
      std::string rewriter_log = ReadFileText(standin_log);
      // The QDX chain runs the linker first.
      const size_t rewriter = rewriter_log.find("--- llvm-bolt\n");
      ASSERT_NE(rewriter, std::string::npos) << rewriter_log;
      // Cutting the log at the marker makes it the first line, as FlagArguments requires.
      EXPECT_EQ(FlagArguments(rewriter_log.substr(rewriter), first_fixed), c.arguments);
      EXPECT_THAT(Messages(run), IsEmpty());
    }
  }
  EXPECT_FALSE(fs::exists(dir.path() + "/canary"));
}

TEST(RewriterFlags, AnUnclosedQuoteLeavesTheFlagsOutWithAWarning) {
  TempDir dir;
  const std::string standin_log = dir.path() + "/standin.log";
  // The third value is unclosed because a backslash is literal inside single quotes: 'it\' is
  // already complete, s follows, and the last quote opens a new string.
  for (const char* flags : {"--dump-dir='/tmp/my dir -v", "-v \"a b", "-v 'it\\'s'"}) {
    SCOPED_TRACE(flags);
    fs::remove(standin_log);
    const DriverRun run =
        RunDriver({"register dev " + DemoKernels()},
                  With(CollectorEnv(), {{env::kLogLevel, "1"},
                                        {env::kDataPath, dir.path() + "/data"},
                                        {env::kBoltPath, StandInDir() + "/llvm-bolt"},
                                        {env::kToolType, env::kToolPoc},
                                        {env::kBoltFlags, flags},
                                        {"TUSKEL_STANDIN_LOG", standin_log}}));
    ASSERT_TRUE(run.result.Exited(0)) << run.result.err;
    // Even the complete word -v before the open quote is dropped. An empty list also proves that
    // the rewriter still ran.
    EXPECT_EQ(FlagArguments(ReadFileText(standin_log), "--arch-name=k615"), Words{});
    EXPECT_THAT(Messages(run),
                ElementsAre("WARNING TUSKEL_BOLT_FLAGS has a quote that is not closed, so the "
                            "rewriter gets none of its flags"));
  }
}

}  // namespace
}  // namespace test
}  // namespace tuskel
