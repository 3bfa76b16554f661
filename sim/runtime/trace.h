// The trace: one line per call, appended to a file with a single write, and the texts
// its fields are made of. No text is made unless a trace file is set.
#pragma once

#include <cstdint>
#include <string>

namespace tuskel {
namespace sim {

class TraceFile {
 public:
  // Appends to the file at path; an empty or missing path traces nothing.
  void Open(const char* path);
  bool on() const { return fd_ >= 0; }
  // One line, formatted as printf does; the newline is added.
  void Line(const char* format, ...) __attribute__((format(printf, 2, 3)));

 private:
  int fd_ = -1;
};

// Bytes as lowercase hex, two digits each.
std::string Hex(const void* data, uint64_t length);
// A name for a line of blank-separated key=value fields: every byte outside `!`..`~`,
// and every backslash, as \xHH.
std::string Escape(const char* text);
// A counter buffer's address, or "none" for 0.
std::string BufferText(uintptr_t buffer);
inline const char* InjectedSuffix(bool injected) { return injected ? " injected=1" : ""; }

}  // namespace sim
}  // namespace tuskel
