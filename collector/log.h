// Framed log lines on stderr: "[time][COLLECTOR_LEVEL][file:line] message".
// A line below the level costs one load and one comparison: the clock and the
// message arguments are only evaluated inside the level test.
//
// Names and paths come from the application and the environment, so a line never writes
// a control character as it is: the whole line is formatted first, every control
// character but the message's final line end is written escaped (Escape below), and
// the line goes out with one write.
#pragma once

#include <signal.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

extern "C" {
extern int32_t tuskel_log_level;
}

namespace tuskel {
namespace log {

constexpr int32_t kWarning = 1;
constexpr int32_t kInfo = 2;
constexpr int32_t kDebug = 3;

// One buffer per call, so threads never share timestamp text.
struct Timestamp {
  char text[255];
};

// Local time of the realtime clock as "HH:MM:SS.mmm".
Timestamp get_timestamp();
// Formats an explicit time; get_timestamp() uses it, tests call it directly.
Timestamp FormatTimestamp(long seconds_since_epoch, long nanoseconds);

constexpr const char* Basename(const char* path) {
  const char* base = path;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '/') base = p + 1;
  }
  return base;
}

// The level is written once, while the collector is constructed, possibly while other
// threads already log; a relaxed atomic load keeps that race-free at the cost of a
// plain load.
inline bool Enabled(int32_t level) {
  return __atomic_load_n(&tuskel_log_level, __ATOMIC_RELAXED) >= level;
}
inline void SetLevel(int32_t level) {
  __atomic_store_n(&tuskel_log_level, level, __ATOMIC_RELAXED);
}

// Holds SIGPIPE back in the calling thread while it lives, and takes back a SIGPIPE that
// a write of the thread raised meanwhile: a line written to a standard error whose reader
// is gone fails instead of ending the application. The process's dispositions and a
// SIGPIPE pending before are left alone.
class PipeSignalHeld {
 public:
  PipeSignalHeld();
  ~PipeSignalHeld();
  PipeSignalHeld(const PipeSignalHeld&) = delete;
  PipeSignalHeld& operator=(const PipeSignalHeld&) = delete;

 private:
  sigset_t previous_;
  bool pending_before_ = false;
};

// Formats the framed line, escapes it and writes it to stderr with one call.
void WriteLine(const char* word, const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// The text as a log line shows it. C0 control characters and DEL become \n, \t, \r or
// \xHH (two lowercase hex digits); a C1 control character in UTF-8 (0xc2 0x80 to 0x9f)
// becomes \xc2\xHH. A backslash is doubled only where it would otherwise be read as the
// start of one of these escapes: before another backslash, before n, t, r or x, and
// before a character that is itself escaped. Every other byte stays as it is. So a
// reader takes \\, \n, \t, \r and \xHH as escapes and any other backslash as
// itself.
std::string Escape(std::string_view text);

}  // namespace log
}  // namespace tuskel

// The file field names the source file that holds the statement.
#define TUSKEL_LOG_FILE ::tuskel::log::Basename(__FILE__)

#define TUSKEL_LOG_AT(level, word, fmt, ...)                                         \
  do {                                                                               \
    if (::tuskel::log::Enabled(level)) {                                             \
      ::tuskel::log::WriteLine(word, TUSKEL_LOG_FILE, __LINE__, fmt, ##__VA_ARGS__); \
    }                                                                                \
  } while (0)

#define LOG_WARNING(fmt, ...) TUSKEL_LOG_AT(::tuskel::log::kWarning, "WARNING", fmt, ##__VA_ARGS__)
#define LOG_INFO(fmt, ...) TUSKEL_LOG_AT(::tuskel::log::kInfo, "INFO", fmt, ##__VA_ARGS__)
#define LOG_DEBUG(fmt, ...) TUSKEL_LOG_AT(::tuskel::log::kDebug, "DEBUG", fmt, ##__VA_ARGS__)
