/*
 * Turns three setting texts into an expression and two limits, then judges launches by them. The
 * setters write plain fields, so they must be done before other threads ask; only the count of
 * passed launches is atomic. Ask Passes first and TakeLaunch only for a name that passed, since
 * each call uses up one index.
 */
#include "collector/launch_filter.h"

#include "collector/log.h"
#include "utils/collector_env.h"

namespace env = tuskel::env;

void LaunchFilter::SetKernelFilter(const char* expression) {
  kernel_filter_on_ = false;
  std::string reason;
  if (!expression_.Compile(expression, &reason)) {
    LOG_WARNING("%s '%s' is not an extended regular expression (%s); the filter is off\n",
                env::kKernelFilter, expression, reason.c_str());
    return;
  }
  LOG_INFO("Kernel filter is set to: %s\n", expression);
  // An empty expression matches every name: no need to look at any.
  kernel_filter_on_ = *expression != '\0';
}

namespace {

// Writes the value only on success, so a malformed text leaves the limit as it was.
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
  // A flag of its own, because a count of 0 is a valid setting that records nothing.
  count_on_ = true;
  LOG_INFO("Launch count is set to: %llu\n", static_cast<unsigned long long>(count_));
}

bool LaunchFilter::Passes(const std::string& name) const {
  return !kernel_filter_on_ || expression_.Search(name.c_str());
}

bool LaunchFilter::TakeLaunch() {
  // 64 bits: the count of passed launches does not wrap in any process's life.
  const uint64_t index = passed_.fetch_add(1, std::memory_order_relaxed);
  // With skip 2 and count 3, indexes 0 and 1 are refused, 2 to 4 taken and 5 onwards refused. The
  // subtraction below cannot wrap, as smaller indexes have already returned.
  if (index < skip_) return false;
  return !count_on_ || index - skip_ < count_;
}
