// Writing past the file size limit without ending the process: while a FileSizeSignalHeld
// lives, SIGXFSZ is held back in the calling thread only, so that such a write fails with
// EFBIG instead; a SIGXFSZ that the thread's writes raised meanwhile is taken back before
// the thread's mask is restored. The process's dispositions are never touched.
#pragma once

#include <signal.h>

#include <cstdint>

namespace tuskel {
namespace utils {

class FileSizeSignalHeld {
 public:
  FileSizeSignalHeld();
  ~FileSizeSignalHeld();
  FileSizeSignalHeld(const FileSizeSignalHeld&) = delete;
  FileSizeSignalHeld& operator=(const FileSizeSignalHeld&) = delete;

 private:
  bool Pending() const;

  sigset_t signal_;
  sigset_t previous_;
  bool pending_before_ = false;
};

// Whether a file of size bytes is beyond this process's file size limit.
bool BeyondFileSizeLimit(uint64_t size);

}  // namespace utils
}  // namespace tuskel
