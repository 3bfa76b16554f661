// tuskel: records a program's kernel launches with the collector, reports the result
// files, and lists the kernels of device binaries.
#include <cstdio>
#include <cstring>
#include <string>

#include "tools/cli.h"

#ifndef TUSKEL_VERSION
// Used when the build passes no TUSKEL_VERSION definition, so --version still has a string to
// print.
#define TUSKEL_VERSION "unknown"
#endif

namespace {

const char kUsage[] =
    "Usage: tuskel COMMAND [OPTIONS]\n"
    "\n"
    "Commands:\n"
    "  record   run a program with the collector and keep its counter files\n"
    "  report   summarise the counter files of data directories\n"
    "  diff     compare the counter files of two data directories\n"
    "  kernels  list the kernels of device binaries\n"
    "\n"
    "tuskel COMMAND --help tells more; tuskel --version gives the version.\n";

}  // namespace

// The exit status is whatever the chosen subcommand returns. Usage goes to stdout with 0 when it
// was asked for, but to stderr with kExitUsage when the command is missing.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs(kUsage, stderr);
    return tuskel::cli::kExitUsage;
  }
  std::string command = argv[1];
  if (command == "-h" || command == "--help" || command == "help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (command == "--version") {
    std::printf("tuskel %s\n", TUSKEL_VERSION);
    return 0;
  }
  // Dropping the first element leaves the subcommand's name as its argv[0], where getopt expects a
  // program name. For "tuskel record -o d prog", RecordMain gets argc 4 and its options start at
  // index 1.
  if (command == "record") return tuskel::cli::RecordMain(argc - 1, argv + 1);
  if (command == "report") return tuskel::cli::ReportMain(argc - 1, argv + 1);
  if (command == "kernels") return tuskel::cli::KernelsMain(argc - 1, argv + 1);
  if (command == "diff") return tuskel::cli::DiffMain(argc - 1, argv + 1);
  std::fprintf(
      stderr, "tuskel: unknown command '%s' (record, report, diff or kernels; see tuskel --help)\n",
      command.c_str());
  return tuskel::cli::kExitUsage;
}
