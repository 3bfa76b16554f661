// The kernel name registry, driven directly on a Collector: names from stubs and from
// registered binaries, entry names and the shared launch number, the tiling-key match,
// and failed checks that change nothing but keep the unrecordable launch's buffer.

#include <gtest/gtest.h>

#include <algorithm>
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
#include "tests/support/elf_builder.h"
#include "tests/support/log_level.h"
#include "tests/support/process.h"

namespace tuskel {
namespace test {
namespace {

using Strings = std::vector<std::string>;
using Launches = LaunchList;

// Opens the registry's members to the tests.
class Registry : public Collector {
 public:
  using Collector::kernel_handle_name_map_;
  using Collector::kernel_stub_name_map_;
  using Collector::launch_number_;
  using Collector::ReleaseReplacedNamesIfIdle;
  using Collector::replaced_kernel_names_;
  using Collector::stream_launch_map_;
  using Collector::stream_unrecorded_buffers_;

  // Leaves out stream_unrecorded_buffers_ and replaced_kernel_names_ on purpose: a failed launch
  // may add its buffer to the former while the two registries still have to compare equal. The
  // tests check both of those members on their own.
  bool operator==(const Registry& o) const {
    return launch_number_ == o.launch_number_ && kernel_stub_name_map_ == o.kernel_stub_name_map_ &&
           kernel_handle_name_map_ == o.kernel_handle_name_map_ &&
           stream_launch_map_ == o.stream_launch_map_;
  }
  // The state that a failed check must leave alone, as a copy.
  Registry& CopyFrom(const Registry& o) {
    launch_number_ = o.launch_number_;
    kernel_stub_name_map_ = o.kernel_stub_name_map_;
    kernel_handle_name_map_ = o.kernel_handle_name_map_;
    stream_launch_map_ = o.stream_launch_map_;
    return *this;
  }
};

// Makes a pointer out of a plain number. The tests use such pointers as map keys and as values to
// compare, so nothing may read through them; no object lies behind them.
template <typename T = void>
T* Ptr(uintptr_t value) {
  return reinterpret_cast<T*>(value);
}

// Writes an address with %p, because the expected log messages are compared as whole strings and
// must spell addresses exactly as the log does.
std::string P(const void* p) {
  char text[32];
  std::snprintf(text, sizeof(text), "%p", p);
  return text;
}

// A device binary whose ELF symbols are the given global functions, plus a local and a
// hidden one that are never kernels.
struct Binary {
  explicit Binary(const Strings& names) {
    std::vector<Symbol> symbols;
    for (const std::string& name : names) {
      Symbol s;
      s.name = name;
      symbols.push_back(s);
    }
    // Every binary carries these two, so each test that registers one also checks that they are
    // left out. Binary({}) holds nothing else, which gives a symbol table without any kernel.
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
    // Points into this object's own bytes, so bytes must not change after this and the Binary must
    // outlive each use of bin. A copied Binary would still point at the original's bytes.
    bin.data = bytes.data();
    bin.length = bytes.size();
  }
  std::vector<uint8_t> bytes;
  rtDevBinary_t bin{};
};

// googletest builds a new fixture for each test, so registry_ starts without names or launches and
// with its number at 0. Tests that look at messages set the level they need around the call to
// Logged.
class RegistryTest : public testing::Test {
 protected:
  // The log messages (frame removed) written while `action` runs.
  static Strings Logged(const std::function<void()>& action, std::string* raw = nullptr) {
    // googletest allows one stderr capture at a time, so calls to Logged must not be nested, and
    // the action has to return normally for the capture to be closed again.
    testing::internal::CaptureStderr();
    action();
    std::string err = testing::internal::GetCapturedStderr();
    if (raw != nullptr) *raw = err;
    return LogMessages(err);
  }

