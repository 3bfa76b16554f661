// tuskel report on a hand-made data directory whose sums, maxima and hottest counters
// are known, in every output form, and its errors.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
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

// The quote has to be doubled in CSV and escaped in JSON, and all four special characters become
// entities in HTML. The name holds no slash, so it can also serve as a file name in the data
// directory.
const char kOddName[] = "q\"<&>";  // a kernel name that needs escaping everywhere

// Two launches of k_alpha, one of beta whose sum needs 65 bits, an all-zero kernel with
// an awkward name, a result file of the wrong size, a directory with a result's name,
// and three files that are not results.
class ReportFixture : public ::testing::Test {
 protected:
  // GoogleTest calls this once before the first test of the suite, so the tests share one
  // directory. They only read it: a changed or added file would alter the exact rows the other
  // tests expect.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    fs::path d = dir_->path();
    // The pairs are counter index and value. This launch has 3 non-zero counters, the sum 5 + 100
    // + 7 = 112 and the maximum 100.
    WriteResult(d / "k_alpha_0.bin", {{3, 5}, {10, 100}, {2000000, 7}}, Layout::kWhole);
    // Indexes 3 and 10 occur in launch 0 too, so a per-kernel view has to add across launches: 5 +
    // 1 = 6 and 100 + 1 = 101. The launch numbers 0 and 2 leave a gap, which is no problem to be
    // reported.
    WriteResult(d / "k_alpha_2.bin", {{3, 1}, {10, 1}, {11, 50}}, Layout::kWhole);
    // The largest 64-bit value plus 1 is 2^64, which would wrap to 0 in a 64-bit sum.
    WriteResult(d / "beta_1.bin", {{0, 0xffffffffffffffffull}, {1, 1}}, Layout::kWhole);
    // No pairs still gives a file of the full size, with zeros in it, so it counts as a valid
    // launch and not as a problem.
    WriteResult(d / (std::string(kOddName) + "_5.bin"), {}, Layout::kWhole);
    // The name is that of a result but the size is not 16777216 bytes, so the file must end up
    // among the problems.
    WriteText(d / "gamma_3.bin", std::string(100, 'x'));
    fs::create_directory(d / "sub_7.bin");
    // The leading zero keeps this from being launch 1 of k_alpha. It belongs with the other files,
    // not with the problems.
    WriteText(d / "k_alpha_01.bin", "not a launch number");
    WriteText(d / "object_123.o", "object");
    WriteText(d / "notes.txt", "notes");
  }
  static void TearDownTestSuite() {
    delete dir_;
    // The pointer is static and outlives the suite, so it is cleared to leave nothing dangling.
    dir_ = nullptr;
  }
  // Puts the program and its subcommand in front of the arguments, so a test gives only what
  // follows "report".
  static RunResult Report(std::vector<std::string> args) {
    args.insert(args.begin(), {BinPath("tuskel"), "report"});
    // The qualification is needed: inside a class derived from testing::Test, a plain Run would
    // name GoogleTest's own private member function.
    return tuskel::test::Run(args);
  }
  static std::string Dir() { return dir_->path(); }

  // Static because GoogleTest makes a new fixture object for each test, while the directory has to
  // last for the whole suite.
  static TempDir* dir_;
};
TempDir* ReportFixture::dir_ = nullptr;

// Flattens each launch to one string, so that a single comparison checks all fields and the order
// of the launches. Numbers are taken as their JSON text, since a sum such as 2^64 fits no 64-bit
// integer.
std::vector<std::string> LaunchRows(const Json& kernel) {
  std::vector<std::string> rows;
  for (const auto& l : kernel["launches"].items) {
    rows.push_back(l["kernel"].Str() + "|" + l["launch"].text + "|" + l["file"].Str() + "|" +
                   l["bytes"].text + "|" + l["nonzero"].text + "|" + l["sum"].text + "|" +
                   l["max"].text);
  }
  return rows;
}

// Gives the hottest counters as "index=value" in the order of the report, so a comparison also
// checks the ranking.
std::vector<std::string> TopRows(const Json& kernel) {
  std::vector<std::string> rows;
  for (const auto& t : kernel["top"].items) rows.push_back(t["index"].text + "=" + t["value"].text);
  return rows;
}

