// The simulated device runtime, driven through tuskel-rtdriver and tuskel-demo as real
// processes without the collector.
#include <gtest/gtest.h>

#include <algorithm>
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

// Checks a simulated accelerator runtime from the outside by what its processes print, log and
// report. A test passes command lines to RunSim, which starts one process with tracing on, and
// then compares up to four results: exit status, printed lines, trace lines and the counters of
// the final report. Blocks and handles are named in order of creation (d0, m0, h0), so later
// commands in a list depend on earlier ones, and inserting a command shifts the output indexes a
// test uses. Counter values travel as hex text, which the small helpers at the top encode and
// decode. The SimDemo tests run the demo program the same way, with its arguments in place of the
// commands.
constexpr auto& kTrailer = kInstrumentedTrailer;

// Takes two digits at a time, so "0a10" gives the bytes 10 and 16. The condition i + 1 < size
// keeps the loop off an empty string and drops a last odd digit. std::stoul throws if a pair does
// not start with a hex digit, which fails the running test.
std::vector<unsigned char> FromHex(const std::string& hex) {
  std::vector<unsigned char> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<unsigned char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Reads eight bytes as a little-endian number: starting at the highest byte and shifting left
// leaves the byte at offset lowest, so 05 followed by seven zero bytes gives 5. The offset counts
// bytes, hence the callers' 8 * i for word i. at() throws if fewer than eight bytes remain.
uint64_t Word(const std::vector<unsigned char>& bytes, size_t offset) {
  uint64_t value = 0;
  for (int b = 7; b >= 0; --b) value = (value << 8) | bytes.at(offset + static_cast<size_t>(b));
  return value;
}

// The bytes of a `read` result line.
std::vector<unsigned char> ReadBytes(const std::string& line) {
  // An ASSERT macro can only be used in a function returning void, so a wrong prefix is recorded
  // as a failure and decoding still goes on. The 6 below is the length of "bytes=".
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

// Replaces an existing file. Binary mode keeps the bytes as they are, and the stream is closed on
// return, so a process started afterwards reads the complete file.
void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// The demo binary as the stand-in rewriter leaves it: its kernels count basic blocks.
std::string InstrumentedKernels(const TempDir& dir) {
  const std::string path = dir.path() + "/instrumented.o";
  WriteFile(path, ReadFileText(DemoKernels()) + kTrailer);
  return path;
}

// Counts as the hex of a `read` result line: 64-bit little-endian words.
std::string CountsHex(const std::vector<uint64_t>& counts) {
  std::string hex;
  // Two hex digits and the terminating null that snprintf writes.
  char digits[3];
  for (uint64_t count : counts) {
    for (int b = 0; b < 8; ++b) {
      snprintf(digits, sizeof(digits), "%02x", static_cast<unsigned>((count >> (8 * b)) & 0xff));
      hex += digits;
    }
  }
  return hex;
}

// Device and host memory are accounted for separately. Freeing d0 twice is a double free, while
// 0x1234 was never handed out and counts as unknown, although both calls return 107000. The read
// of the freed d0 counts as an invalid access and not as a free. One of the two 4096-byte blocks
// stays, hence the 4096 outstanding bytes.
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
  // host_max_alive is a peak and not a final value: m0, m1 and m2 are alive together before the
  // first free, which gives 3, and the later m3 is alive alone, so one host block is outstanding
  // at the end.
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
  // A comma-separated list of rules, each made of the runtime function, the number of the call to
  // fail counted from 1 (or * for each call) and the code to return. The code may be decimal,
  // negative or hex: rtStreamSynchronize:2:-9 makes the second synchronisation return -9 and
  // leaves the first and third alone.
  const char* fail;
  std::vector<std::string> commands;
  std::vector<std::string> lines;
};

TEST(SimRuntime, FaultInjectionReturnsTheCodeAtTheChosenCallAndDoesNothingElse) {
  const std::string bin = DemoKernels();
  TempDir dir;
  const std::string instrumented = InstrumentedKernels(dir);
  // Each case goes on after the injected failure, to show that the failed call changed nothing.
  // The allocation after a failed one is d1 and not d2, a block whose free failed can still be
  // freed once, and the counter buffer still reads zero after a failed launch, then 3 after the
  // same launch succeeds with dim=3.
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
       {"register dev " + instrumented, "fnreg h0 1 vec_add", "malloc 16777216", "memset d0 0 8",
        "launch_flag 1 1 24 buf=d0 dim=3", "read d0 0 8", "launch_flag 1 1 24 buf=d0 dim=3",
        "read d0 0 8"},
       {"register rc=0 handle=h0 ptr=0x.. intact=1", "fnreg rc=0 stub=0x..",
        "malloc rc=0 block=d0 ptr=0x..", "memset rc=0",
        "launch_flag rc=3 record_restored=1 args_intact=1", "read rc=0 bytes=0000000000000000",
        "launch_flag rc=0 record_restored=1 args_intact=1", "read rc=0 bytes=" + CountsHex({3})}},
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
  // Each case gets a process of its own, so call numbers, block names and handle names start
  // afresh. The checks inside do not stop the loop, and one failing case does not hide the others.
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
  // Failed calls are traced too, so two lines are expected although nothing was allocated. The
  // size must be asserted before the first line is indexed.
  ASSERT_EQ(run.trace.size(), 2u);
  EXPECT_NE(run.trace[0].find(" injected=1"), std::string::npos) << run.trace[0];
}

