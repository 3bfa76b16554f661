// tuskel report: its options, the data directories it reads (the ones named, else the
// newest tuskel-N that holds result files), and the writers of the formats asked for.
#include "tools/report.h"

#include <getopt.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <utility>

#include "tools/cli.h"
#include "tools/report_settings.h"
#include "tools/report_sqlite.h"
#include "tools/result_files.h"
#include "tools/run_directory.h"

namespace tuskel {
namespace cli {
namespace {

const char kCommand[] = "report";

const char kUsage[] =
    "Usage: tuskel report [DIR...] [--json | --csv] [--html FILE] [--sqlite FILE]\n"
    "                     [--kernel REGEX] [--top N] [--word-size 4|8]\n"
    "Summarises the result files of data directories (default: the newest tuskel-N\n"
    "of the current directory that holds result files): per launch the non-zero\n"
    "counters, their sum and the largest, and whether they are all zero (the kernel\n"
    "was most likely not instrumented); per kernel the counters summed over its\n"
    "launches, the hottest indexes and, with several directories (the ranks of a\n"
    "job), the totals of each directory.\n"
    "\n"
    "Options:\n"
    "      --json            one JSON document instead of the tables\n"
    "      --csv             one CSV row per launch instead of the tables\n"
    "      --html FILE       also write a self-contained HTML page: heat strips of\n"
    "                        the counters with their colour scale, each kernel's\n"
    "                        total per launch and the kernels' totals as charts\n"
    "      --sqlite FILE     also write the launches and their non-zero counters to\n"
    "                        an SQLite database (FILE is replaced whole)\n"
    "      --kernel REGEX    only kernels whose name matches REGEX (POSIX extended,\n"
    "                        matched anywhere in the name)\n"
    "      --top N           hottest counter indexes shown per kernel (default 10)\n"
    "      --word-size 4|8   bytes per counter, read as little-endian (default 8)\n"
    "  -h, --help            show this help\n";

enum class Format { kTable, kJson, kCsv };

struct ReportOptions {
  Format format = Format::kTable;
  std::optional<std::string> html;
  std::optional<std::string> sqlite;
  std::vector<std::string> dirs;
  ReportSettings settings;
  bool help = false;
};

// Returns 0, or kExitUsage after printing the error.
int ParseOptions(int argc, char** argv, ReportOptions* options) {
  enum { kJson = 256, kCsv, kHtml, kSqlite };
  static const struct option kLongOptions[] = {
      {"json", no_argument, nullptr, kJson},
      {"csv", no_argument, nullptr, kCsv},
      {"html", required_argument, nullptr, kHtml},
      {"sqlite", required_argument, nullptr, kSqlite},
      {"kernel", required_argument, nullptr, kKernelOption},
      {"top", required_argument, nullptr, kTopOption},
      {"word-size", required_argument, nullptr, kWordSizeOption},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0}};
  optind = 0;
  opterr = 0;
  bool json = false, csv = false;
  int c;
  while ((c = getopt_long(argc, argv, ":h", kLongOptions, nullptr)) != -1) {
    switch (c) {
      case kJson:
        json = true;
        break;
      case kCsv:
        csv = true;
        break;
      case kHtml:
        options->html = optarg;
        break;
      case kSqlite:
        options->sqlite = optarg;
        break;
      case kKernelOption:
      case kTopOption:
      case kWordSizeOption:
        if (const int status = SetReportSetting(kCommand, c, optarg, &options->settings)) {
          return status;
        }
        break;
      case 'h':
        options->help = true;
        return 0;
      default:
        return OptionError(kCommand, c, argv[optind - 1]);
    }
  }
  if (json && csv) {
    PrintError(kCommand, "--json and --csv exclude each other");
    return kExitUsage;
  }
  options->format = json ? Format::kJson : csv ? Format::kCsv : Format::kTable;
  options->dirs.assign(argv + optind, argv + argc);
  return 0;
}

// The directories named, else the newest tuskel-N with result files, or every rank of
// the newest tuskel-job-JOB. Returns 0,
// kExitUsage for a directory named twice, or kExitFailure after printing the error when
// there is none or one is no directory.
int ChooseDirectories(std::vector<std::string>* dirs) {
  if (dirs->empty()) {
    *dirs = NewestRunDirectories(HoldsResultFiles);
    if (dirs->empty()) {
      PrintError(kCommand, NewestRunDirectory().empty()
                               ? "no tuskel-N directory here; name the data directory"
                               : "no tuskel-N directory here holds result files; name the data "
                                 "directory");
      return kExitFailure;
    }
  }
  std::map<std::pair<dev_t, ino_t>, std::string> seen;
  for (const std::string& dir : *dirs) {
    std::string error;
    struct stat st;
    if (!IsDataDirectory(dir, &error) || stat(dir.c_str(), &st) != 0) {
      PrintError(kCommand, dir + ": " + error);
      return kExitFailure;
    }
    auto [it, added] = seen.emplace(std::make_pair(st.st_dev, st.st_ino), dir);
    if (!added) {
      PrintError(kCommand, it->second + " and " + dir +
                               " are the same directory; its launches would count twice");
      return kExitUsage;
    }
  }
  return 0;
}

std::string Listed(const std::vector<std::string>& dirs) {
  std::string list;
  for (const auto& dir : dirs) list += (list.empty() ? "" : ", ") + dir;
  return list;
}

void PrintProblems(const Report& report) {
  for (const auto& p : report.problems) {
    PrintError(kCommand, report.Location(p.directory, p.file) + ": " + p.reason);
  }
}

// Returns 0, or kExitFailure after printing the error when the page cannot be written.
int WritePage(const Report& report, const std::string& path) {
  std::ofstream page(path, std::ios::binary | std::ios::trunc);
  if (page) WriteHtml(report, page);
  page.close();
  if (!page) {
    PrintError(kCommand, "cannot write " + path + ": " + std::strerror(errno));
    return kExitFailure;
  }
  return 0;
}

}  // namespace

int ReportMain(int argc, char** argv) {
  ReportOptions options;
  if (int status = ParseOptions(argc, argv, &options)) return status;
  if (options.help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (int status = ChooseDirectories(&options.dirs)) return status;

  std::string error;
  SqliteExport database;
  if (options.sqlite && !database.Open(*options.sqlite, options.dirs, options.settings, &error)) {
    PrintError(kCommand, "cannot write " + *options.sqlite + ": " + error);
    return kExitFailure;
  }
  Report report;
  if (!BuildReport(options.dirs, options.settings, &report, &error,
                   options.sqlite ? &database : nullptr)) {
    PrintError(kCommand, "cannot read " + error);
    return kExitFailure;
  }
  if (report.kernels.empty()) {
    PrintProblems(report);
    if (report.kernel_filter.empty() || report.filtered_out == 0) {
      PrintError(kCommand, "no usable result files in " + Listed(options.dirs));
    } else {
      PrintError(kCommand, "no result files of kernels matching '" + report.kernel_filter +
                               "' in " + Listed(options.dirs));
    }
    return kExitFailure;
  }

  switch (options.format) {
    case Format::kJson:
      WriteJson(report, std::cout);
      break;
    case Format::kCsv:
      WriteCsv(report, std::cout);
      // A CSV row has no place for them; they go where a script's user sees them.
      PrintProblems(report);
      break;
    case Format::kTable:
      WriteTable(report, std::cout);
      break;
  }
  std::cout.flush();
  if (options.html) {
    if (int status = WritePage(report, *options.html)) return status;
  }
  if (options.sqlite && !database.Commit(&error)) {
    PrintError(kCommand, "cannot write " + *options.sqlite + ": " + error);
    return kExitFailure;
  }
  return std::cout ? 0 : kExitFailure;
}

}  // namespace cli
}  // namespace tuskel
