// tuskel diff: its options, the two runs' reports, the writer of the format asked for,
// and the exit status that makes it a regression check.
#include "tools/diff.h"

#include <getopt.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "tools/cli.h"
#include "tools/report_settings.h"
#include "tools/result_files.h"

namespace tuskel {
namespace cli {
namespace {

const char kCommand[] = "diff";

// The status when a kernel crossed a threshold; every error, of usage or of input, is
// kExitUsage, so that a check can tell the two apart.
constexpr int kExitCrossed = 1;

const char kUsage[] =
    "Usage: tuskel diff A B [--json] [--totals] [--fail-above PCT] [--fail-below PCT]\n"
    "                   [--kernel REGEX] [--top N] [--top-counters N]\n"
    "                   [--word-size 4|8]\n"
    "Compares the result files of two data directories: per kernel the launches in A\n"
    "and in B and, by default, the mean of its per-launch totals in each (runs with\n"
    "different launch counts compare), their change in percent and ratio B/A, the\n"
    "kernels launched in one of them only, and for the kernels of both the counter\n"
    "indexes whose means changed most.\n"
    "\n"
    "Options:\n"
    "      --json            one JSON document instead of the tables\n"
    "      --totals          compare raw totals over all launches instead\n"
    "      --fail-above PCT  exit 1 when a kernel's figure rose by more than PCT %\n"
    "      --fail-below PCT  exit 1 when a kernel's figure fell by more than PCT %\n"
    "      --kernel REGEX    only kernels whose name matches REGEX (POSIX extended,\n"
    "                        matched anywhere in the name): shown and judged\n"
    "      --top N           at most N kernels besides those that crossed\n"
    "                        (default all)\n"
    "      --top-counters N  changed counter indexes shown per kernel (default 10)\n"
    "      --word-size 4|8   bytes per counter, read as little-endian (default 8)\n"
    "  -h, --help            show this help\n"
    "\n"
    "Exit status: 0, or 1 when a kernel of both runs crossed a threshold (they are\n"
    "listed first; kernels of one run only are not judged); 2 for a usage error, a\n"
    "missing directory or one without a usable result file.\n";

// The defaults compare per launch, judge nothing and write tables. ParseOptions fills dirs last,
// with A at 0 and B at 1, so dirs is still empty when help is set.
struct DiffOptions {
  bool json = false;
  bool help = false;
  Compared compared = Compared::kPerLaunch;
  Thresholds thresholds;
  ReportSettings settings;
  std::vector<std::string> dirs;
};

// A percentage: a finite decimal number, not negative.
bool ParsePercent(const char* text, double* percent) {
  // Comparing end with text catches input without a number, and the check for the closing null
  // refuses trailing text such as "5%". An overflow such as 1e999 comes back infinite, and strtod
  // also reads "inf" and "nan", so the finite check is needed as well.
  char* end = nullptr;
  const double value = std::strtod(text, &end);
  if (end == text || *end != '\0' || !std::isfinite(value) || value < 0) return false;
  *percent = value;
  return true;
}

// Returns 0, or kExitUsage after printing the error.
int ParseOptions(int argc, char** argv, DiffOptions* options) {
  // Values from 256 up lie above every character, so these options cannot be mistaken for 'h', ':'
  // or '?'. The shared option values from the report settings are labels of the same switch and
  // must differ from these too.
  enum { kJson = 256, kTotals, kFailAbove, kFailBelow };
  static const struct option kLongOptions[] = {
      {"json", no_argument, nullptr, kJson},
      {"totals", no_argument, nullptr, kTotals},
      {"fail-above", required_argument, nullptr, kFailAbove},
      {"fail-below", required_argument, nullptr, kFailBelow},
      {"kernel", required_argument, nullptr, kKernelOption},
      {"top", required_argument, nullptr, kTopOption},
      {"top-counters", required_argument, nullptr, kTopCountersOption},
      {"word-size", required_argument, nullptr, kWordSizeOption},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0}};
  // Zero makes glibc's getopt start afresh, dropping the state of an earlier scan in this process;
  // the scan then begins after argv[0], the subcommand's name.
  optind = 0;
  // Keeps getopt from printing its own message, since OptionError words the error.
  opterr = 0;
  int c;
  // The leading colon makes getopt_long return ':' for a missing value instead of '?', which lets
  // OptionError tell the two apart.
  while ((c = getopt_long(argc, argv, ":h", kLongOptions, nullptr)) != -1) {
    switch (c) {
      case kJson:
        options->json = true;
        break;
      case kTotals:
        options->compared = Compared::kTotals;
        break;
      case kFailAbove:
      case kFailBelow: {
        double percent = 0;
        // Both thresholds share this case, and c picks the name and the field. Storing a value is
        // what turns a threshold on, so 0 is a real limit: with --fail-above 0 any rise crosses. A
        // repeated option overwrites the earlier value.
        const char* name = c == kFailAbove ? "--fail-above" : "--fail-below";
        if (!ParsePercent(optarg, &percent)) {
          PrintError(kCommand, std::string(name) + " must be a percentage of 0 or more, not '" +
                                   optarg + "'");
          return kExitUsage;
        }
        (c == kFailAbove ? options->thresholds.above : options->thresholds.below) = percent;
        break;
      }
      case kKernelOption:
      case kTopOption:
      case kTopCountersOption:
      case kWordSizeOption:
        if (const int status = SetReportSetting(kCommand, c, optarg, &options->settings)) {
          return status;
        }
        break;
      case 'h':
        // Help ends the scan at once, so later options and the number of directories go unchecked,
        // while an error in an earlier option still wins.
        options->help = true;
        return 0;
      default:
        return OptionError(kCommand, c, argv[optind - 1]);
    }
  }
  // When the scan ends, optind is the index of the first argument that is not an option; glibc has
  // by then moved such arguments behind the options.
  options->dirs.assign(argv + optind, argv + argc);
  if (options->dirs.size() != 2) {
    PrintError(kCommand, "two data directories, A and B (see tuskel diff --help)");
    return kExitUsage;
  }
  return 0;
}

// The report of one side. Returns 0, or kExitUsage after printing the error when the
// directory is missing or holds no usable result file.
int ReadSide(const std::string& dir, const ReportSettings& settings, Report* report) {
  std::string error;
  if (!IsDataDirectory(dir, &error)) {
    PrintError(kCommand, dir + ": " + error);
    return kExitUsage;
  }
  if (!BuildReport({dir}, settings, report, &error)) {
    PrintError(kCommand, "cannot read " + error);
    return kExitUsage;
  }
  // Files with problems are reported but do not stop the comparison, as long as some kernel is
  // left.
  for (const auto& p : report->problems) PrintError(kCommand, dir + "/" + p.file + ": " + p.reason);
  // An empty side has to be an error: kernels of one run only are not judged, so the comparison
  // would find nothing crossed and exit 0, passing as a clean check.
  if (report->kernels.empty()) {
    PrintError(kCommand, EmptyReportReason(*report));
    return kExitUsage;
  }
  return 0;
}

}  // namespace

// Parses the options, reads A and then B, compares them and writes the result in one format. The
// first step that fails returns its status, so B is not read when A is unusable. For example, with
// --fail-above 5 a kernel whose mean goes from 200 to 212 rose by 6 percent, and the status is 1.
int DiffMain(int argc, char** argv) {
  DiffOptions options;
  if (int status = ParseOptions(argc, argv, &options)) return status;
  if (options.help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  // The comparison keeps pointers to both reports and their kernels, so they must stay alive and
  // unchanged until the writer is done.
  Report a, b;
  if (int status = ReadSide(options.dirs[0], options.settings, &a)) return status;
  if (int status = ReadSide(options.dirs[1], options.settings, &b)) return status;
  RunDiff diff = CompareReports(a, b, options.compared, options.thresholds,
                                options.settings.top_counters, options.settings.top_kernels);
  if (options.json) {
    WriteDiffJson(diff, std::cout);
  } else {
    WriteDiffTable(diff, std::cout);
  }
  // Output may still sit in the buffer, and a failure such as a full disk may show only on the
  // flush. The stream is therefore checked after it, and a failed write takes precedence over the
  // verdict on the thresholds.
  std::cout.flush();
  if (!std::cout) return kExitUsage;
  return diff.crossed > 0 ? kExitCrossed : 0;
}

}  // namespace cli
}  // namespace tuskel
