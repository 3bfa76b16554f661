// tuskel diff over hand-made runs with known figures: kernels in both and in one only,
// compared per launch by default and by raw totals with --totals, the counters that
// changed most, the thresholds that make it a regression check and its exit statuses.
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
  // Each pair written is a counter index and its value, and the number before .bin is the launch.
  // So gemm sums to 34 + 16 = 50 in A and to 5 + 80 + 6 + 3 = 94 in B, and the figures expected
  // below are worked out from these. A change here shifts the expected rows of several tests.
  void SetUp() override {
    fs::create_directory(A());
    fs::create_directory(B());
    WriteResult(A() / "gemm_0.bin", {{0, 10}, {1, 20}, {7, 4}});
    WriteResult(A() / "gemm_1.bin", {{0, 10}, {2, 6}});
    WriteResult(A() / "relu_0.bin", {{3, 5}});
    WriteResult(A() / "old_only_0.bin", {{0, 1}});
    WriteResult(B() / "gemm_0.bin", {{0, 5}, {1, 80}, {2, 6}, {9, 3}});
    WriteResult(B() / "relu_0.bin", {{3, 5}});
    WriteResult(B() / "new_only_0.bin", {{4, 40}});
    // An empty list still writes a result file, so idle counts as one launch with a figure of 0.
    // That is different from a kernel that B lacks, which has no figure at all.
    WriteResult(B() / "idle_0.bin", {});
  }
  fs::path A() const { return fs::path(root_.path()) / "a"; }
  fs::path B() const { return fs::path(root_.path()) / "b"; }
  TempDir root_;
};

// The kernels' rows and the counter changes of a diff's JSON.
struct DiffRows {
  // A kernels entry reads "name in launches_a launches_b figure_a figure_b ratio". A changes entry
  // reads "name index a b change".
  std::vector<std::string> kernels, changes;
};

// Keeps the order of the document, so comparing the lists checks the sorting as well as the
// values. Numbers are taken as their text, which makes the format count too: a mean change must
// come out as "70.00" and a raw one as "60".
DiffRows Rows(const Json& doc) {
  DiffRows rows;
  for (const auto& k : doc["kernels"].items) {
    // Spells a JSON null as a word, so that a missing figure cannot be mixed up with a zero:
    // new_only has "null" for A, while idle has "0" for B.
    auto text = [](const Json& v) { return v.type == Json::kNull ? std::string("null") : v.text; };
    rows.kernels.push_back(k["name"].Str() + " " + k["in"].Str() + " " + k["launches_a"].text +
                           " " + k["launches_b"].text + " " + text(k["figure_a"]) + " " +
                           text(k["figure_b"]) + " " + text(k["ratio"]));
    // A kernel without changed counters adds no row. The tests below rely on this for kernels of
    // one run, so new_only's counter 4 gives no entry although it holds 40.
    for (const auto& c : k["changed"].items) {
      rows.changes.push_back(k["name"].Str() + " " + c["index"].text + " " + c["a"].text + " " +
                             c["b"].text + " " + c["change"].text);
    }
  }
  return rows;
}

