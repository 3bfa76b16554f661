#include "collector/launch_filter.h"

#include "collector/log.h"
#include "utils/collector_env.h"

namespace env = tuskel::env;

LaunchFilter::~LaunchFilter() {
  if (kernel_filter_on_) regfree(&expression_);
}

void LaunchFilter::SetKernelFilter(const char* expression) {
  if (kernel_filter_on_) regfree(&expression_);
  kernel_filter_on_ = false;
  const int error = regcomp(&expression_, expression, REG_EXTENDED | REG_NOSUB);
  if (error != 0) {
    char reason[128];
    regerror(error, &expression_, reason, sizeof(reason));
    LOG_WARNING("%s '%s' is not an extended regular expression (%s); the filter is off\n",
                env::kKernelFilter, expression, reason);
    return;
  }
  LOG_INFO("Kernel filter is set to: %s\n", expression);
  // An empty expression matches every name: no need to look at any.
  if (*expression == '\0') {
    regfree(&expression_);
    return;
  }
  kernel_filter_on_ = true;
}

namespace {

bool ParseLimit(const char* variable, const char* text, uint64_t* value) {
  uint32_t number = 0;
  if (!env::ParseLaunchNumber(text, &number)) {
    LOG_WARNING(
        "%s '%s' is not a non-negative decimal number up to 4294967295; the filter is off\n",
        variable, text);
    return false;
  }
  *value = number;
  return true;
}

}  // namespace

void LaunchFilter::SetLaunchSkip(const char* text) {
  if (!ParseLimit(env::kLaunchSkip, text, &skip_)) return;
  LOG_INFO("Launch skip is set to: %llu\n", static_cast<unsigned long long>(skip_));
}

void LaunchFilter::SetLaunchCount(const char* text) {
  if (!ParseLimit(env::kLaunchCount, text, &count_)) return;
  count_on_ = true;
  LOG_INFO("Launch count is set to: %llu\n", static_cast<unsigned long long>(count_));
}

bool LaunchFilter::Passes(const std::string& name) const {
  return !kernel_filter_on_ || regexec(&expression_, name.c_str(), 0, nullptr, 0) == 0;
}

bool LaunchFilter::TakeLaunch() {
  // 64 bits: the count of passed launches does not wrap in any process's life.
  const uint64_t index = passed_.fetch_add(1, std::memory_order_relaxed);
  if (index < skip_) return false;
  return !count_on_ || index - skip_ < count_;
}
