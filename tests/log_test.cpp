// The log frame in process: timestamps, the frame around each line and the levels that
// admit each kind of line.
#include "collector/log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <regex>
#include <string>

#include "tests/support/log_level.h"
#include "tests/support/process.h"

namespace tuskel {
namespace test {
namespace {

// ---------------------------------------------------------------------------------
// Timestamps

struct TimestampCase {
  // In a POSIX TZ string the offset counts hours west of UTC, so "XST-2" is a zone two hours east
  // of it.
  const char* tz;
  long seconds;
  long nanoseconds;
  // Milliseconds are cut, not rounded: 42999999 ns shows as .042, and 999999999 ns stays .999
  // without a carry into the next second.
  const char* text;
};

TEST(Timestamp, FormatsLocalTimeWithTruncatedMilliseconds) {
  const TimestampCase cases[] = {
      {"UTC0", 9 * 3600 + 5 * 60 + 7, 42999999, "09:05:07.042"},
      {"UTC0", 0, 0, "00:00:00.000"},
      {"UTC0", 86399, 999999999, "23:59:59.999"},
      {"UTC0", 86400 + 13 * 3600, 1000000, "13:00:00.001"},  // no date
      // Local time, not UTC: two hours east of UTC.
      {"XST-2", 9 * 3600 + 5 * 60 + 7, 42999999, "11:05:07.042"},
  };
  ScopedEnv tz({{"TZ", std::nullopt}});
  for (const auto& c : cases) {
    setenv("TZ", c.tz, 1);
    // The C library keeps the zone it last parsed, so each change to TZ needs a tzset() before the
    // next conversion.
    tzset();
    EXPECT_STREQ(log::FormatTimestamp(c.seconds, c.nanoseconds).text, c.text)
        << c.tz << " " << c.seconds << " s " << c.nanoseconds << " ns";
  }
  unsetenv("TZ");
  tzset();
}

// ---------------------------------------------------------------------------------
// The log frame and the level thresholds

int Counted(int* evaluations) {
  // Records that a macro evaluated its argument; the fixed result keeps the printed text the same
  // whichever macros ran before.
  ++*evaluations;
  return 7;
}

TEST(Logging, LevelAdmitsItsWordsAndSuppressedLinesEvaluateNothing) {
  struct Case {
    int32_t level;
    bool warning, info, debug;
  };
  const Case cases[] = {{-1, false, false, false}, {0, false, false, false},
                        {1, true, false, false},   {2, true, true, false},
                        {3, true, true, true},     {4, true, true, true}};
  for (const auto& c : cases) {
    LogLevelGuard level(c.level);
    int evaluations = 0;
    testing::internal::CaptureStderr();
    LOG_WARNING("warning %d\n", Counted(&evaluations));
    LOG_INFO("info %d\n", Counted(&evaluations));
    LOG_DEBUG("debug %d\n", Counted(&evaluations));
    std::string err = testing::internal::GetCapturedStderr();
    std::string expected;
    if (c.warning) expected += "WARNING warning 7\n";
    if (c.info) expected += "INFO info 7\n";
    if (c.debug) expected += "DEBUG debug 7\n";
    static const std::regex frame(R"(\[\d\d:\d\d:\d\d\.\d\d\d\]\[COLLECTOR_(\w+)\]\[[^\]]*\] )");
    // Reduces each frame to its level word, so "[09:05:07.042][COLLECTOR_INFO][log_test.cpp:9]
    // info 7" compares as "INFO info 7".
    EXPECT_EQ(std::regex_replace(err, frame, "$1 "), expected) << "level " << c.level;
    // One evaluation per admitted line: level 2 expects 2, and a macro that formatted before it
    // checked the level would give 3.
    EXPECT_EQ(evaluations, int(c.warning) + int(c.info) + int(c.debug)) << "level " << c.level;
  }
}

TEST(Logging, FrameNamesTheStatementsFileWithoutDirectoriesAndItsLine) {
  LogLevelGuard level(log::kDebug);
  testing::internal::CaptureStderr();
  // Must stay directly above the LOG_DEBUG statement, because the + 1 stands for the very next
  // line.
  const int line = __LINE__ + 1;
  LOG_DEBUG("value %s and %u\n", "text", 16777216u);
  std::string err = testing::internal::GetCapturedStderr();
  std::smatch m;
  // regex_match has to cover the whole capture, so a directory before the file name or a second
  // line fails here.
  ASSERT_TRUE(std::regex_match(err, m,
                               std::regex(R"(\[(\d\d):(\d\d):(\d\d)\.\d\d\d\])"
                                          R"(\[COLLECTOR_DEBUG\]\[log_test\.cpp:(\d+)\] )"
                                          R"(value text and 16777216\n)")))
      << err;
  EXPECT_EQ(m[4].str(), std::to_string(line));
  EXPECT_LT(std::stoi(m[1].str()), 24);
  EXPECT_LT(std::stoi(m[2].str()), 60);
  // Seconds may be 60, since the C time structures leave room for a leap second.
  EXPECT_LT(std::stoi(m[3].str()), 61);
}

}  // namespace
}  // namespace test
}  // namespace tuskel
