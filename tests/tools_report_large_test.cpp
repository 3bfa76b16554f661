// The HTML page of large runs stays small: 100,000 launches of five kernels, and a run of
// many kernels. The runs are hand-made from hard links: each kernel's launches share 100
// files of known totals, so a launch costs a directory entry, not a 16 MiB file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/tools_data.h"

namespace tuskel {
namespace test {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kPageLimit = 2000000;

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string Between(const std::string& text, const std::string& begin, const std::string& end) {
  const size_t at = text.find(begin);
  if (at == std::string::npos) return "";
  const size_t stop = text.find(end, at + begin.size());
  return stop == std::string::npos ? "" : text.substr(at, stop + end.size() - at);
}

// The cells of the first data row of the table that starts with begin.
std::vector<std::string> FirstRow(const std::string& table) {
  std::vector<std::string> cells;
  const std::string rows = Between(table, "</th></tr>\n<tr>", "</tr>");
  const std::regex cell("<td[^>]*>([^<]*)</td>");
  for (std::sregex_iterator it(rows.begin(), rows.end(), cell), end; it != end; ++it) {
    cells.push_back((*it)[1].str());
  }
  return cells;
}

// tuskel report DIR --html PAGE, its tables thrown away; the page.
std::string Page(const std::string& dir, const std::string& page) {
  RunResult r = Run({"sh", "-c", "exec \"$0\" \"$@\" >/dev/null", BinPath("tuskel"), "report", dir,
                     "--html", page});
  EXPECT_TRUE(r.Exited(0)) << Describe(r);
  return ReadFileText(page);
}

// Launch n of kernel k (k from 1) has the total (n % 100 + 1) * k, in counter n % 7.
void MakeLargeRun(const fs::path& sources, const fs::path& run, int kernels, int launches) {
  fs::create_directories(sources);
  fs::create_directories(run);
  for (int k = 1; k <= kernels; ++k) {
    const std::string name = "kernel" + std::to_string(k);
    for (int v = 0; v < 100; ++v) {
      WriteResult(sources / (name + "_" + std::to_string(v)),
                  {{static_cast<uint64_t>(v % 7), static_cast<uint64_t>((v + 1) * k)}});
    }
    for (int n = 0; n < launches; ++n) {
      const fs::path source = sources / (name + "_" + std::to_string(n % 100));
      const fs::path launch = run / (name + "_" + std::to_string(n) + ".bin");
      ASSERT_EQ(link(source.c_str(), launch.c_str()), 0) << launch;
    }
  }
}

TEST(LargeRunPage, HundredThousandLaunchesMakeASmallPageOfTheirDistribution) {
  TempDir dir;
  const fs::path run = fs::path(dir.path()) / "run";
  MakeLargeRun(fs::path(dir.path()) / "sources", run, 5, 20000);
  const std::string page = Page(run.string(), dir.path() + "/page.html");
  ASSERT_NE(page.find("</html>"), std::string::npos);
  EXPECT_LE(page.size(), kPageLimit);
  EXPECT_EQ(page.find("<script"), std::string::npos);

  // kernel5 is the hottest: totals 5 to 500, each 200 times.
  const std::string hot =
      Between(page, "<section class=\"kernel\">\n<h2>kernel5</h2>", "</section>");
  ASSERT_FALSE(hot.empty());
  EXPECT_NE(hot.find("20000 launches, total 5050000"), std::string::npos);
  EXPECT_EQ(FirstRow(Between(hot, "<table class=\"distribution\">", "</table>")),
            std::vector<std::string>({"20000", "252.50", "5", "250", "450", "495", "500"}));
  // Its ten highest launches, each a launch of total 500, and a word on the rest.
  const std::string highest = Between(hot, "<h3>The 10 highest launches</h3>", "</table>");
  EXPECT_EQ(Count(highest, "<tr><td"), 10u) << highest;
  EXPECT_EQ(Count(highest, "<td class=\"n\">500</td><td class=\"n\">500</td>"), 10u) << highest;
  EXPECT_NE(hot.find("19990 more launches are not listed here"), std::string::npos);
  // The chart draws columns and its ten highest points, not a point per launch.
  const std::string chart = Between(hot, "<svg class=\"chart launches\"", "</svg>");
  EXPECT_EQ(Count(chart, "<circle"), 10u);
  EXPECT_EQ(Count(chart, "<polyline"), 2u);

  // The page says what it left out and how to get it.
  const std::string left_out = Between(page, "<div class=\"left-out\">", "</div>");
  EXPECT_NE(left_out.find("99950 launches of 5 kernels"), std::string::npos) << left_out;
  EXPECT_NE(left_out.find("--kernel REGEX"), std::string::npos);
  EXPECT_NE(left_out.find("--sqlite FILE"), std::string::npos);
  EXPECT_EQ(Count(page, "<section class=\"kernel\">"), 5u);
}

TEST(LargeRunPage, ManyKernelsGetSectionsAndRowsUpToTheirLimits) {
  TempDir dir;
  const fs::path run = fs::path(dir.path()) / "run";
  fs::create_directories(run);
  for (int k = 1; k <= 300; ++k) {
    WriteResult(run / ("k" + std::to_string(k) + "_0.bin"), {{0, static_cast<uint64_t>(k)}});
  }
  const std::string page = Page(run.string(), dir.path() + "/page.html");
  EXPECT_LE(page.size(), kPageLimit);
  EXPECT_EQ(Count(page, "<section class=\"kernel\">"), 20u);
  // The hottest first: k300 to k281 have sections, k280 has none.
  EXPECT_NE(page.find("<section class=\"kernel\">\n<h2>k281</h2>"), std::string::npos);
  EXPECT_EQ(page.find("<section class=\"kernel\">\n<h2>k280</h2>"), std::string::npos);
  const std::string left_out = Between(page, "<div class=\"left-out\">", "</div>");
  EXPECT_NE(left_out.find("the sections of 280 kernels"), std::string::npos) << left_out;
  EXPECT_NE(left_out.find("200 kernels from the kernels' table"), std::string::npos) << left_out;
  EXPECT_EQ(Count(Between(page, "<h2>Kernels</h2>", "</table>"), "<tr><td>"), 100u);
}

}  // namespace
}  // namespace test
}  // namespace tuskel