TEST_F(TwoRuns, JsonComparesPerLaunchByDefaultAndRawTotalsWithTotals) {
  RunResult r = Tuskel("diff", {A(), B(), "--json", "--top-counters", "3"});
  ASSERT_TRUE(r.Exited(0)) << r.err;  // they differ, and that is no failure
  Json doc = JsonParser::Parse(r.out);
  EXPECT_EQ(doc["a"].Str(), A().string());
  EXPECT_EQ(doc["b"].Str(), B().string());
  EXPECT_EQ(doc["compared"].Str(), "per launch");
  // The ratio is B's figure over A's: 94 / 25 = 3.76. It is null when either side is missing.
  DiffRows rows = Rows(doc);
  // gemm: 50 over two launches against 94 over one. By size of change of the figure:
  // gemm +69, new_only +40, old_only -1, then the unchanged ones by name.
  EXPECT_EQ(rows.kernels, std::vector<std::string>({
                              "gemm both 2 1 25 94 3.76",
                              "new_only b 0 1 null 40 null",
                              "old_only a 1 0 1 null null",
                              "idle b 0 1 null 0 null",
                              "relu both 1 1 5 5 1",
                          }));
  // Per launch, gemm's index 1 rose from 10 to 80, index 0 fell from 10 to 5, index 2
  // rose from 3 to 6 (index 9 too, from 0 to 3: the lower index first).
  EXPECT_EQ(rows.changes, std::vector<std::string>(
                              {"gemm 1 10 80 70.00", "gemm 0 10 5 -5.00", "gemm 2 3 6 3.00"}));

  r = Tuskel("diff", {A(), B(), "--json", "--top-counters", "3", "--totals"});
  ASSERT_TRUE(r.Exited(0)) << r.err;
  doc = JsonParser::Parse(r.out);
  EXPECT_EQ(doc["compared"].Str(), "totals");
  rows = Rows(doc);
  // Raw totals leave the order as it was, since gemm's change of 94 - 50 = 44 still exceeds
  // new_only's 40. Its ratio becomes 94 / 50 = 1.88.
  EXPECT_EQ(rows.kernels, std::vector<std::string>({
                              "gemm both 2 1 50 94 1.88",
                              "new_only b 0 1 null 40 null",
                              "old_only a 1 0 1 null null",
                              "idle b 0 1 null 0 null",
                              "relu both 1 1 5 5 1",
                          }));
  // Index 2 adds up to 6 on both sides and so drops out. Index 7 fell by 4 and takes the third
  // place ahead of index 9, which rose by only 3.
  EXPECT_EQ(rows.changes,
            std::vector<std::string>({"gemm 1 20 80 60", "gemm 0 20 5 -15", "gemm 7 4 0 -4"}));
  EXPECT_EQ(doc["kernels"][0]["total_a"].text, "50");
  EXPECT_EQ(doc["kernels"][0]["total_b"].text, "94");
}

TEST_F(TwoRuns, TablesShowTheSidesWhatIsComparedAndTheChanges) {
  RunResult r = Tuskel("diff", {A(), B()});
  ASSERT_TRUE(r.Exited(0)) << r.err;
  const std::vector<std::vector<std::string>> rows = WordRows(r.out);
  // A row matches only as a whole list of words, so a missing or extra cell fails the check. A
  // cell of two words such as "B only" takes two entries.
  auto has = [&rows](const std::vector<std::string>& wanted) {
    return std::find(rows.begin(), rows.end(), wanted) != rows.end();
  };
  // The kernels in both runs are gemm and relu, the one only in A is old_only, and those only in B
  // are new_only and idle.
  EXPECT_TRUE(has({"Kernels", "in", "both:", "2;", "only", "in", "A:", "1;", "only", "in",
                   "B:", "2;", "counters:", "8-byte", "words"}))
      << r.out;
  EXPECT_NE(r.out.find("Compared: per launch, the mean of each kernel's per-launch totals and "
                       "of each counter (--totals compares raw totals)\n"),
            std::string::npos)
      << r.out;
  // The percentage is the change relative to A: (94 - 25) / 25 = 276 %, which is the ratio of 3.76
  // less one. Kernels of one run have no base to compare with and show dashes in both columns.
  EXPECT_TRUE(has({"gemm", "both", "2", "1", "25", "94", "+276.0%", "3.76"})) << r.out;
  EXPECT_TRUE(has({"new_only", "B", "only", "0", "1", "-", "40", "-", "-"})) << r.out;
  EXPECT_TRUE(has({"old_only", "A", "only", "1", "0", "1", "-", "-", "-"})) << r.out;
  EXPECT_TRUE(has({"gemm", "1", "1", "10", "80", "+70.00"})) << r.out;

  r = Tuskel("diff", {A(), B(), "--totals"});
  ASSERT_TRUE(r.Exited(0)) << r.err;
  const std::vector<std::vector<std::string>> totals = WordRows(r.out);
  // With raw totals the same kernel rises by 44 on a base of 50, which is 88 %.
  EXPECT_NE(
      std::find(totals.begin(), totals.end(),
                std::vector<std::string>({"gemm", "both", "2", "1", "50", "94", "+88.0%", "1.88"})),
      totals.end())
      << r.out;
  EXPECT_NE(r.out.find("Compared: raw totals over all launches\n"), std::string::npos);
}

