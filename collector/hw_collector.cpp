#include "collector/hw_collector.h"

#include <cstdlib>
#include <utility>

#include "collector/export.h"
#include "collector/log.h"
#include "utils/collector_env.h"
#include "utils/shell_quote.h"

extern "C" {
TUSKEL_EXPORT HwCollector* collector = nullptr;
}

HwCollector::HwCollector() { SetArguments(); }

HwCollector::HwCollector(HwCollectorArguments arguments) : args_(std::move(arguments)) {}

void HwCollector::SetArguments() {
  namespace env = tuskel::env;
  if (const char* level = getenv(env::kLogLevel)) tuskel::log::SetLevel(env::LogLevelOf(level));
  LOG_DEBUG("HwCollector debug logging is enabled\n");

  const char* data_path = getenv(env::kDataPath);
  args_.data_path = data_path != nullptr ? data_path : env::kDefaultDataPath;
  LOG_DEBUG("Data path is set to: %s\n", args_.data_path.c_str());

  if (const char* bolt_path = getenv(env::kBoltPath)) args_.bolt_path = bolt_path;
  LOG_DEBUG("llvm-bolt tool path is set to: %s\n", args_.bolt_path.c_str());

  if (const char* tool_type = getenv(env::kToolType)) args_.tool_type = tool_type;
  LOG_DEBUG("LLVM tools type is set to: %s\n", args_.tool_type.c_str());

  if (const char* bolt_flags = getenv(env::kBoltFlags)) args_.bolt_flags = bolt_flags;
  LOG_DEBUG("Additional flags for bolt tool are set to: %s\n", args_.bolt_flags.c_str());
  // Told once here; each rewriter run then leaves the flags out (RewriterFlags).
  if (!tuskel::utils::SplitShellWords(args_.bolt_flags)) {
    LOG_WARNING("%s has a quote that is not closed, so the rewriter gets none of its flags\n",
                env::kBoltFlags);
  }

  if (const char* disable = getenv(env::kDisableJumpiReplacement)) {
    args_.disable_jumpi_replacement = env::ParseInt32(disable) != 0;
  }
  LOG_DEBUG("Additional flags fine tuning:\n");
  LOG_DEBUG("  %s: %d\n", env::kDisableJumpiReplacement, args_.disable_jumpi_replacement ? 1 : 0);

  ConfigureLaunchFilters(getenv(env::kKernelFilter), getenv(env::kLaunchSkip),
                         getenv(env::kLaunchCount));
}

HwCollector::~HwCollector() {
  delete data_directory_verdict_.load(std::memory_order_acquire);
  // Only the records go: their data blocks are left allocated, because the runtime may
  // still hold these binaries registered (and read them) while the process ends.
  for (auto& entry : instrumented_binary_handle_map_) {
    for (const rtDevBinary_t* record : entry.second.records) delete record;
  }
  instrumented_binary_handle_map_.clear();

  // The counter buffers of launches never synchronised are not released to the runtime
  // (it may be gone already at this point); their entries are dropped, but not silently.
  const Pending pending = PendingLaunches();
  if (pending.launches > 0) {
    LOG_WARNING("%zu recorded launches on %zu streams were never written out\n", pending.launches,
                pending.streams);
  }
}
