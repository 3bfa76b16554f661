/*
 * Implements the bounded memory and string functions that are not inline. Each checks the
 * destination first, because a later failure may still have to write into it.
 */
#include "utils/secure_c.h"

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace tuskel {
namespace secure {

errno_t memset_s(void* dest, rsize_t destsz, int ch, rsize_t count) {
  if (dest == nullptr || destsz > kRsizeMax) return EINVAL;
  // An oversized count still fills the whole destination before the error is returned.
  if (count > destsz) {
    std::memset(dest, ch, destsz);
    return ERANGE;
  }
  std::memset(dest, ch, count);
  return 0;
}

errno_t strncpy_s(char* dest, rsize_t destsz, const char* src, rsize_t count) {
  if (dest == nullptr || destsz == 0 || destsz > kRsizeMax) return EINVAL;
  if (src == nullptr || count > kRsizeMax) {
    dest[0] = '\0';
    return EINVAL;
  }
  // strnlen stops at count, so src may lack a NUL within that range. With destsz 4, "abc" fits and
  // "abcd" gives ERANGE.
  size_t len = strnlen(src, count);
  if (len >= destsz) {
    dest[0] = '\0';
    return ERANGE;
  }
  std::memcpy(dest, src, len);
  dest[len] = '\0';
  return 0;
}

int snprintf_s(char* dest, size_t destsz, size_t count, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int written = vsnprintf_s(dest, destsz, count, format, args);
  va_end(args);
  return written;
}

int vsnprintf_s(char* dest, size_t destsz, size_t count, const char* format, va_list args) {
  if (dest == nullptr || destsz == 0 || destsz > kRsizeMax || format == nullptr) return -1;
  // destsz is at least 1 here, so the subtraction cannot wrap.
  size_t limit = count < destsz - 1 ? count : destsz - 1;
  int needed = std::vsnprintf(dest, limit + 1, format, args);
  if (needed < 0) {
    dest[0] = '\0';
    return -1;
  }
  // needed is the length of the uncut text: with limit 3, "abcd" leaves "abc" in dest and returns
  // -1.
  return static_cast<size_t>(needed) > limit ? -1 : needed;
}

}  // namespace secure
}  // namespace tuskel
