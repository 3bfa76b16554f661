/*
 * Builds each trace line whole in memory before handing it to the append-mode descriptor, so that
 * a line normally lands in one write. Open sets that descriptor, which Line tests first; the other
 * functions turn raw values into field texts.
 */
#include "sim/runtime/trace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>

namespace tuskel {
namespace sim {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

// Resumes where a short write stopped and retries one interrupted by a signal; on any other error
// the rest of the data is dropped silently.
void WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

void TraceFile::Open(const char* path) {
  if (path != nullptr && *path != '\0') {
    fd_ = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  }
}

void TraceFile::Line(const char* format, ...) {
  if (fd_ < 0) return;
  va_list ap;
  va_start(ap, format);
  char stack_buffer[512];
  va_list copy;
  va_copy(copy, ap);
  // Formats from a copy, because vsnprintf uses up its argument list and a long line needs ap for
  // a second pass. n leaves out the terminator: 511 characters still fit the buffer, 512 do not.
  int n = vsnprintf(stack_buffer, sizeof(stack_buffer), format, copy);
  va_end(copy);
  if (n < 0) {
    va_end(ap);
    return;
  }
  std::string line;
  if (static_cast<size_t>(n) < sizeof(stack_buffer)) {
    line.assign(stack_buffer, static_cast<size_t>(n));
  } else {
    line.resize(static_cast<size_t>(n) + 1);
    vsnprintf(&line[0], line.size(), format, ap);
    line.resize(static_cast<size_t>(n));
  }
  va_end(ap);
  line.push_back('\n');
  WriteAll(fd_, line);
}

std::string Hex(const void* data, uint64_t length) {
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  std::string out;
  out.reserve(static_cast<size_t>(length) * 2);
  for (uint64_t i = 0; i < length; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0xf]);
  }
  return out;
}

std::string Escape(const char* text) {
  std::string out;
  // Read as unsigned, bytes from 0x80 up fail the printable test and index kDigits within 0 to 15.
  // A blank becomes \x20.
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
    if (*p > 0x20 && *p < 0x7f && *p != '\\') {
      out.push_back(static_cast<char>(*p));
    } else {
      out += "\\x";
      out.push_back(kDigits[*p >> 4]);
      out.push_back(kDigits[*p & 0xf]);
    }
  }
  return out;
}

std::string BufferText(uintptr_t buffer) {
  if (buffer == 0) return "none";
  char text[32];
  snprintf(text, sizeof(text), "0x%" PRIxPTR, buffer);
  return text;
}

}  // namespace sim
}  // namespace tuskel
