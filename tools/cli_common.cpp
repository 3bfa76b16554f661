/*
 * Helpers shared by the subcommands: two print errors, one loads a file under a size limit, one
 * parses a bounded integer. The option helper goes through the error printer and hands back the
 * status to exit with. The file reader and the parser print nothing: they return false, and the
 * caller decides how to report it.
 */
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tools/cli.h"
#include "tools/regular_file.h"
#include "tools/text_escape.h"
#include "utils/file_io.h"

namespace tuskel {
namespace cli {

void PrintError(const std::string& command, const std::string& message) {
  std::fprintf(stderr, "tuskel %s: %s\n", command.c_str(), ShownText(message).c_str());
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

bool ReadWholeFile(const std::string& path, uint64_t max_bytes, std::string* data,
                   std::string* error) {
  uint64_t size = 0;
  int fd = OpenRegularFile(path, &size, error);
  if (fd < 0) return false;
  // Tested before the buffer is allocated, so max_bytes bounds memory too; a file of exactly that
  // size passes.
  if (size > max_bytes) {
    *error = "too large: " + std::to_string(size) + " bytes, at most " + std::to_string(max_bytes);
    close(fd);
    return false;
  }
  data->assign(static_cast<size_t>(size), '\0');
  const utils::ReadOutcome outcome = utils::ReadUpTo(fd, data->data(), data->size());
  close(fd);
  if (outcome.error != 0) {
    *error = std::strerror(outcome.error);
    return false;
  }
  data->resize(static_cast<size_t>(outcome.bytes));  // the file shrank; keep what was there
  return true;
}

bool ParseInteger(const std::string& text, long long min, long long max, long long* value) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  long long parsed = std::strtoll(text.c_str(), &end, 10);
  // For "12x" end stops at the x, and a number beyond long long sets errno; *value is left
  // untouched on failure.
  if (errno != 0 || *end != '\0' || parsed < min || parsed > max) return false;
  *value = parsed;
  return true;
}

}  // namespace cli
}  // namespace tuskel
