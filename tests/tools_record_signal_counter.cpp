// A program that tells every signal it receives: it appends "READY <pid> <pgid> <ppid>"
// to the file named by its argument, then one line with the name of each signal it
// handles, as it arrives, and "END" when SIGRTMIN tells it to end (with status 0). The
// tests of tuskel record count the lines.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

int g_log = -1;
volatile sig_atomic_t g_end = 0;

const struct {
  int number;
  const char* line;
} kCounted[] = {{SIGHUP, "HUP\n"},   {SIGINT, "INT\n"},    {SIGQUIT, "QUIT\n"},
                {SIGUSR1, "USR1\n"}, {SIGUSR2, "USR2\n"},  {SIGTERM, "TERM\n"},
                {SIGALRM, "ALRM\n"}, {SIGWINCH, "WINCH\n"}};

void Counted(int number) {
  for (const auto& counted : kCounted) {
    if (counted.number == number) {
      ssize_t ignored = write(g_log, counted.line, std::strlen(counted.line));
      (void)ignored;
    }
  }
}

void End(int) { g_end = 1; }

void Handle(int number, void (*handler)(int), sigset_t* handled) {
  struct sigaction action;
  std::memset(&action, 0, sizeof(action));
  action.sa_handler = handler;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(number, &action, nullptr);
  sigaddset(handled, number);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s LOG\n", argv[0]);
    return 2;
  }
  g_log = open(argv[1], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (g_log < 0) return 3;
  // Blocked but while waiting, so that no signal comes between the check and the wait.
  sigset_t handled;
  sigemptyset(&handled);
  for (const auto& counted : kCounted) Handle(counted.number, Counted, &handled);
  Handle(SIGRTMIN, End, &handled);
  sigset_t waiting;
  sigprocmask(SIG_BLOCK, &handled, &waiting);
  const std::string ready = "READY " + std::to_string(getpid()) + " " + std::to_string(getpgrp()) +
                            " " + std::to_string(getppid()) + "\n";
  if (write(g_log, ready.data(), ready.size()) != static_cast<ssize_t>(ready.size())) return 3;
  while (!g_end) sigsuspend(&waiting);
  if (write(g_log, "END\n", 4) != 4) return 3;
  return 0;
}
