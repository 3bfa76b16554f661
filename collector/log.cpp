#include "collector/log.h"

#include <ctime>

#include "collector/export.h"
#include "utils/secure_c.h"

extern "C" {
TUSKEL_EXPORT int32_t tuskel_log_level = 0;
}

namespace tuskel {
namespace log {

Timestamp FormatTimestamp(long seconds_since_epoch, long nanoseconds) {
  Timestamp stamp{};
  time_t seconds = static_cast<time_t>(seconds_since_epoch);
  struct tm local {};
  localtime_r(&seconds, &local);
  secure::snprintf_s(stamp.text, sizeof(stamp.text), sizeof(stamp.text) - 1, "%02d:%02d:%02d.%03ld",
                     local.tm_hour, local.tm_min, local.tm_sec, nanoseconds / 1000000);
  return stamp;
}

Timestamp get_timestamp() {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  return FormatTimestamp(static_cast<long>(now.tv_sec), now.tv_nsec);
}

}  // namespace log
}  // namespace tuskel
