// The result dumps over the in-process memory fake: the runtime calls of each entry, the
// failure courses, and the state that an exception in mid-dump leaves behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "collector/hw_collector.h"
#include "collector/log.h"
#include "tests/support/collector_probe.h"
#include "tests/support/fake_device_memory.h"
#include "tests/support/log_level.h"
#include "tests/support/process.h"

namespace fs = std::filesystem;

namespace tuskel {
namespace test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

constexpr uint64_t kBufferSize = 16777216;
using Probe = CollectorProbe;

// The tests reach the launch list directly (CollectorProbe), so each states exactly what
// is recorded.
class DumpCollector : public HwCollector {
 public:
  // As after 100 launches: the entries the tests state are numbered below the next number,
  // as every recorded one is.
  explicit DumpCollector(const std::string& data_path) : HwCollector(Arguments(data_path)) {
    CollectorProbe::launch_number(*this) = 100;
    CollectorProbe::unrecorded_number(*this) = 100;
  }

 private:
  // Static because it runs while the base class is still being initialised, before this object can
  // be used.
  static HwCollectorArguments Arguments(const std::string& data_path) {
    HwCollectorArguments args;
    args.data_path = data_path;
    return args;
  }
};

// The value serves purely as a map key in these tests: a dump finds its entries when it is given
// the same number.
void* Stream(uintptr_t value) { return reinterpret_cast<void*>(value); }

// A live device buffer filled with value, as a kernel leaves it.
void* Buffer(unsigned char value) {
  void* p = nullptr;
  // EXPECT rather than ASSERT, because gtest's ASSERT macros need a function returning void; a
  // failed allocation is reported and the test runs on.
  EXPECT_EQ(rtMalloc(&p, kBufferSize, 2, 33), RT_ERROR_NONE);
  fakemem::Fill(p, value);
  return p;
}

// A file that cannot be opened gives an empty string, so a missing result shows up as a size
// mismatch in ExpectFile.
std::string FileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Lists whatever lies in the directory, leftovers and subdirectories included. The order is
// unspecified, so checks on several names must not depend on it. The names are collected first,
// which lets callers delete the files while walking the result.
std::vector<std::string> Files(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

class DumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakemem::Reset();
    collector_ = std::make_unique<DumpCollector>(dir_.path());
  }
  void TearDown() override {
    // The collector goes before the reset, so any runtime call its destruction makes still meets
    // the state its buffers belong to.
    collector_.reset();
    fakemem::Reset();
  }

  void ExpectFile(const std::string& name, unsigned char value) {
    const std::string bytes = FileBytes(fs::path(dir_.path()) / name);
    // A wrong size leaves this helper but not the calling test, and it spares the comparison of 16
    // MiB of content.
    ASSERT_EQ(bytes.size(), kBufferSize) << name;
    EXPECT_EQ(bytes, std::string(kBufferSize, static_cast<char>(value))) << name;
  }

  // Every buffer the test made went back exactly once, nothing else was freed, and every
  // staging buffer but `host_kept` (whose release the runtime refused) went back.
  static void ExpectEachFreedOnce(size_t host_kept = 0) {
    for (const auto& [ptr, attempts] : fakemem::state().free_attempts) {
      EXPECT_EQ(attempts, 1) << ptr;
    }
    EXPECT_EQ(fakemem::state().unknown_frees, 0);
    EXPECT_EQ(fakemem::state().host_live.size(), host_kept);
    EXPECT_LE(fakemem::state().host_max_alive, 1 + static_cast<int>(host_kept));
  }

  // The tests match DEBUG lines such as the pair announcement, which a higher threshold would
  // drop.
  LogLevelGuard level_{log::kDebug};
  TempDir dir_;
  std::unique_ptr<DumpCollector> collector_;
};

TEST_F(DumpTest, EachEntryIsStagedCopiedReleasedWrittenAndUnstagedInThatOrder) {
  void* a = Buffer(0x11);
  void* b = Buffer(0x22);
  Probe::launches(*collector_)[Stream(7)] = {{"k", 4, a}, {"k", 5, b}};
  fakemem::state().calls.clear();

  collector_->DumpStreamResults(Stream(7));

  std::vector<std::string> order;
  for (const fakemem::Call& call : fakemem::state().calls) order.push_back(call.function);
  EXPECT_THAT(order, ElementsAre("rtMallocHost", "rtMemcpy", "rtFree", "rtFreeHost", "rtMallocHost",
                                 "rtMemcpy", "rtFree", "rtFreeHost"));
  const fakemem::Call& host = fakemem::state().calls[0];
  EXPECT_EQ(host.a, kBufferSize);
  EXPECT_EQ(host.c, 33u);
  const fakemem::Call& copy = fakemem::state().calls[1];
  EXPECT_EQ(copy.ptr, a);
  EXPECT_EQ(copy.a, kBufferSize);
  EXPECT_EQ(copy.b, kBufferSize);
  EXPECT_EQ(copy.c, 2u);
  EXPECT_EQ(fakemem::state().calls[2].ptr, a);
  ExpectFile("k_4.bin", 0x11);
  ExpectFile("k_5.bin", 0x22);
  EXPECT_THAT(Probe::launches(*collector_), IsEmpty());
  ExpectEachFreedOnce();
}

