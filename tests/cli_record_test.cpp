// tuskel record over real processes: the environment its child sees, the data
// directories it makes, the exit status and signals it passes on, and whole demo runs.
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

#include "tests/cli_json.h"
#include "tests/support/process.h"

namespace tuskel {
namespace test {
namespace {

namespace fs = std::filesystem;

// Empty entries are skipped, so the result has no leading, trailing or doubled colon: {"",
// "libm.so.6"} gives "libm.so.6", and a list of empty strings gives "". Order is kept, which
// matters because the loader takes preloaded libraries from left to right.
std::string JoinPreload(const std::vector<std::string>& entries) {
  std::string joined;
  for (const auto& e : entries) {
    if (!e.empty()) joined += (joined.empty() ? "" : ":") + e;
  }
  return joined;
}

// No collector, no TUSKEL_ variable, only what a sanitizer build must preload.
EnvChanges BaseEnv() {
  EnvChanges env = PlainEnv();
  std::string sanitizer = SanitizerRuntime();
  // The entry is set only when there is a runtime to preload, so in other builds this function
  // adds no empty LD_PRELOAD.
  if (!sanitizer.empty()) env["LD_PRELOAD"] = sanitizer;
  return env;
}

// Puts "tuskel record" before the given arguments and runs it in cwd. Nothing is inserted between
// options and program, so callers pass "--" themselves where they want it.
RunResult Tuskel(const std::vector<std::string>& args, const EnvChanges& env,
                 const std::string& cwd) {
  std::vector<std::string> argv = {BinPath("tuskel"), "record"};
  argv.insert(argv.end(), args.begin(), args.end());
  return Run(argv, {env, cwd, ""});
}

// Reads the output of env. Each line is split at its first '=', so "A=b=c" gives A the value
// "b=c". Lines without '=' are skipped, and the last of several equal names wins.
std::map<std::string, std::string> ParseEnv(const std::string& out) {
  std::map<std::string, std::string> env;
  for (const auto& line : SplitLines(out)) {
    auto eq = line.find('=');
    if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return env;
}

// The temporary stream closes the file at the end of its statement, before the mode changes.
// fs::permissions replaces the whole mode, here with 0750.
void MakeExecutable(const fs::path& path) {
  std::ofstream(path) << "#!/bin/sh\nexit 0\n";
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// Directory iteration has no defined order, so the names are sorted to let tests compare them with
// fixed lists. Subdirectories are listed but not entered, and a missing directory throws.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Each case below is checked against this whole list, so a variable the case does not expect must
// be absent from the child, not merely ignored.
const char* const kConfigVariables[] = {"TUSKEL_DATA_PATH", "TUSKEL_TOOL_TYPE",
                                        "TUSKEL_BOLT_PATH", "TUSKEL_BOLT_FLAGS",
                                        "TUSKEL_LOG_LEVEL", "TUSKEL_BOLT_DISABLE_JUMPI_REPLACEMENT",
                                        "LD_PRELOAD"};

TEST(Record, ChildSeesTheConfigurationOfOptionsEnvironmentAndDefaults) {
  // {cwd} and {tools} stand for the case's directories; a missing entry is unset.
  const struct {
    const char* label;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    // Each case has to list TUSKEL_DATA_PATH and LD_PRELOAD here, because the checks below read
    // both without testing for them.
    std::map<std::string, std::string> expected;
  } kCases[] = {
      {"defaults",
       {},
       {{"TUSKEL_TOOL_TYPE", "qdx"}},
       {{"TUSKEL_DATA_PATH", "{cwd}/tuskel-1"},
        {"TUSKEL_TOOL_TYPE", "qdx"},
        {"TUSKEL_BOLT_PATH", "{tools}/llvm-bolt"},
        {"TUSKEL_LOG_LEVEL", "1"},
        {"LD_PRELOAD", "{collector}"}}},
      {"options",
       {"--tool", "poc", "--rewriter", "tools/other-rewriter", "--rewriter-flags", "-x 'y z'",
        "--no-jump-replacement", "--log-level", "3", "-o", "out/run"},
       {},
       {{"TUSKEL_DATA_PATH", "{cwd}/out/run"},
        {"TUSKEL_TOOL_TYPE", "poc"},
        {"TUSKEL_BOLT_PATH", "{tools}/other-rewriter"},
        {"TUSKEL_BOLT_FLAGS", "-x 'y z'"},
        {"TUSKEL_LOG_LEVEL", "3"},
        {"TUSKEL_BOLT_DISABLE_JUMPI_REPLACEMENT", "1"},
        {"LD_PRELOAD", "{collector}"}}},
      {"environment values are the defaults, LD_PRELOAD is kept behind the collector",
       {},
       {{"TUSKEL_TOOL_TYPE", "poc"},
        {"TUSKEL_BOLT_PATH", "{tools}/other-rewriter"},
        {"TUSKEL_BOLT_FLAGS", "--from-env"},
        {"TUSKEL_LOG_LEVEL", "2"},
        {"TUSKEL_BOLT_DISABLE_JUMPI_REPLACEMENT", "0"},
        {"LD_PRELOAD", "libm.so.6"}},
       {{"TUSKEL_DATA_PATH", "{cwd}/tuskel-1"},
        {"TUSKEL_TOOL_TYPE", "poc"},
        {"TUSKEL_BOLT_PATH", "{tools}/other-rewriter"},
        {"TUSKEL_BOLT_FLAGS", "--from-env"},
        {"TUSKEL_LOG_LEVEL", "2"},
        {"TUSKEL_BOLT_DISABLE_JUMPI_REPLACEMENT", "0"},
        {"LD_PRELOAD", "{collector}:libm.so.6"}}},
      {"options override the environment",
       {"--tool", "qdx", "--log-level", "0", "--rewriter-flags", "", "--rewriter", "llvm-bolt",
        "-o", "{cwd}/abs"},
       {{"TUSKEL_TOOL_TYPE", "poc"},
        {"TUSKEL_BOLT_PATH", "{tools}/other-rewriter"},
        {"TUSKEL_BOLT_FLAGS", "--from-env"},
        {"TUSKEL_LOG_LEVEL", "2"},
        {"TUSKEL_DATA_PATH", "/elsewhere"}},
       {{"TUSKEL_DATA_PATH", "{cwd}/abs"},
        {"TUSKEL_TOOL_TYPE", "qdx"},
        {"TUSKEL_BOLT_PATH", "{tools}/llvm-bolt"},
        {"TUSKEL_BOLT_FLAGS", ""},
        {"TUSKEL_LOG_LEVEL", "0"},
        {"LD_PRELOAD", "{collector}"}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    TempDir cwd;
    std::string tools = cwd.path() + "/tools";
    fs::create_directory(tools);
    MakeExecutable(tools + "/llvm-bolt");
    MakeExecutable(tools + "/other-rewriter");
    // Takes its text by value, so the shared case table keeps its placeholders and each case is
    // filled with the paths of its own temporary directory.
    auto fill = [&](std::string text) {
      for (const auto& [key, value] : std::map<std::string, std::string>{
               {"{cwd}", cwd.path()}, {"{tools}", tools}, {"{collector}", CollectorLibrary()}}) {
        // The search restarts from the beginning after each replacement until the key is gone. It
        // ends only because no replacement value contains its own key.
        for (size_t at; (at = text.find(key)) != std::string::npos;)
          text.replace(at, key.size(), value);
      }
      return text;
    };
    EnvChanges env = BaseEnv();
    // The tools directory comes first, so a bare "llvm-bolt", or no rewriter at all, resolves to
    // the script made above. This is set before the case's own variables, which could therefore
    // replace it.
    env["PATH"] = tools + ":/usr/bin:/bin";
    for (const auto& [name, value] : c.env) env[name] = fill(value);
    // Must follow the loop above, whose plain assignment would drop the sanitizer runtime. The
    // runtime goes first and the case's value after it; with neither, the variable is an empty
    // string, and the child must still see the collector without a stray colon.
    env["LD_PRELOAD"] = JoinPreload(
        {SanitizerRuntime(), fill(c.env.count("LD_PRELOAD") ? c.env.at("LD_PRELOAD") : "")});
    std::vector<std::string> args;
    for (const auto& a : c.args) args.push_back(fill(a));
    // The recorded program is env itself, so its standard output is exactly the environment that
    // the launcher handed to its child.
    args.push_back("--");
    args.push_back("/usr/bin/env");

    RunResult r = Tuskel(args, env, cwd.path());
    ASSERT_TRUE(r.Exited(0)) << r.exit_code << " " << r.err;
    std::map<std::string, std::string> seen = ParseEnv(r.out);
    for (const char* name : kConfigVariables) {
      auto want = c.expected.find(name);
      // An optional keeps "unset" apart from "set to nothing". The last case expects
      // TUSKEL_BOLT_FLAGS to be present and empty, while the first expects it to be missing.
      std::optional<std::string> expected;
      if (want != c.expected.end()) expected = fill(want->second);
      // In a sanitizer build the runtime has to stay ahead of the collector, so the expected value
      // becomes runtime, collector, then whatever the case supplied.
      if (std::string(name) == "LD_PRELOAD")
        expected = JoinPreload({SanitizerRuntime(), *expected});
      std::optional<std::string> got;
      if (seen.count(name)) got = seen[name];
      EXPECT_EQ(got, expected) << name;
    }
    // The directory must exist even though env launches nothing that could be recorded.
    std::string dir = fill(c.expected.at("TUSKEL_DATA_PATH"));
    EXPECT_TRUE(fs::is_directory(dir)) << dir;
    std::vector<std::string> lines = SplitLines(r.err);
    ASSERT_FALSE(lines.empty());
    // rfind with position 0 can match only at the start, which makes this a prefix test. Only the
    // last line is examined, so other output may come before it.
    EXPECT_EQ(lines.back().rfind("tuskel record: no launch was recorded in ", 0), 0u) << r.err;
    EXPECT_NE(lines.back().find("registered no device binary"), std::string::npos) << r.err;
  }
}

TEST(Record, OutputPatternsGiveEveryProcessItsOwnDirectory) {
  TempDir cwd;
  // The buffer is zeroed and its last byte is withheld from gethostname, so the name stays
  // terminated even if it is truncated.
  char host[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(gethostname(host, sizeof(host) - 1), 0);
  EnvChanges env = BaseEnv();
  env["RANK"] = "5";
  // The child's parent is the launcher, whose pid %p gives.
  RunResult r = Tuskel({"--tool", "poc", "--rewriter", "/bin/true", "-o", "runs/%h/%q{RANK}-%p/%%",
                        "--", "sh", "-c", "echo PARENT=$PPID; env"},
                       env, cwd.path());
  ASSERT_TRUE(r.Exited(0)) << r.err;
  std::map<std::string, std::string> seen = ParseEnv(r.out);
  // For host "n1" and launcher pid 1234 this is {cwd}/runs/n1/5-1234/%, since "%%" stands for one
  // percent sign. If the PARENT line were missing, the pid part would be empty and the comparison
  // would fail.
  std::string expected = cwd.path() + "/runs/" + host + "/5-" + seen["PARENT"] + "/%";
  EXPECT_EQ(seen["TUSKEL_DATA_PATH"], expected);
  EXPECT_TRUE(fs::is_directory(expected));
  // The message shows the path relative, as it was given to -o, while the variable seen by the
  // child is absolute.
  EXPECT_NE(r.err.find("no launch was recorded in runs/" + std::string(host) + "/5-"),
            std::string::npos)
      << r.err;
}

TEST(Record, EveryRunWithoutOutputGetsAFreshNumberedDirectory) {
  TempDir cwd;
  // Uses EXPECT rather than ASSERT because gtest's fatal assertions return without a value and
  // cannot be used in a lambda that returns a string. A missing variable comes back as "" and
  // fails the caller's comparison.
  auto run = [&cwd]() {
    RunResult r = Tuskel({"--tool", "poc", "--rewriter", "/bin/true", "--", "/usr/bin/env"},
                         BaseEnv(), cwd.path());
    EXPECT_TRUE(r.Exited(0)) << r.err;
    return ParseEnv(r.out)["TUSKEL_DATA_PATH"];
  };
  EXPECT_EQ(run(), cwd.path() + "/tuskel-1");
  EXPECT_EQ(run(), cwd.path() + "/tuskel-2");
  EXPECT_EQ(run(), cwd.path() + "/tuskel-3");
  // fs::remove throws on a directory that is not empty, so this step also relies on the earlier
  // run having left nothing inside. With 1 and 3 still there and 4 taken by a plain file, the next
  // free numbers are 2 and then 5.
  fs::remove(cwd.path() + "/tuskel-2");
  std::ofstream(cwd.path() + "/tuskel-4") << "a file holds this name";
  EXPECT_EQ(run(), cwd.path() + "/tuskel-2");  // the first free number
  EXPECT_EQ(run(), cwd.path() + "/tuskel-5");
}

TEST(Record, OptionsAfterTheProgramBelongToIt) {
  TempDir cwd;
  // There is no "--" here: the first word that is not an option, /bin/echo, has to end the
  // launcher's own options. Were "-o x" taken by the launcher, the directory would be x instead of
  // tuskel-1.
  RunResult r =
      Tuskel({"--tool", "poc", "--rewriter", "/bin/true", "/bin/echo", "-o", "x", "--help"},
             BaseEnv(), cwd.path());
  ASSERT_TRUE(r.Exited(0)) << r.err;
  EXPECT_EQ(r.out, "-o x --help\n");
  EXPECT_EQ(Entries(cwd.path()), std::vector<std::string>({"tuskel-1"}));
}

TEST(Record, ExitStatusOfTheProgramIsPassedThrough) {
  TempDir cwd;
  // A newly created file has no execute permission, so starting it fails with "Permission denied"
  // and status 126, unlike the 127 of a program that does not exist.
  std::ofstream(cwd.path() + "/plain.txt") << "not a program";
  const struct {
    std::vector<std::string> program;
    // A program killed by a signal gives 128 plus its number: 143 for TERM (15) and 137 for KILL
    // (9).
    int status;
    const char* message_part;  // in the error line of a program that could not start
  } kCases[] = {
      {{"sh", "-c", "exit 0"}, 0, nullptr},
      {{"sh", "-c", "exit 7"}, 7, nullptr},
      {{"sh", "-c", "kill -TERM $$"}, 143, nullptr},
      {{"sh", "-c", "kill -KILL $$"}, 137, nullptr},
      {{"tuskel-no-such-program"}, 127, "cannot run 'tuskel-no-such-program': No such file"},
      {{"/nonexistent/program"}, 127, "cannot run '/nonexistent/program': No such file"},
      {{"./plain.txt"}, 126, "cannot run './plain.txt': Permission denied"},
  };
  for (const auto& c : kCases) {
    std::vector<std::string> args = {"--tool", "poc", "--rewriter", "/bin/true", "-o", "run", "--"};
    args.insert(args.end(), c.program.begin(), c.program.end());
    RunResult r = Tuskel(args, BaseEnv(), cwd.path());
    std::string label = c.program.back();
    EXPECT_TRUE(r.Exited(c.status))
        << label << ": " << r.exit_code << "/" << r.term_signal << " " << r.err;
    if (c.message_part != nullptr) {
      EXPECT_EQ(SplitLines(r.err).size(), 1u) << r.err;
      EXPECT_EQ(r.err.rfind(std::string("tuskel record: ") + c.message_part, 0), 0u) << r.err;
      EXPECT_FALSE(fs::exists(cwd.path() + "/run"))
          << "no directory for a program that cannot start";
    } else if (c.status >= 128) {
      // Turns the status back into the signal number, so 143 must be reported as "ended by signal
      // 15".
      EXPECT_NE(r.err.find("ended by signal " + std::to_string(c.status - 128)), std::string::npos)
          << r.err;
    }
    // All cases share the output name "run". Without this removal, a directory left by an earlier
    // case would break the check that a program which cannot start leaves none.
    fs::remove_all(cwd.path() + "/run");
  }
}

TEST(Record, TerminationSignalsArePassedOnToTheProgram) {
  // The program writes its parent's pid, the launcher's, to "ready"; the test sends the
  // signal to the launcher alone. A trapped signal makes the program exit with its own
  // status, which only a forwarded signal can bring about; an untrapped one ends it, and
  // the launcher reports 128 + the signal. Left alone, each program ends with status 0
  // within seconds.
  const std::string kWait =
      "echo $PPID > ready.tmp; mv ready.tmp ready; i=0; "
      "while [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done";
  const struct {
    // Dispositions are reset before the runs because an ignored signal stays ignored across exec,
    // and a non-interactive sh cannot trap a signal that was ignored when it started.
    int signal_number;
    // The trap is installed before "ready" appears, so the signal cannot come too early, and the
    // rename makes the file visible only once the pid is in it. The shell runs a trap after its
    // current command ends, hence many sleeps of 0.05 s (200 make about 10 s). The last case uses
    // exec so that sleep itself receives the signal.
    std::string program;
    int status;
  } kCases[] = {
      {SIGINT, "trap 'exit 41' INT; " + kWait, 41},
      {SIGTERM, "trap 'exit 42' TERM; " + kWait, 42},
      {SIGHUP, "trap 'exit 43' HUP; " + kWait, 43},
      {SIGQUIT, "trap 'exit 44' QUIT; " + kWait, 44},
      {SIGTERM, "echo $PPID > ready.tmp; mv ready.tmp ready; exec sleep 10", 128 + SIGTERM},
  };
  // Started as a foreground command is, whatever this test process inherited.
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) signal(signal_number, SIG_DFL);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.program);
    TempDir cwd;
    std::string ready = cwd.path() + "/ready";
    // Tuskel blocks until the program ends, so the signal has to come from a second thread. It
    // holds references to this iteration's locals and must be joined before they go away.
    std::thread sender([&]() {
      // Waits at most about 10 s (2000 times 5 ms), so a launcher that never starts its program
      // cannot hang the test here.
      for (int i = 0; i < 2000 && !fs::exists(ready); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      std::string pid = ReadFileText(ready);
      // Without a pid nothing is sent. std::stol would throw on empty text, and an exception
      // leaving the thread would terminate the whole test process.
      if (!pid.empty()) kill(static_cast<pid_t>(std::stol(pid)), c.signal_number);
    });
    RunResult r = Tuskel(
        {"--tool", "poc", "--rewriter", "/bin/true", "-o", "run", "--", "sh", "-c", c.program},
        BaseEnv(), cwd.path());
    sender.join();
    EXPECT_TRUE(r.Exited(c.status)) << r.exit_code << "/" << r.term_signal << " " << r.err;
  }
}

TEST(Record, UsageAndConfigurationErrorsAreOneLineAndStartNothing) {
  const struct {
    std::vector<std::string> args;
    EnvChanges env;
    // Status 2 marks a bad command line, pattern or tool name. Status 1 marks a well-formed
    // request whose rewriter or library cannot be found or used.
    int status;
    const char* message_part;
  } kCases[] = {
      {{"--", "/bin/true"}, {}, 2, "--tool poc or --tool qdx"},
      {{"--tool", "xyz", "--", "/bin/true"}, {}, 2, "'xyz': --tool must be poc or qdx"},
      {{"--", "/bin/true"}, {{"TUSKEL_TOOL_TYPE", "abc"}}, 2, "'abc': --tool must be poc or qdx"},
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
       {{"TUSKEL_BOLT_PATH", "/nonexistent/bolt"}},
       1,
       "TUSKEL_BOLT_PATH"},
      {{"--tool", "poc", "--rewriter", "/bin/true", "--", "/bin/true"},
       {{"TUSKEL_LIBRARY", "/nonexistent/lib.so"}},
       1,
       "TUSKEL_LIBRARY names no file"},
  };
  for (const auto& c : kCases) {
    TempDir cwd;
    EnvChanges env = BaseEnv();
    // Applied over the base environment, so a case can also replace PATH, which is how the missing
    // llvm-bolt is produced.
    for (const auto& [name, value] : c.env) env[name] = value;
    RunResult r = Tuskel(c.args, env, cwd.path());
    std::string label = c.message_part;
    EXPECT_TRUE(r.Exited(c.status)) << label << ": " << r.exit_code << " " << r.err;
    std::vector<std::string> lines = SplitLines(r.err);
    // Fatal because lines[0] is read next. A failure here ends the test, so later cases do not
    // run.
    ASSERT_EQ(lines.size(), 1u) << label << ": " << r.err;
    EXPECT_EQ(lines[0].rfind("tuskel record: ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(c.message_part), std::string::npos) << lines[0];
    // The working directory must still be empty: an error has to be found before any data
    // directory is created.
    EXPECT_TRUE(Entries(cwd.path()).empty()) << label;
  }
}

// Same splitting rule as ParseEnv, applied to a file: first '=' divides, other lines are skipped,
// later duplicates win.
std::map<std::string, std::string> ReadKeyValues(const std::string& path) {
  std::map<std::string, std::string> values;
  for (const auto& line : SplitLines(ReadFileText(path))) {
    auto eq = line.find('=');
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

// Builds the number digit by digit, "107" going through 1, 10 and 107. The text must hold only
// decimal digits, as nothing is checked; empty text gives 0. The 128-bit type keeps totals exact
// beyond the 64-bit range.
unsigned __int128 ParseCount(const std::string& text) {
  unsigned __int128 value = 0;
  for (char c : text) value = value * 10 + static_cast<unsigned>(c - '0');
  return value;
}

TEST(Record, DemoRunLeavesOneResultFilePerLaunchAndItsReportAddsUp) {
  for (const char* tool : {"poc", "qdx"}) {
    SCOPED_TRACE(tool);
    TempDir cwd;
    EnvChanges env = BaseEnv();  // PATH has the stand-in linker first, for qdx
    env["TUSKEL_SIM_REPORT"] = cwd.path() + "/sim.report";
    RunResult r = Tuskel({"--tool", tool, "--rewriter", StandInDir() + "/llvm-bolt", "-o", "run",
                          "--", BinPath("tuskel-demo")},
                         env, cwd.path());
    ASSERT_TRUE(r.Exited(0)) << r.err << r.out;

    std::map<std::string, std::string> sim = ReadKeyValues(cwd.path() + "/sim.report");
    // Checked first because operator[] would otherwise add an empty value, on which std::stoul
    // throws.
    ASSERT_TRUE(sim.count("counter_launches")) << ReadFileText(cwd.path() + "/sim.report");
    size_t launches = std::stoul(sim["counter_launches"]);
    EXPECT_EQ(launches, 5u);
    std::vector<std::string> results;
    size_t objects = 0;
    for (const auto& name : Entries(cwd.path() + "/run")) {
      // The length test must come first: for a name shorter than four characters, size() - 4 would
      // wrap around and compare would throw. It also rules out a file called just ".bin".
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".bin") == 0) {
        results.push_back(name);
        // 16777216 bytes is 16 MiB, the fixed size of a result file; the report must give the same
        // figure for each launch below.
        EXPECT_EQ(fs::file_size(cwd.path() + "/run/" + name), 16777216u) << name;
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

    // Run is qualified because, inside a TEST body, the plain name would find the member function
    // Run of testing::Test. The helper Tuskel is a free function and does not need this.
    RunResult report =
        tuskel::test::Run({BinPath("tuskel"), "report", "--json", "run"}, {{}, cwd.path(), ""});
    ASSERT_TRUE(report.Exited(0)) << report.err;
    Json doc = JsonParser::Parse(report.out);
    EXPECT_EQ(doc["problems"].size(), 0u);
    std::vector<std::string> reported;
    // A set hides repeats, but comparing it with five distinct numbers, alongside the list of five
    // files, shows that no launch number is used twice.
    std::set<uint64_t> numbers;
    for (const auto& kernel : doc["kernels"].items) {
      unsigned __int128 sum = 0;
      for (const auto& launch : kernel["launches"].items) {
        reported.push_back(launch["file"].Str());
        numbers.insert(launch["launch"].U64());
        EXPECT_EQ(launch["bytes"].U64(), 16777216u);
        EXPECT_GT(launch["nonzero"].U64(), 0u) << "every launch wrote counters";
        // The sum is parsed from the JSON number's text rather than through U64, so a value above
        // 64 bits is not cut.
        sum += ParseCount(launch["sum"].text);
      }
      // Compared inside EXPECT_TRUE because standard streams have no output operator for a 128-bit
      // integer.
      EXPECT_TRUE(sum == ParseCount(kernel["total"].text)) << kernel["name"].Str();
    }
    // Launches are grouped by kernel in the report, so their files need sorting before they can
    // match results, which is already sorted by Entries.
    std::sort(reported.begin(), reported.end());
    EXPECT_EQ(reported, results);
    EXPECT_EQ(numbers, std::set<uint64_t>({0, 1, 2, 3, 4}));
  }
}

}  // namespace
}  // namespace test
}  // namespace tuskel
