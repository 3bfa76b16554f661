// The data directory is judged once per collector, before the first file goes in, and
// the verdict is kept. Threads that ask at the same moment may judge it side by side;
// the first verdict published is the one kept, and only its thread writes the WARNING.
#include <cstring>
#include <string>

#include "collector/hw_collector.h"
#include "collector/log.h"
#include "utils/data_directory.h"
#include "utils/utils.h"

HwCollector::DataDirectoryUse HwCollector::UseDataDirectory(bool make) {
  using State = DataDirectoryUse::State;
  const int kept = data_directory_verdict_.load(std::memory_order_acquire);
  if (kept >= 0) return {static_cast<State>(kept), 0};
  if (make && !tuskel::utils::MakeDataDirectory(args_.data_path)) return {State::kNotMade, 0};

  using Result = tuskel::utils::DataDirectoryCheck::Result;
  const tuskel::utils::DataDirectoryCheck check =
      tuskel::utils::CheckDataDirectory(args_.data_path);
  if (check.result == Result::kUnavailable) return {State::kUnavailable, check.error};
  const int verdict =
      static_cast<int>(check.result == Result::kUsable ? State::kUsable : State::kRefused);
  int expected = -1;
  if (!data_directory_verdict_.compare_exchange_strong(expected, verdict,
                                                       std::memory_order_acq_rel)) {
    return {static_cast<State>(expected), 0};
  }
  if (check.result == Result::kRefused) LOG_WARNING("%s\n", check.refusal.c_str());
  return {static_cast<State>(verdict), 0};
}

std::string HwCollector::WriteObjectFile(const rtDevBinary_t* binary) {
  // The writer answers an empty data path itself.
  if (args_.data_path.empty()) return tuskel::utils::WriteBinary(binary, args_.data_path);
  const DataDirectoryUse use = UseDataDirectory(true);
  switch (use.state) {
    case DataDirectoryUse::State::kUsable:
      return tuskel::utils::WriteBinary(binary, args_.data_path);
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
