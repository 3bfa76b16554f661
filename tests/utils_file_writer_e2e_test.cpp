// Result files end to end: the driver, the demo or an application of its own under the
// preloaded collector over the simulated runtime. A result file is complete or absent
// whatever meets the writing process (a file size limit, SIGKILL, a cancelled thread),
// any name the file system accepts works, the disk holds only the blocks that carry data,
// a file of another run is not replaced silently, and the application's standard output
// is its own.
#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/driver.h"
#include "tests/support/process.h"
#include "tests/support/sim.h"
#include "utils/collector_env.h"

extern char** environ;

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using tuskel::test::BinPath;
using tuskel::test::CollectorEnv;
using tuskel::test::CollectorLibrary;
using tuskel::test::DemoKernels;
using tuskel::test::Describe;
using tuskel::test::Entries;
using tuskel::test::EnvChanges;
using tuskel::test::HolesSupported;
using tuskel::test::kCountersEnd;
using tuskel::test::LogMessages;
using tuskel::test::NamedStubs;
using tuskel::test::PlainEnv;
using tuskel::test::ReadFileText;
using tuskel::test::RunDriver;
using tuskel::test::RunResult;
using tuskel::test::SanitizerRuntime;
using tuskel::test::SimReport;
using tuskel::test::SplitLines;
using tuskel::test::StandInDir;
using tuskel::test::StubKernelCounts;
using tuskel::test::TempDir;
using tuskel::test::With;
namespace env = tuskel::env;

using tuskel::test::kBufferSize;

namespace {

// The collector with the POC chain through the stand-in rewriter, WARNING lines only.
EnvChanges Configured(const std::string& data_path) {
  return With(CollectorEnv(), {{env::kLogLevel, "1"},
                               {env::kDataPath, data_path},
                               {env::kBoltPath, StandInDir() + "/llvm-bolt"},
                               {env::kToolType, env::kToolPoc}});
}

std::vector<std::string> Warnings(const RunResult& run) {
  std::vector<std::string> lines;
  for (const std::string& line : LogMessages(run.err)) {
    if (line.rfind("WARNING ", 0) == 0) lines.push_back(line);
  }
  return lines;
}

bool IsObjectFile(const std::string& name) {
  static const std::regex object("object_[0-9]+(-inst|-lld)?\\.o");
  return std::regex_match(name, object);
}

// What lies in a data directory besides the instrumentation's object files.
std::vector<std::string> NonObjectEntries(const std::string& dir) {
  std::vector<std::string> names;
  for (const std::string& name : Entries(dir)) {
    if (!IsObjectFile(name)) names.push_back(name);
  }
  return names;
}

// A whole result file as one launch with this blockDim of an instrumented kernel leaves
// it: the entry block's count is the blockDim, every count a multiple of it, and nothing
// behind the kernel's counters.
void ExpectWholeResult(const std::string& path, uint64_t block_dim = 1) {
  SCOPED_TRACE(path);
  const std::string bytes = ReadFileText(path);
  ASSERT_EQ(bytes.size(), kBufferSize);
  for (uint64_t at = 0; at < kCountersEnd; at += 8) {
    uint64_t word = 0;
    for (int b = 7; b >= 0; --b) word = (word << 8) | static_cast<unsigned char>(bytes[at + b]);
    if (at == 0) {
      EXPECT_EQ(word, block_dim);
    }
    EXPECT_EQ(word % block_dim, 0u) << "word " << at / 8;
  }
  EXPECT_EQ(bytes.find_first_not_of('\0', kCountersEnd), std::string::npos);
}

// ... holding exactly these counts.
void ExpectResultCounts(const std::string& path, const std::vector<uint64_t>& counts) {
  SCOPED_TRACE(path);
  const std::string bytes = ReadFileText(path);
  ASSERT_EQ(bytes.size(), kBufferSize);
  std::string expected;
  for (uint64_t count : counts) {
    for (int b = 0; b < 8; ++b) expected += static_cast<char>(count >> (8 * b));
  }
  EXPECT_EQ(bytes.substr(0, expected.size()), expected);
  EXPECT_EQ(bytes.find_first_not_of('\0', expected.size()), std::string::npos);
}

// The demo's own output on stdout, and its status, with and without the collector.
struct DemoRuns {
  RunResult plain;
  RunResult collected;
};

DemoRuns RunDemoBothWays(const std::vector<std::string>& argv, const EnvChanges& collector_env) {
  return {tuskel::test::Run(argv, {PlainEnv(), "", ""}),
          tuskel::test::Run(argv, {collector_env, "", ""})};
}

// Runs argv with env and sends SIGKILL as soon as an entry whose name does not begin
// with "object_" is created in dir: a result, or a temporary file on its way to being one.
// Returns the wait status.
int KillOnFirstResultEntry(const std::vector<std::string>& argv, const EnvChanges& changes,
                           const std::string& dir) {
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const auto eq = entry.find('=');
    if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : changes) {
    if (value) {
      merged[name] = *value;
    } else {
      merged.erase(name);
    }
  }
  std::vector<std::string> env_text;
  for (const auto& [name, value] : merged) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& text : env_text) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> args_p;
  for (std::string& text : args) args_p.push_back(text.data());
  args_p.push_back(nullptr);

  const int watch = inotify_init1(IN_CLOEXEC);
  EXPECT_GE(watch, 0);
  EXPECT_GE(inotify_add_watch(watch, dir.c_str(), IN_CREATE | IN_MOVED_TO), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execve(args_p[0], args_p.data(), envp.data());
    _exit(127);
  }
  alignas(inotify_event) char events[8192];
  bool seen = false;
  while (!seen) {
    pollfd ready = {watch, POLLIN, 0};
    if (poll(&ready, 1, 60000) <= 0) break;
    const ssize_t n = read(watch, events, sizeof(events));
    if (n <= 0) break;
    for (ssize_t at = 0; at < n && !seen;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events + at);
      seen = event->len > 0 && std::strncmp(event->name, "object_", 7) != 0;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  kill(pid, SIGKILL);
  close(watch);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  EXPECT_TRUE(seen) << "no result appeared";
  return status;
}

}  // namespace