TEST_F(ReportFixture, JsonHoldsTheSumsMaximaAndHottestCounters) {
  RunResult r = Report({Dir(), "--json"});
  ASSERT_TRUE(r.Exited(0)) << r.err;
  Json doc = JsonParser::Parse(r.out);
  EXPECT_EQ(doc["word_size"].U64(), 8u);
  const Json& kernels = doc["kernels"];
  ASSERT_EQ(kernels.size(), 3u);

  // Ordered by total: beta's 2^64 before k_alpha's 164 before the all-zero kernel.
  EXPECT_EQ(kernels[0]["name"].Str(), "beta");
  // 2^64 - 1 plus 1, written out in full. Rounding to a double or wrapping at 64 bits would show
  // here or in the launch's sum and maximum below.
  EXPECT_EQ(kernels[0]["total"].text, "18446744073709551616");
  EXPECT_EQ(LaunchRows(kernels[0]), std::vector<std::string>({"beta|1|beta_1.bin|16777216|2|"
                                                              "18446744073709551616|"
                                                              "18446744073709551615"}));
  EXPECT_EQ(TopRows(kernels[0]), std::vector<std::string>({"0=18446744073709551615", "1=1"}));

  EXPECT_EQ(kernels[1]["name"].Str(), "k_alpha");
  EXPECT_EQ(kernels[1]["total"].text, "164");
  // Distinct indexes over both launches: 3, 10, 11 and 2000000. Adding the launches' own counts
  // would give 3 + 3 = 6.
  EXPECT_EQ(kernels[1]["nonzero"].U64(), 4u);
  EXPECT_EQ(LaunchRows(kernels[1]),
            std::vector<std::string>({"k_alpha|0|k_alpha_0.bin|16777216|3|112|100",
                                      "k_alpha|2|k_alpha_2.bin|16777216|3|52|50"}));
  // Values are added over the launches before they are ranked. Index 3 comes last with 5 + 1 = 6,
  // below the 7 that index 2000000 has from a single launch.
  EXPECT_EQ(TopRows(kernels[1]), std::vector<std::string>({"10=101", "11=50", "2000000=7", "3=6"}));

  EXPECT_EQ(kernels[2]["name"].Str(), kOddName);
  EXPECT_EQ(LaunchRows(kernels[2]), std::vector<std::string>({std::string(kOddName) + "|5|" +
                                                              kOddName + "_5.bin|16777216|0|0|0"}));
  // Counters that are zero are not ranked, so this kernel has a launch row but an empty list.
  EXPECT_EQ(kernels[2]["top"].size(), 0u);

  // Unusable files are listed here while the exit status stays 0, because other files could be
  // read.
  const Json& problems = doc["problems"];
  ASSERT_EQ(problems.size(), 2u);
  EXPECT_EQ(problems[0]["file"].Str(), "gamma_3.bin");
  EXPECT_NE(problems[0]["problem"].Str().find("size 100 bytes"), std::string::npos);
  EXPECT_EQ(problems[1]["file"].Str(), "sub_7.bin");
  // The order counts in this comparison: the names come back sorted, not in the order in which the
  // fixture wrote them.
  std::vector<std::string> others;
  for (const auto& o : doc["other_files"].items) others.push_back(o.Str());
  EXPECT_EQ(others, std::vector<std::string>({"k_alpha_01.bin", "notes.txt", "object_123.o"}));
}

TEST_F(ReportFixture, WordSizeAndTopCountersChangeHowCountersAreRead) {
  // The options stand before the directory here and after it in the other tests, so both orders
  // are covered.
  RunResult r = Report({"--word-size", "4", "--top-counters", "3", "--json", Dir()});
  ASSERT_TRUE(r.Exited(0)) << r.err;
  Json doc = JsonParser::Parse(r.out);
  EXPECT_EQ(doc["word_size"].U64(), 4u);
  const Json& kernels = doc["kernels"];
  ASSERT_EQ(kernels.size(), 3u);
  // Each 8-byte word is two 4-byte words, the low half first.
  EXPECT_EQ(kernels[0]["name"].Str(), "beta");
  // The first word splits into two halves of 4294967295 and the 1 lands at index 2, its high half
  // being zero. That makes 3 non-zero counters and the sum 2 * 4294967295 + 1 = 8589934591.
  EXPECT_EQ(LaunchRows(kernels[0]),
            std::vector<std::string>({"beta|1|beta_1.bin|16777216|3|8589934591|4294967295"}));
  // Indexes 0 and 1 have equal values, and the lower index comes first.
  EXPECT_EQ(TopRows(kernels[0]), std::vector<std::string>({"0=4294967295", "1=4294967295", "2=1"}));
  // The indexes double with the halved word size: 10 becomes 20, 11 becomes 22 and 2000000 becomes
  // 4000000. The fourth counter, 6=6, is cut off by the limit of 3.
  EXPECT_EQ(TopRows(kernels[1]), std::vector<std::string>({"20=101", "22=50", "4000000=7"}));
}

