#include "tools/report.h"

#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <queue>
#include <system_error>

#include "tools/cli.h"
#include "tools/result_files.h"
#include "tools/run_directory.h"
#include "utils/file_io.h"

namespace tuskel {
namespace cli {

namespace fs = std::filesystem;

std::string ToDecimal(Count value) {
  if (value == 0) return "0";
  std::string digits;
  while (value != 0) {
    digits += static_cast<char>('0' + static_cast<int>(value % 10));
    value /= 10;
  }
  return std::string(digits.rbegin(), digits.rend());
}

size_t Report::ResultFiles() const {
  size_t n = 0;
  for (const auto& kernel : kernels) n += kernel.launches.size();
  return n;
}

namespace {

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

bool ReadResultFile(const std::string& path, std::vector<unsigned char>* buffer, uint64_t* bytes,
                    std::string* error) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = std::string("cannot read: ") + std::strerror(errno);
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = "not a regular file";
    close(fd);
    return false;
  }
  *bytes = static_cast<uint64_t>(st.st_size);
  if (*bytes != kResultFileSize) {
    *error =
        "size " + std::to_string(*bytes) + " bytes, expected " + std::to_string(kResultFileSize);
    close(fd);
    return false;
  }
  buffer->resize(kResultFileSize);
  const utils::ReadOutcome outcome = utils::ReadUpTo(fd, buffer->data(), buffer->size());
  close(fd);
  if (outcome.error != 0) {
    *error = std::string("cannot read: ") + std::strerror(outcome.error);
    return false;
  }
  if (outcome.bytes != buffer->size()) {
    *error = "shorter than its size while read";
    return false;
  }
  return true;
}

inline uint64_t Word(const unsigned char* p, unsigned size) {
  uint64_t value = 0;
  for (unsigned b = size; b-- > 0;) value = (value << 8) | p[b];
  return value;
}

// The n largest values, larger first, the lower index first among equals.
std::vector<CounterValue> Hottest(const std::vector<Count>& counters, unsigned n) {
  auto hotter = [](const CounterValue& a, const CounterValue& b) {
    return a.value != b.value ? a.value > b.value : a.index < b.index;
  };
  std::priority_queue<CounterValue, std::vector<CounterValue>, decltype(hotter)> heap(hotter);
  if (n == 0) return {};
  for (uint64_t i = 0; i < counters.size(); ++i) {
    if (counters[i] == 0) continue;
    CounterValue candidate{i, counters[i]};
    if (heap.size() < n) {
      heap.push(candidate);
    } else if (hotter(candidate, heap.top())) {
      heap.pop();
      heap.push(candidate);
    }
  }
  std::vector<CounterValue> top;
  while (!heap.empty()) {
    top.push_back(heap.top());
    heap.pop();
  }
  std::reverse(top.begin(), top.end());
  return top;
}

void Summarise(const std::vector<Count>& counters, const ReportSettings& settings,
               KernelSummary* kernel) {
  uint64_t last = 0;
  for (uint64_t i = 0; i < counters.size(); ++i) {
    if (counters[i] == 0) continue;
    kernel->total += counters[i];
    ++kernel->nonzero;
    last = i + 1;
  }
  kernel->top = Hottest(counters, settings.top);
  kernel->strip_span = last;
  uint64_t bins = std::min<uint64_t>(last, settings.strip_bins);
  kernel->strip.assign(bins, 0);
  for (uint64_t i = 0; i < last && bins > 0; ++i) {
    kernel->strip[i * bins / last] += counters[i];
  }
}

}  // namespace

bool BuildReport(const std::string& dir, const ReportSettings& settings, Report* report,
                 std::string* error) {
  std::vector<DirectoryEntry> entries;
  if (!ListDirectory(dir, &entries, error)) return false;
  *report = Report();
  report->directory = dir;
  report->word_size = settings.word_size;

  std::map<std::string, std::vector<ResultName>> by_kernel;
  for (const auto& entry : entries) {
    if (entry.result) {
      by_kernel[entry.result->kernel].push_back(*entry.result);
    } else {
      report->other_files.push_back(entry.name);
    }
  }

  std::vector<unsigned char> buffer;
  const uint64_t words = kResultFileSize / settings.word_size;
  for (auto& [name, launches] : by_kernel) {
    std::sort(launches.begin(), launches.end(),
              [](const ResultName& a, const ResultName& b) { return a.launch < b.launch; });
    KernelSummary kernel;
    kernel.name = name;
    std::vector<Count> counters;  // summed over the kernel's launches
    for (const auto& result : launches) {
      LaunchSummary launch;
      launch.kernel = name;
      launch.launch = result.launch;
      launch.file = name + "_" + std::to_string(result.launch) + ".bin";
      std::string reason;
      if (!ReadResultFile((fs::path(dir) / launch.file).string(), &buffer, &launch.bytes,
                          &reason)) {
        report->problems.push_back({launch.file, reason});
        continue;
      }
      if (counters.empty()) counters.assign(words, 0);
      for (uint64_t i = 0; i < words; ++i) {
        uint64_t value = Word(&buffer[i * settings.word_size], settings.word_size);
        if (value == 0) continue;
        ++launch.nonzero;
        launch.sum += value;
        launch.max = std::max(launch.max, value);
        counters[i] += value;
      }
      kernel.launches.push_back(launch);
    }
    if (kernel.launches.empty()) continue;
    Summarise(counters, settings, &kernel);
    report->kernels.push_back(std::move(kernel));
  }
  std::stable_sort(
      report->kernels.begin(), report->kernels.end(),
      [](const KernelSummary& a, const KernelSummary& b) { return a.total > b.total; });
  return true;
}

