// tuskel record over real processes: the environment its child sees, the data
// directories it makes, the exit status and signals it passes on, and whole demo runs.
#include "tests/support/tools_record.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/json.h"
#include "tests/support/process.h"
#include "tests/support/sim.h"
#include "utils/collector_env.h"

namespace tuskel {
namespace test {
namespace {

namespace fs = std::filesystem;

// Joins the entries with colons and passes over empty ones, so that no stray colon appears: {"",
// "libm.so.6"} gives "libm.so.6", {"a", "", "b"} gives "a:b", and only empty entries give "".
std::string JoinPreload(const std::vector<std::string>& entries) {
  std::string joined;
  for (const auto& e : entries) {
    if (!e.empty()) joined += (joined.empty() ? "" : ":") + e;
  }
  return joined;
}

// The directory of path must exist. The temporary stream is closed at the end of its statement, so
// the script is complete before it becomes executable.
void MakeExecutable(const fs::path& path) {
  std::ofstream(path) << "#!/bin/sh\nexit 0\n";
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// Each case is checked against this whole list: a variable that the case does not expect must be
// unset in the child. A variable left out of the list is not checked at all.
const char* const kConfigVariables[] = {env::kDataPath, env::kToolType,
                                        env::kBoltPath, env::kBoltFlags,
                                        env::kLogLevel, env::kDisableJumpiReplacement,
                                        "LD_PRELOAD"};

// The program is /usr/bin/env, so its standard output is the environment that the child was given.
TEST(Record, ChildSeesTheConfigurationOfOptionsEnvironmentAndDefaults) {
  // {cwd} and {tools} stand for the case's directories; a missing entry is unset.
  const struct {
    const char* label;
    std::vector<std::string> args;
    // Applied on top of RecordEnv(), after the placeholders are filled in.
    std::map<std::string, std::string> env;
    // Must hold the data path and LD_PRELOAD in every case, as the checks below read both without
    // asking whether they are there.
    std::map<std::string, std::string> expected;
  } kCases[] = {
      {"defaults",
       {},
       {{env::kToolType, "qdx"}},
       {{env::kDataPath, "{cwd}/tuskel-1"},
        {env::kToolType, "qdx"},
        {env::kBoltPath, "{tools}/llvm-bolt"},
        {env::kLogLevel, "1"},
        {"LD_PRELOAD", "{collector}"}}},
      {"options",
       {"--tool", "poc", "--rewriter", "tools/other-rewriter", "--rewriter-flags", "-x 'y z'",
        "--no-jump-replacement", "--log-level", "3", "-o", "out/run"},
       {},
       {{env::kDataPath, "{cwd}/out/run"},
        {env::kToolType, "poc"},
        {env::kBoltPath, "{tools}/other-rewriter"},
        {env::kBoltFlags, "-x 'y z'"},
        {env::kLogLevel, "3"},
        {env::kDisableJumpiReplacement, "1"},
        {"LD_PRELOAD", "{collector}"}}},
      {"environment values are the defaults, LD_PRELOAD is kept behind the collector",
       {},
       {{env::kToolType, "poc"},
        {env::kBoltPath, "{tools}/other-rewriter"},
        {env::kBoltFlags, "--from-env"},
        {env::kLogLevel, "2"},
        {env::kDisableJumpiReplacement, "0"},
        {"LD_PRELOAD", "libm.so.6"}},
       {{env::kDataPath, "{cwd}/tuskel-1"},
        {env::kToolType, "poc"},
        {env::kBoltPath, "{tools}/other-rewriter"},
        {env::kBoltFlags, "--from-env"},
        {env::kLogLevel, "2"},
        {env::kDisableJumpiReplacement, "0"},
        {"LD_PRELOAD", "{collector}:libm.so.6"}}},
      {"options override the environment",
       {"--tool", "qdx", "--log-level", "0", "--rewriter-flags", "", "--rewriter", "llvm-bolt",
        "-o", "{cwd}/abs"},
       {{env::kToolType, "poc"},
        {env::kBoltPath, "{tools}/other-rewriter"},
        {env::kBoltFlags, "--from-env"},
        {env::kLogLevel, "2"},
        {env::kDataPath, "/elsewhere"}},
       {{env::kDataPath, "{cwd}/abs"},
        {env::kToolType, "qdx"},
        {env::kBoltPath, "{tools}/llvm-bolt"},
        {env::kBoltFlags, ""},
        {env::kLogLevel, "0"},
        {"LD_PRELOAD", "{collector}"}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    // A fresh directory for each case, which is why the cases without -o can each expect tuskel-1.
    TempDir cwd;
    std::string tools = cwd.path() + "/tools";
    fs::create_directory(tools);
    MakeExecutable(tools + "/llvm-bolt");
    MakeExecutable(tools + "/other-rewriter");
    MakeExecutable(tools + "/ld.lld");  // the qdx chain's linker, which must be on PATH
    // Replaces every placeholder in text. With a cwd of /tmp/x, "{tools}/llvm-bolt" becomes
    // "/tmp/x/tools/llvm-bolt".
    auto fill = [&](std::string text) {
      for (const auto& [key, value] : std::map<std::string, std::string>{
               {"{cwd}", cwd.path()}, {"{tools}", tools}, {"{collector}", CollectorLibrary()}}) {
        // Searches from the start again after each replacement, so the loop ends only because no
        // value contains its own key.
        for (size_t at; (at = text.find(key)) != std::string::npos;)
          text.replace(at, key.size(), value);
      }
      return text;
    };
    EnvChanges env = RecordEnv();
    // tools comes first, so that a bare llvm-bolt or ld.lld is found there before an installed
    // one.
    env["PATH"] = tools + ":/usr/bin:/bin";
    for (const auto& [name, value] : c.env) env[name] = fill(value);
    // Must follow the loop above, which stores the case's LD_PRELOAD as it stands; here that value
    // is replaced by one with the sanitizer runtime in front of it.
    env["LD_PRELOAD"] = JoinPreload(
        {SanitizerRuntime(), fill(c.env.count("LD_PRELOAD") ? c.env.at("LD_PRELOAD") : "")});
    std::vector<std::string> args;
    for (const auto& a : c.args) args.push_back(fill(a));
    args.push_back("--");
    args.push_back("/usr/bin/env");

    RunResult r = Record(args, env, cwd.path());
    ASSERT_TRUE(r.Exited(0)) << r.exit_code << " " << r.err;
    std::map<std::string, std::string> seen = EnvLines(r.out);
    for (const char* name : kConfigVariables) {
      auto want = c.expected.find(name);
      // Empty means that the variable must be unset, which is not the same as set to "": the last
      // case expects the rewriter flags to be present with an empty value.
      std::optional<std::string> expected;
      if (want != c.expected.end()) expected = fill(want->second);
      // The sanitizer runtime is expected to stay in front of the collector. With a runtime R the
      // third case wants R:{collector}:libm.so.6, and without one {collector}:libm.so.6.
      if (std::string(name) == "LD_PRELOAD")
        expected = JoinPreload({SanitizerRuntime(), *expected});
      std::optional<std::string> got;
      // Asks before reading, since seen[name] alone would add an empty entry and make an unset
      // variable look set.
      if (seen.count(name)) got = seen[name];
      EXPECT_EQ(got, expected) << name;
    }
    std::string dir = fill(c.expected.at(env::kDataPath));
    EXPECT_TRUE(fs::is_directory(dir)) << dir;
    std::vector<std::string> lines = SplitLines(r.err);
    ASSERT_FALSE(lines.empty());
    // rfind from position 0 matches only at the start of the line. The env program registers no
    // device binary, so the closing line has to give that as the reason.
    EXPECT_EQ(lines.back().rfind("tuskel record: no launch was recorded in ", 0), 0u) << r.err;
    EXPECT_NE(lines.back().find("registered no device binary"), std::string::npos) << r.err;
  }
}

TEST(Record, OutputPatternsGiveEveryProcessItsOwnDirectory) {
  TempDir cwd;
  // gethostname is given one byte less than the buffer holds, so the zero fill ends the string
  // even where the call leaves out the terminator.
  char host[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(gethostname(host, sizeof(host) - 1), 0);
  EnvChanges env = RecordEnv();
  env["RANK"] = "5";
  // The child's parent is the launcher, whose pid %p gives.
  RunResult r = Record({"--tool", "poc", "--rewriter", "/bin/true", "-o", "runs/%h/%q{RANK}-%p/%%",
                        "--", "sh", "-c", "echo PARENT=$PPID; env"},
                       env, cwd.path());
  ASSERT_TRUE(r.Exited(0)) << r.err;
  // The shell prints PARENT in the same NAME=value form as env does, so one parse yields both the
  // launcher's pid and the data path.
  std::map<std::string, std::string> seen = EnvLines(r.out);
  // With host n1 and launcher pid 1234 the pattern gives runs/n1/5-1234/%: RANK supplies the 5,
  // and %% becomes a single percent sign.
  std::string expected = cwd.path() + "/runs/" + host + "/5-" + seen["PARENT"] + "/%";
  EXPECT_EQ(seen[env::kDataPath], expected);
  EXPECT_TRUE(fs::is_directory(expected));
  // The message names the directory as -o gave it, relative to the working directory, whereas the
  // child sees an absolute path.
  EXPECT_NE(r.err.find("no launch was recorded in runs/" + std::string(host) + "/5-"),
            std::string::npos)
      << r.err;
}

TEST(Record, EveryRunWithoutOutputGetsAFreshNumberedDirectory) {
  TempDir cwd;
  // Makes one run and returns the data path its child saw. The calls below share cwd and build on
  // each other, so their order matters.
  auto run = [&cwd]() {
    RunResult r = Record({"--tool", "poc", "--rewriter", "/bin/true", "--", "/usr/bin/env"},
                         RecordEnv(), cwd.path());
    EXPECT_TRUE(r.Exited(0)) << r.err;
    return EnvLines(r.out)[env::kDataPath];
  };
  EXPECT_EQ(run(), cwd.path() + "/tuskel-1");
  EXPECT_EQ(run(), cwd.path() + "/tuskel-2");
  EXPECT_EQ(run(), cwd.path() + "/tuskel-3");
  // fs::remove deletes a directory only if it is empty, so this line also relies on the run having
  // left nothing in tuskel-2.
  fs::remove(cwd.path() + "/tuskel-2");
  std::ofstream(cwd.path() + "/tuskel-4") << "a file holds this name";
  EXPECT_EQ(run(), cwd.path() + "/tuskel-2");  // the first free number
  // Numbers 1, 2 and 3 are directories again and 4 is taken by a plain file, so 5 is the next free
  // one.
  EXPECT_EQ(run(), cwd.path() + "/tuskel-5");
}

// There is no "--" here: the first word that is not an option names the program and ends the
// launcher's own options.
TEST(Record, OptionsAfterTheProgramBelongToIt) {
  TempDir cwd;
  RunResult r =
      Record({"--tool", "poc", "--rewriter", "/bin/true", "/bin/echo", "-o", "x", "--help"},
             RecordEnv(), cwd.path());
  ASSERT_TRUE(r.Exited(0)) << r.err;
  EXPECT_EQ(r.out, "-o x --help\n");
  // The directory has its default name, so "-o x" was not taken as the launcher's output either.
  EXPECT_EQ(Entries(cwd.path()), std::vector<std::string>({"tuskel-1"}));
}

TEST(Record, ExitStatusOfTheProgramIsPassedThrough) {
  TempDir cwd;
  // Created without execute permission, which is what makes its case end with 126 instead of 127.
  std::ofstream(cwd.path() + "/plain.txt") << "not a program";
  const struct {
    std::vector<std::string> program;
    // A value of 128 or more stands for death by signal number status - 128: 128 + SIGTERM is 143,
    // and the launcher itself is then expected to die by signal 15 rather than exit with 143.
    int status;
    const char* message_part;  // in the error line of a program that could not start
  } kCases[] = {
      {{"sh", "-c", "exit 0"}, 0, nullptr},
      {{"sh", "-c", "exit 7"}, 7, nullptr},
      {{"sh", "-c", "kill -TERM $$"}, 128 + SIGTERM, nullptr},
      {{"sh", "-c", "kill -KILL $$"}, 128 + SIGKILL, nullptr},
      {{"tuskel-no-such-program"}, 127, "cannot run 'tuskel-no-such-program': No such file"},
      {{"/nonexistent/program"}, 127, "cannot run '/nonexistent/program': No such file"},
      {{"./plain.txt"}, 126, "cannot run './plain.txt': Permission denied"},
  };
  for (const auto& c : kCases) {
    std::vector<std::string> args = {"--tool", "poc", "--rewriter", "/bin/true", "-o", "run", "--"};
    args.insert(args.end(), c.program.begin(), c.program.end());
    RunResult r = Record(args, RecordEnv(), cwd.path());
    std::string label = c.program.back();
    // A program ended by a signal ends the launcher by the same signal.
    if (c.status >= 128) {
      EXPECT_EQ(r.term_signal, c.status - 128) << label << ": " << Describe(r);
    } else {
      EXPECT_TRUE(r.Exited(c.status)) << label << ": " << Describe(r);
    }
    if (c.message_part != nullptr) {
      // One line only: the closing summary is not printed when the program never started.
      EXPECT_EQ(SplitLines(r.err).size(), 1u) << r.err;
      EXPECT_EQ(r.err.rfind(std::string("tuskel record: ") + c.message_part, 0), 0u) << r.err;
      EXPECT_FALSE(fs::exists(cwd.path() + "/run"))
          << "no directory for a program that cannot start";
    } else if (c.status >= 128) {
      EXPECT_NE(r.err.find("ended by signal " + std::to_string(c.status - 128)), std::string::npos)
          << r.err;
    }
    // All cases share cwd and the name run. A directory left by one case would make the check that
    // a program which cannot start leaves none fail in a later case.
    fs::remove_all(cwd.path() + "/run");
  }
}

TEST(Record, TerminationSignalsArePassedOnToTheProgram) {
  // The program writes its parent's pid, the launcher's, to "ready"; the test sends the
  // signal to the launcher alone. A trapped signal makes the program exit with its own
  // status, which only a forwarded signal can bring about; an untrapped one ends it, and
  // the launcher ends by the same signal (a negative status here). Left alone, each program ends
  // with status 0 within seconds.
  const std::string kWait =
      "echo $PPID > ready.tmp; mv ready.tmp ready; i=0; "
      "while [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done";
  const struct {
    int signal_number;
    // Each program writes the pid to ready.tmp and renames it, so that ready never appears half
    // written. The waiting loop sleeps in short steps because a shell runs a trap only once its
    // current command has ended; it gives up after 200 steps of 0.05 seconds, about 10 seconds.
    std::string program;
    // A negative value is the signal, negated, that must end the launcher; any other value is its
    // exit status.
    int status;
  } kCases[] = {
      {SIGINT, "trap 'exit 41' INT; " + kWait, 41},
      {SIGTERM, "trap 'exit 42' TERM; " + kWait, 42},
      {SIGHUP, "trap 'exit 43' HUP; " + kWait, 43},
      {SIGQUIT, "trap 'exit 44' QUIT; " + kWait, 44},
      {SIGTERM, "echo $PPID > ready.tmp; mv ready.tmp ready; exec sleep 10", -SIGTERM},
  };
  // Started as a foreground command is, whatever this test process inherited.
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) signal(signal_number, SIG_DFL);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.program);
    TempDir cwd;
    std::string ready = cwd.path() + "/ready";
    // Record returns only when the program has ended, so the signal has to come from a second
    // thread.
    std::thread sender([&]() {
      // Waits at most 2000 times 5 ms, 10 seconds, for the program to be ready. A signal sent
      // earlier could arrive before the trap is set.
      for (int i = 0; i < 2000 && !fs::exists(ready); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      std::string pid = ReadFileText(ready);
      // A positive pid addresses that one process and not its group, so the program gets the
      // signal only if the launcher passes it on. Without a pid nothing is sent, and the program's
      // own end with status 0 then fails the check.
      if (!pid.empty()) kill(static_cast<pid_t>(std::stol(pid)), c.signal_number);
    });
    RunResult r = Record(
        {"--tool", "poc", "--rewriter", "/bin/true", "-o", "run", "--", "sh", "-c", c.program},
        RecordEnv(), cwd.path());
    // The thread uses ready and c by reference, so it has to end before this round of the loop
    // does.
    sender.join();
    if (c.status < 0) {
      EXPECT_EQ(r.term_signal, -c.status) << Describe(r);
    } else {
      EXPECT_TRUE(r.Exited(c.status)) << Describe(r);
    }
  }
}

TEST(Record, UsageAndConfigurationErrorsAreOneLineAndStartNothing) {
  const struct {
    std::vector<std::string> args;
    EnvChanges env;
    // In these cases 2 stands for a wrong command line or setting, and 1 for a rewriter or library
    // that cannot be found or used.
    int status;
    const char* message_part;
  } kCases[] = {
      {{"--", "/bin/true"}, {}, 2, "--tool poc or --tool qdx"},
      {{"--tool", "xyz", "--", "/bin/true"}, {}, 2, "'xyz': --tool must be poc or qdx"},
      {{"--", "/bin/true"}, {{env::kToolType, "abc"}}, 2, "'abc': --tool must be poc or qdx"},
      {{"--tool", "poc"}, {}, 2, "no PROGRAM"},
      {{"--tool", "poc", "--log-level", "4", "--", "/bin/true"}, {}, 2, "--log-level must be"},
      {{"--tool", "poc", "--log-level", "x", "--", "/bin/true"}, {}, 2, "--log-level must be"},
      {{"--tool", "poc", "--bogus", "--", "/bin/true"}, {}, 2, "unknown option '--bogus'"},
      {{"--tool", "poc", "-o"}, {}, 2, "'-o' needs a value"},
      {{"--tool", "poc", "-o", "run/%q{TUSKEL_CLI_TEST_UNSET}", "--", "/bin/true"},
       {},
       2,
       "TUSKEL_CLI_TEST_UNSET is not set"},
      {{"--tool", "poc", "-o", "run-%y", "--", "/bin/true"}, {}, 2, "'%y'"},
      {{"--tool", "poc", "--", "/bin/true"},
       {{"PATH", "/nonexistent"}},
       1,
       "no llvm-bolt found on PATH; give the rewriter with --rewriter"},
      {{"--tool", "poc", "--rewriter", "/nonexistent/llvm-bolt", "--", "/bin/true"},
       {},
       1,
       "--rewriter: '/nonexistent/llvm-bolt' is not an executable program"},
      {{"--tool", "poc", "--", "/bin/true"},
       {{env::kBoltPath, "/nonexistent/bolt"}},
       1,
       "TUSKEL_BOLT_PATH"},
      {{"--tool", "poc", "--rewriter", "/bin/true", "--", "/bin/true"},
       {{"TUSKEL_LIBRARY", "/nonexistent/lib.so"}},
       1,
       "TUSKEL_LIBRARY names no file"},
  };
  for (const auto& c : kCases) {
    TempDir cwd;
    EnvChanges env = RecordEnv();
    // Laid over RecordEnv(), so a case can break a single setting, such as PATH, and keep the rest
    // working.
    for (const auto& [name, value] : c.env) env[name] = value;
    RunResult r = Record(c.args, env, cwd.path());
    std::string label = c.message_part;
    EXPECT_TRUE(r.Exited(c.status)) << label << ": " << r.exit_code << " " << r.err;
    std::vector<std::string> lines = SplitLines(r.err);
    ASSERT_EQ(lines.size(), 1u) << label << ": " << r.err;
    EXPECT_EQ(lines[0].rfind("tuskel record: ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(c.message_part), std::string::npos) << lines[0];
    // The error must come before any data directory is made, including the numbered default one.
    EXPECT_TRUE(Entries(cwd.path()).empty()) << label;
  }
}

// Reads a decimal number digit by digit, "405" as 4, 40, 405, in 128 bits so that sums beyond 64
// bits keep their value. The text must hold digits only, as nothing is checked; an empty text
// gives 0.
unsigned __int128 ParseCount(const std::string& text) {
  unsigned __int128 value = 0;
  for (char c : text) value = value * 10 + static_cast<unsigned>(c - '0');
  return value;
}

TEST(Record, DemoRunLeavesOneResultFilePerLaunchAndItsReportAddsUp) {
  for (const char* tool : {"poc", "qdx"}) {
    SCOPED_TRACE(tool);
    TempDir cwd;
    EnvChanges env = RecordEnv();  // PATH has the stand-in linker first, for qdx
    // Has the simulated runtime write down its own figures, which give a count of the launches
    // that does not depend on the collector.
    env[kSimReport] = cwd.path() + "/sim.report";
    RunResult r = Record({"--tool", tool, "--rewriter", StandInDir() + "/llvm-bolt", "-o", "run",
                          "--", BinPath("tuskel-demo")},
                         env, cwd.path());
    ASSERT_TRUE(r.Exited(0)) << r.err << r.out;

    const SimReport sim = SimReport::Read(cwd.path() + "/sim.report");
    ASSERT_TRUE(sim.Has("counter_launches")) << ReadFileText(cwd.path() + "/sim.report");
    const uint64_t launches = sim["counter_launches"];
    EXPECT_EQ(launches, 5u);
    std::vector<std::string> results;
    size_t objects = 0;
    const std::string process = OnlyProcessDirectory(cwd.path() + "/run");
    for (const auto& name : Entries(process)) {
      // The length test leaves out a file named just ".bin", which has no stem.
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".bin") == 0) {
        // As the report names it: its path in the run directory.
        results.push_back(fs::path(process).filename().string() + "/" + name);
        EXPECT_EQ(fs::file_size(process + "/" + name), 16777216u) << name;
      } else if (name.rfind("object_", 0) == 0) {
        ++objects;
      }
    }
    EXPECT_EQ(results.size(), launches);
    EXPECT_GT(objects, 0u);
    std::vector<std::string> lines = SplitLines(r.err);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(),
              "tuskel record: 5 result files of 5 kernels in run (2 of 2 device binaries "
              "instrumented)");

    RunResult report =
        tuskel::test::Run({BinPath("tuskel"), "report", "--json", "run"}, {{}, cwd.path(), ""});
    ASSERT_TRUE(report.Exited(0)) << report.err;
    Json doc = JsonParser::Parse(report.out);
    EXPECT_EQ(doc["problems"].size(), 0u);
    std::vector<std::string> reported;
    std::set<uint64_t> numbers;
    // The figures of the stub kernels, whose counts follow from their names and the
    // blockDims of their launches (8, 4 and 2): non-zero counters, sum, largest count.
    const std::map<std::string, std::vector<uint64_t>> stub_kernels = {
        {"vector_add", {14, 1792, 392}},
        {"softmax_fwd", {23, 2148, 240}},
        {"reduce_sum", {25, 1042, 112}}};
    // Counts how often the fixed figures were really compared. If a stub kernel were renamed, its
    // lookup would find nothing and its check would be passed over in silence.
    size_t stub_launches = 0;
    for (const auto& kernel : doc["kernels"].items) {
      unsigned __int128 sum = 0;
      for (const auto& launch : kernel["launches"].items) {
        reported.push_back(launch["file"].Str());
        numbers.insert(launch["launch"].U64());
        EXPECT_EQ(launch["bytes"].U64(), 16777216u);
        EXPECT_GT(launch["nonzero"].U64(), 0u) << "every launch wrote counters";
        sum += ParseCount(launch["sum"].text);
        // The demo's other two kernels are not in the table; for them only the file size, a
        // non-zero count and the adding up are checked.
        auto stub = stub_kernels.find(kernel["name"].Str());
        if (stub != stub_kernels.end()) {
          ++stub_launches;
          EXPECT_EQ(std::vector<uint64_t>(
                        {launch["nonzero"].U64(), launch["sum"].U64(), launch["max"].U64()}),
                    stub->second)
              << stub->first;
        }
      }
      EXPECT_TRUE(sum == ParseCount(kernel["total"].text)) << kernel["name"].Str();
    }
    std::sort(reported.begin(), reported.end());
    // Only reported is sorted here; results keeps the order in which Entries gave the names, so
    // the comparison relies on that order being sorted too.
    EXPECT_EQ(reported, results);
    // Together with the comparison of the five files above, this shows that each launch number is
    // used exactly once.
    EXPECT_EQ(numbers, std::set<uint64_t>({0, 1, 2, 3, 4}));
    EXPECT_EQ(stub_launches, 3u);
  }
}

// Two recordings of the demo are the same run: tuskel diff finds no change. At twice the
// size every launch has twice the blockDim, so every kernel's total doubles.
TEST(Record, TwoDemoRunsDiffAsUnchangedAndATwiceAsLargeOneDoublesEveryTotal) {
  TempDir cwd;
  for (const auto& [dir, size] :
       {std::pair<const char*, const char*>{"a", "64"}, {"b", "64"}, {"large", "128"}}) {
    // The three runs share cwd and are kept apart by -o alone; a and b have the same size, large
    // has twice that.
    RunResult r = Record({"--tool", "poc", "--rewriter", StandInDir() + "/llvm-bolt", "-o", dir,
                          "--", BinPath("tuskel-demo"), "--size", size},
                         RecordEnv(), cwd.path());
    ASSERT_TRUE(r.Exited(0)) << r.err << r.out;
  }
  auto diff = [&cwd](const std::string& b) {
    RunResult r =
        tuskel::test::Run({BinPath("tuskel"), "diff", "--json", "a", b}, {{}, cwd.path(), ""});
    // Used for both comparisons, so tuskel diff is expected to exit with 0 even where it finds
    // changes.
    EXPECT_TRUE(r.Exited(0)) << r.err;
    return JsonParser::Parse(r.out);
  };
  const Json same = diff("b");
  ASSERT_EQ(same["kernels"].size(), 5u);
  for (const auto& kernel : same["kernels"].items) {
    SCOPED_TRACE(kernel["name"].Str());
    EXPECT_EQ(kernel["in"].Str(), "both");
    EXPECT_EQ(kernel["total_a"].U64(), kernel["total_b"].U64());
    EXPECT_EQ(kernel["changed"].size(), 0u);
  }
  const Json large = diff("large");
  ASSERT_EQ(large["kernels"].size(), 5u);
  for (const auto& kernel : large["kernels"].items) {
    SCOPED_TRACE(kernel["name"].Str());
    // Needed for the next check to mean anything, since a total of 0 would also equal its own
    // double.
    EXPECT_GT(kernel["total_a"].U64(), 0u);
    EXPECT_EQ(kernel["total_b"].U64(), 2 * kernel["total_a"].U64());
    // Compares the number as it is written in the JSON, so "2.0" would not pass.
    EXPECT_EQ(kernel["ratio"].text, "2");
    EXPECT_GT(kernel["changed"].size(), 0u);
  }
}

}  // namespace
}  // namespace test
}  // namespace tuskel
