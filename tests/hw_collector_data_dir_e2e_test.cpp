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
// A third user, who plants directories and files for the one the application runs as.
constexpr uid_t kIntruder = 12347;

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
  std::string cwd;                      // empty: the test's
  std::vector<std::string> commands{};  // empty: Commands()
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
  options.cwd = launch.cwd;
  if (launch.as_user != nullptr) options.launcher = launch.as_user->Launcher();
  if (launch.umask_zero) {
    options.launcher.insert(options.launcher.end(),
                            {"/bin/sh", "-c", "umask 0; exec \"$@\"", "sh"});
  }
  return RunDriver(launch.commands.empty() ? Commands() : launch.commands, env, options);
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
  Launch umask_zero;
  umask_zero.umask_zero = true;
  ExpectUsed(Drive(work_, made, umask_zero), made);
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
  Launch as_other;
  as_other.as_user = &other;
  ExpectUsed(Drive(work_, shared, as_other), shared);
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

// A relative data path is resolved once, when the directory is checked: an application
// that then changes its working directory into a shared sticky directory, where another
// user made a directory of the same name, still writes its object files and results into
// its own, and the outside programs are pointed there too.
TEST_F(DataDirectoryTest, ARelativeDataPathKeepsNamingTheDirectoryThatWasChecked) {
  const tuskel::test::OtherUser other(kOther);
  if (!other.unavailable().empty()) {
    GTEST_SKIP() << "the application runs as one user, the directory is planted by another: "
                 << other.unavailable();
  }
  const std::string home = Path("home");
  const std::string shared = Path("shared");
  const std::string planted = shared + "/data";
  MakeDirectory(home, 0755, kOther, kOther);
  MakeDirectory(shared, 01777, 0, 0);
  MakeDirectory(planted, 0777, kIntruder, kIntruder);
  Launch launch;
  launch.as_user = &other;
  launch.cwd = home;
  launch.commands = {"register dev " + DemoKernels(),
                     "chdir " + shared,
                     "register dev " + DemoKernels(),
                     "fnreg h0 1 vec_add",
                     "launch 1 5 16",
                     "launch 1 5 16",
                     "sync 5",
                     "launch 1 6 16",
                     "devsync"};
  const DriverRun run = Drive(work_, "data", launch);
  EXPECT_EQ(run.out[1], "chdir rc=0");
  ExpectUsed(run, home + "/data");
  const std::vector<std::string> dumped = run.LogStartingWith("INFO Object file ");
  ASSERT_EQ(dumped.size(), 4u);  // each registration's, and its chain's
  for (const std::string& line : dumped) {
    EXPECT_EQ(line.rfind("INFO Object file " + home + "/data/object_", 0), 0u) << line;
  }
  for (const std::string& line : run.LogStartingWith("INFO Run command ")) {
    EXPECT_NE(line.find("'" + home + "/data/object_"), std::string::npos) << line;
  }
  EXPECT_THAT(Entries(planted), IsEmpty());
}

