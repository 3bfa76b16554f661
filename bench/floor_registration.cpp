/*
 * Replays a registration through files: the image is written out, a list of shell commands runs
 * over it, and the object they leave is loaded into memory. InstrumentByHand takes these steps
 * strictly in order, waiting for each shell before starting the next, since a command may read
 * what an earlier one wrote. The first step that fails ends the sequence with an empty
 * ObjectBytes.
 */
#include "bench/floor_registration.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

extern char** environ;

namespace tuskel {
namespace bench {
namespace {

bool WriteWhole(const std::string& path, const std::vector<char>& bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    // An interrupted call has written nothing, so it is repeated from the same position.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // close comes first in the condition so that the descriptor is released after a short write too.
  return close(fd) == 0 && done == bytes.size();
}

ObjectBytes ReadWhole(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat info {};
  ObjectBytes object;
  if (fstat(fd, &info) == 0 && info.st_size > 0) {
    object.size = static_cast<size_t>(info.st_size);
    object.data.reset(new char[object.size]);  // not cleared: every byte is read into it
  }
  size_t done = 0;
  while (done < object.size) {
    const ssize_t n = read(fd, object.data.get() + done, object.size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
  // A file that shrank after fstat ends the loop early and counts as a failure, as does an empty
  // one; no partial object is handed out.
  if (done != object.size || done == 0) return {};
  return object;
}

// Runs one command line as system(3) would; false when no shell could be started.
bool RunThroughShell(const std::string& line) {
  char sh[] = "sh";
  char dash_c[] = "-c";
  // argv needs writable characters, hence the copy of the line.
  std::string text = line;
  char* argv[] = {sh, dash_c, &text[0], nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ) != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

}  // namespace

ObjectBytes InstrumentByHand(const std::vector<char>& image,
                             const RegistrationCommands& registration) {
  if (!WriteWhole(registration.object, image)) return {};
  std::ifstream commands(registration.commands);
  std::string line;
  while (std::getline(commands, line)) {
    if (!line.empty() && !RunThroughShell(line)) return {};
  }
  return ReadWhole(registration.instrumented);
}

}  // namespace bench
}  // namespace tuskel
