// Every file the tools write (the HTML page, the SQLite database) is written this way:
// into a new file beside its final name, which takes the final name by a rename only
// once it is whole and on disk. Until then, and after any failure, the final name keeps
// what it held and the new file is removed. A final name that exists and is not a
// regular file (a symbolic link, a FIFO, a device, a directory) is refused: nothing is
// written through it or in its place. While the object lives, SIGXFSZ is held back in
// the calling thread, so that a write beyond the file size limit fails with EFBIG and is
// reported like a full disk instead of ending the tool.
#pragma once

#include <string>

#include "utils/file_size_signal.h"

namespace tuskel {
namespace cli {

class FileReplacement {
 public:
  FileReplacement() = default;
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;
  // Removes the new file unless Commit succeeded.
  ~FileReplacement();

  // Checks the final name and creates the new file beside it, with the mode a new file
  // gets; false with the reason in *error.
  bool Begin(const std::string& path, std::string* error);
  // The new file's name, for a writer that opens it itself (SQLite).
  const std::string& temporary_path() const { return temporary_; }
  // Appends bytes; false with the system's reason in *error.
  bool Write(const std::string& bytes, std::string* error);
  // Puts the new file on disk and in the final name's place; false with *error, the
  // final name keeping what it held.
  bool Commit(std::string* error);

 private:
  void Discard();

  utils::FileSizeSignalHeld held_;
  std::string path_;
  std::string temporary_;  // until renamed
  int fd_ = -1;
};

}  // namespace cli
}  // namespace tuskel
