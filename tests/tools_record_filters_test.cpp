// The kernel and launch filters: tuskel record passes --kernel, --launch-skip and
// --launch-count (or the environment's values) on to the collector, and refuses a
// regular expression or a number the collector could not use before anything starts.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/tools_record.h"

namespace tuskel {
namespace test {
namespace {

namespace fs = std::filesystem;

// Each case checks all three, so a variable that should have stayed unset is noticed as well as a
// wrong value.
const char* const kFilterVariables[] = {"TUSKEL_KERNEL_FILTER", "TUSKEL_LAUNCH_SKIP",
                                        "TUSKEL_LAUNCH_COUNT"};

TEST(RecordFilters, TheProgramGetsTheFiltersOfTheOptionsOrTheEnvironment) {
  using Values = std::map<std::string, std::string>;  // a missing variable is unset
  // The args go on tuskel record's command line and env into its own environment; expected is what
  // the recorded program must then see.
  const struct {
    const char* label;
    std::vector<std::string> args;
    Values env;
    Values expected;
  } kCases[] = {
      {"none", {}, {}, {}},
      {"options, numbers in their plain decimal form",
       {"--kernel", "^matmul_tile_[12]$", "--launch-skip", "007", "--launch-count", "2"},
       {},
       {{"TUSKEL_KERNEL_FILTER", "^matmul_tile_[12]$"},
        {"TUSKEL_LAUNCH_SKIP", "7"},
        {"TUSKEL_LAUNCH_COUNT", "2"}}},
      {"the environment's values are the defaults",
       {},
       {{"TUSKEL_KERNEL_FILTER", "softmax|reduce"},
        {"TUSKEL_LAUNCH_SKIP", "1"},
        {"TUSKEL_LAUNCH_COUNT", "0"}},
       {{"TUSKEL_KERNEL_FILTER", "softmax|reduce"},
        {"TUSKEL_LAUNCH_SKIP", "1"},
        {"TUSKEL_LAUNCH_COUNT", "0"}}},
      {"options override the environment",
       {"--kernel", "", "--launch-skip", "0", "--launch-count", "4294967295"},
       {{"TUSKEL_KERNEL_FILTER", "softmax"},
        {"TUSKEL_LAUNCH_SKIP", "5"},
        {"TUSKEL_LAUNCH_COUNT", "1"}},
       {{"TUSKEL_KERNEL_FILTER", ""},
        {"TUSKEL_LAUNCH_SKIP", "0"},
        {"TUSKEL_LAUNCH_COUNT", "4294967295"}}},
      {"an interval with no lower bound, which the collector's dialect takes",
       {"--kernel", "^softmax_fwd{,1}$"},
       {},
       {{"TUSKEL_KERNEL_FILTER", "^softmax_fwd{,1}$"}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    TempDir cwd;
    // The case's variables are laid over the common environment, so a case without any shows what
    // record does when neither source names a filter.
    EnvChanges env = RecordEnv();
    for (const auto& [name, value] : c.env) env[name] = value;
    std::vector<std::string> args = {"--tool", "poc", "--rewriter", "/bin/true", "-o", "run"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // The recorded program is env, whose output lists the variables that reached it.
    args.insert(args.end(), {"--", "env"});
    RunResult r = Record(args, env, cwd.path());
    ASSERT_TRUE(r.Exited(0)) << r.err;
    std::map<std::string, std::string> seen = EnvLines(r.out);
    for (const char* name : kFilterVariables) {
      // An optional keeps unset apart from set but empty: the case "none" expects no
      // TUSKEL_KERNEL_FILTER, while --kernel with an empty argument must pass on an empty one that
      // overrides softmax. The count comes first because operator[] would add a missing name to
      // the map.
      std::optional<std::string> got, want;
      if (seen.count(name)) got = seen[name];
      if (c.expected.count(name)) want = c.expected.at(name);
      EXPECT_EQ(got, want) << name;
    }
  }
}

TEST(RecordFilters, AFilterTheCollectorCouldNotUseIsAUsageError) {
  // Ends with an opening quote, so each case adds the refused value and the closing one. The limit
  // is the largest 32-bit unsigned number: 4294967295 is accepted in the test above, and
  // 4294967296 is refused here.
  const std::string kNumber = " must be a non-negative decimal number up to 4294967295, not '";
  // A message starts with the source of the bad value: the option alone if it came from the
  // command line, or the variable with the option in brackets if it came from the environment.
  const struct {
    std::vector<std::string> args;
    EnvChanges env;
    std::string message;  // the line, or its start when it ends with "("
  } kCases[] = {
      {{"--kernel", "vector("}, {}, "--kernel: 'vector(' is not an extended regular expression ("},
      {{"--kernel", "[z-a]"}, {}, "--kernel: '[z-a]' is not an extended regular expression ("},
      {{"--kernel", "a{2,1}"}, {}, "--kernel: 'a{2,1}' is not an extended regular expression ("},
      // A collating element the collector's dialect does not know.
      {{"--kernel", "[[.hyphen.]]"},
       {},
       "--kernel: '[[.hyphen.]]' is not an extended regular expression ("},
      {{},
       {{"TUSKEL_KERNEL_FILTER", "[[:nope:]]"}},
       "TUSKEL_KERNEL_FILTER (or --kernel): '[[:nope:]]' is not an extended regular expression ("},
      {{"--launch-skip", "-1"}, {}, "--launch-skip" + kNumber + "-1'"},
      {{"--launch-skip", "+1"}, {}, "--launch-skip" + kNumber + "+1'"},
      {{"--launch-skip", " 1"}, {}, "--launch-skip" + kNumber + " 1'"},
      {{"--launch-skip", ""}, {}, "--launch-skip" + kNumber + "'"},
      {{"--launch-skip", "0x10"}, {}, "--launch-skip" + kNumber + "0x10'"},
      {{"--launch-count", "1.5"}, {}, "--launch-count" + kNumber + "1.5'"},
      {{"--launch-count", "4294967296"}, {}, "--launch-count" + kNumber + "4294967296'"},
      {{}, {{"TUSKEL_LAUNCH_SKIP", "x"}}, "TUSKEL_LAUNCH_SKIP (or --launch-skip)" + kNumber + "x'"},
      {{},
       {{"TUSKEL_LAUNCH_COUNT", "-2"}},
       "TUSKEL_LAUNCH_COUNT (or --launch-count)" + kNumber + "-2'"},
      {{"--launch-count"}, {}, "option '--launch-count' needs a value"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.message);
    TempDir cwd;
    EnvChanges env = RecordEnv();
    for (const auto& [name, value] : c.env) env[name] = value;
    std::vector<std::string> args = {"--tool", "poc", "--rewriter", "/bin/true", "-o", "run"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // The one case with a single argument is --launch-count without its value. It must stay last
    // on the command line, since anything added would stand where the value belongs. Cases with no
    // arguments, which take their filter from the environment, still get the program.
    if (c.args.size() != 1) args.insert(args.end(), {"--", "sh", "-c", "touch started"});
    RunResult r = Record(args, env, cwd.path());
    EXPECT_TRUE(r.Exited(2)) << r.exit_code << " " << r.err;
    std::vector<std::string> lines = SplitLines(r.err);
    // Both branches below read lines[0], so any other number of lines has to end the test first.
    ASSERT_EQ(lines.size(), 1u) << r.err;
    const std::string expected = "tuskel record: " + c.message;
    // The reason inside the parentheses is not compared, only that it is closed at the end of the
    // line. Where the line is shorter than expected, substr returns what there is and the
    // comparison fails without throwing.
    if (c.message.back() == '(') {
      EXPECT_EQ(lines[0].substr(0, expected.size()), expected);
      EXPECT_EQ(lines[0].back(), ')') << lines[0];
    } else {
      EXPECT_EQ(lines[0], expected);
    }
    // An empty directory proves two things at once: record did not make run, and the program did
    // not leave its started file.
    EXPECT_TRUE(fs::is_empty(cwd.path())) << "nothing made, nothing started";
  }
}

}  // namespace
}  // namespace test
}  // namespace tuskel
