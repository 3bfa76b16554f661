/*
 * Fills the name table and copies it out again as separate strings.
 */
#include "collector/kernel_names.h"

KernelNames::KernelNames(const std::vector<std::string>& names) {
  for (const std::string& name : names) Add(name);
}

void KernelNames::Reserve(size_t count, size_t bytes_each) {
  ends_.reserve(count);
  text_.reserve(count * bytes_each);
}

void KernelNames::Add(std::string_view name) {
  text_.append(name.data(), name.size());
  // Taken after the append: adding "ab" and then "cde" gives the ends 2 and 5, so the second name
  // is bytes 2 to 4.
  ends_.push_back(text_.size());
}

std::vector<std::string> KernelNames::Strings() const {
  std::vector<std::string> names;
  names.reserve(size());
  for (size_t i = 0; i < size(); ++i) names.emplace_back((*this)[i]);
  return names;
}
