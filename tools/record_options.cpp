/*
 * Turns an argument vector into a RecordOptions and settles which tool chain the run uses. Parsing
 * comes first and mostly stores text: a field left unset means the option was not given, so a
 * later step can still fall back to the environment. ChooseToolChain is such a step and reads the
 * parsed options without changing them. Both functions print their own error and return an exit
 * status, so a caller only has to pass a nonzero result on. After a zero result from parsing, help
 * has to be looked at before program, which may then be empty.
 */
#include "tools/record_options.h"

#include <getopt.h>

#include <cstdlib>

#include "tools/cli.h"
#include "utils/collector_env.h"

namespace tuskel {
namespace cli {

// The header's extern declaration gives this array external linkage; a const at namespace scope
// would otherwise be local to this file. The limits it promises, such as 0 to 3 for the log level,
// are written out again in the checks below, so change both together.
const char kRecordUsage[] =
    "Usage: tuskel record [OPTIONS] [--] PROGRAM [ARGS...]\n"
    "Runs PROGRAM with the collector preloaded; every kernel launch that the program\n"
    "synchronises leaves one result file in the data directory.\n"
    "\n"
    "Options:\n"
    "  -o, --output DIR           data directory, created with its parents (default: a\n"
    "                             new tuskel-N in the current directory; for a rank of\n"
    "                             a job, tuskel-job-JOB/rank-RANK). In DIR, %p is the\n"
    "                             launcher's process id, %h the host name, %r the rank\n"
    "                             and %j the job of a parallel job, %q{NAME} the value\n"
    "                             of the environment variable NAME, %% a '%'\n"
    "      --tool poc|qdx         instrumentation tool chain (TUSKEL_TOOL_TYPE); qdx\n"
    "                             also needs ld.lld on PATH\n"
    "      --rewriter PATH        binary rewriter (TUSKEL_BOLT_PATH; default: llvm-bolt\n"
    "                             found on PATH)\n"
    "      --rewriter-flags TEXT  extra options for the rewriter (TUSKEL_BOLT_FLAGS)\n"
    "      --no-jump-replacement  no jump replacement in the qdx chain\n"
    "                             (TUSKEL_BOLT_DISABLE_JUMPI_REPLACEMENT=1)\n"
    "      --log-level N          0 to 3 (TUSKEL_LOG_LEVEL; default 1, every warning)\n"
    "      --kernel REGEX         record only the launches of kernels in whose name (as\n"
    "                             recorded: cut at its last \"_mix_ai\") the extended\n"
    "                             regular expression REGEX finds a match\n"
    "                             (TUSKEL_KERNEL_FILTER; default: every kernel)\n"
    "      --launch-skip N        of the launches that the kernel filter lets pass, leave\n"
    "                             out the first N (TUSKEL_LAUNCH_SKIP; default 0)\n"
    "      --launch-count M       record the next M of them and leave out every later\n"
    "                             one (TUSKEL_LAUNCH_COUNT; default: no limit)\n"
    "      --progress             show the progress line (result files so far, their\n"
    "                             size on disk, the processes seen) also when standard\n"
    "                             error is not a terminal, one line a second; on a\n"
    "                             terminal it is always shown, on its bottom row\n"
    "      --aggregate kernel     sum the counts of each kernel's launches on the device:\n"
    "                             one summed file per kernel and process,\n"
    "                             <kernel>.sum.bin (TUSKEL_AGGREGATE; default: one file\n"
    "                             per launch)\n"
    "  -h, --help                 show this help\n"
    "\n"
    "Values already in the environment are the defaults, except for the data\n"
    "directory, which only -o chooses. The filters apply in turn: the kernel filter,\n"
    "then --launch-skip, then --launch-count. A launch that they leave out runs as the\n"
    "program made it, with no counter buffer and no result file. An existing DIR must\n"
    "be a directory of your own that neither its group nor others can write into (a\n"
    "symbolic link to one only when the link is yours too). Each process of PROGRAM\n"
    "(a forked or an exec'd one too) writes into a directory of its own in DIR,\n"
    "process-<host>-<pid>-<start>, with a manifest of its files. At the end one line tells\n"
    "how many result files of how many kernels the run wrote and how many of its device\n"
    "binaries were instrumented, and a second one how many launches wrote no counter\n"
    "at all. The collector library is found beside the installation (../lib from\n"
    "tuskel) or at TUSKEL_LIBRARY, and is put first in LD_PRELOAD. PROGRAM receives\n"
    "every signal sent to tuskel record, or to its process group, once. The exit\n"
    "status is PROGRAM's; when a signal ended PROGRAM, tuskel record ends by the same\n"
    "signal after its summary.\n";

namespace {

// Values for options without a short form. They start at 256, above every character code, so that
// in the switch none can be mistaken for 'o', 'h' or the ':' and '?' that getopt_long returns on
// errors.
enum OptionId {
  kTool = 256,
  kRewriter,
  kRewriterFlags,
  kNoJumpReplacement,
  kLogLevel,
  kKernel,
  kLaunchSkip,
  kLaunchCount,
  kProgress,
  kAggregate
};

}  // namespace

// Fields are only set, never cleared, and program is appended to, so pass a fresh RecordOptions.
// When an option is repeated the last value wins. On an error the fields set so far keep their
// values.
int ParseRecordOptions(int argc, char** argv, RecordOptions* options) {
  // getopt_long also accepts an unambiguous prefix, so a new name can make an abbreviation stop
  // working: --launch already fits two entries and is an error, while --rewriter is an exact match
  // and wins over --rewriter-flags. The all-zero entry ends the table.
  static const struct option kLongOptions[] = {
      {"output", required_argument, nullptr, 'o'},
      {"tool", required_argument, nullptr, kTool},
      {"rewriter", required_argument, nullptr, kRewriter},
      {"rewriter-flags", required_argument, nullptr, kRewriterFlags},
      {"no-jump-replacement", no_argument, nullptr, kNoJumpReplacement},
      {"log-level", required_argument, nullptr, kLogLevel},
      {"kernel", required_argument, nullptr, kKernel},
      {"launch-skip", required_argument, nullptr, kLaunchSkip},
      {"launch-count", required_argument, nullptr, kLaunchCount},
      {"progress", no_argument, nullptr, kProgress},
      {"aggregate", required_argument, nullptr, kAggregate},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0}};
  // Scanning then starts at argv[1], so argv[0] is taken as the command's name and skipped.
  optind = 0;  // a full re-initialisation of getopt
  // getopt prints nothing itself; the errors are reported through OptionError below.
  opterr = 0;
  // "+": options end at PROGRAM, whose own options are left to it.
  int c;
  // The ':' after the '+' makes a missing argument come back as ':' instead of '?', which lets the
  // two errors be told apart.
  while ((c = getopt_long(argc, argv, "+:o:h", kLongOptions, nullptr)) != -1) {
    switch (c) {
      case 'o':
        options->output = optarg;
        break;
      case kTool:
        // Any text is accepted here; ChooseToolChain checks it, so --tool x --help still shows the
        // help.
        options->tool = optarg;
        break;
      case kRewriter:
        options->rewriter = optarg;
        break;
      case kRewriterFlags:
        options->rewriter_flags = optarg;
        break;
      case kNoJumpReplacement:
        options->no_jump_replacement = true;
        break;
      case kLogLevel: {
        long long level = 0;
        if (!ParseInteger(optarg, 0, 3, &level)) {
          PrintError(kRecordCommand,
                     std::string("--log-level must be 0, 1, 2 or 3, not '") + optarg + "'");
          return kExitUsage;
        }
        // Keeps the parsed number written out again, not the argument's own spelling.
        options->log_level = std::to_string(level);
        break;
      }
      case kKernel:
        options->kernel = optarg;
        break;
      case kLaunchSkip:
        // Kept as text and not checked here, like the kernel expression and the launch count.
        options->launch_skip = optarg;
        break;
      case kLaunchCount:
        options->launch_count = optarg;
        break;
      case kProgress:
        options->progress = true;
        break;
      case kAggregate:
        // Making a std::string of optarg compares the characters, not the pointers; the match is
        // exact, including case.
        if (std::string(optarg) != env::kAggregateKernel) {
          PrintError(kRecordCommand,
                     std::string("--aggregate must be kernel, not '") + optarg + "'");
          return kExitUsage;
        }
        options->aggregate = optarg;
        break;
      case 'h':
        options->help = true;
        // Stops at once, so later arguments are not examined and no PROGRAM is required. An
        // invalid option before --help has already returned an error.
        return 0;
      default:
        return OptionError(kRecordCommand, c, argv[optind - 1]);
    }
  }
  // optind now stands at the first argument that is not an option, past a "--" if there was one.
  // With -o out -- prog -o x it is 4, and program becomes prog, -o, x.
  for (int i = optind; i < argc; ++i) options->program.push_back(argv[i]);
  if (options->program.empty()) {
    PrintError(kRecordCommand, "no PROGRAM to run (see tuskel record --help)");
    return kExitUsage;
  }
  return 0;
}

// Whether --tool was given decides, not its value: an empty --tool does not fall back to the
// environment. *tool is written even when the result is an error.
int ChooseToolChain(const RecordOptions& options, std::string* tool) {
  const char* env_tool = std::getenv(env::kToolType);
  *tool = options.tool ? *options.tool : (env_tool ? env_tool : "");
  if (*tool != env::kToolPoc && *tool != env::kToolQdx) {
    // An unset variable and an empty value both end up as the empty string and get the request to
    // choose; any other text is quoted back as unknown.
    PrintError(kRecordCommand,
               tool->empty() ? std::string("choose a tool chain: --tool poc or --tool qdx")
                             : "unknown tool chain '" + *tool + "': --tool must be poc or qdx");
    return kExitUsage;
  }
  return 0;
}

}  // namespace cli
}  // namespace tuskel
