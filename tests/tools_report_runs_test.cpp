// tuskel report over hand-made data directories with known figures: sparse result files
// against the same bytes written whole, several directories at once (the ranks of a
// job), all-zero launches, --kernel, and the choice of the newest run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/json.h"
#include "tests/support/process.h"
#include "tests/support/tools_data.h"

namespace tuskel {
namespace test {
namespace {

namespace fs = std::filesystem;

// Launch rows of a report's JSON without the directory, which differs between copies.
std::vector<std::string> Launches(const Json& doc) {
  // Rows keep the order of the report, so comparing two results also checks the order of kernels
  // and launches.
  std::vector<std::string> rows;
  for (const auto& k : doc["kernels"].items) {
    for (const auto& l : k["launches"].items) {
      // Numbers are taken as the text of the JSON. A sum can exceed 64 bits, and a conversion to a
      // number would lose digits that the comparison has to see.
      rows.push_back(l["kernel"].Str() + "|" + l["launch"].text + "|" + l["bytes"].text + "|" +
                     l["nonzero"].text + "|" + l["sum"].text + "|" + l["max"].text + "|" +
                     (l["all_zero"].boolean ? "zero" : "data"));
    }
  }
  return rows;
}

// One row per kernel: name, total, number of non-zero counters, then the top counters as
// index=value in the report's order. A space follows each counter, so the expected strings end in
// one unless the kernel has no counters, as idle.
std::vector<std::string> Kernels(const Json& doc) {
  std::vector<std::string> rows;
  for (const auto& k : doc["kernels"].items) {
    std::string row = k["name"].Str() + "|" + k["total"].text + "|" + k["nonzero"].text + "|";
    for (const auto& t : k["top"].items) row += t["index"].text + "=" + t["value"].text + " ";
    rows.push_back(row);
  }
  return rows;
}

// Counters at the start, across a block boundary, in the middle, in the last word, one
// of them the largest 64-bit value, and a launch with none.
const std::vector<std::pair<std::string, Counters>> kFiles = {
    {"attn_0.bin", {{0, 3}, {1, 4}, {68, 9}}},
    {"attn_1.bin", {{511, 1}, {512, 2}, {1000000, 5}, {2097151, 0xffffffffffffffffull}}},
    {"idle_0.bin", {}},
};

// Writes the same counters in both layouts and expects the same figures, then checks those figures
// against fixed values, since two equal reports could still both be wrong.
TEST(ReportData, SparseFilesAndTheSameBytesWrittenWholeGiveTheSameFigures) {
  TempDir sparse, whole;
  for (const auto& [name, words] : kFiles) {
    WriteResult(fs::path(sparse.path()) / name, words, Layout::kSparse);
    WriteResult(fs::path(whole.path()) / name, words, Layout::kWhole);
  }
  // Checks the premise: a file written whole must occupy its full size on disk, or both sides of
  // the comparison would be sparse.
  ASSERT_EQ(AllocatedBytes(whole.path() + "/attn_1.bin"), kResultBytes);
  // Where the file system stores holes as blocks, the sparse files are no different from the whole
  // ones and the comparison would show nothing, so the test is skipped.
  if (AllocatedBytes(sparse.path() + "/attn_1.bin") >= kResultBytes) {
    GTEST_SKIP() << "the temporary directory's file system keeps no holes";
  }
  // With 4 the same bytes are read as twice as many, smaller words. No fixed figures are expected
  // for that size, just that both layouts agree.
  for (const char* word_size : {"8", "4"}) {
    RunResult a = Tuskel("report", {sparse.path(), "--json", "--word-size", word_size});
    RunResult b = Tuskel("report", {whole.path(), "--json", "--word-size", word_size});
    ASSERT_TRUE(a.Exited(0)) << a.err;
    ASSERT_TRUE(b.Exited(0)) << b.err;
    Json sparse_doc = JsonParser::Parse(a.out), whole_doc = JsonParser::Parse(b.out);
    EXPECT_EQ(Launches(sparse_doc), Launches(whole_doc)) << word_size;
    EXPECT_EQ(Kernels(sparse_doc), Kernels(whole_doc)) << word_size;
  }
  // The figures themselves, from the sparse files.
  Json doc = JsonParser::Parse(Tuskel("report", {sparse.path(), "--json"}).out);
  // attn_0 sums to 3 + 4 + 9 = 16. attn_1 adds 1 + 2 + 5 = 8 to the largest 64-bit value, so its
  // sum ends in 623 where the maximum ends in 615: a 64-bit sum would wrap around to 7.
  EXPECT_EQ(Launches(doc), std::vector<std::string>({
                               "attn|0|16777216|3|16|9|data",
                               "attn|1|16777216|4|18446744073709551623|18446744073709551615|data",
                               "idle|0|16777216|0|0|0|zero",
                           }));
  // The two launches share no index, so the kernel has 3 + 4 = 7 non-zero counters, and its total
  // is the sum above plus 16. The counters are ranked by value, not by index: 9, 5, 4, 3, 2, 1
  // after the largest.
  EXPECT_EQ(Kernels(doc), std::vector<std::string>(
                              {"attn|18446744073709551639|7|2097151=18446744073709551615 68=9 "
                               "1000000=5 1=4 0=3 512=2 511=1 ",
                               "idle|0|0|"}));
}

// Three ranks: gemm in the first two, relu in the second only, an all-zero launch of
// idle in the first, and a third rank without result files.
class SeveralRuns : public ::testing::Test {
 protected:
  // Five result files in two ranks. gemm occurs in both, so its figures must be added across
  // directories; rank2 exists but has nothing to add up.
  void SetUp() override {
    for (const char* rank : {"rank0", "rank1", "rank2"}) fs::create_directory(Rank(rank));
    // A sum of 15 and a largest value of 10 over two counters, so that swapped columns would show.
    WriteResult(Rank("rank0") / "gemm_0.bin", {{0, 10}, {5, 5}});
    WriteResult(Rank("rank0") / "gemm_1.bin", {{0, 1}});
    // A launch without counters is still a result file of full size, and has to be reported as all
    // zero, not as missing.
    WriteResult(Rank("rank0") / "idle_0.bin", {});
    WriteResult(Rank("rank1") / "gemm_0.bin", {{0, 100}});
    WriteResult(Rank("rank1") / "relu_0.bin", {{3, 7}});
    // A file that is no result file makes rank2 a directory with a problem, and is itself listed
    // among the other files.
    WriteText(Rank("rank2") / "notes.txt", "no launches here");
  }
  fs::path Rank(const std::string& name) const { return fs::path(root_.path()) / name; }
  // The order here is the order on the command line, which the report keeps for its directories
  // and for the launches of a kernel.
  std::vector<std::string> Ranks() const {
    return {Rank("rank0").string(), Rank("rank1").string(), Rank("rank2").string()};
  }
  TempDir root_;
};

TEST_F(SeveralRuns, JsonHasTheTotalsOverAllDirectoriesAndPerDirectory) {
  std::vector<std::string> args = Ranks();
  args.push_back("--json");
  RunResult r = Tuskel("report", args);
  ASSERT_TRUE(r.Exited(0)) << r.err;
  Json doc = JsonParser::Parse(r.out);
  std::vector<std::string> dirs;
  for (const auto& d : doc["directories"].items) dirs.push_back(d.Str());
  // The directories come back as given, rank2 included although it has no result files.
  EXPECT_EQ(dirs, Ranks());

  std::vector<std::string> kernels, breakdown, launches;
  for (const auto& k : doc["kernels"].items) {
    kernels.push_back(k["name"].Str() + " " + k["total"].text + " " + k["all_zero_launches"].text);
    for (const auto& d : k["directories"].items) {
      // Only the last part of the directory's path is kept, because the temporary directory's name
      // differs from run to run.
      breakdown.push_back(
          k["name"].Str() + " " + fs::path(d["directory"].Str()).filename().string() + " " +
          d["launches"].text + " " + d["total"].text + " " + d["all_zero_launches"].text);
    }
    for (const auto& l : k["launches"].items) {
      launches.push_back(fs::path(l["directory"].Str()).filename().string() + "/" +
                         l["file"].Str() + " " + l["sum"].text +
                         (l["all_zero"].boolean ? " all zero" : ""));
    }
  }
  // Sorted by falling total: gemm has 15 + 1 + 100 = 116, and idle with 0 comes last, with its one
  // all-zero launch counted.
  EXPECT_EQ(kernels, std::vector<std::string>({"gemm 116 0", "relu 7 0", "idle 0 1"}));
  // A kernel lists just the directories that hold launches of it, so relu has no row for rank0 and
  // rank2 does not occur.
  EXPECT_EQ(breakdown, std::vector<std::string>({"gemm rank0 2 16 0", "gemm rank1 1 100 0",
                                                 "relu rank1 1 7 0", "idle rank0 1 0 1"}));
  // Within a kernel the launches follow the order of the directories, then the launch number. The
  // name gemm_0.bin occurs in two ranks, so the directory is needed to tell them apart.
  EXPECT_EQ(launches, std::vector<std::string>({"rank0/gemm_0.bin 15", "rank0/gemm_1.bin 1",
                                                "rank1/gemm_0.bin 100", "rank1/relu_0.bin 7",
                                                "rank0/idle_0.bin 0 all zero"}));
  // The hottest index of gemm sums over the ranks: 10 + 1 + 100.
  EXPECT_EQ(doc["kernels"][0]["top"][0]["value"].text, "111");
  // A directory without result files is reported as a problem, yet the exit status above is 0
  // because the other directories could be read.
  ASSERT_EQ(doc["problems"].size(), 1u);
  EXPECT_EQ(doc["problems"][0]["directory"].Str(), Rank("rank2").string());
  EXPECT_EQ(doc["problems"][0]["problem"].Str(), "no usable result files");
  std::vector<std::string> others;
  for (const auto& o : doc["other_files"].items) others.push_back(o.Str());
  // The full path is expected here, as the file name alone would not say which of the three
  // directories it lies in.
  EXPECT_EQ(others, std::vector<std::string>({(Rank("rank2") / "notes.txt").string()}));
}

TEST_F(SeveralRuns, CsvAndTablesNameTheDirectoryOfEveryLaunchAndMarkAllZeroOnes) {
  std::vector<std::string> args = Ranks();
  args.push_back("--csv");
  RunResult csv = Tuskel("report", args);
  ASSERT_TRUE(csv.Exited(0)) << csv.err;
  const std::string r0 = Rank("rank0").string(), r1 = Rank("rank1").string();
  // The data has no manifests, process directories or summed files, so the header stops at
  // all_zero, without the further columns that runs of several processes get.
  EXPECT_EQ(SplitLines(csv.out), std::vector<std::string>({
                                     "kernel,launch,file,bytes,nonzero,sum,max,directory,all_zero",
                                     "gemm,0,gemm_0.bin,16777216,2,15,10," + r0 + ",0",
                                     "gemm,1,gemm_1.bin,16777216,1,1,1," + r0 + ",0",
                                     "gemm,0,gemm_0.bin,16777216,1,100,100," + r1 + ",0",
                                     "relu,0,relu_0.bin,16777216,1,7,7," + r1 + ",0",
                                     "idle,0,idle_0.bin,16777216,0,0,0," + r0 + ",1",
                                 }));
  // The note on rank2 goes to the error output, so that the CSV on the standard output stays pure
  // data.
  EXPECT_EQ(csv.err, "tuskel report: " + Rank("rank2").string() + ": no usable result files\n");

  // Drops --csv, the last argument, to run the same directories again for the tables.
  args.pop_back();
  RunResult table = Tuskel("report", args);
  ASSERT_TRUE(table.Exited(0)) << table.err;
  const std::vector<std::vector<std::string>> rows = WordRows(table.out);
  // A row counts as found only if its words match from first to last; empty cells leave no word.
  auto has = [&rows](const std::vector<std::string>& wanted) {
    return std::find(rows.begin(), rows.end(), wanted) != rows.end();
  };
  // 3 launches, 2 non-zero counters and the total 116. The counters 0 and 5 count once each,
  // although counter 0 is set in all three launches.
  EXPECT_TRUE(has({"gemm", "3", "2", "116"})) << table.out;
  EXPECT_TRUE(has({"idle", "1", "0", "0", "1"})) << table.out;  // one all-zero launch
  EXPECT_TRUE(has({"gemm", r0, "2", "16"})) << table.out;       // per directory
  EXPECT_TRUE(has({"gemm", r1, "1", "100"})) << table.out;
  EXPECT_TRUE(has({"gemm", "0", "gemm_0.bin", "16777216", "1", "100", "100", r1})) << table.out;
  // The word yes marks the all-zero launch; the rows of other launches have no word there, as the
  // gemm row above shows.
  EXPECT_TRUE(has({"idle", "0", "idle_0.bin", "16777216", "0", "0", "0", "yes", r0})) << table.out;
  EXPECT_NE(table.out.find("every counter of the launch is zero; the kernel was most likely not"),
            std::string::npos)
      << table.out;
}

// Checks three outcomes of --kernel: a filter that matches, with exit status 0; one that matches
// nothing, with 1; and a malformed one, with 2.
TEST_F(SeveralRuns, KernelFilterLimitsTheReport) {
  // filtered_out counts result files, not kernels, out of the five of the fixture: three of gemm,
  // one each of relu and idle. So "^ge" leaves out 2 and "^relu$" leaves out 4.
  const struct {
    const char* regex;
    std::vector<std::string> kernels;
    const char* filtered_out;
  } kCases[] = {
      {"^ge", {"gemm"}, "2"},
      {"relu|idle", {"relu", "idle"}, "3"},  // alternation of the extended syntax
      {"e", {"gemm", "relu", "idle"}, "0"},  // searched, not matched whole
      {"^(g|r)[a-z]+$", {"gemm", "relu"}, "1"},
      {"^relu$", {"relu"}, "4"},  // rank0's result files are all left out
  };
  for (const auto& c : kCases) {
    std::vector<std::string> args = Ranks();
    // The options are appended after the directories, so the cases run over the same three ranks.
    args.insert(args.end(), {"--json", "--kernel", c.regex});
    RunResult r = Tuskel("report", args);
    ASSERT_TRUE(r.Exited(0)) << c.regex << ": " << r.err;
    Json doc = JsonParser::Parse(r.out);
    std::vector<std::string> names;
    // The filter does not change the order: the kernels that remain still come by falling total.
    for (const auto& k : doc["kernels"].items) names.push_back(k["name"].Str());
    EXPECT_EQ(names, c.kernels) << c.regex;
    EXPECT_EQ(doc["kernel_filter"].Str(), c.regex);
    EXPECT_EQ(doc["filtered_out"].text, c.filtered_out) << c.regex;
    // Only rank2 lacks usable result files; a rank whose files the filter left out has them.
    std::vector<std::string> problems;
    for (const auto& p : doc["problems"].items) {
      problems.push_back(p["directory"].Str() + ": " + p["problem"].Str());
    }
    EXPECT_EQ(problems,
              std::vector<std::string>({Rank("rank2").string() + ": no usable result files"}))
        << c.regex;
  }

  // rank0 holds gemm and idle but no relu. With nothing left to report the command fails and names
  // both the pattern and the directory.
  RunResult none = Tuskel("report", {Rank("rank0").string(), "--kernel", "^relu"});
  EXPECT_TRUE(none.Exited(1));
  EXPECT_EQ(none.err, "tuskel report: no result files of kernels matching '^relu' in " +
                          Rank("rank0").string() + "\n");
  // An open group, an open bracket, an interval whose bounds are reversed, and a repetition with
  // nothing before it.
  for (const char* bad : {"(", "[a", "a{2,1}", "*x"}) {
    RunResult r = Tuskel("report", {Rank("rank0").string(), "--kernel", bad});
    EXPECT_TRUE(r.Exited(2)) << bad << ": " << r.exit_code;
    // The message has to stay on one line, without a usage text after it.
    ASSERT_EQ(SplitLines(r.err).size(), 1u) << r.err;
    // rfind with position 0 finds a match at the very start or none, so this checks a prefix. The
    // reason that follows the colon is left unchecked.
    EXPECT_EQ(r.err.rfind(std::string("tuskel report: --kernel '") + bad +
                              "' is not a valid POSIX extended regular expression: ",
                          0),
              0u)
        << r.err;
  }
}

// Each kernel's total over the processes: with rank2 lacking usable result files, two
// processes; an even count, so the median lies between them, and idle's median is 0.
TEST_F(SeveralRuns, EachKernelsSpreadOverTheProcessesNamesTheOneWithTheMaximum) {
  std::vector<std::string> args = Ranks();
  args.push_back("--json");
  RunResult r = Tuskel("report", args);
  ASSERT_TRUE(r.Exited(0)) << r.err;
  Json doc = JsonParser::Parse(r.out);
  std::vector<std::string> spreads;
  // The ratio and the rank can be null, which the joined string writes out. A rank that is not
  // null would show as "rank?" and fail, since these runs have no manifests to give one.
  for (const auto& k : doc["kernels"].items) {
    const Json& s = k["spread"];
    spreads.push_back(k["name"].Str() + " " + s["processes"].text + " " + s["min"].text + " " +
                      s["median"].text + " " + s["max"].text + " " +
                      fs::path(s["max_process"]["directory"].Str()).filename().string() + " " +
                      (s["max_process"]["rank"].type == Json::kNull ? "null" : "rank?") + " " +
                      (s["max_to_median"].type == Json::kNull ? "null" : s["max_to_median"].text));
  }
  // gemm has 16 and 100: the median is 58 and the ratio 100 / 58 = 1.72414. relu has 0 and 7, so
  // 3.5 and 2. For idle both totals are 0: the first directory is named as the maximum, and with a
  // median of 0 there is no ratio.
  EXPECT_EQ(spreads, std::vector<std::string>({"gemm 2 16 58 100 rank1 null 1.72414",
                                               "relu 2 0 3.5 7 rank1 null 2",
                                               "idle 2 0 0 0 rank0 null null"}));
  // rank2 is in the list of processes even though the spreads above count two: it has no usable
  // result files to take a total from.
  ASSERT_EQ(doc["processes"].size(), 3u);
  EXPECT_EQ(doc["processes"][1]["directory"].Str(), Rank("rank1").string());

  // One directory alone has no spread.
  Json one = JsonParser::Parse(Tuskel("report", {Rank("rank0").string(), "--json"}).out);
  // With a single process there is nothing to compare, so the spread is null and not an object of
  // equal figures.
  EXPECT_EQ(one["kernels"][0]["spread"].type, Json::kNull);
}

// Three ranks with an odd count of processes: the median is the middle total, a rank
// without the kernel counts 0, and --top keeps the kernels of the largest totals.
class ThreeRanks : public ::testing::Test {
 protected:
  // The totals per rank are 10, 40 and 20 for gemm, 7, 0 and 1 for relu, and 0, 0 and 1 for tiny.
  // The largest gemm total lies in the middle directory, so naming the first or the last one would
  // fail.
  void SetUp() override {
    for (const char* rank : {"r0", "r1", "r2"}) fs::create_directory(Rank(rank));
    WriteResult(Rank("r0") / "gemm_0.bin", {{0, 4}});
    WriteResult(Rank("r0") / "gemm_1.bin", {{0, 6}});
    WriteResult(Rank("r0") / "relu_0.bin", {{1, 7}});
    WriteResult(Rank("r1") / "gemm_0.bin", {{0, 40}});
    WriteResult(Rank("r2") / "gemm_0.bin", {{0, 20}});
    WriteResult(Rank("r2") / "relu_0.bin", {{1, 1}});
    WriteResult(Rank("r2") / "tiny_0.bin", {{1, 1}});
  }
  fs::path Rank(const std::string& name) const { return fs::path(root_.path()) / name; }
  // Places the three directories before the given options, in the order r0, r1, r2.
  RunResult Report(std::vector<std::string> extra) const {
    std::vector<std::string> args = {Rank("r0").string(), Rank("r1").string(), Rank("r2").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return Tuskel("report", args);
  }
  TempDir root_;
};

TEST_F(ThreeRanks, TablesAndKernelCsvShowTheSpreadAndTopLimitsTheKernels) {
  RunResult csv = Report({"--csv=kernels"});
  ASSERT_TRUE(csv.Exited(0)) << csv.err;
  const std::string r0 = Rank("r0").string(), r1 = Rank("r1").string();
  // gemm's median is 20 and its ratio 40 / 20 = 2; relu's totals 0, 1 and 7 give 7. tiny's median
  // is 0, so its last cell is empty. The second column counts launches, 4 for gemm, while the
  // sixth counts processes, 3.
  EXPECT_EQ(SplitLines(csv.out),
            std::vector<std::string>(
                {"kernel,launches,nonzero,total,all_zero,processes,min,median,max,max_process,"
                 "max_to_median",
                 "gemm,4,1,70,0,3,10,20,40," + r1 + ",2", "relu,2,1,8,0,3,0,1,7," + r0 + ",7",
                 "tiny,1,1,1,0,3,0,0,1," + Rank("r2").string() + ","}));

  RunResult table = Report({"--top", "2"});
  ASSERT_TRUE(table.Exited(0)) << table.err;
  const std::vector<std::vector<std::string>> rows = WordRows(table.out);
  auto has = [&rows](const std::vector<std::string>& wanted) {
    return std::find(rows.begin(), rows.end(), wanted) != rows.end();
  };
  // The columns are processes, least, median, largest, ratio and the process with the largest
  // total.
  EXPECT_TRUE(has({"gemm", "3", "10", "20", "40", "2", r1})) << table.out;
  EXPECT_TRUE(has({"relu", "3", "0", "1", "7", "7", r0})) << table.out;
  // tiny is the kernel left out. Its total of 1 is stated, so a reader can see how much the
  // shortened tables lack.
  EXPECT_NE(table.out.find("Kernels shown: the 2 of the largest totals; 1 more with a total of 1 "
                           "left out (--top)\n"),
            std::string::npos)
      << table.out;
  // Searches the whole output, so a kernel left out must be missing from the launch and process
  // tables too, not just from the list of kernels.
  EXPECT_EQ(table.out.find("tiny"), std::string::npos) << table.out;

  Json doc = JsonParser::Parse(Report({"--json", "--top", "1"}).out);
  ASSERT_EQ(doc["kernels"].size(), 1u);
  EXPECT_EQ(doc["kernels"][0]["name"].Str(), "gemm");
  EXPECT_EQ(doc["kernels_left_out"].text, "2");
  // The totals of the two kernels left out: 8 for relu and 1 for tiny.
  EXPECT_EQ(doc["left_out_total"].text, "9");
}

TEST(ReportRuns, WithoutADirectoryTheNewestRunThatHoldsResultFilesIsRead) {
  TempDir cwd;
  const fs::path one = fs::path(cwd.path()) / "tuskel-1", two = fs::path(cwd.path()) / "tuskel-2";
  fs::create_directory(one);
  fs::create_directory(two);
  // Makes tuskel-2 a run directory without a result file. It is the newer one, so a choice by time
  // alone would take it.
  WriteText(two / "instrumented_1.o", "an object file, no launch");
  const auto now = fs::file_time_type::clock::now();
  // Times are set explicitly, because two directories made one after the other can get the same
  // time stamp.
  fs::last_write_time(one, now - std::chrono::hours(1));
  fs::last_write_time(two, now);
  RunResult r = Tuskel("report", {}, cwd.path());
  // Neither directory holds result files yet, so the command must fail and ask for a directory.
  EXPECT_TRUE(r.Exited(1));
  EXPECT_EQ(r.err,
            "tuskel report: no tuskel-N directory here holds result files; name the data "
            "directory\n");

  WriteResult(one / "first_0.bin", {{0, 1}});
  // Adding a file to a directory updates its modification time. Setting it back keeps tuskel-1 the
  // older one, so reading it proves that the newer run was passed over for lack of result files.
  fs::last_write_time(one, now - std::chrono::hours(1));
  r = Tuskel("report", {"--csv"}, cwd.path());
  ASSERT_TRUE(r.Exited(0)) << r.err;
  // The directory column has the relative name tuskel-1, as the run was found from the working
  // directory and not given as a path.
  EXPECT_NE(r.out.find("first,0,first_0.bin,16777216,1,1,1,tuskel-1,0"), std::string::npos)
      << r.out;
}

// In a directory others may write into, such as /tmp, anyone can put a newer tuskel-N
// there, or a link of that name; the run read without a name is one of the user's own.
TEST(ReportRuns, WithoutADirectoryANewerRunOfSomeoneElseIsPassedOver) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand a directory to another uid";
  // chown takes a number, so no user of this id needs to exist.
  constexpr uid_t kOtherUid = 12345;
  TempDir cwd;
  const fs::path mine = fs::path(cwd.path()) / "tuskel-1";
  const fs::path theirs = fs::path(cwd.path()) / "tuskel-2";
  const fs::path their_link = fs::path(cwd.path()) / "tuskel-3";
  fs::create_directory(mine);
  fs::create_directory(theirs);
  WriteResult(mine / "mine_0.bin", {{0, 1}});
  // A valid result file: the directory has to be passed over because of its owner, not because it
  // is empty.
  WriteResult(theirs / "forged_0.bin", {{0, 7}});
  // The link has the highest number and leads to the other user's directory, so it covers the case
  // of a link in place of a real directory.
  fs::create_symlink(theirs, their_link);
  // Ownership changes after the file and the link are in place. The assertions matter: were the
  // call to fail, the directory would still be the user's own and the newest.
  ASSERT_EQ(chown(theirs.c_str(), kOtherUid, kOtherUid), 0);
  // lchown changes the link itself; chown would follow it and change the directory behind it.
  ASSERT_EQ(lchown(their_link.c_str(), kOtherUid, kOtherUid), 0);
  const auto now = fs::file_time_type::clock::now();
  // The user's own run is made an hour older, so that it is chosen by owner and cannot win by
  // time.
  fs::last_write_time(mine, now - std::chrono::hours(1));
  fs::last_write_time(theirs, now);
  RunResult r = Tuskel("report", {"--csv"}, cwd.path());
  ASSERT_TRUE(r.Exited(0)) << r.err;
  // The whole output is compared, so a row from forged_0.bin beside the expected one would also
  // fail.
  EXPECT_EQ(SplitLines(r.out),
            std::vector<std::string>({"kernel,launch,file,bytes,nonzero,sum,max,directory,all_zero",
                                      "mine,0,mine_0.bin,16777216,1,1,1,tuskel-1,0"}));
}

}  // namespace
}  // namespace test
}  // namespace tuskel
