// The instrumented binary registry of the collector object: records kept per handle until
// the runtime has let go of them, a handle given out for several registrations of the
// same bytes, and the programming errors that stop the process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "collector/hw_collector.h"

namespace tuskel {
namespace test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using Records = std::vector<const rtDevBinary_t*>;

// A record whose 16 bytes are all `fill`.
rtDevBinary_t* NewRecord(int fill) {
  auto* binary = new rtDevBinary_t{};
  binary->data = malloc(16);
  std::memset(const_cast<void*>(binary->data), fill, 16);
  binary->length = 16;
  return binary;
}

void Release(const HwCollector& hw, const Records& records) {
  for (const rtDevBinary_t* record : records) hw.ReleaseInstrumentedBinary(record);
}

class InstrumentedBinaryRegistryTest : public ::testing::Test {
 protected:
  HwCollector hw{HwCollectorArguments{}};
  int handles[2] = {};
  void* const a = &handles[0];
  void* const b = &handles[1];
};

// One registration: the record goes at its unregistration, and only the handle's.
TEST_F(InstrumentedBinaryRegistryTest, KeepsARecordUntilItsUnregistration) {
  EXPECT_FALSE(hw.BeginUnregistration(a)) << "never stored";
  const rtDevBinary_t* first_a = NewRecord(1);
  const rtDevBinary_t* first_b = NewRecord(1);
  EXPECT_THAT(hw.AddInstrumentedBinary(first_a, a), IsEmpty());
  EXPECT_THAT(hw.AddInstrumentedBinary(first_b, b), IsEmpty());
  ASSERT_TRUE(hw.BeginUnregistration(a));
  EXPECT_FALSE(hw.BeginUnregistration(a)) << "claimed already";
  EXPECT_THAT(hw.EndUnregistration(a, true), ElementsAre(first_a));
  hw.ReleaseInstrumentedBinary(first_a);
  // The handle given out again, for other bytes, after its unregistration is a new one.
  const rtDevBinary_t* second_a = NewRecord(2);
  EXPECT_THAT(hw.AddInstrumentedBinary(second_a, a), IsEmpty());
  for (void* handle : {a, b}) ASSERT_TRUE(hw.BeginUnregistration(handle));
  EXPECT_THAT(hw.EndUnregistration(a, true), ElementsAre(second_a));
  EXPECT_THAT(hw.EndUnregistration(b, true), ElementsAre(first_b));
  Release(hw, {second_a, first_b});
  // A record that was never stored is released the same way.
  hw.ReleaseInstrumentedBinary(NewRecord(3));
}

// The runtime gives the handle out twice for the same bytes: both records live until
// the second unregistration, whichever the runtime reads.
TEST_F(InstrumentedBinaryRegistryTest, SameBytesUnderOneHandleLiveUntilTheLastUnregistration) {
  const rtDevBinary_t* first = NewRecord(1);
  const rtDevBinary_t* second = NewRecord(1);
  EXPECT_THAT(hw.AddInstrumentedBinary(first, a), IsEmpty());
  EXPECT_THAT(hw.AddInstrumentedBinary(second, a), IsEmpty());
  ASSERT_TRUE(hw.BeginUnregistration(a));
  EXPECT_THAT(hw.EndUnregistration(a, true), IsEmpty());
  ASSERT_TRUE(hw.BeginUnregistration(a));
  EXPECT_THAT(hw.EndUnregistration(a, true), ElementsAre(first, second));
  EXPECT_FALSE(hw.BeginUnregistration(a));
  Release(hw, {first, second});
}

// The handle comes back for other bytes while kept: the runtime let go of it behind the
// collector's back, and the records kept for it are stale.
TEST_F(InstrumentedBinaryRegistryTest, OtherBytesUnderAKeptHandleMakeItsRecordsStale) {
  const rtDevBinary_t* old_one = NewRecord(1);
  const rtDevBinary_t* old_two = NewRecord(1);
  const rtDevBinary_t* fresh = NewRecord(2);
  hw.AddInstrumentedBinary(old_one, a);
  hw.AddInstrumentedBinary(old_two, a);
  const Records stale = hw.AddInstrumentedBinary(fresh, a);
  EXPECT_THAT(stale, ElementsAre(old_one, old_two));
  Release(hw, stale);
  ASSERT_TRUE(hw.BeginUnregistration(a));
  EXPECT_THAT(hw.EndUnregistration(a, true), ElementsAre(fresh));
  Release(hw, {fresh});
}

// A refused unregistration gives its claim back; a registration of the same bytes while
// an unregistration is on its way keeps every record alive past it.
TEST_F(InstrumentedBinaryRegistryTest, RefusedOrOverlappingUnregistrationsKeepTheRecords) {
  const rtDevBinary_t* first = NewRecord(1);
  const rtDevBinary_t* second = NewRecord(1);
  hw.AddInstrumentedBinary(first, a);
  ASSERT_TRUE(hw.BeginUnregistration(a));
  EXPECT_THAT(hw.EndUnregistration(a, false), IsEmpty());
  ASSERT_TRUE(hw.BeginUnregistration(a));
  EXPECT_THAT(hw.AddInstrumentedBinary(second, a), IsEmpty());
  EXPECT_THAT(hw.EndUnregistration(a, true), IsEmpty());
  ASSERT_TRUE(hw.BeginUnregistration(a));
  EXPECT_THAT(hw.EndUnregistration(a, true), ElementsAre(first, second));
  Release(hw, {first, second});
}

TEST(InstrumentedBinaryRegistryDeathTest, ProgrammingErrorsStopWithTheirCondition) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  int handle = 0;
  const std::string where = "hw_collector_registry\\.cpp:[0-9]+: [^\n]*";
  EXPECT_DEATH(
      {
        HwCollector hw{HwCollectorArguments{}};
        hw.AddInstrumentedBinary(nullptr, &handle);
      },
      where + "AddInstrumentedBinary[^\n]*: Assertion `binary != nullptr' failed\\.");
  EXPECT_DEATH(
      {
        HwCollector hw{HwCollectorArguments{}};
        hw.AddInstrumentedBinary(NewRecord(1), nullptr);
      },
      where + "AddInstrumentedBinary[^\n]*: Assertion `handle != nullptr' failed\\.");
  EXPECT_DEATH(
      {
        HwCollector hw{HwCollectorArguments{}};
        hw.BeginUnregistration(nullptr);
      },
      where + "BeginUnregistration[^\n]*: Assertion `handle != nullptr' failed\\.");
  EXPECT_DEATH(
      {
        HwCollector hw{HwCollectorArguments{}};
        const rtDevBinary_t empty{};
        hw.ReleaseInstrumentedBinary(&empty);
      },
      where + "ReleaseInstrumentedBinary[^\n]*: Assertion `binary->data != nullptr' failed\\.");
}

}  // namespace
}  // namespace test
}  // namespace tuskel
