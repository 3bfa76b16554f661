#include "tools/record_signals.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "tools/proc_stat.h"

namespace tuskel {
namespace cli {
namespace {

constexpr char kStepDaemon[] = "slurmstepd";

// Signals whose default ends the process; the faults among them come from the kernel
// when the launcher itself faults, and the kernel delivers those whether blocked or not.
const int kEndingSignals[] = {SIGHUP,  SIGINT,  SIGQUIT,   SIGILL,  SIGTRAP, SIGABRT,
                              SIGBUS,  SIGFPE,  SIGUSR1,   SIGSEGV, SIGUSR2, SIGPIPE,
                              SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU, SIGXFSZ, SIGVTALRM,
                              SIGPROF, SIGIO,   SIGPWR,    SIGSYS};
// Ignored by default, but the program may handle them.
const int kQuietSignals[] = {SIGWINCH, SIGURG};

bool Ignored(int signal_number) {
  struct sigaction action;
  return sigaction(signal_number, nullptr, &action) == 0 && action.sa_handler == SIG_IGN;
}

void Take(sigset_t* set, int signal_number) {
  if (!Ignored(signal_number)) sigaddset(set, signal_number);
}

}  // namespace

SignalSetup ChooseSignalSetup() {
  SignalSetup setup;
  bool task_of_step = false;
  const pid_t parent = getppid();
  for (const ProcessStat& ancestor : Ancestors(getpid())) {
    if (ancestor.name != kStepDaemon) continue;
    setup.step_daemons.push_back(ancestor.pid);
    if (ancestor.pid == parent) task_of_step = true;
  }
  int terminal = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  const bool foreground = terminal >= 0 && tcgetpgrp(terminal) == getpgrp();
  const bool job_leader = getpgrp() == getpid() && getpgid(parent) != getpgrp();
  setup.own_group = !task_of_step && !(foreground && !job_leader);
  setup.job_control = setup.own_group && terminal >= 0 && job_leader;
  if (setup.job_control) {
    setup.terminal = terminal;
  } else if (terminal >= 0) {
    close(terminal);
  }
  return setup;
}

sigset_t TakenSignals(const SignalSetup& setup) {
  sigset_t set;
  sigemptyset(&set);
  for (int signal_number : kEndingSignals) Take(&set, signal_number);
  for (int signal_number : kQuietSignals) Take(&set, signal_number);
  for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number) {
    Take(&set, signal_number);
  }
  // In a group of its own the program is stopped and continued through the launcher;
  // sharing the launcher's group, both are stopped and continued together.
  if (setup.own_group) {
    Take(&set, SIGTSTP);
    sigaddset(&set, SIGCONT);
  }
  return set;
}

bool PassesOn(const SignalSetup& setup, const siginfo_t& info) {
  if (info.si_code > 0) return setup.own_group;  // from the kernel: a terminal's signal
  if (info.si_pid == getpid()) return false;     // e.g. SIGPIPE of its own write
  const auto& daemons = setup.step_daemons;
  return std::find(daemons.begin(), daemons.end(), info.si_pid) == daemons.end();
}

void SendToProgram(const SignalSetup& setup, pid_t program, int signal_number) {
  if (setup.own_group && kill(-program, signal_number) == 0) return;
  kill(program, signal_number);
}

void DieBySignal(int signal_number) {
  std::fflush(nullptr);
  const struct rlimit no_core = {0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  signal(signal_number, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signal_number);
  raise(signal_number);
  sigprocmask(SIG_UNBLOCK, &one, nullptr);
}

}  // namespace cli
}  // namespace tuskel
