// The helper that runs programs of the build as another user: what it hands out must be
// reachable by that user wherever the build tree lies, and the build tree comes back when
// it goes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/other_user.h"
#include "tests/support/process.h"
#include "tests/support/tools_record.h"

namespace tuskel {
namespace test {
namespace {

constexpr uid_t kOther = 12345;

TEST(OtherUser, TheUserRunsTheBuildsProgramsFromACopyThatIsGoneAfterwards) {
  std::string copy;
  {
    const OtherUser other(kOther);
    if (!other.unavailable().empty()) GTEST_SKIP() << other.unavailable();
    copy = ArtifactDir();
    EXPECT_NE(copy, BuildDir());
    EXPECT_EQ(BinPath("tuskel"), copy + "/bin/tuskel");
    // As the user, in a directory of their own: the command finds its collector beside
    // it, the demo its runtime and its device binary, the collector the stand-in rewriter.
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const std::string home = dir.path() + "/home";
    ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
    ASSERT_EQ(chown(home.c_str(), kOther, kOther), 0);
    std::vector<std::string> argv = other.Launcher();
    argv.insert(argv.end(),
                {BinPath("tuskel"), "record", "--tool", "poc", "--rewriter",
                 StandInDir() + "/llvm-bolt", "-o", "run", "--", BinPath("tuskel-demo")});
    const RunResult r = test::Run(argv, {RecordEnv(), home, ""});
    ASSERT_TRUE(r.Exited(0)) << Describe(r);
    EXPECT_EQ(RecordLines(r.err), std::vector<std::string>({"tuskel record: 5 result files of 5 "
                                                            "kernels in run (2 of 2 device "
                                                            "binaries instrumented)"}))
        << r.err;
    struct stat run {};
    ASSERT_EQ(stat((home + "/run").c_str(), &run), 0);
    EXPECT_EQ(run.st_uid, kOther);
  }
  EXPECT_EQ(ArtifactDir(), BuildDir());
  EXPECT_FALSE(std::filesystem::exists(copy));
}

}  // namespace
}  // namespace test
}  // namespace tuskel
