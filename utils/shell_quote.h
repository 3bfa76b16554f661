// Turning text into POSIX shell words, so that no character of a path or an option
// that comes from the environment runs as shell syntax.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tuskel {
namespace utils {

// The text as one single-quoted shell word; an embedded ' becomes '\''.
std::string ShellQuote(const std::string& text);

// The text as one shell word for a person to copy: unchanged when every character is one
// that no shell reads as syntax (letters, digits and _ @ % + = : , . / -), else quoted.
std::string ShellWordToCopy(const std::string& text);

// The words of the text as the shell splits them, with nothing expanded: words end at
// spaces, tabs and line ends; single quotes keep every character up to the next single
// quote; within double quotes a backslash escapes only $ ` " \ and the line end; outside
// quotes a backslash keeps the next character, and a backslash before a line end goes
// with it. Every other character, $ ` * ~ ; | & < > ( ) # included, is an ordinary one.
// An unclosed quote gives nullopt.
std::optional<std::vector<std::string>> SplitShellWords(const std::string& text);

// The words of SplitShellWords, each quoted on its own and joined by single spaces; the
// empty string when there are none, nullopt when a quote is not closed.
std::optional<std::string> ShellQuoteWords(const std::string& text);

}  // namespace utils
}  // namespace tuskel
