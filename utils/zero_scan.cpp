#include "utils/zero_scan.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tuskel {
namespace utils {
namespace {

// Within a stretch the loop has no exit, so that it stays a plain run of vector loads and
// ORs; between stretches it stops at the first one that is not zero.
constexpr size_t kStretch = 4096;

bool StretchZeroByWords(const unsigned char* bytes, size_t size) {
  uint64_t any = 0;
  size_t at = 0;
  for (; at + 8 <= size; at += 8) {
    uint64_t word;
    std::memcpy(&word, bytes + at, sizeof(word));
    any |= word;
  }
  for (; at < size; ++at) any |= bytes[at];
  return any == 0;
}

#if defined(__SSE2__)
__m128i Load(const unsigned char* at) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

bool StretchZeroByVectors(const unsigned char* bytes, size_t size) {
  if (size < 16) return StretchZeroByWords(bytes, size);
  // Four independent chains, so that the loads are not held up by one OR each.
  __m128i a = _mm_setzero_si128();
  __m128i b = a;
  __m128i c = a;
  __m128i d = a;
  size_t at = 0;
  for (; at + 64 <= size; at += 64) {
    a = _mm_or_si128(a, Load(bytes + at));
    b = _mm_or_si128(b, Load(bytes + at + 16));
    c = _mm_or_si128(c, Load(bytes + at + 32));
    d = _mm_or_si128(d, Load(bytes + at + 48));
  }
  for (; at + 16 <= size; at += 16) a = _mm_or_si128(a, Load(bytes + at));
  // The last 16 bytes of the range cover the tail, overlapping what was read already.
  if (at < size) b = _mm_or_si128(b, Load(bytes + size - 16));
  const __m128i any = _mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d));
  return _mm_movemask_epi8(_mm_cmpeq_epi8(any, _mm_setzero_si128())) == 0xffff;
}
#endif

template <typename Stretch>
bool AllZeroBy(const void* data, size_t size, Stretch stretch_zero) {
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  for (size_t at = 0; at < size; at += kStretch) {
    if (!stretch_zero(bytes + at, std::min(kStretch, size - at))) return false;
  }
  return true;
}

}  // namespace

bool AllZeroByWords(const void* bytes, size_t size) {
  return AllZeroBy(bytes, size, StretchZeroByWords);
}

#if defined(__SSE2__)
bool AllZero(const void* bytes, size_t size) {
  return AllZeroBy(bytes, size, StretchZeroByVectors);
}
#else
bool AllZero(const void* bytes, size_t size) { return AllZeroByWords(bytes, size); }
#endif

}  // namespace utils
}  // namespace tuskel