// Under a file size limit below a result's size the result is given up with the system's
// reason; no signal reaches the application and no file is left, whole or partial.
TEST(ResultFiles, FileSizeLimitGivesUpTheResultAndNotTheApplication) {
  TempDir data;
  const std::vector<std::string> argv = {"/bin/sh", "-c", "ulimit -f 8192; exec \"$@\"", "sh",
                                         BinPath("tuskel-demo")};
  const DemoRuns runs = RunDemoBothWays(argv, Configured(data.path()));
  ASSERT_TRUE(runs.plain.Exited(0)) << Describe(runs.plain);
  EXPECT_TRUE(runs.collected.Exited(0)) << Describe(runs.collected);
  EXPECT_EQ(runs.collected.out, runs.plain.out);

  const std::vector<std::string> warnings = Warnings(runs.collected);
  ASSERT_EQ(warnings.size(), 5u) << Describe(runs.collected);
  const std::regex too_large("WARNING Failed to write file " + data.path() +
                             "/[a-z0-9_]+\\.bin: File too large");
  for (const std::string& line : warnings) EXPECT_TRUE(std::regex_match(line, too_large)) << line;
  EXPECT_THAT(NonObjectEntries(data.path()), IsEmpty());
  EXPECT_FALSE(Entries(data.path()).empty()) << "the object files are below the limit";
}

// Every result name the file system accepts is written, however little room it leaves
// beside it; one byte more is refused with the system's reason and costs nothing else.
TEST(ResultFiles, EveryNameTheFileSystemAcceptsIsWritten) {
  struct Case {
    size_t file_name_length;  // kernel name, "_", one digit, ".bin"
    bool written;
  };
  const std::vector<Case> cases = {
      {238, true}, {244, true}, {250, true}, {255, true}, {256, false}};
  TempDir data;
  std::vector<std::string> commands = {"register dev " + DemoKernels()};
  std::vector<std::string> names;
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string kernel(cases[i].file_name_length - 6, static_cast<char>('a' + i));
    names.push_back(kernel + "_" + std::to_string(i) + ".bin");
    commands.push_back("fnreg h0 " + std::to_string(i + 1) + " " + kernel);
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    commands.push_back("launch " + std::to_string(i + 1) + " 5 16 dim=" + std::to_string(i + 1));
  }
  commands.push_back("sync 5");
  const RunResult run = RunDriver(commands, Configured(data.path())).result;
  ASSERT_TRUE(run.Exited(0)) << Describe(run);

  std::vector<std::string> expected_files;
  std::vector<std::string> expected_warnings;
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].file_name_length);
    ASSERT_EQ(names[i].size(), cases[i].file_name_length);
    if (cases[i].written) {
      expected_files.push_back(names[i]);
      ExpectWholeResult(data.path() + "/" + names[i], i + 1);
    } else {
      expected_warnings.push_back("WARNING Failed to create file " + data.path() + "/" + names[i] +
                                  ": File name too long");
    }
  }
  std::sort(expected_files.begin(), expected_files.end());
  EXPECT_EQ(NonObjectEntries(data.path()), expected_files);
  EXPECT_EQ(Warnings(run), expected_warnings);
}

