/*
 * Turns the failure text into per-function rule lists that Injected scans on each call. The lists
 * have no lock, so parsing must be finished before other threads make calls.
 */
#include "sim/runtime/fail_rules.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "sim/runtime/sim_env.h"

namespace tuskel {
namespace sim {

void FailRules::Parse(const char* text) {
  std::string all(text);
  size_t start = 0;
  // The last item sets start to size + 1, which ends the loop.
  while (start <= all.size()) {
    size_t end = all.find(',', start);
    if (end == std::string::npos) end = all.size();
    std::string item = all.substr(start, end - start);
    start = end + 1;
    if (item.empty()) continue;
    if (!ParseRule(item)) {
      fprintf(stderr, "tuskel-sim: ignoring malformed %s entry '%s'\n", kSimFail, item.c_str());
    }
  }
}

bool FailRules::ParseRule(const std::string& item) {
  size_t first = item.find(':');
  if (first == std::string::npos) return false;
  size_t second = item.find(':', first + 1);
  if (second == std::string::npos) return false;
  std::string name = item.substr(0, first);
  std::string call = item.substr(first + 1, second - first - 1);
  std::string code = item.substr(second + 1);
  int index = -1;
  for (int i = 0; i < kFunctionCount; ++i) {
    if (name == kFunctionNames[i]) index = i;
  }
  if (index < 0 || call.empty() || code.empty()) return false;
  Rule rule;
  char* end = nullptr;
  if (call != "*") {
    errno = 0;
    unsigned long long n = strtoull(call.c_str(), &end, 10);
    // Zero is refused because a rule's call of 0 means every call; strtoull would wrap "-1" to a
    // huge number instead of failing.
    if (errno != 0 || *end != '\0' || n == 0 || call[0] == '-') return false;
    rule.call = n;
  }
  // Decimal, or hexadecimal after "0x"; an optional sign first.
  size_t digits = code[0] == '-' || code[0] == '+' ? 1 : 0;
  // The base is chosen here so that "010" means 10, not octal 8.
  bool hex = code.compare(digits, 2, "0x") == 0 || code.compare(digits, 2, "0X") == 0;
  errno = 0;
  long long value = strtoll(code.c_str(), &end, hex ? 16 : 10);
  // Out-of-range codes such as 0xffffffff are refused, not wrapped to -1.
  if (errno != 0 || *end != '\0' || value < INT32_MIN || value > INT32_MAX) return false;
  rule.code = static_cast<rtError_t>(value);
  // Order matters: Injected takes the first match.
  rules_[index].push_back(rule);
  return true;
}

}  // namespace sim
}  // namespace tuskel
