/*
 * Applies one parsed option to the shared report settings, and on a refused value prints the
 * reason and returns the usage code.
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
      // Zero is accepted, and the upper bound fits the unsigned that number is cast to below.
      if (!ParseInteger(value, 0, 1000000, &number)) {
        PrintError(command, std::string("--top must be a count, not '") + value + "'");
        return kExitUsage;
      }
      settings->top = static_cast<unsigned>(number);
      return 0;
    default:  // kWordSizeOption
      // The range still admits 5, 6 and 7, hence the second test.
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
