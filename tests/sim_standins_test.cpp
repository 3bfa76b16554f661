// The stand-in rewriter and linker, run as the collector runs them: through the shell,
// found on PATH, without the collector.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace tuskel {
namespace test {
namespace {

namespace fs = std::filesystem;

constexpr char kTrailer[] = "\nTUSKEL-STANDIN-INSTRUMENTED\n";

// exit_variable and no_output_variable name environment variables, not values: a test sets one of
// them in the child's environment to steer the tool.
struct Tool {
  const char* name;
  const char* exit_variable;
  const char* no_output_variable;
  // Arguments around the input and the output, as the tool chains pass them.
  std::vector<std::string> before_input;
  std::vector<std::string> after_input;
};

// The order matters: tests that need one particular tool index this list, taking [0] as the
// rewriter and [1] as the linker, so a new entry belongs at the end.
const std::vector<Tool>& Tools() {
  static const std::vector<Tool> tools = {
      {"llvm-bolt",
       "TUSKEL_STANDIN_BOLT_EXIT",
       "TUSKEL_STANDIN_BOLT_NO_OUTPUT",
       {},
       {"--replace-jumpi", "--block-count", "-force-patch", "-no-huge-pages", "-use-gnu-stack"}},
      {"ld.lld",
       "TUSKEL_STANDIN_LLD_EXIT",
       "TUSKEL_STANDIN_LLD_NO_OUTPUT",
       {"-m", "vantorlinux", "-Ttext", "0", "-z", "separate-code", "-z",
        "separate-loadable-segments", "-z", "norelro"},
       {"-static", "-q"}},
  };
  return tools;
}

// Paths with blanks and shell syntax in them must arrive as plain words.
const char kAwkwardDir[] = "dir with $(touch pwned) ; `touch pwned2` 'q";

// args leaves out the program name. log is the whole log file after the run, so a second run in
// the same directory also holds the first one's record.
struct ToolRun {
  RunResult result;
  std::vector<std::string> args;  // as passed
  std::vector<std::string> log;
  std::string input;
  std::string output;
};

// Builds the command line as before_input, input, after_input, -o, output, and runs it inside the
// awkward directory. The file names depend on dir alone, so a second call with the same dir meets
// the input and the log of the first; without overwrite_existing the copy would then throw.
ToolRun RunTool(const TempDir& dir, const Tool& tool, const EnvChanges& extra) {
  const std::string base = dir.path() + "/" + kAwkwardDir;
  fs::create_directories(base);
  ToolRun run;
  run.input = base + "/object_1.o";
  run.output = base + "/object_1-out.o";
  fs::copy_file(DemoKernels(), run.input, fs::copy_options::overwrite_existing);
  run.args = tool.before_input;
  run.args.push_back(run.input);
  run.args.insert(run.args.end(), tool.after_input.begin(), tool.after_input.end());
  run.args.push_back("-o");
  run.args.push_back(run.output);
  EnvChanges env = PlainEnv();
  env["TUSKEL_STANDIN_LOG"] = dir.path() + "/standin.log";
  // Applied last so that a test's changes replace the defaults, the log path included.
  for (const auto& [name, value] : extra) env[name] = value;
  std::vector<std::string> argv = {tool.name};  // found on PATH, as the shell would
  argv.insert(argv.end(), run.args.begin(), run.args.end());
  // The working directory is the awkward one, so a touch run by mistake from the directory's name
  // would leave its file there.
  run.result = Run(argv, {env, base, ""});
  run.log = SplitLines(ReadFileText(dir.path() + "/standin.log"));
  return run;
}

// One record is a line "--- name" followed by one line per argument. An argument split at a blank
// would add lines, so comparing whole vectors checks the quoting too.
std::vector<std::string> Expected(const Tool& tool, const ToolRun& run) {
  std::vector<std::string> lines = {std::string("--- ") + tool.name};
  lines.insert(lines.end(), run.args.begin(), run.args.end());
  return lines;
}

// pwned and pwned2 are the files that the commands embedded in kAwkwardDir, and in the malformed
// exit code, would create. The check covers the tool's working directory and its parent.
void ExpectNoInjection(const TempDir& dir) {
  for (const char* name : {"pwned", "pwned2"}) {
    EXPECT_FALSE(fs::exists(dir.path() + "/" + kAwkwardDir + "/" + name));
    EXPECT_FALSE(fs::exists(dir.path() + "/" + name));
  }
}

TEST(SimStandIns, RecordTheirArgumentsAndWriteTheirOutput) {
  for (const Tool& tool : Tools()) {
    SCOPED_TRACE(tool.name);
    TempDir dir;
    ToolRun run = RunTool(dir, tool, {});
    ASSERT_TRUE(run.result.Exited(0)) << run.result.err;
    EXPECT_EQ(run.log, Expected(tool, run));
    ASSERT_TRUE(fs::is_regular_file(run.output));
    EXPECT_GT(fs::file_size(run.output), 0u);
    ExpectNoInjection(dir);
    // Two runs append two records.
    ToolRun again = RunTool(dir, tool, {});
    ASSERT_TRUE(again.result.Exited(0)) << again.result.err;
    std::vector<std::string> twice = Expected(tool, run);
    std::vector<std::string> second = Expected(tool, again);
    twice.insert(twice.end(), second.begin(), second.end());
    EXPECT_EQ(again.log, twice);
  }
}

TEST(SimStandIns, FailOrSkipTheOutputWhenAsked) {
  struct Case {
    const char* what;
    bool exit_code;  // else: no output
    const char* value;
    int expected_exit;
  };
  const Case cases[] = {{"exit code", true, "3", 3},
                        {"exit code 1", true, "1", 1},
                        {"exit code 0 runs normally", true, "0", 0},
                        {"malformed exit code", true, "x;touch pwned", 2},
                        {"no output", false, "1", 0}};
  for (const Tool& tool : Tools()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(tool.name) + ": " + c.what);
      TempDir dir;
      EnvChanges env;
      env[c.exit_code ? tool.exit_variable : tool.no_output_variable] = c.value;
      ToolRun run = RunTool(dir, tool, env);
      EXPECT_TRUE(run.result.Exited(c.expected_exit)) << run.result.exit_code << run.result.err;
      // Recorded in every case, output only when running normally.
      EXPECT_EQ(run.log, Expected(tool, run));
      // Output is due only for "exit code 0 runs normally", where both halves hold: status 3 fails
      // the first half, and "no output" exits with 0 but has exit_code false.
      EXPECT_EQ(fs::exists(run.output), c.expected_exit == 0 && c.exit_code);
      ExpectNoInjection(dir);
    }
  }
}

