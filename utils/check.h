// Checks for preconditions that only a programming error can break. Never compiled
// out: the condition's text, the module, the line and the function (its full
// signature, e.g. "rtError_t rtDeviceSynchronize()") are written to stderr before the
// process aborts.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "collector/log.h"

namespace tuskel {
[[noreturn]] void AssertionFailed(const char* condition, const char* file, int line,
                                  const char* function);
}  // namespace tuskel

#define TUSKEL_ASSERT(condition)                                                             \
  do {                                                                                       \
    if (!(condition)) {                                                                      \
      ::tuskel::AssertionFailed(#condition, TUSKEL_LOG_FILE, __LINE__, __PRETTY_FUNCTION__); \
    }                                                                                        \
  } while (0)

// For a condition whose text is built elsewhere (the entry points' "<name>_orig").
#define TUSKEL_ASSERT_TEXT(condition, text)                                            \
  do {                                                                                 \
    if (!(condition)) {                                                                \
      ::tuskel::AssertionFailed(text, TUSKEL_LOG_FILE, __LINE__, __PRETTY_FUNCTION__); \
    }                                                                                  \
  } while (0)

// Checks that ordinary use can fail: a WARNING line with the check's words, then the
// enclosing function returns (with the given value, if any). The application goes on.
#define TUSKEL_CHECK_OR_RETURN(condition, ...)       \
  do {                                               \
    if (!(condition)) {                              \
      LOG_WARNING("Check failed: %s\n", #condition); \
      return __VA_ARGS__;                            \
    }                                                \
  } while (0)
