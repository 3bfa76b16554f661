// A small JSON reader for checking the documents that tuskel writes: objects, arrays,
// strings, numbers (kept as their text, so 128-bit sums stay exact), true, false, null.
// A malformed document throws.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace tuskel {
namespace test {

// A tagged value: type says which of the other fields holds the content, and the rest keep their
// defaults. The checked accessors throw on a wrong type or a missing element, so a test stops at
// the first wrong assumption about a document.
struct Json {
  enum Type { kNull, kBool, kNumber, kString, kArray, kObject } type = kNull;
  bool boolean = false;
  std::string text;  // a string's value or a number's digits
  std::vector<Json> items;
  std::map<std::string, Json> members;

  const Json& operator[](const std::string& key) const {
    auto it = members.find(key);
    if (type != kObject || it == members.end()) throw std::out_of_range("no member " + key);
    return it->second;
  }
  const Json& operator[](size_t i) const {
    if (type != kArray || i >= items.size()) throw std::out_of_range("no item");
    return items[i];
  }
  // Scalars have no members, so their size is 0.
  size_t size() const { return type == kArray ? items.size() : members.size(); }
  bool Has(const std::string& key) const { return type == kObject && members.count(key) > 0; }
  // Converts on demand; a number beyond 64 bits makes stoull throw, so compare such sums through
  // text.
  uint64_t U64() const {
    if (type != kNumber) throw std::runtime_error("not a number");
    return std::stoull(text);
  }
  const std::string& Str() const {
    if (type != kString) throw std::runtime_error("not a string");
    return text;
  }
};

// Recursive descent over one string. pos_ is the offset of the next unread character, and the
// helpers share it, so Value can call itself for nested items and continue where the inner call
// stopped.
class JsonParser {
 public:
  static Json Parse(const std::string& text) {
    JsonParser parser(text);
    Json value = parser.Value();
    // Only whitespace may follow the value: "1 2" fails at offset 2.
    parser.Space();
    if (parser.pos_ != text.size()) parser.Fail("trailing text");
    return value;
  }

 private:
  explicit JsonParser(const std::string& text) : s_(text) {}

  [[noreturn]] void Fail(const std::string& what) {
    throw std::runtime_error("JSON: " + what + " at offset " + std::to_string(pos_));
  }
  void Space() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\n' || s_[pos_] == '\t' || s_[pos_] == '\r')) {
      ++pos_;
    }
  }
  void Expect(char c) {
    Space();
    if (pos_ >= s_.size() || s_[pos_] != c) Fail(std::string("expected ") + c);
    ++pos_;
  }
  // Skips whitespace but leaves the character itself unread; the caller advances past it.
  bool Peek(char c) {
    Space();
    return pos_ < s_.size() && s_[pos_] == c;
  }
  // Leaves pos_ alone on a mismatch, so Value can try the next literal at the same place. Near the
  // end compare sees a shorter piece, which does not match.
  bool Word(const char* word) {
    std::string w(word);
    if (s_.compare(pos_, w.size(), w) != 0) return false;
    pos_ += w.size();
    return true;
  }
  std::string String() {
    Expect('"');
    std::string out;
    while (true) {
      if (pos_ >= s_.size()) Fail("unterminated string");
      char c = s_[pos_++];
      if (c == '"') return out;
      // The cast matters where char is signed: bytes of 0x80 and above would be negative and be
      // refused as control characters.
      if (static_cast<unsigned char>(c) < 0x20) Fail("control character in string");
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos_ >= s_.size()) Fail("bad escape");
      char e = s_[pos_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out += e;
          break;
        case 'n':
          out += '\n';
          break;
        case 't':
          out += '\t';
          break;
        case 'r':
          out += '\r';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'u': {
          if (pos_ + 4 > s_.size()) Fail("bad \\u escape");
          unsigned code = static_cast<unsigned>(std::stoul(s_.substr(pos_, 4), nullptr, 16));
          pos_ += 4;
          if (code >= 0x80) Fail("only ASCII \\u escapes are expected");
          out += static_cast<char>(code);
          break;
        }
        default:
          Fail("bad escape");
      }
    }
  }
  Json Value() {
    Space();
    if (pos_ >= s_.size()) Fail("unexpected end");
    Json v;
    char c = s_[pos_];
    if (c == '{') {
      v.type = Json::kObject;
      ++pos_;
      // The empty object is handled first because the loop below demands at least one member.
      if (Peek('}')) {
        ++pos_;
        return v;
      }
      do {
        std::string key = String();
        Expect(':');
        // emplace does not replace an existing key, and its false result turns a repeated key into
        // an error.
        if (!v.members.emplace(key, Value()).second) Fail("duplicate key " + key);
      } while (Peek(',') && ++pos_);
      Expect('}');
    } else if (c == '[') {
      v.type = Json::kArray;
      ++pos_;
      if (Peek(']')) {
        ++pos_;
        return v;
      }
      // ++pos_ consumes the comma and is nonzero, so the loop goes on. After a trailing comma, as
      // in "[1,]", Value meets the bracket and fails.
      do {
        v.items.push_back(Value());
      } while (Peek(',') && ++pos_);
      Expect(']');
    } else if (c == '"') {
      v.type = Json::kString;
      v.text = String();
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      v.type = Json::kNumber;
      // The characters are kept as written, so "-12.5e3" loses nothing to rounding.
      size_t start = pos_;
      if (s_[pos_] == '-') ++pos_;
      while (pos_ < s_.size() &&
             std::string("0123456789.eE+-").find(s_[pos_]) != std::string::npos) {
        ++pos_;
      }
      v.text = s_.substr(start, pos_ - start);
    } else if (Word("true")) {
      v.type = Json::kBool;
      v.boolean = true;
    } else if (Word("false")) {
      v.type = Json::kBool;
    } else if (!Word("null")) {
      Fail("unexpected character");
    }
    return v;
  }

  // A reference, not a copy: the text must outlive the parser. The resulting Json owns its
  // strings.
  const std::string& s_;
  size_t pos_ = 0;
};

}  // namespace test
}  // namespace tuskel
