// The file writer in process: sparse files that read back byte for byte, complete or
// absent under a file size limit, replacement of what stands at the final name (links
// included) and the reading of instrumented objects without following links.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "collector/log.h"
#include "tests/support/log_level.h"
#include "tests/support/process.h"
#include "utils/file_writer.h"
#include "utils/utils.h"

namespace fs = std::filesystem;
using tuskel::test::Entries;
using tuskel::test::HolesSupported;
using tuskel::test::LogMessages;
using tuskel::test::ReadFileText;
using tuskel::test::TempDir;

namespace {

constexpr size_t kBufferSize = 16777216;

// Runs body with WARNING lines admitted and returns its log messages.
template <typename Body>
std::vector<std::string> Logged(Body body) {
  tuskel::test::LogLevelGuard level(tuskel::log::kWarning);
  testing::internal::CaptureStderr();
  body();
  fflush(stderr);
  return LogMessages(testing::internal::GetCapturedStderr());
}

}  // namespace

// Each buffer reads back exactly; on a file system with holes the disk holds the blocks
// that carry non-zero bytes and not the others.
TEST(WriteFileTest, SparseFilesReadBackExactlyAndHoldOnlyTheirDataBlocks) {
  TempDir tmp;
  const bool holes = HolesSupported(tmp.path());
  struct stat probe {};
  ASSERT_EQ(stat(tmp.path().c_str(), &probe), 0);
  const size_t block = static_cast<size_t>(probe.st_blksize);
  ASSERT_GT(block, 0u);
  struct Case {
    std::string name;
    size_t size;
    std::function<void(std::string&)> fill;
    size_t data_blocks;  // blocks that hold a non-zero byte
  };
  const std::vector<Case> cases = {
      {"all zero", kBufferSize, [](std::string&) {}, 0},
      {"all non-zero", kBufferSize,
       [](std::string& b) {
         for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>(1 + i % 255);
       },
       kBufferSize / block},
      {"data only in the last block", kBufferSize,
       [block](std::string& b) { std::memset(&b[b.size() - block / 2], 0x5a, block / 2); }, 1},
      {"the first and the last byte", kBufferSize,
       [](std::string& b) {
         b.front() = 1;
         b.back() = static_cast<char>(0xff);
       },
       2},
      {"one non-zero byte in each block", kBufferSize,
       [block](std::string& b) {
         for (size_t at = block / 3; at < b.size(); at += block) b[at] = 7;
       },
       kBufferSize / block},
      {"a partial last block with one byte", 3 * block + 5,
       [](std::string& b) { b[b.size() - 2] = 9; }, 1},
      {"the first byte of a single short block", 3, [](std::string& b) { b[0] = 'x'; }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes(c.size, '\0');
    c.fill(bytes);
    const std::string path = tmp.path() + "/result.bin";
    bool replaced = true;
    ASSERT_TRUE(tuskel::utils::WriteFile(path, bytes.data(), bytes.size(), &replaced));
    EXPECT_EQ(replaced, &c != &cases.front());
    EXPECT_TRUE(ReadFileText(path) == bytes) << "the file differs from its buffer";
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(static_cast<size_t>(info.st_size), c.size);
    if (holes) {
      const uint64_t on_disk = static_cast<uint64_t>(info.st_blocks) * 512;
      EXPECT_GE(on_disk, c.data_blocks * block);
      // Room for the file system's own bookkeeping blocks, but never a hole filled in.
      EXPECT_LE(on_disk, (c.data_blocks + 2) * block) << on_disk;
    }
  }
  EXPECT_EQ(Entries(tmp.path()), std::vector<std::string>{"result.bin"});
  if (!holes) GTEST_SKIP() << "the temporary directory's file system has no holes";
}

// Past the file size limit nothing is written and the file already at the name stays; a
// file of exactly the limit is written. No signal reaches the process either way and its
// signal mask and the disposition of SIGXFSZ are as they were.
TEST(WriteFileTest, FileSizeLimitLeavesTheFinalNameAsItWas) {
  TempDir tmp;
  const std::string path = tmp.path() + "/result.bin";
  std::ofstream(path) << "the earlier file";
  const std::string bytes(1 << 20, 'r');
  struct rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct sigaction disposition_before {};
  sigaction(SIGXFSZ, nullptr, &disposition_before);
  sigset_t mask_before;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask_before);

  struct Case {
    rlim_t limit;
    bool written;
  };
  for (const Case& c : {Case{bytes.size() - 1, false}, Case{bytes.size(), true}}) {
    SCOPED_TRACE(c.limit);
    struct rlimit lowered = saved;
    lowered.rlim_cur = c.limit;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lowered), 0);
    bool result = !c.written;
    const std::vector<std::string> log =
        Logged([&] { result = tuskel::utils::WriteFile(path, bytes.data(), bytes.size()); });
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
    EXPECT_EQ(result, c.written);
    if (c.written) {
      EXPECT_TRUE(log.empty()) << testing::PrintToString(log);
      EXPECT_TRUE(ReadFileText(path) == bytes);
    } else {
      EXPECT_EQ(log, std::vector<std::string>{"WARNING Failed to write file " + path +
                                              ": File too large"});
      EXPECT_EQ(ReadFileText(path), "the earlier file");
    }
    EXPECT_EQ(Entries(tmp.path()), std::vector<std::string>{"result.bin"});
  }
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGXFSZ), 0);
  struct sigaction disposition_after {};
  sigaction(SIGXFSZ, nullptr, &disposition_after);
  EXPECT_EQ(disposition_after.sa_handler, disposition_before.sa_handler);
  sigset_t mask_after;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask_after);
  for (int signal = 1; signal < 32; ++signal) {
    EXPECT_EQ(sigismember(&mask_after, signal), sigismember(&mask_before, signal)) << signal;
  }
}

