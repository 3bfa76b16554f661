// The data directory is judged once per collector, before the first file goes in, and
// the verdict is kept with the absolute path the data path resolved to then: every later
// file, read and outside command uses that path, never the data path again, so neither a
// change of the current directory nor a link that changes afterwards can lead them
// elsewhere. Threads that ask at the same moment may judge it side by side; the first
// verdict published is the one kept, and only its thread writes the WARNING.
//
// With TUSKEL_PROCESS_DIRECTORY=1 the process's files go into a directory of its own
// inside the data directory (utils/run_layout.h): the data directory is judged as always,
// then the process's directory is made in it (mode 0700) and judged by the same rule, and
// the verdict is that directory's.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "collector/hw_collector.h"
#include "collector/log.h"
#include "utils/collector_env.h"
#include "utils/data_directory.h"
#include "utils/run_layout.h"
#include "utils/utils.h"

namespace {

// Below the WARNING level a refusal would lose every file of the run without a word, so
// it is told on standard error whatever the level, as a failed creation is, once per
// process however many collectors it makes.
void TellRefusal(const tuskel::utils::DataDirectoryCheck& check) {
  static std::atomic<bool> told{false};
  if (told.exchange(true)) return;
  const std::string change = check.remedy.empty() ? "" : "run " + check.remedy + " or ";
  const std::string line = check.refusal + "; no object or result file is written until you " +
                           change + "set " + tuskel::env::kDataPath + " to a directory of your own";
  const tuskel::log::PipeSignalHeld held;
  fprintf(stderr, "%s\n", tuskel::log::Escape(line).c_str());
}

}  // namespace

HwCollector::DataDirectoryUse HwCollector::UseDataDirectory(bool make) {
  using State = DataDirectoryUse::State;
  if (const DataDirectoryVerdict* kept = data_directory_verdict_.load(std::memory_order_acquire)) {
    return {kept->state, 0, kept->directory};
  }
  if (make && !tuskel::utils::MakeDataDirectory(args_.data_path)) {
    return {State::kNotMade, 0, args_.data_path};
  }

  using Result = tuskel::utils::DataDirectoryCheck::Result;
  tuskel::utils::DataDirectoryCheck check = tuskel::utils::CheckDataDirectory(args_.data_path);
  if (check.result == Result::kUnavailable) {
    return {State::kUnavailable, check.error, args_.data_path};
  }
  if (check.result == Result::kUsable && args_.process_directory) {
    const std::string own =
        check.resolved + "/" + tuskel::run_layout::ProcessDirectoryName(process_);
    // Its failure is told on standard error and in a WARNING; asked again by the next file.
    if (!tuskel::utils::MakeDataDirectory(own)) return {State::kNotMade, 0, own};
    check = tuskel::utils::CheckDataDirectory(own);
    if (check.result == Result::kUnavailable) return {State::kUnavailable, check.error, own};
  }
  const bool usable = check.result == Result::kUsable;
  const auto* verdict = new DataDirectoryVerdict{usable ? State::kUsable : State::kRefused,
                                                 usable ? check.resolved : args_.data_path};
  const DataDirectoryVerdict* expected = nullptr;
  if (!data_directory_verdict_.compare_exchange_strong(expected, verdict,
                                                       std::memory_order_acq_rel)) {
    delete verdict;
    return {expected->state, 0, expected->directory};
  }
  if (!usable) {
    if (tuskel::log::Enabled(tuskel::log::kWarning)) {
      LOG_WARNING("%s\n", check.refusal.c_str());
    } else {
      TellRefusal(check);
    }
  }
  return {verdict->state, 0, verdict->directory};
}

std::string HwCollector::WriteObjectFile(const rtDevBinary_t* binary) {
  // The writer answers an empty data path itself.
  if (args_.data_path.empty()) return tuskel::utils::WriteBinary(binary, args_.data_path);
  const DataDirectoryUse use = UseDataDirectory(true);
  switch (use.state) {
    case DataDirectoryUse::State::kUsable:
      OpenManifest(use.directory);
      return tuskel::utils::WriteBinary(binary, use.directory);
    case DataDirectoryUse::State::kRefused:
      LOG_WARNING("Object file was not written: the data directory %s is not used\n",
                  args_.data_path.c_str());
      break;
    case DataDirectoryUse::State::kUnavailable:
      LOG_WARNING("Object file was not written: the data directory %s is not available: %s\n",
                  args_.data_path.c_str(), strerror(use.error));
      break;
    case DataDirectoryUse::State::kNotMade:
      break;
  }
  return "";
}
