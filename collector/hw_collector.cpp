#include "collector/hw_collector.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <utility>

#include "collector/export.h"
#include "collector/log.h"
#include "collector/manifest_lines.h"
#include "utils/collector_env.h"
#include "utils/shell_quote.h"

extern "C" {
TUSKEL_EXPORT HwCollector* collector = nullptr;
}

namespace {

std::string HostName() {
  char name[256] = {};
  if (gethostname(name, sizeof(name) - 1) != 0) return "";
  return name;
}

tuskel::run_layout::ProcessName ThisProcess(const std::string& host) {
  return {tuskel::run_layout::SafeHost(host), static_cast<uint64_t>(getpid()),
          tuskel::manifest::NowNs()};
}

}  // namespace

HwCollector::HwCollector() : host_(HostName()) {
  process_ = ThisProcess(host_);
  SetArguments();
}

HwCollector::HwCollector(HwCollectorArguments arguments)
    : args_(std::move(arguments)), host_(HostName()) {
  process_ = ThisProcess(host_);
}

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
  SetRunLayout();
}

void HwCollector::SetRunLayout() {
  namespace env = tuskel::env;
  const char* aggregate = getenv(env::kAggregate);
  if (aggregate != nullptr && *aggregate != '\0') {
    if (strcmp(aggregate, env::kAggregateKernel) == 0) {
      args_.summed = true;
      LOG_INFO("Aggregate is set to: %s\n", aggregate);
    } else {
      LOG_WARNING("%s '%s' is not one of: kernel; every launch is recorded on its own\n",
                  env::kAggregate, aggregate);
    }
  }
  const char* manifest = getenv(env::kManifest);
  args_.manifest = args_.summed || (manifest != nullptr && strcmp(manifest, "1") == 0);
  // A summed file stands for every launch of its kernel in one process: two processes
  // that share the data directory (a fork, a second program) would replace each other's,
  // so summed files always lie in a directory of their process.
  const char* process_directory = getenv(env::kProcessDirectory);
  args_.process_directory =
      args_.summed || (process_directory != nullptr && strcmp(process_directory, "1") == 0);
}

void HwCollector::ForgetAfterFork() {
  ForgetLaunchesAfterFork();
  sums_.ForgetAfterFork();
  manifest_.ForgetAfterFork();
  process_ = ThisProcess(host_);
  // The parent's own directory is not the child's.
  if (args_.process_directory) {
    delete data_directory_verdict_.exchange(nullptr, std::memory_order_acq_rel);
  }
}

HwCollector::~HwCollector() {
  EndManifest();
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
