// The bounds-checked functions: copies, fills, string copies and formatting that never
// write past the capacity.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "utils/secure_c.h"

namespace tuskel {
namespace test {
namespace {

TEST(SecureC, MemcpyAndMemsetRespectTheCapacity) {
  using secure::memcpy_s;
  using secure::memset_s;
  const char src[8] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
  struct Case {
    size_t destsz, count;
    bool null_src;
    bool ok;
    std::string dest_after;  // of a 4-byte destination filled with 'x'
  };
  // A failed copy clears the destination, but only up to the stated capacity: with capacity 3 and
  // count 4 the fourth byte keeps its 'x'. A null source clears all 4 bytes, not just the 2
  // requested.
  const Case copies[] = {
      {4, 4, false, true, "abcd"},
      {4, 2, false, true, "abxx"},
      {4, 0, false, true, "xxxx"},
      {4, 5, false, false, std::string(4, '\0')},
      {3, 4, false, false, std::string(3, '\0') + "x"},
      {4, 2, true, false, std::string(4, '\0')},
  };
  for (const auto& c : copies) {
    char dest[4];
    std::memset(dest, 'x', sizeof(dest));
    int rc = memcpy_s(dest, c.destsz, c.null_src ? nullptr : src, c.count);
    EXPECT_EQ(rc == 0, c.ok) << c.destsz << "/" << c.count;
    EXPECT_EQ(std::string(dest, 4), c.dest_after) << c.destsz << "/" << c.count;
  }
  EXPECT_NE(memcpy_s(nullptr, 4, src, 2), 0);

  // Unlike a failed copy, a fill that is too long still writes its value up to the capacity and
  // then reports the error: capacity 3 with count 4 gives "zzzx".
  const Case sets[] = {
      {4, 4, false, true, "zzzz"},
      {4, 1, false, true, "zxxx"},
      {3, 4, false, false, "zzzx"},
  };
  for (const auto& c : sets) {
    char dest[4];
    std::memset(dest, 'x', sizeof(dest));
    EXPECT_EQ(memset_s(dest, c.destsz, 'z', c.count) == 0, c.ok) << c.destsz << "/" << c.count;
    EXPECT_EQ(std::string(dest, 4), c.dest_after) << c.destsz << "/" << c.count;
  }
  EXPECT_NE(memset_s(nullptr, 4, 0, 4), 0);
}

TEST(SecureC, StrncpyAlwaysTerminatesOrLeavesEmpty) {
  struct Case {
    size_t destsz, count;
    const char* src;
    bool ok;
    const char* dest_after;
  };
  // The terminator needs room too: three characters fit a capacity of 4, but "abcd" would need
  // five bytes, so the call fails and leaves an empty string. A count as large as the capacity is
  // fine when the source ends earlier, as "abc" does with 8/8.
  const Case cases[] = {
      {8, 8, "abc", true, "abc"}, {8, 3, "abcdef", true, "abc"}, {4, 3, "abcdef", true, "abc"},
      {4, 4, "abcd", false, ""},  {4, 10, "abcdef", false, ""},  {4, 0, "abc", true, ""},
      {4, 4, nullptr, false, ""},
  };
  for (const auto& c : cases) {
    char dest[8];
    std::memset(dest, 'x', sizeof(dest));
    int rc = secure::strncpy_s(dest, c.destsz, c.src, c.count);
    EXPECT_EQ(rc == 0, c.ok) << (c.src ? c.src : "null") << " " << c.destsz << "/" << c.count;
    EXPECT_STREQ(dest, c.dest_after) << (c.src ? c.src : "null") << " " << c.destsz;
  }
  // With capacity 0 not even a terminator may be written, so the first byte must stay as it was.
  char dest[4] = {'x', 'x', 'x', 'x'};
  EXPECT_NE(secure::strncpy_s(dest, 0, "a", 1), 0);
  EXPECT_EQ(dest[0], 'x');
}

TEST(SecureC, SnprintfWritesAtMostCountAndCapacityLessOne) {
  struct Case {
    size_t destsz, count;
    int result;
    const char* dest_after;
  };
  // The full text has 6 characters, so it needs a count of at least 6 and a capacity of at least
  // 7. Below either bound the result is -1 and the text is cut but still terminated: capacity 6
  // leaves "abc-4", count 3 leaves "abc".
  const Case cases[] = {
      {16, 15, 6, "abc-42"}, {16, 3, -1, "abc"},  {4, 10, -1, "abc"},
      {7, 6, 6, "abc-42"},   {6, 6, -1, "abc-4"}, {16, 0, -1, ""},
  };
  for (const auto& c : cases) {
    char dest[16];
    std::memset(dest, 'x', sizeof(dest));
    int rc = secure::snprintf_s(dest, c.destsz, c.count, "%s-%d", "abc", 42);
    EXPECT_EQ(rc, c.result) << c.destsz << "/" << c.count;
    EXPECT_STREQ(dest, c.dest_after) << c.destsz << "/" << c.count;
  }
  char dest[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(secure::snprintf_s(dest, 0, 3, "%d", 1), -1);
  EXPECT_EQ(dest[0], 'x');
}

}  // namespace
}  // namespace test
}  // namespace tuskel
