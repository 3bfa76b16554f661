// Launches through the preloaded collector: the block the runtime receives, the record the
// application gets back, and the plain path when a buffer cannot be had.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/driver.h"
#include "tests/support/process.h"
#include "utils/collector_env.h"

namespace tuskel {
namespace test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The address that the block carries at byte offset `at`, from the trace's hex.
uint64_t AddressInBlock(const std::string& args_hex, uint32_t at) {
  return LittleEndianHex(args_hex.substr(2 * at, 16));
}

TEST(LaunchE2eTest, RuntimeReceivesTheApplicationsBytesThenALiveZeroedBuffer) {
  Scenario s;
  const DriverRun o = s.Drive(Concat(NamedStubs(), {"launch 1 5 24 dim=3", "sync 5"}));
  ASSERT_EQ(o.out.size(), 4u);
  EXPECT_EQ(o.out[2], "launch rc=0 args_intact=1");

  const std::vector<TraceLine> launches = o.Calls("rtKernelLaunch");
  ASSERT_EQ(launches.size(), 1u);
  const TraceLine& launch = launches[0];
  EXPECT_EQ(launch["argsSize"], "32");
  const std::string& args = launch["args"];
  ASSERT_EQ(args.size(), 64u);
  EXPECT_EQ(args.substr(0, 48), PatternHex(0, 24));
  const uint64_t buffer = AddressInBlock(args, 24);
  EXPECT_EQ(HexToU64(launch["buffer"]), buffer) << "the runtime found a live 16 MiB buffer";

  const std::vector<TraceLine> mallocs = o.Calls("rtMalloc");
  ASSERT_EQ(mallocs.size(), 1u);
  EXPECT_EQ(mallocs[0]["size"], "16777216");
  EXPECT_EQ(mallocs[0]["type"], "2");
  EXPECT_EQ(mallocs[0]["moduleId"], "33");
  EXPECT_EQ(HexToU64(mallocs[0]["ptr"]), buffer);
  const std::vector<TraceLine> memsets = o.Calls("rtMemset");
  ASSERT_EQ(memsets.size(), 1u);
  EXPECT_EQ(HexToU64(memsets[0]["ptr"]), buffer);
  EXPECT_EQ(memsets[0]["destMax"], "16777216");
  EXPECT_EQ(memsets[0]["value"], "0");
  EXPECT_EQ(memsets[0]["count"], "16777216");

  EXPECT_THAT(o.log, Contains("DEBUG Original arg size: 24, instrumented arg size: 32"));
  EXPECT_THAT(o.log,
              Contains("INFO Device buffer " + Address(buffer) + " (16777216 bytes) allocated"));

  // The instrumented kernel's counts at the blockDim the application gave and, behind
  // them, the cleared rest of the buffer.
  EXPECT_EQ(launch["blockDim"], "3");
  EXPECT_EQ(launch["counters"], "15");
  ExpectCounts(s.data_path() + "/vec_add_0.bin", StubKernelCounts("vec_add", 3));
  ExpectCleanAccounting(o);
}

// Both record launches: plain and tiling layouts as the runtime sees them, and the
// application's record holding its own values again afterwards.
TEST(LaunchE2eTest, RecordLaunchesCarryTheBufferAndGiveTheRecordBack) {
  Scenario s;
  const DriverRun o =
      s.Drive(Concat(NamedStubs(), {"register all " + DemoKernels(), "launch_flag 1 5 24 dim=2",
                                    "launch_flag 1 5 40 tiling=8,24",
                                    "launch_handle h1 2 6 48 tiling=16,40 dim=4", "devsync"}));
  ASSERT_EQ(o.out.size(), 7u);
  EXPECT_THAT(o.out[3], "launch_flag rc=0 record_restored=1 args_intact=1");
  EXPECT_THAT(o.out[4], "launch_flag rc=0 record_restored=1 args_intact=1");
  EXPECT_THAT(o.out[5], "launch_handle rc=0 record_restored=1 args_intact=1");

  const std::vector<TraceLine> flags = o.Calls("rtKernelLaunchWithFlagV2");
  const std::vector<TraceLine> handles = o.Calls("rtKernelLaunchWithHandleV2");
  ASSERT_EQ(flags.size(), 2u);
  ASSERT_EQ(handles.size(), 1u);

  // No tiling: the plain layout, offsets untouched.
  EXPECT_EQ(flags[0]["argsSize"], "32");
  EXPECT_EQ(flags[0]["hasTiling"], "0");
  EXPECT_EQ(flags[0]["tilingDataOffset"], "0");
  EXPECT_EQ(flags[0]["args"].substr(0, 48), PatternHex(0, 24));
  EXPECT_EQ(AddressInBlock(flags[0]["args"], 24), HexToU64(flags[0]["buffer"]));

  struct Tiled {
    const TraceLine* line;
    uint32_t size, addr, data;
  };
  for (const Tiled& t : {Tiled{&flags[1], 40, 8, 24}, Tiled{&handles[0], 48, 16, 40}}) {
    SCOPED_TRACE(t.line->function);
    const TraceLine& line = *t.line;
    EXPECT_EQ(line["argsSize"], std::to_string(t.size + 8));
    EXPECT_EQ(line["tilingAddrOffset"], std::to_string(t.addr));
    EXPECT_EQ(line["tilingDataOffset"], std::to_string(t.data + 8));
    const std::string& args = line["args"];
    ASSERT_EQ(args.size(), 2u * (t.size + 8));
    EXPECT_EQ(args.substr(0, 2 * (t.addr + 8)), PatternHex(0, t.addr + 8));
    EXPECT_EQ(AddressInBlock(args, t.addr + 8), HexToU64(line["buffer"]));
    EXPECT_EQ(args.substr(2 * (t.addr + 16)), PatternHex(t.addr + 8, t.size));
    // The raised tilingDataOffset names the application's first tiling data byte.
    EXPECT_EQ(args.substr(2 * (t.data + 8), 2), PatternHex(t.data, t.data + 1));
  }
  EXPECT_THAT(o.log, Contains("DEBUG Original arg size: 24, instrumented arg size: 32"));
  EXPECT_THAT(o.log, Contains("DEBUG Original arg size: 48, instrumented arg size: 56"));

  EXPECT_THAT(ResultFiles(s.data_path()),
              ElementsAre("matmul_tile_2_2.bin", "vec_add_0.bin", "vec_add_1.bin"));
  ExpectCounts(s.data_path() + "/vec_add_0.bin", StubKernelCounts("vec_add", 2));
  ExpectCounts(s.data_path() + "/vec_add_1.bin", StubKernelCounts("vec_add"));
  // The tiling key's kernel has a structure of its own (from the instrumented binary):
  // as many counts as the trace says, the entry block once per block of blockDim 4, and
  // every count a multiple of it.
  const size_t counters = std::stoul(handles[0]["counters"]);
  ASSERT_GE(counters, 4u);
  const std::string matmul = s.data_path() + "/matmul_tile_2_2.bin";
  const std::vector<uint64_t> words = ReadWords(matmul, counters);
  ASSERT_EQ(words.size(), counters);
  EXPECT_EQ(words[0], 4u);
  for (uint64_t word : words) EXPECT_EQ(word % 4, 0u) << word;
  ExpectCounts(matmul, words);
  ExpectCleanAccounting(o);
}

// Records that MakeExtraArg's preconditions refuse, but that the runtime judges itself:
// each goes out as the application made it, unrecorded, with a WARNING naming the
// launch, and the runtime's own answer comes back.
TEST(LaunchE2eTest, RecordsTheCollectorCannotExtendGoOutAsMade) {
  const struct {
    const char* command;
    const char* function;
    const char* result;
    const char* args_size;
    const char* warning;
    const char* launch;  // as the "not added" line names it
  } kCases[] = {
      {"launch_flag 1 5 24 nullargs", "rtKernelLaunchWithFlagV2",
       "launch_flag rc=107000 record_restored=1 args_intact=1", "24",
       "WARNING Launch record of kernel 0x? has no argument block for its 24 bytes", "kernel"},
      {"launch_handle h1 2 5 24 nullargs tiling=8,16", "rtKernelLaunchWithHandleV2",
       "launch_handle rc=107000 record_restored=1 args_intact=1", "24",
       "WARNING Launch record of handle 0x? has no argument block for its 24 bytes", "handle"},
      {"launch_flag 1 5 24 tiling=8,8", "rtKernelLaunchWithFlagV2",
       "launch_flag rc=0 record_restored=1 args_intact=1", "24",
       "WARNING Launch record of kernel 0x? has tiling address offset 8 not below tiling data "
       "offset 8",
       "kernel"},
      {"launch_handle h1 2 5 32 tiling=16,4", "rtKernelLaunchWithHandleV2",
       "launch_handle rc=0 record_restored=1 args_intact=1", "32",
       "WARNING Launch record of handle 0x? has tiling address offset 16 not below tiling data "
       "offset 4",
       "handle"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.command);
    Scenario s;
    const DriverRun o =
        s.Drive(Concat(NamedStubs(), {"register all " + DemoKernels(), c.command, "devsync"}));
    ASSERT_TRUE(o.result.Exited(0)) << o.result.err;
    ASSERT_EQ(o.out.size(), 5u);
    EXPECT_EQ(o.out[3], c.result);
    EXPECT_THAT(Masked(o.LogStartingWith("WARNING")),
                ElementsAre(c.warning, std::string("WARNING Extra argument was not added for ") +
                                           c.launch + " 0x?"));
    // The runtime judged the application's own record: no buffer, nothing recorded.
    const std::vector<TraceLine> launches = o.Calls(c.function);
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0]["argsSize"], c.args_size);
    EXPECT_EQ(launches[0]["buffer"], "none");
    EXPECT_TRUE(o.Calls("rtMalloc").empty());
    EXPECT_THAT(ResultFiles(s.data_path()), IsEmpty());
    ExpectCleanAccounting(o);
  }
}

