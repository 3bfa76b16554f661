/*
 * Checks the value of one shared option and stores it in ReportSettings. The option's code picks
 * the check, and a refused value is reported under the command's name. A refused number leaves its
 * field as it was.
 */
#include "tools/report_settings.h"

#include <string>

#include "tools/cli.h"

namespace tuskel {
namespace cli {

int SetReportSetting(const char* command, int code, const char* value, ReportSettings* settings) {
  long long number = 0;
  std::string error;
  switch (code) {
    case kKernelOption:
      if (!settings->filter.Set(value, &error)) {
        PrintError(command, error);
        return kExitUsage;
      }
      return 0;
    case kTopOption:
    case kTopCountersOption: {
      const char* option = code == kTopOption ? "--top" : "--top-counters";
      // Zero is accepted, and the upper bound keeps the later cast to unsigned from losing digits.
      if (!ParseInteger(value, 0, 1000000, &number)) {
        PrintError(command, std::string(option) + " must be a count, not '" + value + "'");
        return kExitUsage;
      }
      (code == kTopOption ? settings->top_kernels : settings->top_counters) =
          static_cast<unsigned>(number);
      return 0;
    }
    default:  // kWordSizeOption
      // The range alone would let 5, 6 and 7 through, hence the second test.
      if (!ParseInteger(value, 4, 8, &number) || (number != 4 && number != 8)) {
        PrintError(command, std::string("--word-size must be 4 or 8, not '") + value + "'");
        return kExitUsage;
      }
      settings->word_size = static_cast<unsigned>(number);
      return 0;
  }
}

}  // namespace cli
}  // namespace tuskel
