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

}  // namespace env
}  // namespace tuskel