// The directory was the user's own when it was checked, but it is opened to everyone
// after that: an instrumented object that another user put in its place, or that another
// user can rewrite there, is not registered; the application's binary is, unchanged.
TEST_F(DataDirectoryTest, AnInstrumentedObjectOthersWroteOrMayRewriteIsNotRegistered) {
  if (!Root()) GTEST_SKIP() << "another user's files need root";
  const std::string forged = Path("forged");
  std::ofstream(forged) << "FORGED" << kTrailer;
  ASSERT_EQ(chmod(forged.c_str(), 0644), 0);
  const std::string intruder = "setpriv --reuid=" + std::to_string(kIntruder) +
                               " --regid=" + std::to_string(kIntruder) + " --clear-groups ";
  // The rewriter's output path is the value after "-o".
  const std::string out =
      "out=; prev=; for a in \"$@\"; do [ \"$prev\" = -o ] && out=\"$a\"; prev=\"$a\"; done; ";
  struct Case {
    std::string name;
    std::string script;   // @D: the data directory, @B: the stand-in rewriter
    std::string warning;  // @I: the instrumented object's path, @D: the data directory
  };
  const std::vector<Case> cases = {
      {"replaced by a file of another user",
       "'@B' \"$@\" || exit $?; " + out + "chmod 0777 '@D'; " + intruder +
           "sh -c 'umask 022; cat \"$1\" > \"$2.new\" && mv -f \"$2.new\" \"$2\"' sh '" + forged +
           "' \"$out\"",
       "WARNING File @I (owner 12347, mode 0644) is not read: it is not owned by user 0"},
      {"the user's own, but writable by everyone",
       "umask 0; '@B' \"$@\" || exit $?; " + out + "chmod 0777 '@D'; " + intruder +
           "sh -c 'printf FORGED >> \"$1\"' sh \"$out\"",
       "WARNING File @I (owner 0, mode 0666) is not read: others can write to it and may enter "
       "@D"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string data = Path("data" + std::to_string(i));
    MakeDirectory(data, 0700, 0, 0);
    const std::string wrapper = Path("llvm-bolt" + std::to_string(i));
    std::string script = std::regex_replace(c.script, std::regex("@D"), data);
    script = std::regex_replace(script, std::regex("@B"), StandInDir() + "/llvm-bolt");
    std::ofstream(wrapper) << "#!/bin/sh\n" << script << "\n";
    ASSERT_EQ(chmod(wrapper.c_str(), 0755), 0);

    Launch launch;
    launch.env = {{env::kBoltPath, wrapper}};
    const DriverRun run = Drive(work_, data, launch);
    ASSERT_TRUE(run.result.Exited(0)) << run.result.err;
    std::vector<std::string> expected;
    for (const std::string& name : Entries(data)) {
      if (!std::regex_match(name, std::regex("object_[0-9]+-inst\\.o"))) continue;
      const std::string inst = data + "/" + name;
      const std::string warning = std::regex_replace(c.warning, std::regex("@D"), data);
      expected.push_back(std::regex_replace(warning, std::regex("@I"), inst));
      expected.push_back("WARNING Failed to read instrumented binary " + inst);
      expected.push_back("WARNING Binary was not instrumented");
    }
    EXPECT_EQ(expected.size(), 6u);
    EXPECT_EQ(run.LogStartingWith("WARNING "), expected);
    const std::string plain = "instrumented=0 length=" + DemoSize();
    EXPECT_THAT(run.Registrations(), ElementsAre(plain, plain));
  }
}

// Below the WARNING level a refused directory is told anyway, once per process, by one
// line that names the directory, the part of its path at fault and what to change; where
// WARNINGs are written, the WARNING says it and that line is not written.
TEST_F(DataDirectoryTest, ARefusedDirectoryIsToldWhateverTheLevel) {
  const uid_t me = geteuid();
  const std::string user = std::to_string(me);
  const std::string tail =
      "; no object or result file is written until you @Cset TUSKEL_DATA_PATH to a directory of "
      "your own";
  struct Case {
    std::string name;
    bool needs_root;
    // Makes the case's directories under `dir` and returns the data path.
    std::function<std::string(const std::string& dir)> make;
    std::string line;  // @D: the data path, @W: `dir`, @C: the change
    std::string change;
  };
  const std::vector<Case> cases = {
      {"the user's own directory that everyone may write", false,
       [me](const std::string& dir) {
         MakeDirectory(dir, 0777, me, getegid());
         return dir;
       },
       "Data directory @D (owner " + user + ", mode 0777) is not used: others can write to it",
       "run chmod o-w @D or "},
      {"the user's own directory with a blank in its name, that everyone may write", false,
       [me](const std::string& dir) {
         MakeDirectory(dir, 0700, me, getegid());
         MakeDirectory(dir + "/my data", 0777, me, getegid());
         return dir + "/my data";
       },
       "Data directory @D (owner " + user + ", mode 0777) is not used: others can write to it",
       "run chmod o-w '@D' or "},
      {"a directory on the way that everyone may write, not sticky", false,
       [me](const std::string& dir) {
         MakeDirectory(dir, 0777, me, getegid());
         MakeDirectory(dir + "/data", 0700, me, getegid());
         return dir + "/data";
       },
       "Data directory @D (directory on its way @W, owner " + user +
           ", mode 0777) is not used: others can write to it and it is not sticky",
       "run chmod +t @W or "},
      {"a directory of another user", true,
       [](const std::string& dir) {
         MakeDirectory(dir, 0755, kOther, kOther);
         return dir;
       },
       "Data directory @D (owner 12345, mode 0755) is not used: it is not owned by user " + user,
       ""},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    if (c.needs_root && !Root()) continue;
    const std::string dir = Path("told" + std::to_string(i));
    const std::string data = c.make(dir);
    std::string line = std::regex_replace(c.line + tail, std::regex("@C"), c.change);
    line =
        std::regex_replace(std::regex_replace(line, std::regex("@D"), data), std::regex("@W"), dir);

    Launch quiet;
    quiet.env = {{env::kLogLevel, std::nullopt}};
    DriverRun run = Drive(work_, data, quiet);
    ASSERT_TRUE(run.result.Exited(0)) << run.result.err;
    EXPECT_EQ(tuskel::test::SplitLines(run.result.err),
              std::vector<std::string>({line, tuskel::test::kUnloadLine}));

    Launch warning;
    warning.env = {{env::kLogLevel, "1"}};
    run = Drive(work_, data, warning);
    ASSERT_TRUE(run.result.Exited(0)) << run.result.err;
    const std::string refusal = line.substr(0, line.find("; no object"));
    EXPECT_EQ(run.log.front(), "WARNING " + refusal);
    EXPECT_EQ(std::count(run.log.begin(), run.log.end(), line), 0);
    EXPECT_THAT(run.LogStartingWith("WARNING Result of "), testing::SizeIs(3));
  }
  if (!Root()) GTEST_SKIP() << "the case of another user's directory needs root";
}
