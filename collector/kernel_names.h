// The recorded kernel names of one registered binary, in symbol table order.
//
// A binary may hold a million kernels: their names live end to end in one block of text
// with one offset each, two allocations in all, instead of one string (and, past the
// short-string room, one heap block) per name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class KernelNames {
 public:
  KernelNames() = default;
  // For building tables by hand.
  explicit KernelNames(const std::vector<std::string>& names);

  // Room for `count` names of about `bytes_each` bytes.
  void Reserve(size_t count, size_t bytes_each);
  void Add(std::string_view name);

  size_t size() const { return ends_.size(); }
  std::string_view operator[](size_t i) const {
    const size_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(text_).substr(begin, ends_[i] - begin);
  }
  std::vector<std::string> Strings() const;

  bool operator==(const KernelNames& other) const {
    return text_ == other.text_ && ends_ == other.ends_;
  }

 private:
  std::string text_;
  std::vector<size_t> ends_;  // where each name ends in text_
};
