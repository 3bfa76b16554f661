/*
 * Turns a failed assertion into one stderr line and a SIGABRT, without unwinding.
 */
#include "utils/check.h"

namespace tuskel {

void AssertionFailed(const char* condition, const char* file, int line, const char* function) {
  fprintf(stderr, "%s:%d: %s: Assertion `%s' failed.\n", file, line, function, condition);
  fflush(stderr);
  abort();
}

}  // namespace tuskel
