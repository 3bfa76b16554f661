// The data directory belongs to the user who runs the application. A directory that
// someone else owns or may write to is not used at all, and nothing that stands at an
// outside program's output path, or replaces its output afterwards, is written through or
// registered. The driver application runs under the preloaded collector over the
// simulated runtime.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/driver.h"
#include "tests/support/other_user.h"
#include "tests/support/process.h"
#include "tests/support/sim.h"
#include "utils/collector_env.h"

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using tuskel::test::CollectorEnv;
using tuskel::test::DemoKernels;
using tuskel::test::DriverOptions;
using tuskel::test::DriverRun;
using tuskel::test::EnvChanges;
using tuskel::test::kSimReport;
using tuskel::test::kSimTrace;
using tuskel::test::ReadFileText;
using tuskel::test::ResultFiles;
using tuskel::test::RunDriver;
using tuskel::test::StandInDir;
using tuskel::test::TempDir;
using tuskel::test::Trace;
using tuskel::test::With;
namespace env = tuskel::env;

namespace {

// Another user and a group of nobody in particular: no account is needed to own files.
constexpr uid_t kOther = 12345;
constexpr gid_t kOtherGroup = 12346;

const char kTrailer[] = "\nTUSKEL-STANDIN-INSTRUMENTED\n";

// Two registrations, three launches and two synchronisations that dump all three.
std::vector<std::string> Commands() {
  return {"register dev " + DemoKernels(),
          "register dev " + DemoKernels(),
          "fnreg h0 1 vec_add",
          "launch 1 5 16",
          "launch 1 5 16",
          "sync 5",
          "launch 1 6 16",
          "devsync"};
}

struct Launch {
  EnvChanges env;
  const tuskel::test::OtherUser* as_user = nullptr;  // run as this user, else as this process
  bool umask_zero = false;
};

// Runs the driver with the POC chain; the trace and the report go to `work`, which every
// user may write to.
DriverRun Drive(const std::string& work, const std::string& data_path, const Launch& launch = {}) {
  EnvChanges env = With(CollectorEnv(), {{env::kLogLevel, "2"},
                                         {env::kDataPath, data_path},
                                         {env::kBoltPath, StandInDir() + "/llvm-bolt"},
                                         {env::kToolType, env::kToolPoc},
                                         {kSimTrace, work + "/trace"},
                                         {kSimReport, work + "/report"}});
  env = With(env, launch.env);
  DriverOptions options;
  options.trace = Trace::kOn;
  if (launch.as_user != nullptr) options.launcher = launch.as_user->Launcher();
  if (launch.umask_zero) {
    options.launcher.insert(options.launcher.end(),
                            {"/bin/sh", "-c", "umask 0; exec \"$@\"", "sh"});
  }
  return RunDriver(Commands(), env, options);
}

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

void MakeDirectory(const std::string& path, mode_t mode, uid_t owner, gid_t group) {
  ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path;
  ASSERT_EQ(chown(path.c_str(), owner, group), 0) << path;
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;  // after chown, which clears set-id bits
}

void MakeLink(const std::string& target, const std::string& link, uid_t owner) {
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0) << link;
  if (owner != geteuid()) {
    ASSERT_EQ(lchown(link.c_str(), owner, owner), 0) << link;
  }
}

std::string DemoSize() { return std::to_string(fs::file_size(DemoKernels())); }

// A directory the check refuses: one WARNING with its reasons, both registrations go to
// the runtime unchanged, every result is given up with its buffer released, and nothing
// is written into the directory or wherever it leads.
void ExpectRefused(const DriverRun& run, const std::string& data_path, const std::string& warning,
                   const std::string& untouched) {
  ASSERT_TRUE(run.result.Exited(0)) << run.result.err;
  const std::string unused = "the data directory " + data_path + " is not used";
  EXPECT_THAT(run.LogStartingWith("WARNING "),
              ElementsAre(warning, "WARNING Object file was not written: " + unused,
                          "WARNING Binary was not instrumented",
                          "WARNING Object file was not written: " + unused,
                          "WARNING Binary was not instrumented",
                          "WARNING Result of vec_add_0 was not written: " + unused,
                          "WARNING Result of vec_add_1 was not written: " + unused,
                          "WARNING Result of vec_add_2 was not written: " + unused));
  const std::string plain = "instrumented=0 length=" + DemoSize();
  EXPECT_THAT(run.Registrations(), ElementsAre(plain, plain));
  EXPECT_EQ(run.report["device_outstanding"], 0u);
  EXPECT_EQ(run.report["host_outstanding"], 0u);
  EXPECT_THAT(Entries(untouched), IsEmpty());
}

