#include "tools/record_filters.h"

#include <cstdint>
#include <cstdlib>

#include "tools/cli.h"
#include "utils/collector_env.h"
#include "utils/extended_regex.h"

namespace tuskel {
namespace cli {
namespace {

// Where a value came from, as the error names it.
std::string Source(bool from_option, const char* option, const char* variable) {
  return from_option ? std::string(option) : std::string(variable) + " (or " + option + ")";
}

// The option's value, else the environment's; *from_option tells which.
std::optional<std::string> Value(const std::optional<std::string>& option, const char* variable,
                                 bool* from_option) {
  *from_option = option.has_value();
  if (option) return option;
  if (const char* value = std::getenv(variable)) return std::string(value);
  return std::nullopt;
}

bool ChooseKernelFilter(const RecordOptions& options, LaunchFilters* filters) {
  bool from_option = false;
  filters->kernel = Value(options.kernel, env::kKernelFilter, &from_option);
  if (!filters->kernel) return true;
  // The collector's own dialect, so that nothing it would refuse gets through.
  utils::ExtendedRegex compiled;
  std::string reason;
  if (compiled.Compile(filters->kernel->c_str(), &reason)) return true;
  PrintError(kRecordCommand, Source(from_option, "--kernel", env::kKernelFilter) + ": '" +
                                 *filters->kernel + "' is not an extended regular expression (" +
                                 reason + ")");
  return false;
}

bool ChooseNumber(const std::optional<std::string>& option, const char* name, const char* variable,
                  std::optional<std::string>* number) {
  bool from_option = false;
  *number = Value(option, variable, &from_option);
  if (!*number) return true;
  // The collector's own rule, so that nothing it would refuse gets through.
  uint32_t value = 0;
  if (env::ParseLaunchNumber((*number)->c_str(), &value)) {
    *number = std::to_string(value);
    return true;
  }
  PrintError(kRecordCommand, Source(from_option, name, variable) +
                                 " must be a non-negative decimal number up to " +
                                 std::to_string(UINT32_MAX) + ", not '" + **number + "'");
  return false;
}

}  // namespace

int ChooseLaunchFilters(const RecordOptions& options, LaunchFilters* filters) {
  if (!ChooseKernelFilter(options, filters) ||
      !ChooseNumber(options.launch_skip, "--launch-skip", env::kLaunchSkip, &filters->skip) ||
      !ChooseNumber(options.launch_count, "--launch-count", env::kLaunchCount, &filters->count)) {
    return kExitUsage;
  }
  return 0;
}

}  // namespace cli
}  // namespace tuskel