// Splits at runs of white space, so the table checks do not depend on column widths or alignment.
std::vector<std::string> Tokens(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> tokens;
  std::string t;
  while (in >> t) tokens.push_back(t);
  return tokens;
}

TEST_F(ReportFixture, TablesListKernelsLaunchesHottestCountersAndProblems) {
  RunResult r = Report({Dir()});
  ASSERT_TRUE(r.Exited(0)) << r.err;
  std::vector<std::vector<std::string>> rows;
  for (const auto& line : SplitLines(r.out)) rows.push_back(Tokens(line));
  // Returns the position of the first row whose cells all match, or -1. Callers use it both to
  // show that a row exists and to compare the order of two rows.
  auto find = [&rows](const std::vector<std::string>& wanted) {
    for (size_t i = 0; i < rows.size(); ++i) {
      if (rows[i] == wanted) return static_cast<long>(i);
    }
    return -1L;
  };
  // The cells are name, launches, distinct non-zero counters and total. Beta has one launch with 2
  // such counters, k_alpha two launches with 4 between them.
  long beta = find({"beta", "1", "2", "18446744073709551616"});
  long alpha = find({"k_alpha", "2", "4", "164"});
  EXPECT_GE(beta, 0) << r.out;
  EXPECT_GT(alpha, beta) << "kernels are ordered by total\n" << r.out;
  EXPECT_GE(find({"k_alpha", "0", "k_alpha_0.bin", "16777216", "3", "112", "100"}), 0) << r.out;
  EXPECT_GE(find({"k_alpha", "2", "k_alpha_2.bin", "16777216", "3", "52", "50"}), 0) << r.out;
  EXPECT_GE(find({"k_alpha", "1", "10", "101"}), 0) << r.out;  // rank 1 is index 10
  // The last of k_alpha's four counters: rank 4 is index 3 with the total 6.
  EXPECT_GE(find({"k_alpha", "4", "3", "6"}), 0) << r.out;
  EXPECT_GE(find({"gamma_3.bin:", "size", "100", "bytes,", "expected", "16777216"}), 0) << r.out;
}

TEST_F(ReportFixture, CsvHasOneRowPerLaunchAndProblemsOnStandardError) {
  RunResult r = Report({Dir(), "--csv"});
  ASSERT_TRUE(r.Exited(0)) << r.err;
  // The whole output is compared, so a stray line or a changed column order fails. The quote in
  // the odd name is doubled and the field put in quotes, while the directory is expected just as
  // it was given.
  EXPECT_EQ(r.out,
            "kernel,launch,file,bytes,nonzero,sum,max,directory,all_zero\n"
            "beta,1,beta_1.bin,16777216,2,18446744073709551616,18446744073709551615," +
                Dir() +
                ",0\n"
                "k_alpha,0,k_alpha_0.bin,16777216,3,112,100," +
                Dir() +
                ",0\n"
                "k_alpha,2,k_alpha_2.bin,16777216,3,52,50," +
                Dir() +
                ",0\n"
                "\"q\"\"<&>\",5,\"q\"\"<&>_5.bin\",16777216,0,0,0," +
                Dir() + ",1\n");
  // Problems go to standard error, which keeps standard output readable as plain CSV.
  EXPECT_EQ(SplitLines(r.err), std::vector<std::string>(
                                   {"tuskel report: gamma_3.bin: size 100 bytes, expected 16777216",
                                    "tuskel report: sub_7.bin: not a regular file"}));
}

