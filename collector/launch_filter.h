// The optional launch filters: a kernel filter (an extended regular expression searched
// in the name under which a launch would be recorded) and, among the launches that pass
// it, how many to leave out first and how many to record after them. A filter that is
// not set, or whose value is malformed, lets every launch through.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "utils/extended_regex.h"

class LaunchFilter {
 public:
  LaunchFilter() = default;
  LaunchFilter(const LaunchFilter&) = delete;
  LaunchFilter& operator=(const LaunchFilter&) = delete;

  // Each from its environment variable's text, with its INFO line; a malformed value is
  // a WARNING naming the variable and the value, and that filter stays off.
  void SetKernelFilter(const char* expression);
  void SetLaunchSkip(const char* text);
  void SetLaunchCount(const char* text);

  // Whether any filter is on; without one, launches are never looked at before recording.
  bool active() const { return kernel_filter_on_ || skip_ > 0 || count_on_; }
  bool kernel_filter_on() const { return kernel_filter_on_; }
  // Whether a kernel name passes the kernel filter; every name does when it is off.
  bool Passes(const std::string& name) const;
  // Counts one launch that passed the kernel filter and answers whether it is one of
  // those to record: the first `skip` are not, the next `count` are, later ones are not.
  bool TakeLaunch();

 private:
  tuskel::utils::ExtendedRegex expression_;
  bool kernel_filter_on_ = false;
  uint64_t skip_ = 0;
  bool count_on_ = false;
  uint64_t count_ = 0;
  // Launches that passed the kernel filter so far, over all threads.
  std::atomic<uint64_t> passed_{0};
};
