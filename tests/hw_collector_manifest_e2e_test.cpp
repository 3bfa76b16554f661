// The manifest of a process and the directories of processes, end to end: every result
// file on disk has its line, the lines tell what the runtime saw, a killed process leaves
// whole lines, and a forked child is another process with a directory and sums of its own.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/driver.h"
#include "tests/support/summed.h"
#include "utils/collector_env.h"
#include "utils/result_file.h"
#include "utils/run_layout.h"

extern char** environ;

namespace tuskel {
namespace test {
namespace {

// The tick of the coarse clock that launch times are read from.
uint64_t CoarseTickNs() {
  timespec tick{};
  clock_getres(CLOCK_REALTIME_COARSE, &tick);
  return static_cast<uint64_t>(tick.tv_sec) * 1000000000u + static_cast<uint64_t>(tick.tv_nsec);
}

using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::string HostName() {
  char name[256] = {};
  gethostname(name, sizeof(name) - 1);
  return name;
}

// The file lines of a manifest by file name; a name with two lines fails the test.
std::map<std::string, Json> FileLines(const std::vector<Json>& lines) {
  std::map<std::string, Json> files;
  for (const Json& line : lines) {
    if (line["type"].Str() != "file") continue;
    EXPECT_TRUE(files.emplace(line["file"].Str(), line).second) << line["file"].Str();
  }
  return files;
}

// A launch left out by the launch skip, launches by stub and by handle on two streams, and
// one launch never synchronised: each line of the manifest against the files on disk and
// what the runtime's trace says of the launches.
TEST(ManifestE2eTest, EveryResultFileHasItsLineAndTheLinesTellTheLaunches) {
  Scenario s;
  const std::vector<std::string> commands =
      Concat(NamedStubs(), {"register all " + DemoKernels(), "launch 1 5 16", "launch 1 5 16 dim=2",
                            "launch_handle h1 2 6 24 dim=5", "launch 1 5 16 dim=3", "sync 5",
                            "devsync", "launch 1 7 16"});
  const DriverRun o = s.Drive(commands, {{env::kManifest, "1"},
                                         {env::kLaunchSkip, "1"},
                                         {"SLURM_PROCID", "3"},
                                         {"OMPI_COMM_WORLD_RANK", std::nullopt}});
  const std::vector<std::string> manifests = Manifests(s.data_path());
  ASSERT_EQ(manifests.size(), 1u);
  const auto name =
      run_layout::ParseManifestFileName(manifests[0].substr(s.data_path().size() + 1));
  ASSERT_TRUE(name);
  struct stat st {};
  ASSERT_EQ(stat(manifests[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::vector<Json> lines = ManifestLines(manifests[0]);
  ASSERT_GE(lines.size(), 2u);
  const Json& process = lines.front();
  EXPECT_EQ(process["type"].Str(), "process");
  EXPECT_EQ(process["host"].Str(), HostName());
  EXPECT_EQ(run_layout::SafeHost(process["host"].Str()), name->host);
  EXPECT_EQ(process["pid"].U64(), name->pid);
  EXPECT_EQ(process["start_time_ns"].U64(), name->start_ns);
  EXPECT_EQ(process["ppid"].U64(), static_cast<uint64_t>(getpid()));
  ASSERT_EQ(process["command_line"].size(), commands.size() + 1);
  EXPECT_EQ(process["command_line"][0].Str(), BinPath("tuskel-rtdriver"));
  EXPECT_EQ(process["command_line"][4].Str(), "launch 1 5 16");
  EXPECT_EQ(process["version"].Str(), TUSKEL_VERSION);
  EXPECT_EQ(process["aggregate"].Str(), "launch");
  EXPECT_EQ(process["config"][env::kManifest].Str(), "1");
  EXPECT_EQ(process["config"][env::kLaunchSkip].Str(), "1");
  EXPECT_EQ(process["config"][env::kDataPath].Str(), s.data_path());
  EXPECT_FALSE(process["config"].Has(env::kKernelFilter));
  EXPECT_EQ(process["ranks"].size(), 1u);
  EXPECT_EQ(process["ranks"]["SLURM_PROCID"].Str(), "3");

  const Json& end = lines.back();
  EXPECT_EQ(end["type"].Str(), "end");
  EXPECT_EQ(end["launches_seen"].U64(), 5u);
  EXPECT_EQ(end["launches_recorded"].U64(), 4u);
  EXPECT_EQ(end["launches_filtered"].U64(), 1u);
  EXPECT_EQ(end["launches_never_written"].U64(), 1u);

  // The stub and the handle as the runtime was given them.
  const std::string stub = o.Calls("rtFunctionRegister").at(0)["stub"];
  const std::string handle = o.Calls("rtRegisterAllKernel").at(0)["handle"];
  struct Expected {
    const char* file;
    const char* kernel;
    uint64_t number, index;
    const char* stream;
    bool by_handle;
    uint64_t block_dim;
  };
  const Expected kFiles[] = {
      {"vec_add_0.bin", "vec_add", 0, 1, "0x5", false, 2},
      {"matmul_tile_2_1.bin", "matmul_tile_2", 1, 2, "0x6", true, 5},
      {"vec_add_2.bin", "vec_add", 2, 3, "0x5", false, 3},
  };
  const std::map<std::string, Json> files = FileLines(lines);
  EXPECT_EQ(files.size(), 3u);
  EXPECT_THAT(ResultFiles(s.data_path()),
              ElementsAre("matmul_tile_2_1.bin", "vec_add_0.bin", "vec_add_2.bin"));
  for (const Expected& e : kFiles) {
    SCOPED_TRACE(e.file);
    ASSERT_EQ(files.count(e.file), 1u);
    const Json& line = files.at(e.file);
    EXPECT_EQ(FileSize(s.data_path() + "/" + e.file), kBufferSize);
    EXPECT_EQ(line["kernel"].Str(), e.kernel);
    EXPECT_EQ(line["recorded_name"].Str(), result_file::EntryName(e.kernel, e.number));
    EXPECT_EQ(line["launch_number"].U64(), e.number);
    EXPECT_EQ(line["launch_index"].U64(), e.index);
    EXPECT_EQ(line["stream"].Str(), e.stream);
    EXPECT_EQ(line["stub"].type, e.by_handle ? Json::kNull : Json::kString);
    EXPECT_EQ(line["handle"].type, e.by_handle ? Json::kString : Json::kNull);
    if (e.by_handle) {
      EXPECT_EQ(line["handle"].Str(), handle);
      EXPECT_EQ(line["tiling_key"].U64(), 2u);
    } else {
      EXPECT_EQ(line["stub"].Str(), stub);
      EXPECT_EQ(line["tiling_key"].type, Json::kNull);
    }
    EXPECT_EQ(line["block_dim"].U64(), e.block_dim);
    EXPECT_EQ(line["launches"].U64(), 1u);
    // A launch's time is the coarse clock's, which may lag the exact one by a tick.
    EXPECT_LE(process["start_time_ns"].U64(), line["launch_time_ns"].U64() + CoarseTickNs());
    EXPECT_LE(line["launch_time_ns"].U64(), line["dump_time_ns"].U64());
  }
}

// Without the manifest and the process directory, the data directory holds what it always
// held; with them, the process's files lie in a directory of its own (mode 0700), its
// manifest among them.
TEST(ManifestE2eTest, ProcessDirectoryHoldsTheFilesAndTheManifestOnlyWhenAsked) {
  const std::vector<std::string> commands = Concat(NamedStubs(), {"launch 1 5 16", "sync 5"});
  {
    Scenario s;
    s.Drive(commands);
    EXPECT_THAT(Manifests(s.data_path()), IsEmpty());
    EXPECT_THAT(ResultFiles(s.data_path()), ElementsAre("vec_add_0.bin"));
  }
  Scenario s;
  s.Drive(commands, {{env::kProcessDirectory, "1"}, {env::kManifest, "1"}});
  const std::vector<std::string> entries = Entries(s.data_path());
  ASSERT_EQ(entries.size(), 1u);
  const auto process = run_layout::ParseProcessDirectoryName(entries[0]);
  ASSERT_TRUE(process) << entries[0];
  const std::string dir = s.data_path() + "/" + entries[0];
  struct stat st {};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_THAT(ResultFiles(dir), ElementsAre("vec_add_0.bin"));
  ASSERT_EQ(Manifests(dir).size(), 1u);
  EXPECT_EQ(Manifests(dir)[0], dir + "/" + run_layout::ManifestFileName(*process));
  EXPECT_EQ(FileLines(ManifestLines(Manifests(dir)[0])).count("vec_add_0.bin"), 1u);
}

// Runs a program whose forked child launches and synchronises, and checks each process's
// directory.
void ForkedChildSumsApart(const EnvChanges& env) {
  Scenario s;
  const DriverRun o =
      s.Drive(Concat(NamedStubs(), {"launch 1 5 16", "sync 5", "launch 1 5 16 dim=4",
                                    "fork launch 1 5 16 dim=2;sync 5", "sync 5"}),
              env);
  EXPECT_THAT(o.out, ::testing::Contains("fork child=exit:0"));
  std::map<uint64_t, std::string> dirs;  // by pid
  for (const std::string& entry : Entries(s.data_path())) {
    const auto process = run_layout::ParseProcessDirectoryName(entry);
    ASSERT_TRUE(process) << entry;
    dirs[process->pid] = s.data_path() + "/" + entry;
  }
  ASSERT_EQ(dirs.size(), 2u);
  std::map<uint64_t, uint64_t> parents;  // pid -> ppid, from each manifest
  std::map<uint64_t, std::vector<uint64_t>> counts;
  for (const auto& [pid, dir] : dirs) {
    SCOPED_TRACE(dir);
    EXPECT_THAT(ResultFiles(dir), ElementsAre("vec_add.sum.bin"));
    ASSERT_EQ(Manifests(dir).size(), 1u);
    const std::vector<Json> lines = ManifestLines(Manifests(dir)[0]);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front()["pid"].U64(), pid);
    parents[pid] = lines.front()["ppid"].U64();
    EXPECT_EQ(lines.back()["type"].Str(), "end");
    counts[pid] = ReadWords(dir + "/vec_add.sum.bin", StubKernelCounts("vec_add").size());
  }
  const uint64_t parent = parents.begin()->second == static_cast<uint64_t>(getpid())
                              ? parents.begin()->first
                              : std::next(parents.begin())->first;
  const uint64_t child =
      parent == dirs.begin()->first ? std::next(dirs.begin())->first : dirs.begin()->first;
  EXPECT_EQ(parents[child], parent);
  EXPECT_EQ(counts[parent], StubKernelCounts("vec_add", 5));
  EXPECT_EQ(counts[child], StubKernelCounts("vec_add", 2));
}

// A forked child is another process: its files, its manifest and its sums are its own,
// also with the collector preloaded by hand, where only summed files get a directory of
// their process. The parent's sums hold its two launches (blockDims 1 and 4), the child's
// its one (2).
TEST(ManifestE2eTest, AForkedChildSumsAndWritesInADirectoryOfItsOwn) {
  for (const std::optional<std::string>& process_directory :
       {std::optional<std::string>("1"), std::optional<std::string>()}) {
    SCOPED_TRACE(process_directory ? "TUSKEL_PROCESS_DIRECTORY=1" : "preloaded by hand");
    ForkedChildSumsApart(
        {{env::kAggregate, "kernel"}, {env::kProcessDirectory, process_directory}});
  }
}

// A process killed in the middle of its work leaves a manifest of whole lines, without its
// end line, and every file it names is on disk whole. Only a file whose line its thread had
// not written yet may lack one.
TEST(ManifestE2eTest, AKilledProcessLeavesAManifestOfWholeLines) {
  TempDir data;
  constexpr int kThreads = 3;
  EnvChanges env = With(InstrumentingEnv(data.path()),
                        {{env::kManifest, "1"}, {env::kLogLevel, "0"}, {kSimCheapDevice, "1"}});
  const std::vector<std::string> commands =
      Concat(NamedStubs(), {"exit_race " + std::to_string(kThreads) + " 1 3 100000000"});
  std::vector<std::string> argv = {BinPath("tuskel-rtdriver")};
  argv.insert(argv.end(), commands.begin(), commands.end());
  std::vector<char*> args;
  for (std::string& word : argv) args.push_back(word.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  {
    const ScopedEnv scoped(env);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    ASSERT_EQ(posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
  }
  // Killed once its manifest has a good number of lines, while its threads go on.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::string manifest;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::vector<std::string> found = Manifests(data.path());
    if (!found.empty() && SplitLines(ReadFileText(found[0])).size() >= 60) {
      manifest = found[0];
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  ASSERT_FALSE(manifest.empty()) << "the manifest never reached 60 lines";

  const std::vector<Json> lines = ManifestLines(manifest);
  ASSERT_GE(lines.size(), 60u);
  EXPECT_EQ(lines.front()["type"].Str(), "process");
  for (size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(lines[i]["type"].Str(), "file") << i;
  const std::map<std::string, Json> files = FileLines(lines);
  for (const auto& [file, line] : files) {
    EXPECT_EQ(FileSize(data.path() + "/" + file), kBufferSize) << file;
  }
  size_t without_line = 0;
  for (const std::string& file : ResultFiles(data.path())) without_line += files.count(file) == 0;
  EXPECT_LE(without_line, static_cast<size_t>(kThreads));
}

}  // namespace
}  // namespace test
}  // namespace tuskel