TEST_F(TwoRuns, KernelFilterLimitsBothSides) {
  // The pattern is anchored at its start only, so "new" is enough to match new_only. The filter
  // has to drop old_only, which only A has, as well as idle, which only B has.
  RunResult r = Tuskel("diff", {A(), B(), "--json", "--kernel", "^(gemm|new)"});
  ASSERT_TRUE(r.Exited(0)) << r.err;
  Json doc = JsonParser::Parse(r.out);
  std::vector<std::string> names;
  for (const auto& k : doc["kernels"].items) names.push_back(k["name"].Str());
  EXPECT_EQ(names, std::vector<std::string>({"gemm", "new_only"}));
  EXPECT_EQ(doc["kernel_filter"].Str(), "^(gemm|new)");
}

TEST_F(TwoRuns, AMissingOrEmptySideOrABadValueIsAnErrorThatNamesIt) {
  TempDir empty;
  // The directory has a file in it but no result file, so the message must come from finding
  // nothing usable and not from finding nothing at all.
  WriteText(fs::path(empty.path()) / "notes.txt", "no launches");
  const std::string missing = root_.path() + "/missing";
  // Every row expects status 2, which keeps an error apart from status 1, a crossed threshold.
  // That matters most for the row with an empty side and --fail-above: a check that could compare
  // nothing must neither pass nor look like a regression. The "nan" row is there because
  // comparisons with NaN are false, so such a threshold would never be crossed.
  const struct {
    std::vector<std::string> args;
    int status;
    std::string message;
  } kCases[] = {
      {{missing, B()}, 2, "tuskel diff: " + missing + ": no such directory"},
      {{A(), missing}, 2, "tuskel diff: " + missing + ": no such directory"},
      {{A(), empty.path()}, 2, "tuskel diff: no usable result files in " + empty.path()},
      {{empty.path(), B(), "--fail-above", "5"},
       2,
       "tuskel diff: no usable result files in " + empty.path()},
      {{A(), B(), "--kernel", "^zz"},
       2,
       "tuskel diff: no result files of kernels matching '^zz' in " + A().string()},
      {{A()}, 2, "tuskel diff: two data directories, A and B (see tuskel diff --help)"},
      {{A(), B(), "--kernel", "("}, 2, "tuskel diff: --kernel '(' is not a valid POSIX extended"},
      {{A(), B(), "--top", "x"}, 2, "tuskel diff: --top must be a count, not 'x'"},
      {{A(), B(), "--fail-above", "x"},
       2,
       "tuskel diff: --fail-above must be a percentage of 0 or more, not 'x'"},
      {{A(), B(), "--fail-below", "-5"},
       2,
       "tuskel diff: --fail-below must be a percentage of 0 or more, not '-5'"},
      {{A(), B(), "--fail-above", "nan"}, 2, "tuskel diff: --fail-above must be a percentage"},
      {{A(), B(), "--fail-above", ""}, 2, "tuskel diff: --fail-above must be a percentage"},
  };
  for (const auto& c : kCases) {
    RunResult r = Tuskel("diff", c.args);
    EXPECT_TRUE(r.Exited(c.status)) << c.message << ": " << r.exit_code << " " << r.err;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // It lets a row give just the beginning of a message.
    EXPECT_EQ(r.err.rfind(c.message, 0), 0u) << r.err;
    // The error has to be a single line with nothing on standard output, so no usage text or
    // half-finished table may come with it.
    EXPECT_EQ(SplitLines(r.err).size(), 1u) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

// Runs of different lengths: steady's launches are unchanged but B has twice as many;
// slower rises by 20 % per launch, faster falls by 30 %, big rises by 5 %, woke rises
// from an all-zero launch; gone and new are in one run only.
class Regression : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(A());
    fs::create_directory(B());
    // Two launches against four, all of 10: the mean is 10 on both sides, but the raw totals are
    // 20 and 40. This is what makes steady cross a threshold with --totals and never without it.
    for (int n = 0; n < 2; ++n)
      WriteResult(A() / ("steady_" + std::to_string(n) + ".bin"), {{0, 10}});
    for (int n = 0; n < 4; ++n)
      WriteResult(B() / ("steady_" + std::to_string(n) + ".bin"), {{0, 10}});
    WriteResult(A() / "slower_0.bin", {{0, 5}});
    WriteResult(B() / "slower_0.bin", {{0, 6}});
    WriteResult(A() / "faster_0.bin", {{0, 100}});
    WriteResult(B() / "faster_0.bin", {{0, 70}});
    // The largest change in absolute terms, +50, but a small one in percent. It separates sorting
    // by size of change from judging by percentage.
    WriteResult(A() / "big_0.bin", {{0, 1000}});
    WriteResult(B() / "big_0.bin", {{0, 1050}});
    // A zero base gives no percentage. The tests expect any rise from it to count as above the
    // --fail-above threshold.
    WriteResult(A() / "woke_0.bin", {});
    WriteResult(B() / "woke_0.bin", {{0, 3}});
    WriteResult(A() / "gone_0.bin", {{0, 1}});
    WriteResult(B() / "new_0.bin", {{0, 9}});
  }
  fs::path A() const { return fs::path(root_.path()) / "a"; }
  fs::path B() const { return fs::path(root_.path()) / "b"; }
  TempDir root_;
};

