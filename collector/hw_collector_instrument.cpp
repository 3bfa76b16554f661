#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "collector/hw_collector.h"
#include "collector/log.h"
#include "utils/collector_env.h"
#include "utils/object_file.h"
#include "utils/shell_quote.h"
#include "utils/utils.h"

namespace {

// Nothing may stand at an outside program's output path when it starts: the program
// would write through a link planted there.
bool ClearOutputPath(const std::string& path) {
  // unlink removes a link itself, not its target. ENOENT is the ordinary case of a path that is
  // still free.
  if (unlink(path.c_str()) == 0 || errno == ENOENT) return true;
  LOG_WARNING("Output path %s is taken and cannot be removed: %s\n", path.c_str(), strerror(errno));
  return false;
}

// With a null new action, sigaction only reads the current disposition and changes nothing.
bool IgnoresSigchld() {
  struct sigaction action {};
  return sigaction(SIGCHLD, nullptr, &action) == 0 && action.sa_handler == SIG_IGN;
}

// A status of -1 means that no outcome was learnt, for a reason worth naming: with
// SIGCHLD ignored the system reaps the command itself, so it may well have run.
int RunCommand(const std::string& command) {
  const int status = system(command.c_str());
  // Saved at once, because the logging below may change errno.
  const int error = errno;
  LOG_INFO("Run command <%s> with status %d\n", command.c_str(), status);
  if (status == -1) {
    if (error == ECHILD && IgnoresSigchld()) {
      LOG_WARNING("The application ignores SIGCHLD, so the outcome of <%s> cannot be known\n",
                  command.c_str());
    } else {
      LOG_WARNING("Command <%s> could not be run: %s\n", command.c_str(), strerror(error));
    }
  }
  // This is the wait status as system gives it, not an exit code: on Linux, exit code 1 arrives as
  // 256. Callers should therefore compare it only with 0.
  return status;
}

}  // namespace

rtDevBinary_t* HwCollector::Instrument(const rtDevBinary_t* binary) {
  if (binary == nullptr) {
    LOG_WARNING("Got null pointer to rtDevBinary structure\n");
    return nullptr;
  }
  if (args_.bolt_path.empty()) {
    LOG_WARNING("BOLT path is empty\n");
    return nullptr;
  }
  // The file writer needs bytes to write; checked where the writing begins.
  if (binary->data == nullptr || binary->length == 0) {
    LOG_WARNING("Binary has no data (data %p, length %llu)\n", binary->data,
                static_cast<unsigned long long>(binary->length));
    return nullptr;
  }
  const std::string object_path = WriteObjectFile(binary);
  if (object_path.empty()) return nullptr;
  // The tool methods derive the same path from object_path themselves, so all must keep using
  // InstrumentedPath or the read below misses the output.
  const std::string instrumented_path = tuskel::object_file::InstrumentedPath(object_path);
  LOG_INFO("Object file %s was dumped\n", object_path.c_str());

  int status = 0;
  if (args_.tool_type == tuskel::env::kToolPoc) {
    status = InstrumentPOC(object_path);
  } else if (args_.tool_type == tuskel::env::kToolQdx) {
    status = InstrumentQDX(object_path);
  } else {
    LOG_WARNING(
        "Failed to identify tool type. Please, set TUSKEL_TOOL_TYPE environment variable\n");
    return nullptr;
  }
  // Covers a wait status as well as the -1 for a blocked output path; whatever the command may
  // have written is then not read.
  if (status != 0) {
    LOG_WARNING("Failed to instrument the kernel!\n");
    return nullptr;
  }
  rtDevBinary_t* instrumented = tuskel::utils::ReadBinary(instrumented_path);
  if (instrumented == nullptr) {
    LOG_WARNING("Failed to read instrumented binary %s\n", instrumented_path.c_str());
    return nullptr;
  }
  // ReadBinary is given only the file's path, so these two fields are carried over from the
  // application's descriptor.
  instrumented->magic = binary->magic;
  instrumented->version = binary->version;
  return instrumented;
}

// Each word one quoted shell word; flags with an unclosed quote are left out whole, as
// the configuration's reading has warned.
std::string HwCollector::RewriterFlags() const {
  // An empty result just leaves two spaces in the command, which the shell takes as one separator.
  return tuskel::utils::ShellQuoteWords(args_.bolt_flags).value_or("");
}

int HwCollector::InstrumentPOC(const std::string& object_path) {
  using tuskel::utils::ShellQuote;
  const std::string instrumented_path = tuskel::object_file::InstrumentedPath(object_path);
  LOG_INFO("Object file %s was dumped\n", object_path.c_str());
  // bolt_path is quoted as a single word, so it cannot carry options; those belong in bolt_flags.
  const std::string command = ShellQuote(args_.bolt_path) + " " + ShellQuote(object_path) + " " +
                              RewriterFlags() + " --arch-name=k615" + " --mattr=+k615" +
                              " --bb-executions-count" + " -o " + ShellQuote(instrumented_path);
  // Clearing also keeps a leftover from an earlier run from being read as this run's result.
  if (!ClearOutputPath(instrumented_path)) return -1;
  const int status = RunCommand(command);
  if (status != 0) LOG_WARNING("BOLT instrumentation failed\n");
  return status;
}

int HwCollector::InstrumentQDX(const std::string& object_path) {
  using tuskel::utils::ShellQuote;
  const std::string linked_path = tuskel::object_file::LinkedPath(object_path);
  const std::string instrumented_path = tuskel::object_file::InstrumentedPath(object_path);
  LOG_INFO("Object file %s was dumped\n", object_path.c_str());

  std::string input_path = object_path;
  if (!tuskel::utils::IsObjectLinked(object_path)) {
    const std::string link_command =
        std::string(tuskel::env::kQdxLinker) +
        " -m vantorlinux -Ttext 0 -z separate-code -z separate-loadable-segments -z norelro " +
        ShellQuote(object_path) + " -static -q" + " -o " + ShellQuote(linked_path);
    if (!ClearOutputPath(linked_path)) return -1;
    const int link_status = RunCommand(link_command);
    if (link_status != 0) {
      LOG_WARNING("ld.lld linkage instrumentation failed\n");
      return link_status;
    }
    input_path = linked_path;
  }

  const std::string command = ShellQuote(args_.bolt_path) + " " + ShellQuote(input_path) + " " +
                              RewriterFlags() +
                              (args_.disable_jumpi_replacement ? "" : " --replace-jumpi") +
                              " --block-count -force-patch -no-huge-pages -use-gnu-stack" + " -o " +
                              ShellQuote(instrumented_path);
  if (!ClearOutputPath(instrumented_path)) return -1;
  const int status = RunCommand(command);
  if (status != 0) LOG_WARNING("BOLT instrumentation failed\n");
  return status;
}
