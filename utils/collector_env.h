// The collector's configuration as the environment carries it: the variables' names,
// their defaults and how their values are read. The collector reads them once, when it
// is constructed; `tuskel record` sets them for the program it runs; the tests name
// them. All of them take their names from here.
#pragma once

#include <cstdint>

namespace tuskel {
namespace env {

constexpr char kLogLevel[] = "TUSKEL_LOG_LEVEL";
constexpr char kDataPath[] = "TUSKEL_DATA_PATH";
constexpr char kBoltPath[] = "TUSKEL_BOLT_PATH";
constexpr char kToolType[] = "TUSKEL_TOOL_TYPE";
constexpr char kBoltFlags[] = "TUSKEL_BOLT_FLAGS";
constexpr char kDisableJumpiReplacement[] = "TUSKEL_BOLT_DISABLE_JUMPI_REPLACEMENT";

// The launch filters, optional: an extended regular expression searched in the name under
// which a launch would be recorded, and among the launches it lets pass the number to
// leave out first and the number to record after them.
constexpr char kKernelFilter[] = "TUSKEL_KERNEL_FILTER";
constexpr char kLaunchSkip[] = "TUSKEL_LAUNCH_SKIP";
constexpr char kLaunchCount[] = "TUSKEL_LAUNCH_COUNT";

// Optional. The summed mode: "kernel" sums each kernel's launches on the device, one
// result file per kernel and process; unset or empty, every launch has its own file.
constexpr char kAggregate[] = "TUSKEL_AGGREGATE";
constexpr char kAggregateKernel[] = "kernel";
// Optional. "1": each process writes a manifest of its result files (always so in the
// summed mode).
constexpr char kManifest[] = "TUSKEL_MANIFEST";
// Optional. "1": each process writes into a directory of its own inside the data
// directory (utils/run_layout.h); `tuskel record` sets it.
constexpr char kProcessDirectory[] = "TUSKEL_PROCESS_DIRECTORY";

// The data directory when TUSKEL_DATA_PATH is not set.
constexpr char kDefaultDataPath[] = "/tmp/tuskel";

// The two tool chains TUSKEL_TOOL_TYPE selects, compared as whole, case-sensitive text.
constexpr char kToolPoc[] = "poc";
constexpr char kToolQdx[] = "qdx";

// The linker that the qdx chain runs for an object that is not linked yet, found through
// the program's PATH.
constexpr char kQdxLinker[] = "ld.lld";

// The highest log level; larger values of TUSKEL_LOG_LEVEL count as it.
constexpr int32_t kMaxLogLevel = 3;

// Every variable the collector reads, in the order the documentation lists them, with its
// default as a user sees it and what it sets. The manual page's ENVIRONMENT section is
// made from this table, and the README's table of the configuration is checked against it.
struct Variable {
  const char* name;
  const char* default_value;
  const char* meaning;
};
constexpr Variable kVariables[] = {
    {kLogLevel, "0", "0 silent, 1 WARNING, 2 INFO, 3 DEBUG (values above 3 count as 3)"},
    {kDataPath, kDefaultDataPath,
     "The data directory for the object files and the result files; created (one level, "
     "mode 0700) when missing"},
    {kBoltPath, "empty", "The path of the binary rewriter; without it no binary is instrumented"},
    {kToolType, "empty",
     "The tool chain: poc (the rewriter only) or qdx (the linker when the object is not linked, "
     "then the "
     "rewriter)"},
    {kBoltFlags, "empty",
     "Further rewriter options, split into words as the shell splits them (quotes and "
     "backslashes honoured, nothing expanded)"},
    {kDisableJumpiReplacement, "0", "Non-zero leaves out the jump replacement of the qdx chain"},
    {kKernelFilter, "not set",
     "An extended regular expression; only launches of kernels whose recorded name it matches "
     "somewhere are recorded"},
    {kLaunchSkip, "not set (0)",
     "Of the launches that pass the kernel filter, the first N are not recorded"},
    {kLaunchCount, "not set (no limit)",
     "Of the launches that pass the kernel filter, the M after the skipped ones are recorded, "
     "no later one"},
    {kAggregate, "not set (every launch its own file)",
     "kernel: the launches of each kernel on a stream share one counter buffer between "
     "synchronisations, and each kernel gets one summed file per process, <kernel>.sum.bin; "
     "implies the manifest and the process directory"},
    {kManifest, "not set (0)",
     "1: each process writes manifest-<host>-<pid>-<start>.jsonl, one JSON line for the "
     "process, one per result file written and one at its end"},
    {kProcessDirectory, "not set (0)",
     "1: each process writes its files into a directory of its own inside the data directory, "
     "process-<host>-<pid>-<start> (mode 0700)"},
};

// A number as the collector reads it: strtol in base 10, kept to its low 32 bits as a
// signed number (text without leading digits gives 0).
int32_t ParseInt32(const char* text);

// TUSKEL_LOG_LEVEL's value as the level it sets: above kMaxLogLevel becomes kMaxLogLevel,
// anything else (0, negative) is kept.
int32_t LogLevelOf(const char* text);

// TUSKEL_LAUNCH_SKIP's and TUSKEL_LAUNCH_COUNT's form: decimal digits only (no sign, no
// blank), at least one, of a value up to 4294967295. False for anything else.
bool ParseLaunchNumber(const char* text, uint32_t* value);

}  // namespace env
}  // namespace tuskel
