// tuskel report --html over two hand-made runs: one self-contained page whose heat
// strips have labelled axes and a colour scale with the counts of its colours, a chart
// of each kernel's total per launch, a bar chart of the kernels' totals, and the
// all-zero launches marked.
#include <gtest/gtest.h>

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

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The text from the first `begin` on to the `end` after it, end included.
std::string Between(const std::string& text, const std::string& begin, const std::string& end,
                    size_t from = 0) {
  size_t at = text.find(begin, from);
  if (at == std::string::npos) return "";
  size_t stop = text.find(end, at);
  return stop == std::string::npos ? "" : text.substr(at, stop + end.size() - at);
}

std::vector<std::string> Matches(const std::string& text, const std::string& pattern) {
  std::vector<std::string> found;
  const std::regex re(pattern);
  for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) {
    found.push_back(it->size() > 1 ? (*it)[1].str() : it->str());
  }
  return found;
}

class HtmlPage : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path r0 = fs::path(root_.path()) / "r0", r1 = fs::path(root_.path()) / "r1";
    fs::create_directory(r0);
    fs::create_directory(r1);
    // hot: counters 0 to 999, launches 0, 1 and 4 in r0 and 0 in r1; total 181.
    WriteResult(r0 / "hot_0.bin", {{0, 1}, {999, 100}});
    WriteResult(r0 / "hot_1.bin", {{500, 10}});
    WriteResult(r0 / "hot_4.bin", {{0, 29}, {1, 1}});
    WriteResult(r1 / "hot_0.bin", {{2, 40}});
    WriteResult(r1 / "mid_2.bin", {{0, 90}});
    WriteResult(r0 / "cold_0.bin", {});
    const std::string page = root_.path() + "/page.html";
    RunResult r = Tuskel("report", {r0.string(), r1.string(), "--html", page});
    ASSERT_TRUE(r.Exited(0)) << r.err;
    page_ = ReadFileText(page);
    ASSERT_NE(page_.find("</html>"), std::string::npos);
  }
  // A kernel's section of the page.
  std::string Section(const std::string& name) const {
    return Between(page_, "<section class=\"kernel\">\n<h2>" + name + "</h2>", "</section>");
  }
  TempDir root_;
  std::string page_;
};

TEST_F(HtmlPage, IsOneSelfContainedFile) {
  EXPECT_EQ(page_.find("<script"), std::string::npos);
  EXPECT_EQ(page_.find("http"), std::string::npos);
  for (const char* outside : {"src=", "href=", "url(", "@import", "<link", "<img", "<iframe"}) {
    EXPECT_EQ(page_.find(outside), std::string::npos) << outside;
  }
}

TEST_F(HtmlPage, HeatStripsHaveAxesAndAColourScaleOfTheirCounts) {
  const std::string hot = Section("hot");
  ASSERT_FALSE(hot.empty()) << page_;
  const std::string strip = Between(hot, "<svg class=\"strip\"", "</svg>");
  EXPECT_EQ(Count(strip, "<rect"), 200u);
  EXPECT_EQ(Matches(Between(hot, "<div class=\"axis\">", "</div>"), "<span>([0-9]+)</span>"),
            std::vector<std::string>({"0", "250", "500", "750", "999"}));
  EXPECT_NE(hot.find("<div class=\"x-title\">counter index</div>"), std::string::npos);
  EXPECT_NE(hot.find("<div class=\"y-title\">count: colour</div>"), std::string::npos);

  // The scale: zero in grey, then counts from 1 to the hottest bin's, each with the
  // colour that the strip gives that count.
  const std::string legend = Between(hot, "<div class=\"legend\">", "</div>");
  EXPECT_NE(legend.find("count per bin"), std::string::npos) << legend;
  const std::vector<std::string> swatches =
      Matches(legend, "background:(#[0-9a-f]{6})\"></span>[0-9]+");
  const std::vector<std::string> counts = Matches(legend, "</span>([0-9]+)");
  ASSERT_EQ(swatches.size(), counts.size());
  ASSERT_GE(counts.size(), 3u) << legend;
  EXPECT_EQ(counts.front(), "0");
  EXPECT_EQ(counts[1], "1");
  EXPECT_EQ(counts.back(), "100");  // counters 995-999 of the last bin
  for (size_t i = 1; i < counts.size(); ++i) {
    EXPECT_LT(std::stoull(counts[i - 1]), std::stoull(counts[i])) << legend;
  }
  const std::string hottest_rect = Between(strip, "<rect x=\"199\"", "</rect>");
  EXPECT_NE(hottest_rect.find("fill=\"" + swatches.back() + "\""), std::string::npos)
      << hottest_rect << "\n"
      << legend;
  EXPECT_NE(hottest_rect.find("<title>counters 995&#8211;999: 100</title>"), std::string::npos);
  const std::string warm_rect = Between(strip, "<rect x=\"100\"", "</rect>");  // 500-504: 10
  EXPECT_NE(warm_rect.find("<title>counters 500&#8211;504: 10</title>"), std::string::npos);
  const std::string empty_rect = Between(strip, "<rect x=\"50\"", "</rect>");
  EXPECT_NE(empty_rect.find("fill=\"" + swatches.front() + "\""), std::string::npos) << empty_rect;
}

