// Registration through the preloaded collector in a real process: the driver application
// over the simulated runtime, the stand-in rewriter and linker on PATH.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/driver.h"
#include "tests/support/process.h"
#include "utils/collector_env.h"

namespace fs = std::filesystem;

namespace tuskel {
namespace test {
namespace {

// The test compares an -inst.o file with its input plus this text. Being a plain char array, it
// can be appended only because the left operand there is a std::string.
const char kTrailer[] = "\nTUSKEL-STANDIN-INSTRUMENTED\n";

// Each test gets a fresh fixture and so its own tmp_, but several Drive calls within one test
// share it. A loop that inspects files therefore has to clear the data directory itself between
// runs.
class RegistrationTest : public testing::Test {
 protected:
  // The fixture names this directory but does not create it, so its absence after a run shows that
  // the collector wrote nothing there.
  std::string data_path() const { return tmp_.path() + "/data"; }

  // The driver with the collector configured for the POC chain; `changes` adjust it (a
  // nullopt value removes a variable). Of the log, only the collector's framed lines are
  // kept; of the trace, only the registrations and unregistrations.
  DriverRun Drive(const std::vector<std::string>& commands, const EnvChanges& changes = {},
                  const std::string& cwd = "") {
    // This is the base for every run: log level 3, so that DEBUG lines are there to check, and the
    // poc tool. The caller's changes are applied on top of it later, so a case can override any of
    // these values.
    EnvChanges setup = With(CollectorEnv(), {{env::kLogLevel, "3"},
                                             {env::kDataPath, data_path()},
                                             {env::kBoltPath, "llvm-bolt"},
                                             {env::kToolType, env::kToolPoc},
                                             {"TUSKEL_STANDIN_LOG", tmp_.path() + "/standin.log"}});
    // Tests call Drive repeatedly on one tmp_, so an earlier run's entries must not stay in the
    // log. Removing a file that does not exist is not an error for fs::remove.
    fs::remove(tmp_.path() + "/standin.log");
    DriverOptions options;
    options.trace = Trace::kOn;
    options.cwd = cwd;
    // The changes go in last and win over the setup. Below, only run.log and run.trace are
    // narrowed; run.result and run.report stay as the driver returned them, so a failing test can
    // still print the full stderr.
    DriverRun run = RunDriver(commands, With(setup, changes), options);
    std::vector<std::string> log;
    for (const auto& line : run.log) {
      // rfind with position 0 can match only at the start of the line, so this is a prefix test. A
      // line that merely mentions WARNING further on is dropped.
      if (line.rfind("WARNING ", 0) == 0 || line.rfind("INFO ", 0) == 0 ||
          line.rfind("DEBUG ", 0) == 0) {
        log.push_back(line);
      }
    }
    run.log = log;
    std::vector<std::string> trace;
    for (const auto& line : run.trace) {
      // The match is by call name, so launches and synchronisations drop out. A test may launch
      // kernels and still expect exactly two trace lines for one register and unregister pair.
      if (line.find("Register") != std::string::npos ||
          line.find("UnRegister") != std::string::npos) {
        trace.push_back(line);
      }
    }
    run.trace = trace;
    return run;
  }

  // The lines among `log` that are in `wanted`, in their order.
  static std::vector<std::string> Only(const std::vector<std::string>& log,
                                       const std::vector<std::regex>& wanted) {
    std::vector<std::string> picked;
    for (const auto& line : log) {
      for (const auto& w : wanted) {
        // regex_search accepts a match anywhere in the line, so a pattern that must match from the
        // start needs its own ^. The break below keeps a line that fits several patterns from
        // being picked twice, which would upset the exact comparisons.
        if (std::regex_search(line, w)) {
          picked.push_back(line);
          break;
        }
      }
    }
    return picked;
  }

