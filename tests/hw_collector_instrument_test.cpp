// The instrumentation driver and its two tool chains through the stand-in programs, on
// a collector made from its arguments.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "collector/hw_collector.h"
#include "collector/log.h"
#include "tests/support/log_level.h"
#include "tests/support/process.h"
#include "utils/collector_env.h"

namespace fs = std::filesystem;

namespace tuskel {
namespace test {
namespace {

const char kTrailer[] = "\nTUSKEL-STANDIN-INSTRUMENTED\n";

// The stand-ins' controls; the collector's commands pass this process's environment on.
const char* const kStandInControls[] = {"TUSKEL_STANDIN_BOLT_EXIT", "TUSKEL_STANDIN_BOLT_NO_OUTPUT",
                                        "TUSKEL_STANDIN_LLD_EXIT", "TUSKEL_STANDIN_LLD_NO_OUTPUT"};

// Gives each test its own temporary directory, environment and log level. Instrument runs the
// collector and fills log_, and ObjectPath then reads the object file's name out of log_, so it
// speaks only for the latest run.
class InstrumentTest : public testing::Test {
 protected:
  InstrumentTest() : stand_ins_(StandInEnvironment(standin_log())) {}

  // The stand-ins first on PATH (the QDX chain runs the linker by name), recording their
  // arguments, and none of their failure controls set.
  static EnvChanges StandInEnvironment(const std::string& log) {
    // getenv returns null when PATH is unset. The fallback keeps the shell's ordinary tools
    // reachable, since the QDX chain also calls file and grep by name.
    const char* path = getenv("PATH");
    EnvChanges env = {{"PATH", StandInDir() + ":" + (path != nullptr ? path : "/usr/bin:/bin")},
                      {"TUSKEL_STANDIN_LOG", log}};
    for (const char* name : kStandInControls) env[name] = std::nullopt;
    return env;
  }

  // The base configuration: a POC-ready rewriter path, no tool type.
  HwCollectorArguments Arguments() const {
    // tool_type is left for each test to set. The rewriter gets a full path here, while the linker
    // is found through PATH.
    HwCollectorArguments args;
    args.data_path = data_path();
    args.bolt_path = StandInDir() + "/llvm-bolt";
    return args;
  }

  // Only the name is made here. The failure cases rely on the directory being absent until a run
  // creates it.
  std::string data_path() const { return tmp_.path() + "/data"; }
  std::string standin_log() const { return tmp_.path() + "/standin.log"; }

  // Builds a collector from the arguments and instruments the record, keeping the log
  // messages of the run.
  rtDevBinary_t* Instrument(const HwCollectorArguments& args, const rtDevBinary_t* binary) {
    // Capturing has to begin before the collector is built, so that messages from its construction
    // are kept as well as those of the run.
    testing::internal::CaptureStderr();
    rtDevBinary_t* result = nullptr;
    {
      // The inner block destroys the collector while stderr is still captured. The returned record
      // has to outlive it, because the tests read the record afterwards and free it themselves.
      HwCollector hw(args);
      result = hw.Instrument(binary);
    }
    fflush(stderr);
    log_.clear();
    // rfind with position 0 is a prefix test. A line that begins with none of the three level
    // words is dropped, so the log comparisons cannot see it.
    for (const auto& line : LogMessages(testing::internal::GetCapturedStderr())) {
      // Only the collector's own lines; the tools may write theirs in between.
      if (line.rfind("WARNING ", 0) == 0 || line.rfind("INFO ", 0) == 0 ||
          line.rfind("DEBUG ", 0) == 0) {
        log_.push_back(line);
      }
    }
    return result;
  }

  // The object file that the last run wrote, from its "was dumped" line.
  std::string ObjectPath() const {
    const std::string prefix = "INFO Object file ";
    const std::string suffix = " was dumped";
    for (const auto& line : log_) {
      // The size test comes first: it demands at least one character of path and keeps the
      // position given to compare from wrapping below zero. For "INFO Object file /d/object_1.o
      // was dumped", 41 characters, the prefix takes 17 and the suffix 11, leaving the 13 of the
      // path.
      if (line.rfind(prefix, 0) == 0 && line.size() > prefix.size() + suffix.size() &&
          line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0) {
        return line.substr(prefix.size(), line.size() - prefix.size() - suffix.size());
      }
    }
    // An empty result means that no object file was reported, as in the runs that stop before
    // writing one.
    return "";
  }

