// The collector object's destruction: launches never written out are reported and
// their buffers left to the process, kept records go and their data stays.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "collector/hw_collector.h"
#include "collector/log.h"
#include "tests/support/log_level.h"

namespace tuskel {
namespace test {
namespace {

TEST(Destruction, ReportsLaunchesNeverWrittenOutAndKeepsTheirBuffers) {
  struct Case {
    std::vector<int> streams_of_recorded;  // one element per recorded launch
    int unrecorded;                        // launches of an unknown stub
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {{}, 0, {}},
      {{}, 2, {}},
      {{5}, 0, {"WARNING 1 recorded launches on 1 streams were never written out"}},
      {{5, 5, 6, 0}, 1, {"WARNING 4 recorded launches on 3 streams were never written out"}},
  };
  static char buffers[8];  // stand-ins for device buffers: never touched
  static const char stub = 0;
  static const char unknown_stub = 0;
  for (const auto& c : cases) {
    LogLevelGuard level(log::kWarning);
    testing::internal::CaptureStderr();
    {
      HwCollector object{HwCollectorArguments{}};
      object.AddKernelStubName(&stub, "kernel");
      int i = 0;
      for (int s : c.streams_of_recorded) {
        object.AddKernelByStub(reinterpret_cast<rtStream_t>(static_cast<uintptr_t>(s)), &stub,
                               &buffers[i++]);
      }
      for (int u = 0; u < c.unrecorded; ++u) {
        object.AddKernelByStub(reinterpret_cast<rtStream_t>(uintptr_t{5}), &unknown_stub,
                               &buffers[i++]);
      }
      testing::internal::GetCapturedStderr();  // the failed checks of the unknown stub
      testing::internal::CaptureStderr();
    }
    std::string err = testing::internal::GetCapturedStderr();
    static const std::regex frame(
        R"(\[\d\d:\d\d:\d\d\.\d\d\d\]\[COLLECTOR_(\w+)\]\[hw_collector\.cpp:\d+\] )");
    std::vector<std::string> lines;
    std::string text = std::regex_replace(err, frame, "$1 ");
    for (size_t start = 0; start < text.size();) {
      size_t end = text.find('\n', start);
      lines.push_back(text.substr(start, end - start));
      start = end == std::string::npos ? text.size() : end + 1;
    }
    EXPECT_EQ(lines, c.lines) << err;
  }
}

TEST(Destruction, DeletesKeptRecordsButLeavesTheirDataToTheRuntime) {
  LogLevelGuard level(0);
  std::vector<void*> blocks;
  {
    HwCollector object{HwCollectorArguments{}};
    for (uintptr_t handle : {0x30, 0x10, 0x20}) {
      void* data = malloc(16);
      blocks.push_back(data);
      auto* record = new rtDevBinary_t{0x43554245, 0, data, 16};
      object.AddInstrumentedBinary(record, reinterpret_cast<void*>(handle));
    }
  }
  // The blocks are still ours to use (and free): the destructor left them alone. A
  // record it failed to delete shows up as a leak in the sanitizer configuration.
  for (void* data : blocks) {
    std::memset(data, 0xab, 16);
    free(data);
  }
}

}  // namespace
}  // namespace test
}  // namespace tuskel