void ExpectUsed(const DriverRun& run, const std::string& files_in) {
  ASSERT_TRUE(run.result.Exited(0)) << run.result.err;
  EXPECT_THAT(run.LogStartingWith("WARNING "), IsEmpty());
  const std::string instrumented =
      "instrumented=1 length=" + std::to_string(fs::file_size(DemoKernels()) + strlen(kTrailer));
  EXPECT_THAT(run.Registrations(), ElementsAre(instrumented, instrumented));
  EXPECT_THAT(ResultFiles(files_in),
              ElementsAre("vec_add_0.bin", "vec_add_1.bin", "vec_add_2.bin"));
  EXPECT_EQ(run.report["device_outstanding"], 0u);
}

std::string Mode(const std::string& path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) return "missing";
  char text[8];
  snprintf(text, sizeof(text), "%04o", static_cast<unsigned>(info.st_mode & 07777));
  return text;
}

class DataDirectoryTest : public testing::Test {
 protected:
  void SetUp() override {
    // Other users must reach what lies below; each case owns its directories itself.
    ASSERT_EQ(chmod(tmp_.path().c_str(), 0755), 0);
    work_ = tmp_.path() + "/work";
    ASSERT_EQ(mkdir(work_.c_str(), 0777), 0);
    ASSERT_EQ(chmod(work_.c_str(), 0777), 0);
  }
  static bool Root() { return geteuid() == 0; }
  std::string Path(const std::string& name) const { return tmp_.path() + "/" + name; }

  TempDir tmp_;
  std::string work_;
};

}  // namespace

