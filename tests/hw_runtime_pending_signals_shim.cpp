// Preloaded ahead of the collector, as the application's own code around its call: each
// rtStreamSynchronize is made with SIGPIPE and SIGXFSZ blocked in the calling thread and
// already pending there, as for an application that collects them later. After the call
// it prints "pending SIGPIPE=P SIGXFSZ=X" (1 for a signal still pending) on standard
// output, takes both back and restores the thread's mask.
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <ctime>

#include "runtime/rt_api.h"

namespace {

bool Pending(int signal) {
  sigset_t pending;
  return sigpending(&pending) == 0 && sigismember(&pending, signal) == 1;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) rtError_t rtStreamSynchronize(rtStream_t stream) {
  sigset_t held;
  sigemptyset(&held);
  sigaddset(&held, SIGPIPE);
  sigaddset(&held, SIGXFSZ);
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &held, &previous);
  pthread_kill(pthread_self(), SIGPIPE);
  pthread_kill(pthread_self(), SIGXFSZ);

  auto* next =
      reinterpret_cast<decltype(&rtStreamSynchronize)>(dlsym(RTLD_NEXT, "rtStreamSynchronize"));
  const rtError_t result = next(stream);

  std::printf("pending SIGPIPE=%d SIGXFSZ=%d\n", Pending(SIGPIPE) ? 1 : 0,
              Pending(SIGXFSZ) ? 1 : 0);
  std::fflush(stdout);
  const struct timespec now = {0, 0};
  while (sigtimedwait(&held, nullptr, &now) > 0) {
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return result;
}
