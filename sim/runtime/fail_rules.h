// Injected failures: the call-th call of a function (or every call) returns a chosen
// code and does nothing else.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/runtime/functions.h"

namespace tuskel {
namespace sim {

class FailRules {
 public:
  // Comma-separated function:call:code entries; malformed ones are reported on stderr
  // and ignored.
  void Parse(const char* text);

  // Counts the call and answers whether an injected failure replaces it. Calls are
  // counted only for functions with rules: the number is used for nothing else.
  bool Injected(Function f, rtError_t* code) {
    if (rules_[f].empty()) return false;
    uint64_t call = calls_[f].value.fetch_add(1, std::memory_order_relaxed) + 1;
    for (const Rule& rule : rules_[f]) {
      if (rule.call == 0 || rule.call == call) {
        *code = rule.code;
        return true;
      }
    }
    return false;
  }

 private:
  struct Rule {
    uint64_t call = 0;  // 0 = every call
    rtError_t code = 0;
  };
  struct alignas(64) PaddedCounter {
    std::atomic<uint64_t> value{0};
  };

  bool ParseRule(const std::string& item);

  PaddedCounter calls_[kFunctionCount];
  std::vector<Rule> rules_[kFunctionCount];
};

}  // namespace sim
}  // namespace tuskel
