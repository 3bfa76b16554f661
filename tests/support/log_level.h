// The collector's log level is one global of the process: a test that sets it puts the
// old value back when it ends, so that no test sees another's level.
#pragma once

#include <cstdint>

#include "collector/log.h"

namespace tuskel {
namespace test {

class LogLevelGuard {
 public:
  // Saves the level and sets the given one.
  explicit LogLevelGuard(int32_t level) : saved_(tuskel_log_level) { Set(level); }
  ~LogLevelGuard() { log::SetLevel(saved_); }
  LogLevelGuard(const LogLevelGuard&) = delete;
  LogLevelGuard& operator=(const LogLevelGuard&) = delete;

  // Changes the level for the rest of the scope; the saved one still comes back.
  void Set(int32_t level) { log::SetLevel(level); }

 private:
  int32_t saved_;
};

}  // namespace test
}  // namespace tuskel
