// The simulated device runtime, driven through tuskel-rtdriver and tuskel-demo as real
// processes without the collector.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/driver.h"
#include "tests/support/process.h"
#include "tests/support/sim.h"

namespace tuskel {
namespace test {
namespace {

constexpr char kTrailer[] = "\nTUSKEL-STANDIN-INSTRUMENTED\n";
constexpr int kCounterWords = 64;

std::vector<unsigned char> FromHex(const std::string& hex) {
  std::vector<unsigned char> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<unsigned char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

uint64_t Word(const std::vector<unsigned char>& bytes, size_t offset) {
  uint64_t value = 0;
  for (int b = 7; b >= 0; --b) value = (value << 8) | bytes.at(offset + static_cast<size_t>(b));
  return value;
}

uint64_t Hex(const std::string& text) { return std::stoull(text, nullptr, 16); }

// The bytes of a `read` result line.
std::vector<unsigned char> ReadBytes(const std::string& line) {
  EXPECT_EQ(line.rfind("read rc=0 bytes=", 0), 0u) << line;
  return FromHex(line.substr(line.find("bytes=") + 6));
}

// The driver (or another program) without the collector, traced.
DriverRun RunSim(const std::vector<std::string>& commands, const EnvChanges& extra = {},
                 const std::string& program = DriverOptions().program) {
  DriverOptions options;
  options.trace = Trace::kOn;
  options.program = program;
  return RunDriver(commands, With(PlainEnv(), extra), options);
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

TEST(SimRuntime, AccountingCatchesDoubleUnknownAndStaleUses) {
  DriverRun run =
      RunSim({"malloc 4096", "malloc 4096", "free d0", "free d0", "free 0x1234", "read d0 0 8",
              "mallochost 16", "mallochost 16", "mallochost 16", "freehost m0", "freehost m0",
              "freehost 0x99", "freehost m1", "freehost m2", "mallochost 16"});
  ASSERT_TRUE(run.result.Exited(0)) << run.result.err;
  ExpectLines({"malloc rc=0 block=d0 ptr=0x..", "malloc rc=0 block=d1 ptr=0x..", "free rc=0",
               "free rc=107000", "free rc=107000",
               "read rc=107000 bytes=", "mallochost rc=0 block=m0 ptr=0x..",
               "mallochost rc=0 block=m1 ptr=0x..", "mallochost rc=0 block=m2 ptr=0x..",
               "freehost rc=0", "freehost rc=107000", "freehost rc=107000", "freehost rc=0",
               "freehost rc=0", "mallochost rc=0 block=m3 ptr=0x.."},
              run.out);
  std::map<std::string, uint64_t> expected = {{"device_allocs", 2},
                                              {"device_frees", 1},
                                              {"device_outstanding", 1},
                                              {"double_frees", 1},
                                              {"unknown_frees", 1},
                                              {"invalid_device_accesses", 1},
                                              {"host_allocs", 4},
                                              {"host_frees", 3},
                                              {"host_outstanding", 1},
                                              {"host_max_alive", 3},
                                              {"host_double_frees", 1},
                                              {"host_unknown_frees", 1},
                                              {"device_outstanding_bytes", 4096}};
  for (const auto& [key, value] : expected) EXPECT_EQ(run.report[key], value) << key;
}

struct InjectionCase {
  const char* name;
  const char* fail;
  std::vector<std::string> commands;
  std::vector<std::string> lines;
};

TEST(SimRuntime, FaultInjectionReturnsTheCodeAtTheChosenCallAndDoesNothingElse) {
  const std::string bin = DemoKernels();
  const std::vector<InjectionCase> cases = {
      {"nth call",
       "rtMalloc:2:207001",
       {"malloc 64", "malloc 64", "malloc 64"},
       {"malloc rc=0 block=d0 ptr=0x..", "malloc rc=207001", "malloc rc=0 block=d1 ptr=0x.."}},
      {"every call, several rules",
       "rtKernelLaunch:*:5,rtStreamSynchronize:2:-9",
       {"launch 1 1 8", "launch 1 1 8", "sync 1", "sync 1", "sync 1"},
       {"launch rc=5 args_intact=1", "launch rc=5 args_intact=1", "sync rc=0", "sync rc=-9",
        "sync rc=0"}},
      {"hex code, registration names no handle",
       "rtRegisterAllKernel:1:0x10",
       {"register all " + bin, "register all " + bin, "register dev " + bin},
       {"register rc=16 intact=1", "register rc=0 handle=h0 ptr=0x.. intact=1",
        "register rc=0 handle=h1 ptr=0x.. intact=1"}},
      {"failed free keeps the block",
       "rtFree:1:77",
       {"malloc 64", "free d0", "free d0", "free d0"},
       {"malloc rc=0 block=d0 ptr=0x..", "free rc=77", "free rc=0", "free rc=107000"}},
      {"failed launch writes no counters",
       "rtKernelLaunchWithFlagV2:1:3",
       {"malloc 16777216", "launch_flag 1 1 24 buf=d0", "read d0 0 8", "launch_flag 1 1 24 buf=d0",
        "read d0 0 8"},
       {"malloc rc=0 block=d0 ptr=0x..", "launch_flag rc=3 record_restored=1 args_intact=1",
        "read rc=0 bytes=a5a5a5a5a5a5a5a5", "launch_flag rc=0 record_restored=1 args_intact=1",
        "read rc=0 bytes=53494d434e545231"}},
      {"synchronisations and unregistration",
       "rtDeviceSynchronize:*:1,rtDevBinaryUnRegister:1:2",
       {"register dev " + bin, "devsync", "unregister h0", "unregister h0", "unregister h0"},
       {"register rc=0 handle=h0 ptr=0x.. intact=1", "devsync rc=1", "unregister rc=2",
        "unregister rc=0", "unregister rc=107001"}},
      {"malformed entries are ignored",
       "rtMalloc:0:5,nonsense,rtNothing:1:1,rtMemset:1:x",
       {"malloc 64"},
       {"malloc rc=0 block=d0 ptr=0x.."}},
  };
  for (const InjectionCase& c : cases) {
    SCOPED_TRACE(c.name);
    DriverRun run = RunSim(c.commands, {{kSimFail, c.fail}});
    EXPECT_TRUE(run.result.Exited(0)) << run.result.err;
    ExpectLines(c.lines, run.out);
  }
  // An injected allocation is not counted and leaves nothing behind.
  DriverRun run =
      RunSim({"malloc 64", "mallochost 64"}, {{kSimFail, "rtMalloc:*:1,rtMallocHost:*:1"}});
  EXPECT_EQ(run.report["device_allocs"], 0u);
  EXPECT_EQ(run.report["host_allocs"], 0u);
  EXPECT_EQ(run.report["host_max_alive"], 0u);
  ASSERT_EQ(run.trace.size(), 2u);
  EXPECT_NE(run.trace[0].find(" injected=1"), std::string::npos) << run.trace[0];
}

TEST(SimRuntime, LaunchesWriteCountersIntoTheBufferTheyCarry) {
  const std::string bin = DemoKernels();
  DriverRun run = RunSim({
      "register all " + bin,                    // h0
      "fnreg h0 3 k",                           // stub 3's address
      "malloc 16777216",                        // d0
      "malloc 16777216",                        // d1
      "malloc 16777216",                        // d2
      "malloc 4096",                            // d3: not a counter buffer
      "launch 3 7 24 buf=d0",                   // seq 0
      "launch 3 8 24",                          // seq 1: no buffer
      "launch_flag 3 9 40 tiling=8,24 buf=d1",  // seq 2: buffer behind the tiling address
      "launch_handle h0 2 10 32 buf=d2",        // seq 3
      "launch 3 11 24 buf=d3",                  // seq 4: too small a block
      "read d0 0 552",
      "read d1 0 552",
      "read d2 0 552",
      "read d0 552 8",
      "read d3 0 8",
  });
  ASSERT_TRUE(run.result.Exited(0)) << run.result.err;
  ASSERT_EQ(run.out.size(), 16u);
  const uint64_t handle = Hex(Field(" " + run.out[0], "ptr"));
  const uint64_t stub = Hex(Field(" " + run.out[1], "stub"));
  struct Expected {
    size_t line;
    uint64_t sequence;
    uint64_t kernel;
    uint64_t stream;
  };
  const Expected expected[] = {{11, 0, stub, 7}, {12, 2, stub, 9}, {13, 3, handle, 10}};
  for (const Expected& e : expected) {
    SCOPED_TRACE(run.out[e.line]);
    std::vector<unsigned char> bytes = ReadBytes(run.out[e.line]);
    ASSERT_EQ(bytes.size(), 552u);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 8), "SIMCNTR1");
    EXPECT_EQ(Word(bytes, 8), e.sequence);
    EXPECT_EQ(Word(bytes, 16), e.kernel);
    EXPECT_EQ(Word(bytes, 24), 1u);  // blockDim
    EXPECT_EQ(Word(bytes, 32), e.stream);
    for (int i = 0; i < kCounterWords; ++i) {
      ASSERT_EQ(Word(bytes, 40 + 8 * static_cast<size_t>(i)),
                (e.sequence + 1) * static_cast<uint64_t>(i + 1))
          << "word " << i;
    }
  }
  // Nothing beyond the counters, nothing in a block of another size.
  EXPECT_EQ(run.out[14], "read rc=0 bytes=a5a5a5a5a5a5a5a5");
  EXPECT_EQ(run.out[15], "read rc=0 bytes=a5a5a5a5a5a5a5a5");
  EXPECT_EQ(run.report["launches"], 5u);
  EXPECT_EQ(run.report["counter_launches"], 3u);
}

TEST(SimRuntime, TraceLinesDescribeEachCall) {
  TempDir dir;
  const std::string plain = dir.path() + "/plain.o";
  const std::string instrumented = dir.path() + "/inst.o";
  WriteFile(plain, "ELFBYTES");
  WriteFile(instrumented, std::string("ELFBYTES") + kTrailer);
  DriverRun run =
      RunSim({"register all " + plain, "register dev " + instrumented + " magic=0x41 version=7",
              "register dev null-bin", "fnreg h0 2 soft\tmax", "fnreg h0 4 vector_add",
              "launch 4 0x20 12", "launch_flag 4 0 null", "launch_handle h1 5 3 20 tiling=4,12",
              "sync_timeout 3 -1", "devsync", "unregister h1"});
  ASSERT_TRUE(run.result.Exited(0)) << run.result.err;
  const std::string h0 = Field(" " + run.out[0], "ptr");
  const std::string h1 = Field(" " + run.out[1], "ptr");
  const std::string stub = Field(" " + run.out[4], "stub");
  // Argument blocks hold byte i = (i * 7 + 3) & 0xff.
  const std::string args12 = "030a11181f262d343b424950";
  const std::string args20 = args12 + "575e656c737a8188";
  ExpectLines({"rtRegisterAllKernel rc=0 handle=" + h0 +
                   " magic=0x43554245 version=0 length=8 instrumented=0 data=0x..",
               "rtDevBinaryRegister rc=0 handle=" + h1 + " magic=0x41 version=7 length=" +
                   std::to_string(8 + sizeof(kTrailer) - 1) + " instrumented=1 data=0x..",
               "rtDevBinaryRegister rc=107000 bin=null",
               // Bytes outside printable ASCII are escaped.
               "rtFunctionRegister rc=0 handle=" + h0 +
                   " stub=0x.. name=soft\\x09max devFunc=0x.. funcMode=0",
               "rtFunctionRegister rc=0 handle=" + h0 + " stub=" + stub +
                   " name=vector_add devFunc=" + stub + " funcMode=0",
               "rtKernelLaunch rc=0 seq=0 stub=" + stub +
                   " blockDim=1 stream=0x20 argsSize=12 args=" + args12 + " buffer=none",
               "rtKernelLaunchWithFlagV2 rc=107000 seq=1 stub=" + stub +
                   " blockDim=1 stream=0x0 flags=0 argsInfo=null buffer=none",
               "rtKernelLaunchWithHandleV2 rc=0 seq=2 handle=" + h1 +
                   " tilingKey=5 blockDim=1 stream=0x3 argsSize=20 hasTiling=1"
                   " tilingAddrOffset=4 tilingDataOffset=12 args=" +
                   args20 + " buffer=none binary_intact=1",
               "rtStreamSynchronizeWithTimeout rc=0 stream=0x3 timeout=-1",
               "rtDeviceSynchronize rc=0", "rtDevBinaryUnRegister rc=0 handle=" + h1},
              run.trace);
}

TEST(SimRuntime, DriverLanguageErrorsStopTheRunWithStatus2) {
  const std::vector<std::vector<std::string>> cases = {
      {"devsync", "frobnicate", "devsync"},
      {"launch 256 0 8"},  // stub out of range
      {"launch 1 0x 8"},   // malformed stream
      {"sync 1 2"},        // extra word
      {"unregister h0"},   // no such handle
      {"register all /nonexistent/file.o"},
      {"launch_flag 1 0 16 tiling=4"},
  };
  for (const auto& commands : cases) {
    SCOPED_TRACE(commands.back());
    DriverRun run = RunSim(commands);
    EXPECT_TRUE(run.result.Exited(2));
    ASSERT_FALSE(run.out.empty());
    EXPECT_EQ(run.out.back().rfind("error ", 0), 0u) << run.out.back();
    // Commands after the failing one are not run.
    EXPECT_EQ(run.out.size(), commands[0] == "devsync" ? 2u : 1u);
  }
}

TEST(SimRuntime, ValidationRejectsWhatARuntimeWouldRefuse) {
  const std::string bin = DemoKernels();
  DriverRun run =
      RunSim({"register all null-handle", "fnreg null 1 k", "launch 1 0 null", "launch 1 0 0",
              "launch_handle null 1 0 8", "launch_flag 1 0 16 tiling=12,8",
              "launch_flag 1 0 16 tiling=4,17", "register dev " + bin,
              "launch_handle h0 1 0 16 tiling=4,16", "memset 0x10 0 4", "malloc 0"});
  ASSERT_TRUE(run.result.Exited(0)) << run.result.err;
  ExpectLines(
      {"register rc=107000", "fnreg rc=107001 stub=0x..", "launch rc=107000 args_intact=1",
       "launch rc=0 args_intact=1", "launch_handle rc=107001 record_restored=1 args_intact=1",
       "launch_flag rc=107000 record_restored=1 args_intact=1",
       "launch_flag rc=107000 record_restored=1 args_intact=1",
       "register rc=0 handle=h0 ptr=0x.. intact=1",
       "launch_handle rc=0 record_restored=1 args_intact=1", "memset rc=107000",
       "malloc rc=107000"},
      run.out);
}

TEST(SimRuntime, HandlesAreDistinctAndReusedOnlyWhenAsked) {
  const std::string bin = DemoKernels();
  const std::vector<std::string> commands = {"register all " + bin, "register dev " + bin,
                                             "unregister h0", "register dev " + bin};
  for (bool reuse : {false, true}) {
    SCOPED_TRACE(reuse ? "reuse" : "no reuse");
    EnvChanges env;
    if (reuse) env[kSimReuseHandles] = "1";
    DriverRun run = RunSim(commands, env);
    ASSERT_TRUE(run.result.Exited(0)) << run.result.err;
    ASSERT_EQ(run.out.size(), 4u);
    std::string first = Field(" " + run.out[0], "ptr");
    std::string second = Field(" " + run.out[1], "ptr");
    std::string third = Field(" " + run.out[3], "ptr");
    EXPECT_NE(first, second);
    EXPECT_NE(third, second);
    EXPECT_EQ(third == first, reuse);
    EXPECT_EQ(run.report["binaries_outstanding"], 2u);
  }
}

TEST(SimRuntime, CheapDeviceModeReusesBlocksAndStillClearsThem) {
  const std::vector<std::string> commands = {
      "malloc 16777216",      "launch 1 0 24 buf=d0", "free d0",           "malloc 16777216",
      "memset d1 0 16777216", "read d1 0 600",        "read d1 16777208 8"};
  DriverRun cheap = RunSim(commands, {{kSimCheapDevice, "1"}});
  ASSERT_TRUE(cheap.result.Exited(0)) << cheap.result.err;
  ASSERT_EQ(cheap.out.size(), 7u);
  EXPECT_EQ(Field(" " + cheap.out[0], "ptr"), Field(" " + cheap.out[3], "ptr"));
  EXPECT_EQ(cheap.out[5], "read rc=0 bytes=" + std::string(1200, '0'));
  EXPECT_EQ(cheap.out[6], "read rc=0 bytes=0000000000000000");
  // Without the mode, fresh memory is not zero until it is cleared.
  DriverRun normal = RunSim(
      {"malloc 16777216", "read d0 16777208 8", "memset d0 0 16777216", "read d0 16777208 8"});
  ExpectLines({"malloc rc=0 block=d0 ptr=0x..", "read rc=0 bytes=a5a5a5a5a5a5a5a5", "memset rc=0",
               "read rc=0 bytes=0000000000000000"},
              normal.out);
}

TEST(SimRuntime, ConcurrentLaunchesAreAllCounted) {
  DriverRun run = RunSim({"concurrent 8 200 5 7"});
  ASSERT_TRUE(run.result.Exited(0)) << run.result.err;
  ExpectLines({"concurrent launches=1600 errors=0"}, run.out);
  EXPECT_EQ(run.report["launches"], 1600u);
  // Each launch took its own sequence number.
  std::set<std::string> sequences;
  for (const std::string& line : run.trace) {
    if (line.rfind("rtKernelLaunch ", 0) == 0) sequences.insert(Field(line, "seq"));
  }
  EXPECT_EQ(sequences.size(), 1600u);
}

TEST(SimDemo, RunsCleanlyWithoutTheCollector) {
  DriverRun run = RunSim({}, {}, "tuskel-demo");
  ASSERT_TRUE(run.result.Exited(0)) << run.result.out << run.result.err;
  EXPECT_NE(run.result.out.find(", 0 errors"), std::string::npos) << run.result.out;
  std::map<std::string, uint64_t> expected = {{"device_outstanding", 0},
                                              {"double_frees", 0},
                                              {"unknown_frees", 0},
                                              {"host_outstanding", 0},
                                              {"launches", 5},
                                              {"counter_launches", 0},
                                              {"registrations", 2},
                                              {"unregistrations", 2},
                                              {"binaries_outstanding", 0},
                                              {"changed_binaries", 0},
                                              {"invalid_device_accesses", 0}};
  for (const auto& [key, value] : expected) EXPECT_EQ(run.report[key], value) << key;
  // All three launch calls, on two streams, the tiled one with its tiling record.
  std::set<std::string> kinds;
  std::set<std::string> streams;
  bool tiled = false;
  for (const std::string& line : run.trace) {
    if (line.find(" seq=") == std::string::npos) continue;
    kinds.insert(line.substr(0, line.find(' ')));
    streams.insert(Field(line, "stream"));
    tiled = tiled || (Field(line, "hasTiling") == "1" && Field(line, "tilingKey") == "2");
  }
  EXPECT_EQ(kinds, (std::set<std::string>{"rtKernelLaunch", "rtKernelLaunchWithFlagV2",
                                          "rtKernelLaunchWithHandleV2"}));
  EXPECT_EQ(streams.size(), 2u);
  EXPECT_TRUE(tiled);
}

TEST(SimDemo, DeviceBinaryHoldsKernelsAndNonKernels) {
  RunResult symbols = test::Run({"readelf", "-sW", DemoKernels()}, {PlainEnv(), "", ""});
  ASSERT_TRUE(symbols.Exited(0)) << symbols.err;
  // name -> "TYPE BIND VIS" as readelf shows them
  std::map<std::string, std::string> found;
  for (const std::string& line : SplitLines(symbols.out)) {
    std::istringstream in(line);
    std::string num, value, size, type, bind, vis, ndx, name;
    if (in >> num >> value >> size >> type >> bind >> vis >> ndx >> name) {
      found[name] = type + " " + bind + " " + vis;
    }
  }
  const std::map<std::string, std::string> expected = {
      {"vector_add", "FUNC GLOBAL DEFAULT"},
      {"softmax_fwd", "FUNC GLOBAL DEFAULT"},
      {"reduce_sum", "FUNC GLOBAL DEFAULT"},
      {"matmul_tile_1_mix_ai_aic", "FUNC GLOBAL DEFAULT"},
      {"matmul_tile_2_mix_ai_aic", "FUNC GLOBAL DEFAULT"},
      {"row_max", "FUNC GLOBAL HIDDEN"},
      {"clamp_unit", "FUNC LOCAL DEFAULT"},
      {"demo_kernels_version", "OBJECT GLOBAL DEFAULT"}};
  for (const auto& [name, kind] : expected) EXPECT_EQ(found[name], kind) << name;
  RunResult type = test::Run({"file", DemoKernels()}, {PlainEnv(), "", ""});
  EXPECT_NE(type.out.find("relocatable"), std::string::npos) << type.out;
}

TEST(SimDemo, MissingBinaryFailsWithoutTouchingTheRuntime) {
  DriverRun run = RunSim({"/nonexistent/demo_kernels.o"}, {}, "tuskel-demo");
  EXPECT_TRUE(run.result.Exited(1));
  EXPECT_NE(run.result.err.find("cannot read device binary /nonexistent/demo_kernels.o"),
            std::string::npos)
      << run.result.err;
  EXPECT_TRUE(run.trace.empty());
}

}  // namespace
}  // namespace test
}  // namespace tuskel
