/*
 * Blocks SIGXFSZ for a scope, remembering the old mask and whether one was already pending, then
 * consumes a newly pending one before unblocking.
 */
#include "utils/file_size_signal.h"

#include <pthread.h>
#include <sys/resource.h>

#include <cerrno>
#include <ctime>

namespace tuskel {
namespace utils {

FileSizeSignalHeld::FileSizeSignalHeld() {
  sigemptyset(&signal_);
  sigaddset(&signal_, SIGXFSZ);
  pthread_sigmask(SIG_BLOCK, &signal_, &previous_);
  pending_before_ = Pending();
}

FileSizeSignalHeld::~FileSizeSignalHeld() {
  const int error = errno;
  // One pending since before the scope is left for whoever was due to receive it.
  if (!pending_before_ && Pending()) {
    // sigtimedwait is a cancellation point, and this is a destructor.
    int state = 0;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &state);
    const struct timespec now = {0, 0};
    // The zero timeout only polls, so EAGAIN ends the loop when nothing is left.
    while (sigtimedwait(&signal_, nullptr, &now) < 0 && errno == EINTR) {
    }
    pthread_setcancelstate(state, nullptr);
  }
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  errno = error;
}

bool FileSizeSignalHeld::Pending() const {
  sigset_t pending;
  return sigpending(&pending) == 0 && sigismember(&pending, SIGXFSZ) == 1;
}

bool BeyondFileSizeLimit(uint64_t size) {
  struct rlimit limit {};
  // With a limit of 4096, size 4096 gives false and 4097 true; a failed query gives false.
  return getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
         size > static_cast<uint64_t>(limit.rlim_cur);
}

}  // namespace utils
}  // namespace tuskel