// A name that breaks the line (a kernel name may hold any byte but "/") must stay inside
// its field, or a CSV reader would see a row of its own.
TEST(Report, CsvQuotesKernelNamesThatBreakTheLine) {
  TempDir dir;
  const fs::path d = dir.path();
  // The values 3, 2 and 1 give the kernels falling totals, which fixes the order of the expected
  // rows.
  WriteResult(d / "two\nlines_0.bin", {{0, 3}}, Layout::kWhole);
  WriteResult(d / "carriage\rreturn_1.bin", {{0, 2}}, Layout::kWhole);
  WriteResult(d / "plain_2.bin", {{0, 1}}, Layout::kWhole);
  RunResult r = tuskel::test::Run({BinPath("tuskel"), "report", dir.path(), "--csv"});
  ASSERT_TRUE(r.Exited(0)) << r.err;
  const std::string in_dir = "," + dir.path() + ",0\n";
  EXPECT_EQ(r.out,
            "kernel,launch,file,bytes,nonzero,sum,max,directory,all_zero\n"
            "\"two\nlines\",0,\"two\nlines_0.bin\",16777216,1,3,3" +
                in_dir + "\"carriage\rreturn\",1,\"carriage\rreturn_1.bin\",16777216,1,2,2" +
                in_dir + "plain,2,plain_2.bin,16777216,1,1,1" + in_dir);
}

// The search resumes one character after each hit, so overlapping matches would be counted too.
// The tags searched for here cannot overlap themselves.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(ReportFixture, HtmlIsOneSelfContainedPageWithAHeatStripPerKernel) {
  // The page goes to a directory of its own, because the fixture's directory is shared and its
  // list of other files is checked exactly.
  TempDir out;
  std::string page_path = out.path() + "/report.html";
  RunResult r = Report({Dir(), "--json", "--html", page_path});
  ASSERT_TRUE(r.Exited(0)) << r.err;
  EXPECT_EQ(JsonParser::Parse(r.out)["kernels"].size(), 3u);  // stdout still has the JSON
  std::string page = ReadFileText(page_path);
  ASSERT_FALSE(page.empty());
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u);
  EXPECT_NE(page.find("</html>"), std::string::npos);
  // Anything that could load or link to an outside resource is ruled out. The bare "//" also
  // covers addresses without a scheme.
  for (const char* outside : {"http:", "https:", "//", "src=", "href=", "url(", "@import",
                              "<script", "<link", "<img", "<iframe"}) {
    EXPECT_EQ(page.find(outside), std::string::npos) << outside;
  }
  EXPECT_EQ(page.find(kOddName), std::string::npos) << "names are escaped";
  EXPECT_NE(page.find("q&quot;&lt;&amp;&gt;"), std::string::npos);

  // One strip per kernel, in report order: beta spans counters 0-1 (2 bins), k_alpha
  // 0-2000000 (200 bins), the all-zero kernel one grey bin.
  const std::string strip = "<svg class=\"strip\"";
  ASSERT_EQ(Count(page, strip), 3u);
  // Each slice runs from a strip's opening tag to the next closing svg tag, so its rectangles are
  // counted apart from those of the other strips.
  std::vector<size_t> rects;
  for (size_t at = page.find(strip); at != std::string::npos; at = page.find(strip, at + 1)) {
    rects.push_back(Count(page.substr(at, page.find("</svg>", at) - at), "<rect"));
  }
  EXPECT_EQ(rects, std::vector<size_t>({2, 200, 1}));
  // With two bins for two counters, a bin covers a single index, and its title shows the exact
  // 64-bit value.
  EXPECT_NE(page.find("<title>counters 0: 18446744073709551615</title>"), std::string::npos);
}

