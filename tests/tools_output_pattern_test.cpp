// The output directory patterns of tuskel record: every sequence, and the ones refused.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "tools/output_pattern.h"

namespace tuskel {
namespace cli {
namespace {

// Fixed values make each expansion predictable. The map is static because lookup hands out
// pointers into its strings, which must outlive both the call and this function. An unset name
// gives nullptr and EMPTY gives "", a difference the tests depend on: the first is an error, the
// second expands to nothing.
PatternContext Context() {
  static const std::map<std::string, std::string> env = {
      {"RANK", "3"}, {"EMPTY", ""}, {"JOB", "j%p"}};
  PatternContext context;
  context.pid = 4242;
  context.host = "node7";
  context.lookup = [](const std::string& name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  };
  return context;
}

TEST(OutputPattern, ExpandsEverySequence) {
  // Sequences are read from left to right: in %%p the first two characters make a percent sign,
  // and the p left over is plain text, not the process id.
  const struct {
    const char* pattern;
    const char* expanded;
  } kCases[] = {
      {"out", "out"},
      {"run-%p", "run-4242"},
      {"%h-%p", "node7-4242"},
      {"run/%q{RANK}/data", "run/3/data"},
      {"r%q{EMPTY}x", "rx"},
      {"%q{JOB}", "j%p"},  // a value is not expanded again
      {"100%%", "100%"},
      {"%%p", "%p"},
      {"%q{RANK}%q{RANK}", "33"},
  };
  for (const auto& c : kCases) {
    std::string out, error;
    EXPECT_TRUE(ExpandOutputPattern(c.pattern, Context(), &out, &error)) << c.pattern << error;
    EXPECT_EQ(out, c.expanded) << c.pattern;
  }
}

TEST(OutputPattern, RejectsUnsetVariablesAndUnknownSequences) {
  const struct {
    const char* pattern;
    const char* message_part;
  } kCases[] = {
      {"run/%q{SLURM_PROCID}", "SLURM_PROCID is not set"},
      {"%q{}", "needs the name"},
      {"%q{RANK", "{NAME}"},
      {"%qRANK", "{NAME}"},
      {"run-%", "at the end"},
      {"run-%x", "'%x'"},
      {"", "empty"},
  };
  for (const auto& c : kCases) {
    // The marker text shows that a refused pattern leaves the output alone, even when valid text
    // such as run- comes before the bad sequence.
    std::string out = "untouched", error;
    EXPECT_FALSE(ExpandOutputPattern(c.pattern, Context(), &out, &error)) << c.pattern;
    EXPECT_NE(error.find(c.message_part), std::string::npos) << c.pattern << ": " << error;
    EXPECT_EQ(out, "untouched") << c.pattern;
  }
}

}  // namespace
}  // namespace cli
}  // namespace tuskel