// A process killed in the middle of a dump leaves its finished results and nothing else.
TEST(ResultFiles, KilledInTheMiddleOfADumpLeavesOnlyWholeResults) {
  constexpr int kLaunches = 24;
  TempDir data;
  std::vector<std::string> argv = {BinPath("tuskel-rtdriver")};
  for (const std::string& command : NamedStubs()) argv.push_back(command);
  for (int i = 0; i < kLaunches; ++i) argv.push_back("launch 1 5 16");
  argv.push_back("sync 5");
  const int status = KillOnFirstResultEntry(argv, Configured(data.path()), data.path());
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

  const std::vector<std::string> left = NonObjectEntries(data.path());
  ASSERT_FALSE(left.empty());
  EXPECT_LT(left.size(), static_cast<size_t>(kLaunches)) << "killed before the dump was over";
  for (const std::string& name : left) {
    EXPECT_TRUE(std::regex_match(name, std::regex("vec_add_[0-9]+\\.bin"))) << name;
    ExpectResultCounts(data.path() + "/" + name, StubKernelCounts("vec_add"));
  }
}

// A thread cancelled while its synchronisation writes results ends like any cancelled
// thread: the process goes on, later synchronisations write the rest, no file is left
// half written or under a temporary name, and every buffer goes back.
TEST(ResultFiles, ThreadCancelledInsideADumpEndsAloneAndLeavesOnlyWholeResults) {
  constexpr int kLaunches = 16;
  TempDir data;
  TempDir work;
  EnvChanges env = Configured(data.path());
  env[tuskel::test::kSimReport] = work.path() + "/report";
  const RunResult run = tuskel::test::Run(
      {TUSKEL_CANCEL_APP, DemoKernels(), data.path(), std::to_string(kLaunches)}, {env, "", ""});
  ASSERT_TRUE(run.Exited(0)) << Describe(run);
  EXPECT_THAT(SplitLines(run.out),
              ElementsAre("register rc=0", "fnreg rc=0", "launches=16 errors=0",
                          "result entry seen=1 cancelled=1", "devsync rc=0", "unregister rc=0"));
  EXPECT_EQ(run.err.find("runtime error"), std::string::npos) << run.err;

  const std::vector<std::string> left = NonObjectEntries(data.path());
  EXPECT_FALSE(left.empty());
  EXPECT_LT(left.size(), static_cast<size_t>(kLaunches)) << "the result in progress is lost";
  for (const std::string& name : left) {
    EXPECT_TRUE(std::regex_match(name, std::regex("vec_add_[0-9]+\\.bin"))) << name;
    ExpectResultCounts(data.path() + "/" + name, StubKernelCounts("vec_add"));
  }
  const SimReport report = SimReport::Read(work.path() + "/report");
  EXPECT_EQ(report["device_outstanding"], 0u);
  EXPECT_EQ(report["host_outstanding"], 0u);
}