TEST(SimStandIns, RewriterAppendsTheTrailerToTheInput) {
  TempDir dir;
  ToolRun run = RunTool(dir, Tools()[0], {});
  ASSERT_TRUE(run.result.Exited(0)) << run.result.err;
  EXPECT_EQ(ReadFileText(run.output), ReadFileText(run.input) + kTrailer);
}

// The names of the symbols that readelf lists for the file.
std::vector<std::string> SymbolNames(const std::string& path) {
  // -W keeps each symbol on one line with its name uncut, which the word-by-word reading below
  // needs.
  RunResult r = test::Run({"readelf", "-sW", path}, {PlainEnv(), "", ""});
  EXPECT_TRUE(r.Exited(0)) << r.err;
  std::vector<std::string> names;
  for (const std::string& line : SplitLines(r.out)) {
    std::istringstream in(line);
    std::string num, value, size, type, bind, vis, ndx, name;
    // A symbol row has eight words, such as "5: 0 16 FUNC GLOBAL DEFAULT 1 vector_add". The title
    // row's first word also ends in a colon, but "Num:" does not start with a digit. A row with an
    // empty name has only seven words and is skipped.
    if (in >> num >> value >> size >> type >> bind >> vis >> ndx >> name && num.back() == ':' &&
        std::isdigit(static_cast<unsigned char>(num[0]))) {
      names.push_back(name);
    }
  }
  return names;
}

// Asked to, the rewriter gives every symbol of its output another name, so that names
// read from the output cannot pass for the input's.
TEST(SimStandIns, RewriterRenamesEverySymbolWhenAsked) {
  TempDir dir;
  ToolRun run = RunTool(dir, Tools()[0], {{"TUSKEL_STANDIN_BOLT_RENAME_SYMBOLS", "1"}});
  ASSERT_TRUE(run.result.Exited(0)) << run.result.err;
  const std::string output = ReadFileText(run.output);
  // Without this bound the subtraction in the suffix check could wrap around for a short output.
  ASSERT_GT(output.size(), sizeof(kTrailer) - 1);
  EXPECT_EQ(output.substr(output.size() - (sizeof(kTrailer) - 1)), kTrailer);
  const std::vector<std::string> input_names = SymbolNames(run.input);
  // Shows that the listing really holds symbols; two empty lists would otherwise compare equal.
  ASSERT_NE(std::find(input_names.begin(), input_names.end(), "vector_add"), input_names.end());
  std::vector<std::string> renamed;
  for (const std::string& name : input_names) renamed.push_back("bolted_" + name);
  // Order and count are compared as well, so a dropped or moved symbol fails too.
  EXPECT_EQ(SymbolNames(run.output), renamed);
}

TEST(SimStandIns, LinkerOutputIsReportedAsLinked) {
  TempDir dir;
  ToolRun run = RunTool(dir, Tools()[1], {});
  ASSERT_TRUE(run.result.Exited(0)) << run.result.err;
  RunResult linked = test::Run({"file", run.output}, {PlainEnv(), "", ""});
  ASSERT_TRUE(linked.Exited(0)) << linked.err;
  EXPECT_NE(linked.out.find("statically linked"), std::string::npos) << linked.out;
  // The relocatable input is not: the chain's query tells the two apart.
  RunResult relocatable = test::Run({"file", run.input}, {PlainEnv(), "", ""});
  EXPECT_NE(relocatable.out.find("relocatable"), std::string::npos) << relocatable.out;
  EXPECT_EQ(relocatable.out.find("linked"), std::string::npos) << relocatable.out;
}

TEST(SimStandIns, MissingInputOrOutputIsAnError) {
  const std::vector<std::vector<std::string>> cases = {
      {"-o", "out.o"}, {"in.o"}, {"/nonexistent/in.o", "-o", "out.o"}};
  for (const Tool& tool : Tools()) {
    for (const auto& args : cases) {
      SCOPED_TRACE(std::string(tool.name) + " " + args[0]);
      TempDir dir;
      std::vector<std::string> argv = {tool.name};
      argv.insert(argv.end(), args.begin(), args.end());
      RunResult result = test::Run(argv, {PlainEnv(), dir.path(), ""});
      // The three-word case is complete but names an input that does not exist, which gives status
      // 1; the two incomplete command lines give status 2.
      EXPECT_TRUE(result.Exited(args.size() == 3 ? 1 : 2)) << result.exit_code << result.err;
      EXPECT_FALSE(fs::exists(dir.path() + "/out.o"));
    }
  }
}

}  // namespace
}  // namespace test
}  // namespace tuskel
