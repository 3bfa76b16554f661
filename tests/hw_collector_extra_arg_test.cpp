// The extended argument block and its counter buffer, over the in-process memory fake.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "collector/hw_collector.h"
#include "collector/log.h"
#include "tests/support/fake_device_memory.h"
#include "tests/support/log_level.h"
#include "tests/support/process.h"

namespace tuskel {
namespace test {
namespace {

using ::testing::ElementsAre;

// Checks how MakeExtraArg builds a copy of a launch's arguments with the address of a new, zeroed
// counter buffer inserted, and what it does when it can't. One overload takes a plain block and
// its size, the other an rtArgsEx_t record, whose tiling flag decides whether the address goes to
// the end or right behind the tiling address. Both return the new size, or 0 with null
// out-pointers. Block and buffer live separately: ReleaseExtraArg gives back the block alone, and
// the fake's reset discards the buffers.
constexpr uint64_t kBufferSize = 16777216;

std::vector<unsigned char> Pattern(uint32_t size) {
  std::vector<unsigned char> bytes(size);
  // Values wrap at 256 (3, 10, 17, up to 255 at index 36, then 6), and bytes 8 apart always
  // differ, so a block shifted by one address can't pass for an unshifted one.
  for (uint32_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(i * 7 + 3);
  return bytes;
}

void* AddressAt(const void* block, uint32_t offset) {
  void* address = nullptr;
  // Copied bytewise because the offset may be unaligned, such as 1 or 301. The caller must make
  // sure that 8 bytes follow the offset.
  memcpy(&address, static_cast<const char*>(block) + offset, sizeof(address));
  return address;
}

class ExtraArgTest : public ::testing::Test {
 protected:
  // The fixture's collector is built before this runs, so the call log is empty when a test
  // starts, whatever construction did.
  void SetUp() override { fakemem::Reset(); }
  void TearDown() override { fakemem::Reset(); }

  // The buffer was allocated and cleared with the runtime's arguments and is still live.
  static void ExpectFreshBuffer(void* buffer) {
    // Works for the first block made after a reset, because it demands exactly two calls in the
    // log: one allocation, then one clearing of the full length.
    ASSERT_TRUE(fakemem::DeviceLive(buffer));
    const auto& calls = fakemem::state().calls;
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].function, "rtMalloc");
    EXPECT_EQ(calls[0].a, kBufferSize);
    EXPECT_EQ(calls[0].b, 2u);
    EXPECT_EQ(calls[0].c, 33u);
    EXPECT_EQ(calls[1].function, "rtMemset");
    EXPECT_EQ(calls[1].ptr, buffer);
    EXPECT_EQ(calls[1].a, kBufferSize);
    EXPECT_EQ(calls[1].b, 0u);
    EXPECT_EQ(calls[1].c, kBufferSize);
    // Looks at the memory itself, beyond the arguments of the clearing call.
    EXPECT_TRUE(fakemem::AllZero(buffer, kBufferSize));
  }