  TempDir tmp_;
};

// The registration lines of the entry points and the registry.
const std::vector<std::regex> kRegistrationLines = {
    std::regex("^INFO Binary instrumented$"),
    std::regex("^WARNING Binary"),
    std::regex("^DEBUG Instrumented binary"),
    std::regex("^WARNING Instrumented binary"),
};

// The collector behind a leak checker where the build has one: a record that the
// collector never releases makes the driver exit with the checker's status.
EnvChanges LeakChecked(const EnvChanges& changes) {
  // Tests that use this also assert exit status 0, and that assertion is what turns a leak into a
  // failure. Drive applies the value last, so it replaces an LD_PRELOAD from the base environment.
  return With(changes, {{"LD_PRELOAD", LeakCheckedPreloadValue()}});
}

// Makes trace lines comparable with fixed text. The pattern takes the leading space too, so "a
// data=0x7f00 b" becomes "a b" with a single space.
std::string Trimmed(const std::string& trace_line) {
  // The data address differs from run to run.
  return std::regex_replace(trace_line, std::regex(" data=0x[0-9a-f]+"), "");
}

// Follows one binary through the whole chain for both tools and both entry points: the files left
// in the data directory are compared with each other, then with the length, magic and version that
// the runtime traced.
TEST_F(RegistrationTest, RuntimeReceivesRewriterOutputInPlaceOfTheApplicationsBinary) {
  const std::string demo = ReadFileText(DemoKernels());
  ASSERT_FALSE(demo.empty());
  // One directory name, with no slash in it, that holds spaces, both kinds of quotes, two command
  // substitutions, semicolons and a newline. If a command line carried it unquoted, a shell would
  // run touch and leave a file named canary.
  const std::string hostile =
      tmp_.path() + "/a b 'q' \"d\" $(touch canary) `touch canary`; touch canary;\nnext.d";
  struct Case {
    std::string name;
    std::string kind;
    std::string function;
    std::string tool;
    std::string data_path;  // empty: the default one
  };
  const std::vector<Case> cases = {
      {"poc through rtDevBinaryRegister", "dev", "rtDevBinaryRegister", "poc", ""},
      {"qdx through rtRegisterAllKernel", "all", "rtRegisterAllKernel", "qdx", ""},
      {"qdx into a data path full of shell syntax", "dev", "rtDevBinaryRegister", "qdx", hostile},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = c.data_path.empty() ? data_path() : c.data_path;
    // The first two cases use the same directory. Without this, the scan below could pick up the
    // object files of the previous case.
    fs::remove_all(dir);
    // Magic 0x1234 and version 7 differ from the 0x43554245 and 0 that the driver registers by
    // default, so seeing them in the trace proves they were carried over. The working directory is
    // tmp_, which is where a relative canary would land.
    DriverRun run = Drive(
        {"register " + c.kind + " " + DemoKernels() + " magic=0x1234 version=7", "unregister h0"},
        {{env::kToolType, c.tool}, {env::kDataPath, dir}}, tmp_.path());
    ASSERT_TRUE(run.result.Exited(0)) << run.result.err;
    EXPECT_EQ(run.result.out, "register rc=0 handle=h0 ptr=0x51000100 intact=1\nunregister rc=0\n");

    // The files of the chain, and what the runtime got: the rewriter's output with the
    // application's magic and version.
    std::string object, inst, lld;
    for (const auto& entry : fs::directory_iterator(dir)) {
      const std::string path = entry.path().string();
      // The three patterns exclude each other: after the digits this one needs ".o" at once, so
      // object_12.o matches and object_12-inst.o does not.
      if (std::regex_search(path, std::regex("/object_[0-9]+\\.o$"))) object = path;
      if (std::regex_search(path, std::regex("/object_[0-9]+-inst\\.o$"))) inst = path;
      if (std::regex_search(path, std::regex("/object_[0-9]+-lld\\.o$"))) lld = path;
    }
    ASSERT_FALSE(object.empty());
    // Dropping the last two characters removes ".o", so object_12.o must pair with
    // object_12-inst.o. This also stops the test when inst is empty, before fs::file_size would
    // throw on it below.
    ASSERT_EQ(inst, object.substr(0, object.size() - 2) + "-inst.o");
    // The linker step belongs to qdx alone, so a -lld.o file must exist for qdx and must not exist
    // for poc.
    EXPECT_EQ(lld.empty(), c.tool == "poc");
    EXPECT_EQ(ReadFileText(object), demo);
    // The rewriter's input differs by tool: for poc it is the application's binary itself, for qdx
    // it is the linker's output. In both cases the output must be that input plus the trailer.
    EXPECT_EQ(ReadFileText(inst), (c.tool == "poc" ? demo : ReadFileText(lld)) + kTrailer);
    // The length is taken from the -inst.o file on disk, which ties the traced registration to the
    // rewriter's output and not to the application's binary.
    const std::vector<std::string> trace = {
        c.function + " rc=0 handle=0x51000100 magic=0x1234 version=7 length=" +
            std::to_string(fs::file_size(inst)) + " instrumented=1",
        "rtDevBinaryUnRegister rc=0 handle=0x51000100",
    };
    EXPECT_EQ(run.trace.size(), 2u);
    // The count above is an EXPECT, so the function goes on after a mismatch. This guard prevents
    // indexing past the end while the log and report checks still run.
    if (run.trace.size() == 2) {
      EXPECT_EQ(Trimmed(run.trace[0]), trace[0]);
      EXPECT_EQ(run.trace[1], trace[1]);
    }
    EXPECT_EQ(Only(run.log, kRegistrationLines),
              (std::vector<std::string>{
                  "INFO Binary instrumented",
                  "DEBUG Instrumented binary added to the map for handle 0x51000100",
                  "DEBUG Instrumented binary removed from the map by handle 0x51000100",
              }));
    EXPECT_EQ(run.report["changed_binaries"], 0u);
    EXPECT_EQ(run.report["binaries_outstanding"], 0u);
  }
  // Checked after the loop, so it covers every case; the file would persist, since only the data
  // directories are cleared.
  EXPECT_FALSE(fs::exists(tmp_.path() + "/canary"));
}

// Runs each cause through both entry points. The application must see an ordinary success, while
// the trace shows its own binary and the log names the cause.
TEST_F(RegistrationTest, EveryInstrumentationFailureRegistersTheApplicationsBinary) {
  const std::string demo_size = std::to_string(fs::file_size(DemoKernels()));
  // The temporary stream is closed at the end of this statement, so the file exists before the
  // first run. Making a directory at that path then fails with "File exists".
  std::ofstream(tmp_.path() + "/taken") << "a regular file where the data directory should be";
  struct Case {
    std::string name;
    EnvChanges env;
    std::string cause;  // the WARNING line that names the cause
    std::string out;    // what the collector itself wrote to stdout
  };
  // A nullopt removes the variable while "" leaves it set but empty, and the two are separate
  // cases here. Causes are compared as prefixes, so the one for the unreadable output can end
  // before the path, which varies.
  const std::vector<Case> cases = {
      {"tool type not recognised",
       {{env::kToolType, "POC"}},
       "WARNING Failed to identify tool type. Please, set TUSKEL_TOOL_TYPE environment variable",
       ""},
      {"rewriter exits with 2",
       {{"TUSKEL_STANDIN_BOLT_EXIT", "2"}},
       "WARNING Failed to instrument the kernel!",
       ""},
      {"rewriter writes nothing",
       {{"TUSKEL_STANDIN_BOLT_NO_OUTPUT", "1"}},
       "WARNING Failed to read instrumented binary ",
       ""},
      {"linker exits with 1",
       {{env::kToolType, env::kToolQdx}, {"TUSKEL_STANDIN_LLD_EXIT", "1"}},
       "WARNING Failed to instrument the kernel!",
       ""},
      {"no rewriter path", {{env::kBoltPath, std::nullopt}}, "WARNING BOLT path is empty", ""},
      {"empty data path",
       {{env::kDataPath, ""}},
       "WARNING Data path is empty; binary not instrumented",
       ""},
      {"data directory cannot be made",
       {{env::kDataPath, tmp_.path() + "/taken"}},
       "WARNING Failed to create data directory " + tmp_.path() + "/taken: File exists",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string kind : {"dev", "all"}) {
      SCOPED_TRACE(kind);
      DriverRun run = Drive({"register " + kind + " " + DemoKernels(), "unregister h0"}, c.env);
      ASSERT_TRUE(run.result.Exited(0)) << run.result.err;
      EXPECT_EQ(run.result.out,
                c.out + "register rc=0 handle=h0 ptr=0x51000100 intact=1\nunregister rc=0\n");
      const std::string function = kind == "dev" ? "rtDevBinaryRegister" : "rtRegisterAllKernel";
      ASSERT_EQ(run.trace.size(), 2u);
      // A length equal to the size of the demo file, together with instrumented=0, shows that the
      // runtime got the application's binary unchanged.
      EXPECT_EQ(Trimmed(run.trace[0]), function +
                                           " rc=0 handle=0x51000100 magic=0x43554245 version=0 "
                                           "length=" +
                                           demo_size + " instrumented=0");
      // The cause, then the fallback; unregistration finds no kept record.
      std::vector<std::regex> wanted = kRegistrationLines;
      // The cause is plain text but is used as a pattern, so its special characters are escaped.
      // In the replacement, $& stands for the matched character: "kernel!" becomes "kernel\!" and
      // "type." becomes "type\.".
      wanted.push_back(
          std::regex("^" + std::regex_replace(c.cause, std::regex(R"([.()!?])"), R"(\$&)")));
      const std::vector<std::string> lines = Only(run.log, wanted);
      // Exactly three lines also rules out "INFO Binary instrumented", which the patterns would
      // have picked. It must be an ASSERT because the lines are indexed next.
      ASSERT_EQ(lines.size(), 3u) << testing::PrintToString(run.log);
      EXPECT_EQ(lines[0].rfind(c.cause, 0), 0u) << lines[0];
      EXPECT_EQ(lines[1], "WARNING Binary was not instrumented");
      EXPECT_EQ(lines[2], "WARNING Instrumented binary was not found for handle 0x51000100");
    }
  }
}

TEST_F(RegistrationTest, RefusedInstrumentedBinaryReturnsTheErrorAndIsNotReplaced) {
  for (const std::string function : {"rtDevBinaryRegister", "rtRegisterAllKernel"}) {
    SCOPED_TRACE(function);
    const std::string kind = function == "rtDevBinaryRegister" ? "dev" : "all";
    // The refused first registration yields no handle, so the second one is h0. The injected
    // failure hits the first call of the function with error 207001 and leaves the second alone.
    DriverRun run = Drive({"register " + kind + " " + DemoKernels(),
                           "register " + kind + " " + DemoKernels(), "unregister h0"},
                          LeakChecked({{kSimFail, function + ":1:207001"}}));
    ASSERT_TRUE(run.result.Exited(0)) << run.result.err;
    EXPECT_EQ(run.result.out,
              "register rc=207001 intact=1\n"
              "register rc=0 handle=h0 ptr=0x51000100 intact=1\n"
              "unregister rc=0\n");
    // One attempt per registration, both with the instrumented binary.
    ASSERT_EQ(run.trace.size(), 3u);
    EXPECT_NE(run.trace[0].find(function + " rc=207001 handle=0x0 "), std::string::npos);
    EXPECT_NE(run.trace[0].find(" instrumented=1 "), std::string::npos);
    EXPECT_NE(run.trace[0].find(" injected=1"), std::string::npos);
    EXPECT_NE(run.trace[1].find(function + " rc=0 handle=0x51000100 "), std::string::npos);
    EXPECT_NE(run.trace[1].find(" instrumented=1 "), std::string::npos);
    // The refusal is reported with its error code and nothing is added to the map for it. A
    // "Binary was not instrumented" line would also match the patterns, so its absence is checked
    // too.
    EXPECT_EQ(Only(run.log, kRegistrationLines),
              (std::vector<std::string>{
                  "INFO Binary instrumented",
                  "WARNING Binary register is failed with error 207001",
                  "INFO Binary instrumented",
                  "DEBUG Instrumented binary added to the map for handle 0x51000100",
                  "DEBUG Instrumented binary removed from the map by handle 0x51000100",
              }));
  }
}

TEST_F(RegistrationTest, HandleGivenOutAgainIsKeptAgain) {
  const std::string reg = "register dev " + DemoKernels();
  // A record kept past its unregistration trips the registry's assertion when the handle
  // comes back; one dropped without being released is a leak.
  DriverRun run = Drive({reg, "unregister h0", reg, "unregister h1", "unregister h1"},
                        LeakChecked({{kSimReuseHandles, "1"}}));
  ASSERT_TRUE(run.result.Exited(0)) << run.result.err;
  EXPECT_EQ(run.result.out,
            "register rc=0 handle=h0 ptr=0x51000100 intact=1\n"
            "unregister rc=0\n"
            "register rc=0 handle=h1 ptr=0x51000100 intact=1\n"
            "unregister rc=0\n"
            "unregister rc=107001\n");
  EXPECT_EQ(Only(run.log, kRegistrationLines),
            (std::vector<std::string>{
                "INFO Binary instrumented",
                "DEBUG Instrumented binary added to the map for handle 0x51000100",
                "DEBUG Instrumented binary removed from the map by handle 0x51000100",
                "INFO Binary instrumented",
                "DEBUG Instrumented binary added to the map for handle 0x51000100",
                "DEBUG Instrumented binary removed from the map by handle 0x51000100",
                "WARNING Instrumented binary was not found for handle 0x51000100",
                "WARNING Binary unregister is failed with error 107001",
            }));
  EXPECT_EQ(run.report["registrations"], 2u);
  // Three unregister calls were made but two are counted: the one refused with 107001 is not.
  EXPECT_EQ(run.report["unregistrations"], 2u);
  EXPECT_EQ(run.report["changed_binaries"], 0u);
}

// The instrumented binary is what the runtime runs, but the kernels are named after the
// application's binary: with a rewriter whose output has other symbol names, the result
// files still carry the application's kernel names.
TEST_F(RegistrationTest, KernelNamesComeFromTheApplicationsBinary) {
  // Kernel 2 is launched before kernel 1 on purpose for the file names checked below: the number
  // at the end follows launch order, giving matmul_tile_2_0.bin and matmul_tile_1_1.bin.
  DriverRun run = Drive({"register all " + DemoKernels(), "launch_handle h0 2 5 24",
                         "launch_handle h0 1 5 24", "sync 5", "unregister h0"},
                        {{"TUSKEL_STANDIN_BOLT_RENAME_SYMBOLS", "1"}});
  ASSERT_TRUE(run.result.Exited(0)) << run.result.err;
  ASSERT_EQ(run.trace.size(), 2u);
  EXPECT_NE(run.trace[0].find("rtRegisterAllKernel rc=0 "), std::string::npos) << run.trace[0];
  EXPECT_NE(run.trace[0].find(" instrumented=1 "), std::string::npos) << run.trace[0];
  // What the runtime got holds the rewriter's names only.
  std::string inst;
  for (const auto& entry : fs::directory_iterator(data_path())) {
    const std::string path = entry.path().string();
    if (std::regex_search(path, std::regex("/object_[0-9]+-inst\\.o$"))) inst = path;
  }
  ASSERT_FALSE(inst.empty());
  const std::string bytes = ReadFileText(inst);
  // The lengths are explicit because the literals contain zero bytes: 31 characters plus two zeros
  // make 33, and 24 plus two make 26. The zeros on both sides demand a whole name; without the
  // leading one, the second search would find the plain name inside the bolted_ one.
  EXPECT_NE(bytes.find(std::string("\0bolted_matmul_tile_2_mix_ai_aic\0", 33)), std::string::npos);
  EXPECT_EQ(bytes.find(std::string("\0matmul_tile_2_mix_ai_aic\0", 26)), std::string::npos);
  EXPECT_EQ(ResultFiles(data_path()),
            (std::vector<std::string>{"matmul_tile_1_1.bin", "matmul_tile_2_0.bin"}));
}

TEST_F(RegistrationTest, NullArgumentsGoStraightToTheRuntime) {
  // Covers a null binary and a null handle for each entry point. With a null handle the binary
  // record is real, yet it must still pass through without being instrumented.
  DriverRun run = Drive({"register dev null-bin", "register dev null-handle",
                         "register all null-bin", "register all null-handle"});
  ASSERT_TRUE(run.result.Exited(0)) << run.result.err;
  EXPECT_EQ(run.result.out,
            "register rc=107000\nregister rc=107000\nregister rc=107000\nregister rc=107000\n");
  // The application's own record reaches the runtime, not an instrumented one.
  std::vector<std::string> trace;
  for (const auto& line : run.trace) trace.push_back(Trimmed(line));
  EXPECT_EQ(trace, (std::vector<std::string>{
                       "rtDevBinaryRegister rc=107000 bin=null",
                       "rtDevBinaryRegister rc=107000 handle=0x0 magic=0x43554245 version=0 "
                       "length=8 instrumented=0",
                       "rtRegisterAllKernel rc=107000 bin=null",
                       "rtRegisterAllKernel rc=107000 handle=0x0 magic=0x43554245 version=0 "
                       "length=8 instrumented=0",
                   }));
  // Nothing instrumented, nothing written, no WARNING.
  EXPECT_EQ(Only(run.log, {std::regex("^WARNING"), std::regex("Object file")}),
            std::vector<std::string>{});
  // The data directory itself must not appear, which shows that the collector returned to the
  // runtime's path before preparing any files.
  EXPECT_FALSE(fs::exists(data_path()));
}

}  // namespace
}  // namespace test
}  // namespace tuskel
