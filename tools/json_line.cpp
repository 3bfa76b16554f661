/*
 * Reads one JSON text by recursive descent: Value looks at the next character and hands over to
 * Object, Array, String, Integer or Word, and Object and Array call Value again for what they
 * hold. They all advance the shared offset pos_, which never passes the end of s_, and fill the
 * caller's JsonValue in place. A failing method records a message through Fail and returns false,
 * which its callers pass up at once, so pos_ still marks where reading stopped when Parse builds
 * the error text.
 */
#include "tools/json_line.h"

#include <set>

namespace tuskel {
namespace cli {
namespace {

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  bool Parse(JsonValue* value, std::string* error) {
    if (!Value(value, 0)) {
      *error = error_ + " at offset " + std::to_string(pos_);
      return false;
    }
    Space();
    if (pos_ != s_.size()) {
      *error = "text after the value at offset " + std::to_string(pos_);
      return false;
    }
    return true;
  }

 private:
  bool Fail(const char* what) {
    if (error_.empty()) error_ = what;
    return false;
  }
  void Space() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\r' || s_[pos_] == '\n')) {
      ++pos_;
    }
  }
  // When c does not follow, nothing but white space is consumed, so a comma or a closing bracket
  // can be tried and something else read in its place.
  bool Next(char c) {
    Space();
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool Word(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return Fail("unexpected character");
    pos_ += word.size();
    return true;
  }

  bool Hex4(uint32_t* code) {
    // pos_ is never beyond the size, so this unsigned subtraction cannot wrap.
    if (s_.size() - pos_ < 4) return Fail("cut \\u escape");
    *code = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = s_[pos_++];
      const int digit = c >= '0' && c <= '9'   ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                               : -1;
      if (digit < 0) return Fail("bad \\u escape");
      *code = *code * 16 + static_cast<uint32_t>(digit);
    }
    return true;
  }

  static void AppendUtf8(uint32_t code, std::string* out) {
    if (code < 0x80) {
      *out += static_cast<char>(code);
    } else if (code < 0x800) {
      *out += static_cast<char>(0xc0 | (code >> 6));
      *out += static_cast<char>(0x80 | (code & 0x3f));
    } else if (code < 0x10000) {
      *out += static_cast<char>(0xe0 | (code >> 12));
      *out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
      *out += static_cast<char>(0x80 | (code & 0x3f));
    } else {
      *out += static_cast<char>(0xf0 | (code >> 18));
      *out += static_cast<char>(0x80 | ((code >> 12) & 0x3f));
      *out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
      *out += static_cast<char>(0x80 | (code & 0x3f));
    }
  }

  bool Escape(std::string* out) {
    if (pos_ >= s_.size()) return Fail("cut escape");
    const char e = s_[pos_++];
    switch (e) {
      case '"':
      case '\\':
      case '/':
        *out += e;
        return true;
      case 'b':
        *out += '\b';
        return true;
      case 'f':
        *out += '\f';
        return true;
      case 'n':
        *out += '\n';
        return true;
      case 'r':
        *out += '\r';
        return true;
      case 't':
        *out += '\t';
        return true;
      case 'u':
        break;
      default:
        return Fail("bad escape");
    }
    uint32_t code = 0;
    if (!Hex4(&code)) return false;
    if (code >= 0xdc00 && code <= 0xdfff) return Fail("lone low surrogate");
    if (code >= 0xd800 && code <= 0xdbff) {
      uint32_t low = 0;
      if (s_.substr(pos_, 2) != "\\u") return Fail("lone high surrogate");
      pos_ += 2;
      if (!Hex4(&low)) return false;
      if (low < 0xdc00 || low > 0xdfff) return Fail("lone high surrogate");
      code = 0x10000 + ((code - 0xd800) << 10) + (low - 0xdc00);
    }
    AppendUtf8(code, out);
    return true;
  }