  // Lets through the INFO line about the allocation, which the plain block test expects as its
  // sole output.
  LogLevelGuard level_{log::kInfo};
  HwCollector collector_{HwCollectorArguments{}};
};

TEST_F(ExtraArgTest, PlainBlockIsTheApplicationsBytesThenTheBufferAddress) {
  for (uint32_t size : {1u, 3u, 24u, 301u}) {
    SCOPED_TRACE(size);
    fakemem::Reset();
    const std::vector<unsigned char> app = Pattern(size);
    const std::vector<unsigned char> before = app;
    testing::internal::CaptureStderr();
    const HwCollector::ExtraArg made = collector_.MakeExtraArg(app.data(), size);
    const std::string err = testing::internal::GetCapturedStderr();
    void* const extra = made.block;
    void* const buffer = made.buffer;
    const uint32_t new_size = made.size;

    ASSERT_EQ(new_size, size + 8);
    ASSERT_NE(extra, nullptr);
    EXPECT_EQ(memcmp(extra, app.data(), size), 0);
    EXPECT_EQ(AddressAt(extra, size), buffer);
    EXPECT_EQ(app, before);
    ExpectFreshBuffer(buffer);
    char line[128];
    snprintf(line, sizeof(line), "INFO Device buffer %p (16777216 bytes) allocated", buffer);
    EXPECT_THAT(LogMessages(err), ElementsAre(line));

    collector_.ReleaseExtraArg(extra);
    EXPECT_TRUE(fakemem::DeviceLive(buffer)) << "releasing the block must keep the buffer";
  }
}

TEST_F(ExtraArgTest, RecordWithoutTilingGetsThePlainLayoutAndKeepsItsOffsets) {
  std::vector<unsigned char> app = Pattern(24);
  rtArgsEx_t record{};
  record.args = app.data();
  record.argsSize = 24;
  record.tilingAddrOffset = 4;
  record.tilingDataOffset = 12;
  record.hasTiling = 0;
  const rtArgsEx_t before = record;
  const HwCollector::ExtraArg made = collector_.MakeExtraArg(record);
  ASSERT_EQ(made.size, 32u);
  EXPECT_EQ(memcmp(made.block, app.data(), 24), 0);
  EXPECT_EQ(AddressAt(made.block, 24), made.buffer);
  EXPECT_EQ(made.tiling_data_offset, 12) << "the block goes with the record's own offset";
  EXPECT_EQ(memcmp(&record, &before, sizeof(record)), 0);
  ExpectFreshBuffer(made.buffer);
  collector_.ReleaseExtraArg(made.block);
}

TEST_F(ExtraArgTest, TilingBlockKeepsItsFixedPoints) {
  struct Case {
    uint32_t size;
    uint16_t addr;
    uint16_t data;
  };
  for (const Case& c : {Case{40, 8, 24}, Case{16, 0, 8}, Case{64, 32, 48}, Case{13, 5, 9}}) {
    SCOPED_TRACE(testing::Message() << c.size << "," << c.addr << "," << c.data);
    fakemem::Reset();
    std::vector<unsigned char> app = Pattern(c.size);
    const std::vector<unsigned char> app_before = app;
    rtArgsEx_t record{};
    record.args = app.data();
    record.argsSize = c.size;
    record.tilingAddrOffset = c.addr;
    record.tilingDataOffset = c.data;
    record.hasTiling = 1;
    record.reserved1 = 0x5a5a;
    const rtArgsEx_t before = record;
    const HwCollector::ExtraArg made = collector_.MakeExtraArg(record);

    // Every application byte once: the head up to and including the tiling data
    // address, the buffer's address, then the rest shifted by 8, so that the raised
    // tilingDataOffset that goes with the block names the first byte of the tiling data
    // again.
    ASSERT_EQ(made.size, c.size + 8);
    const unsigned char* out = static_cast<const unsigned char*>(made.block);
    EXPECT_EQ(memcmp(out, app.data(), c.addr + 8), 0);
    EXPECT_EQ(AddressAt(out, c.addr + 8), made.buffer);
    EXPECT_EQ(memcmp(out + c.addr + 16, app.data() + c.addr + 8, c.size - c.addr - 8), 0);
    EXPECT_EQ(made.tiling_data_offset, c.data + 8);
    if (c.data >= c.addr + 8 && c.data < c.size) {
      EXPECT_EQ(out[made.tiling_data_offset], app[c.data]);
    }
    // Nothing of the record, nor the application's block, changes here: the launch
    // applies the block to the record itself.
    EXPECT_EQ(memcmp(&record, &before, sizeof(record)), 0);
    EXPECT_EQ(app, app_before);
    ExpectFreshBuffer(made.buffer);
    collector_.ReleaseExtraArg(made.block);
  }
}

TEST_F(ExtraArgTest, TwoBlocksGetTwoDifferentZeroedBuffers) {
  std::vector<unsigned char> app = Pattern(8);
  const HwCollector::ExtraArg first = collector_.MakeExtraArg(app.data(), 8);
  ASSERT_EQ(first.size, 16u);
  fakemem::Fill(first.buffer, 0x77);  // the first kernel writes its counters
  const HwCollector::ExtraArg second = collector_.MakeExtraArg(app.data(), 8);
  ASSERT_EQ(second.size, 16u);
  EXPECT_NE(first.buffer, second.buffer);
  EXPECT_TRUE(fakemem::AllZero(second.buffer, kBufferSize));
  EXPECT_EQ(AddressAt(second.block, 8), second.buffer);
  collector_.ReleaseExtraArg(first.block);
  collector_.ReleaseExtraArg(second.block);
}

// A buffer that cannot be made leaves nothing allocated and sends the launch on the
// plain path: a null block and buffer, the record unchanged.
TEST_F(ExtraArgTest, FailuresGiveBackWhatWasObtained) {
  struct Case {
    const char* function;
    bool tiling;
    const char* warning;
  };
  const Case cases[] = {
      {"rtMalloc", false, "WARNING Device buffer allocation failed with error 207001"},
      {"rtMalloc", true, "WARNING Device buffer allocation failed with error 207001"},
      {"rtMemset", false, "WARNING Device buffer clearing failed with error 207001"},
      {"rtMemset", true, "WARNING Device buffer clearing failed with error 207001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.function) + (c.tiling ? " tiling" : " plain"));
    fakemem::Reset();
    fakemem::state().fail[c.function][1] = 207001;
    std::vector<unsigned char> app = Pattern(32);
    rtArgsEx_t record{};
    record.args = app.data();
    record.argsSize = 32;
    record.tilingAddrOffset = 8;
    record.tilingDataOffset = 16;
    record.hasTiling = c.tiling ? 1 : 0;
    testing::internal::CaptureStderr();
    const HwCollector::ExtraArg made = collector_.MakeExtraArg(record);
    const std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(made.size, 0u);
    EXPECT_EQ(made.block, nullptr);
    EXPECT_EQ(made.buffer, nullptr);
    EXPECT_EQ(record.tilingDataOffset, 16);
    EXPECT_THAT(LogMessages(err), ElementsAre(c.warning));
    EXPECT_TRUE(fakemem::state().device_live.empty());
    EXPECT_EQ(fakemem::state().unknown_frees, 0);
    // A buffer that was obtained but not cleared goes back exactly once.
    EXPECT_EQ(fakemem::CallCount("rtFree"), std::string(c.function) == "rtMemset" ? 1 : 0);
  }
}

// A tiling address whose 8 bytes would end past the block cannot be copied: the launch
// goes out on the plain path and nothing is allocated.
TEST_F(ExtraArgTest, TilingAddressOutsideTheBlockIsRefused) {
  std::vector<unsigned char> app = Pattern(16);
  rtArgsEx_t record{};
  record.args = app.data();
  record.argsSize = 16;
  record.tilingAddrOffset = 9;
  record.tilingDataOffset = 12;
  record.hasTiling = 1;
  testing::internal::CaptureStderr();
  const HwCollector::ExtraArg made = collector_.MakeExtraArg(record);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(made.size, 0u);
  EXPECT_EQ(made.block, nullptr);
  EXPECT_EQ(made.buffer, nullptr);
  EXPECT_EQ(record.tilingDataOffset, 12);
  EXPECT_TRUE(fakemem::state().calls.empty());
  EXPECT_THAT(LogMessages(err),
              ElementsAre("WARNING Tiling offsets 9 and 12 do not fit the 16-byte argument block"));
}

TEST(ExtraArgDeathTest, ProgrammingErrorsStopWithTheConditionsWords) {
  HwCollector collector{HwCollectorArguments{}};
  unsigned char app[16] = {};
  EXPECT_DEATH(collector.MakeExtraArg(nullptr, 8),
               "hw_collector_extra_arg.cpp:[0-9]+: .*Assertion `args != nullptr' failed");
  EXPECT_DEATH(collector.MakeExtraArg(app, 0), "Assertion `size > 0' failed");
  rtArgsEx_t record{};
  record.args = app;
  record.argsSize = 16;
  record.hasTiling = 1;
  record.tilingAddrOffset = 8;
  record.tilingDataOffset = 8;
  EXPECT_DEATH(collector.MakeExtraArg(record),
               "Assertion `argsInfo.tilingAddrOffset < argsInfo.tilingDataOffset' failed");
  record.tilingDataOffset = 12;
  record.args = nullptr;
  EXPECT_DEATH(collector.MakeExtraArg(record), "Assertion `argsInfo.args != nullptr' failed");
  EXPECT_DEATH(collector.ReleaseExtraArg(nullptr), "Assertion `extra_args != nullptr' failed");
}

}  // namespace
}  // namespace test
}  // namespace tuskel