namespace {

// Columns padded to their widest cell, numbers to the right.
class Table {
 public:
  explicit Table(std::vector<std::string> header, std::vector<bool> right)
      : right_(std::move(right)) {
    rows_.push_back(std::move(header));
  }
  void Add(std::vector<std::string> row) { rows_.push_back(std::move(row)); }
  void Print(std::ostream& out, const std::string& indent = "") const {
    std::vector<size_t> widths(rows_[0].size(), 0);
    for (const auto& row : rows_) {
      for (size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], row[c].size());
    }
    for (const auto& row : rows_) {
      std::string line = indent;
      for (size_t c = 0; c < row.size(); ++c) {
        std::string pad(widths[c] - row[c].size(), ' ');
        if (c > 0) line += "  ";
        line += right_[c] ? pad + row[c] : (c + 1 == row.size() ? row[c] : row[c] + pad);
      }
      out << line << "\n";
    }
  }

 private:
  std::vector<bool> right_;
  std::vector<std::vector<std::string>> rows_;
};

std::string DisplayName(const std::string& name) { return name.empty() ? "(unnamed)" : name; }

}  // namespace

void WriteTable(const Report& report, std::ostream& out) {
  out << "Data directory: " << report.directory << "\n";
  out << "Result files: " << report.ResultFiles() << " (" << report.kernels.size()
      << " kernels); other files: " << report.other_files.size()
      << "; problems: " << report.problems.size() << "; counters: " << report.word_size
      << "-byte words\n";

  out << "\nKernels, by total count\n";
  Table kernels({"Kernel", "Launches", "Non-zero", "Total"}, {false, true, true, true});
  for (const auto& k : report.kernels) {
    kernels.Add({DisplayName(k.name), std::to_string(k.launches.size()), std::to_string(k.nonzero),
                 ToDecimal(k.total)});
  }
  kernels.Print(out, "  ");

  out << "\nLaunches\n";
  Table launches({"Kernel", "Launch", "File", "Bytes", "Non-zero", "Sum", "Max"},
                 {false, true, false, true, true, true, true});
  for (const auto& k : report.kernels) {
    for (const auto& l : k.launches) {
      launches.Add({DisplayName(l.kernel), std::to_string(l.launch), l.file,
                    std::to_string(l.bytes), std::to_string(l.nonzero), ToDecimal(l.sum),
                    std::to_string(l.max)});
    }
  }
  launches.Print(out, "  ");

  out << "\nHottest counters\n";
  Table top({"Kernel", "Rank", "Index", "Count"}, {false, true, true, true});
  for (const auto& k : report.kernels) {
    for (size_t i = 0; i < k.top.size(); ++i) {
      top.Add({DisplayName(k.name), std::to_string(i + 1), std::to_string(k.top[i].index),
               ToDecimal(k.top[i].value)});
    }
  }
  top.Print(out, "  ");

  if (!report.problems.empty()) {
    out << "\nProblems\n";
    for (const auto& p : report.problems) out << "  " << p.file << ": " << p.reason << "\n";
  }
}

