// The command line of `tuskel record`: its options, their usage text, and the tool
// chain they choose together with the environment.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tuskel {
namespace cli {

// The subcommand's name, as its messages start.
constexpr char kRecordCommand[] = "record";

extern const char kRecordUsage[];

struct RecordOptions {
  std::optional<std::string> output;
  std::optional<std::string> tool;
  std::optional<std::string> rewriter;
  std::optional<std::string> rewriter_flags;
  std::optional<std::string> log_level;
  std::optional<std::string> kernel;
  std::optional<std::string> launch_skip;
  std::optional<std::string> launch_count;
  std::optional<std::string> aggregate;  // "kernel"
  bool no_jump_replacement = false;
  bool progress = false;  // the progress line also when standard error is no terminal
  bool help = false;
  std::vector<std::string> program;  // PROGRAM and its arguments
};

// Returns 0, or kExitUsage after printing the error.
int ParseRecordOptions(int argc, char** argv, RecordOptions* options);

// The tool chain: --tool, else TUSKEL_TOOL_TYPE. Returns 0, or kExitUsage after
// printing the error when it is neither poc nor qdx.
int ChooseToolChain(const RecordOptions& options, std::string* tool);

}  // namespace cli
}  // namespace tuskel
