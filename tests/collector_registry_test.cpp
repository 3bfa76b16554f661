// The kernel name registry, driven directly on a Collector: names from stubs and from
// registered binaries, entry names and the shared launch number, the tiling-key match,
// and failed checks that change nothing but keep the unrecordable launch's buffer.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "collector/collector.h"
#include "collector/log.h"
#include "tests/support/collector_probe.h"
#include "tests/support/elf_builder.h"
#include "tests/support/log_level.h"
#include "tests/support/process.h"

namespace tuskel {
namespace test {
namespace {

using Strings = std::vector<std::string>;
using Launches = LaunchList;

using Registry = Collector;
using Probe = CollectorProbe;

// Turns a number into a pointer that the tests only compare, print or use as a key; nothing here
// reads through it.
template <typename T = void>
T* Ptr(uintptr_t value) {
  return reinterpret_cast<T*>(value);
}

// Prints a pointer with %p, the form in which the expected log messages carry stubs, handles,
// streams and buffers.
std::string P(const void* p) {
  char text[32];
  std::snprintf(text, sizeof(text), "%p", p);
  return text;
}

// A device binary whose ELF symbols are the given global functions, plus a local and a
// hidden one that are never kernels.
struct Binary {
  // bin.data points into bytes, so bin can be read only while the object owning those bytes lives.
  // A copied Binary would have a bin that still points at the first one's bytes.
  explicit Binary(const Strings& names) {
    std::vector<Symbol> symbols;
    for (const std::string& name : names) {
      Symbol s;
      s.name = name;
      symbols.push_back(s);
    }
    // Added to each Binary, so every test that lists a binary's names or log messages also checks
    // that these two are left out. With no names given, they are all the image holds.
    Symbol local;
    local.name = "local_1";
    local.bind = kStbLocal;
    Symbol hidden;
    hidden.name = "hidden_1";
    hidden.visibility = kStvHidden;
    symbols.push_back(local);
    symbols.push_back(hidden);
    ElfImage image;
    image.AddSymbols(symbols);
    bytes = image.Build();
    bin.magic = 0x43554245;
    bin.version = 0;
    bin.data = bytes.data();
    bin.length = bytes.size();
  }
  std::vector<uint8_t> bytes;
  rtDevBinary_t bin{};
};

std::vector<void*> NoneInFlight() { return {}; }

// The take as a dump leaves it once every launch is written: each buffer released.
Collector::TakenLaunches& Written(Collector::TakenLaunches& taken) {
  // Clears the buffers in place and returns the same object, so that the call can stand inside
  // FinishTake's argument. Names and numbers stay readable.
  for (Collector::TakenStream& stream : taken.streams) {
    for (RecordedLaunch& launch : stream.launches) launch.buffer = nullptr;
    for (UnrecordedBuffer& kept : stream.unrecorded) kept.buffer = nullptr;
  }
  return taken;
}

// Gives each test a registry of its own and starts at debug level, so that every message can be
// checked. Tests set level 0 for the steps whose messages they do not compare.
class RegistryTest : public testing::Test {
 protected:
  // The log messages (frame removed) written while `action` runs.
  static Strings Logged(const std::function<void()>& action, std::string* raw = nullptr) {
    // gtest allows one stderr capture at a time, so the action must not start another. Whatever it
    // prints is held back until it returns; raw, when given, receives the text with the frames
    // still on.
    testing::internal::CaptureStderr();
    action();
    std::string err = testing::internal::GetCapturedStderr();
    if (raw != nullptr) *raw = err;
    return LogMessages(err);
  }

