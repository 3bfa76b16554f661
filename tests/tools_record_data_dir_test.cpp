// The data directory is the user's own: tuskel record refuses an existing one that
// another user owns or can write into, or that a link of another user names, and one it
// cannot write into, before the program starts; the directories it makes keep the
// user's file-creation mask as far as the collector accepts them; the tuskel-N search
// takes no name that someone else holds; a directory the collector refused is named as
// the cause when nothing was recorded.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/support/other_user.h"
#include "tests/support/process.h"
#include "tests/support/tools_record.h"

namespace tuskel {
namespace test {
namespace {

namespace fs = std::filesystem;

// An owner that is not the test's, with no account: only root can hand files to it.
constexpr uid_t kOtherUid = 12345;

std::string Me() { return std::to_string(geteuid()); }

// The program leaves a mark in the current directory, so that a run that should not
// have started shows.
const char kMarkingProgram[] = "touch started";

void MakeDir(const std::string& path, mode_t mode) {
  fs::create_directories(path);
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(RecordDataDir, ADirectoryThatIsNotTheUsersOwnIsRefused) {
  const bool root = geteuid() == 0;
  // {cwd} stands for the case's directory; "other" cases need root for chown.
  const struct {
    const char* label;
    bool needs_root;
    std::function<void(const std::string&)> prepare;
    const char* output;
    std::string message;  // empty: accepted
  } kCases[] = {
      {"owned by another uid", true,
       [](const std::string& cwd) {
         MakeDir(cwd + "/theirs", 0755);
         ASSERT_EQ(chown((cwd + "/theirs").c_str(), kOtherUid, kOtherUid), 0);
       },
       "theirs",
       "refusing data directory {cwd}/theirs (owner uid 12345, mode 0755): it is not owned by "
       "user " +
           Me()},
      {"one's own, writable by everyone", false,
       [](const std::string& cwd) { MakeDir(cwd + "/open", 0777); }, "open",
       "refusing data directory {cwd}/open (owner uid " + Me() +
           ", mode 0777): others can write to it"},
      {"one's own, writable by a group not its owner's own", true,
       [](const std::string& cwd) {
         MakeDir(cwd + "/shared", 02770);
         ASSERT_EQ(chown((cwd + "/shared").c_str(), geteuid(), kOtherUid), 0);
       },
       "shared/",
       "refusing data directory {cwd}/shared (owner uid " + Me() +
           ", mode 2770): its group 12345 can write to it"},
      {"a file", false, [](const std::string& cwd) { std::ofstream(cwd + "/file") << "x"; }, "file",
       ""},  // message filled in below: the mode follows the umask
      {"a link of another uid to one's own directory", true,
       [](const std::string& cwd) {
         MakeDir(cwd + "/mine", 0700);
         fs::create_symlink("mine", cwd + "/link");
         ASSERT_EQ(lchown((cwd + "/link").c_str(), kOtherUid, kOtherUid), 0);
       },
       // A trailing slash would make the system follow the link before it is looked at.
       "link/",
       "refusing data directory {cwd}/link (a symbolic link, owner uid 12345): the link is not "
       "owned by user " +
           Me()},
      {"one's own link to a directory of another uid", true,
       [](const std::string& cwd) {
         MakeDir(cwd + "/theirs", 0755);
         ASSERT_EQ(chown((cwd + "/theirs").c_str(), kOtherUid, kOtherUid), 0);
         fs::create_symlink(cwd + "/theirs", cwd + "/link");
       },
       "link",
       "refusing data directory {cwd}/link -> {cwd}/theirs (owner uid 12345, mode 0755): it is "
       "not owned by user " +
           Me()},
      {"one's own link to a missing directory", false,
       [](const std::string& cwd) { fs::create_symlink("gone", cwd + "/link"); }, "link",
       "cannot examine data directory {cwd}/link -> {cwd}/gone: No such file or directory"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    if (c.needs_root && !root) continue;
    TempDir cwd;
    c.prepare(cwd.path());
    std::string message = c.message;
    if (message.empty()) {
      char mode[8];
      snprintf(mode, sizeof(mode), "%04o", ModeOf(cwd.path() + "/file"));
      message = "refusing data directory {cwd}/file (owner uid " + Me() + ", mode " + mode +
                "): it is not a directory";
    }
    for (size_t at; (at = message.find("{cwd}")) != std::string::npos;)
      message.replace(at, 5, cwd.path());
    RunResult r = Record({"--tool", "poc", "--rewriter", "/bin/true", "-o", c.output, "--", "sh",
                          "-c", kMarkingProgram},
                         RecordEnv(), cwd.path());
    EXPECT_TRUE(r.Exited(1)) << r.exit_code << " " << r.err;
    EXPECT_EQ(SplitLines(r.err), std::vector<std::string>({"tuskel record: " + message}));
    EXPECT_FALSE(fs::exists(cwd.path() + "/started")) << "the program was started";
  }
  if (!root) GTEST_SKIP() << "the cases of another uid need root";
}

TEST(RecordDataDir, OnesOwnLinkToOnesOwnDirectoryIsAccepted) {
  TempDir cwd;
  MakeDir(cwd.path() + "/mine", 0700);
  fs::create_symlink("mine", cwd.path() + "/link");
  RunResult r = Record({"--tool", "poc", "--rewriter", "/bin/true", "-o", "link", "--", "env"},
                       RecordEnv(), cwd.path());
  ASSERT_TRUE(r.Exited(0)) << r.err;
  EXPECT_EQ(EnvLines(r.out)["TUSKEL_DATA_PATH"], cwd.path() + "/link");
  EXPECT_TRUE(fs::is_symlink(cwd.path() + "/link"));
}

// Whoever owns a directory on the way to the data directory, or may write into one that
// is not sticky, could swap the data directory for their own while the program runs: an
// existing DIR, one made now and a new tuskel-N are all refused there before the program
// starts. A sticky directory, as /tmp is, keeps what the user owns in place.
TEST(RecordDataDir, ADirectoryOnTheWayThatOthersCanChangeIsRefused) {
  const bool root = geteuid() == 0;
  const struct {
    const char* label;
    bool needs_root;
    mode_t mode;
    uid_t owner;  // 0 for the test's own uid
    std::string reason;
  } kWays[] = {
      {"one's own, writable by everyone", false, 0777, 0,
       "others can write to it and it is not sticky"},
      {"another uid's", true, 0755, kOtherUid, "it is not owned by user " + Me() + " or root"},
  };
  for (const auto& way : kWays) {
    SCOPED_TRACE(way.label);
    if (way.needs_root && !root) continue;
    TempDir cwd;
    const std::string team = cwd.path() + "/team";
    MakeDir(team + "/mine", 0700);
    if (way.owner != 0) {
      ASSERT_EQ(chown(team.c_str(), way.owner, way.owner), 0);
    }
    ASSERT_EQ(chmod(team.c_str(), way.mode), 0);
    char mode[8];
    snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(way.mode));
    const std::string owner = way.owner != 0 ? std::to_string(way.owner) : Me();
    for (const auto& [output, refused] : std::map<std::string, std::string>{
             {"mine", team + "/mine"}, {"new", team + "/new"}, {"", team + "/tuskel-1"}}) {
      SCOPED_TRACE("-o " + output);
      std::vector<std::string> args = {"--tool", "poc", "--rewriter", "/bin/true"};
      if (!output.empty()) args.insert(args.end(), {"-o", output});
      args.insert(args.end(), {"--", "sh", "-c", kMarkingProgram});
      RunResult r = Record(args, RecordEnv(), team);
      EXPECT_TRUE(r.Exited(1)) << r.exit_code << " " << r.err;
      EXPECT_EQ(SplitLines(r.err),
                std::vector<std::string>({"tuskel record: refusing data directory " + refused +
                                          " (directory on its way " + team + ", owner uid " +
                                          owner + ", mode " + mode + "): " + way.reason}));
      EXPECT_FALSE(fs::exists(team + "/started")) << "the program was started";
    }
  }

  TempDir cwd;
  const std::string sticky = cwd.path() + "/sticky";
  MakeDir(sticky, 01777);
  RunResult r =
      Record({"--tool", "poc", "--rewriter", "/bin/true", "--", "env"}, RecordEnv(), sticky);
  ASSERT_TRUE(r.Exited(0)) << r.err;
  EXPECT_EQ(EnvLines(r.out)["TUSKEL_DATA_PATH"], sticky + "/tuskel-1");
  if (!root) GTEST_SKIP() << "the case of another uid needs root";
}

// Run as an unprivileged owner, for whom permissions count.
TEST(RecordDataDir, ADirectoryTheUserCannotWriteIntoIsAnError) {
  const OtherUser other(kOtherUid);
  if (!other.unavailable().empty()) GTEST_SKIP() << other.unavailable();
  TempDir cwd;
  ASSERT_EQ(chmod(cwd.path().c_str(), 0755), 0);
  const std::string dir = cwd.path() + "/readonly";
  MakeDir(dir, 0555);
  ASSERT_EQ(chown(dir.c_str(), kOtherUid, kOtherUid), 0);
  std::vector<std::string> argv = other.Launcher();
  argv.insert(argv.end(), {BinPath("tuskel"), "record", "--tool", "poc", "--rewriter", "/bin/true",
                           "-o", dir, "--", "/bin/true"});
  RunResult r = tuskel::test::Run(argv, {RecordEnv(), cwd.path(), ""});
  EXPECT_TRUE(r.Exited(1)) << r.exit_code << " " << r.err;
  EXPECT_EQ(SplitLines(r.err),
            std::vector<std::string>({"tuskel record: cannot write into data directory " + dir +
                                      ": Permission denied"}));
}

// tuskel record inherits the test's mask, set around each run (a shell to set it would
// not start with only a sanitizer runtime preloaded). The directories it makes keep what
// the mask gives, but never a write bit for others that the collector would refuse them
// for; and where the mask would let others write the files made in them, others may not
// enter them at all, since the collector reads nothing back that others could rewrite.
TEST(RecordDataDir, DirectoriesItMakesFollowTheMaskAsFarAsTheCollectorAccepts) {
  // A group of the user's own number is the user's private group, which may write.
  const bool private_group = getegid() == geteuid();
  const std::map<mode_t, mode_t> kModes = {{022, 0755},
                                           {077, 0700},
                                           {002, private_group ? 0775 : 0700},
                                           {000, private_group ? 0770 : 0700}};
  for (const auto& [mask, mode] : kModes) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    TempDir cwd;
    for (const std::vector<std::string>& output :
         {std::vector<std::string>{"-o", "a/b/run"}, std::vector<std::string>{}}) {
      std::vector<std::string> args = {"--tool", "poc", "--rewriter", "/bin/true"};
      args.insert(args.end(), output.begin(), output.end());
      args.insert(args.end(), {"--", "/bin/true"});
      const mode_t previous = umask(mask);
      RunResult r = Record(args, RecordEnv(), cwd.path());
      umask(previous);
      ASSERT_TRUE(r.Exited(0)) << r.err;
    }
    for (const char* made : {"a", "a/b", "a/b/run", "tuskel-1"}) {
      EXPECT_EQ(ModeOf(cwd.path() + "/" + made), mode) << made;
    }
  }
}

// Under the most permissive mask a whole run is recorded, in a tuskel-N and in a
// directory made with its parents.
TEST(RecordDataDir, AWholeRunIsRecordedUnderAMaskOf000) {
  for (const std::vector<std::string>& output :
       {std::vector<std::string>{}, std::vector<std::string>{"-o", "a/b/run"}}) {
    const std::string dir = output.empty() ? "tuskel-1" : "a/b/run";
    SCOPED_TRACE(dir);
    TempDir cwd;
    std::vector<std::string> args = {"--tool", "poc", "--rewriter", StandInDir() + "/llvm-bolt"};
    args.insert(args.end(), output.begin(), output.end());
    args.insert(args.end(), {"--", BinPath("tuskel-demo")});
    const mode_t previous = umask(0);
    RunResult r = Record(args, RecordEnv(), cwd.path());
    umask(previous);
    EXPECT_TRUE(r.Exited(0)) << r.err;
    EXPECT_EQ(RecordLines(r.err),
              std::vector<std::string>({"tuskel record: 5 result files of 5 kernels in " + dir +
                                        " (2 of 2 device binaries instrumented)"}));
  }
}

// A data directory that the program opens to everyone before its first registration is
// refused by the collector, and the summary says so instead of blaming the program.
TEST(RecordDataDir, TheSummaryTellsThatTheCollectorRefusedTheDirectory) {
  TempDir cwd;
  RunResult r =
      Record({"--tool", "poc", "--rewriter", StandInDir() + "/llvm-bolt", "-o", "run", "--", "sh",
              "-c", "chmod 0777 \"$TUSKEL_DATA_PATH\" && exec \"$0\"", BinPath("tuskel-demo")},
             RecordEnv(), cwd.path());
  ASSERT_TRUE(r.Exited(0)) << r.err;
  EXPECT_EQ(RecordLines(r.err),
            std::vector<std::string>({"tuskel record: no launch was recorded in run: the "
                                      "collector refused data directory " +
                                      cwd.path() + "/run (owner uid " + Me() +
                                      ", mode 0777): others can write to it"}));
}

// mkdir takes a tuskel-N name only when nothing holds it: neither a link, which someone
// could point anywhere, nor a directory of someone else.
TEST(RecordDataDir, TheNumberedSearchTakesNoNameSomeoneElseHolds) {
  TempDir cwd;
  fs::create_symlink(cwd.path() + "/elsewhere", cwd.path() + "/tuskel-1");  // dangling
  MakeDir(cwd.path() + "/tuskel-2", 0777);
  if (geteuid() == 0) {
    ASSERT_EQ(chown((cwd.path() + "/tuskel-2").c_str(), kOtherUid, kOtherUid), 0);
  }
  MakeDir(cwd.path() + "/mine", 0700);
  fs::create_symlink("mine", cwd.path() + "/tuskel-3");
  RunResult r =
      Record({"--tool", "poc", "--rewriter", "/bin/true", "--", "env"}, RecordEnv(), cwd.path());
  ASSERT_TRUE(r.Exited(0)) << r.err;
  EXPECT_EQ(EnvLines(r.out)["TUSKEL_DATA_PATH"], cwd.path() + "/tuskel-4");
  EXPECT_FALSE(fs::exists(cwd.path() + "/elsewhere"));
  EXPECT_TRUE(fs::is_empty(cwd.path() + "/tuskel-2"));
  EXPECT_TRUE(fs::is_empty(cwd.path() + "/mine"));
}

}  // namespace
}  // namespace test
}  // namespace tuskel
