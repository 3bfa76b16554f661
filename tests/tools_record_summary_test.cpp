// The lines tuskel record ends with tell what this run wrote: its result files and their
// kernels, how many of the device binaries it registered were instrumented, how many
// launches wrote no counter; files that the directory held before are not counted.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/tools_record.h"

namespace tuskel {
namespace test {
namespace {

namespace fs = std::filesystem;

constexpr uintmax_t kResultSize = 16777216;

// A file the directory held before the run, written long before it.
void WriteOldFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
  fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(24 * 365));
}

// The program is a shell script that writes into the data directory as the collector
// would, so that each rule of the count can be shown with exactly the files it needs.
TEST(RecordSummary, CountsOnlyWhatTheRunWrote) {
  const struct {
    const char* label;
    std::vector<std::string> old_files;  // in the directory before the run
    const char* script;                  // run in the data directory
    std::vector<std::string> options;
    std::vector<std::string> lines;
  } kCases[] = {
      {"result files, their kernels, the binaries and the launches without a counter",
       {},
       ": > object_1.o; : > object_1-lld.o; : > object_1-inst.o; : > object_2.o; "
       // counts at the start; none (a sparse file); none (written out); one behind
       // written zeros and a hole
       "printf '\\010\\000\\000\\000\\000\\000\\000\\000' > k_0.bin; truncate -s 16777216 k_0.bin; "
       "truncate -s 16777216 k_1.bin; head -c 16777216 /dev/zero > j_2.bin; "
       "head -c 65536 /dev/zero > m_3.bin; truncate -s 8388608 m_3.bin; printf x >> m_3.bin; "
       "truncate -s 16777216 m_3.bin",
       {},
       {"tuskel record: 4 result files of 3 kernels in run (1 of 2 device binaries "
        "instrumented)",
        "tuskel record: 2 of 4 launches wrote no counter (all-zero result files); the kernels "
        "they ran were most likely not instrumented"}},
      {"files of an earlier run are left out; one replaced or written again counts",
       {"old_0.bin", "replaced_1.bin", "rewritten_2.bin", "object_7.o", "object_7-inst.o"},
       // The replacement keeps the old time, so only its new inode tells.
       "printf a > new; touch -r replaced_1.bin new; mv new replaced_1.bin; "
       "printf b > rewritten_2.bin; : > object_8.o",
       {},
       {"tuskel record: 2 result files of 2 kernels in run (0 of 1 device binary "
        "instrumented)"}},
      {"one launch without a counter, no binary",
       {},
       "truncate -s 16777216 k_0.bin",
       {},
       {"tuskel record: 1 result file of 1 kernel in run (no device binary instrumented)",
        "tuskel record: 1 of 1 launch wrote no counter (an all-zero result file); the kernel "
        "it ran was most likely not instrumented"}},
      {"nothing written, whatever the directory held",
       {"old_0.bin", "object_7.o", "object_7-inst.o"},
       "true",
       {},
       {"tuskel record: no launch was recorded in run: the program registered no device "
        "binary (does it use the device runtime?)"}},
      {"a binary registered, none instrumented",
       {"object_7-inst.o"},
       ": > object_8.o",
       {},
       {"tuskel record: no launch was recorded in run: no device binary was instrumented (see "
        "the warnings above; check --tool and --rewriter)"}},
      {"instrumented, but the filters may have left out every launch",
       {},
       ": > object_1.o; : > object_1-inst.o",
       {"--kernel", "^never$"},
       {"tuskel record: no launch was recorded in run: the kernel and launch filters left out "
        "every launch, or no stream or device synchronisation succeeded after the launches"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    TempDir cwd;
    const std::string dir = cwd.path() + "/run";
    fs::create_directory(dir);
    fs::permissions(dir, fs::perms::owner_all);
    for (const auto& name : c.old_files) WriteOldFile(dir + "/" + name, "old");
    std::vector<std::string> args = {"--tool", "poc", "--rewriter", "/bin/true", "-o", "run"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    for (const char* word : {"--", "sh", "-c", "cd \"$TUSKEL_DATA_PATH\" && { "}) {
      args.push_back(word);
    }
    args.back() += std::string(c.script) + "; }";
    RunResult r = Record(args, RecordEnv(), cwd.path());
    ASSERT_TRUE(r.Exited(0)) << r.err;
    EXPECT_EQ(RecordLines(r.err), c.lines) << r.err;
  }
}

// The demo under the real collector: a rewriter that fails leaves result files (the
// simulated runtime counts in any binary) but the line says that nothing was instrumented.
TEST(RecordSummary, SaysWhenTheRewriterInstrumentedNothing) {
  for (const char* tool : {"poc", "qdx"}) {
    SCOPED_TRACE(tool);
    TempDir cwd;
    EnvChanges env = RecordEnv();
    env["TUSKEL_STANDIN_BOLT_EXIT"] = "1";
    RunResult r =
        Record({"--tool", tool, "-o", "run", "--", BinPath("tuskel-demo")}, env, cwd.path());
    ASSERT_TRUE(r.Exited(0)) << r.err;
    // Without instrumented binaries no kernel names are known for the two handle
    // launches, so only the three stub launches are recorded, and their kernels count
    // nothing.
    EXPECT_EQ(RecordLines(r.err),
              std::vector<std::string>({"tuskel record: 3 result files of 3 kernels in run (0 "
                                        "of 2 device binaries instrumented)",
                                        "tuskel record: 3 of 3 launches wrote no counter "
                                        "(all-zero result files); the kernels they ran were "
                                        "most likely not instrumented"}))
        << r.err;
  }
}

std::vector<std::string> DriverRun(const std::vector<std::string>& commands) {
  std::vector<std::string> args = {"--tool",
                                   "poc",
                                   "-o",
                                   "run",
                                   "--",
                                   BinPath("tuskel-rtdriver"),
                                   "register dev " + DemoKernels(),
                                   "fnreg h0 1 vector_add"};
  args.insert(args.end(), commands.begin(), commands.end());
  return args;
}

TEST(RecordSummary, ALaterRunIntoTheSameDirectoryCountsItsOwnFiles) {
  TempDir cwd;
  RunResult demo =
      Record({"--tool", "qdx", "-o", "run", "--", BinPath("tuskel-demo")}, RecordEnv(), cwd.path());
  ASSERT_TRUE(demo.Exited(0)) << demo.err;
  EXPECT_EQ(RecordLines(demo.err), std::vector<std::string>({"tuskel record: 5 result files of 5 "
                                                             "kernels in run (2 of 2 device "
                                                             "binaries instrumented)"}));

  // One launch, whose vector_add_0.bin lies in a process directory of its own beside the
  // demo's, which keeps all its files.
  RunResult driver = Record(DriverRun({"launch 1 0 16", "sync 0"}), RecordEnv(), cwd.path());
  ASSERT_TRUE(driver.Exited(0)) << driver.err;
  EXPECT_EQ(RecordLines(driver.err),
            std::vector<std::string>(
                {"tuskel record: 1 result file of 1 kernel in run (1 of 1 device binary "
                 "instrumented)"}));
  const std::vector<std::string> processes = ProcessDirectories(cwd.path() + "/run");
  ASSERT_EQ(processes.size(), 2u);
  size_t results = 0;
  for (const std::string& process : processes) {
    for (const auto& entry : fs::directory_iterator(process)) {
      if (entry.path().extension() == ".bin") ++results;
    }
  }
  EXPECT_EQ(results, 6u);
}

TEST(RecordSummary, ALaunchThatWroteNoCounterIsNamed) {
  TempDir cwd;
  EnvChanges env = RecordEnv();
  // The second launch fails in the runtime, so it never writes into its buffer; the
  // collector has recorded it and writes its buffer out as it was cleared.
  env["TUSKEL_SIM_FAIL"] = "rtKernelLaunch:2:1";
  RunResult r = Record(DriverRun({"launch 1 0 16", "launch 1 0 16", "sync 0"}), env, cwd.path());
  ASSERT_TRUE(r.Exited(0)) << r.err;
  EXPECT_EQ(RecordLines(r.err),
            std::vector<std::string>(
                {"tuskel record: 2 result files of 1 kernel in run (1 of 1 device binary "
                 "instrumented)",
                 "tuskel record: 1 of 2 launches wrote no counter (an all-zero result file); the "
                 "kernel it ran was most likely not instrumented"}))
      << r.err;
  EXPECT_EQ(fs::file_size(OnlyProcessDirectory(cwd.path() + "/run") + "/vector_add_1.bin"),
            kResultSize);
}

// The qdx chain links with ld.lld found on PATH; without it nothing would be instrumented,
// so the run does not start.
TEST(RecordSummary, QdxWithoutTheLinkerOnPathStartsNothing) {
  TempDir cwd;
  const std::string empty_bin = cwd.path() + "/bin";
  fs::create_directory(empty_bin);
  EnvChanges env = RecordEnv();
  env["PATH"] = empty_bin;
  const std::vector<std::string> args = {
      "--rewriter", StandInDir() + "/llvm-bolt", "-o", "run", "--", "/bin/true"};
  std::vector<std::string> qdx = {"--tool", "qdx"};
  qdx.insert(qdx.end(), args.begin(), args.end());
  RunResult r = Record(qdx, env, cwd.path());
  EXPECT_TRUE(r.Exited(1)) << r.exit_code << " " << r.err;
  EXPECT_EQ(SplitLines(r.err),
            std::vector<std::string>({"tuskel record: no ld.lld found on PATH; the qdx tool "
                                      "chain links with it (put it on PATH, or use --tool poc)"}));
  EXPECT_FALSE(fs::exists(cwd.path() + "/run"));

  std::vector<std::string> poc = {"--tool", "poc"};
  poc.insert(poc.end(), args.begin(), args.end());
  EXPECT_TRUE(Record(poc, env, cwd.path()).Exited(0)) << "poc links nothing";
}

}  // namespace
}  // namespace test
}  // namespace tuskel
