#include "tools/record_environment.h"

#include <cstdlib>

#include "tools/record_output_dir.h"
#include "tools/record_program.h"
#include "utils/collector_env.h"

extern char** environ;

namespace tuskel {
namespace cli {
namespace {

// Replaces the first entry for the name in place, or appends one. The "=" in the prefix keeps a
// name from matching a longer one that starts with it.
void SetEnv(std::vector<std::string>* env, const std::string& name, const std::string& value) {
  std::string prefix = name + "=";
  for (auto& entry : *env) {
    if (entry.rfind(prefix, 0) == 0) {
      entry = prefix + value;
      return;
    }
  }
  env->push_back(prefix + value);
}

}  // namespace

std::vector<std::string> ChildEnvironment(const RecordOptions& options,
                                          const CollectorSetup& setup) {
  std::vector<std::string> child_env;
  for (char** e = environ; *e != nullptr; ++e) child_env.push_back(*e);
  SetEnv(&child_env, env::kDataPath, DataPathOf(setup.dir));
  SetEnv(&child_env, env::kToolType, setup.tool);
  SetEnv(&child_env, env::kBoltPath, setup.rewriter);
  if (options.rewriter_flags) SetEnv(&child_env, env::kBoltFlags, *options.rewriter_flags);
  if (options.no_jump_replacement) SetEnv(&child_env, env::kDisableJumpiReplacement, "1");
  if (setup.filters.kernel) SetEnv(&child_env, env::kKernelFilter, *setup.filters.kernel);
  if (setup.filters.skip) SetEnv(&child_env, env::kLaunchSkip, *setup.filters.skip);
  if (setup.filters.count) SetEnv(&child_env, env::kLaunchCount, *setup.filters.count);
  if (options.aggregate) SetEnv(&child_env, env::kAggregate, *options.aggregate);
  // Every process of the run, forked or exec'd, keeps its files apart and tells of them.
  SetEnv(&child_env, env::kProcessDirectory, "1");
  SetEnv(&child_env, env::kManifest, "1");
  if (options.log_level) {
    SetEnv(&child_env, env::kLogLevel, *options.log_level);
  } else if (std::getenv(env::kLogLevel) == nullptr) {
    SetEnv(&child_env, env::kLogLevel, "1");
  }
  SetEnv(&child_env, "LD_PRELOAD", PrefixedPreload(setup.library, std::getenv("LD_PRELOAD")));
  return child_env;
}

}  // namespace cli
}  // namespace tuskel
