// Any bytes become a JSON string literal that a strict reader takes, and whose value is
// the text itself wherever the text is valid UTF-8.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/json.h"
#include "utils/json_text.h"

namespace tuskel {
namespace test {
namespace {

std::string Literal(const std::string& text) {
  std::string out;
  utils::AppendJsonString(&out, text);
  return out;
}

TEST(JsonText, EveryTextBecomesAValidLiteral) {
  const struct {
    std::string text;
    std::string literal;
  } kCases[] = {
      {"", "\"\""},
      {"vec_add", "\"vec_add\""},
      {"a\"b\\c/d", "\"a\\\"b\\\\c/d\""},
      {"tab\tline\nret\r", "\"tab\\tline\\nret\\r\""},
      {std::string("nul\0end", 7), "\"nul\\u0000end\""},
      {"\x01\x1f\x7f", "\"\\u0001\\u001f\\u007f\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      // Not UTF-8: a lone continuation byte, a cut sequence, an overlong form, a surrogate
      // and a code point above U+10FFFF each become U+FFFD, byte by byte.
      {"a\x80z", "\"a\xef\xbf\xbdz\""},
      {"\xe2\x82", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
      {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
      {"\xf4\x90\x80\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.literal);
    const std::string literal = Literal(c.text);
    EXPECT_EQ(literal, c.literal);
    EXPECT_EQ(JsonParser::Parse(literal).type, Json::kString);
  }
  // Valid UTF-8 and the escaped characters read back as they were.
  const std::string text = std::string("k\"\\\n\0\xc3\xa9", 7);
  EXPECT_EQ(JsonParser::Parse(Literal(text)).Str(), text);
}

}  // namespace
}  // namespace test
}  // namespace tuskel