  LogLevelGuard level_{log::kDebug};
  Registry registry_;
};

const void* const kStub = Ptr(0x5100);
const void* const kHandle = Ptr(0x4a00);
void* const kStream1 = Ptr(0x51);
void* const kStream2 = Ptr(0x52);
void* const kBuffer1 = Ptr(0xb1000);
void* const kBuffer2 = Ptr(0xb2000);
void* const kBuffer3 = Ptr(0xb3000);
void* const kBuffer4 = Ptr(0xb4000);

// The launches alternate between streams and between stub and tiling key, and take 0, 1 and 2 in
// call order. Stream 1 ends up with 0 and 2: the gap shows that the number belongs to the registry
// and not to the stream or to the kind of launch.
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
  EXPECT_EQ(registry_.stream_launch_map_,
            (std::map<void*, Launches>{{kStream1, {{"k", 0, kBuffer1}, {"tiled_1", 2, kBuffer3}}},
                                       {kStream2, {{"k", 1, kBuffer2}}}}));
  EXPECT_EQ(registry_.launch_number_, 3u);
  // The whole list is compared, so the order of the messages and the absence of others count too.
  // An entry name is the kernel name, an underscore and the launch number: tiled_1 launched as
  // number 2 reads tiled_1_2.
  EXPECT_EQ(logged,
            (Strings{"DEBUG Kernel name k added for stub " + P(kStub),
                     "DEBUG Found kernel tiled_1 in binary " + P(&binary.bin),
                     "DEBUG Make pair k_0 -> (" + P(kStream1) + ", " + P(kBuffer1) + ")",
                     "DEBUG Make pair k_1 -> (" + P(kStream2) + ", " + P(kBuffer2) + ")",
                     "DEBUG Make pair tiled_1_2 -> (" + P(kStream1) + ", " + P(kBuffer3) + ")"}));
  // LogMessages removes the frame with the level tag and the source file, so this part is looked
  // up in the raw text.
  EXPECT_NE(raw.find("[COLLECTOR_DEBUG][collector.cpp:"), std::string::npos) << raw;

