// The data directory's verdict in process: reached once for a collector however many
// threads write their object files at the same moment, and kept, whatever becomes of the
// directory afterwards.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "collector/hw_collector.h"
#include "collector/log.h"
#include "tests/support/log_level.h"
#include "tests/support/process.h"

namespace fs = std::filesystem;
using tuskel::test::LogMessages;
using tuskel::test::TempDir;

namespace {

constexpr int kThreads = 16;
constexpr int kFilesEach = 4;

struct Written {
  std::vector<std::string> paths;  // every path returned, "" for a file not written
  std::vector<std::string> log;
};

// Every thread writes kFilesEach object files through the collector at once.
Written WriteFromManyThreads(HwCollector& collector) {
  const char byte = 'x';
  const rtDevBinary_t binary{0, 0, &byte, 1};
  Written written;
  written.paths.resize(kThreads * kFilesEach);
  tuskel::test::LogLevelGuard level(tuskel::log::kWarning);
  testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kFilesEach; ++i) {
        written.paths[t * kFilesEach + i] = collector.WriteObjectFile(&binary);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  written.log = LogMessages(testing::internal::GetCapturedStderr());
  return written;
}

std::string Mode(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return "missing";
  char text[8];
  snprintf(text, sizeof(text), "%04o", static_cast<unsigned>(info.st_mode & 07777));
  return text;
}

size_t EntryCount(const std::string& dir) {
  return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

}  // namespace

TEST(DataDirectoryVerdict, ReachedOnceAcrossThreadsAndKept) {
  TempDir tmp;
  const std::string user = std::to_string(geteuid());

  // Refused: one WARNING among all the threads, no file, and still refused once the
  // directory has become a private one.
  const std::string open_to_all = tmp.path() + "/open";
  ASSERT_EQ(mkdir(open_to_all.c_str(), 0700), 0);
  ASSERT_EQ(chmod(open_to_all.c_str(), 0777), 0);
  HwCollector refusing(HwCollectorArguments{open_to_all, "", "", "", false});
  Written refused = WriteFromManyThreads(refusing);
  EXPECT_EQ(std::count(refused.paths.begin(), refused.paths.end(), ""), kThreads * kFilesEach);
  const std::string unused =
      "WARNING Object file was not written: the data directory " + open_to_all + " is not used";
  // The threads' lines come in any order.
  std::vector<std::string> expected(kThreads * kFilesEach, unused);
  expected.push_back("WARNING Data directory " + open_to_all + " (owner " + user +
                     ", mode 0777) is not used: others can write to it");
  std::sort(expected.begin(), expected.end());
  std::sort(refused.log.begin(), refused.log.end());
  EXPECT_EQ(refused.log, expected);
  EXPECT_EQ(EntryCount(open_to_all), 0u);
  ASSERT_EQ(chmod(open_to_all.c_str(), 0700), 0);
  refused = WriteFromManyThreads(refusing);
  EXPECT_EQ(refused.log, std::vector<std::string>(kThreads * kFilesEach, unused));
  EXPECT_EQ(EntryCount(open_to_all), 0u);

  // Made by the first of the threads, mode 0700, every file written; still used once the
  // directory has been opened to everyone.
  const std::string made = tmp.path() + "/made";
  HwCollector using_it(HwCollectorArguments{made, "", "", "", false});
  Written used = WriteFromManyThreads(using_it);
  EXPECT_EQ(std::count(used.paths.begin(), used.paths.end(), ""), 0);
  EXPECT_TRUE(used.log.empty()) << testing::PrintToString(used.log);
  EXPECT_EQ(Mode(made), "0700");
  EXPECT_EQ(EntryCount(made), static_cast<size_t>(kThreads * kFilesEach));
  ASSERT_EQ(chmod(made.c_str(), 0777), 0);
  used = WriteFromManyThreads(using_it);
  EXPECT_TRUE(used.log.empty()) << testing::PrintToString(used.log);
  EXPECT_EQ(EntryCount(made), static_cast<size_t>(2 * kThreads * kFilesEach));
}
