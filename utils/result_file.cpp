/*
 * Builds the names of result files and takes them apart again. A launch's entry name becomes a
 * stem without slashes and then gets a suffix; the parsers strip the suffix and check what is
 * left. Replacing "/" is not undone on parsing, so a kernel name that held one comes back with "_"
 * in its place.
 */
#include "utils/result_file.h"

#include <charconv>

namespace tuskel {
namespace result_file {

std::string_view RecordedKernelName(std::string_view symbol) {
  const std::string_view::size_type at = symbol.rfind(kMixAiMarker);
  return at == std::string_view::npos ? symbol : symbol.substr(0, at);
}

std::string EntryName(std::string_view kernel_name, uint32_t launch_number) {
  // A 32-bit number has at most 10 decimal digits, so the conversion cannot run out of room and
  // its error code needs no check.
  char digits[16];
  const auto end = std::to_chars(digits, digits + sizeof(digits), launch_number).ptr;
  std::string entry;
  entry.reserve(kernel_name.size() + 1 + static_cast<size_t>(end - digits));
  entry.append(kernel_name).append(1, '_').append(digits, end);
  return entry;
}

std::string FileStem(std::string_view entry_name) {
  std::string stem(entry_name);
  for (char& c : stem) {
    if (c == '/') c = '_';
  }
  return stem;
}

std::string FileName(std::string_view entry_name) { return FileStem(entry_name) + kSuffix; }

std::string SummedFileName(std::string_view kernel_name) {
  return FileStem(kernel_name) + kSummedSuffix;
}

std::optional<std::string> ParseSummed(std::string_view file_name) {
  const std::string_view suffix(kSummedSuffix);
  // A name that is nothing but the suffix is refused too, so the kernel returned is never empty.
  if (file_name.size() <= suffix.size() ||
      file_name.substr(file_name.size() - suffix.size()) != suffix) {
    return std::nullopt;
  }
  return std::string(file_name.substr(0, file_name.size() - suffix.size()));
}

std::optional<Name> Parse(std::string_view file_name) {
  const std::string_view suffix(kSuffix);
  if (file_name.size() <= suffix.size() ||
      file_name.substr(file_name.size() - suffix.size()) != suffix) {
    return std::nullopt;
  }
  const std::string_view stem = file_name.substr(0, file_name.size() - suffix.size());
  // The kernel name may itself hold underscores, so the last one separates the number:
  // "fa_3_12.bin" is launch 12 of "fa_3".
  const std::string_view::size_type underscore = stem.rfind('_');
  if (underscore == std::string_view::npos) return std::nullopt;
  const std::string_view digits = stem.substr(underscore + 1);
  // "0" passes but "07" does not, so one launch number has one spelling. Ten digits always fit the
  // 64-bit number below, which is then held against the 32-bit limit.
  if (digits.empty() || digits.size() > 10 || (digits.size() > 1 && digits[0] == '0')) {
    return std::nullopt;
  }
  uint64_t number = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  // The conversion stops quietly at the first non-digit, so the end is compared as well; this
  // turns away "fa_3.sum.bin", whose digits part is "3.sum".
  if (error != std::errc() || end != digits.data() + digits.size() || number > UINT32_MAX) {
    return std::nullopt;
  }
  Name name;
  name.kernel = std::string(stem.substr(0, underscore));
  name.launch = static_cast<uint32_t>(number);
  return name;
}

}  // namespace result_file
}  // namespace tuskel