// A launch whose kernel the collector cannot name still carries its buffer; it gets no
// file, and its stream's synchronisation gives the buffer back.
TEST(LaunchE2eTest, UnnamedLaunchKeepsItsBufferUntilItsStreamIsSynchronised) {
  Scenario s;
  const DriverRun o = s.Drive(Concat(NamedStubs(), {"launch 9 5 16", "launch 1 5 16", "sync 5"}));
  EXPECT_EQ(o.out[2], "launch rc=0 args_intact=1");
  const std::vector<TraceLine> launches = o.Calls("rtKernelLaunch");
  ASSERT_EQ(launches.size(), 2u);
  EXPECT_EQ(launches[0]["argsSize"], "24");
  EXPECT_NE(launches[0]["buffer"], "none");
  EXPECT_THAT(ResultFiles(s.data_path()), ElementsAre("vec_add_0.bin"));
  ExpectCleanAccounting(o);
}

// A synchronisation that another thread makes while a launch is between the collector
// and the runtime does not cover that launch: its buffer is still live when the runtime
// receives it, and a later synchronisation writes it out with the kernel's counts. The
// unnamed launch (stub 9) keeps its buffer as long.
TEST(LaunchE2eTest, SynchronisationDuringALaunchLeavesItsBufferToALaterOne) {
  for (const char* sync : {"device", "stream"}) {
    SCOPED_TRACE(sync);
    Scenario s;
    const DriverRun o =
        s.Drive(Concat(NamedStubs(), {"launch 1 5 24", "launch 9 5 24", "launch 1 5 24", "sync 5"}),
                {{"LD_PRELOAD", PreloadValue() + ":" + TUSKEL_SYNC_DURING_LAUNCH_SHIM},
                 {"TUSKEL_TEST_SYNC_DURING_LAUNCH", sync}});
    const std::vector<TraceLine> launches = o.Calls("rtKernelLaunch");
    ASSERT_EQ(launches.size(), 3u);
    for (const TraceLine& launch : launches) {
      EXPECT_EQ(launch["buffer"], Address(AddressInBlock(launch["args"], 24)))
          << "the runtime got a live buffer, seq " << launch["seq"];
    }
    EXPECT_THAT(ResultFiles(s.data_path()), ElementsAre("vec_add_0.bin", "vec_add_1.bin"));
    ExpectCounts(s.data_path() + "/vec_add_0.bin", StubKernelCounts("vec_add"));
    ExpectCounts(s.data_path() + "/vec_add_1.bin", StubKernelCounts("vec_add"));
    ExpectCleanAccounting(o);
  }
}

