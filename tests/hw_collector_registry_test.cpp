// The instrumented binary registry of the collector object: records kept per handle
// until their unregistration, and the programming errors that stop the process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "collector/hw_collector.h"
#include "tests/support/deletions.h"

namespace tuskel {
namespace test {
namespace {

rtDevBinary_t* NewRecord() {
  auto* binary = new rtDevBinary_t{};
  binary->data = malloc(16);
  binary->length = 16;
  return binary;
}

// Take hands the kept record over and forgets it; only the release frees it (the
// deletion watcher sees the record go; its data is freed with it, which a sanitizer
// build's leak check covers). A record given back is kept for its handle again.
TEST(InstrumentedBinaryRegistryTest, TakeForgetsAndReleaseFrees) {
  HwCollector hw{HwCollectorArguments{}};
  int handles[2];
  void* a = &handles[0];
  void* b = &handles[1];
  EXPECT_EQ(hw.TakeInstrumentedBinary(a), nullptr) << "never stored";
  const rtDevBinary_t* first_a = NewRecord();
  const rtDevBinary_t* first_b = NewRecord();
  hw.AddInstrumentedBinary(first_a, a);
  hw.AddInstrumentedBinary(first_b, b);
  deletions::Watch();
  EXPECT_EQ(hw.TakeInstrumentedBinary(a), first_a);
  EXPECT_FALSE(deletions::Deleted(first_a)) << "the runtime may still read it";
  EXPECT_EQ(hw.TakeInstrumentedBinary(a), nullptr) << "taken already";
  hw.ReturnInstrumentedBinary(first_a, a);
  EXPECT_EQ(hw.TakeInstrumentedBinary(a), first_a) << "given back";
  hw.ReleaseInstrumentedBinary(first_a);
  EXPECT_TRUE(deletions::Deleted(first_a));
  EXPECT_FALSE(deletions::Deleted(first_b));
  const rtDevBinary_t* second_a = NewRecord();
  hw.AddInstrumentedBinary(second_a, a);
  deletions::Watch();  // second_a may lie where first_a was
  EXPECT_EQ(hw.TakeInstrumentedBinary(b), first_b);
  hw.ReleaseInstrumentedBinary(first_b);
  EXPECT_TRUE(deletions::Deleted(first_b));
  EXPECT_FALSE(deletions::Deleted(second_a));
  deletions::Stop();
  EXPECT_EQ(hw.TakeInstrumentedBinary(b), nullptr);
  EXPECT_EQ(hw.TakeInstrumentedBinary(a), second_a);
  hw.ReleaseInstrumentedBinary(second_a);
}

TEST(InstrumentedBinaryRegistryDeathTest, ProgrammingErrorsStopWithTheirCondition) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  int handle = 0;
  const std::string where = "hw_collector_registry\\.cpp:[0-9]+: [^\n]*";
  EXPECT_DEATH(
      {
        HwCollector hw{HwCollectorArguments{}};
        hw.AddInstrumentedBinary(NewRecord(), &handle);
        hw.AddInstrumentedBinary(NewRecord(), &handle);
      },
      where +
          "AddInstrumentedBinary[^\n]*: Assertion "
          "`instrumented_binary_handle_map_\\.count\\(handle\\) "
          "== 0' failed\\.");
  EXPECT_DEATH(
      {
        HwCollector hw{HwCollectorArguments{}};
        hw.AddInstrumentedBinary(nullptr, &handle);
      },
      where + "AddInstrumentedBinary[^\n]*: Assertion `binary != nullptr' failed\\.");
  EXPECT_DEATH(
      {
        HwCollector hw{HwCollectorArguments{}};
        hw.AddInstrumentedBinary(NewRecord(), nullptr);
      },
      where + "AddInstrumentedBinary[^\n]*: Assertion `handle != nullptr' failed\\.");
  EXPECT_DEATH(
      {
        HwCollector hw{HwCollectorArguments{}};
        hw.TakeInstrumentedBinary(nullptr);
      },
      where + "TakeInstrumentedBinary[^\n]*: Assertion `handle != nullptr' failed\\.");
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
