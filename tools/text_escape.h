// How text that comes from outside (file names, kernel and symbol names, directories)
// is written in each output, so that no name can garble a terminal, break a JSON
// reader or run as a spreadsheet formula.
#pragma once

#include <string>

namespace tuskel {
namespace cli {

// The text for a person (terminal tables, error lines, the HTML page): valid UTF-8 is
// kept, except that control characters (C0, DEL, C1) and bytes that are not valid UTF-8
// are written as \xNN, and a backslash is doubled, so that what is shown is unambiguous.
std::string ShownText(const std::string& text);

// The text as valid UTF-8 for machine readers (JSON, SQLite): each byte that is not part
// of a valid UTF-8 sequence becomes U+FFFD; valid UTF-8 passes unchanged.
std::string Utf8Text(const std::string& text);

// The text as a JSON string literal, quotes included: Utf8Text with JSON's escapes.
std::string JsonString(const std::string& text);

// The text as one CSV cell: quoted when it holds a comma, quote or line break, and,
// when it begins with =, +, - or @ (or a tab or carriage return), quoted with a single
// quote in front, so that a spreadsheet shows it as text and does not run it as a
// formula. Other bytes are kept as they are.
std::string CsvField(const std::string& text);

// Columns of ShownText count as this many characters on a terminal: UTF-8 sequences
// count once.
size_t ShownWidth(const std::string& shown);

}  // namespace cli
}  // namespace tuskel
