// In-process tests of the log frame, the bounds-checked helpers, the collector's
// configuration from the environment, its destruction and its one-time creation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "collector/hw_collector.h"
#include "collector/log.h"
#include "utils/secure_c.h"

namespace {

// Sets environment variables for one test and puts the old values back afterwards.
class ScopedEnv {
 public:
  explicit ScopedEnv(const std::map<std::string, std::optional<std::string>>& changes) {
    for (const auto& [name, value] : changes) {
      const char* old = getenv(name.c_str());
      saved_[name] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
      Apply(name, value);
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) Apply(name, value);
  }

 private:
  static void Apply(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

// Keeps the global level of each test to itself.
class LevelGuard {
 public:
  explicit LevelGuard(int32_t level) : saved_(tuskel_log_level) { tuskel::log::SetLevel(level); }
  ~LevelGuard() { tuskel::log::SetLevel(saved_); }

 private:
  int32_t saved_;
};

const char* const kConfigVariables[] = {
    "TUSKEL_LOG_LEVEL", "TUSKEL_DATA_PATH",  "TUSKEL_BOLT_PATH",
    "TUSKEL_TOOL_TYPE", "TUSKEL_BOLT_FLAGS", "TUSKEL_BOLT_DISABLE_JUMPI_REPLACEMENT"};

// ---------------------------------------------------------------------------------
// Timestamps

struct TimestampCase {
  const char* tz;
  long seconds;
  long nanoseconds;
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
  ScopedEnv env({{"TZ", std::nullopt}});
  for (const auto& c : cases) {
    setenv("TZ", c.tz, 1);
    tzset();
    EXPECT_STREQ(tuskel::log::FormatTimestamp(c.seconds, c.nanoseconds).text, c.text)
        << c.tz << " " << c.seconds << " s " << c.nanoseconds << " ns";
  }
  unsetenv("TZ");
  tzset();
}

// ---------------------------------------------------------------------------------
// The log frame and the level thresholds

int Counted(int* evaluations) {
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
    LevelGuard level(c.level);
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
    EXPECT_EQ(std::regex_replace(err, frame, "$1 "), expected) << "level " << c.level;
    EXPECT_EQ(evaluations, int(c.warning) + int(c.info) + int(c.debug)) << "level " << c.level;
  }
}

TEST(Logging, FrameNamesTheStatementsFileWithoutDirectoriesAndItsLine) {
  LevelGuard level(3);
  testing::internal::CaptureStderr();
  const int line = __LINE__ + 1;
  LOG_DEBUG("value %s and %u\n", "text", 16777216u);
  std::string err = testing::internal::GetCapturedStderr();
  std::smatch m;
  ASSERT_TRUE(
      std::regex_match(err, m,
                       std::regex(R"(\[(\d\d):(\d\d):(\d\d)\.\d\d\d\])"
                                  R"(\[COLLECTOR_DEBUG\]\[hw_collector_config_test\.cpp:(\d+)\] )"
                                  R"(value text and 16777216\n)")))
      << err;
  EXPECT_EQ(m[4].str(), std::to_string(line));
  EXPECT_LT(std::stoi(m[1].str()), 24);
  EXPECT_LT(std::stoi(m[2].str()), 60);
  EXPECT_LT(std::stoi(m[3].str()), 61);
}

// ---------------------------------------------------------------------------------
// Bounds-checked helpers

TEST(SecureC, MemcpyAndMemsetRespectTheCapacity) {
  using tuskel::secure::memcpy_s;
  using tuskel::secure::memset_s;
  const char src[8] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
  struct Case {
    size_t destsz, count;
    bool null_src;
    bool ok;
    std::string dest_after;  // of a 4-byte destination filled with 'x'
  };
  const Case copies[] = {
      {4, 4, false, true, "abcd"},
      {4, 2, false, true, "abxx"},
      {4, 0, false, true, "xxxx"},
      {4, 5, false, false, std::string(4, '\0')},
      {3, 4, false, false, std::string(3, '\0') + "x"},
      {4, 2, true, false, std::string(4, '\0')},
  };
  for (const auto& c : copies) {
    char dest[4];
    std::memset(dest, 'x', sizeof(dest));
    int rc = memcpy_s(dest, c.destsz, c.null_src ? nullptr : src, c.count);
    EXPECT_EQ(rc == 0, c.ok) << c.destsz << "/" << c.count;
    EXPECT_EQ(std::string(dest, 4), c.dest_after) << c.destsz << "/" << c.count;
  }
  EXPECT_NE(memcpy_s(nullptr, 4, src, 2), 0);

  const Case sets[] = {
      {4, 4, false, true, "zzzz"},
      {4, 1, false, true, "zxxx"},
      {3, 4, false, false, "zzzx"},
  };
  for (const auto& c : sets) {
    char dest[4];
    std::memset(dest, 'x', sizeof(dest));
    EXPECT_EQ(memset_s(dest, c.destsz, 'z', c.count) == 0, c.ok) << c.destsz << "/" << c.count;
    EXPECT_EQ(std::string(dest, 4), c.dest_after) << c.destsz << "/" << c.count;
  }
  EXPECT_NE(memset_s(nullptr, 4, 0, 4), 0);
}

TEST(SecureC, StrncpyAlwaysTerminatesOrLeavesEmpty) {
  struct Case {
    size_t destsz, count;
    const char* src;
    bool ok;
    const char* dest_after;
  };
  const Case cases[] = {
      {8, 8, "abc", true, "abc"}, {8, 3, "abcdef", true, "abc"}, {4, 3, "abcdef", true, "abc"},
      {4, 4, "abcd", false, ""},  {4, 10, "abcdef", false, ""},  {4, 0, "abc", true, ""},
      {4, 4, nullptr, false, ""},
  };
  for (const auto& c : cases) {
    char dest[8];
    std::memset(dest, 'x', sizeof(dest));
    int rc = tuskel::secure::strncpy_s(dest, c.destsz, c.src, c.count);
    EXPECT_EQ(rc == 0, c.ok) << (c.src ? c.src : "null") << " " << c.destsz << "/" << c.count;
    EXPECT_STREQ(dest, c.dest_after) << (c.src ? c.src : "null") << " " << c.destsz;
  }
  char dest[4] = {'x', 'x', 'x', 'x'};
  EXPECT_NE(tuskel::secure::strncpy_s(dest, 0, "a", 1), 0);
  EXPECT_EQ(dest[0], 'x');
}

TEST(SecureC, SnprintfWritesAtMostCountAndCapacityLessOne) {
  struct Case {
    size_t destsz, count;
    int result;
    const char* dest_after;
  };
  const Case cases[] = {
      {16, 15, 6, "abc-42"}, {16, 3, -1, "abc"},  {4, 10, -1, "abc"},
      {7, 6, 6, "abc-42"},   {6, 6, -1, "abc-4"}, {16, 0, -1, ""},
  };
  for (const auto& c : cases) {
    char dest[16];
    std::memset(dest, 'x', sizeof(dest));
    int rc = tuskel::secure::snprintf_s(dest, c.destsz, c.count, "%s-%d", "abc", 42);
    EXPECT_EQ(rc, c.result) << c.destsz << "/" << c.count;
    EXPECT_STREQ(dest, c.dest_after) << c.destsz << "/" << c.count;
  }
  char dest[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(tuskel::secure::snprintf_s(dest, 0, 3, "%d", 1), -1);
  EXPECT_EQ(dest[0], 'x');
}

// ---------------------------------------------------------------------------------
// Configuration from the environment

struct ConfigCase {
  std::map<std::string, std::string> env;  // every other variable unset
  int32_t level;
  std::string data_path, bolt_path, tool_type, bolt_flags;
  bool disable_jumpi_replacement;
};

TEST(Configuration, ReadsTheSixVariablesOnce) {
  const ConfigCase cases[] = {
      // Nothing set: the level keeps its value (-9 here), defaults elsewhere.
      {{}, -9, "/tmp/tuskel", "", "", "", false},
      {{{"TUSKEL_LOG_LEVEL", "2"}}, 2, "/tmp/tuskel", "", "", "", false},
      {{{"TUSKEL_LOG_LEVEL", "7"}}, 3, "/tmp/tuskel", "", "", "", false},
      {{{"TUSKEL_LOG_LEVEL", "-1"}}, -1, "/tmp/tuskel", "", "", "", false},
      {{{"TUSKEL_LOG_LEVEL", "abc"}}, 0, "/tmp/tuskel", "", "", "", false},
      {{{"TUSKEL_LOG_LEVEL", "2xyz"}}, 2, "/tmp/tuskel", "", "", "", false},
      // strtol's result cut to its low 32 bits before the cap: 2^32 + 2 gives 2.
      {{{"TUSKEL_LOG_LEVEL", "4294967298"}}, 2, "/tmp/tuskel", "", "", "", false},
      {{{"TUSKEL_DATA_PATH", ""}}, -9, "", "", "", "", false},
      {{{"TUSKEL_DATA_PATH", "/d/with space/"},
        {"TUSKEL_BOLT_PATH", "/opt/bolt dir/llvm-bolt"},
        {"TUSKEL_TOOL_TYPE", "QDX"},
        {"TUSKEL_BOLT_FLAGS", " -a  -b=1 "}},
       -9,
       "/d/with space/",
       "/opt/bolt dir/llvm-bolt",
       "QDX",
       " -a  -b=1 ",
       false},
      {{{"TUSKEL_BOLT_DISABLE_JUMPI_REPLACEMENT", "0"}}, -9, "/tmp/tuskel", "", "", "", false},
      {{{"TUSKEL_BOLT_DISABLE_JUMPI_REPLACEMENT", "abc"}}, -9, "/tmp/tuskel", "", "", "", false},
      {{{"TUSKEL_BOLT_DISABLE_JUMPI_REPLACEMENT", "1"}}, -9, "/tmp/tuskel", "", "", "", true},
      {{{"TUSKEL_BOLT_DISABLE_JUMPI_REPLACEMENT", "2"}}, -9, "/tmp/tuskel", "", "", "", true},
      {{{"TUSKEL_BOLT_DISABLE_JUMPI_REPLACEMENT", "-1"}}, -9, "/tmp/tuskel", "", "", "", true},
      {{{"TUSKEL_BOLT_DISABLE_JUMPI_REPLACEMENT", "4294967296"}},
       -9,
       "/tmp/tuskel",
       "",
       "",
       "",
       false},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::optional<std::string>> changes;
    for (const char* name : kConfigVariables) changes[name] = std::nullopt;
    for (const auto& [name, value] : c.env) changes[name] = value;
    ScopedEnv env(changes);
    LevelGuard level(-9);
    testing::internal::CaptureStderr();
    {
      HwCollector object;
      const HwCollectorArguments& args = object.arguments();
      std::string label =
          c.env.empty() ? "(none)" : c.env.begin()->first + "=" + c.env.begin()->second;
      EXPECT_EQ(tuskel_log_level, c.level) << label;
      EXPECT_EQ(args.data_path, c.data_path) << label;
      EXPECT_EQ(args.bolt_path, c.bolt_path) << label;
      EXPECT_EQ(args.tool_type, c.tool_type) << label;
      EXPECT_EQ(args.bolt_flags, c.bolt_flags) << label;
      EXPECT_EQ(args.disable_jumpi_replacement, c.disable_jumpi_replacement) << label;
    }
    testing::internal::GetCapturedStderr();
  }
}

// ---------------------------------------------------------------------------------
// Destruction

TEST(Destruction, ReportsLaunchesNeverWrittenOutAndKeepsTheirBuffers) {
  ScopedEnv env({{"TUSKEL_LOG_LEVEL", std::nullopt}});
  struct Case {
    std::vector<int> streams_of_recorded;  // one element per recorded launch
    int unrecorded;                        // launches of an unknown stub
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {{}, 0, {}},
      {{}, 2, {}},
      {{5}, 0, {"WARNING 1 recorded launches on 1 streams were never written out"}},
      {{5, 5, 6, 0}, 1, {"WARNING 4 recorded launches on 3 streams were never written out"}},
  };
  static char buffers[8];  // stand-ins for device buffers: never touched
  static const char stub = 0;
  static const char unknown_stub = 0;
  for (const auto& c : cases) {
    LevelGuard level(1);
    testing::internal::CaptureStderr();
    {
      HwCollector object;
      object.AddKernelStubName(&stub, "kernel");
      int i = 0;
      for (int s : c.streams_of_recorded) {
        object.AddKernelByStub(reinterpret_cast<rtStream_t>(static_cast<uintptr_t>(s)), &stub,
                               &buffers[i++]);
      }
      for (int u = 0; u < c.unrecorded; ++u) {
        object.AddKernelByStub(reinterpret_cast<rtStream_t>(uintptr_t{5}), &unknown_stub,
                               &buffers[i++]);
      }
      testing::internal::GetCapturedStderr();  // the failed checks of the unknown stub
      testing::internal::CaptureStderr();
    }
    std::string err = testing::internal::GetCapturedStderr();
    static const std::regex frame(
        R"(\[\d\d:\d\d:\d\d\.\d\d\d\]\[COLLECTOR_(\w+)\]\[hw_collector\.cpp:\d+\] )");
    std::vector<std::string> lines;
    std::string text = std::regex_replace(err, frame, "$1 ");
    for (size_t start = 0; start < text.size();) {
      size_t end = text.find('\n', start);
      lines.push_back(text.substr(start, end - start));
      start = end == std::string::npos ? text.size() : end + 1;
    }
    EXPECT_EQ(lines, c.lines) << err;
  }
}

TEST(Destruction, DeletesKeptRecordsButLeavesTheirDataToTheRuntime) {
  LevelGuard level(0);
  std::vector<void*> blocks;
  {
    HwCollector object;
    for (uintptr_t handle : {0x30, 0x10, 0x20}) {
      void* data = malloc(16);
      blocks.push_back(data);
      auto* record = new rtDevBinary_t{0x43554245, 0, data, 16};
      object.AddInstrumentedBinary(record, reinterpret_cast<void*>(handle));
    }
  }
  // The blocks are still ours to use (and free): the destructor left them alone. A
  // record it failed to delete shows up as a leak in the sanitizer configuration.
  for (void* data : blocks) {
    std::memset(data, 0xab, 16);
    free(data);
  }
}

// ---------------------------------------------------------------------------------
// The singleton

TEST(Singleton, ConcurrentFirstCallsMakeOneCollectorConfiguredOnce) {
  ASSERT_EQ(__atomic_load_n(&collector, __ATOMIC_ACQUIRE), nullptr);
  ScopedEnv env({{"TUSKEL_LOG_LEVEL", "3"}, {"TUSKEL_DATA_PATH", "/singleton/path"}});
  LevelGuard level(0);
  constexpr int kThreads = 16;
  std::vector<HwCollector*> seen(kThreads, nullptr);
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  testing::internal::CaptureStderr();
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        ready.fetch_add(1);
        while (!go.load()) {
        }
        seen[t] = HwCollector::get();
      });
    }
    while (ready.load() != kThreads) {
    }
    go.store(true);
    for (auto& thread : threads) thread.join();
  }
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_NE(seen[0], nullptr);
  for (HwCollector* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_EQ(HwCollector::get(), seen[0]);
  EXPECT_EQ(collector, seen[0]);
  EXPECT_EQ(seen[0]->arguments().data_path, "/singleton/path");
  size_t count = 0;
  for (size_t at = err.find("HwCollector debug logging is enabled"); at != std::string::npos;
       at = err.find("HwCollector debug logging is enabled", at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 1u) << err;
}

}  // namespace