TEST_F(DataDirectoryTest, DirectoriesOthersOwnOrMayWriteAreNotUsed) {
  const uid_t me = geteuid();
  const std::string user = std::to_string(me);
  struct Case {
    std::string name;
    bool needs_root;
    std::function<void(const std::string& data, const std::string& victim)> make;
    std::string warning;  // @D: the data path, @V: the victim's directory
  };
  const std::vector<Case> cases = {
      {"a directory of another user, mode 0777", true,
       [](const std::string& data, const std::string&) {
         MakeDirectory(data, 0777, kOther, kOther);
       },
       "WARNING Data directory @D (owner 12345, mode 0777) is not used: it is not owned by user " +
           user},
      {"a directory of another user, mode 0700", true,
       [](const std::string& data, const std::string&) {
         MakeDirectory(data, 0700, kOther, kOther);
       },
       "WARNING Data directory @D (owner 12345, mode 0700) is not used: it is not owned by user " +
           user},
      {"the user's own directory, mode 0777", false,
       [me](const std::string& data, const std::string&) {
         MakeDirectory(data, 0777, me, getegid());
       },
       "WARNING Data directory @D (owner " + user +
           ", mode 0777) is not used: others can write to it"},
      {"the user's own directory, mode 1733", false,
       [me](const std::string& data, const std::string&) {
         MakeDirectory(data, 01733, me, getegid());
       },
       "WARNING Data directory @D (owner " + user +
           ", mode 1733) is not used: others can write to it"},
      {"the user's own directory writable by a shared group", true,
       [me](const std::string& data, const std::string&) {
         MakeDirectory(data, 0770, me, kOtherGroup);
       },
       "WARNING Data directory @D (owner " + user +
           ", mode 0770) is not used: its group 12346 can write to it"},
      {"a link of another user to the user's own directory", true,
       [](const std::string& data, const std::string& victim) { MakeLink(victim, data, kOther); },
       "WARNING Data directory @D (symbolic link, owner 12345, mode 0777) is not used: the link "
       "is not owned by user " +
           user},
      {"the user's own link to another user's directory", true,
       [me](const std::string& data, const std::string& victim) {
         ASSERT_EQ(chown(victim.c_str(), kOther, kOther), 0);
         MakeLink(victim, data, me);
       },
       "WARNING Data directory @D (link target @V, owner 12345, mode 0700) is not used: it is not "
       "owned by user " +
           user},
      {"the user's own link to a directory everyone may write", false,
       [me](const std::string& data, const std::string& victim) {
         ASSERT_EQ(chmod(victim.c_str(), 0777), 0);
         MakeLink(victim, data, me);
       },
       "WARNING Data directory @D (link target @V, owner " + user +
           ", mode 0777) is not used: others can write to it"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    if (c.needs_root && !Root()) continue;
    const std::string data = Path("data" + std::to_string(i));
    const std::string victim = Path("victim" + std::to_string(i));
    ASSERT_EQ(mkdir(victim.c_str(), 0700), 0);
    c.make(data, victim);
    const std::string warning = std::regex_replace(
        std::regex_replace(c.warning, std::regex("@D"), data), std::regex("@V"), victim);
    const DriverRun run = Drive(work_, data);
    ExpectRefused(run, data, warning, fs::is_symlink(data) ? victim : data);
  }
  if (!Root()) GTEST_SKIP() << "the cases of other users' files need root";
}

// The user's own directory is no better than the directories on the way to it: whoever
// owns one of them, or may write into one that is not sticky, could rename the data
// directory after the check and put a link to a directory of their own in its place, and
// the collector would then write the user's files there and read the instrumented object
// back from there.
TEST_F(DataDirectoryTest, DirectoriesOnTheWayThatOthersCanChangeAreRefused) {
  const uid_t me = geteuid();
  const std::string user = std::to_string(me);
  struct Case {
    std::string name;
    bool needs_root;
    // Makes the directory or link `way` on the data path's way and returns the data path,
    // whose own directory is the user's private way/data.
    std::function<std::string(const std::string& way)> make;
    std::string warning;  // @D: the data path, @W: the way's directory
  };
  auto own_data_in = [me](const std::string& dir) {
    MakeDirectory(dir + "/data", 0700, me, getegid());
    return dir + "/data";
  };
  const std::vector<Case> cases = {
      {"a directory of another user", true,
       [&](const std::string& way) {
         MakeDirectory(way, 0755, kOther, kOther);
         return own_data_in(way);
       },
       "WARNING Data directory @D (directory on its way @W, owner 12345, mode 0755) is not used: "
       "it is not owned by user " +
           user + " or root"},
      {"the user's own directory that everyone may write", false,
       [&](const std::string& way) {
         MakeDirectory(way, 0777, me, getegid());
         return own_data_in(way);
       },
       "WARNING Data directory @D (directory on its way @W, owner " + user +
           ", mode 0777) is not used: others can write to it and it is not sticky"},
      {"the user's own directory that a shared group may write", true,
       [&](const std::string& way) {
         MakeDirectory(way, 0770, me, kOtherGroup);
         return own_data_in(way);
       },
       "WARNING Data directory @D (directory on its way @W, owner " + user +
           ", mode 0770) is not used: its group 12346 can write to it and it is not sticky"},
      {"a link of another user on the way", true,
       [&](const std::string& way) {
         const std::string real = way + "-real";
         MakeDirectory(real, 0755, me, getegid());
         MakeLink(real, way, kOther);
         return own_data_in(way);
       },
       "WARNING Data directory @D (symbolic link on its way @W, owner 12345, mode 0777) is not "
       "used: the link is not owned by user " +
           user + " or root"},
      {"the user's own link to a directory in another user's directory", true,
       [&](const std::string& way) {
         MakeDirectory(way, 0755, kOther, kOther);
         const std::string link = way + "-link";
         MakeLink(own_data_in(way), link, me);
         return link;
       },
       "WARNING Data directory @D (directory on its way @W, owner 12345, mode 0755) is not used: "
       "it is not owned by user " +
           user + " or root"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    if (c.needs_root && !Root()) continue;
    const std::string way = Path("way" + std::to_string(i));
    const std::string data = c.make(way);
    const std::string warning = std::regex_replace(
        std::regex_replace(c.warning, std::regex("@D"), data), std::regex("@W"), way);
    const DriverRun run = Drive(work_, data);
    ExpectRefused(run, data, warning, way + "/data");
  }
  if (!Root()) GTEST_SKIP() << "the cases of other users' files need root";
}

TEST_F(DataDirectoryTest, TheUsersOwnDirectoriesAndLinksAreUsed) {
  const uid_t me = geteuid();
  // The user's own private directory, and the user's own link to one.
  const std::string own = Path("own");
  MakeDirectory(own, 0700, me, getegid());
  ExpectUsed(Drive(work_, own), own);

  const std::string target = Path("target");
  const std::string link = Path("link");
  MakeDirectory(target, 0755, me, getegid());
  MakeLink(target, link, me);
  ExpectUsed(Drive(work_, link), target);
  EXPECT_TRUE(fs::is_symlink(link));

  // In a directory that everyone may write but that is sticky, as /tmp is, nobody else
  // can rename what the user owns.
  const std::string sticky = Path("sticky");
  MakeDirectory(sticky, 01777, me, getegid());
  MakeDirectory(sticky + "/own", 0700, me, getegid());
  ExpectUsed(Drive(work_, sticky + "/own"), sticky + "/own");

  // A directory the collector makes is the user's alone, whatever the file-creation mask.
  const std::string made = Path("made");
  ExpectUsed(Drive(work_, made, {{}, nullptr, true}), made);
  EXPECT_EQ(Mode(made), "0700");

  const tuskel::test::OtherUser other(kOther);
  if (!other.unavailable().empty()) {
    GTEST_SKIP() << "the user-private-group case runs the driver as another user: "
                 << other.unavailable();
  }
  // A user whose group is a group of their own (the same number) may let it write: that
  // is what a file-creation mask of 002 makes of every directory such a user creates.
  const std::string shared = Path("private-group");
  MakeDirectory(shared, 0775, kOther, kOther);
  ASSERT_EQ(chown(work_.c_str(), kOther, kOther), 0);
  ExpectUsed(Drive(work_, shared, {{}, &other, false}), shared);
}

// What stands at the linker's or the rewriter's output path is removed before the program
// runs, so neither writes through a planted link; the instrumented object is read only
// when it is a regular file under its own name, not through a link put in its place.
TEST_F(DataDirectoryTest, NothingAtAnOutputPathIsWrittenThroughOrReadBack) {
  const std::string victim_dir = Path("victim");
  ASSERT_EQ(mkdir(victim_dir.c_str(), 0700), 0);
  const std::string precious = victim_dir + "/precious";
  const std::string empty = victim_dir + "/empty-but-precious";
  const std::string forged = victim_dir + "/forged";
  std::ofstream(precious) << "the user's own bytes\n";
  std::ofstream(empty).flush();
  std::ofstream(forged) << "FORGED" << kTrailer;
  std::string real_file;
  for (const char* candidate : {"/usr/bin/file", "/bin/file", "/usr/local/bin/file"}) {
    if (access(candidate, X_OK) == 0) real_file = candidate;
  }
  ASSERT_FALSE(real_file.empty()) << "the file utility is needed";

  // The value of the last "-o" among the arguments, and the object's base in the shell.
  const std::string out =
      "out=; prev=; for a in \"$@\"; do [ \"$prev\" = -o ] && out=\"$a\"; prev=\"$a\"; done; ";
  struct Case {
    std::string name;
    std::string program;  // "file", "ld.lld" or "llvm-bolt": the wrapper's name
    std::string script;   // what the wrapper does before or after the real program
    bool registered_instrumented;
    std::vector<std::string> warnings;  // @I: the instrumented object's path
  };
  const std::string standins = StandInDir();
  const std::vector<Case> cases = {
      {"link at the linked object's path, planted before the linker runs",
       "file",
       "for a in \"$@\"; do obj=\"$a\"; done; ln -s '" + empty + "' \"${obj%.o}-lld.o\"; exec " +
           real_file + " \"$@\"",
       true,
       {}},
      {"link at the instrumented object's path, planted before the rewriter runs",
       "ld.lld",
       out + "ln -s '" + precious + "' \"${out%-lld.o}-inst.o\"; exec '" + standins +
           "/ld.lld' \"$@\"",
       true,
       {}},
      {"directory at the instrumented object's path",
       "ld.lld",
       out + "mkdir -p \"${out%-lld.o}-inst.o/kept\"; exec '" + standins + "/ld.lld' \"$@\"",
       false,
       {"WARNING Output path @I is taken and cannot be removed: Is a directory",
        "WARNING Failed to instrument the kernel!", "WARNING Binary was not instrumented"}},
      {"instrumented object replaced by a link after the rewriter closed it",
       "llvm-bolt",
       "'" + standins + "/llvm-bolt' \"$@\" || exit $?; " + out + "ln -sf '" + forged +
           "' \"$out\"",
       false,
       {"WARNING @I is not regular file", "WARNING Failed to read instrumented binary @I",
        "WARNING Binary was not instrumented"}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string wrappers = Path("wrappers" + std::to_string(i));
    const std::string data = Path("data" + std::to_string(i));
    ASSERT_EQ(mkdir(wrappers.c_str(), 0755), 0);
    const std::string wrapper = wrappers + "/" + c.program;
    std::ofstream(wrapper) << "#!/bin/sh\n" << c.script << "\n";
    ASSERT_EQ(chmod(wrapper.c_str(), 0755), 0);

    Launch launch;
    launch.env = {{env::kToolType, env::kToolQdx},
                  {"PATH", wrappers + ":" + *CollectorEnv()["PATH"]}};
    if (c.program == "llvm-bolt") launch.env[env::kBoltPath] = wrapper;
    DriverRun run = Drive(work_, data, launch);
    ASSERT_TRUE(run.result.Exited(0)) << run.result.err;

    EXPECT_TRUE(ReadFileText(precious) == "the user's own bytes\n") << "written through";
    EXPECT_TRUE(ReadFileText(empty).empty()) << "written through";
    EXPECT_TRUE(ReadFileText(forged) == std::string("FORGED") + kTrailer) << "written through";
    // Each registration's lines, with its own instrumented object's path; what it
    // registered: the rewriter's own output, or the application's binary.
    std::vector<std::string> objects;
    for (const std::string& name : Entries(data)) {
      if (std::regex_match(name, std::regex("object_[0-9]+\\.o"))) objects.push_back(name);
    }
    ASSERT_EQ(objects.size(), 2u);
    std::vector<std::string> expected;
    std::vector<std::string> registered;
    for (const std::string& object : objects) {
      const std::string base = data + "/" + object.substr(0, object.size() - 2);
      const std::string inst = base + "-inst.o";
      for (const std::string& line : c.warnings) {
        expected.push_back(std::regex_replace(line, std::regex("@I"), inst));
      }
      if (!c.registered_instrumented) {
        registered.push_back("instrumented=0 length=" + DemoSize());
        continue;
      }
      for (const std::string& output : {inst, base + "-lld.o"}) {
        struct stat info {};
        ASSERT_EQ(lstat(output.c_str(), &info), 0) << output;
        EXPECT_TRUE(S_ISREG(info.st_mode)) << output;
      }
      registered.push_back("instrumented=1 length=" + std::to_string(fs::file_size(inst)));
    }
    EXPECT_EQ(run.Registrations(), registered);
    EXPECT_EQ(run.LogStartingWith("WARNING "), expected);
  }
}