// Only an instrumented kernel counts, into a live 16 MiB buffer its block names: one
// 64-bit count per basic block of the kernel, each a multiple of the launch's blockDim,
// added to what the buffer holds. The trace tells which launch found which buffer and
// how many counts it wrote.
TEST(SimRuntime, LaunchesWriteCountersIntoTheBufferTheyCarry) {
  TempDir dir;
  DriverRun run = RunSim({
      "register all " + InstrumentedKernels(dir),     // h0
      "register dev " + DemoKernels(),                // h1: not instrumented
      "fnreg h0 3 vec_add",                           // stub 3: counts
      "fnreg h1 4 vec_add",                           // the same kernel, not instrumented
      "malloc 16777216",                              // d0
      "malloc 16777216",                              // d1
      "malloc 16777216",                              // d2
      "malloc 16777216",                              // d3
      "malloc 4096",                                  // d4: not a counter buffer
      "memset d0 0 120",                              // the 15 counts of vec_add
      "memset d1 0 120",                              //
      "memset d2 0 256",                              // the most counts a kernel has
      "launch 3 7 24 buf=d0 dim=2",                   // seq 0
      "launch 3 8 24 dim=2",                          // seq 1: no buffer
      "launch_flag 3 9 40 tiling=8,24 buf=d1 dim=3",  // seq 2: buffer behind the tiling address
      "launch_handle h0 2 10 32 buf=d2 dim=5",        // seq 3: the kernel of tiling key 2
      "launch 4 11 24 buf=d3",                        // seq 4: not instrumented
      "launch 5 11 24 buf=d3",                        // seq 5: a stub never registered
      "launch 3 11 24 buf=d4",                        // seq 6: too small a block
      "launch_handle h1 2 10 32 buf=d3",              // seq 7: not instrumented
      "read d0 0 256",
      "read d1 0 256",
      "read d2 0 256",
      "read d3 0 8",
      "read d4 0 8",
  });
  ASSERT_TRUE(run.result.Exited(0)) << run.result.err;
  ASSERT_EQ(run.out.size(), 25u);
  // Nine lines of registrations and allocations come first, then the three memsets at 9 to 11.
  // Removing them leaves the allocation lines at 4 to 8 and moves the five reads from 20 to 24
  // down to 17 to 21, the indexes used below.
  run.out.erase(run.out.begin() + 9, run.out.begin() + 12);  // the memsets' lines
  std::vector<std::string> launches;
  for (const std::string& line : run.trace) {
    // Launch lines are the ones that carry a sequence number, whichever of the three launch calls
    // wrote them.
    if (line.find(" seq=") != std::string::npos) launches.push_back(line);
  }
  ASSERT_EQ(launches.size(), 8u);
  auto buffer = [&run](size_t malloc_line) { return Field(" " + run.out[malloc_line], "ptr"); };
  // One row per launch in sequence order. Finding a buffer and counting into it are separate:
  // launches 4, 5 and 7 carry d3 and the trace names it, but they write 0 counts. Launch 6 carries
  // d4, whose 4096 bytes do not make it a counter buffer, so it shows none. The marker <n> means
  // that the number is checked further down.
  const struct {
    std::string buffer;
    std::string counters;
  } expected[] = {{buffer(4), "15"}, {"none", "0"},    {buffer(5), "15"}, {buffer(6), "<n>"},
                  {buffer(7), "0"},  {buffer(7), "0"}, {"none", "0"},     {buffer(7), "0"}};
  for (size_t i = 0; i < launches.size(); ++i) {
    SCOPED_TRACE(launches[i]);
    EXPECT_EQ(Field(launches[i], "seq"), std::to_string(i));
    EXPECT_EQ(Field(launches[i], "buffer"), expected[i].buffer);
    if (expected[i].counters != "<n>") {
      EXPECT_EQ(Field(launches[i], "counters"), expected[i].counters);
    }
  }

  // A stub kernel's counts follow from its name and the blockDim; the bytes behind them
  // keep the fresh-memory pattern.
  auto fresh = [](size_t bytes) {
    std::string hex;
    for (size_t i = 0; i < bytes; ++i) hex += "a5";
    return hex;
  };
  // 15 counts take 120 bytes, just the part cleared before the launch. The other 136 bytes must
  // still hold the pattern, which shows that the launch wrote nothing behind its last count.
  EXPECT_EQ(run.out[17],
            "read rc=0 bytes=" + CountsHex(StubKernelCounts("vec_add", 2)) + fresh(256 - 15 * 8));
  EXPECT_EQ(run.out[18],
            "read rc=0 bytes=" + CountsHex(StubKernelCounts("vec_add", 3)) + fresh(256 - 15 * 8));
  // The kernel of a tiling key: a structure of its own, the entry block once per block.
  const size_t counters = std::stoul(Field(launches[3], "counters"));
  ASSERT_GE(counters, 4u);
  ASSERT_LE(counters, 32u);
  const std::vector<unsigned char> bytes = ReadBytes(run.out[19]);
  ASSERT_EQ(bytes.size(), 256u);
  EXPECT_EQ(Word(bytes, 0), 5u);
  // blockDim is 5 for this launch, so the first word, the entry block, is exactly 5 and the other
  // counts are multiples of it.
  for (size_t i = 0; i < counters; ++i) EXPECT_EQ(Word(bytes, 8 * i) % 5, 0u) << "word " << i;
  // Compares the tail as text, with two digits per byte. For 10 counts that would be the last 2 *
  // (256 - 80) = 352 digits. They are zeros here and not the pattern, since all 256 bytes of d2
  // were cleared. With 32 counts the tail is empty and the check holds trivially.
  EXPECT_EQ(run.out[19].substr(run.out[19].size() - 2 * (256 - 8 * counters)),
            std::string(2 * (256 - 8 * counters), '0'));
  // Nothing from kernels that were not instrumented, nothing in a block of another size.
  EXPECT_EQ(run.out[20], "read rc=0 bytes=" + fresh(8));
  EXPECT_EQ(run.out[21], "read rc=0 bytes=" + fresh(8));
  EXPECT_EQ(run.report["launches"], 8u);
  // Only launches 0, 2 and 3 had both an instrumented kernel and a usable buffer.
  EXPECT_EQ(run.report["counter_launches"], 3u);
}