  // A dump removes the stream's entry; the next launch starts a new list and the number
  // goes on.
  level_.Set(0);
  // Erasing the map entry does here what a dump does to the stream. The number is not part of that
  // entry, so the next launch gets 3 and not 0.
  registry_.stream_launch_map_.erase(kStream1);
  registry_.AddKernelByStub(kStream1, kStub, kBuffer4);
  EXPECT_EQ(registry_.stream_launch_map_[kStream1], (Launches{{"k", 3, kBuffer4}}));
  EXPECT_TRUE(registry_.stream_unrecorded_buffers_.empty());
}

// The cut starts at the last "_mix_ai" and drops all that follows: "x_mix_ai_mix_ai_b" keeps its
// first one and becomes "x_mix_ai", while "add" stays whole. A name that is only the suffix
// becomes empty but still keeps its place in the list.
TEST_F(RegistryTest, HandleNamesAreCutAtTheirLastMixAi) {
  Binary binary({"matmul_1_mix_ai_a", "matmul_2_mix_ai_a", "add", "x_mix_ai_mix_ai_b", "_mix_ai"});
  Strings logged = Logged([&] { registry_.AddKernelHandleNames(kHandle, &binary.bin); });
  EXPECT_EQ(registry_.kernel_handle_name_map_[kHandle].Strings(),
            (Strings{"matmul_1", "matmul_2", "add", "x_mix_ai", ""}));
  // The messages show the names as they stand in the binary, before the cut.
  const std::string in = " in binary " + P(&binary.bin);
  EXPECT_EQ(
      logged,
      (Strings{"DEBUG Found kernel matmul_1_mix_ai_a" + in,
               "DEBUG Found kernel matmul_2_mix_ai_a" + in, "DEBUG Found kernel add" + in,
               "DEBUG Found kernel x_mix_ai_mix_ai_b" + in, "DEBUG Found kernel _mix_ai" + in}));

  level_.Set(0);
  // A launch takes the current number and then raises it, so the entry gets 7 and the counter
  // stands at 8. Key 2 finds "matmul_2" only because the stored name is cut; in the full name the
  // text after the last underscore is "a".
  registry_.launch_number_ = 7;
  registry_.AddKernelByTilingKey(kStream1, kHandle, 2, kBuffer1);
  EXPECT_EQ(registry_.stream_launch_map_[kStream1], (Launches{{"matmul_2", 7, kBuffer1}}));
  EXPECT_EQ(registry_.launch_number_, 8u);
}

// The key is compared as decimal text with what follows a name's last underscore. The names are
// put straight into the map, so neither the ELF reader nor the "_mix_ai" cut takes part.
TEST_F(RegistryTest, TilingKeyMatchesTheWholeTextAfterTheLastUnderscore) {
  struct Row {
    Strings names;
    uint64_t key;
    std::string kernel;  // empty: no match
  };
  // The rows pin down the edges: the first of two matching names wins; "01" is not "1"; a name
  // without an underscore or with nothing after it does not match; "10" and "1" do not match by
  // prefix in either direction; a "_2_" in the middle does not count; and the largest key is
  // written unsigned, so it is not "-1".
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
    // A new registry for each row, so that the number starts at 0 and a launch recorded by an
    // earlier row cannot hide a miss.
    Registry registry;
    registry.kernel_handle_name_map_[kHandle] = KernelNames(row.names);
    registry.AddKernelByTilingKey(kStream1, kHandle, row.key, kBuffer1);
    if (row.kernel.empty()) {
      // A miss makes no entry for the stream and uses up no number.
      EXPECT_TRUE(registry.stream_launch_map_.empty());
      EXPECT_EQ(registry.launch_number_, 0u);
    } else {
      EXPECT_EQ(registry.stream_launch_map_[kStream1], (Launches{{row.kernel, 0, kBuffer1}}));
      EXPECT_EQ(registry.launch_number_, 1u);
    }
  }
}

TEST_F(RegistryTest, ReRegisteredHandleWarnsAndTakesTheNewNames) {
  Binary first({"a_1"});
  Binary second({"b_1", "c_2"});
  level_.Set(0);
  registry_.AddKernelHandleNames(kHandle, &first.bin);
  // At this level the DEBUG "Found kernel" lines stay out, which leaves the warning as the only
  // message to compare.
  level_.Set(log::kWarning);
  Strings logged = Logged([&] { registry_.AddKernelHandleNames(kHandle, &second.bin); });
  ASSERT_EQ(registry_.kernel_handle_name_map_.size(), 1u);
  // The new names replace the old list as a whole; a_1 is not merged in. The warning does not stop
  // the registration.
  EXPECT_EQ(registry_.kernel_handle_name_map_[kHandle].Strings(), (Strings{"b_1", "c_2"}));
  EXPECT_EQ(logged, Strings{"WARNING Kernel handles map already contains handle " + P(kHandle)});
}

// A pending launch refers to its kernel's name where the registry keeps it: a handle
// registered anew with other names keeps the old ones alive until nothing is pending.
// The names are longer than a string's own room, so a freed one is heap memory.
TEST_F(RegistryTest, PendingLaunchesKeepTheNamesOfAHandleRegisteredAnew) {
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
  // Two registrations replaced names while launches were pending: the second binary's took the
  // place of the first's, then the first's came back over the second's. Each one set its
  // predecessor's names aside.
  EXPECT_EQ(registry_.replaced_kernel_names_.size(), 2u);
  EXPECT_EQ(registry_.stream_launch_map_[kStream1], (Launches{{first_kernel + "_1", 0, kBuffer1}}));
  EXPECT_EQ(registry_.stream_launch_map_[kStream2],
            (Launches{{second_kernel + "_1", 1, kBuffer2}}));
  // The first "_1" belongs to the kernel's name and the second is the launch number.
  EXPECT_EQ(registry_.stream_launch_map_[kStream2].begin()->EntryName(), second_kernel + "_1_1");

  registry_.stream_launch_map_.erase(kStream1);
  registry_.ReleaseReplacedNamesIfIdle();
  // The release is all or nothing: one pending launch on any stream keeps every replaced set, even
  // after the launch on stream 1 is gone.
  EXPECT_EQ(registry_.replaced_kernel_names_.size(), 2u) << "a launch is still pending";
  registry_.stream_launch_map_.clear();
  registry_.ReleaseReplacedNamesIfIdle();
  EXPECT_TRUE(registry_.replaced_kernel_names_.empty());
  // With nothing pending, a handle registered anew lets its old names go at once.
  registry_.AddKernelHandleNames(kHandle, &second.bin);
  EXPECT_TRUE(registry_.replaced_kernel_names_.empty());
}

// The number is an unsigned 32-bit value. The first launch takes 4294967295 and the increment
// wraps to 0, which the second launch takes, leaving 1. The list keeps the order of the calls
// although the number drops.
TEST_F(RegistryTest, LaunchNumberWrapsToZero) {
  level_.Set(0);
  registry_.AddKernelStubName(kStub, "k");
  registry_.launch_number_ = 4294967295u;
  registry_.AddKernelByStub(kStream1, kStub, kBuffer1);
  registry_.AddKernelByStub(kStream1, kStub, kBuffer2);
  EXPECT_EQ(registry_.stream_launch_map_[kStream1],
            (Launches{{"k", 4294967295, kBuffer1}, {"k", 0, kBuffer2}}));
  EXPECT_EQ(registry_.launch_number_, 1u);
}

TEST_F(RegistryTest, FailedChecksChangeNothingAndKeepTheBuffer) {
  Binary names({"a_1"});
  Binary no_kernels({});  // only a local and a hidden function
  // Neither input can be read as an ELF image: 200 equal bytes lack the ELF magic, and the other
  // has a length but a null data pointer. Both have to end in the same failed check.
  std::vector<uint8_t> garbage(200, 0x5a);
  rtDevBinary_t garbage_bin{0, 0, garbage.data(), garbage.size()};
  rtDevBinary_t null_data{0, 0, nullptr, 4096};
  const void* unknown = Ptr(0x9999);

  struct Row {
    const char* check;
    std::function<void(Registry&)> action;
    bool launch;  // a launch whose buffer must be kept as unrecorded
    // Most rows pass kBuffer2 and leave this out. The row that launches with a null buffer sets it
    // to null, and then nothing is kept.
    void* buffer = kBuffer2;
  };
  // The first field is the text of the failed condition as it appears in the log, so rewording a
  // check in the collector means changing its row here. Several rows use kHandle or kStub, which
  // are already registered, to show that a failed second registration leaves the earlier names in
  // place.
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
    // With one name of each kind, one launch and the number at 1, a failed check that cleared or
    // changed something would show in the comparison.
    registry.AddKernelByStub(kStream1, kStub, kBuffer1);
    // The lowest severity is let through only for the action, so a stray debug message would break
    // the exact match below.
    level_.Set(log::kDebug);
    Registry before;
    before.CopyFrom(registry);

    Strings logged = Logged([&] { row.action(registry); });
    EXPECT_EQ(logged, Strings{std::string("WARNING Check failed: ") + row.check});
    // The failing launches go to kStream2, which has no launches yet, so even an empty list made
    // for that stream would make the maps differ.
    EXPECT_TRUE(registry == before);
    if (row.launch && row.buffer != nullptr) {
      EXPECT_EQ(registry.stream_unrecorded_buffers_,
                (std::map<void*, std::vector<UnrecordedBuffer>>{{kStream2, {row.buffer}}}));
    } else {
      // Holds for failed registrations and for the launch with a null buffer: not even an empty
      // entry is left for the stream.
      EXPECT_TRUE(registry.stream_unrecorded_buffers_.empty());
    }
  }
}

