// The signals of tuskel record's program, over real processes: whichever way a signal is
// sent (to the launcher alone, to its process group, by a terminal to its foreground
// group, by slurmstepd to every process of its step), the program receives it exactly
// once and the launcher outlives it; a program ended by a signal ends the launcher by the
// same signal, after its summary. The program is a counter that logs every signal it
// gets; each run ends with SIGRTMIN sent to the launcher alone, after every signal under
// test was seen, so that any second delivery has been logged before the count.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/tools_record.h"

namespace tuskel {
namespace test {
namespace {

namespace fs = std::filesystem;

// The counter's log: its pids, and how many times it got each signal.
struct SignalLog {
  pid_t program = 0, program_group = 0, launcher = 0;
  std::map<std::string, int> counts;
  bool ended = false;

  static SignalLog Read(const std::string& path) {
    SignalLog log;
    for (const auto& line : SplitLines(ReadFileText(path))) {
      std::istringstream in(line);
      std::string word;
      in >> word;
      if (word == "READY") {
        in >> log.program >> log.program_group >> log.launcher;
      } else if (word == "END") {
        log.ended = true;
      } else {
        ++log.counts[word];
      }
    }
    return log;
  }
};

// Waits until the log satisfies done; fails the test after half a minute.
SignalLog WaitFor(const std::string& path, const std::function<bool(const SignalLog&)>& done) {
  for (int i = 0; i < 3000; ++i) {
    SignalLog log = SignalLog::Read(path);
    if (done(log)) return log;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "the counter's log never got there:\n" << ReadFileText(path);
  return SignalLog::Read(path);
}

SignalLog WaitReady(const std::string& path) {
  return WaitFor(path, [](const SignalLog& log) { return log.launcher > 0; });
}

// Sends number with kill(target), then waits until the program has logged it count
// times in all.
void SendAndSee(const std::string& log, pid_t target, int number, const std::string& name,
                int count) {
  // Never 0 or -1, which would signal the test's own group or every process.
  ASSERT_TRUE(target > 0 || target < -1) << name;
  ASSERT_EQ(kill(target, number), 0) << name;
  WaitFor(log,
          [&](const SignalLog& l) { return l.counts.count(name) && l.counts.at(name) >= count; });
}

// Tells the program through the launcher to end; a program that outlived its launcher
// is killed, so that the run's output ends.
void EndRun(const std::string& log, const SignalLog& ready) {
  if (ready.launcher > 0) kill(ready.launcher, SIGRTMIN);
  if (!WaitFor(log, [](const SignalLog& l) { return l.ended; }).ended && ready.program > 0) {
    kill(ready.program, SIGKILL);
  }
}

std::vector<std::string> RecordArgs(const std::string& log) {
  return {"--tool", "poc", "--rewriter",          "/bin/true", "-o",
          "run",    "--",  TUSKEL_SIGNAL_COUNTER, log};
}

void ExpectEndedCleanly(const RunResult& r, const SignalLog& log) {
  EXPECT_TRUE(r.Exited(0)) << Describe(r);
  EXPECT_TRUE(log.ended);
  EXPECT_THAT(
      RecordLines(r.err),
      ::testing::Contains(::testing::HasSubstr("tuskel record: no launch was recorded in run")))
      << r.err;
}

// Started as a foreground command is, whatever this test process inherited.
void DefaultSignals() {
  for (int number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM}) {
    signal(number, SIG_DFL);
  }
}

TEST(RecordSignals, EverySignalSentToTheLauncherAloneReachesTheProgramOnce) {
  DefaultSignals();
  TempDir cwd;
  const std::string log = cwd.path() + "/signals.log";
  RunResult r;
  std::thread launcher([&]() { r = Record(RecordArgs(log), RecordEnv(), cwd.path()); });
  const SignalLog ready = WaitReady(log);
  const std::vector<std::pair<int, std::string>> kSignals = {
      {SIGINT, "INT"},   {SIGTERM, "TERM"}, {SIGHUP, "HUP"},   {SIGQUIT, "QUIT"},
      {SIGUSR1, "USR1"}, {SIGUSR2, "USR2"}, {SIGALRM, "ALRM"}, {SIGWINCH, "WINCH"}};
  for (const auto& [number, name] : kSignals) SendAndSee(log, ready.launcher, number, name, 1);
  EndRun(log, ready);
  launcher.join();
  const SignalLog end = SignalLog::Read(log);
  for (const auto& [number, name] : kSignals) EXPECT_EQ(end.counts.at(name), 1) << name;
  ExpectEndedCleanly(r, end);
}

TEST(RecordSignals, ASignalToTheLaunchersGroupReachesTheProgramOnce) {
  DefaultSignals();
  TempDir cwd;
  const std::string log = cwd.path() + "/signals.log";
  RunResult r;
  // A group of the launcher's own, as a shell's job or a CI runner's command has.
  std::vector<std::string> argv = {"setsid", BinPath("tuskel"), "record"};
  for (const auto& arg : RecordArgs(log)) argv.push_back(arg);
  std::thread launcher([&]() { r = tuskel::test::Run(argv, {RecordEnv(), cwd.path(), ""}); });
  const SignalLog ready = WaitReady(log);
  // The kernel hands a group's signal to each member: only a program outside the
  // launcher's group gets it once, from the launcher.
  EXPECT_NE(ready.program_group, getpgid(ready.launcher));
  SendAndSee(log, -ready.launcher, SIGTERM, "TERM", 1);
  SendAndSee(log, -ready.launcher, SIGUSR1, "USR1", 1);
  EndRun(log, ready);
  launcher.join();
  const SignalLog end = SignalLog::Read(log);
  EXPECT_EQ(end.counts, (std::map<std::string, int>{{"TERM", 1}, {"USR1", 1}}));
  ExpectEndedCleanly(r, end);
}

// A stand-in of slurmstepd (a script of that name, so the launcher sees that name above
// it): it starts its task, then signals every process of it, the program first, and the
// launcher only once the program has logged the signal, so that a second delivery
// would be a second line.
const char kStepDaemon[] = R"(#!/bin/sh
log=$1; shift
LD_PRELOAD=$TASK_PRELOAD "$@" &
task=$!
see() { i=0; until grep -q "^$1\$" "$log" || [ $i -ge 6000 ]; do sleep 0.01; i=$((i+1)); done; }
see 'READY.*'
program=$(sed -n 's/^READY \([0-9]*\) .*/\1/p' "$log")
for sig in TERM USR1; do
  kill -$sig "$program"; see $sig; kill -$sig "$task"
done
echo signalled > "$log.daemon"
wait "$task"
)";

TEST(RecordSignals, ASignalThatSlurmstepdSendsToEveryProcessOfTheStepIsNotPassedOnAgain) {
  DefaultSignals();
  TempDir cwd;
  const std::string log = cwd.path() + "/signals.log";
  const std::string daemon = cwd.path() + "/slurmstepd";
  std::ofstream(daemon) << kStepDaemon;
  fs::permissions(daemon, fs::perms::owner_all);
  RunResult r;
  std::vector<std::string> argv = {daemon, log, BinPath("tuskel"), "record"};
  for (const auto& arg : RecordArgs(log)) argv.push_back(arg);
  // A sanitizer build's runtime goes to the task only: preloaded into the shell, the
  // thread sanitizer's runtime may crash it.
  EnvChanges env = RecordEnv();
  env["TASK_PRELOAD"] = env["LD_PRELOAD"].value_or("");
  env["LD_PRELOAD"] = std::nullopt;
  std::thread step([&]() { r = tuskel::test::Run(argv, {env, cwd.path(), ""}); });
  const SignalLog ready = WaitReady(log);
  for (int i = 0; i < 6000 && !fs::exists(log + ".daemon"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Another sender's signal to the launcher alone is still passed on.
  SendAndSee(log, ready.launcher, SIGUSR2, "USR2", 1);
  EndRun(log, ready);
  step.join();
  const SignalLog end = SignalLog::Read(log);
  EXPECT_EQ(end.counts, (std::map<std::string, int>{{"TERM", 1}, {"USR1", 1}, {"USR2", 1}}));
  ExpectEndedCleanly(r, end);
}

// tuskel record as a job of a job control shell on a terminal: the terminal's SIGINT
// (^C) and SIGWINCH (a resize) go to its foreground group, which is the program's.
TEST(RecordSignals, TheTerminalsSignalsReachTheProgramOnce) {
  DefaultSignals();
  TempDir cwd;
  const std::string log = cwd.path() + "/signals.log";
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string slave_name = ptsname(master);
  std::vector<std::string> args = {BinPath("tuskel"), "record"};
  for (const auto& arg : RecordArgs(log)) args.push_back(arg);
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t launcher = 0;
  {
    ScopedEnv env(RecordEnv());
    launcher = fork();
    if (launcher == 0) {
      // A session of its own whose controlling terminal is the pty, as a shell's job.
      setsid();
      int slave = open(slave_name.c_str(), O_RDWR);
      if (slave < 0 || ioctl(slave, TIOCSCTTY, 0) != 0 || chdir(cwd.path().c_str()) != 0) _exit(90);
      for (int fd = 0; fd < 3; ++fd) dup2(slave, fd);
      execv(argv[0], argv.data());
      _exit(91);
    }
  }
  ASSERT_GT(launcher, 0);
  const SignalLog ready = WaitReady(log);
  EXPECT_EQ(ready.launcher, launcher);
  ASSERT_EQ(write(master, "\x03", 1), 1);  // the terminal's interrupt character
  WaitFor(log, [](const SignalLog& l) { return l.counts.count("INT") > 0; });
  struct winsize size = {};
  size.ws_row = 30;
  size.ws_col = 100;
  ASSERT_EQ(ioctl(master, TIOCSWINSZ, &size), 0);
  WaitFor(log, [](const SignalLog& l) { return l.counts.count("WINCH") > 0; });
  EndRun(log, ready);
  // Read what the terminal shows until the launcher is gone, so that it never waits on
  // a full terminal.
  std::string shown;
  int status = 0;
  fcntl(master, F_SETFL, O_NONBLOCK);
  while (waitpid(launcher, &status, WNOHANG) == 0) {
    char buffer[4096];
    ssize_t n = read(master, buffer, sizeof(buffer));
    if (n > 0) shown.append(buffer, static_cast<size_t>(n));
    if (n <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  close(master);
  const SignalLog end = SignalLog::Read(log);
  EXPECT_EQ(end.counts, (std::map<std::string, int>{{"INT", 1}, {"WINCH", 1}}));
  EXPECT_TRUE(end.ended);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << shown;
}

TEST(RecordSignals, AProgramEndedByASignalEndsTheLauncherByTheSameSignalAfterItsSummary) {
  for (int number : {SIGTERM, SIGKILL, SIGSEGV, SIGUSR1}) {
    SCOPED_TRACE(number);
    TempDir cwd;
    RunResult r = Record({"--tool", "poc", "--rewriter", "/bin/true", "-o", "run", "--", "sh", "-c",
                          "ulimit -c 0; kill -" + std::to_string(number) + " $$"},
                         RecordEnvWithDefaultSegv(), cwd.path());
    EXPECT_EQ(r.term_signal, number) << Describe(r);
    const std::vector<std::string> lines = RecordLines(r.err);
    ASSERT_FALSE(lines.empty()) << r.err;
    EXPECT_EQ(lines.back(),
              "tuskel record: no launch was recorded in run: the program was ended "
              "by signal " +
                  std::to_string(number) + " before it synchronised its launches");
  }
}

}  // namespace
}  // namespace test
}  // namespace tuskel
