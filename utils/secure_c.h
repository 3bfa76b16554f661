// Bounds-checked memory and string functions with the signatures of C11 Annex K.
// They live in a namespace of the collector and are never exported, so the preloaded
// library does not take these generic names over for the application.
#pragma once

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tuskel {
namespace secure {

using errno_t = int;
using rsize_t = size_t;

constexpr rsize_t kRsizeMax = static_cast<rsize_t>(-1) >> 1;

namespace detail {
inline bool Overlap(const void* a, const void* b, rsize_t count) {
  auto x = reinterpret_cast<uintptr_t>(a);
  auto y = reinterpret_cast<uintptr_t>(b);
  return x < y ? y - x < count : x - y < count;
}
}  // namespace detail

// On a constraint violation (null pointer, count above the capacity, overlap) the
// destination is cleared as far as it is valid and a non-zero code comes back. Inline:
// every launch copies its argument block with it.
inline errno_t memcpy_s(void* dest, rsize_t destsz, const void* src, rsize_t count) {
  if (dest == nullptr || destsz > kRsizeMax) return EINVAL;
  if (src == nullptr || count > destsz || detail::Overlap(dest, src, count)) {
    std::memset(dest, 0, destsz);
    return src == nullptr ? EINVAL : ERANGE;
  }
  if (count > 0) std::memcpy(dest, src, count);
  return 0;
}
errno_t memset_s(void* dest, rsize_t destsz, int ch, rsize_t count);
// Copies at most count characters and always terminates; a source that does not fit
// leaves dest empty and returns non-zero.
errno_t strncpy_s(char* dest, rsize_t destsz, const char* src, rsize_t count);
// Writes at most min(count, destsz - 1) characters and a NUL. Returns the number of
// characters written, or -1 when the output was cut or the arguments are invalid.
int snprintf_s(char* dest, size_t destsz, size_t count, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
// The same with the arguments as a va_list, which it consumes.
int vsnprintf_s(char* dest, size_t destsz, size_t count, const char* format, va_list args)
    __attribute__((format(printf, 4, 0)));

}  // namespace secure
}  // namespace tuskel