// As instrumented code increments its counters, a launch adds its counts to what its
// buffer holds: launches that share a buffer leave the sum of their counts, whatever the
// launch call and the kernel.
TEST(SimRuntime, LaunchesIntoOneBufferAddUpTheirCounts) {
  TempDir dir;
  DriverRun run = RunSim({
      "register all " + InstrumentedKernels(dir),
      "fnreg h0 1 vec_add",
      "malloc 16777216",
      "malloc 16777216",
      "malloc 16777216",
      "memset d0 0 16777216",
      "memset d1 0 16777216",
      "memset d2 0 16777216",
      "launch 1 0 24 buf=d0 dim=3",            // d0: vec_add twice, by two launch calls
      "launch_flag 1 0 24 buf=d0 dim=3",       //
      "launch_handle h0 7 0 32 buf=d1 dim=2",  // d1: the kernel of tiling key 7 twice
      "launch_handle h0 7 0 32 buf=d1 dim=2",  //
      "launch_handle h0 7 0 32 buf=d2 dim=2",  // d2: once
      "read d0 0 256",
      "read d1 0 256",
      "read d2 0 256",
  });
  ASSERT_TRUE(run.result.Exited(0)) << run.result.err;
  ASSERT_EQ(run.out.size(), 16u);
  // Counts grow in proportion to blockDim, so two launches with dim=3 leave the same counts as one
  // with dim=6.
  EXPECT_EQ(run.out[13], "read rc=0 bytes=" + CountsHex(StubKernelCounts("vec_add", 6)) +
                             std::string(2 * (256 - 15 * 8), '0'));
  const std::vector<unsigned char> twice = ReadBytes(run.out[14]);
  const std::vector<unsigned char> once = ReadBytes(run.out[15]);
  ASSERT_EQ(twice.size(), 256u);
  ASSERT_EQ(once.size(), 256u);
  EXPECT_EQ(Word(once, 0), 2u);
  // Compares all 32 words without knowing how many the kernel uses: the unused ones are zero in
  // both buffers, and 0 equals 2 * 0. The buffer launched into once serves as the reference.
  for (size_t i = 0; i < 32; ++i) EXPECT_EQ(Word(twice, 8 * i), 2 * Word(once, 8 * i)) << i;
  EXPECT_EQ(run.report["counter_launches"], 5u);

  // Launches of four threads into one buffer, side by side (untraced, so that no lock
  // orders the calls) lose no count.
  DriverRun shared = RunDriver(
      {"register all " + InstrumentedKernels(dir), "fnreg h0 1 vec_add", "malloc 16777216",
       "memset d0 0 16777216", "concurrent 4 250 1 0 dim=2 buf=d0", "read d0 0 120"},
      PlainEnv());
  ASSERT_TRUE(shared.result.Exited(0)) << shared.result.err;
  ASSERT_EQ(shared.out.size(), 6u);
  EXPECT_EQ(shared.out[5], "read rc=0 bytes=" + CountsHex(StubKernelCounts("vec_add", 2000)));
  EXPECT_EQ(shared.report["counter_launches"], 1000u);
}

