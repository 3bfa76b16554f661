/*
 * Builds and recognises object file names by string work alone, without touching the disk. The
 * path builders cut the registered suffix through BaseOf and append another, while Classify takes
 * a bare name apart from the front: prefix, digits, then an exact suffix.
 */
#include "utils/object_file.h"

namespace tuskel {
namespace object_file {
namespace {

bool EndsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

std::string FileName(uint64_t number) { return kPrefix + std::to_string(number) + kSuffix; }

std::string BaseOf(std::string_view object_path) {
  // sizeof counts the terminating NUL, hence the - 1.
  if (EndsWith(object_path, kSuffix)) object_path.remove_suffix(sizeof(kSuffix) - 1);
  return std::string(object_path);
}

std::string LinkedPath(std::string_view object_path) { return BaseOf(object_path) + kLinkedSuffix; }

std::string InstrumentedPath(std::string_view object_path) {
  return BaseOf(object_path) + kInstrumentedSuffix;
}

std::optional<Kind> Classify(std::string_view file_name) {
  const std::string_view prefix(kPrefix);
  if (file_name.substr(0, prefix.size()) != prefix) return std::nullopt;
  std::string_view rest = file_name.substr(prefix.size());
  const std::string_view::size_type digits = rest.find_first_not_of("0123456789");
  // At least one digit must come, and something after it: "object_.o" stops at 0, "object_12" at
  // npos.
  if (digits == 0 || digits == std::string_view::npos) return std::nullopt;
  rest = rest.substr(digits);
  if (rest == kSuffix) return Kind::kRegistered;
  if (rest == kLinkedSuffix) return Kind::kLinked;
  if (rest == kInstrumentedSuffix) return Kind::kInstrumented;
  return std::nullopt;
}

}  // namespace object_file
}  // namespace tuskel
