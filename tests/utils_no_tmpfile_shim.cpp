// Preloaded ahead of the collector, this makes the process's file system look like one
// without unnamed temporary files: every open with O_TMPFILE fails with EOPNOTSUPP, as
// such a file system answers, and everything else goes to the C library.
//   TUSKEL_TEST_TMPFILE_REPORT=<f>  at exit, "refused=<n>" is written there when n > 0
#include <dlfcn.h>
#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace {

std::atomic<long> refused{0};

bool Refuse(int flags) {
  if ((flags & O_TMPFILE) != O_TMPFILE) return false;
  ++refused;
  errno = EOPNOTSUPP;
  return true;
}

template <typename Function>
Function Next(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

mode_t ModeOf(int flags, va_list arguments) {
  const bool has_mode = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
  return has_mode ? static_cast<mode_t>(va_arg(arguments, unsigned)) : 0;
}

__attribute__((destructor)) void Report() {
  const char* path = getenv("TUSKEL_TEST_TMPFILE_REPORT");
  if (path == nullptr || refused.load() == 0) return;
  if (FILE* f = std::fopen(path, "w")) {
    std::fprintf(f, "refused=%ld\n", refused.load());
    std::fclose(f);
  }
}

}  // namespace

#define SHIM_EXPORT extern "C" __attribute__((visibility("default")))

SHIM_EXPORT int open(const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = ModeOf(flags, arguments);
  va_end(arguments);
  if (Refuse(flags)) return -1;
  return Next<int (*)(const char*, int, ...)>("open")(path, flags, mode);
}

SHIM_EXPORT int open64(const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = ModeOf(flags, arguments);
  va_end(arguments);
  if (Refuse(flags)) return -1;
  return Next<int (*)(const char*, int, ...)>("open64")(path, flags, mode);
}

SHIM_EXPORT int openat(int directory, const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = ModeOf(flags, arguments);
  va_end(arguments);
  if (Refuse(flags)) return -1;
  return Next<int (*)(int, const char*, int, ...)>("openat")(directory, path, flags, mode);
}

SHIM_EXPORT int openat64(int directory, const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = ModeOf(flags, arguments);
  va_end(arguments);
  if (Refuse(flags)) return -1;
  return Next<int (*)(int, const char*, int, ...)>("openat64")(directory, path, flags, mode);
}
