#include "tools/record_child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tools/cli.h"
#include "tools/record_options.h"
#include "utils/file_io.h"

namespace tuskel {
namespace cli {
namespace {

volatile sig_atomic_t g_child_pid = 0;

void ForwardSignal(int signal_number, siginfo_t* info, void*) {
  // A signal the kernel sent to the terminal's process group reached the child too.
  if (info != nullptr && info->si_code > 0) return;
  int saved_errno = errno;
  pid_t child = g_child_pid;
  if (child > 0) kill(child, signal_number);
  errno = saved_errno;
}

const int kForwardedSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
bool g_forwarding[sizeof(kForwardedSignals) / sizeof(kForwardedSignals[0])] = {};

void InstallForwarding() {
  for (size_t i = 0; i < sizeof(kForwardedSignals) / sizeof(kForwardedSignals[0]); ++i) {
    struct sigaction old_action;
    sigaction(kForwardedSignals[i], nullptr, &old_action);
    if (old_action.sa_handler == SIG_IGN) continue;  // ignored for us, ignored for the child
    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    action.sa_sigaction = ForwardSignal;
    // No SA_RESTART: the wait for the child returns EINTR, so that runtimes that defer
    // handlers to the end of a system call run this one at once.
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(kForwardedSignals[i], &action, nullptr);
    g_forwarding[i] = true;
  }
}

// In the child before its exec: a signal forwarded before the exec must act on the
// child, not run the launcher's handler there.
void DefaultForwardedSignals() {
  for (size_t i = 0; i < sizeof(kForwardedSignals) / sizeof(kForwardedSignals[0]); ++i) {
    if (g_forwarding[i]) signal(kForwardedSignals[i], SIG_DFL);
  }
}

std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (auto& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

int RunChild(const std::string& path, std::vector<std::string> args, std::vector<std::string> env,
             int* wait_status) {
  std::vector<char*> arg_pointers = Pointers(args);
  std::vector<char*> env_pointers = Pointers(env);

  // The exec's errno comes back through a pipe that a successful exec closes.
  int exec_pipe[2];
  if (pipe2(exec_pipe, O_CLOEXEC) != 0) {
    PrintError(kRecordCommand, std::string("pipe: ") + std::strerror(errno));
    return kExitFailure;
  }
  sigset_t forwarded, previous;
  sigemptyset(&forwarded);
  for (int signal_number : kForwardedSignals) sigaddset(&forwarded, signal_number);
  InstallForwarding();
  sigprocmask(SIG_BLOCK, &forwarded, &previous);  // no signal is lost before the pid is known
  pid_t pid = fork();
  if (pid < 0) {
    int fork_errno = errno;
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    PrintError(kRecordCommand, std::string("fork: ") + std::strerror(fork_errno));
    return kExitFailure;
  }
  if (pid == 0) {
    close(exec_pipe[0]);
    DefaultForwardedSignals();
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    execve(path.c_str(), arg_pointers.data(), env_pointers.data());
    int exec_errno = errno;
    ssize_t ignored = write(exec_pipe[1], &exec_errno, sizeof(exec_errno));
    (void)ignored;
    _exit(127);
  }
  g_child_pid = pid;
  sigprocmask(SIG_SETMASK, &previous, nullptr);
  close(exec_pipe[1]);
  int exec_errno = 0;
  const utils::ReadOutcome exec_report =
      utils::ReadUpTo(exec_pipe[0], &exec_errno, sizeof(exec_errno));
  close(exec_pipe[0]);

  while (waitpid(pid, wait_status, 0) < 0) {
    if (errno != EINTR) {
      PrintError(kRecordCommand, std::string("waitpid: ") + std::strerror(errno));
      return kExitFailure;
    }
  }
  g_child_pid = 0;
  if (exec_report.bytes == sizeof(exec_errno)) return CannotRun(args[0], exec_errno, "");
  return 0;
}

int TermSignal(int wait_status) { return WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0; }

int RecordExitStatus(int wait_status) {
  if (int term_signal = TermSignal(wait_status)) return 128 + term_signal;
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : kExitFailure;
}

int CannotRun(const std::string& name, int reason, const std::string& note) {
  PrintError(kRecordCommand, "cannot run '" + name + "': " + std::strerror(reason) + note);
  return reason == ENOENT ? 127 : 126;
}

}  // namespace cli
}  // namespace tuskel
