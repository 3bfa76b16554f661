// tuskel report: its options, the data directories it reads (the ones named, else the
// newest tuskel-N that holds result files), and the writers of the formats asked for.
#include <getopt.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <utility>

#include "tools/cli.h"
#include "tools/file_replacement.h"
#include "tools/report_model.h"
#include "tools/report_settings.h"
#include "tools/report_sqlite.h"
#include "tools/report_writers.h"
#include "tools/result_files.h"
#include "tools/run_directory.h"

namespace tuskel {
namespace cli {
namespace {

namespace fs = std::filesystem;

const char kCommand[] = "report";

// Printed to standard output by --help. The defaults named here are plain text, so a change to a
// default in the settings has to be repeated in these lines.
const char kUsage[] =
    "Usage: tuskel report [DIR...] [--json | --csv[=kernels]] [--html FILE]\n"
    "                     [--sqlite FILE]\n"
    "                     [--kernel REGEX] [--top N] [--top-counters N]\n"
    "                     [--word-size 4|8]\n"
    "Summarises the result files of data directories (default: the newest tuskel-N\n"
    "of the current directory that holds result files) and of the process\n"
    "directories in them: per launch the non-zero counters, their sum and the\n"
    "largest, and whether they are all zero (the kernel was most likely not\n"
    "instrumented); per kernel the counters summed over its launches, its launches\n"
    "(a summed file holds as many as its process's manifest says), the hottest\n"
    "indexes and, with several processes (the ranks of a job, the process\n"
    "directories of a run), the totals of each process and their spread: the\n"
    "minimum, median and maximum over the processes, the process with the maximum\n"
    "and max/median. With manifests, each file's process, rank and launch index.\n"
    "\n"
    "Options:\n"
    "      --json            one JSON document instead of the tables\n"
    "      --csv             one CSV row per launch instead of the tables\n"
    "      --csv=kernels     one CSV row per kernel: its totals and their spread\n"
    "      --html FILE       also write a self-contained HTML page of at most 2 MB:\n"
    "                        heat strips of the counters, each kernel's totals per\n"
    "                        launch and their distribution, the kernels' totals;\n"
    "                        it says what it leaves out (FILE is replaced whole)\n"
    "      --sqlite FILE     also write the launches and their non-zero counters to\n"
    "                        an SQLite database (FILE is replaced whole)\n"
    "      --kernel REGEX    only kernels whose name matches REGEX (POSIX extended,\n"
    "                        matched anywhere in the name)\n"
    "      --top N           only the N kernels of the largest totals (default all;\n"
    "                        the SQLite database keeps every kernel)\n"
    "      --top-counters N  hottest counter indexes shown per kernel (default 10)\n"
    "      --word-size 4|8   bytes per counter, read as little-endian (default 8)\n"
    "  -h, --help            show this help\n";

// What goes to standard output; one run has exactly one of these. The HTML page and the SQLite
// database come on top of it and have no value here.
enum class Format { kTable, kJson, kCsv, kKernelCsv };

// ParseOptions fills this in. An empty dirs means that none was named, and ChooseDirectories then
// puts the default ones in; an html or sqlite without a value means that output is not wanted.
struct ReportOptions {
  Format format = Format::kTable;
  std::optional<std::string> html;
  std::optional<std::string> sqlite;
  std::vector<std::string> dirs;
  ReportSettings settings;
  bool help = false;
};

// Whether two names given for outputs lead to one file: the second write would replace the
// first without a word.
bool SameFile(const std::string& a, const std::string& b) {
  // The names are compared first as normalised absolute paths, which also works for files that do
  // not exist yet: out.x and ./out.x give the same path. Only existing files can then be found
  // equal through links; for missing ones equivalent() sets error and returns false, which here
  // means different files.
  std::error_code error;
  if (fs::absolute(a, error).lexically_normal() == fs::absolute(b, error).lexically_normal()) {
    return true;
  }
  return fs::equivalent(a, b, error);
}

// Returns 0, or kExitUsage after printing the error.
int ParseOptions(int argc, char** argv, ReportOptions* options) {
  // The values start above the range of a character, so they cannot be mistaken for 'h' or for the
  // ':' and '?' that getopt_long returns on errors. The other option constants share the switch
  // below, where an equal value would be a duplicate case label and fail to compile.
  enum { kJson = 256, kCsv, kHtml, kSqlite };
  static const struct option kLongOptions[] = {
      {"json", no_argument, nullptr, kJson},
      {"csv", optional_argument, nullptr, kCsv},
      {"html", required_argument, nullptr, kHtml},
      {"sqlite", required_argument, nullptr, kSqlite},
      {"kernel", required_argument, nullptr, kKernelOption},
      {"top", required_argument, nullptr, kTopOption},
      {"top-counters", required_argument, nullptr, kTopCountersOption},
      {"word-size", required_argument, nullptr, kWordSizeOption},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0}};
  // With GNU getopt, 0 restarts the scan from scratch, even after an earlier one in the same
  // process. The scan begins at argv[1], so argv[0] is taken as the command's name.
  optind = 0;
  // Keeps getopt from printing messages of its own; OptionError reports instead.
  opterr = 0;
  bool json = false, csv = false, kernel_csv = false;
  int c;
  // The leading colon makes a missing argument come back as ':' and not as '?', so the default
  // branch can pass on which error it was.
  while ((c = getopt_long(argc, argv, ":h", kLongOptions, nullptr)) != -1) {
    switch (c) {
      case kJson:
        json = true;
        break;
      case kCsv:
        // An optional argument is only seen when attached with '='. In "--csv kernels" optarg is
        // null, and kernels is left over as a directory name.
        if (optarg != nullptr && std::string(optarg) != "kernels") {
          PrintError(kCommand,
                     std::string("--csv takes no value or 'kernels', not '") + optarg + "'");
          return kExitUsage;
        }
        csv = true;
        // Set anew by each --csv, so the last one decides: "--csv=kernels --csv" gives one row per
        // launch.
        kernel_csv = optarg != nullptr;
        break;
      case kHtml:
        options->html = optarg;
        break;
      case kSqlite:
        options->sqlite = optarg;
        break;
      case kKernelOption:
      case kTopOption:
      case kTopCountersOption:
      case kWordSizeOption:
        // A non-zero status ends the parsing and becomes the exit status of the command.
        if (const int status = SetReportSetting(kCommand, c, optarg, &options->settings)) {
          return status;
        }
        break;
      case 'h':
        // Returns at once, so options after --help are not looked at and the checks below are
        // skipped; an error before it still wins.
        options->help = true;
        return 0;
      default:
        return OptionError(kCommand, c, argv[optind - 1]);
    }
  }
  // Both would write to standard output, which carries a single format.
  if (json && csv) {
    PrintError(kCommand, "--json and --csv exclude each other");
    return kExitUsage;
  }
  if (options->html && options->sqlite && SameFile(*options->html, *options->sqlite)) {
    PrintError(kCommand, "--html and --sqlite name the same file: " + *options->html);
    return kExitUsage;
  }
  options->format = json                ? Format::kJson
                    : csv && kernel_csv ? Format::kKernelCsv
                    : csv               ? Format::kCsv
                                        : Format::kTable;
  // GNU getopt moves the operands behind the options, so directories may stand between options,
  // and what remains from optind on are the names.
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
    // The second lookup, which does not ask for result files, only picks the message: no run
    // directory at all, or none with results.
    if (dirs->empty()) {
      PrintError(kCommand, NewestRunDirectory().empty()
                               ? "no tuskel-N directory here; name the data directory"
                               : "no tuskel-N directory here holds result files; name the data "
                                 "directory");
      return kExitFailure;
    }
  }
  // Keyed by device and inode, because different spellings and symbolic links can lead to one
  // directory: tuskel-3 and ./tuskel-3 share a key.
  std::map<std::pair<dev_t, ino_t>, std::string> seen;
  for (const std::string& dir : *dirs) {
    std::string error;
    struct stat st;
    if (!IsDataDirectory(dir, &error) || stat(dir.c_str(), &st) != 0) {
      PrintError(kCommand, dir + ": " + error);
      return kExitFailure;
    }
    // emplace leaves an existing entry alone, so when nothing was added, it->second is the name
    // given earlier and the message can show both.
    auto [it, added] = seen.emplace(std::make_pair(st.st_dev, st.st_ino), dir);
    if (!added) {
      PrintError(kCommand, it->second + " and " + dir +
                               " are the same directory; its launches would count twice");
      return kExitUsage;
    }
  }
  return 0;
}

void PrintProblems(const Report& report) {
  for (const auto& p : report.problems) {
    PrintError(kCommand, report.Location(p.directory, p.file) + ": " + p.reason);
  }
}

// Returns 0, or kExitFailure after printing the error when the page cannot be written
// whole; the page's file then keeps what it held.
int WritePage(const Report& report, const std::string& path, FileReplacement* file) {
  // The page is rendered in memory first and written in one call. A failed Write skips Commit,
  // which is the step that puts the page in place.
  std::ostringstream page;
  WriteHtml(report, page);
  std::string error;
  if (!file->Write(page.str(), &error) || !file->Commit(&error)) {
    PrintError(kCommand, "cannot write " + path + ": " + error);
    return kExitFailure;
  }
  return 0;
}

}  // namespace

