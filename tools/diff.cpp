// tuskel diff: its options, the two runs' reports, and the writer of the format asked
// for.
#include "tools/diff.h"

#include <getopt.h>

#include <cstdio>
#include <iostream>

#include "tools/cli.h"
#include "tools/report_settings.h"
#include "tools/result_files.h"

namespace tuskel {
namespace cli {
namespace {

const char kCommand[] = "diff";

const char kUsage[] =
    "Usage: tuskel diff A B [--json] [--top N] [--kernel REGEX] [--word-size 4|8]\n"
    "Compares the result files of two data directories: per kernel the launches and\n"
    "the totals in A and in B and their ratio B/A, the kernels launched in one of\n"
    "them only, and for the kernels of both the counter indexes whose sums changed\n"
    "most. The exit status is 0 whether or not they differ.\n"
    "\n"
    "Options:\n"
    "      --json            one JSON document instead of the tables\n"
    "      --top N           changed counter indexes shown per kernel (default 10)\n"
    "      --kernel REGEX    only kernels whose name matches REGEX (POSIX extended,\n"
    "                        matched anywhere in the name)\n"
    "      --word-size 4|8   bytes per counter, read as little-endian (default 8)\n"
    "  -h, --help            show this help\n";

// What ParseOptions fills in. After it returns 0, dirs holds exactly A and B unless help is set,
// in which case dirs was not filled.
struct DiffOptions {
  bool json = false;
  bool help = false;
  ReportSettings settings;
  std::vector<std::string> dirs;
};

// Returns 0, or kExitUsage after printing the error.
int ParseOptions(int argc, char** argv, DiffOptions* options) {
  // Above the range of a char, so it cannot collide with 'h', ':' or '?'.
  enum { kJson = 256 };
  static const struct option kLongOptions[] = {
      {"json", no_argument, nullptr, kJson},
      {"kernel", required_argument, nullptr, kKernelOption},
      {"top", required_argument, nullptr, kTopOption},
      {"word-size", required_argument, nullptr, kWordSizeOption},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0}};
  // Zero makes glibc's getopt start afresh, its internal state included; with opterr off it prints
  // nothing itself and OptionError does the talking.
  optind = 0;
  opterr = 0;
  int c;
  // The leading ':' has a missing value come back as ':' instead of '?', which is how OptionError
  // tells the two errors apart.
  while ((c = getopt_long(argc, argv, ":h", kLongOptions, nullptr)) != -1) {
    switch (c) {
      case kJson:
        options->json = true;
        break;
      case kKernelOption:
      case kTopOption:
      case kWordSizeOption:
        if (const int status = SetReportSetting(kCommand, c, optarg, &options->settings)) {
          return status;
        }
        break;
      // Help ends the parsing at once, so it works without directories; a bad option before it
      // still wins.
      case 'h':
        options->help = true;
        return 0;
      default:
        return OptionError(kCommand, c, argv[optind - 1]);
    }
  }
  // By default getopt_long moves operands behind the options, so "A --json B" leaves A and B from
  // optind on.
  options->dirs.assign(argv + optind, argv + argc);
  if (options->dirs.size() != 2) {
    PrintError(kCommand, "two data directories, A and B (see tuskel diff --help)");
    return kExitUsage;
  }
  return 0;
}

// The report of one side. Returns 0, or kExitFailure after printing the error when the
// directory is missing or holds no usable result file.
int ReadSide(const std::string& dir, const ReportSettings& settings, Report* report) {
  std::string error;
  // Checked before the report is built, so a path that is no data directory is refused with its
  // own reason.
  if (!IsDataDirectory(dir, &error)) {
    PrintError(kCommand, dir + ": " + error);
    return kExitFailure;
  }
  if (!BuildReport({dir}, settings, report, &error)) {
    PrintError(kCommand, "cannot read " + error);
    return kExitFailure;
  }
  // Problems with single files are printed but do not fail the side; that happens below, when no
  // kernel is left.
  for (const auto& p : report->problems) PrintError(kCommand, dir + "/" + p.file + ": " + p.reason);
  if (report->kernels.empty()) {
    PrintError(kCommand, settings.filter.active() && report->filtered_out > 0
                             ? "no result files of kernels matching '" +
                                   settings.filter.expression() + "' in " + dir
                             : "no usable result files in " + dir);
    return kExitFailure;
  }
  return 0;
}

}  // namespace

// Reads A, then B with the same settings, so that filter and word size agree on both sides. B is
// not read when A fails. Both reports live here until the output is written, because the
// comparison points into them.
int DiffMain(int argc, char** argv) {
  DiffOptions options;
  if (int status = ParseOptions(argc, argv, &options)) return status;
  if (options.help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  Report a, b;
  if (int status = ReadSide(options.dirs[0], options.settings, &a)) return status;
  if (int status = ReadSide(options.dirs[1], options.settings, &b)) return status;
  RunDiff diff = CompareReports(a, b, options.settings.top);
  if (options.json) {
    WriteDiffJson(diff, std::cout);
  } else {
    WriteDiffTable(diff, std::cout);
  }
  // Flushed before the stream is tested, so that a failed write, such as to a full disk, shows in
  // the exit status.
  std::cout.flush();
  return std::cout ? 0 : kExitFailure;
}

}  // namespace cli
}  // namespace tuskel