TEST(Report, ErrorsAreOneLineAndANonZeroStatus) {
  // The first directory holds no result name and the second only a result of the wrong size. The
  // third is valid, so the cases that use it fail through their other arguments.
  TempDir strays, wrong_size, out;
  WriteText(fs::path(strays.path()) / "object_1.o", "object");
  WriteText(fs::path(wrong_size.path()) / "k_0.bin", "short");
  WriteResult(fs::path(out.path()) / "k_0.bin", {{1, 1}}, Layout::kWhole);
  // Status 1 stands for data that cannot be read or output that cannot be written, status 2 for a
  // wrong command line. The last case spells one directory in two ways, so comparing the argument
  // strings would not find it.
  const struct {
    std::vector<std::string> args;
    int status;
    const char* message_part;
  } kCases[] = {
      {{out.path() + "/missing"}, 1, "no such directory"},
      {{strays.path()}, 1, "no usable result files"},
      {{wrong_size.path()}, 1, "k_0.bin: size 5 bytes"},
      {{out.path(), "--html", "/nonexistent-dir/page.html"}, 1, "cannot write"},
      {{out.path(), "--word-size", "3"}, 2, "--word-size must be 4 or 8"},
      {{out.path(), "--top", "-1"}, 2, "--top must be a count"},
      {{out.path(), "--top-counters", "x"}, 2, "--top-counters must be a count"},
      {{out.path(), "--csv=launches"}, 2, "--csv takes no value or 'kernels'"},
      {{out.path(), "--json", "--csv"}, 2, "exclude each other"},
      {{out.path(), "--bogus"}, 2, "unknown option '--bogus'"},
      {{out.path(), "--html"}, 2, "needs a value"},
      {{out.path(), out.path() + "/."}, 2, "are the same directory"},
  };
  for (const auto& c : kCases) {
    std::vector<std::string> argv = {BinPath("tuskel"), "report"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RunResult r = tuskel::test::Run(argv);
    std::string label = c.args.back();
    EXPECT_TRUE(r.Exited(c.status)) << label << ": " << r.exit_code << " " << r.err;
    std::vector<std::string> lines = SplitLines(r.err);
    ASSERT_FALSE(lines.empty()) << label;
    EXPECT_NE(r.err.find(c.message_part), std::string::npos) << label << ": " << r.err;
    for (const auto& line : lines) EXPECT_EQ(line.rfind("tuskel report: ", 0), 0u) << line;
    // A usage error is exactly one line. Status 1 may have more, as unusable files can be named
    // besides the final error.
    if (c.status == 2) {
      EXPECT_EQ(lines.size(), 1u) << r.err;
    }
  }
}

TEST(Report, WithoutADirectoryReadsTheNewestRun) {
  TempDir cwd;
  fs::path one = fs::path(cwd.path()) / "tuskel-1", two = fs::path(cwd.path()) / "tuskel-2";
  // Run while the working directory is still empty, to see the error for having no run at all.
  RunResult none = tuskel::test::Run({BinPath("tuskel"), "report"}, {{}, cwd.path(), ""});
  EXPECT_TRUE(none.Exited(1));
  EXPECT_NE(none.err.find("no tuskel-N directory"), std::string::npos) << none.err;

  fs::create_directory(one);
  fs::create_directory(two);
  WriteResult(one / "first_0.bin", {{0, 1}}, Layout::kWhole);
  WriteResult(two / "second_0.bin", {{0, 1}}, Layout::kWhole);
  fs::create_directory(fs::path(cwd.path()) / "tuskel-9x");  // not a run's name
  auto now = fs::file_time_type::clock::now();
  // The times are set by hand, since directories made so close together could get equal ones. This
  // has to follow the writing of the results, because adding a file updates its directory's time.
  fs::last_write_time(one, now - std::chrono::hours(2));
  fs::last_write_time(two, now - std::chrono::hours(1));
  // The directory with the unsuitable name is made the newest, so a choice by time alone would
  // pick it and fail.
  fs::last_write_time(fs::path(cwd.path()) / "tuskel-9x", now);
  RunResult r = tuskel::test::Run({BinPath("tuskel"), "report", "--csv"}, {{}, cwd.path(), ""});
  ASSERT_TRUE(r.Exited(0)) << r.err;
  EXPECT_NE(r.out.find("second,0,second_0.bin"), std::string::npos) << r.out;

  // Newest is the one written last, not the highest number: tuskel-1 may be reused.
  fs::last_write_time(one, now);
  r = tuskel::test::Run({BinPath("tuskel"), "report", "--csv"}, {{}, cwd.path(), ""});
  ASSERT_TRUE(r.Exited(0)) << r.err;
  EXPECT_NE(r.out.find("first,0,first_0.bin"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace test
}  // namespace tuskel
