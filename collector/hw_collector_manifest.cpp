// The collector's manifest (utils/run_layout.h): its first line, written when the first
// file of the process goes into the process's directory, a line per result file from the
// dumps, and its last line when the collector ends. With the manifest on, each launch the
// collector sees is counted and given its index and host time; with it off, nothing.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "collector/hw_collector.h"
#include "collector/manifest_lines.h"
#include "utils/collector_env.h"
#include "utils/file_io.h"

#ifndef TUSKEL_VERSION
#define TUSKEL_VERSION "unknown"
#endif

namespace {

// The process's arguments as the system keeps them; empty when they cannot be read.
std::vector<std::string> CommandLine() {
  std::vector<std::string> words;
  const int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return words;
  std::string text;
  char chunk[4096];
  for (;;) {
    const tuskel::utils::ReadOutcome read = tuskel::utils::ReadUpTo(fd, chunk, sizeof(chunk));
    text.append(chunk, read.bytes);
    if (read.error != 0 || read.bytes < sizeof(chunk)) break;
  }
  close(fd);
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    words.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

// The variables among `names` that are set, with their values.
template <typename Names, typename NameOf>
tuskel::manifest::Variables SetVariables(const Names& names, NameOf name_of) {
  tuskel::manifest::Variables set;
  for (const auto& entry : names) {
    const char* name = name_of(entry);
    if (const char* value = getenv(name)) set.emplace_back(name, value);
  }
  return set;
}

}  // namespace

LaunchDetails HwCollector::SeeLaunch() {
  LaunchDetails details;
  details.index = manifest_.SeeLaunch();
  details.time_ns = tuskel::manifest::CoarseNowNs();
  return details;
}

void HwCollector::OpenManifest(const std::string& directory) {
  if (!manifest_on() || manifest_.is_open()) return;
  tuskel::manifest::ProcessFacts facts;
  facts.host = host_;
  facts.pid = process_.pid;
  facts.ppid = static_cast<uint64_t>(getppid());
  facts.command_line = CommandLine();
  facts.start_ns = process_.start_ns;
  facts.version = TUSKEL_VERSION;
  facts.config =
      SetVariables(tuskel::env::kVariables, [](const tuskel::env::Variable& v) { return v.name; });
  facts.summed = summed();
  facts.ranks =
      SetVariables(tuskel::run_layout::kRankVariables, [](const char* name) { return name; });
  manifest_.Open(directory, tuskel::run_layout::ManifestFileName(process_),
                 tuskel::manifest::ProcessLine(facts));
}

void HwCollector::WriteManifestLine(const std::string& directory, const std::string& line) {
  OpenManifest(directory);
  manifest_.Write(line);
}

void HwCollector::EndManifest() {
  if (!manifest_on()) return;
  const uint64_t recorded = RecordedLaunches();
  // A process that recorded launches and wrote no file yet has its manifest all the same.
  if (!manifest_.is_open() && recorded > 0) {
    const DataDirectoryUse use = UseDataDirectory(false);
    if (use.state == DataDirectoryUse::State::kUsable) OpenManifest(use.directory);
  }
  tuskel::manifest::EndFacts facts;
  facts.seen = manifest_.seen();
  facts.recorded = recorded;
  facts.filtered = manifest_.filtered();
  facts.never_written = PendingLaunches().launches;
  manifest_.Write(tuskel::manifest::EndLine(facts));
}
