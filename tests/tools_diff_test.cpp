// tuskel diff over two hand-made runs with known figures: kernels in both and in one
// only, the ratio of their totals, the counters that changed most, and its errors.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/json.h"
#include "tests/support/process.h"
#include "tests/support/tools_data.h"

namespace tuskel {
namespace test {
namespace {

namespace fs = std::filesystem;

// A: gemm (two launches), relu, old_only. B: gemm (one launch), relu unchanged,
// new_only, and an all-zero launch of idle.
class TwoRuns : public ::testing::Test {
 protected:
  // Runs before each test on a fixture of its own, so every test starts from newly written
  // directories under its own root_. Each file name is the kernel, an underscore and the launch
  // number.
  void SetUp() override {
    fs::create_directory(A());
    fs::create_directory(B());
    // Launches of one kernel add up index by index: here 0 becomes 10 + 10 = 20, 1 stays 20, 2 is
    // 6 and 7 is 4, in total 50. B's single launch gives 5 + 80 + 6 + 3 = 94, and 94 / 50 is the
    // ratio 1.88. Index 2 holds 6 on both sides, so it must not show up as a change.
    WriteResult(A() / "gemm_0.bin", {{0, 10}, {1, 20}, {7, 4}});
    WriteResult(A() / "gemm_1.bin", {{0, 10}, {2, 6}});
    WriteResult(A() / "relu_0.bin", {{3, 5}});
    WriteResult(A() / "old_only_0.bin", {{0, 1}});
    WriteResult(B() / "gemm_0.bin", {{0, 5}, {1, 80}, {2, 6}, {9, 3}});
    WriteResult(B() / "relu_0.bin", {{3, 5}});
    WriteResult(B() / "new_only_0.bin", {{4, 40}});
    // No counters still makes a full-size file of zeros, so idle counts as a launch with total 0
    // rather than as an absent kernel.
    WriteResult(B() / "idle_0.bin", {});
  }
  fs::path A() const { return fs::path(root_.path()) / "a"; }
  fs::path B() const { return fs::path(root_.path()) / "b"; }
  TempDir root_;
};

TEST_F(TwoRuns, JsonHasBothSidesTheRatioAndTheLargestCounterChanges) {
  RunResult r = Tuskel("diff", {A(), B(), "--json", "--top", "3"});
  ASSERT_TRUE(r.Exited(0)) << r.err;  // they differ, and that is no failure
  Json doc = JsonParser::Parse(r.out);
  EXPECT_EQ(doc["a"].Str(), A().string());
  EXPECT_EQ(doc["b"].Str(), B().string());
  std::vector<std::string> kernels, changes;
  for (const auto& k : doc["kernels"].items) {
    // Numbers are compared as text, so their spelling counts too. The ratio is null where A's
    // total is 0, as for new_only (40 over 0) and idle (0 over 0), while old_only divides 0 by 1
    // and gives 0.
    kernels.push_back(k["name"].Str() + " " + k["in"].Str() + " " + k["launches_a"].text + " " +
                      k["launches_b"].text + " " + k["total_a"].text + " " + k["total_b"].text +
                      " " + (k["ratio"].type == Json::kNull ? "null" : k["ratio"].text));
    // Changes of all kernels go into one list, so a stray entry of another kernel fails the test.
    // new_only's index 4 goes from 0 to 40, yet none is expected for it: counter changes belong to
    // kernels in both runs.
    for (const auto& c : k["changed"].items) {
      changes.push_back(k["name"].Str() + " " + c["index"].text + " " + c["a"].text + " " +
                        c["b"].text + " " + c["change"].text);
    }
  }
  // By size of change of the total: gemm +44, new_only +40, old_only -1, then the
  // unchanged ones by name.
  EXPECT_EQ(kernels, std::vector<std::string>({
                         "gemm both 2 1 50 94 1.88",
                         "new_only b 0 1 0 40 null",
                         "old_only a 1 0 1 0 0",
                         "idle b 0 1 0 0 null",
                         "relu both 1 1 5 5 1",
                     }));
  // gemm's index 1 rose by 60, index 0 fell by 15, index 7 fell by 4 (index 9 rose by 3:
  // fourth); relu has no change.
  EXPECT_EQ(changes,
            std::vector<std::string>({"gemm 1 20 80 60", "gemm 0 20 5 -15", "gemm 7 4 0 -4"}));
}

TEST_F(TwoRuns, TablesShowTheSidesAndTheChanges) {
  RunResult r = Tuskel("diff", {A(), B()});
  ASSERT_TRUE(r.Exited(0)) << r.err;
  const std::vector<std::vector<std::string>> rows = WordRows(r.out);
  // Matches a whole row word for word, so an extra or missing column fails while column widths are
  // free to change.
  auto has = [&rows](const std::vector<std::string>& wanted) {
    return std::find(rows.begin(), rows.end(), wanted) != rows.end();
  };
  // Both: gemm and relu; only in A: old_only; only in B: new_only and idle.
  EXPECT_TRUE(has({"Kernels", "in", "both:", "2;", "only", "in", "A:", "1;", "only", "in",
                   "B:", "2;", "counters:", "8-byte", "words"}))
      << r.out;
  EXPECT_TRUE(has({"gemm", "both", "2", "1", "50", "94", "1.88"})) << r.out;
  EXPECT_TRUE(has({"new_only", "B", "only", "0", "1", "0", "40", "-"})) << r.out;
  EXPECT_TRUE(has({"old_only", "A", "only", "1", "0", "1", "0", "0"})) << r.out;
  // After the kernel come the rank, the counter index, both values and the signed change. Without
  // --top the fourth rank, index 9, is listed as well.
  EXPECT_TRUE(has({"gemm", "1", "1", "20", "80", "+60"})) << r.out;
  EXPECT_TRUE(has({"gemm", "4", "9", "0", "3", "+3"})) << r.out;
}

TEST_F(TwoRuns, KernelFilterLimitsBothSides) {
  // The pattern is anchored only at its start, so "new" is enough to select new_only.
  RunResult r = Tuskel("diff", {A(), B(), "--json", "--kernel", "^(gemm|new)"});
  ASSERT_TRUE(r.Exited(0)) << r.err;
  Json doc = JsonParser::Parse(r.out);
  std::vector<std::string> names;
  for (const auto& k : doc["kernels"].items) names.push_back(k["name"].Str());
  EXPECT_EQ(names, std::vector<std::string>({"gemm", "new_only"}));
  EXPECT_EQ(doc["kernel_filter"].Str(), "^(gemm|new)");
}

TEST_F(TwoRuns, AMissingOrEmptySideIsAnErrorThatNamesIt) {
  TempDir empty;
  // The directory is empty only of result files: another file in it must not count as a launch.
  WriteText(fs::path(empty.path()) / "notes.txt", "no launches");
  const std::string missing = root_.path() + "/missing";
  // Status 1 stands for data that cannot be compared, 2 for a wrong command line. Where the filter
  // matches neither side, the message names A.
  const struct {
    std::vector<std::string> args;
    int status;
    std::string message;
  } kCases[] = {
      {{missing, B()}, 1, "tuskel diff: " + missing + ": no such directory"},
      {{A(), missing}, 1, "tuskel diff: " + missing + ": no such directory"},
      {{A(), empty.path()}, 1, "tuskel diff: no usable result files in " + empty.path()},
      {{empty.path(), B()}, 1, "tuskel diff: no usable result files in " + empty.path()},
      {{A(), B(), "--kernel", "^zz"},
       1,
       "tuskel diff: no result files of kernels matching '^zz' in " + A().string()},
      {{A()}, 2, "tuskel diff: two data directories, A and B (see tuskel diff --help)"},
      {{A(), B(), "--kernel", "("}, 2, "tuskel diff: --kernel '(' is not a valid POSIX extended"},
      {{A(), B(), "--top", "x"}, 2, "tuskel diff: --top must be a count, not 'x'"},
  };
  for (const auto& c : kCases) {
    RunResult r = Tuskel("diff", c.args);
    EXPECT_TRUE(r.Exited(c.status)) << c.message << ": " << r.exit_code << " " << r.err;
    // Only the start is compared, since the message for a bad pattern goes on after the expected
    // text. The line count below still rules out further output.
    EXPECT_EQ(r.err.rfind(c.message, 0), 0u) << r.err;
    EXPECT_EQ(SplitLines(r.err).size(), 1u) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
}  // namespace test
}  // namespace tuskel