void WriteJson(const Report& report, std::ostream& out) {
  out << "{\n  \"directory\": " << JsonString(report.directory)
      << ",\n  \"word_size\": " << report.word_size << ",\n  \"kernels\": [";
  for (size_t k = 0; k < report.kernels.size(); ++k) {
    const auto& kernel = report.kernels[k];
    out << (k ? "," : "") << "\n    {\"name\": " << JsonString(kernel.name)
        << ", \"total\": " << ToDecimal(kernel.total) << ", \"nonzero\": " << kernel.nonzero
        << ",\n     \"launches\": [";
    for (size_t i = 0; i < kernel.launches.size(); ++i) {
      const auto& l = kernel.launches[i];
      out << (i ? "," : "") << "\n       {\"kernel\": " << JsonString(l.kernel)
          << ", \"launch\": " << l.launch << ", \"file\": " << JsonString(l.file)
          << ", \"bytes\": " << l.bytes << ", \"nonzero\": " << l.nonzero
          << ", \"sum\": " << ToDecimal(l.sum) << ", \"max\": " << l.max << "}";
    }
    out << "],\n     \"top\": [";
    for (size_t i = 0; i < kernel.top.size(); ++i) {
      out << (i ? ", " : "") << "{\"index\": " << kernel.top[i].index
          << ", \"value\": " << ToDecimal(kernel.top[i].value) << "}";
    }
    out << "]}";
  }
  out << "\n  ],\n  \"problems\": [";
  for (size_t i = 0; i < report.problems.size(); ++i) {
    out << (i ? "," : "") << "\n    {\"file\": " << JsonString(report.problems[i].file)
        << ", \"problem\": " << JsonString(report.problems[i].reason) << "}";
  }
  out << "\n  ],\n  \"other_files\": [";
  for (size_t i = 0; i < report.other_files.size(); ++i) {
    out << (i ? ", " : "") << JsonString(report.other_files[i]);
  }
  out << "]\n}\n";
}

namespace {

std::string CsvField(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

}  // namespace

void WriteCsv(const Report& report, std::ostream& out) {
  out << "kernel,launch,file,bytes,nonzero,sum,max\n";
  for (const auto& k : report.kernels) {
    for (const auto& l : k.launches) {
      out << CsvField(l.kernel) << "," << l.launch << "," << CsvField(l.file) << "," << l.bytes
          << "," << l.nonzero << "," << ToDecimal(l.sum) << "," << l.max << "\n";
    }
  }
}

int ReportMain(int argc, char** argv) {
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
  std::optional<std::string> html;
  ReportSettings settings;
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
        html = optarg;
        break;
      case kTop:
        if (!ParseInteger(optarg, 0, 1000000, &number)) {
          PrintError(kCommand, std::string("--top must be a count, not '") + optarg + "'");
          return kExitUsage;
        }
        settings.top = static_cast<unsigned>(number);
        break;
      case kWordSize:
        if (!ParseInteger(optarg, 4, 8, &number) || (number != 4 && number != 8)) {
          PrintError(kCommand, std::string("--word-size must be 4 or 8, not '") + optarg + "'");
          return kExitUsage;
        }
        settings.word_size = static_cast<unsigned>(number);
        break;
      case 'h':
        std::fputs(kUsage, stdout);
        return 0;
      default:
        return OptionError(kCommand, c, argv[optind - 1]);
    }
  }
  if (json && csv) {
    PrintError(kCommand, "--json and --csv exclude each other");
    return kExitUsage;
  }
  if (argc - optind > 1) {
    PrintError(kCommand, "one data directory at most (see tuskel report --help)");
    return kExitUsage;
  }
  std::string dir;
  if (optind < argc) {
    dir = argv[optind];
  } else {
    dir = NewestRunDirectory();
    if (dir.empty()) {
      PrintError(kCommand, "no tuskel-N directory here; name the data directory");
      return kExitFailure;
    }
  }
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    PrintError(kCommand,
               dir + ": " + (fs::exists(dir, ec) ? "not a directory" : "no such directory"));
    return kExitFailure;
  }

  Report report;
  std::string error;
  if (!BuildReport(dir, settings, &report, &error)) {
    PrintError(kCommand, "cannot read " + dir + ": " + error);
    return kExitFailure;
  }
  if (report.kernels.empty()) {
    for (const auto& p : report.problems) PrintError(kCommand, p.file + ": " + p.reason);
    PrintError(kCommand, "no usable result files in " + dir);
    return kExitFailure;
  }

  if (json) {
    WriteJson(report, std::cout);
  } else if (csv) {
    WriteCsv(report, std::cout);
    // A CSV row has no place for them; they go where a script's user sees them.
    for (const auto& p : report.problems) PrintError(kCommand, p.file + ": " + p.reason);
  } else {
    WriteTable(report, std::cout);
  }
  std::cout.flush();
  if (html) {
    std::ofstream page(*html, std::ios::binary | std::ios::trunc);
    if (page) WriteHtml(report, page);
    page.close();
    if (!page) {
      PrintError(kCommand, "cannot write " + *html + ": " + std::strerror(errno));
      return kExitFailure;
    }
  }
  return std::cout ? 0 : kExitFailure;
}

}  // namespace cli
}  // namespace tuskel