TEST(SimRuntime, TraceLinesDescribeEachCall) {
  TempDir dir;
  const std::string plain = dir.path() + "/plain.o";
  const std::string instrumented = dir.path() + "/inst.o";
  WriteFile(plain, "ELFBYTES");
  // kTrailer is a reference to the array and not a pointer, so sizeof(kTrailer) - 1 below gives
  // the text length without the terminating null. The eight bytes in front are no valid ELF file,
  // which shows that registering and recognising the trailer do not depend on one.
  WriteFile(instrumented, std::string("ELFBYTES") + kTrailer);
  DriverRun run = RunSim(
      {"register all " + plain, "register dev " + instrumented + " magic=0x41 version=7",
       "register dev null-bin", "fnreg h0 2 soft\tmax", "fnreg h0 3 hex:736f6674206d6178",
       "fnreg h0 4 vector_add", "launch 4 0x20 12", "launch_flag 4 0 null",
       "launch_handle h1 5 3 20 tiling=4,12", "sync_timeout 3 -1", "devsync", "unregister h1"});
  ASSERT_TRUE(run.result.Exited(0)) << run.result.err;
  const std::string h0 = Field(" " + run.out[0], "ptr");
  const std::string h1 = Field(" " + run.out[1], "ptr");
  const std::string stub = Field(" " + run.out[5], "stub");
  // Argument blocks hold byte i = (i * 7 + 3) & 0xff.
  const std::string args12 = "030a11181f262d343b424950";
  const std::string args20 = args12 + "575e656c737a8188";
  // Calls that fail are traced like the others: the launch with null arguments returns 107000 and
  // still uses up sequence number 1, so the next launch has number 2. The name given as hex
  // decodes to "soft max", whose blank appears as \x20.
  ExpectLines({"rtRegisterAllKernel rc=0 handle=" + h0 +
                   " magic=0x43554245 version=0 length=8 instrumented=0 data=0x..",
               "rtDevBinaryRegister rc=0 handle=" + h1 + " magic=0x41 version=7 length=" +
                   std::to_string(8 + sizeof(kTrailer) - 1) + " instrumented=1 data=0x..",
               "rtDevBinaryRegister rc=107000 bin=null",
               // Bytes outside printable ASCII are escaped.
               "rtFunctionRegister rc=0 handle=" + h0 +
                   " stub=0x.. name=soft\\x09max devFunc=0x.. funcMode=0",
               // A blank too: it would split the field.
               "rtFunctionRegister rc=0 handle=" + h0 +
                   " stub=0x.. name=soft\\x20max devFunc=0x.. funcMode=0",
               "rtFunctionRegister rc=0 handle=" + h0 + " stub=" + stub +
                   " name=vector_add devFunc=" + stub + " funcMode=0",
               "rtKernelLaunch rc=0 seq=0 stub=" + stub +
                   " blockDim=1 stream=0x20 argsSize=12 args=" + args12 + " buffer=none counters=0",
               "rtKernelLaunchWithFlagV2 rc=107000 seq=1 stub=" + stub +
                   " blockDim=1 stream=0x0 flags=0 argsInfo=null buffer=none counters=0",
               "rtKernelLaunchWithHandleV2 rc=0 seq=2 handle=" + h1 +
                   " tilingKey=5 blockDim=1 stream=0x3 argsSize=20 hasTiling=1"
                   " tilingAddrOffset=4 tilingDataOffset=12 args=" +
                   args20 + " buffer=none counters=0 binary_intact=1",
               "rtStreamSynchronizeWithTimeout rc=0 stream=0x3 timeout=-1",
               "rtDeviceSynchronize rc=0", "rtDevBinaryUnRegister rc=0 handle=" + h1},
              run.trace);
}