// What stands at the final name is replaced, a link by a file and not its target; the
// new file has the mode that the file-creation mask gives, and names up to the file
// system's limit work.
TEST(WriteFileTest, ReplacesWhatStandsAtTheNameAndNeverWritesThroughALink) {
  TempDir tmp;
  const std::string target = tmp.path() + "/target";
  std::ofstream(target) << "the link's target";
  const std::string link = tmp.path() + "/link.bin";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  const std::string fresh = tmp.path() + "/" + std::string(251, 'n') + ".bin";
  const std::string too_long = tmp.path() + "/" + std::string(252, 'n') + ".bin";
  const std::string bytes = "new bytes";
  const mode_t saved_mask = umask(027);

  struct Case {
    std::string path;
    bool replaced;
  };
  for (const Case& c : {Case{link, true}, Case{fresh, false}, Case{fresh, true}}) {
    SCOPED_TRACE(c.path);
    bool replaced = !c.replaced;
    ASSERT_TRUE(tuskel::utils::WriteFile(c.path, bytes.data(), bytes.size(), &replaced));
    EXPECT_EQ(replaced, c.replaced);
    struct stat info {};
    ASSERT_EQ(lstat(c.path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_EQ(ReadFileText(c.path), bytes);
  }
  EXPECT_EQ(ReadFileText(target), "the link's target");

  bool written = true;
  const std::vector<std::string> log =
      Logged([&] { written = tuskel::utils::WriteFile(too_long, bytes.data(), bytes.size()); });
  umask(saved_mask);
  EXPECT_FALSE(written);
  EXPECT_EQ(log, std::vector<std::string>{"WARNING Failed to create file " + too_long +
                                          ": File name too long"});
  EXPECT_EQ(Entries(tmp.path()).size(), 3u);
}

// The instrumented object is read only as a regular file under its own name.
TEST(ReadBinaryTest, LinksAndSpecialFilesAreNotRead) {
  TempDir tmp;
  const std::string real = tmp.path() + "/real.o";
  std::ofstream(real) << "bytes of some other file";
  const std::string link = tmp.path() + "/object_1-inst.o";
  ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
  const std::string fifo = tmp.path() + "/object_2-inst.o";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {link, fifo}) {
    SCOPED_TRACE(path);
    rtDevBinary_t* binary = reinterpret_cast<rtDevBinary_t*>(1);
    const std::vector<std::string> log = Logged([&] { binary = tuskel::utils::ReadBinary(path); });
    EXPECT_EQ(binary, nullptr);
    EXPECT_EQ(log, std::vector<std::string>{"WARNING " + path + " is not regular file"});
  }
}