  LogLevelGuard level_{log::kDebug};
  Registry registry_;
};

// Made-up addresses, all different, so that a stream, stub, handle or buffer put in another's
// place shows up in a comparison.
const void* const kStub = Ptr(0x5100);
const void* const kHandle = Ptr(0x4a00);
void* const kStream1 = Ptr(0x51);
void* const kStream2 = Ptr(0x52);
void* const kBuffer1 = Ptr(0xb1000);
void* const kBuffer2 = Ptr(0xb2000);
void* const kBuffer3 = Ptr(0xb3000);
void* const kBuffer4 = Ptr(0xb4000);

// Three launches take 0, 1 and 2 from one counter: a stub launch on each stream, then a tiling-key
// launch on the first. The first stream's list therefore holds 0 and 2, with a gap where the other
// stream's launch fell.
TEST_F(RegistryTest, OneLaunchNumberForAllStreamsAndBothKinds) {
  Binary binary({"tiled_1"});
  std::string raw;
  Strings logged = Logged(
      [&] {
        registry_.AddKernelStubName(kStub, "k");
        registry_.AddKernelHandleNames(kHandle, &binary.bin);
        registry_.AddKernelByStub(kStream1, kStub, kBuffer1);
        registry_.AddKernelByStub(kStream2, kStub, kBuffer2);
        registry_.AddKernelByTilingKey(kStream1, kHandle, 1, kBuffer3);
      },
      &raw);
  EXPECT_EQ(Probe::launches(registry_),
            (std::map<void*, Launches>{{kStream1, {{"k", 0, kBuffer1}, {"tiled_1", 2, kBuffer3}}},
                                       {kStream2, {{"k", 1, kBuffer2}}}}));
  EXPECT_EQ(Probe::launch_number(registry_), 3u);
  // The whole list is compared, so an extra message fails too, such as a Found line for the
  // binary's local or hidden symbol. An entry name is the kernel's name, an underscore and the
  // launch number: tiled_1 as launch 2 gives tiled_1_2.
  EXPECT_EQ(logged,
            (Strings{"DEBUG Kernel name k added for stub " + P(kStub),
                     "DEBUG Found kernel tiled_1 in binary " + P(&binary.bin),
                     "DEBUG Make pair k_0 -> (" + P(kStream1) + ", " + P(kBuffer1) + ")",
                     "DEBUG Make pair k_1 -> (" + P(kStream2) + ", " + P(kBuffer2) + ")",
                     "DEBUG Make pair tiled_1_2 -> (" + P(kStream1) + ", " + P(kBuffer3) + ")"}));
  // LogMessages removes the frame, so it is looked for in the raw text. The search stops before
  // the source line number, which moves with edits to the collector.
  EXPECT_NE(raw.find("[COLLECTOR_DEBUG][collector.cpp:"), std::string::npos) << raw;

  // A synchronisation takes the stream's launches; the next launch starts a new list and
  // the number goes on.
  level_.Set(0);
  // The point comes after all three launches, so the take gets 0 and 2 from this stream. Launch 1
  // stays pending on the other stream, and the next launch here gets 3.
  Collector::TakenLaunches taken =
      registry_.TakeCovered(kStream1, registry_.PointNow(NoneInFlight));
  registry_.FinishTake(Written(taken));
  registry_.AddKernelByStub(kStream1, kStub, kBuffer4);
  EXPECT_EQ(Probe::launches(registry_)[kStream1], (Launches{{"k", 3, kBuffer4}}));
  EXPECT_TRUE(Probe::unrecorded(registry_).empty());
}

// The cut falls at the last _mix_ai and drops everything behind it: x_mix_ai_mix_ai_b keeps its
// first marker and becomes x_mix_ai, a bare _mix_ai becomes the empty name, and add has no marker
// and stays whole. The log shows the names before the cut.
TEST_F(RegistryTest, HandleNamesAreCutAtTheirLastMixAi) {
  Binary binary({"matmul_1_mix_ai_a", "matmul_2_mix_ai_a", "add", "x_mix_ai_mix_ai_b", "_mix_ai"});
  Strings logged = Logged([&] { registry_.AddKernelHandleNames(kHandle, &binary.bin); });
  EXPECT_EQ(Probe::handle_names(registry_, kHandle).Strings(),
            (Strings{"matmul_1", "matmul_2", "add", "x_mix_ai", ""}));
  const std::string in = " in binary " + P(&binary.bin);
  EXPECT_EQ(
      logged,
      (Strings{"DEBUG Found kernel matmul_1_mix_ai_a" + in,
               "DEBUG Found kernel matmul_2_mix_ai_a" + in, "DEBUG Found kernel add" + in,
               "DEBUG Found kernel x_mix_ai_mix_ai_b" + in, "DEBUG Found kernel _mix_ai" + in}));

  level_.Set(0);
  // Starting the counter at 7 shows that the launch takes the current value and then moves it to
  // 8. Key 2 finds its kernel only by the cut name: the full matmul_2_mix_ai_a ends in a, not in
  // 2.
  Probe::launch_number(registry_) = 7;
  registry_.AddKernelByTilingKey(kStream1, kHandle, 2, kBuffer1);
  EXPECT_EQ(Probe::launches(registry_)[kStream1], (Launches{{"matmul_2", 7, kBuffer1}}));
  EXPECT_EQ(Probe::launch_number(registry_), 8u);
}

TEST_F(RegistryTest, TilingKeyMatchesTheWholeTextAfterTheLastUnderscore) {
  struct Row {
    Strings names;
    uint64_t key;
    std::string kernel;  // empty: no match
  };
  // The first of several matches wins, as a_1 does over b_1. The comparison is of text, not of
  // numbers: 01 is not 1, and k_10 does not match key 1. A name without an underscore, or with
  // nothing behind it, matches no key. Zero is a key like the others, and the largest key must be
  // written out as unsigned, not as -1.
  const Row rows[] = {
      {{"a_1", "b_1"}, 1, "a_1"},
      {{"k_01"}, 1, ""},
      {{"k", "k_", "1", "_"}, 1, ""},
      {{"k_10", "k_1"}, 1, "k_1"},
      {{"k_1"}, 10, ""},
      {{"a_2_b", "a_b_2"}, 2, "a_b_2"},
      {{"k_0"}, 0, "k_0"},
      {{"k_-1", "max_18446744073709551615"}, UINT64_MAX, "max_18446744073709551615"},
  };
  level_.Set(0);
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "key " << row.key << ", first name " << row.names[0]);
    // A new registry for each row keeps the expected number at 0. The names are set through the
    // probe, which leaves ELF parsing out of the test.
    Registry registry;
    Probe::set_handle_names(registry, kHandle, KernelNames(row.names));
    registry.AddKernelByTilingKey(kStream1, kHandle, row.key, kBuffer1);
    // A launch without a match is not recorded and uses up no number.
    if (row.kernel.empty()) {
      EXPECT_TRUE(Probe::launches(registry).empty());
      EXPECT_EQ(Probe::launch_number(registry), 0u);
    } else {
      EXPECT_EQ(Probe::launches(registry)[kStream1], (Launches{{row.kernel, 0, kBuffer1}}));
      EXPECT_EQ(Probe::launch_number(registry), 1u);
    }
  }
}

// The second registration replaces the names as a whole: a_1 is gone, and the handle still has a
// single entry.
TEST_F(RegistryTest, ReRegisteredHandleWarnsAndTakesTheNewNames) {
  Binary first({"a_1"});
  Binary second({"b_1", "c_2"});
  level_.Set(0);
  registry_.AddKernelHandleNames(kHandle, &first.bin);
  // At warning level the second binary's Found messages stay out of the captured text, which
  // leaves the warning alone to compare.
  level_.Set(log::kWarning);
  Strings logged = Logged([&] { registry_.AddKernelHandleNames(kHandle, &second.bin); });
  ASSERT_EQ(Probe::handles(registry_), 1u);
  EXPECT_EQ(Probe::handle_names(registry_, kHandle).Strings(), (Strings{"b_1", "c_2"}));
  EXPECT_EQ(logged, Strings{"WARNING Kernel handles map already contains handle " + P(kHandle)});
}

// A pending launch refers to its kernel's name where the registry keeps it: a handle
// registered anew with other names keeps the old ones alive until nothing is pending.
// The names are longer than a string's own room, so a freed one is heap memory.
TEST_F(RegistryTest, PendingLaunchesKeepTheNamesOfAHandleRegisteredAnew) {
  // Both binaries answer to key 1, so only the names held at the time of each launch tell the two
  // launches apart.
  const std::string first_kernel = "kernel_of_the_first_binary_registered";
  const std::string second_kernel = "kernel_of_the_second_binary_registered";
  Binary first({first_kernel + "_1"});
  Binary second({second_kernel + "_1"});
  level_.Set(0);
  registry_.AddKernelHandleNames(kHandle, &first.bin);
  registry_.AddKernelByTilingKey(kStream1, kHandle, 1, kBuffer1);
  registry_.AddKernelHandleNames(kHandle, &second.bin);
  registry_.AddKernelByTilingKey(kStream2, kHandle, 1, kBuffer2);
  registry_.AddKernelHandleNames(kHandle, &first.bin);
  // Two sets have been replaced by now, the first binary's and then the second's. Registering the
  // first binary again makes a new current set and does not bring the old one back into use.
  EXPECT_EQ(Probe::replaced_names(registry_), 2u);
  EXPECT_EQ(Probe::launches(registry_)[kStream1], (Launches{{first_kernel + "_1", 0, kBuffer1}}));
  EXPECT_EQ(Probe::launches(registry_)[kStream2], (Launches{{second_kernel + "_1", 1, kBuffer2}}));
  EXPECT_EQ(Probe::launches(registry_)[kStream2].begin()->EntryName(), second_kernel + "_1_1");

  // Launches taken by a synchronisation are written after the take: until it ends, they
  // are pending as much as the recorded ones.
  const Collector::SyncPoint point = registry_.PointNow(NoneInFlight);
  // One point covers both streams, so the two takes empty the launch map while neither has ended.
  // From here on only the takes still need the replaced names.
  Collector::TakenLaunches first_take = registry_.TakeCovered(kStream1, point);
  Collector::TakenLaunches second_take = registry_.TakeCovered(kStream2, point);
  EXPECT_TRUE(Probe::launches(registry_).empty());
  ASSERT_EQ(second_take.streams.size(), 1u);
  EXPECT_EQ(second_take.streams[0].launches.begin()->EntryName(), second_kernel + "_1_1");
  // The takes end in the opposite order to their start. Ending one releases nothing, not even the
  // names its own launches used, because replaced names go only when no take and no recorded
  // launch is left.
  registry_.FinishTake(Written(second_take));
  EXPECT_EQ(Probe::replaced_names(registry_), 2u) << "a take is still under way";
  ASSERT_EQ(first_take.streams.size(), 1u);
  EXPECT_EQ(first_take.streams[0].launches.begin()->EntryName(), first_kernel + "_1_0");
  registry_.FinishTake(Written(first_take));
  EXPECT_EQ(Probe::replaced_names(registry_), 0u);
  // With nothing pending, a handle registered anew lets its old names go at once.
  registry_.AddKernelHandleNames(kHandle, &second.bin);
  EXPECT_EQ(Probe::replaced_names(registry_), 0u);
}

TEST_F(RegistryTest, LaunchNumberWrapsToZero) {
  level_.Set(0);
  registry_.AddKernelStubName(kStub, "k");
  // The largest 32-bit value: the first launch takes it, the second gets 0, and the counter ends
  // at 1. The list keeps recording order even though the number drops.
  Probe::launch_number(registry_) = 4294967295u;
  registry_.AddKernelByStub(kStream1, kStub, kBuffer1);
  registry_.AddKernelByStub(kStream1, kStub, kBuffer2);
  EXPECT_EQ(Probe::launches(registry_)[kStream1],
            (Launches{{"k", 4294967295, kBuffer1}, {"k", 0, kBuffer2}}));
  EXPECT_EQ(Probe::launch_number(registry_), 1u);
}

// Each row makes one check fail on a registry that already holds a stub, a handle and a launch.
// The action must log that check's text and nothing else, and leave the recorded state as it was.
TEST_F(RegistryTest, FailedChecksChangeNothingAndKeepTheBuffer) {
  Binary names({"a_1"});
  Binary no_kernels({});  // only a local and a hidden function
  // Neither of these two binaries can be read as an ELF image, one for its contents and one for
  // its null data, so both fail the same check. no_kernels does parse and fails the later one on
  // the kernel count.
  std::vector<uint8_t> garbage(200, 0x5a);
  rtDevBinary_t garbage_bin{0, 0, garbage.data(), garbage.size()};
  rtDevBinary_t null_data{0, 0, nullptr, 4096};
  const void* unknown = Ptr(0x9999);

  struct Row {
    const char* check;
    std::function<void(Registry&)> action;
    bool launch;  // a launch whose buffer must be kept as unrecorded
    // The buffer the row's launch passes. A null one leaves nothing to keep, so that row expects
    // no unrecorded entry although it is a launch.
    void* buffer = kBuffer2;
  };
  // The rows that give kHandle a bad binary use a handle that already has names: those must
  // survive, and no warning about a handle registered twice may appear. Key 9 fails because the
  // handle's only name is a_1.
  const Row rows[] = {
      {"stub_func != nullptr", [](Registry& r) { r.AddKernelStubName(nullptr, "k2"); }, false},
      {"name != nullptr", [&](Registry& r) { r.AddKernelStubName(unknown, nullptr); }, false},
      {"kernel_stub_name_map_.count(stub_func) == 0",
       [](Registry& r) { r.AddKernelStubName(kStub, "other"); }, false},
      {"handle != nullptr", [&](Registry& r) { r.AddKernelHandleNames(nullptr, &names.bin); },
       false},
      {"bin != nullptr", [&](Registry& r) { r.AddKernelHandleNames(unknown, nullptr); }, false},
      {"kernels != nullptr", [&](Registry& r) { r.AddKernelHandleNames(kHandle, &garbage_bin); },
       false},
      {"kernels != nullptr", [&](Registry& r) { r.AddKernelHandleNames(kHandle, &null_data); },
       false},
      {"elf_data.kernel_num > 0",
       [&](Registry& r) { r.AddKernelHandleNames(kHandle, &no_kernels.bin); }, false},
      {"stub_func != nullptr", [](Registry& r) { r.AddKernelByStub(kStream2, nullptr, kBuffer2); },
       true},
      {"it != kernel_stub_name_map_.end()",
       [&](Registry& r) { r.AddKernelByStub(kStream2, unknown, kBuffer2); }, true},
      {"it != kernel_stub_name_map_.end()",
       [&](Registry& r) { r.AddKernelByStub(kStream2, unknown, nullptr); }, true, nullptr},
      {"handle != nullptr",
       [](Registry& r) { r.AddKernelByTilingKey(kStream2, nullptr, 1, kBuffer2); }, true},
      {"it != kernel_handle_name_map_.end()",
       [&](Registry& r) { r.AddKernelByTilingKey(kStream2, unknown, 1, kBuffer2); }, true},
      {"!kernel_name.empty()",
       [](Registry& r) { r.AddKernelByTilingKey(kStream2, kHandle, 9, kBuffer2); }, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.check);
    Registry registry;
    level_.Set(0);
    registry.AddKernelStubName(kStub, "k");
    registry.AddKernelHandleNames(kHandle, &names.bin);
    registry.AddKernelByStub(kStream1, kStub, kBuffer1);
    // Back to debug level before the action, so that an unexpected debug message would break the
    // comparison as well.
    level_.Set(log::kDebug);
    // Kept buffers are not part of the snapshot, which must stay equal even for the launch rows;
    // they are compared separately below.
    const Probe::State before = Probe::Snapshot(registry);

    Strings logged = Logged([&] { row.action(registry); });
    EXPECT_EQ(logged, Strings{std::string("WARNING Check failed: ") + row.check});
    EXPECT_TRUE(Probe::Snapshot(registry) == before);
    if (row.launch && row.buffer != nullptr) {
      // The setup launches on kStream1 and the failing launches on kStream2, so the buffer must be
      // kept under the stream of the launch that failed.
      EXPECT_EQ(Probe::unrecorded(registry),
                (std::map<void*, std::vector<UnrecordedBuffer>>{{kStream2, {row.buffer}}}));
    } else {
      EXPECT_TRUE(Probe::unrecorded(registry).empty());
    }
  }
}

// Launches from several threads: every entry number is used once, and within each
// stream's list the numbers increase.
TEST_F(RegistryTest, ConcurrentLaunchesTakeDistinctNumbers) {
  level_.Set(0);
  registry_.AddKernelStubName(kStub, "k");
  Probe::set_handle_names(registry_, kHandle, KernelNames(Strings{"t_5"}));
  // 4 threads with 250 launches each make 1000 numbers, 0 to 999.
  constexpr int kThreads = 4;
  constexpr int kLaunches = 250;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kLaunches; ++i) {
        // Every thread goes round the same three streams, so stub launches from even threads and
        // tiling-key launches from odd ones meet in each list.
        void* stream = Ptr(0x100 + static_cast<uintptr_t>(i % 3));
        if (t % 2 == 0) {
          registry_.AddKernelByStub(stream, kStub, kBuffer1);
        } else {
          registry_.AddKernelByTilingKey(stream, kHandle, 5, kBuffer1);
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  std::vector<bool> seen(kThreads * kLaunches, false);
  for (const auto& [stream, launches] : Probe::launches(registry_)) {
    // Starts anew for each stream at -1, so that launch 0 passes the first comparison. The signed
    // type matters: as an unsigned value, -1 would exceed every number.
    long previous = -1;
    for (const RecordedLaunch& launch : launches) {
      const std::string name = launch.EntryName();
      const long number = launch.number;
      // An assertion that ends the test, because the number is used as an index into seen just
      // below.
      ASSERT_LT(number, kThreads * kLaunches) << name;
      EXPECT_GT(number, previous) << name;
      EXPECT_FALSE(seen[number]) << name;
      seen[number] = true;
      previous = number;
    }
  }
  EXPECT_EQ(Probe::launch_number(registry_), static_cast<uint32_t>(kThreads * kLaunches));
  // With no number seen twice, 1000 marks mean that none was skipped either.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), kThreads * kLaunches);
}

// Launches on four streams while other threads take what their points cover, stream by
// stream and for the device, and write it outside the lock, and a handle is registered
// anew with other names all the while: every launch is taken exactly once, by a take
// whose point covers it, in its stream's order, and its name is readable until its take
// ends (a freed name shows under the sanitizers).
TEST_F(RegistryTest, ConcurrentTakesGetEachLaunchOnceWhileLaunchesGoOn) {
  const std::string long_a = "kernel_with_a_name_longer_than_a_string_keeps_in_place";
  const std::string long_b = "another_kernel_with_a_name_longer_than_a_string_keeps";
  Binary first({long_a + "_3"});
  Binary second({long_b + "_3"});
  level_.Set(0);
  registry_.AddKernelStubName(kStub, "k");
  registry_.AddKernelHandleNames(kHandle, &first.bin);
  constexpr int kLaunchers = 4;
  constexpr int kLaunches = 300;
  constexpr int kTakers = 3;
  // Tells the registering thread when to stop and the takers when a round may be their last.
  std::atomic<int> launchers_done{0};
  // Each taker appends only to its own vector, and the outer one keeps its size while the threads
  // run, so no lock is needed.
  std::vector<std::vector<uint32_t>> taken_numbers(kTakers);
  std::vector<std::thread> threads;
  for (int t = 0; t < kLaunchers; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLaunches; ++i) {
        // One stream per launcher, unlike the test above, so the takers can go through the streams
        // by index.
        void* stream = Ptr(0x100 + static_cast<uintptr_t>(t));
        if (i % 2 == 0) {
          registry_.AddKernelByStub(stream, kStub, kBuffer1);
        } else {
          // Both binaries have a kernel ending in _3, so the lookup succeeds whichever of them is
          // registered at that moment.
          registry_.AddKernelByTilingKey(stream, kHandle, 3, kBuffer2);
        }
      }
      ++launchers_done;
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; launchers_done.load() < kLaunchers; ++i) {
      registry_.AddKernelHandleNames(kHandle, i % 2 == 0 ? &second.bin : &first.bin);
    }
  });
  for (int t = 0; t < kTakers; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0;; ++round) {
        // Read before the point is made. If all launchers are done by then, the point covers every
        // launch; read after the take, the flag could be true while launches recorded in between
        // were still waiting, and the taker would leave them behind.
        const bool last = launchers_done.load() == kLaunchers;
        const Collector::SyncPoint point = registry_.PointNow(NoneInFlight);
        // Taker 0 takes from all streams at once; the others take from one stream a round, so
        // takes overlap on the same streams.
        Collector::TakenLaunches taken =
            t == 0 ? registry_.TakeAllCovered(point)
                   : registry_.TakeCovered(Ptr(0x100 + static_cast<uintptr_t>(round % kLaunchers)),
                                           point);
        for (Collector::TakenStream& stream : taken.streams) {
          long previous = -1;
          for (RecordedLaunch& launch : stream.launches) {
            // Builds the name outside the registry's lock while the other thread may be replacing
            // the handle's names. Either binary's name is right, depending on which was registered
            // at the launch.
            const std::string name = launch.EntryName();
            EXPECT_TRUE(name.rfind("k_", 0) == 0 || name.rfind(long_a, 0) == 0 ||
                        name.rfind(long_b, 0) == 0)
                << name;
            // The point holds the next number to be given out, so a covered launch has a smaller
            // one.
            EXPECT_LT(launch.number, point.launch_number);
            EXPECT_GT(static_cast<long>(launch.number), previous);
            previous = launch.number;
            taken_numbers[t].push_back(launch.number);
            launch.buffer = nullptr;  // written
          }
        }
        // Called in every round, even when nothing was taken, so that the count of takes under way
        // can return to zero.
        registry_.FinishTake(taken);
        // One round begun after the launchers ended is enough here, as it takes from all streams.
        // The other takers go on to at least round 4, so each has tried all four streams once.
        if (last && t == 0) break;
        if (last && t != 0 && round >= kLaunchers) break;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  // Counts instead of flags: a launch taken twice shows as 2 and one that was missed as 0, and
  // either keeps the number of ones below 1200.
  std::vector<int> seen(kLaunchers * kLaunches, 0);
  for (const std::vector<uint32_t>& numbers : taken_numbers) {
    for (uint32_t number : numbers) {
      ASSERT_LT(number, seen.size());
      ++seen[number];
    }
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), kLaunchers * kLaunches);
  // Taker 0's last round leaves nothing recorded, and every take has ended before the joins
  // return, so no replaced names may remain either.
  EXPECT_TRUE(Probe::launches(registry_).empty());
  EXPECT_EQ(Probe::takes_under_way(registry_), 0u);
  EXPECT_EQ(Probe::replaced_names(registry_), 0u);
}

}  // namespace
}  // namespace test
}  // namespace tuskel