  // What the stand-ins recorded: "--- <program>" and then one argument per line.
  static std::string Recorded(const std::string& program, const std::vector<std::string>& args) {
    // Recorded("llvm-bolt", {"-v", "1"}) gives "--- llvm-bolt", "-v" and "1", each ended by a
    // newline. Expected records of several programs are joined in the order the programs ran.
    std::string text = "--- " + program + "\n";
    for (const auto& a : args) text += a + "\n";
    return text;
  }

  static void Release(rtDevBinary_t* binary) {
    // The two parts are released differently: the bytes with free, the record with delete. The
    // collector's allocations have to match, and the cast is needed because the record holds its
    // bytes as const.
    free(const_cast<void*>(binary->data));
    delete binary;
  }

  TempDir tmp_;
  ScopedEnv stand_ins_;
  // The expected log lists are complete at this level, so a different level could add or remove
  // lines and break the exact comparisons.
  LogLevelGuard level_{log::kInfo};
  std::vector<std::string> log_;
};

std::string FileBytes(const std::string& path) { return ReadFileText(path); }

// The length is explicit because the text holds a zero byte that would otherwise end it: 1 + 16 +
// 1 + 11 = 29. The first literal is split off because the E of ELF is a hex digit and would be
// read as part of the \x escape.
const std::string kBinaryBytes = std::string(
    "\x7f"
    "ELF device bytes\0with a zero",
    29);

// Follows one record through the POC chain and compares each stage: the rewriter's arguments, the
// log, both files on disk and the returned record. The cases differ only in the extra flags.
TEST_F(InstrumentTest, PocRunsRewriterOnObjectAndReturnsItsOutput) {
  struct Case {
    std::string flags;
    std::vector<std::string> flag_args;
    std::string flags_piece;
  };
  const std::vector<Case> cases = {
      {"", {}, ""},
      {"-v 1", {"-v", "1"}, "'-v' '1'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("flags: " + c.flags);
    fs::remove(standin_log());
    HwCollectorArguments config = Arguments();
    config.tool_type = env::kToolPoc;
    config.bolt_flags = c.flags;
    // A separate copy of the constant, so that a write into the registered buffer would show up
    // against kBinaryBytes at the end.
    std::string bytes = kBinaryBytes;
    const rtDevBinary_t binary{0x43554245, 7, bytes.data(), bytes.size()};
    rtDevBinary_t* result = Instrument(config, &binary);
    ASSERT_NE(result, nullptr);

    const std::string object = ObjectPath();
    // The number may not start with 0, so object_12.o matches and object_0.o does not.
    ASSERT_TRUE(std::regex_match(object, std::regex(".*/data/object_[1-9][0-9]*\\.o"))) << object;
    // Cuts the two characters of ".o" before adding the new ending: object_7.o gives
    // object_7-inst.o.
    const std::string inst = object.substr(0, object.size() - 2) + "-inst.o";
    std::vector<std::string> args = {object};
    args.insert(args.end(), c.flag_args.begin(), c.flag_args.end());
    args.insert(args.end(),
                {"--arch-name=k615", "--mattr=+k615", "--bb-executions-count", "-o", inst});
    // The record shows the arguments after the shell has parsed them, so the quotes seen in the
    // logged command must be gone here.
    EXPECT_EQ(ReadFileText(standin_log()), Recorded("llvm-bolt", args));

    // With no flags the empty piece still has a blank on each side, so two blanks stand before
    // --arch-name. The log comparison is exact and depends on them.
    const std::string command =
        "'" + StandInDir() + "/llvm-bolt' '" + object + "' " + c.flags_piece +
        " --arch-name=k615 --mattr=+k615 --bb-executions-count -o '" + inst + "'";
    // The dump is logged twice on a run with a known tool type. With an unknown type only the
    // first of the two lines appears, as the failure cases show.
    const std::vector<std::string> expected = {
        "INFO Object file " + object + " was dumped",
        "INFO Object file " + object + " was dumped",
        "INFO Run command <" + command + "> with status 0",
    };
    EXPECT_EQ(log_, expected);

    EXPECT_EQ(FileBytes(object), kBinaryBytes);
    EXPECT_EQ(FileBytes(inst), kBinaryBytes + kTrailer);
    EXPECT_EQ(result->magic, 0x43554245u);
    EXPECT_EQ(result->version, 7u);
    // Built from pointer and length, because the zero byte inside the data would cut a plain C
    // string short.
    EXPECT_EQ(std::string(static_cast<const char*>(result->data), result->length),
              kBinaryBytes + kTrailer);
    EXPECT_EQ(bytes, kBinaryBytes) << "the registered buffer is never changed";
    EXPECT_EQ(binary.data, bytes.data());
    EXPECT_EQ(binary.length, kBinaryBytes.size());
    Release(result);
  }
}

// Crosses the kind of input with the jump switch. A relocatable object passes through the linker
// and the rewriter reads the linker's output; a linked one goes to the rewriter directly.
TEST_F(InstrumentTest, QdxLinksOnlyRelocatableObjectsAndHonoursJumpSwitch) {
  struct Case {
    std::string name;
    std::string fixture;
    bool linked;
    bool disable_jumpi_replacement;
    std::string flags;
    std::vector<std::string> flag_args;
  };
  const std::vector<Case> cases = {
      {"relocatable, jumps replaced", TUSKEL_FIXTURE_OBJECT, false, false, "", {}},
      {"relocatable, jumps kept, flags", TUSKEL_FIXTURE_OBJECT, false, true, "-v 1", {"-v", "1"}},
      {"linked, jumps replaced", TUSKEL_FIXTURE_EXECUTABLE, true, false, "", {}},
      {"linked, jumps kept", TUSKEL_FIXTURE_EXECUTABLE, true, true, "", {}},
  };
  // A dot in a directory name leaves the file names alone.
  const std::string data = tmp_.path() + "/run.1";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(standin_log());
    HwCollectorArguments config = Arguments();
    config.data_path = data;
    config.tool_type = env::kToolQdx;
    config.bolt_flags = c.flags;
    config.disable_jumpi_replacement = c.disable_jumpi_replacement;
    const bool jumps = !c.disable_jumpi_replacement;
    const std::string bytes = FileBytes(c.fixture);
    // An empty fixture would make a zero-length record, which the collector rejects, so the test
    // stops here with the clearer cause.
    ASSERT_FALSE(bytes.empty());
    const rtDevBinary_t binary{1, 2, bytes.data(), bytes.size()};
    rtDevBinary_t* result = Instrument(config, &binary);
    ASSERT_NE(result, nullptr);

    const std::string object = ObjectPath();
    ASSERT_TRUE(std::regex_match(object, std::regex(".*/run\\.1/object_[1-9][0-9]*\\.o")))
        << object;
    const std::string base = object.substr(0, object.size() - 2);
    const std::string lld = base + "-lld.o";
    const std::string inst = base + "-inst.o";
    // The rest of the case hangs on this choice: the rewriter's first argument, its logged command
    // and the bytes expected under the trailer.
    const std::string input = c.linked ? object : lld;

    std::string recorded;
    // The logged status is a wait status, with the exit code in its second byte. grep exits with 1
    // when it finds nothing, giving 1 * 256 = 256; here that selects the linking step and is not a
    // failure.
    std::vector<std::string> expected_log = {
        "INFO Object file " + object + " was dumped",
        "INFO Object file " + object + " was dumped",
        "INFO Run command <file -b '" + object + "' | grep -q linked> with status " +
            (c.linked ? "0" : "256"),
    };
    if (!c.linked) {
      recorded += Recorded("ld.lld", {"-m", "vantorlinux", "-Ttext", "0", "-z", "separate-code",
                                      "-z", "separate-loadable-segments", "-z", "norelro", object,
                                      "-static", "-q", "-o", lld});
      expected_log.push_back(
          "INFO Run command <ld.lld -m vantorlinux -Ttext 0 -z separate-code -z "
          "separate-loadable-segments -z norelro '" +
          object + "' -static -q -o '" + lld + "'> with status 0");
    }
    std::vector<std::string> bolt_args = {input};
    bolt_args.insert(bolt_args.end(), c.flag_args.begin(), c.flag_args.end());
    // The switch has its place between the caller's flags and the fixed options, and the
    // comparison of arguments depends on that order.
    if (jumps) bolt_args.push_back("--replace-jumpi");
    bolt_args.insert(bolt_args.end(), {"--block-count", "-force-patch", "-no-huge-pages",
                                       "-use-gnu-stack", "-o", inst});
    recorded += Recorded("llvm-bolt", bolt_args);
    EXPECT_EQ(ReadFileText(standin_log()), recorded);

    std::string flags_piece;
    // Quotes each word separately, with a blank before every word but the first: -v and 1 become
    // '-v' '1'.
    for (const auto& a : c.flag_args) flags_piece += (flags_piece.empty() ? "'" : " '") + a + "'";
    expected_log.push_back("INFO Run command <'" + StandInDir() + "/llvm-bolt' '" + input + "' " +
                           flags_piece + (jumps ? " --replace-jumpi" : "") +
                           " --block-count -force-patch -no-huge-pages -use-gnu-stack -o '" + inst +
                           "'> with status 0");
    EXPECT_EQ(log_, expected_log);

    EXPECT_EQ(fs::exists(lld), !c.linked);
    // The expected bytes come from the rewriter's actual input, so a relocatable case is compared
    // with the linker's output and not with the fixture.
    EXPECT_EQ(FileBytes(inst), FileBytes(input) + kTrailer);
    EXPECT_EQ(std::string(static_cast<const char*>(result->data), result->length), FileBytes(inst));
    EXPECT_EQ(result->magic, 1u);
    EXPECT_EQ(result->version, 2u);
    Release(result);
  }
}

// Each case spoils part of a working setup, then checks the exact log, the files left behind and
// whether the rewriter was started.
TEST_F(InstrumentTest, FailuresGiveNullWithTheirLinesInOrder) {
  const rtDevBinary_t binary{0x43554245, 0, kBinaryBytes.data(), kBinaryBytes.size()};
  struct Case {
    std::string name;
    std::string tool_type;
    // Optional because an empty string is a case of its own: {} keeps the default from Arguments,
    // while "" really sets an empty path.
    std::optional<std::string> bolt_path;  // nullopt: the stand-in rewriter
    std::optional<std::string> data_path;  // nullopt: the test's data directory
    EnvChanges stand_ins;                  // the stand-ins' failure controls
    const rtDevBinary_t* binary;
    // Expected lines; "@O" stands for the object file's path, "@I" for the instrumented
    // one, "@B" for the rewriter's command line (the POC one unless stated).
    std::vector<std::string> lines;
    size_t files;  // files left in the data directory (0: directory not made)
    bool rewriter_ran;
  };
  // This record and the next each break one half of the data check: a null pointer with a length
  // of 5, then a valid pointer with length 0.
  const rtDevBinary_t no_data{0, 0, nullptr, 5};
  const rtDevBinary_t no_length{0, 0, kBinaryBytes.data(), 0};
  // Ends right before the status, so that a case adds its own, such as "512". The two blanks after
  // '@O' come from the empty flags.
  const std::string bolt = "INFO Run command <'" + StandInDir() +
                           "/llvm-bolt' '@O'  --arch-name=k615 --mattr=+k615 "
                           "--bb-executions-count -o '@I'> with status ";
  // Cases with 0 files fail before anything is written; an unknown tool type is found only after
  // the dump and leaves one. Statuses are exit codes times 256: 2 gives 512, and the shell's 127
  // for a command it cannot find gives 32512. A status of 0 is not enough either, since the output
  // file must also exist.
  const std::vector<Case> cases = {
      {"null record",
       "poc",
       {},
       {},
       {},
       nullptr,
       {"WARNING Got null pointer to rtDevBinary structure"},
       0,
       false},
      {"null data",
       "poc",
       {},
       {},
       {},
       &no_data,
       {"WARNING Binary has no data (data (nil), length 5)"},
       0,
       false},
      {"zero length",
       "poc",
       {},
       {},
       {},
       &no_length,
       {"WARNING Binary has no data (data " +
        testing::PrintToString(static_cast<const void*>(kBinaryBytes.data())) + ", length 0)"},
       0,
       false},
      {"empty rewriter path", "poc", "", {}, {}, &binary, {"WARNING BOLT path is empty"}, 0, false},
      {"empty rewriter path comes before a record without data",
       "poc",
       "",
       {},
       {},
       &no_data,
       {"WARNING BOLT path is empty"},
       0,
       false},
      {"empty data path",
       "poc",
       {},
       "",
       {},
       &binary,
       {"WARNING Data path is empty; binary not instrumented"},
       0,
       false},
      {"upper-case tool type",
       "POC",
       {},
       {},
       {},
       &binary,
       {"INFO Object file @O was dumped",
        "WARNING Failed to identify tool type. Please, set TUSKEL_TOOL_TYPE environment variable"},
       1,
       false},
      {"tool type with a blank",
       "poc ",
       {},
       {},
       {},
       &binary,
       {"INFO Object file @O was dumped",
        "WARNING Failed to identify tool type. Please, set TUSKEL_TOOL_TYPE environment variable"},
       1,
       false},
      {"unset tool type",
       "",
       {},
       {},
       {},
       &binary,
       {"INFO Object file @O was dumped",
        "WARNING Failed to identify tool type. Please, set TUSKEL_TOOL_TYPE environment variable"},
       1,
       false},
      {"rewriter exits with 2",
       "poc",
       {},
       {},
       {{"TUSKEL_STANDIN_BOLT_EXIT", "2"}},
       &binary,
       {"INFO Object file @O was dumped", "INFO Object file @O was dumped", bolt + "512",
        "WARNING BOLT instrumentation failed", "WARNING Failed to instrument the kernel!"},
       1,
       true},
      {"rewriter writes nothing",
       "poc",
       {},
       {},
       {{"TUSKEL_STANDIN_BOLT_NO_OUTPUT", "1"}},
       &binary,
       {"INFO Object file @O was dumped", "INFO Object file @O was dumped", bolt + "0",
        "WARNING @I is not regular file", "WARNING Failed to read instrumented binary @I"},
       1,
       true},
      {"rewriter missing",
       "poc",
       "/nonexistent/llvm-bolt",
       {},
       {},
       &binary,
       {"INFO Object file @O was dumped", "INFO Object file @O was dumped",
        "INFO Run command <'/nonexistent/llvm-bolt' '@O'  --arch-name=k615 --mattr=+k615 "
        "--bb-executions-count -o '@I'> with status 32512",
        "WARNING BOLT instrumentation failed", "WARNING Failed to instrument the kernel!"},
       1,
       false},
      {"linker exits with 1",
       "qdx",
       {},
       {},
       {{"TUSKEL_STANDIN_LLD_EXIT", "1"}},
       &binary,
       {"INFO Object file @O was dumped", "INFO Object file @O was dumped",
        "INFO Run command <file -b '@O' | grep -q linked> with status 256",
        "INFO Run command <ld.lld -m vantorlinux -Ttext 0 -z separate-code -z "
        "separate-loadable-segments -z norelro '@O' -static -q -o '@L'> with status 256",
        "WARNING ld.lld linkage instrumentation failed",
        "WARNING Failed to instrument the kernel!"},
       1,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both the file count and the check that no directory was made need a start without leftovers
    // from the previous case.
    fs::remove_all(data_path());
    fs::remove(standin_log());
    HwCollectorArguments config = Arguments();
    config.tool_type = c.tool_type;
    if (c.bolt_path) config.bolt_path = *c.bolt_path;
    if (c.data_path) config.data_path = *c.data_path;
    // Lies over the fixture's environment for this pass of the loop only, so one case's failure
    // controls do not reach the next.
    ScopedEnv stand_ins(c.stand_ins);
    rtDevBinary_t* result = Instrument(config, c.binary);
    EXPECT_EQ(result, nullptr);
    // The expectation above does not end the test, so an unexpected record is released before the
    // loop goes on.
    if (result != nullptr) Release(result);

    const std::string object = ObjectPath();
    const std::string base = object.empty() ? "" : object.substr(0, object.size() - 2);
    std::vector<std::string> expected;
    for (std::string line : c.lines) {
      // The first element spells out the pair type so that the list's type can be deduced and the
      // others can be plain braces.
      for (const auto& [mark, value] : {std::pair<std::string, std::string>{"@O", object},
                                        {"@I", base + "-inst.o"},
                                        {"@L", base + "-lld.o"}}) {
        // Each search starts again at the front of the line, so a value must not contain its own
        // mark or the loop would not end.
        for (size_t at = line.find(mark); at != std::string::npos; at = line.find(mark)) {
          line.replace(at, mark.size(), value);
        }
      }
      expected.push_back(line);
    }
    EXPECT_EQ(log_, expected);
    if (c.files == 0) {
      EXPECT_FALSE(fs::exists(data_path()));
    } else {
      ASSERT_TRUE(fs::is_directory(data_path()));
      EXPECT_EQ(static_cast<size_t>(
                    std::distance(fs::directory_iterator(data_path()), fs::directory_iterator())),
                c.files);
      // A failed tool run must leave the dumped object file whole.
      EXPECT_EQ(FileBytes(object), kBinaryBytes);
    }
    EXPECT_EQ(ReadFileText(standin_log()).find("--- llvm-bolt") != std::string::npos,
              c.rewriter_ran);
  }
}

TEST_F(InstrumentTest, HostileDataPathNeverRunsAsShellSyntax) {
  // The commands run in the working directory: a canary made there by any piece of the
  // path or the flags would show that it ran as shell syntax.
  const fs::path saved_cwd = fs::current_path();
  fs::current_path(tmp_.path());
  const std::string canary = tmp_.path() + "/canary";
  // Combines blanks, both kinds of quotes, two forms of command substitution, semicolons and a
  // newline. It holds no slash after the first, so it is a single directory name.
  const std::string hostile = tmp_.path() +
                              "/a b 'q' \"d\" $(touch canary) `touch canary`; touch canary;"
                              "\nnext line.d";
  ASSERT_TRUE(fs::create_directory(hostile));
  for (const char* tool : {env::kToolPoc, env::kToolQdx}) {
    SCOPED_TRACE(tool);
    fs::remove(standin_log());
    HwCollectorArguments config = Arguments();
    // The added slash also covers a data path that already ends in one; the files are still looked
    // for directly in the directory.
    config.data_path = hostile + "/";
    config.tool_type = tool;
    // Splits at the tab and the blanks into four words: -v;touch, canary, $(touch and canary).
    config.bolt_flags = "-v;touch\tcanary $(touch canary)";
    const std::string bytes = FileBytes(TUSKEL_FIXTURE_OBJECT);
    const rtDevBinary_t binary{0, 0, bytes.data(), bytes.size()};
    rtDevBinary_t* result = Instrument(config, &binary);
    ASSERT_NE(result, nullptr) << testing::PrintToString(log_);
    // Its log lines are broken by the line end in the path: find the file on disk.
    std::string object;
    for (const auto& entry : fs::directory_iterator(hostile)) {
      const std::string name = entry.path().filename().string();
      // The pattern admits digits only before ".o", which leaves out the -lld.o and -inst.o files
      // beside the object.
      if (std::regex_match(name, std::regex("object_[0-9]+\\.o"))) {
        if (object.empty() || entry.path().string() > object) object = entry.path().string();
      }
    }
    ASSERT_FALSE(object.empty());
    const std::string base = object.substr(0, object.size() - 2);
    EXPECT_EQ(FileBytes(object), bytes);
    EXPECT_EQ(fs::exists(base + "-lld.o"), std::string(tool) == "qdx");
    EXPECT_EQ(std::string(static_cast<const char*>(result->data), result->length),
              FileBytes(base + "-inst.o"));
    // The flags arrive as the words they are.
    const std::string recorded = ReadFileText(standin_log());
    // The newline at the front makes the first word begin an entry of its own, so the match proves
    // that four separate arguments arrived unchanged.
    EXPECT_NE(recorded.find("\n-v;touch\ncanary\n$(touch\ncanary)\n"), std::string::npos)
        << recorded;
    Release(result);
  }
  fs::current_path(saved_cwd);
  // Checked after both tools have run, so one look covers the commands of both chains.
  EXPECT_FALSE(fs::exists(canary));
}

TEST_F(InstrumentTest, SameBytesTwiceGiveTwoFilesAndTwoRecords) {
  HwCollectorArguments config = Arguments();
  config.tool_type = env::kToolPoc;
  const rtDevBinary_t binary{3, 4, kBinaryBytes.data(), kBinaryBytes.size()};
  rtDevBinary_t* first = Instrument(config, &binary);
  // Has to be read before the second run, which replaces the log. Each run builds its own
  // collector, so the file numbers must differ even between collectors.
  const std::string first_object = ObjectPath();
  rtDevBinary_t* second = Instrument(config, &binary);
  const std::string second_object = ObjectPath();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first_object, second_object);
  EXPECT_NE(first, second);
  // Each record needs its own buffer, since both are released separately below and a shared one
  // would be freed twice.
  EXPECT_NE(first->data, second->data);
  EXPECT_EQ(std::string(static_cast<const char*>(first->data), first->length),
            std::string(static_cast<const char*>(second->data), second->length));
  // object and instrumented file of each
  EXPECT_EQ(std::distance(fs::directory_iterator(data_path()), fs::directory_iterator()), 4);
  Release(first);
  Release(second);
}

}  // namespace
}  // namespace test
}  // namespace tuskel
