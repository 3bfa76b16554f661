// A strict reader of one JSON text on one line, for the manifests the collector writes:
// objects, arrays, strings (every escape, surrogate pairs joined into UTF-8), integers
// from 0 to 2^64 - 1, true, false and null. Fractions, exponents and negative numbers
// are not part of that format and are refused, as are duplicate keys, a nesting deeper
// than kMaxDepth and anything after the value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tuskel {
namespace cli {

struct JsonValue {
  enum class Type { kNull, kBool, kInteger, kString, kArray, kObject };
  Type type = Type::kNull;
  bool boolean = false;
  uint64_t integer = 0;
  std::string text;  // a string's bytes, escapes resolved
  std::vector<JsonValue> items;
  std::vector<std::pair<std::string, JsonValue>> members;  // in the line's order

  // The member of an object named key, or null when there is none.
  const JsonValue* Find(std::string_view key) const;
};

constexpr unsigned kMaxDepth = 8;

// The value of line; false with the reason and its offset in *error.
bool ParseJsonLine(std::string_view line, JsonValue* value, std::string* error);

}  // namespace cli
}  // namespace tuskel