TEST(SimRuntime, DriverLanguageErrorsStopTheRunWithStatus2) {
  // These are errors in the command language and not runtime results. A runtime call that fails is
  // printed with its rc and the driver goes on to exit 0, whereas a line the driver cannot carry
  // out prints an error line and ends the run with 2.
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

// The tiling rules are checked at their limits, for a block of 16 bytes. The address takes 8
// bytes, so offset 8 fits since 8 + 8 = 16, while offset 9 would end at 17 and is refused. The
// data offset may equal the block size, so 16 passes and 17 does not. An argument size of 0 is
// accepted, but a null argument block is not.
TEST(SimRuntime, ValidationRejectsWhatARuntimeWouldRefuse) {
  const std::string bin = DemoKernels();
  DriverRun run =
      RunSim({"register all null-handle", "fnreg null 1 k", "launch 1 0 null", "launch 1 0 0",
              "launch_handle null 1 0 8", "launch_flag 1 0 16 tiling=12,8",
              "launch_flag 1 0 16 tiling=4,17", "register dev " + bin,
              "launch_handle h0 1 0 16 tiling=4,16", "memset 0x10 0 4", "malloc 0",
              // The tiling address in the block's last 8 bytes, and one byte beyond.
              "launch_flag 1 0 16 tiling=8,16", "launch_handle h0 1 0 16 tiling=8,16",
              "launch_flag 1 0 16 tiling=9,16"});
  ASSERT_TRUE(run.result.Exited(0)) << run.result.err;
  ExpectLines(
      {"register rc=107000", "fnreg rc=107001 stub=0x..", "launch rc=107000 args_intact=1",
       "launch rc=0 args_intact=1", "launch_handle rc=107001 record_restored=1 args_intact=1",
       "launch_flag rc=107000 record_restored=1 args_intact=1",
       "launch_flag rc=107000 record_restored=1 args_intact=1",
       "register rc=0 handle=h0 ptr=0x.. intact=1",
       "launch_handle rc=0 record_restored=1 args_intact=1", "memset rc=107000", "malloc rc=107000",
       "launch_flag rc=0 record_restored=1 args_intact=1",
       "launch_handle rc=0 record_restored=1 args_intact=1",
       "launch_flag rc=107000 record_restored=1 args_intact=1"},
      run.out);
}

TEST(SimRuntime, HandlesAreDistinctAndReusedOnlyWhenAsked) {
  const std::string bin = DemoKernels();
  const std::vector<std::string> commands = {"register all " + bin, "register dev " + bin,
                                             "unregister h0", "register dev " + bin};
  // The same commands run with and without the setting. The third registration follows the release
  // of h0, so it may get that handle's value back, but never that of h1, which is still
  // registered. Three registrations and one release leave 2 outstanding in both runs.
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

// The second allocation gets the address of the freed d0, so the counts written there would still
// be visible if the memset did not clear them. Reading 600 bytes from the start and the last 8 of
// the 16777216 checks both ends of the block.
TEST(SimRuntime, CheapDeviceModeReusesBlocksAndStillClearsThem) {
  TempDir dir;
  // The last three: the accounting of a block handed out again.
  const std::vector<std::string> commands = {"register dev " + InstrumentedKernels(dir),
                                             "fnreg h0 1 vec_add",
                                             "malloc 16777216",
                                             "launch 1 0 24 buf=d0",
                                             "read d0 0 256",
                                             "free d0",
                                             "malloc 16777216",
                                             "memset d1 0 16777216",
                                             "read d1 0 600",
                                             "read d1 16777208 8",
                                             "free d1",
                                             "free d1",
                                             "read d1 0 8"};
  DriverRun cheap = RunSim(commands, {{kSimCheapDevice, "1"}});
  ASSERT_TRUE(cheap.result.Exited(0)) << cheap.result.err;
  ASSERT_EQ(cheap.out.size(), 13u);
  // The counts were written; the rest, never touched, reads as zero.
  EXPECT_EQ(cheap.out[4], "read rc=0 bytes=" + CountsHex(StubKernelCounts("vec_add")) +
                              std::string(2 * (256 - 15 * 8), '0'));
  // The test depends on the address really being reused; otherwise the zeros read from d1 would
  // say nothing about clearing old counts.
  EXPECT_EQ(Field(" " + cheap.out[2], "ptr"), Field(" " + cheap.out[6], "ptr"));
  EXPECT_EQ(cheap.out[8], "read rc=0 bytes=" + std::string(1200, '0'));
  EXPECT_EQ(cheap.out[9], "read rc=0 bytes=0000000000000000");
  EXPECT_EQ(cheap.out[10], "free rc=0");
  EXPECT_EQ(cheap.out[11], "free rc=107000");
  EXPECT_EQ(cheap.out[12], "read rc=107000 bytes=");
  EXPECT_EQ(cheap.report["device_allocs"], 2u);
  EXPECT_EQ(cheap.report["device_frees"], 2u);
  EXPECT_EQ(cheap.report["device_outstanding"], 0u);
  // Freeing the reused address a second time is a double free and not an unknown one, and the two
  // allocations count separately although they share an address.
  EXPECT_EQ(cheap.report["double_frees"], 1u);
  EXPECT_EQ(cheap.report["unknown_frees"], 0u);
  // Without the mode, fresh memory is not zero until it is cleared.
  DriverRun normal = RunSim(
      {"malloc 16777216", "read d0 16777208 8", "memset d0 0 16777216", "read d0 16777208 8"});
  ExpectLines({"malloc rc=0 block=d0 ptr=0x..", "read rc=0 bytes=a5a5a5a5a5a5a5a5", "memset rc=0",
               "read rc=0 bytes=0000000000000000"},
              normal.out);
}

TEST(SimRuntime, ConcurrentLaunchesAreAllCounted) {
  // Eight threads with 200 launches each give 1600. Stub 5 was never registered, and the launches
  // are accepted all the same.
  DriverRun run = RunSim({"concurrent 8 200 5 7"});
  ASSERT_TRUE(run.result.Exited(0)) << run.result.err;
  ExpectLines({"concurrent launches=1600 errors=0"}, run.out);
  EXPECT_EQ(run.report["launches"], 1600u);
  // Each launch took its own sequence number.
  std::set<std::string> sequences;
  for (const std::string& line : run.trace) {
    // The blank after the name keeps the longer launch call names from matching. The set drops
    // repeated numbers, so its size reaches 1600 only if no two launches got the same one.
    if (line.rfind("rtKernelLaunch ", 0) == 0) sequences.insert(Field(line, "seq"));
  }
  EXPECT_EQ(sequences.size(), 1600u);
}

// The report must balance at the end: nothing outstanding, and as many unregistrations as
// registrations. The demo's kernels carry no trailer, so none of the five launches counts.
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
    // The call name is the text up to the first blank of a trace line.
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
  // Run is qualified because a TEST body is a member function of a class derived from
  // testing::Test, which has a private member Run that would be found first. The W option of
  // readelf keeps each symbol on one line.
  RunResult symbols = test::Run({"readelf", "-sW", DemoKernels()}, {PlainEnv(), "", ""});
  ASSERT_TRUE(symbols.Exited(0)) << symbols.err;
  // name -> "TYPE BIND VIS" as readelf shows them
  std::map<std::string, std::string> found;
  for (const std::string& line : SplitLines(symbols.out)) {
    std::istringstream in(line);
    std::string num, value, size, type, bind, vis, ndx, name;
    // A line with fewer than eight words, such as one for a symbol without a name, fails the
    // extraction and is skipped.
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
  // A missing symbol makes found[name] an empty string, so it fails the comparison under its own
  // name. The table pairs global default functions with near misses: a hidden function, a local
  // function and a data object.
  for (const auto& [name, kind] : expected) EXPECT_EQ(found[name], kind) << name;
  RunResult type = test::Run({"file", DemoKernels()}, {PlainEnv(), "", ""});
  EXPECT_NE(type.out.find("relocatable"), std::string::npos) << type.out;
}

// A file that cannot be read ends with status 1, in contrast to the status 2 for wrong arguments.
// The empty trace shows that the file is read before the first runtime call.
TEST(SimDemo, MissingBinaryFailsWithoutTouchingTheRuntime) {
  DriverRun run = RunSim({"/nonexistent/demo_kernels.o"}, {}, "tuskel-demo");
  EXPECT_TRUE(run.result.Exited(1));
  EXPECT_NE(run.result.err.find("cannot read device binary /nonexistent/demo_kernels.o"),
            std::string::npos)
      << run.result.err;
  EXPECT_TRUE(run.trace.empty());
}

// The matrices' size sets the launches' blockDims (in launch order); anything else than a
// multiple of 32 from 32 to 4096, an unknown option or a second binary stops the demo
// with status 2 before it calls the runtime.
TEST(SimDemo, SizeSetsTheBlockDimsAndOtherArgumentsAreRefused) {
  // Arguments on the left, the blockDims of the five launches on the right. They scale with the
  // size: 128 doubles each default value, 8 to 16 for the first kernel, and 32 halves it to 4.
  const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> sizes = {
      {{}, {"8", "4", "2", "16", "16"}},
      {{"--size", "128"}, {"16", "8", "4", "32", "32"}},
      {{"--size", "32", DemoKernels()}, {"4", "2", "1", "8", "8"}},
  };
  for (const auto& [args, block_dims] : sizes) {
    SCOPED_TRACE(::testing::PrintToString(args));
    DriverRun run = RunSim(args, {}, "tuskel-demo");
    ASSERT_TRUE(run.result.Exited(0)) << run.result.out << run.result.err;
    std::vector<std::string> found;
    for (const std::string& line : run.trace) {
      if (line.find(" seq=") != std::string::npos) found.push_back(Field(line, "blockDim"));
    }
    EXPECT_EQ(found, block_dims);
  }
  // Covers values off the grid or outside the range, text after a number, options without a value,
  // and kernel counts on both sides of the permitted 1 to 5. 1e3 is refused as well, so numbers
  // have to be plain digits.
  const std::vector<std::vector<std::string>> refused = {
      {"--size", "48"},   {"--size", "16"},    {"--size", "8192"},    {"--size", "64x"},
      {"--size"},         {"--verbose"},       {"a.o", "b.o"},        {"--kernels", "0"},
      {"--kernels", "6"}, {"--launches", "0"}, {"--launches", "1e3"}, {"--launches"},
  };
  for (const auto& args : refused) {
    SCOPED_TRACE(::testing::PrintToString(args));
    DriverRun run = RunSim(args, {}, "tuskel-demo");
    EXPECT_TRUE(run.result.Exited(2));
    EXPECT_NE(run.result.err.find("tuskel-demo"), std::string::npos) << run.result.err;
    EXPECT_TRUE(run.trace.empty());
  }
}

// Launch i runs kernel i mod K in the order of the default run, and both streams are
// synchronised after every 1000 launches when more follow; the first launch of each
// kernel is printed, the others summed up in one line.
TEST(SimDemo, LaunchesAndKernelsSetWhatIsLaunchedAndHowOften) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> block_dims;  // of the first launches
    size_t launches;
    // Two streams are synchronised each time, so the values come in pairs. With 2001 launches the
    // pairs follow launch 1000, 2000 and the end. With exactly 2000 nothing follows the second
    // thousand, so the pair at 2000 is the final one and appears only once.
    std::vector<size_t> syncs_after;  // launches before each stream synchronisation
    size_t printed;                   // launch lines, the summary not counted
    // Counts only what the launches phase did after the printed lines, so the final pair of
    // synchronisations is left out: 2001 launches have six synchronisations in the trace but 4 in
    // the summary. Empty when each launch has a line of its own.
    std::string summary;
  };
  const std::vector<Case> cases = {
      {{"--kernels", "2"}, {"8", "4"}, 2, {2, 2}, 2, ""},
      {{"--launches", "7", "--kernels", "3"},
       {"8", "4", "2", "8", "4", "2", "8"},
       7,
       {7, 7},
       3,
       "  4 more launches, the kernels in turn, and 0 stream synchronisations: 0 errors"},
      {{"--launches", "2001", "--kernels", "1", "--size", "32"},
       {"4", "4"},
       2001,
       {1000, 1000, 2000, 2000, 2001, 2001},
       1,
       "  2000 more launches, the kernels in turn, and 4 stream synchronisations: 0 errors"},
      {{"--launches", "2000"},
       {"8", "4", "2", "16", "16", "8"},
       2000,
       {1000, 1000, 2000, 2000},
       5,
       "  1995 more launches, the kernels in turn, and 2 stream synchronisations: 0 errors"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    DriverRun run = RunSim(c.args, {}, "tuskel-demo");
    ASSERT_TRUE(run.result.Exited(0)) << run.result.out << run.result.err;
    std::vector<std::string> block_dims;
    std::vector<size_t> syncs_after;
    size_t launches = 0;
    for (const std::string& line : run.trace) {
      if (line.find(" seq=") != std::string::npos) {
        // Counts each launch but keeps only as many blockDims as the case lists, enough to show
        // the kernels starting again: with three kernels, 8, 4, 2 and then 8.
        if (++launches <= c.block_dims.size()) block_dims.push_back(Field(line, "blockDim"));
      } else if (line.rfind("rtStreamSynchronize", 0) == 0) {
        // Stores the number of launches seen so far, which ties each synchronisation to its place
        // in the trace.
        syncs_after.push_back(launches);
      }
    }
    EXPECT_EQ(block_dims, c.block_dims);
    EXPECT_EQ(launches, c.launches);
    EXPECT_EQ(syncs_after, c.syncs_after);
    EXPECT_EQ(run.report["launches"], c.launches);
    // What the launches phase printed.
    auto first = std::find(run.out.begin(), run.out.end(), "launches");
    auto last = std::find(first, run.out.end(), "synchronisation");
    ASSERT_NE(last, run.out.end()) << run.result.out;
    const std::vector<std::string> printed(first + 1, last);
    // Must be an assertion: it guarantees that printed has a last element before back() is called.
    ASSERT_EQ(printed.size(), c.printed + (c.summary.empty() ? 0 : 1)) << run.result.out;
    if (!c.summary.empty()) {
      EXPECT_EQ(printed.back(), c.summary);
    }
  }
}

// --help prints the usage on standard output and ends with status 0 before the runtime
// is called, also among the driver's commands.
TEST(SimDemo, HelpPrintsTheUsageAndCallsNothing) {
  // The option is also placed after valid arguments and after a driver command. The empty trace in
  // the devsync case shows that the driver looks for it before it runs the first command.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"tuskel-demo", {"--help"}},
      {"tuskel-demo", {"--size", "128", "--help"}},
      {"tuskel-rtdriver", {"--help"}},
      {"tuskel-rtdriver", {"devsync", "--help"}},
  };
  for (const auto& [program, args] : cases) {
    SCOPED_TRACE(program + " " + ::testing::PrintToString(args));
    DriverRun run = RunSim(args, {}, program);
    EXPECT_TRUE(run.result.Exited(0)) << run.result.err;
    EXPECT_EQ(run.result.out.rfind("Usage: " + program + " ", 0), 0u) << run.result.out;
    EXPECT_EQ(run.result.err, "");
    EXPECT_TRUE(run.trace.empty());
  }
}

}  // namespace
}  // namespace test
}  // namespace tuskel