// Faults of the runtime's memory operations: the application's results are those of a
// run without the collector, only the affected entry is lost (with its WARNING), and no
// buffer is freed twice or left behind. Launch i has blockDim i + 1, so the counts of a
// file tell the launch that wrote them.
TEST(LaunchE2eTest, MemoryFaultsNeverChangeTheApplicationsResults) {
  const std::vector<std::string> commands = Concat(
      NamedStubs(), {"launch 1 5 24 dim=1", "launch 1 5 24 dim=2", "launch_flag 1 6 32 dim=3",
                     "launch 1 5 24 dim=4", "sync 5", "devsync"});
  Scenario baseline_dir;
  const DriverRun baseline = baseline_dir.Drive(commands, PlainEnv());
  ASSERT_EQ(baseline.out.size(), commands.size());

  struct Case {
    const char* fail;
    const char* warning;                    // a substring of the one WARNING the fault causes
    std::map<std::string, uint64_t> files;  // result file -> blockDim of its launch
    uint64_t outstanding;
  };
  // A launch that got no buffer takes no launch number; one whose result is lost later
  // keeps its number.
  const std::map<std::string, uint64_t> second_unrecorded = {
      {"vec_add_0.bin", 1}, {"vec_add_1.bin", 3}, {"vec_add_2.bin", 4}};
  const std::map<std::string, uint64_t> second_lost = {
      {"vec_add_0.bin", 1}, {"vec_add_2.bin", 3}, {"vec_add_3.bin", 4}};
  const Case cases[] = {
      {"rtMalloc:2:207001", "WARNING Device buffer allocation failed with error 207001",
       second_unrecorded, 0},
      {"rtMemset:2:207001", "WARNING Device buffer clearing failed with error 207001",
       second_unrecorded, 0},
      {"rtMallocHost:2:207001",
       "WARNING Host buffer allocation for vec_add_1 failed with error 207001", second_lost, 0},
      {"rtMemcpy:2:207001", "WARNING Copying the buffer of vec_add_1 failed with error 207001",
       second_lost, 0},
      // The runtime kept the buffer it refused to free; it is never offered again, and no
      // file is written for it.
      {"rtFree:2:207001", " of vec_add_1 could not be released: error 207001", second_lost, 1},
      {"rtMalloc:*:207001", "WARNING Device buffer allocation failed with error 207001", {}, 0},
      {"rtMemcpy:*:207001",
       "WARNING Copying the buffer of vec_add_3 failed with error 207001",
       {},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fail);
    Scenario s;
    const DriverRun o = s.Drive(commands, {{kSimFail, c.fail}});
    EXPECT_EQ(Masked(o.out), Masked(baseline.out));
    bool warned = false;
    for (const std::string& line : o.LogStartingWith("WARNING ")) {
      warned = warned || line.find(c.warning) != std::string::npos;
    }
    EXPECT_TRUE(warned) << c.warning;
    std::vector<std::string> names;
    for (const auto& [name, block_dim] : c.files) {
      names.push_back(name);
      ExpectCounts(s.data_path() + "/" + name, StubKernelCounts("vec_add", block_dim));
    }
    EXPECT_EQ(ResultFiles(s.data_path()), names);
    ExpectCleanAccounting(o, c.outstanding);
  }
}

}  // namespace
}  // namespace test
}  // namespace tuskel
