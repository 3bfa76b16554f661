#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tools/cli.h"
#include "utils/file_io.h"

namespace tuskel {
namespace cli {

void PrintError(const std::string& command, const std::string& message) {
  std::fprintf(stderr, "tuskel %s: %s\n", command.c_str(), message.c_str());
}

int OptionError(const std::string& command, int getopt_result, const char* option) {
  if (getopt_result == ':') {
    PrintError(command, std::string("option '") + option + "' needs a value");
  } else {
    PrintError(command,
               std::string("unknown option '") + option + "' (see tuskel " + command + " --help)");
  }
  return kExitUsage;
}

bool ReadWholeFile(const std::string& path, std::string* data, std::string* error) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = std::strerror(errno);
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    *error = std::strerror(errno);
    close(fd);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *error = S_ISDIR(st.st_mode) ? "is a directory" : "not a regular file";
    close(fd);
    return false;
  }
  data->assign(static_cast<size_t>(st.st_size), '\0');
  const utils::ReadOutcome outcome = utils::ReadUpTo(fd, data->data(), data->size());
  close(fd);
  if (outcome.error != 0) {
    *error = std::strerror(outcome.error);
    return false;
  }
  data->resize(static_cast<size_t>(outcome.bytes));  // the file shrank; keep what was there
  return true;
}

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof(escaped), "\\u%04x", c);
          out += escaped;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

bool ParseInteger(const std::string& text, long long min, long long max, long long* value) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  long long parsed = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || parsed < min || parsed > max) return false;
  *value = parsed;
  return true;
}

}  // namespace cli
}  // namespace tuskel
