#include "tools/record_child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tools/cli.h"
#include "tools/record_options.h"
#include "tools/record_signals.h"
#include "utils/file_io.h"

namespace tuskel {
namespace cli {
namespace {

std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (auto& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

// The terminal goes to the program's group while the launcher's group holds it. Both
// the launcher and the child call this, so that the program holds it before its exec
// whichever runs first. SIGTTOU is blocked in both, as tcsetpgrp from a background group
// needs.
void GiveTerminal(const SignalSetup& setup, pid_t launcher_group, pid_t program) {
  if (setup.job_control && tcgetpgrp(setup.terminal) == launcher_group) {
    tcsetpgrp(setup.terminal, program);
  }
}

void TakeTerminalBack(const SignalSetup& setup, pid_t program) {
  if (setup.job_control && tcgetpgrp(setup.terminal) == program) {
    tcsetpgrp(setup.terminal, getpgrp());
  }
}

// The program's group stopped: the launcher stops too, by the same signal, so that the
// shell sees its job stopped and can continue it.
void StopWithProgram(const SignalSetup& setup, pid_t program, int stop_signal,
                     ChildWatcher* watcher) {
  if (watcher != nullptr) watcher->Pause();
  TakeTerminalBack(setup, program);
  if (stop_signal != SIGTSTP && stop_signal != SIGTTIN && stop_signal != SIGTTOU) {
    stop_signal = SIGSTOP;
  }
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, stop_signal);
  sigset_t previous;
  sigprocmask(SIG_BLOCK, &one, &previous);
  raise(stop_signal);
  sigprocmask(SIG_UNBLOCK, &one, nullptr);  // stops here until continued
  sigprocmask(SIG_SETMASK, &previous, nullptr);
}

// The launcher was continued: the program goes on too, with the terminal when the
// launcher has it.
void ContinueProgram(const SignalSetup& setup, pid_t program, ChildWatcher* watcher) {
  GiveTerminal(setup, getpgrp(), program);
  SendToProgram(setup, program, SIGCONT);
  if (watcher != nullptr) watcher->Resume();
}

// In the child before its exec.
void EnterProgramGroup(const SignalSetup& setup, pid_t launcher) {
  if (!setup.own_group) return;
  const pid_t launcher_group = getpgrp();
  setpgid(0, 0);
  GiveTerminal(setup, launcher_group, getpid());
  // Out of the launcher's group, the program would outlive a SIGKILL sent to it.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != launcher) _exit(128 + SIGKILL);
}

// Waits for a taken signal, SIGCHLD or the next tick; the signal number, or 0.
int NextSignal(const sigset_t& waited, ChildWatcher* watcher, siginfo_t* info) {
  const int interval = watcher != nullptr ? watcher->IntervalMs() : 0;
  if (interval <= 0) return sigwaitinfo(&waited, info);
  const struct timespec timeout = {interval / 1000, (interval % 1000) * 1000000L};
  return sigtimedwait(&waited, info, &timeout);
}

}  // namespace

int RunChild(const std::string& path, std::vector<std::string> args, std::vector<std::string> env,
             ChildWatcher* watcher, int* wait_status) {
  std::vector<char*> arg_pointers = Pointers(args);
  std::vector<char*> env_pointers = Pointers(env);

  // The exec's errno comes back through a pipe that a successful exec closes.
  int exec_pipe[2];
  if (pipe2(exec_pipe, O_CLOEXEC) != 0) {
    PrintError(kRecordCommand, std::string("pipe: ") + std::strerror(errno));
    return kExitFailure;
  }
  const SignalSetup setup = ChooseSignalSetup();
  sigset_t waited = TakenSignals(setup);
  sigaddset(&waited, SIGCHLD);
  // Blocked from before the fork, so that none is lost or acts before the pid is known;
  // SIGTTOU too, so that the launcher's own lines and its terminal hand-over are never
  // stopped by it.
  sigset_t blocked = waited, previous;
  sigaddset(&blocked, SIGTTOU);
  sigprocmask(SIG_BLOCK, &blocked, &previous);
  const pid_t launcher = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    int fork_errno = errno;
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    PrintError(kRecordCommand, std::string("fork: ") + std::strerror(fork_errno));
    return kExitFailure;
  }
  if (pid == 0) {
    close(exec_pipe[0]);
    EnterProgramGroup(setup, launcher);
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    execve(path.c_str(), arg_pointers.data(), env_pointers.data());
    int exec_errno = errno;
    ssize_t ignored = write(exec_pipe[1], &exec_errno, sizeof(exec_errno));
    (void)ignored;
    _exit(127);
  }
  if (setup.own_group) {
    setpgid(pid, pid);  // fails once the child has run its exec, which did it already
    GiveTerminal(setup, getpgrp(), pid);
  }
  close(exec_pipe[1]);
  int exec_errno = 0;
  const utils::ReadOutcome exec_report =
      utils::ReadUpTo(exec_pipe[0], &exec_errno, sizeof(exec_errno));
  close(exec_pipe[0]);

  const int wait_flags = WNOHANG | (setup.job_control ? WUNTRACED : 0);
  while (true) {
    const pid_t reaped = waitpid(pid, wait_status, wait_flags);
    if (reaped < 0 && errno != EINTR) {
      PrintError(kRecordCommand, std::string("waitpid: ") + std::strerror(errno));
      return kExitFailure;
    }
    if (reaped == pid && WIFSTOPPED(*wait_status)) {
      StopWithProgram(setup, pid, WSTOPSIG(*wait_status), watcher);
      continue;
    }
    if (reaped == pid) break;
    siginfo_t info;
    const int signal_number = NextSignal(waited, watcher, &info);
    if (signal_number < 0) {
      if (errno == EAGAIN && watcher != nullptr) watcher->Tick(pid);
    } else if (signal_number == SIGCONT && setup.own_group) {
      ContinueProgram(setup, pid, watcher);
    } else if (signal_number != SIGCHLD && PassesOn(setup, info)) {
      SendToProgram(setup, pid, signal_number);
    }
  }
  TakeTerminalBack(setup, pid);
  if (setup.terminal >= 0) close(setup.terminal);
  if (watcher != nullptr) watcher->Pause();
  if (exec_report.bytes == sizeof(exec_errno)) return CannotRun(args[0], exec_errno, "");
  return 0;
}

int TermSignal(int wait_status) { return WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0; }

int RecordExitStatus(int wait_status) {
  if (int term_signal = TermSignal(wait_status)) return 128 + term_signal;
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : kExitFailure;
}

int EndLikeProgram(int wait_status) {
  if (int term_signal = TermSignal(wait_status)) DieBySignal(term_signal);
  return RecordExitStatus(wait_status);
}

int CannotRun(const std::string& name, int reason, const std::string& note) {
  PrintError(kRecordCommand, "cannot run '" + name + "': " + std::strerror(reason) + note);
  return reason == ENOENT ? 127 : 126;
}

}  // namespace cli
}  // namespace tuskel