// Launches from several threads: every entry number is used once, and within each
// stream's list the numbers increase.
TEST_F(RegistryTest, ConcurrentLaunchesTakeDistinctNumbers) {
  level_.Set(0);
  registry_.AddKernelStubName(kStub, "k");
  // Set directly, without a binary; "t_5" is what key 5 finds in the launches below.
  registry_.kernel_handle_name_map_[kHandle] = KernelNames(Strings{"t_5"});
  constexpr int kThreads = 4;
  constexpr int kLaunches = 250;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kLaunches; ++i) {
        // All threads share the three streams 0x100 to 0x102, so they compete for the same lists
        // as well as for the number.
        void* stream = Ptr(0x100 + static_cast<uintptr_t>(i % 3));
        // Even threads launch by stub and odd ones by tiling key, so both paths draw on the one
        // counter at the same time.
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
  for (const auto& [stream, launches] : registry_.stream_launch_map_) {
    // Starts below 0 so that the launch with number 0 passes the check for increasing numbers.
    long previous = -1;
    for (const RecordedLaunch& launch : launches) {
      const std::string name = launch.EntryName();
      const long number = launch.number;
      // Must stop the test on failure, because the number is the index into seen, which has 4 *
      // 250 = 1000 places.
      ASSERT_LT(number, kThreads * kLaunches) << name;
      // Increasing numbers within a list need the number to be taken and the entry appended as one
      // step; otherwise a thread could slip a later number in between.
      EXPECT_GT(number, previous) << name;
      EXPECT_FALSE(seen[number]) << name;
      seen[number] = true;
      previous = number;
    }
  }
  EXPECT_EQ(registry_.launch_number_, static_cast<uint32_t>(kThreads * kLaunches));
  // Together with the check for repeats this shows that no launch was lost and no number from 0 to
  // 999 was skipped.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), kThreads * kLaunches);
}

}  // namespace
}  // namespace test
}  // namespace tuskel