// On a file system without unnamed files the result goes through a short temporary name
// beside it, so the longest names still work, and no temporary name is left.
TEST(ResultFiles, WithoutUnnamedFilesTheLongestNamesStillWorkAndNoTemporaryStays) {
  TempDir data;
  TempDir work;
  const std::string report = work.path() + "/tmpfile";
  EnvChanges env = Configured(data.path());
  const std::string runtime = SanitizerRuntime();
  env["LD_PRELOAD"] =
      (runtime.empty() ? "" : runtime + ":") + TUSKEL_NO_TMPFILE_SHIM + ":" + CollectorLibrary();
  env["TUSKEL_TEST_TMPFILE_REPORT"] = report;
  const std::string longest(255 - 6, 'k');
  // A file of an earlier run under a name this run writes.
  std::ofstream(data.path() + "/vec_add_1.bin") << "earlier";
  std::vector<std::string> commands = NamedStubs();
  commands.insert(commands.end(), {"fnreg h0 2 " + longest, "launch 2 5 16", "launch 1 5 16 dim=2",
                                   "launch 1 6 16 dim=3", "sync 5", "devsync"});
  const RunResult run = RunDriver(commands, env).result;
  ASSERT_TRUE(run.Exited(0)) << Describe(run);

  EXPECT_THAT(NonObjectEntries(data.path()),
              ElementsAre(longest + "_0.bin", "vec_add_1.bin", "vec_add_2.bin"));
  ExpectWholeResult(data.path() + "/" + longest + "_0.bin");
  ExpectResultCounts(data.path() + "/vec_add_1.bin", StubKernelCounts("vec_add", 2));
  ExpectResultCounts(data.path() + "/vec_add_2.bin", StubKernelCounts("vec_add", 3));
  EXPECT_THAT(Warnings(run), ElementsAre("WARNING Result file " + data.path() +
                                         "/vec_add_1.bin replaced a file this process did not "
                                         "write: another process or run uses the data directory"));
  // The object file and the three results each tried an unnamed file first.
  EXPECT_EQ(ReadFileText(report), "refused=4\n");
}

