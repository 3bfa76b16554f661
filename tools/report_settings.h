// The options that tuskel report and tuskel diff share (--kernel, --top, --top-counters,
// --word-size): their getopt_long codes and what a value of each does to the report's
// settings, so that both commands take and refuse the same values.
#pragma once

#include "tools/report_model.h"

namespace tuskel {
namespace cli {

// Codes above those of any command's own options.
enum ReportSettingOption { kKernelOption = 512, kTopOption, kTopCountersOption, kWordSizeOption };

// Takes the value of one of those options. Returns 0, or kExitUsage after printing the
// error under the command's name.
int SetReportSetting(const char* command, int code, const char* value, ReportSettings* settings);

}  // namespace cli
}  // namespace tuskel
