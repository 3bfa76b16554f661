// The collector object's destruction, over the memory fake: launches never written out
// are reported and their buffers left to the process, kept records go and their data
// stays.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "collector/hw_collector.h"
#include "collector/log.h"
#include "tests/support/deletions.h"
#include "tests/support/fake_device_memory.h"
#include "tests/support/log_level.h"
#include "tests/support/process.h"
#include "utils/result_file.h"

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

// At the end of the process the runtime may still hold the instrumented binaries
// registered, and may be gone already: the records go, but their data and the counter
// buffers of launches never written out are left alone.
TEST(Destruction, DeletesKeptRecordsButLeavesTheirDataToTheRuntime) {
  fakemem::Reset();
  LogLevelGuard level(log::kWarning);
  static const char stub = 0;
  std::vector<void*> blocks;
  std::vector<const rtDevBinary_t*> records;
  std::vector<void*> buffers(2, nullptr);
  testing::internal::CaptureStderr();
  {
    HwCollector object{HwCollectorArguments{}};
    for (uintptr_t handle : {0x30, 0x10, 0x20}) {
      void* data = malloc(16);
      blocks.push_back(data);
      auto* record = new rtDevBinary_t{0x43554245, 0, data, 16};
      records.push_back(record);
      object.AddInstrumentedBinary(record, reinterpret_cast<void*>(handle));
    }
    deletions::Watch();
    object.AddKernelStubName(&stub, "kernel");
    for (void*& buffer : buffers) {
      ASSERT_EQ(rtMalloc(&buffer, kCounterBufferSize, 2, 33), RT_ERROR_NONE);
      object.AddKernelByStub(reinterpret_cast<rtStream_t>(uintptr_t{7}), &stub, buffer);
    }
    for (const rtDevBinary_t* record : records) {
      EXPECT_FALSE(deletions::Deleted(record)) << "kept while the collector lives";
    }
  }
  const std::vector<std::string> lines = LogMessages(testing::internal::GetCapturedStderr());
  deletions::Stop();

  for (const rtDevBinary_t* record : records) EXPECT_TRUE(deletions::Deleted(record)) << record;
  EXPECT_EQ(lines, std::vector<std::string>{
                       "WARNING 2 recorded launches on 1 streams were never written out"});
  // The buffers are neither released nor copied: the runtime may be gone.
  for (void* buffer : buffers) EXPECT_TRUE(fakemem::DeviceLive(buffer)) << buffer;
  EXPECT_EQ(fakemem::CallCount("rtFree"), 0);
  EXPECT_EQ(fakemem::CallCount("rtMemcpy"), 0);
  EXPECT_EQ(fakemem::CallCount("rtMallocHost"), 0);
  // The blocks are still ours to use (and free): the destructor left them alone.
  for (void* data : blocks) {
    std::memset(data, 0xab, 16);
    free(data);
  }
  fakemem::Reset();
}

}  // namespace
}  // namespace test
}  // namespace tuskel
