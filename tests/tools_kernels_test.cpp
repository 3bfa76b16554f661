// tuskel kernels: the demo binary's kernels against its symbol table and against the
// names the collector records for them, and files that the reader refuses.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/json.h"
#include "tests/support/process.h"
#include "tests/support/tools_record.h"
#include "tools/result_files.h"

namespace tuskel {
namespace test {
namespace {

namespace fs = std::filesystem;

// Runs the tuskel binary as a child process and holds its kernel listing against two other
// sources: the symbol table that readelf prints, and the names in the result files of a recorded
// demo run. Cut gives the name expected for a symbol by dropping everything from the last
// "_mix_ai", so "matmul_tile_2_mix_ai_aic" becomes "matmul_tile_2" and a symbol without it stays
// whole. ReadelfKernels builds its rows in the same text form as the test builds them from the
// JSON. The other tests pin the exit codes: 1 when a file is refused, 2 for a usage error.
std::string Cut(const std::string& symbol) {
  size_t at = symbol.rfind("_mix_ai");
  return at == std::string::npos ? symbol : symbol.substr(0, at);
}

// Global function symbols that are not hidden, in table order, as readelf shows them:
// "symbol value size" with the value in decimal.
std::vector<std::string> ReadelfKernels(const std::string& file) {
  RunResult r = tuskel::test::Run({"readelf", "-sW", file});
  EXPECT_TRUE(r.Exited(0)) << r.err;
  std::vector<std::string> kernels;
  // readelf -s can print .dynsym as well, so rows count only from the .symtab title on; otherwise
  // an exported kernel could appear twice.
  bool in_symtab = false;
  for (const auto& line : SplitLines(r.out)) {
    if (line.find("Symbol table '.symtab'") != std::string::npos) in_symtab = true;
    if (!in_symtab) continue;
    std::istringstream in(line);
    std::string num, value, size, type, bind, vis, ndx, name;
    // Titles, blank lines and symbols without a name have fewer than eight fields and drop out
    // here. The column header has eight, but its type field reads "Type", so the next check drops
    // it.
    if (!(in >> num >> value >> size >> type >> bind >> vis >> ndx >> name)) continue;
    if (type != "FUNC" || bind != "GLOBAL" || vis == "HIDDEN") continue;
    // readelf prints the value in hex without a prefix: 0000000000000040 becomes "64". The size is
    // passed on as printed.
    kernels.push_back(name + " " + std::to_string(std::stoull(value, nullptr, 16)) + " " + size);
  }
  return kernels;
}

TEST(Kernels, DemoBinaryListsItsSymbolTableAndTheNamesTheCollectorRecords) {
  RunResult r = tuskel::test::Run({BinPath("tuskel"), "kernels", "--json", DemoKernels()});
  ASSERT_TRUE(r.Exited(0)) << r.err;
  Json doc = JsonParser::Parse(r.out);
  ASSERT_EQ(doc["files"].size(), 1u);
  EXPECT_EQ(doc["files"][0]["file"].Str(), DemoKernels());
  std::vector<std::string> listed;
  std::set<std::string> names;
  for (const auto& k : doc["files"][0]["kernels"].items) {
    listed.push_back(k["symbol"].Str() + " " + k["value"].text + " " + k["size"].text);
    EXPECT_EQ(k["name"].Str(), Cut(k["symbol"].Str()));
    names.insert(k["name"].Str());
  }
  // Comparing vectors checks the order and any repeated row too, not just which symbols are
  // present.
  EXPECT_EQ(listed, ReadelfKernels(DemoKernels()));
  EXPECT_TRUE(names.count("matmul_tile_1")) << r.out;  // cut at "_mix_ai"

  // The demo launches every kernel of its binary once; the result files carry the
  // names under which the collector recorded them.
  TempDir cwd;
  EnvChanges env = PlainEnv();
  std::string preload = PreloadValue();
  // Takes the collector and the one separator before it off the end of the preload value, leaving
  // whatever else was preloaded. This relies on the collector standing last. When it is the whole
  // value, the subtraction would wrap below zero and substr would return the full string, hence
  // the check.
  if (preload != CollectorLibrary()) {
    env["LD_PRELOAD"] = preload.substr(0, preload.size() - CollectorLibrary().size() - 1);
  }
  RunResult record =
      tuskel::test::Run({BinPath("tuskel"), "record", "--tool", "poc", "--rewriter",
                         StandInDir() + "/llvm-bolt", "-o", "run", "--", BinPath("tuskel-demo")},
                        {env, cwd.path(), ""});
  ASSERT_TRUE(record.Exited(0)) << record.err;
  std::set<std::string> recorded;
  for (const auto& e : fs::directory_iterator(OnlyProcessDirectory(cwd.path() + "/run"))) {
    // Names that do not parse as result files are passed over, and the set counts a kernel once
    // however many files it has.
    if (auto name = result_file::Parse(e.path().filename().string())) recorded.insert(name->kernel);
  }
  // Equality works both ways: a kernel that is listed but never recorded fails, and so does one
  // recorded under a name the listing lacks.
  EXPECT_EQ(recorded, names);
}

TEST(Kernels, FilesTheReaderRefusesAreNamedAndTheOthersStillListed) {
  TempDir dir;
  std::string text = dir.path() + "/notes.txt", tiny = dir.path() + "/tiny.o";
  std::ofstream(text) << std::string(200, 'x');
  // The literal is split because a hex escape takes every hex digit that follows, and the E of ELF
  // is one.
  std::ofstream(tiny) << "\x7f"
                         "ELF";
  const struct {
    std::string file;
    const char* reason;
  } kCases[] = {
      {text, "not an ELF64 image the reader accepts"},
      {tiny, "not an ELF64 image the reader accepts"},
      {dir.path() + "/missing.o", "No such file or directory"},
      {dir.path(), "is a directory"},
  };
  for (const auto& c : kCases) {
    RunResult r = tuskel::test::Run({BinPath("tuskel"), "kernels", c.file, DemoKernels()});
    EXPECT_TRUE(r.Exited(1)) << c.file << ": " << r.exit_code;
    // This is the whole of stderr, one line per refused file. The 200 bytes of notes.txt exceed
    // the 64 of an ELF64 header, so only the four-byte file gets the "too short" suffix.
    EXPECT_EQ(SplitLines(r.err),
              std::vector<std::string>({"tuskel kernels: " + c.file + ": " + c.reason +
                                        (c.file == tiny ? " (too short)" : "")}))
        << r.err;
    // The good file after the bad one is listed all the same.
    EXPECT_NE(r.out.find(DemoKernels() + ": 5 kernels"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("matmul_tile_2  matmul_tile_2_mix_ai_aic"), std::string::npos) << r.out;
  }

  RunResult json = tuskel::test::Run({BinPath("tuskel"), "kernels", "--json", text, DemoKernels()});
  EXPECT_TRUE(json.Exited(1));
  Json doc = JsonParser::Parse(json.out);
  // A refused file keeps its place in the array, with "error" where a good one has "kernels".
  ASSERT_EQ(doc["files"].size(), 2u);
  EXPECT_EQ(doc["files"][0]["error"].Str(), "not an ELF64 image the reader accepts");
  EXPECT_FALSE(doc["files"][0].Has("kernels"));
  EXPECT_EQ(doc["files"][1]["kernels"].size(), 5u);
}

TEST(Kernels, UsageErrors) {
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"--bogus", DemoKernels()}}) {
    std::vector<std::string> argv = {BinPath("tuskel"), "kernels"};
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult r = tuskel::test::Run(argv);
    EXPECT_TRUE(r.Exited(2)) << r.err;
    EXPECT_EQ(SplitLines(r.err).size(), 1u) << r.err;
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(r.err.rfind("tuskel kernels: ", 0), 0u) << r.err;
  }
}

}  // namespace
}  // namespace test
}  // namespace tuskel
