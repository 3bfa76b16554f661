#include "collector/log.h"

#include <pthread.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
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

namespace {

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// How many bytes from `at` on are written escaped: 1 for a C0 control character or
// DEL, 2 for a C1 control character in UTF-8, 0 for a byte written as it is.
size_t EscapedRun(const char* text, size_t size, size_t at) {
  const auto c = static_cast<unsigned char>(text[at]);
  if (IsControl(c)) return 1;
  if (c == 0xc2 && at + 1 < size) {
    const auto next = static_cast<unsigned char>(text[at + 1]);
    if (next >= 0x80 && next <= 0x9f) return 2;
  }
  return 0;
}

// A backslash that a reader would otherwise take for the start of an escape.
bool DoubledBackslash(const char* text, size_t size, size_t at) {
  if (text[at] != '\\' || at + 1 >= size) return false;
  const char next = text[at + 1];
  return next == '\\' || next == 'n' || next == 't' || next == 'r' || next == 'x' ||
         EscapedRun(text, size, at + 1) > 0;
}

bool NeedsEscaping(const char* text, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    if (EscapedRun(text, size, i) > 0 || DoubledBackslash(text, size, i)) return true;
  }
  return false;
}

// Hands the escaped text to put(bytes, count) piece by piece; at most four bytes out
// for every byte in.
template <typename Put>
void EscapeInto(const char* text, size_t size, Put put) {
  static const char kDigits[] = "0123456789abcdef";
  size_t plain = 0;  // where the bytes written as they are begin
  for (size_t i = 0; i < size;) {
    const size_t run = EscapedRun(text, size, i);
    const bool doubled = DoubledBackslash(text, size, i);
    if (run == 0 && !doubled) {
      ++i;
      continue;
    }
    put(text + plain, i - plain);
    if (doubled) {
      put("\\\\", 2);
      ++i;
    }
    for (size_t end = i + run; i < end; ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      if (c == '\n') {
        put("\\n", 2);
      } else if (c == '\t') {
        put("\\t", 2);
      } else if (c == '\r') {
        put("\\r", 2);
      } else {
        const char escape[4] = {'\\', 'x', kDigits[c >> 4], kDigits[c & 0xf]};
        put(escape, sizeof(escape));
      }
    }
    plain = i;
  }
  put(text + plain, size - plain);
}

// Writes a formatted line with one call, escaped but for its final line end. Without
// memory for a long escaped line, as much of it as a fixed room holds.
void Put(const char* text, size_t size) {
  const bool line_end = size > 0 && text[size - 1] == '\n';
  size_t body = size - (line_end ? 1 : 0);
  if (!NeedsEscaping(text, body)) {
    fwrite(text, 1, size, stderr);
    return;
  }
  char room[4096];
  char* out = room;
  size_t capacity = sizeof(room);
  if (4 * body + 1 > sizeof(room)) {
    out = static_cast<char*>(malloc(4 * body + 1));
    capacity = 4 * body + 1;
    if (out == nullptr) {
      out = room;
      capacity = sizeof(room);
      body = (sizeof(room) - 1) / 4;
    }
  }
  size_t used = 0;
  EscapeInto(text, body, [&](const char* bytes, size_t count) {
    secure::memcpy_s(out + used, capacity - used, bytes, count);
    used += count;
  });
  if (line_end) out[used++] = '\n';
  fwrite(out, 1, used, stderr);
  if (out != room) free(out);
}

}  // namespace

std::string Escape(std::string_view text) {
  std::string shown;
  EscapeInto(text.data(), text.size(),
             [&](const char* bytes, size_t count) { shown.append(bytes, count); });
  return shown;
}

namespace {

sigset_t PipeSignal() {
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  return pipe_signal;
}

bool PipeSignalPending() {
  sigset_t pending;
  return sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
}

}  // namespace

PipeSignalHeld::PipeSignalHeld() {
  const int error = errno;
  const sigset_t pipe_signal = PipeSignal();
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous_);
  pending_before_ = PipeSignalPending();
  errno = error;
}

PipeSignalHeld::~PipeSignalHeld() {
  const int error = errno;
  if (!pending_before_ && PipeSignalPending()) {
    // sigtimedwait is a cancellation point, and this is a destructor.
    int state = 0;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &state);
    const sigset_t pipe_signal = PipeSignal();
    const struct timespec now = {0, 0};
    while (sigtimedwait(&pipe_signal, nullptr, &now) < 0 && errno == EINTR) {
    }
    pthread_setcancelstate(state, nullptr);
  }
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  errno = error;
}

void WriteLine(const char* word, const char* file, int line, const char* format, ...) {
  char room[1024];
  const Timestamp stamp = get_timestamp();
  const int frame = secure::snprintf_s(room, sizeof(room), sizeof(room) - 1,
                                       "[%s][COLLECTOR_%s][%s:%d] ", stamp.text, word, file, line);
  if (frame < 0) return;
  const auto frame_size = static_cast<size_t>(frame);
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const size_t left = sizeof(room) - frame_size;
  const int message = secure::vsnprintf_s(room + frame_size, left, left - 1, format, args);
  const char* text = room;
  size_t size = frame_size + static_cast<size_t>(message);
  char* whole = nullptr;
  if (message < 0) {
    // Longer than the room: the whole line on the heap, or what the room holds.
    size = strlen(room);
    va_list measure;
    va_copy(measure, again);
    const int needed = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (needed > 0)
      whole = static_cast<char*>(malloc(frame_size + static_cast<size_t>(needed) + 1));
    if (whole != nullptr) {
      secure::memcpy_s(whole, frame_size + static_cast<size_t>(needed) + 1, room, frame_size);
      const auto rest = static_cast<size_t>(needed) + 1;
      if (secure::vsnprintf_s(whole + frame_size, rest, rest - 1, format, again) == needed) {
        text = whole;
        size = frame_size + static_cast<size_t>(needed);
      }
    }
  }
  va_end(again);
  va_end(args);
  {
    const PipeSignalHeld held;
    Put(text, size);
  }
  free(whole);
}

Timestamp get_timestamp() {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  return FormatTimestamp(static_cast<long>(now.tv_sec), now.tv_nsec);
}

}  // namespace log
}  // namespace tuskel
