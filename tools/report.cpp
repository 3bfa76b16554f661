// tuskel report: its options, the data directory it reads (the one named, else the
// newest tuskel-N), and the writer of the format asked for.
#include "tools/report.h"

#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <system_error>

#include "tools/cli.h"
#include "tools/run_directory.h"

namespace tuskel {
namespace cli {
namespace {

namespace fs = std::filesystem;

const char kCommand[] = "report";

const char kUsage[] =
    "Usage: tuskel report [DIR] [--json | --csv] [--html FILE] [--top N] [--word-size 4|8]\n"
    "Summarises the result files of a data directory (default: the newest tuskel-N of\n"
    "the current directory): per launch the non-zero counters, their sum and the\n"
    "largest; per kernel the counters summed over its launches and the hottest indexes.\n"
    "\n"
    "Options:\n"
    "      --json            one JSON document instead of the tables\n"
    "      --csv             one CSV row per launch instead of the tables\n"
    "      --html FILE       also write a self-contained HTML page with a heat strip of\n"
    "                        every kernel's counters\n"
    "      --top N           hottest counter indexes shown per kernel (default 10)\n"
    "      --word-size 4|8   bytes per counter, read as little-endian (default 8)\n"
    "  -h, --help            show this help\n";

enum class Format { kTable, kJson, kCsv };

struct ReportOptions {
  Format format = Format::kTable;
  std::optional<std::string> html;
  std::optional<std::string> dir;
  ReportSettings settings;
  bool help = false;
};

// Returns 0, or kExitUsage after printing the error.
int ParseOptions(int argc, char** argv, ReportOptions* options) {
  enum { kJson = 256, kCsv, kHtml, kTop, kWordSize };
  static const struct option kLongOptions[] = {{"json", no_argument, nullptr, kJson},
                                               {"csv", no_argument, nullptr, kCsv},
                                               {"html", required_argument, nullptr, kHtml},
                                               {"top", required_argument, nullptr, kTop},
                                               {"word-size", required_argument, nullptr, kWordSize},
                                               {"help", no_argument, nullptr, 'h'},
                                               {nullptr, 0, nullptr, 0}};
  optind = 0;
  opterr = 0;
  bool json = false, csv = false;
  long long number = 0;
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
      case kTop:
        if (!ParseInteger(optarg, 0, 1000000, &number)) {
          PrintError(kCommand, std::string("--top must be a count, not '") + optarg + "'");
          return kExitUsage;
        }
        options->settings.top = static_cast<unsigned>(number);
        break;
      case kWordSize:
        if (!ParseInteger(optarg, 4, 8, &number) || (number != 4 && number != 8)) {
          PrintError(kCommand, std::string("--word-size must be 4 or 8, not '") + optarg + "'");
          return kExitUsage;
        }
        options->settings.word_size = static_cast<unsigned>(number);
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
  if (argc - optind > 1) {
    PrintError(kCommand, "one data directory at most (see tuskel report --help)");
    return kExitUsage;
  }
  if (optind < argc) options->dir = argv[optind];
  return 0;
}

// The directory named, else the newest tuskel-N. Returns 0, or kExitFailure after
// printing the error when there is none or it is no directory.
int ChooseDirectory(const std::optional<std::string>& named, std::string* dir) {
  if (named) {
    *dir = *named;
  } else {
    *dir = NewestRunDirectory();
    if (dir->empty()) {
      PrintError(kCommand, "no tuskel-N directory here; name the data directory");
      return kExitFailure;
    }
  }
  std::error_code ec;
  if (!fs::is_directory(*dir, ec)) {
    PrintError(kCommand,
               *dir + ": " + (fs::exists(*dir, ec) ? "not a directory" : "no such directory"));
    return kExitFailure;
  }
  return 0;
}

void PrintProblems(const Report& report) {
  for (const auto& p : report.problems) PrintError(kCommand, p.file + ": " + p.reason);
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
  std::string dir;
  if (int status = ChooseDirectory(options.dir, &dir)) return status;

  Report report;
  std::string error;
  if (!BuildReport(dir, options.settings, &report, &error)) {
    PrintError(kCommand, "cannot read " + dir + ": " + error);
    return kExitFailure;
  }
  if (report.kernels.empty()) {
    PrintProblems(report);
    PrintError(kCommand, "no usable result files in " + dir);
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
  return std::cout ? 0 : kExitFailure;
}

}  // namespace cli
}  // namespace tuskel
