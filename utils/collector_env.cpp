/*
 * Reads numbers from environment text: leniently through strtol for levels, strictly digit by
 * digit for launch numbers.
 */
#include "utils/collector_env.h"

#include <cstdlib>

namespace tuskel {
namespace env {

int32_t ParseInt32(const char* text) {
  return static_cast<int32_t>(static_cast<uint32_t>(std::strtol(text, nullptr, 10)));
}

int32_t LogLevelOf(const char* text) {
  const int32_t value = ParseInt32(text);
  return value > kMaxLogLevel ? kMaxLogLevel : value;
}

bool ParseLaunchNumber(const char* text, uint32_t* value) {
  if (*text == '\0') return false;
  uint64_t number = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return false;
    number = number * 10 + static_cast<uint64_t>(*c - '0');
    // Testing after each digit keeps number within 32 bits before the next multiplication, so the
    // 64-bit product cannot wrap; 4294967296 fails here.
    if (number > UINT32_MAX) return false;
  }
  *value = static_cast<uint32_t>(number);
  return true;
}

}  // namespace env
}  // namespace tuskel