// When the strip's span is no multiple of its bins, the bins are unequal by one index.
// Each bin's title must name exactly the counters whose counts it holds, and the axis
// the first counter of its bins.
TEST(HtmlHeatStrip, BinTitlesNameTheCountersTheirCountsComeFrom) {
  TempDir dir;
  const fs::path run = fs::path(dir.path()) / "run";
  fs::create_directory(run);
  // Span 250 over 200 bins.
  const Counters counters = {{1, 5}, {62, 7}, {63, 9}, {187, 11}, {188, 13}, {249, 1}};
  WriteResult(run / "k_0.bin", counters);
  const std::string page = dir.path() + "/page.html";
  RunResult r = Tuskel("report", {run.string(), "--html", page});
  ASSERT_TRUE(r.Exited(0)) << r.err;
  const std::string html = ReadFileText(page);
  const std::string strip = Between(html, "<svg class=\"strip\"", "</svg>");
  const std::regex title("<title>counters ([0-9]+)(?:&#8211;([0-9]+))?: ([0-9]+)</title>");
  uint64_t next = 0;
  std::vector<uint64_t> firsts;
  for (std::sregex_iterator it(strip.begin(), strip.end(), title), end; it != end; ++it) {
    const uint64_t first = std::stoull((*it)[1].str());
    const uint64_t last = (*it)[2].matched ? std::stoull((*it)[2].str()) : first;
    EXPECT_EQ(first, next) << it->str();
    uint64_t sum = 0;
    for (const auto& [index, value] : counters) {
      if (index >= first && index <= last) sum += value;
    }
    EXPECT_EQ((*it)[3].str(), std::to_string(sum)) << it->str();
    firsts.push_back(first);
    next = last + 1;
  }
  EXPECT_EQ(next, 250u);
  ASSERT_EQ(firsts.size(), 200u);
  // Bins 50, 100 and 150 start at counters 62.5, 125 and 187.5 rounded up.
  EXPECT_EQ(firsts[50], 63u);
  EXPECT_EQ(firsts[150], 188u);
  EXPECT_EQ(Matches(Between(html, "<div class=\"axis\">", "</div>"), "<span>([0-9]+)</span>"),
            std::vector<std::string>({"0", "63", "125", "188", "249"}));
}

TEST_F(HtmlPage, EveryKernelHasAChartOfItsTotalPerLaunch) {
  EXPECT_EQ(Count(page_, "<svg class=\"chart launches\""), 3u);
  const std::string chart = Between(Section("hot"), "<svg class=\"chart launches\"", "</svg>");
  EXPECT_NE(chart.find(">launch number</text>"), std::string::npos);
  EXPECT_NE(chart.find(">total</text>"), std::string::npos);
  std::vector<std::string> points = Matches(chart, "<title>(launch [^<]*)</title>");
  for (auto& p : points) p = std::regex_replace(p, std::regex(" in [^:]*/(r[01]):"), " in $1:");
  EXPECT_EQ(points, std::vector<std::string>({"launch 0 in r0: 101", "launch 1 in r0: 10",
                                              "launch 4 in r0: 30", "launch 0 in r1: 40"}));
  // The x axis runs from the first launch number to the last, the y axis from 0 to the
  // largest total.
  EXPECT_EQ(Matches(chart, "text-anchor=\"middle\">([0-9]+)</text>"),
            std::vector<std::string>({"0", "2", "4"}));
  EXPECT_EQ(Matches(chart, "text-anchor=\"end\">([0-9]+)</text>"),
            std::vector<std::string>({"0", "50", "101"}));
  // Launch 0 of r0, the largest total, is drawn at the top of the plot, launch 4 at the
  // right end.
  EXPECT_NE(chart.find("<circle cx=\"70.0\" cy=\"12.0\""), std::string::npos) << chart;
  EXPECT_NE(chart.find("<circle cx=\"620.0\""), std::string::npos) << chart;
}

TEST_F(HtmlPage, OneBarChartComparesTheKernelsTotals) {
  ASSERT_EQ(Count(page_, "<svg class=\"chart totals\""), 1u);
  const std::string chart = Between(page_, "<svg class=\"chart totals\"", "</svg>");
  EXPECT_EQ(Matches(chart, "<g><title>([^<]*)</title>"),
            std::vector<std::string>({"hot: 181", "mid: 90", "cold: 0"}));
  // Bars in proportion to the totals: 181 the full 420, 90 nearly half, 0 none.
  EXPECT_EQ(Matches(chart, "<rect class=\"bar\"[^>]* width=\"([0-9.]+)\""),
            std::vector<std::string>({"420.0", "208.8", "0.0"}));
  EXPECT_NE(chart.find(">total count</text>"), std::string::npos);
}

TEST_F(HtmlPage, AllZeroLaunchesAreMarked) {
  const std::string cold = Section("cold");
  EXPECT_NE(cold.find("1 launch, total 0, 1 of them all zero"), std::string::npos) << cold;
  EXPECT_NE(Between(cold, "<tr class=\"all-zero\">", "</tr>").find("<td>yes</td>"),
            std::string::npos)
      << cold;
  EXPECT_EQ(Count(page_, "<tr class=\"all-zero\">"), 2u);  // the kernel's row, the launch's
  EXPECT_NE(page_.find("the kernel was most likely not instrumented"), std::string::npos);
}

}  // namespace
}  // namespace test
}  // namespace tuskel
