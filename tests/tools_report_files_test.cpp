// The files tuskel report writes (--html, --sqlite) under hostile or hard conditions: a
// symbolic link, a FIFO or another user's world-writable file planted at the name, and a
// file size limit below the file's size. Each is written beside its name and renamed over
// it when whole; a name that holds no regular file is refused; a file that cannot be
// written whole is an error with the system's reason, the old file intact and nothing
// left beside it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/tools_data.h"

namespace tuskel {
namespace test {
namespace {

namespace fs = std::filesystem;

const char* const kOutputs[] = {"--html", "--sqlite"};

class ReportFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(RunDir());
    fs::create_directory(Out());
    WriteResult(RunDir() / "gemm_0.bin", {{0, 10}, {5, 5}});
    WriteResult(RunDir() / "gemm_1.bin", {{0, 1}});
  }
  fs::path RunDir() const { return fs::path(root_.path()) / "run"; }
  fs::path Out() const { return fs::path(root_.path()) / "out"; }
  std::string Target() const { return (Out() / "report.out").string(); }
  // tuskel report RUN OUTPUT TARGET, its tables thrown away, under a file size limit of
  // blocks 512-byte blocks when given.
  RunResult Report(const std::string& output, int blocks = 0) const {
    const std::string limit = blocks > 0 ? "ulimit -f " + std::to_string(blocks) + " && " : "";
    return tuskel::test::Run({"sh", "-c", limit + "exec \"$0\" \"$@\" >/dev/null",
                              BinPath("tuskel"), "report", RunDir().string(), output, Target()});
  }
  TempDir root_;
};

TEST_F(ReportFiles, ALinkAtTheNameIsRefusedAndItsTargetLeftAlone) {
  const std::string victim = root_.path() + "/victim";
  for (const char* output : kOutputs) {
    SCOPED_TRACE(output);
    WriteText(victim, "the victim's bytes");
    fs::create_symlink(victim, Target());
    RunResult r = Report(output);
    EXPECT_TRUE(r.Exited(1)) << Describe(r);
    EXPECT_EQ(r.err, "tuskel report: cannot write " + Target() +
                         ": is a symbolic link, not a regular file\n");
    EXPECT_EQ(ReadFileText(victim), "the victim's bytes");
    EXPECT_TRUE(fs::is_symlink(Target()));
    EXPECT_EQ(Entries(Out().string()), std::vector<std::string>({"report.out"}));
    fs::remove(Target());
  }
}

// A reader holds the FIFO open, so that a tool writing into it would not block but
// succeed: the refusal is what the test sees, not a hang.
TEST_F(ReportFiles, AFifoAtTheNameIsRefusedWithoutBeingOpened) {
  for (const char* output : kOutputs) {
    SCOPED_TRACE(output);
    ASSERT_EQ(mkfifo(Target().c_str(), 0600), 0);
    const int reader = open(Target().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    RunResult r = Report(output);
    char byte;
    const ssize_t got = read(reader, &byte, 1);
    close(reader);
    EXPECT_TRUE(r.Exited(1)) << Describe(r);
    EXPECT_EQ(r.err,
              "tuskel report: cannot write " + Target() + ": exists and is not a regular file\n");
    EXPECT_LE(got, 0) << "nothing was written into the FIFO";
    struct stat st;
    ASSERT_EQ(lstat(Target().c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(Entries(Out().string()), std::vector<std::string>({"report.out"}));
    fs::remove(Target());
  }
}

TEST_F(ReportFiles, AnotherUsersWorldWritableFileIsReplacedNotWrittenInto) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand a file to another uid";
  constexpr uid_t kOtherUid = 12345;
  const std::string their_name = root_.path() + "/their-name";
  for (const char* output : kOutputs) {
    SCOPED_TRACE(output);
    WriteText(Target(), "their bytes");
    ASSERT_EQ(chown(Target().c_str(), kOtherUid, kOtherUid), 0);
    ASSERT_EQ(chmod(Target().c_str(), 0666), 0);
    // Another name of their file, to see its bytes afterwards.
    ASSERT_EQ(link(Target().c_str(), their_name.c_str()), 0);
    RunResult r = Report(output);
    EXPECT_TRUE(r.Exited(0)) << Describe(r);
    EXPECT_EQ(ReadFileText(their_name), "their bytes");
    struct stat st;
    ASSERT_EQ(stat(Target().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(st.st_mode & 0022, 0u) << "the umask's mode, not theirs";
    EXPECT_GT(st.st_size, 1000);
    EXPECT_EQ(Entries(Out().string()), std::vector<std::string>({"report.out"}));
    fs::remove(Target());
    fs::remove(their_name);
  }
}

// Below the file size limit a write fails with EFBIG instead of ending the tool with
// SIGXFSZ: the old file stays whole and the new one is removed.
TEST_F(ReportFiles, AFileSizeLimitIsAnErrorThatKeepsTheOldFile) {
  for (const char* output : kOutputs) {
    SCOPED_TRACE(output);
    WriteText(Target(), "the old file");
    RunResult r = Report(output, 4);
    EXPECT_TRUE(r.Exited(1)) << Describe(r);
    EXPECT_EQ(r.err.rfind("tuskel report: cannot write " + Target() + ": ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("File too large"), std::string::npos) << r.err;
    EXPECT_EQ(SplitLines(r.err).size(), 1u) << r.err;
    EXPECT_EQ(ReadFileText(Target()), "the old file");
    EXPECT_EQ(Entries(Out().string()), std::vector<std::string>({"report.out"}));

    // Without the limit, the same command replaces it.
    r = Report(output);
    EXPECT_TRUE(r.Exited(0)) << Describe(r);
    EXPECT_NE(ReadFileText(Target()), "the old file");
    EXPECT_EQ(Entries(Out().string()), std::vector<std::string>({"report.out"}));
  }
}

// The page and the database named as one file, by one name or by two (a link, a path
// through "."): refused before anything is written, since the second would replace the
// first without a word.
TEST_F(ReportFiles, ThePageAndTheDatabaseNamedAsOneFileAreRefused) {
  WriteText(Target(), "the old bytes");
  const std::string link = (Out() / "same.out").string();
  fs::create_symlink("report.out", link);
  const std::string dotted = (Out() / "." / "report.out").string();
  for (const std::string& other : {Target(), link, dotted}) {
    SCOPED_TRACE(other);
    RunResult r = tuskel::test::Run(
        {BinPath("tuskel"), "report", RunDir().string(), "--html", Target(), "--sqlite", other});
    EXPECT_TRUE(r.Exited(2)) << Describe(r);
    EXPECT_EQ(r.err, "tuskel report: --html and --sqlite name the same file: " + Target() + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(ReadFileText(Target()), "the old bytes");
  }
}

}  // namespace
}  // namespace test
}  // namespace tuskel
