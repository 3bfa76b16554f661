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

// Removal releases the record it kept (the deletion watcher sees the record go; its
// data is freed with it, which a sanitizer build's leak check covers).
TEST(InstrumentedBinaryRegistryTest, StoresRemovesAndStoresAgain) {
  HwCollector hw{HwCollectorArguments{}};
  int handles[2];
  void* a = &handles[0];
  void* b = &handles[1];
  EXPECT_FALSE(hw.RemoveInstrumentedBinary(a)) << "never stored";
  const rtDevBinary_t* first_a = NewRecord();
  const rtDevBinary_t* first_b = NewRecord();
  hw.AddInstrumentedBinary(first_a, a);
  hw.AddInstrumentedBinary(first_b, b);
  deletions::Watch();
  EXPECT_TRUE(hw.RemoveInstrumentedBinary(a));
  EXPECT_TRUE(deletions::Deleted(first_a));
  EXPECT_FALSE(deletions::Deleted(first_b));
  EXPECT_FALSE(hw.RemoveInstrumentedBinary(a)) << "removed already";
  const rtDevBinary_t* second_a = NewRecord();
  hw.AddInstrumentedBinary(second_a, a);
  deletions::Watch();
  EXPECT_TRUE(hw.RemoveInstrumentedBinary(a));
  EXPECT_TRUE(hw.RemoveInstrumentedBinary(b));
  EXPECT_TRUE(deletions::Deleted(second_a));
  EXPECT_TRUE(deletions::Deleted(first_b));
  deletions::Stop();
  EXPECT_FALSE(hw.RemoveInstrumentedBinary(b));
  // A record that was never stored is released the same way.
  hw.ReleaseInstrumentedBinary(NewRecord());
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
        hw.RemoveInstrumentedBinary(nullptr);
      },
      where + "RemoveInstrumentedBinary[^\n]*: Assertion `handle != nullptr' failed\\.");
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
