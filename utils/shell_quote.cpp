/*
 * Quotes text for a POSIX shell and splits shell text into words. The splitter is a single pass
 * that gathers one word at a time, with quoted and unquoted pieces adding to the same word until a
 * blank ends it. Requoting chains the two: split first, then quote each word, so "$" or "*" in the
 * input reaches the shell as a plain character.
 */
#include "utils/shell_quote.h"

#include <algorithm>
#include <cstring>

namespace tuskel {
namespace utils {

std::string ShellQuote(const std::string& text) {
  std::string quoted;
  quoted.reserve(text.size() + 2);
  quoted.push_back('\'');
  for (char c : text) {
    if (c == '\'') {
      // Close the quotes, add an escaped quote, reopen.
      quoted.append("'\\''");
    } else {
      quoted.push_back(c);
    }
  }
  quoted.push_back('\'');
  return quoted;
}

std::string ShellWordToCopy(const std::string& text) {
  // Empty text is never plain: unquoted, it would vanish from the command instead of standing as
  // an empty word.
  const bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::strchr("_@%+=:,./-", c) != nullptr;
  });
  return plain ? text : ShellQuote(text);
}

namespace {

bool EndsWord(char c) { return c == ' ' || c == '\t' || c == '\n'; }
bool EscapableInDoubleQuotes(char c) { return c == '$' || c == '`' || c == '"' || c == '\\'; }

}  // namespace

std::optional<std::vector<std::string>> SplitShellWords(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  // Quotes make a word even when they hold nothing.
  bool in_word = false;
  const size_t size = text.size();
  for (size_t i = 0; i < size; ++i) {
    const char c = text[i];
    if (EndsWord(c)) {
      // The flag, not the word's length, decides: a run of blanks adds nothing, while '' adds an
      // empty word.
      if (in_word) words.push_back(word);
      word.clear();
      in_word = false;
    } else if (c == '\\') {
      // A backslash at the very end has nothing to escape and is kept as a character.
      if (i + 1 == size) {
        word.push_back(c);
        in_word = true;
      } else if (text[++i] != '\n') {
        // The condition above already stepped onto the escaped character. When that is a line end,
        // both are dropped and the word goes on, so an "a" and a "b" split this way join as "ab".
        word.push_back(text[i]);
        in_word = true;
      }
    } else if (c == '\'') {
      const size_t close = text.find('\'', i + 1);
      if (close == std::string::npos) return std::nullopt;
      // The word stays open after the closing quote: a'b c'd is the one word "ab cd".
      word.append(text, i + 1, close - i - 1);
      i = close;
      in_word = true;
    } else if (c == '"') {
      in_word = true;
      for (++i;; ++i) {
        if (i >= size) return std::nullopt;
        if (text[i] == '"') break;
        if (text[i] == '\\' && i + 1 < size) {
          if (text[i + 1] == '\n') {
            ++i;
            continue;
          }
          // Steps onto the escaped character so that only it is stored. Before any other character
          // the backslash itself is stored, and the next turn takes that character: "\a" keeps
          // both.
          if (EscapableInDoubleQuotes(text[i + 1])) ++i;
        }
        word.push_back(text[i]);
      }
    } else {
      word.push_back(c);
      in_word = true;
    }
  }
  if (in_word) words.push_back(word);
  return words;
}

std::optional<std::string> ShellQuoteWords(const std::string& text) {
  const std::optional<std::vector<std::string>> words = SplitShellWords(text);
  if (!words) return std::nullopt;
  std::string joined;
  for (const std::string& word : *words) {
    // Testing for an empty result is enough to find the first word, since even an empty word is
    // quoted to two characters.
    if (!joined.empty()) joined.push_back(' ');
    joined.append(ShellQuote(word));
  }
  return joined;
}

}  // namespace utils
}  // namespace tuskel
