// The progress line of tuskel record, with --progress into a file (one whole line a
// second): the result files written so far, their size on disk and the processes seen.
// The program records the demo, then waits on a FIFO until the test has seen the line
// that counts all five files.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/tools_record.h"

namespace tuskel {
namespace test {
namespace {

TEST(RecordProgress, TellsTheResultFilesSoFarTheirSizeOnDiskAndTheProcessesSeen) {
  TempDir cwd;
  const std::string fifo = cwd.path() + "/go";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string err = cwd.path() + "/err.txt";
  // A sanitizer build's runtime goes to tuskel record only, not to the shell that starts
  // it (preloaded there, the thread sanitizer's runtime may crash it).
  EnvChanges env = RecordEnv();
  env["TASK_PRELOAD"] = env["LD_PRELOAD"].value_or("");
  env["LD_PRELOAD"] = std::nullopt;
  RunResult r;
  std::thread launcher([&]() {
    r = tuskel::test::Run(
        {"sh", "-c", "LD_PRELOAD=$TASK_PRELOAD \"$@\" 2> err.txt", "sh", BinPath("tuskel"),
         "record", "--progress", "--tool", "poc", "--rewriter", StandInDir() + "/llvm-bolt", "-o",
         "run", "--", "sh", "-c", "\"$0\" > /dev/null; read line < go", BinPath("tuskel-demo")},
        {env, cwd.path(), ""});
  });
  std::string line;
  for (int i = 0; i < 3000 && line.empty(); ++i) {
    for (const auto& l : SplitLines(ReadFileText(err))) {
      if (l.rfind("tuskel record: 5 result files so far", 0) == 0) line = l;
    }
    if (line.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Without blocking, so that a program that never came to read it cannot hang the test.
  for (int i = 0; i < 3000; ++i) {
    int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      EXPECT_EQ(write(fd, "go\n", 3), 3);
      close(fd);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  launcher.join();
  ASSERT_TRUE(r.Exited(0)) << Describe(r) << ReadFileText(err);

  unsigned long long bytes = 0;
  const std::string process = OnlyProcessDirectory(cwd.path() + "/run");
  for (const auto& name : Entries(process)) {
    struct stat st;
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".bin") == 0 &&
        stat((process + "/" + name).c_str(), &st) == 0) {
      bytes += static_cast<unsigned long long>(st.st_blocks) * 512;
    }
  }
  char size[32];
  if (bytes < 1048576) {
    std::snprintf(size, sizeof(size), "%.1f KiB", static_cast<double>(bytes) / 1024);
  } else {
    std::snprintf(size, sizeof(size), "%.1f MiB", static_cast<double>(bytes) / 1048576);
  }
  // The shell, and the demo when a line came while it ran.
  EXPECT_THAT(line, ::testing::MatchesRegex("tuskel record: 5 result files so far, " +
                                            std::string(size) + " on disk, [12] process(es)? seen"))
      << ReadFileText(err);
  // Whole lines only, the summary last.
  const std::vector<std::string> lines = SplitLines(ReadFileText(err));
  EXPECT_EQ(lines.back(),
            "tuskel record: 5 result files of 5 kernels in run (2 of 2 device binaries "
            "instrumented)");
}

}  // namespace
}  // namespace test
}  // namespace tuskel