// The order matters: outputs are opened before the results are read, the database gets its data
// before the kernels are limited, and the files are committed last. Each early return therefore
// leaves the outputs after it uncommitted.
int ReportMain(int argc, char** argv) {
  ReportOptions options;
  if (int status = ParseOptions(argc, argv, &options)) return status;
  if (options.help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (int status = ChooseDirectories(&options.dirs)) return status;

  std::string error;
  // Both outputs' names are checked before anything is read.
  FileReplacement page;
  if (options.html && !page.Begin(*options.html, &error)) {
    PrintError(kCommand, "cannot write " + *options.html + ": " + error);
    return kExitFailure;
  }
  SqliteExport database;
  if (options.sqlite && !database.Open(*options.sqlite, options.dirs, options.settings, &error)) {
    PrintError(kCommand, "cannot write " + *options.sqlite + ": " + error);
    return kExitFailure;
  }
  Report report;
  // The null pointer tells BuildReport that no database is wanted; database itself exists either
  // way but was not opened.
  if (!BuildReport(options.dirs, options.settings, &report, &error,
                   options.sqlite ? &database : nullptr)) {
    PrintError(kCommand, "cannot read " + error);
    return kExitFailure;
  }
  // The problems of single files come first, then one line for the whole report. Returning here
  // also leaves both output files uncommitted.
  if (report.kernels.empty()) {
    PrintProblems(report);
    PrintError(kCommand, EmptyReportReason(report));
    return kExitFailure;
  }
  // Must run before LimitKernels, because the database keeps every kernel whatever --top says.
  if (options.sqlite) {
    database.AddProcesses(report);
    database.AddSpread(report);
  }
  // Cuts the report in place, so the writers below, the HTML page included, see only the kernels
  // kept.
  LimitKernels(options.settings.top_kernels, &report);

  switch (options.format) {
    case Format::kJson:
      WriteJson(report, std::cout);
      break;
    case Format::kCsv:
    case Format::kKernelCsv:
      if (options.format == Format::kCsv) {
        WriteCsv(report, std::cout);
      } else {
        WriteKernelCsv(report, std::cout);
      }
      // A CSV row has no place for them; they go where a script's user sees them.
      PrintProblems(report);
      break;
    case Format::kTable:
      WriteTable(report, std::cout);
      break;
  }
  // Pushes buffered output out now, so that a write error, such as a full disk, shows in the
  // stream's state tested at the end.
  std::cout.flush();
  if (options.html) {
    if (int status = WritePage(report, *options.html, &page)) return status;
  }
  // Comes after the page, so a page that cannot be written leaves the database uncommitted too.
  if (options.sqlite && !database.Commit(&error)) {
    PrintError(kCommand, "cannot write " + *options.sqlite + ": " + error);
    return kExitFailure;
  }
  // A failed write to standard output makes the command fail even when the files were written.
  return std::cout ? 0 : kExitFailure;
}

}  // namespace cli
}  // namespace tuskel
