/*
 * Composes the names of process directories and manifests and parses them back. Both kinds share
 * one composer and one parser and differ only in prefix and suffix. The parser accepts a name only
 * if its host is already in the form that the host clean-up yields and its numbers are in plain
 * decimal, so composing again from the parsed parts gives the same name.
 */
#include "utils/run_layout.h"

#include <charconv>

namespace tuskel {
namespace run_layout {
namespace {

// The host goes in as it stands; the caller must have passed it through SafeHost, or the parser
// may refuse the name.
std::string Qualified(const char* prefix, const ProcessName& process, const char* suffix) {
  return std::string(prefix) + process.host + "-" + std::to_string(process.pid) + "-" +
         std::to_string(process.start_ns) + suffix;
}

bool ParseNumber(std::string_view digits, uint64_t* value) {
  // Leading zeros are refused to keep one spelling per number; a value beyond 64 bits fails
  // through the conversion's error.
  if (digits.empty() || (digits.size() > 1 && digits[0] == '0')) return false;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), *value);
  return error == std::errc() && end == digits.data() + digits.size();
}

// "<host>-<pid>-<start>": the host may hold "-", the two numbers may not.
std::optional<ProcessName> ParseQualified(std::string_view name, std::string_view prefix,
                                          std::string_view suffix) {
  // The length test comes first so that the prefix and suffix cannot overlap and the subtraction
  // below cannot wrap.
  if (name.size() <= prefix.size() + suffix.size() || name.substr(0, prefix.size()) != prefix ||
      name.substr(name.size() - suffix.size()) != suffix) {
    return std::nullopt;
  }
  std::string_view rest = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  // Splitting from the right leaves dashes to the host: "my-node-42-1000" gives start 1000, pid 42
  // and host "my-node".
  const std::string_view::size_type start_dash = rest.rfind('-');
  if (start_dash == std::string_view::npos) return std::nullopt;
  const std::string_view::size_type pid_dash = rest.rfind('-', start_dash - 1);
  // With start_dash 0 the search above began at a wrapped position, so its result is discarded
  // here; pid_dash 0 would mean an empty host.
  if (start_dash == 0 || pid_dash == std::string_view::npos || pid_dash == 0) return std::nullopt;
  ProcessName process;
  if (!ParseNumber(rest.substr(start_dash + 1), &process.start_ns) ||
      !ParseNumber(rest.substr(pid_dash + 1, start_dash - pid_dash - 1), &process.pid)) {
    return std::nullopt;
  }
  process.host = std::string(rest.substr(0, pid_dash));
  if (SafeHost(process.host) != process.host) return std::nullopt;
  return process;
}

}  // namespace

std::string SafeHost(std::string_view host) {
  // A placeholder keeps the host part from being empty, which the parser would refuse.
  if (host.empty()) return "host";
  std::string safe(host);
  for (char& c : safe) {
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '.' || c == '-';
    if (!kept) c = '_';
  }
  return safe;
}

std::string ProcessDirectoryName(const ProcessName& process) {
  return Qualified(kProcessDirectoryPrefix, process, "");
}

std::string ManifestFileName(const ProcessName& process) {
  return Qualified(kManifestPrefix, process, kManifestSuffix);
}

std::optional<ProcessName> ParseProcessDirectoryName(std::string_view name) {
  return ParseQualified(name, kProcessDirectoryPrefix, "");
}

std::optional<ProcessName> ParseManifestFileName(std::string_view name) {
  return ParseQualified(name, kManifestPrefix, kManifestSuffix);
}

}  // namespace run_layout
}  // namespace tuskel
