// Hostile and odd inputs to tuskel report and tuskel kernels, one row each: FIFOs,
// devices and symbolic link loops named like inputs, huge sparse files, and names that
// carry terminal control sequences, bytes that are not UTF-8, or spreadsheet formulas.
// Each gives a clear error or a correct listing, never a hang: every run has a time
// limit, and a run that hits it fails the row.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/elf_builder.h"
#include "tests/support/json.h"
#include "tests/support/process.h"
#include "tests/support/tools_data.h"

namespace tuskel {
namespace test {
namespace {

namespace fs = std::filesystem;

const char kEsc[] = "\x1b[2J\x1b]0;title\x07";  // clears the screen, sets the title
// The byte after \xc3 is "(", which is no continuation byte, so the sequence is cut and "(" itself
// remains an ordinary character. Text output is expected to show the three bad bytes as
// \xff\xfe\xc3, and JSON and SQLite to hold three U+FFFD before the "(".
const char kNotUtf8[] = "bad\xff\xfe\xc3(";     // two stray bytes, a cut sequence

// Whether text is well-formed UTF-8 (no overlong forms, surrogates or values past
// U+10FFFF), decoded code point by code point.
bool IsUtf8(const std::string& text) {
  for (size_t i = 0; i < text.size();) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    // The top bits of the first byte give the length of the sequence. A continuation byte in this
    // place, or a byte from 0xf8 up, fits no pattern and gives 0.
    size_t n = lead < 0x80         ? 1
               : (lead >> 5) == 6  ? 2
               : (lead >> 4) == 14 ? 3
               : (lead >> 3) == 30 ? 4
                                   : 0;
    // The length check comes before the loop that reads the following bytes, so a sequence cut off
    // by the end of the text is refused without reading past it.
    if (n == 0 || i + n > text.size()) return false;
    // The mask keeps the payload bits of the first byte: 0x1f for two bytes, 0x0f for three and
    // 0x07 for four.
    uint32_t cp = n == 1 ? lead : lead & (0x7f >> n);
    for (size_t k = 1; k < n; ++k) {
      const unsigned char c = static_cast<unsigned char>(text[i + k]);
      if ((c & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3f);
    }
    // The smallest code point that needs each length, indexed by n. An overlong form decodes to
    // less than that: c0 80 gives 0, below the 0x80 that two bytes start at.
    const uint32_t min[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < min[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += n;
  }
  return true;
}

// The device binary's bytes with kernels of the given symbol names.
std::string DeviceBinary(const std::vector<std::string>& names) {
  // Builds a small ELF image in which only the symbol names vary. The names go in as raw bytes, so
  // they may hold control characters or broken UTF-8.
  ElfImage image;
  Section text;
  text.name = ".text";
  text.flags = kShfAlloc;
  text.addr = 0x1000;
  text.data = std::vector<uint8_t>(32, 0xCC);
  image.Add(text);
  std::vector<Symbol> symbols;
  for (const auto& name : names) {
    Symbol s;
    s.name = name;
    symbols.push_back(s);
  }
  image.AddSymbols(symbols);
  std::vector<uint8_t> bytes = image.Build();
  // Built from the range of bytes and not from a C string, because an ELF image contains zero
  // bytes that would end it early.
  return std::string(bytes.begin(), bytes.end());
}

// Extends an empty file with truncate, which writes no data, so a file of 100 GiB takes next to no
// disk space on a file system with sparse files. A failed assertion leaves only this function, and
// the calling row goes on.
void Sparse(const std::string& path, uint64_t size) {
  WriteText(path, "");
  ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(size)), 0) << path;
}

// One row of a table for RunCases. make is called only when its row runs: it puts the inputs into
// that row's fresh directory and returns the arguments without the program's name. Whatever a make
// function captures by reference must live until RunCases returns.
struct Case {
  const char* what;
  std::function<std::vector<std::string>(const fs::path& dir)> make;  // the arguments
  int status;
  std::vector<std::string> out_parts;  // each in the standard output
  // An empty string demands an empty standard error, so a warning that a row does not expect fails
  // it.
  std::string err;                     // the standard error exactly, "{dir}" for the directory
  bool json = false;                   // the standard output is a JSON document
};

// Searches from the start again after each replacement, so dir must not contain "{dir}" itself, or
// the loop would not end.
std::string Replace(std::string text, const std::string& dir) {
  for (size_t at = text.find("{dir}"); at != std::string::npos; at = text.find("{dir}")) {
    text.replace(at, 5, dir);
  }
  return text;
}

void RunCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::vector<std::string> args = c.make(dir.path());
    // A run that blocks is killed and fails the row instead of the whole suite.
    args.insert(args.begin(), {"timeout", "-s", "KILL", "10", BinPath("tuskel")});
    RunResult r = Run(args);
    // A run past the limit shows up in one of two ways: timeout dies of the signal as well, or it
    // exits with 128 + 9 = 137. The remaining checks are skipped then, as they would only add
    // noise about partial output, and the next row still runs.
    if (r.term_signal != 0 || r.exit_code == 137) {
      ADD_FAILURE() << "the run hung and was killed";
      continue;
    }
    EXPECT_TRUE(r.Exited(c.status)) << r.exit_code << "\n" << r.err;
    for (const auto& part : c.out_parts) {
      EXPECT_NE(r.out.find(Replace(part, dir.path())), std::string::npos) << part << "\n" << r.out;
    }
    EXPECT_EQ(r.err, Replace(c.err, dir.path()));
    // Checked for every row, so no case can let a raw escape through, whatever its expected parts
    // look for.
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << "a raw ESC reached the terminal";
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << "a raw ESC reached the terminal";
    EXPECT_TRUE(IsUtf8(r.err));
    // Only JSON rows need standard output to be UTF-8 and to parse. Looking for parts of the text
    // alone would miss a document that is broken elsewhere.
    if (c.json) {
      EXPECT_TRUE(IsUtf8(r.out)) << r.out;
      EXPECT_NO_THROW(JsonParser::Parse(r.out)) << r.out;
    }
  }
}

std::vector<std::string> Report(const fs::path& dir, std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"report", dir.string()};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

TEST(HostileInputs, Report) {
  RunCases({
      {"a FIFO named like a result file",
       [](const fs::path& d) {
         WriteResult(d / "good_0.bin", {{0, 5}});
         // Opening a FIFO to read blocks until somebody opens it to write, and nobody does here.
         // The good file beside it must still be listed with status 0, and the odd one is only
         // named on standard error. Most rows of this table follow that pattern.
         EXPECT_EQ(mkfifo((d / "k_0.bin").c_str(), 0600), 0);
         return Report(d, {"--csv"});
       },
       0,
       {"good,0,good_0.bin,16777216,1,5,5"},
       "tuskel report: k_0.bin: not a regular file\n"},
      {"a FIFO as the data directory",
       [](const fs::path& d) {
         // Here the FIFO is the whole input, so nothing is left to report and the status is 1.
         EXPECT_EQ(mkfifo((d / "run").c_str(), 0600), 0);
         return Report(d / "run");
       },
       1,
       {},
       "tuskel report: {dir}/run: not a directory\n"},
      {"a device named like a result file",
       [](const fs::path& d) {
         WriteResult(d / "good_0.bin", {{0, 5}});
         // Reading /dev/zero never comes to an end. The type has to be judged by what the link
         // leads to, not by the link.
         fs::create_symlink("/dev/zero", d / "z_0.bin");
         return Report(d, {"--csv"});
       },
       0,
       {"good,0,good_0.bin"},
       "tuskel report: z_0.bin: not a regular file\n"},
      {"a symbolic link loop named like a result file",
       [](const fs::path& d) {
         WriteResult(d / "good_0.bin", {{0, 5}});
         // The link's target is its own name, so following it fails with ELOOP, whose text ends
         // the expected message.
         fs::create_symlink("loop_0.bin", d / "loop_0.bin");
         return Report(d, {"--csv"});
       },
       0,
       {"good,0,good_0.bin"},
       "tuskel report: loop_0.bin: cannot read: Too many levels of symbolic links\n"},
      {"a 100 GiB sparse file named like a result file",
       [](const fs::path& d) {
         WriteResult(d / "good_0.bin", {{0, 5}});
         // 100 << 30 is the 107374182400 of the message. The size has to be compared before
         // reading, or the run would hit the time limit.
         Sparse(d / "big_0.bin", uint64_t{100} << 30);
         return Report(d, {"--csv"});
       },
       0,
       {"good,0,good_0.bin"},
       "tuskel report: big_0.bin: size 107374182400 bytes, expected 16777216\n"},
      {"terminal control sequences in a kernel name, as a table",
       [](const fs::path& d) {
         // The kernel's name is taken from the file's name, so the sequences reach two columns,
         // and both have to be escaped.
         WriteResult(d / (std::string(kEsc) + "k_0.bin"), {{0, 5}});
         return Report(d);
       },
       0,
       {"\\x1b[2J\\x1b]0;title\\x07k  ", "\\x1b[2J\\x1b]0;title\\x07k_0.bin"},
       ""},
      {"a kernel name that is not UTF-8, as a table",
       [](const fs::path& d) {
         WriteResult(d / (std::string(kNotUtf8) + "_0.bin"), {{0, 5}});
         return Report(d);
       },
       0,
       {"bad\\xff\\xfe\\xc3(  "},
       ""},
      {"DEL and the last C1 control in a kernel name, as a table",
       [](const fs::path& d) {
         // c2 9f is U+009F, a control character although it is valid UTF-8, so its two bytes are
         // escaped one by one. c2 a0 directly after it must come through unchanged.
         WriteResult(d / "del\x7f\xc2\x9f\xc2\xa0k_0.bin", {{0, 5}});
         return Report(d);
       },
       0,
       {"del\\x7f\\xc2\\x9f\xc2\xa0k  "},  // U+00A0 is no control
       ""},
      {"a backslash and a newline in a kernel name, as a table",
       [](const fs::path& d) {
         // The name holds the four characters \x1b as plain text and then a real newline. Doubling
         // the backslash keeps that text distinct from an escaped ESC byte.
         WriteResult(d / "a\\x1b\nb_0.bin", {{0, 5}});
         return Report(d);
       },
       0,
       {"a\\\\x1b\\x0ab  "},  // unlike a real ESC
       ""},
      {"control sequences and bytes that are not UTF-8, as JSON",
       [](const fs::path& d) {
         WriteResult(d / (std::string(kEsc) + "k_0.bin"), {{0, 5}});
         WriteResult(d / (std::string(kNotUtf8) + "_0.bin"), {{0, 6}});
         return Report(d, {"--json"});
       },
       0,
       {"\"name\": \"\\u001b[2J\\u001b]0;title\\u0007k\"",
        "\"name\": \"bad\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd(\""},
       "",
       true},
      {"a FIFO named like a manifest",
       [](const fs::path& d) {
         WriteResult(d / "good_0.bin", {{0, 5}});
         EXPECT_EQ(mkfifo((d / "manifest-h-1-2.jsonl").c_str(), 0600), 0);
         return Report(d, {"--csv"});
       },
       0,
       {"good,0,good_0.bin,16777216,1,5,5"},
       "tuskel report: manifest-h-1-2.jsonl: not a regular file\n"},
      {"a manifest of lines that are not JSON, and one cut off",
       [](const fs::path& d) {
         WriteResult(d / "good_0.bin", {{0, 5}});
         WriteText(d / "manifest-h-1-2.jsonl",
                   std::string("\x7f"
                               "ELF\x01\n{\"type\":\"end\"}\n{\"type\":\"file\",\"fi"));
         return Report(d, {"--csv"});
       },
       0,
       {"\ngood,0,good_0.bin,16777216,1,5,5,{dir},0,0,1,{dir},,\n"},
       "tuskel report: manifest-h-1-2.jsonl: 2 lines not understood and left out (first: line "
       "1: unexpected character at offset 0)\n"},
      {"control sequences and bytes that are not UTF-8 in a manifest, as a table",
       [](const fs::path& d) {
         WriteResult(d / "k_0.bin", {{0, 5}});
         WriteText(d / "manifest-h-1-2.jsonl",
                   std::string("{\"type\":\"process\",\"host\":\"\\u001b[2Jh\",\"pid\":1,"
                               "\"command_line\":[\"") +
                       kNotUtf8 +
                       "\"],\"ranks\":{\"PMI_RANK\":\"3\"}}\n{\"type\":\"file\",\"file\":"
                       "\"k_0.bin\",\"kernel\":\"k\",\"stream\":\"\\u009b31m\",\"launches\":1}\n");
         return Report(d);
       },
       0,
       {"rank 3 on \\x1b[2Jh pid 1", "bad\\xff\\xfe\\xc3(", "\\xc2\\x9b31m"},
       ""},
      {"a file name that is not UTF-8, and its manifest's line",
       [](const fs::path& d) {
         WriteResult(d / (std::string(kNotUtf8) + "_0.bin"), {{0, 5}});
         // The manifest spells the file's name with U+FFFD where the name on disk has the raw
         // bytes. The two must still be matched: launch index 41 and stream 0x9 occur only in this
         // line, and the CSV row has to end with them.
         WriteText(
             d / "manifest-h-1-2.jsonl",
             "{\"type\":\"file\",\"file\":\"bad\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd(_0."
             "bin\",\"kernel\":\"k\",\"launch_index\":41,\"stream\":\"0x9\",\"launches\":1}\n");
         return Report(d, {"--csv"});
       },
       0,
       {",41,0x9\n"},
       ""},
      {"the same manifest as JSON",
       [](const fs::path& d) {
         WriteResult(d / "k_0.bin", {{0, 5}});
         WriteText(d / "manifest-h-1-2.jsonl",
                   std::string("{\"type\":\"process\",\"host\":\"\\u001b[2J") + kNotUtf8 +
                       "\",\"pid\":1}\n");
         return Report(d, {"--json"});
       },
       0,
       {"\"host\": \"\\u001b[2Jbad\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd(\""},
       "",
       true},
      {"a link named like a process directory",
       [](const fs::path& d) {
         fs::create_directory(d / "elsewhere");
         WriteResult(d / "elsewhere" / "other_0.bin", {{0, 9}});
         fs::create_directory(d / "run");
         WriteResult(d / "run" / "good_0.bin", {{0, 5}});
         // The link leads to a directory with a valid result file, so following it would add
         // other_0.bin to the report. It must be listed among the other files instead, and nothing
         // counts as left out.
         fs::create_directory_symlink(d / "elsewhere", d / "run" / "process-h-1-2");
         return Report(d / "run", {"--json"});
       },
       0,
       {"\"other_files\": [\"process-h-1-2\"]", "\"left_out_total\": 0"},
       "",
       true},
      {"names a spreadsheet would run as formulas, as CSV",
       [](const fs::path& d) {
         // Spreadsheets take a cell that starts with =, +, - or @ for a formula, and a leading
         // apostrophe turns it into text. The kernel and file columns both need it. In plain=1 the
         // sign is not the first character, so that name stays as it is.
         WriteResult(d / "=HYPERLINK(\"x\")_0.bin", {{0, 4}});
         WriteResult(d / "+1_0.bin", {{0, 3}});
         WriteResult(d / "-1_0.bin", {{0, 2}});
         WriteResult(d / "@SUM(A1)_0.bin", {{0, 1}});
         WriteResult(d / "plain=1_0.bin", {{0, 1}});
         return Report(d, {"--csv"});
       },
       0,
       {"\n\"'=HYPERLINK(\"\"x\"\")\",0,\"'=HYPERLINK(\"\"x\"\")_0.bin\",",
        "\n\"'+1\",0,\"'+1_0.bin\",", "\n\"'-1\",0,\"'-1_0.bin\",",
        "\n\"'@SUM(A1)\",0,\"'@SUM(A1)_0.bin\",", "\nplain=1,0,plain=1_0.bin,"},
       ""},
  });
}

TEST(HostileInputs, Kernels) {
  const std::string demo = DemoKernels();
  // Puts the odd file before the demo's device binary, so finding the demo's kernels in the output
  // proves that the command went on after the failure. Unlike in report, a file that cannot be
  // read makes the status 1.
  auto kernels = [demo](const std::string& file, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"kernels"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), {file, demo});
    return args;
  };
  const std::string listed = demo + ": 5 kernels";
  RunCases({
      {"a FIFO",
       [&](const fs::path& d) {
         EXPECT_EQ(mkfifo((d / "k.o").c_str(), 0600), 0);
         return kernels(d / "k.o");
       },
       1,
       {listed},
       "tuskel kernels: {dir}/k.o: not a regular file\n"},
      {"a device",
       [&](const fs::path&) { return kernels("/dev/zero"); },
       1,
       {listed},
       "tuskel kernels: /dev/zero: not a regular file\n"},
      {"a 100 GiB sparse file",
       [&](const fs::path& d) {
         Sparse(d / "huge.o", uint64_t{100} << 30);
         return kernels(d / "huge.o");
       },
       1,
       {listed},
       "tuskel kernels: {dir}/huge.o: too large: 107374182400 bytes, at most 1073741824\n"},
      {"an 8 GiB sparse file",
       [&](const fs::path& d) {
         // With --json the error appears twice, in the document and on standard error, and the
         // demo's kernels still follow in the same document.
         Sparse(d / "big.o", uint64_t{8} << 30);
         return kernels(d / "big.o", {"--json"});
       },
       1,
       {"\"error\": \"too large: 8589934592 bytes, at most 1073741824\"",
        "\"name\": \"matmul_tile_1\""},
       "tuskel kernels: {dir}/big.o: too large: 8589934592 bytes, at most 1073741824\n",
       true},
      {"a file one byte over the limit",
       [&](const fs::path& d) {
         // The limit is 1 << 30 = 1073741824 bytes, and this file is the smallest that exceeds it.
         Sparse(d / "over.o", (uint64_t{1} << 30) + 1);
         return kernels(d / "over.o");
       },
       1,
       {listed},
       "tuskel kernels: {dir}/over.o: too large: 1073741825 bytes, at most 1073741824\n"},
      {"symbol names with control sequences and bytes that are not UTF-8, as a table",
       [&](const fs::path& d) {
         // The first symbol is listed as a kernel without its _mix_ai_aic ending, next to the full
         // symbol, so the escapes must appear in both columns. The second has no such ending, and
         // its two columns are equal.
         WriteText(d / "evil.o", DeviceBinary({std::string(kEsc) + "k_mix_ai_aic", kNotUtf8}));
         return kernels(d / "evil.o");
       },
       0,
       {": 2 kernels", "\\x1b[2J\\x1b]0;title\\x07k  \\x1b[2J\\x1b]0;title\\x07k_mix_ai_aic  ",
        "\n  bad\\xff\\xfe\\xc3(          bad\\xff\\xfe\\xc3(                     0x00000000",
        listed},
       ""},
      {"the same names as JSON",
       [&](const fs::path& d) {
         WriteText(d / "evil.o", DeviceBinary({std::string(kEsc) + "k_mix_ai_aic", kNotUtf8}));
         return kernels(d / "evil.o", {"--json"});
       },
       0,
       {"\"name\": \"\\u001b[2J\\u001b]0;title\\u0007k\"",
        "\"symbol\": \"bad\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd(\""},
       "",
       true},
  });
}

TEST(HostileInputs, SqliteStoresNamesAsUtf8) {
  TempDir dir;
  WriteResult(fs::path(dir.path()) / (std::string(kNotUtf8) + "_0.bin"), {{0, 5}});
  const std::string database = dir.path() + "/out.sqlite";
  RunResult r = Tuskel("report", {dir.path(), "--sqlite", database});
  ASSERT_TRUE(r.Exited(0)) << r.err;
  sqlite3* db = nullptr;
  // Opened read-only so that a database the command did not write is an error here and is not
  // created empty.
  ASSERT_EQ(sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT kernel, file FROM launches", -1, &s, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
  // The text belongs to the statement and lasts only until it is stepped or finalized, so it is
  // copied into a string first.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, 0))),
            "bad\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd(");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, 1))),
            "bad\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd(_0.bin");
  // The statement has to go before the connection: sqlite3_close refuses to close while one is
  // still open.
  sqlite3_finalize(s);
  sqlite3_close(db);
}

}  // namespace
}  // namespace test
}  // namespace tuskel