  bool String(std::string* out) {
    if (!Next('"')) return Fail("expected a string");
    while (true) {
      if (pos_ >= s_.size()) return Fail("cut string");
      const char c = s_[pos_++];
      if (c == '"') return true;
      // Without the cast, bytes from 0x80 up would be negative where char is signed and be refused
      // as control characters.
      if (static_cast<unsigned char>(c) < 0x20) return Fail("control character in a string");
      if (c != '\\') {
        *out += c;
      } else if (!Escape(out)) {
        return false;
      }
    }
  }

  bool Integer(uint64_t* value) {
    const size_t start = pos_;
    *value = 0;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') {
      const uint64_t digit = static_cast<uint64_t>(s_[pos_] - '0');
      // Tested before multiplying, so the value cannot wrap. After 1844674407370955161 a digit 5
      // gives exactly 2^64 - 1 and passes, as (UINT64_MAX - 5) / 10 is that same number; for a
      // digit 6 the quotient is one less and the integer is refused.
      if (*value > (UINT64_MAX - digit) / 10) return Fail("integer beyond 64 bits");
      *value = *value * 10 + digit;
      ++pos_;
    }
    if (pos_ - start > 1 && s_[start] == '0') return Fail("integer with a leading zero");
    if (pos_ < s_.size() && (s_[pos_] == '.' || s_[pos_] == 'e' || s_[pos_] == 'E')) {
      return Fail("not an integer");
    }
    return true;
  }

  bool Object(JsonValue* value, unsigned depth) {
    value->type = JsonValue::Type::kObject;
    if (Next('}')) return true;
    std::set<std::string> keys;  // a line may hold many: no quadratic search
    do {
      std::string key;
      // A key must follow a comma, so {"a":1,} fails here with "expected a string".
      if (!String(&key)) return false;
      if (!keys.insert(key).second) return Fail("duplicate key");
      if (!Next(':')) return Fail("expected ':'");
      value->members.emplace_back(std::move(key), JsonValue());
      // The pointer into members stays good during the call, as the nested Value adds only to the
      // new member's own vectors.
      if (!Value(&value->members.back().second, depth + 1)) return false;
    } while (Next(','));
    return Next('}') || Fail("expected ',' or '}'");
  }

  bool Array(JsonValue* value, unsigned depth) {
    value->type = JsonValue::Type::kArray;
    if (Next(']')) return true;
    do {
      value->items.emplace_back();
      if (!Value(&value->items.back(), depth + 1)) return false;
    } while (Next(','));
    return Next(']') || Fail("expected ',' or ']'");
  }

  bool Value(JsonValue* value, unsigned depth) {
    // The outermost value has depth 0, so with kMaxDepth at 8, seven arrays around a number parse
    // and eight do not. The limit also bounds the recursion and with it the stack.
    if (depth >= kMaxDepth) return Fail("nested too deeply");
    Space();
    if (pos_ >= s_.size()) return Fail("expected a value");
    const char c = s_[pos_];
    if (c == '{') {
      ++pos_;
      return Object(value, depth);
    }
    if (c == '[') {
      ++pos_;
      return Array(value, depth);
    }
    if (c == '"') {
      value->type = JsonValue::Type::kString;
      return String(&value->text);
    }
    if (c >= '0' && c <= '9') {
      value->type = JsonValue::Type::kInteger;
      return Integer(&value->integer);
    }
    if (c == 't' || c == 'f') {
      value->type = JsonValue::Type::kBool;
      value->boolean = c == 't';
      return Word(c == 't' ? "true" : "false");
    }
    // No type is set here: the value comes in fresh, and its default type is kNull.
    if (c == 'n') return Word("null");
    return Fail(c == '-' ? "negative number" : "unexpected character");
  }

  std::string_view s_;
  size_t pos_ = 0;
  std::string error_;
};

}  // namespace

const JsonValue* JsonValue::Find(std::string_view key) const {
  for (const auto& [name, member] : members) {
    if (name == key) return &member;
  }
  return nullptr;
}

// On failure *value keeps whatever was read before the error, so it is meant for use only after
// true.
bool ParseJsonLine(std::string_view line, JsonValue* value, std::string* error) {
  *value = JsonValue();
  return Parser(line).Parse(value, error);
}

}  // namespace cli
}  // namespace tuskel