TEST_F(Regression, ThresholdsSetTheExitStatusAndTheKernelsThatCrossedComeFirst) {
  // Without thresholds the order follows the absolute change per launch: big 50, faster 30, new 9,
  // woke 3, then gone and slower with 1 each by name, and steady 0. Kernels that crossed move to
  // the front and keep that order among themselves, so --fail-above 10 gives woke, slower, then
  // big. The status is 1 exactly in the rows where the crossed list is not empty.
  const struct {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> order;    // the kernels as listed
    std::vector<std::string> crossed;  // name=above|below
  } kCases[] = {
      {{}, 0, {"big", "faster", "new", "woke", "gone", "slower", "steady"}, {}},
      {{"--fail-above", "10"},
       1,
       {"woke", "slower", "big", "faster", "new", "gone", "steady"},
       {"woke=above", "slower=above"}},
      {{"--fail-below", "25"},
       1,
       {"faster", "big", "new", "woke", "gone", "slower", "steady"},
       {"faster=below"}},
      {{"--fail-above", "10", "--fail-below", "25"},
       1,
       {"faster", "woke", "slower", "big", "new", "gone", "steady"},
       {"faster=below", "woke=above", "slower=above"}},
      {{"--fail-above", "4.5"},
       1,
       {"big", "woke", "slower", "faster", "new", "gone", "steady"},
       {"big=above", "woke=above", "slower=above"}},
      // Within the thresholds; steady's 0 % never crosses, and one-run kernels are not
      // judged however they changed.
      {{"--fail-below", "35", "--kernel", "^(big|faster|steady|gone|new)$"},
       0,
       {"big", "faster", "new", "gone", "steady"},
       {}},
      // --kernel limits what is judged.
      {{"--fail-above", "10", "--kernel", "^(big|faster)$"}, 0, {"big", "faster"}, {}},
      // Raw totals: steady doubled.
      {{"--totals", "--fail-above", "50"},
       1,
       {"steady", "woke", "big", "faster", "new", "gone", "slower"},
       {"steady=above", "woke=above"}},
      // --top keeps the kernels that crossed and limits the others.
      {{"--fail-below", "25", "--top", "1"}, 1, {"faster", "big"}, {"faster=below"}},
  };
  for (const auto& c : kCases) {
    std::vector<std::string> args = {A(), B(), "--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // The options of the row name it in a failure, since all rows share the same assertions.
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    SCOPED_TRACE(label);
    RunResult r = Tuskel("diff", args);
    EXPECT_TRUE(r.Exited(c.status)) << Describe(r);
    Json doc = JsonParser::Parse(r.out);
    std::vector<std::string> order, crossed;
    for (const auto& k : doc["kernels"].items) {
      order.push_back(k["name"].Str());
      // A kernel's "crossed" is null when it stayed within the thresholds or was not judged, and
      // otherwise says which side it crossed.
      if (k["crossed"].type != Json::kNull)
        crossed.push_back(k["name"].Str() + "=" + k["crossed"].Str());
    }
    EXPECT_EQ(order, c.order);
    EXPECT_EQ(crossed, c.crossed);
    // At the top level "crossed" is a count and not a side. It has to agree with the kernels
    // marked in the list, also when --top shortens that list.
    EXPECT_EQ(doc["crossed"].text, std::to_string(c.crossed.size()));
  }
}

TEST_F(Regression, TablesSayWhatWasJudgedAndMarkTheKernelsThatCrossed) {
  RunResult r = Tuskel("diff", {A(), B(), "--fail-above", "10", "--fail-below", "25"});
  EXPECT_TRUE(r.Exited(1)) << Describe(r);
  EXPECT_NE(r.out.find("Fail above +10% or below -25%: 3 kernels crossed; kernels of one run "
                       "only are not judged\n"),
            std::string::npos)
      << r.out;
  const std::vector<std::vector<std::string>> rows = WordRows(r.out);
  // Returns the first row that starts with the kernel's name, so the table of kernels has to come
  // before any other table whose rows begin with one. An unknown kernel gives an empty row, which
  // fails the comparison and shows in its message.
  auto row_of = [&rows](const std::string& kernel) {
    for (const auto& row : rows) {
      if (!row.empty() && row[0] == kernel) return row;
    }
    return std::vector<std::string>();
  };
  // The last word is the mark of a crossed kernel. It is absent from the rows of steady and gone
  // below, so those comparisons also check that they are not marked.
  EXPECT_EQ(row_of("faster"), std::vector<std::string>({"faster", "both", "1", "1", "100", "70",
                                                        "-30.0%", "0.7", "below"}));
  // With a base of 0 the change column reads "from 0", two words, and the ratio is a dash.
  EXPECT_EQ(row_of("woke"), std::vector<std::string>(
                                {"woke", "both", "1", "1", "0", "3", "from", "0", "-", "above"}));
  EXPECT_EQ(row_of("steady"),
            std::vector<std::string>({"steady", "both", "2", "4", "10", "10", "+0.0%", "1"}));
  EXPECT_EQ(row_of("gone"),
            std::vector<std::string>({"gone", "A", "only", "1", "0", "1", "-", "-", "-"}));
  // The kernels that crossed are the first rows of the table.
  std::vector<std::string> first;
  // Finds the header by its first two words and takes the three rows right after it, one for each
  // kernel that crossed. The bound on j keeps a short table from being read past its end; the
  // comparison then fails on the missing names.
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].size() > 1 && rows[i][0] == "Kernel" && rows[i][1] == "In") {
      for (size_t j = i + 1; j < i + 4 && j < rows.size(); ++j) first.push_back(rows[j][0]);
    }
  }
  EXPECT_EQ(first, std::vector<std::string>({"faster", "woke", "slower"}));
}

}  // namespace
}  // namespace test
}  // namespace tuskel