// A stage, copy or free that fails loses that entry's file, never its buffer: a refused
// free is not retried. A refused release of the stage comes after the file. The other
// entries go on unharmed. (%p: the entry's device buffer; %h: its staging buffer.)
TEST_F(DumpTest, RuntimeFailuresLoseOneEntryAndReleaseEveryBufferOnce) {
  struct Case {
    const char* function;
    bool file_written;
    const char* warning;
  };
  const Case cases[] = {
      {"rtMallocHost", false, "WARNING Host buffer allocation for k_1 failed with error 9"},
      {"rtMemcpy", false, "WARNING Copying the buffer of k_1 failed with error 9"},
      {"rtFree", false, "WARNING Device buffer %p of k_1 could not be released: error 9"},
      {"rtFreeHost", true, "WARNING Host buffer %h of k_1 could not be released: error 9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.function);
    fakemem::Reset();
    for (const std::string& f : Files(dir_.path())) fs::remove(fs::path(dir_.path()) / f);
    void* buffers[3] = {Buffer(0x10), Buffer(0x20), Buffer(0x30)};
    Probe::launches(*collector_)[nullptr] = {
        {"k", 0, buffers[0]}, {"k", 1, buffers[1]}, {"k", 2, buffers[2]}};
    fakemem::state().fail[c.function][2] = 9;

    testing::internal::CaptureStderr();
    collector_->DumpDeviceResults();
    const std::vector<std::string> lines = LogMessages(testing::internal::GetCapturedStderr());

    std::vector<void*> stages;
    for (const fakemem::Call& call : fakemem::state().calls) {
      if (call.function == "rtFreeHost") stages.push_back(call.ptr);
    }
    std::string warning = c.warning;
    for (const auto& [mark, pointer] :
         {std::pair<const char*, void*>{"%p", buffers[1]},
          std::pair<const char*, void*>{"%h", stages.size() > 1 ? stages[1] : nullptr}}) {
      char address[32];
      snprintf(address, sizeof(address), "%p", pointer);
      const size_t at = warning.find(mark);
      if (at != std::string::npos) warning.replace(at, 2, address);
    }
    EXPECT_THAT(lines, testing::Contains(warning));
    ExpectFile("k_0.bin", 0x10);
    ExpectFile("k_2.bin", 0x30);
    if (c.file_written) {
      ExpectFile("k_1.bin", 0x20);
      EXPECT_THAT(Files(dir_.path()), UnorderedElementsAre("k_0.bin", "k_1.bin", "k_2.bin"));
    } else {
      EXPECT_THAT(Files(dir_.path()), UnorderedElementsAre("k_0.bin", "k_2.bin"));
    }
    EXPECT_THAT(Probe::launches(*collector_), IsEmpty());
    ExpectEachFreedOnce(std::string(c.function) == "rtFreeHost" ? 1 : 0);
  }
}

// An exception before an entry's release leaves it for the next dump; one after it
// marks it done. Either way the stage is given back and the mutex is free again.
TEST_F(DumpTest, ExceptionInMidSequenceNeverCopiesOrReleasesAnEntryTwice) {
  struct Case {
    const char* function;
    int call;
    std::vector<std::string> first_dump_files;
    std::vector<std::string> second_dump_files;
  };
  const Case cases[] = {
      {"rtMemcpy", 2, {"s_0.bin"}, {"s_1.bin", "s_2.bin"}},  // before s_1 was released
      {"rtFree", 2, {"s_0.bin"}, {"s_2.bin"}},               // after s_1 was released
      {"rtMallocHost", 3, {"s_0.bin", "s_1.bin"}, {"s_2.bin"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.function);
    fakemem::Reset();
    for (const std::string& f : Files(dir_.path())) fs::remove(fs::path(dir_.path()) / f);
    Probe::launches(*collector_)[Stream(5)] = {
        {"s", 0, Buffer(0x01)}, {"s", 1, Buffer(0x02)}, {"s", 2, Buffer(0x03)}};
    fakemem::state().throw_at[c.function] = c.call;

    EXPECT_THROW(collector_->DumpStreamResults(Stream(5)), std::runtime_error);
    EXPECT_TRUE(fakemem::state().host_live.empty()) << "the stage in progress is released";
    ASSERT_TRUE(Probe::mutex(*collector_).try_lock());
    Probe::mutex(*collector_).unlock();
    EXPECT_EQ(Probe::takes_under_way(*collector_), 0u) << "the take is ended";
    EXPECT_EQ(Probe::launches(*collector_).count(Stream(5)), 1u);
    EXPECT_THAT(Files(dir_.path()), testing::UnorderedElementsAreArray(c.first_dump_files));

    fakemem::state().throw_at.clear();
    for (const std::string& f : Files(dir_.path())) fs::remove(fs::path(dir_.path()) / f);
    std::set<void*> released;
    for (const auto& [ptr, attempts] : fakemem::state().free_attempts) {
      if (attempts > 0) released.insert(ptr);
    }
    const size_t mark = fakemem::state().calls.size();
    collector_->DumpStreamResults(Stream(5));

    EXPECT_THAT(Files(dir_.path()), testing::UnorderedElementsAreArray(c.second_dump_files));
    for (size_t i = mark; i < fakemem::state().calls.size(); ++i) {
      const fakemem::Call& call = fakemem::state().calls[i];
      if (call.function == "rtMemcpy" || call.function == "rtFree") {
        EXPECT_EQ(released.count(call.ptr), 0u) << call.function << " on a released buffer";
      }
    }
    ExpectFile("s_2.bin", 0x03);
    EXPECT_THAT(Probe::launches(*collector_), IsEmpty());
    ExpectEachFreedOnce();
  }
}

TEST_F(DumpTest, SlashesOfTheEntryNameBecomeUnderscoresInBothDumps) {
  void* a = Buffer(0x41);
  void* b = Buffer(0x42);
  Probe::launches(*collector_)[Stream(1)] = {{"ns/op/k", 0, a}};
  Probe::launches(*collector_)[Stream(2)] = {{"/abs", 1, b}};
  testing::internal::CaptureStderr();
  collector_->DumpStreamResults(Stream(1));
  collector_->DumpDeviceResults();
  const std::vector<std::string> lines = LogMessages(testing::internal::GetCapturedStderr());

  ExpectFile("ns_op_k_0.bin", 0x41);
  ExpectFile("_abs_1.bin", 0x42);
  EXPECT_THAT(Files(dir_.path()), UnorderedElementsAre("ns_op_k_0.bin", "_abs_1.bin"));
  char pair[128];
  snprintf(pair, sizeof(pair), "DEBUG Dump data for pair _abs_1 : %p", b);
  EXPECT_THAT(lines, testing::Contains(std::string(pair)));
  ExpectEachFreedOnce();
}

TEST_F(DumpTest, BuffersOfUnrecordedLaunchesAreReleasedWithTheirStreamWithoutAFile) {
  void* recorded = Buffer(0x51);
  void* lost1 = Buffer(0x52);
  void* lost2 = Buffer(0x53);
  void* other = Buffer(0x54);
  Probe::launches(*collector_)[Stream(3)] = {{"k", 0, recorded}};
  Probe::unrecorded(*collector_)[Stream(3)] = {lost1, lost2};
  Probe::unrecorded(*collector_)[Stream(4)] = {other};

  collector_->DumpStreamResults(Stream(3));
  EXPECT_FALSE(fakemem::DeviceLive(lost1));
  EXPECT_FALSE(fakemem::DeviceLive(lost2));
  EXPECT_TRUE(fakemem::DeviceLive(other)) << "another stream's launches may still run";
  EXPECT_EQ(Probe::unrecorded(*collector_).count(Stream(3)), 0u);

  collector_->DumpDeviceResults();
  EXPECT_FALSE(fakemem::DeviceLive(other));
  EXPECT_THAT(Probe::unrecorded(*collector_), IsEmpty());
  EXPECT_THAT(Files(dir_.path()), ElementsAre("k_0.bin"));
  EXPECT_EQ(fakemem::CallCount("rtMemcpy"), 1);
  ExpectEachFreedOnce();
}

// No usable data directory: one WARNING per entry, no stray file, every buffer released.
TEST_F(DumpTest, UnwritableDataPathStillReleasesTheBuffers) {
  struct Case {
    const char* data_path;  // below the temporary directory; nullptr: the empty path
    const char* needle;     // what each entry's WARNING must say
  };
  for (const Case& c : {Case{nullptr, "was not written: the data path is empty"},
                        Case{"missing", "missing is not available: No such file or directory"}}) {
    SCOPED_TRACE(c.data_path ? c.data_path : "(empty)");
    const std::string path = c.data_path ? dir_.path() + "/" + c.data_path : std::string();
    auto collector = std::make_unique<DumpCollector>(path);
    fakemem::Reset();
    Probe::launches(*collector)[Stream(1)] = {{"k", 0, Buffer(1)}, {"k", 1, Buffer(2)}};
    const fs::path cwd = fs::current_path();
    fs::current_path(dir_.path());  // an empty path must not write into the working directory

    testing::internal::CaptureStderr();
    collector->DumpStreamResults(Stream(1));
    const std::vector<std::string> lines = LogMessages(testing::internal::GetCapturedStderr());
    fs::current_path(cwd);

    std::vector<std::string> warned;
    for (const std::string& line : lines) {
      if (line.rfind("WARNING ", 0) == 0 && line.find(c.needle) != std::string::npos) {
        warned.push_back(line.find("k_0") != std::string::npos ? "k_0" : "k_1");
      }
      EXPECT_EQ(line.find("Dumped "), std::string::npos) << line;
    }
    EXPECT_THAT(warned, ElementsAre("k_0", "k_1"));
    EXPECT_THAT(Files(dir_.path()), IsEmpty());
    EXPECT_TRUE(fakemem::state().device_live.empty());
    ExpectEachFreedOnce();
  }
}

}  // namespace
}  // namespace test
}  // namespace tuskel