// The application's standard output is exactly its own with the collector: the
// linked-object query and the message of a data directory that cannot be made write
// nothing there.
TEST(ApplicationOutput, StandardOutputIsTheApplicationsOwn) {
  TempDir tmp;
  const std::string linked = tmp.path() + "/linked.o";
  const RunResult link = tuskel::test::Run({StandInDir() + "/ld.lld", DemoKernels(), "-o", linked},
                                           {PlainEnv(), "", ""});
  ASSERT_TRUE(link.Exited(0)) << Describe(link);
  const std::string taken = tmp.path() + "/taken";
  std::ofstream(taken) << "a regular file holds the data directory's name";

  struct Case {
    std::string name;
    std::string binary;
    EnvChanges env;
    std::vector<std::string> stderr_lines;  // whole lines that stderr must hold, in order
  };
  EnvChanges qdx = Configured(tmp.path() + "/data-qdx");
  qdx[env::kToolType] = env::kToolQdx;
  const std::vector<Case> cases = {
      {"an already linked binary through the qdx chain", linked, qdx, {}},
      {"a data directory that cannot be made",
       DemoKernels(),
       Configured(taken),
       {"File creation has failed: 17: File exists", "File creation has failed: 17: File exists"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DemoRuns runs = RunDemoBothWays({BinPath("tuskel-demo"), c.binary}, c.env);
    ASSERT_TRUE(runs.plain.Exited(0)) << Describe(runs.plain);
    EXPECT_TRUE(runs.collected.Exited(0)) << Describe(runs.collected);
    EXPECT_EQ(runs.collected.out, runs.plain.out);
    std::vector<std::string> unframed;
    for (const std::string& line : SplitLines(runs.collected.err)) {
      if (line.rfind("File creation", 0) == 0) unframed.push_back(line);
    }
    EXPECT_EQ(unframed, c.stderr_lines);
  }
}

// Launch numbers start at 0 in every process, so a second run into the same directory
// writes the same names: each replaced result is reported, a first run reports none.
TEST(ResultFiles, ResultOfAnotherRunIsReplacedWithAWarning) {
  TempDir data;
  std::vector<std::string> commands = NamedStubs();
  commands.insert(commands.end(), {"launch 1 5 16 dim=1", "launch 1 5 16 dim=2", "sync 5",
                                   "launch 1 6 16 dim=3", "sync 6", "sync 6", "devsync"});
  const RunResult first = RunDriver(commands, Configured(data.path())).result;
  ASSERT_TRUE(first.Exited(0)) << Describe(first);
  EXPECT_THAT(Warnings(first), IsEmpty());

  const RunResult second = RunDriver(commands, Configured(data.path())).result;
  ASSERT_TRUE(second.Exited(0)) << Describe(second);
  std::vector<std::string> expected;
  for (const char* name : {"vec_add_0.bin", "vec_add_1.bin", "vec_add_2.bin"}) {
    expected.push_back("WARNING Result file " + data.path() + "/" + name +
                       " replaced a file this process did not write: another process or run "
                       "uses the data directory");
  }
  EXPECT_EQ(Warnings(second), expected);
  EXPECT_THAT(NonObjectEntries(data.path()),
              ElementsAre("vec_add_0.bin", "vec_add_1.bin", "vec_add_2.bin"));
  for (uint64_t i = 0; i < 3; ++i) {
    ExpectResultCounts(data.path() + "/vec_add_" + std::to_string(i) + ".bin",
                       StubKernelCounts("vec_add", i + 1));
  }
}

namespace {

// The demo's result files, each with the blockDim its launch had at the default size.
const std::map<std::string, uint64_t>& DemoResults() {
  static const std::map<std::string, uint64_t> kResults = {{"matmul_tile_1_3.bin", 16},
                                                           {"matmul_tile_2_4.bin", 16},
                                                           {"reduce_sum_2.bin", 2},
                                                           {"softmax_fwd_1.bin", 4},
                                                           {"vector_add_0.bin", 8}};
  return kResults;
}

std::vector<std::string> Names(const std::map<std::string, uint64_t>& files) {
  std::vector<std::string> names;
  for (const auto& entry : files) names.push_back(entry.first);
  return names;
}

// The counter words of a result file, up to the most a kernel has.
std::vector<uint64_t> CounterWords(const std::string& path) {
  const std::string bytes = ReadFileText(path);
  std::vector<uint64_t> words;
  for (uint64_t at = 0; at + 8 <= kCountersEnd && at + 8 <= bytes.size(); at += 8) {
    uint64_t word = 0;
    for (int b = 7; b >= 0; --b) word = (word << 8) | static_cast<unsigned char>(bytes[at + b]);
    words.push_back(word);
  }
  return words;
}

}  // namespace

// The demo's result files read back as the buffers they came from (the counters, then
// zeros) while the disk holds only the blocks that carry the counters.
TEST(ResultFiles, DemoResultsAreSparseOnDisk) {
  TempDir data;
  const RunResult run =
      tuskel::test::Run({BinPath("tuskel-demo")}, {Configured(data.path()), "", ""});
  ASSERT_TRUE(run.Exited(0)) << Describe(run);
  EXPECT_THAT(Warnings(run), IsEmpty());
  ASSERT_EQ(NonObjectEntries(data.path()), Names(DemoResults()));
  const bool holes = HolesSupported(data.path());
  for (const auto& [name, block_dim] : DemoResults()) {
    const std::string path = data.path() + "/" + name;
    ExpectWholeResult(path, block_dim);
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    if (holes) {
      EXPECT_LE(static_cast<uint64_t>(info.st_blocks) * 512, 16u * 1024) << name;
    }
  }
  if (!holes) GTEST_SKIP() << "the file system of the temporary directory has no holes";
}

// Two runs of the demo write the same bytes: the counts follow from the kernels and the
// blockDims of their launches alone, never from an address. At twice the size every
// launch has twice the blockDim, and so every count doubles.
TEST(ResultFiles, IdenticalDemoRunsWriteIdenticalFilesAndAnotherSizeOtherCounts) {
  TempDir first;
  TempDir second;
  TempDir larger;
  const std::vector<std::pair<const TempDir*, std::vector<std::string>>> runs = {
      {&first, {}}, {&second, {}}, {&larger, {"--size", "128"}}};
  for (const auto& [dir, options] : runs) {
    std::vector<std::string> argv = {BinPath("tuskel-demo")};
    argv.insert(argv.end(), options.begin(), options.end());
    const RunResult run = tuskel::test::Run(argv, {Configured(dir->path()), "", ""});
    ASSERT_TRUE(run.Exited(0)) << Describe(run);
    ASSERT_EQ(NonObjectEntries(dir->path()), Names(DemoResults()));
  }
  for (const auto& [name, block_dim] : DemoResults()) {
    SCOPED_TRACE(name);
    const std::string path = first.path() + "/" + name;
    ExpectWholeResult(path, block_dim);
    EXPECT_TRUE(ReadFileText(path) == ReadFileText(second.path() + "/" + name))
        << "the second run wrote other bytes";
    const std::vector<uint64_t> words = CounterWords(path);
    // The demo's largest count is 16 blocks times a trip count below 64: a word above it
    // would be an address, a handle or text, not a count.
    for (uint64_t word : words) EXPECT_LE(word, 16u * 64) << word;
    std::vector<uint64_t> doubled = words;
    for (uint64_t& word : doubled) word *= 2;
    EXPECT_EQ(CounterWords(larger.path() + "/" + name), doubled);
  }
  // A stub kernel's counts depend on its name, not on the binary it came from.
  ExpectResultCounts(first.path() + "/vector_add_0.bin", StubKernelCounts("vector_add", 8));
}
