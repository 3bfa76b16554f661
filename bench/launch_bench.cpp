// Times rtKernelLaunch inside one process. bench/run starts it three times: with no
// preload, with the pass-through preload library and with the collector preloaded, so
// the three figures differ only by what sits between the application and the runtime.
//
//   tuskel-bench-launch single BATCH REPS
//   tuskel-bench-launch threads THREADS BATCH REPS
//   tuskel-bench-launch pending-levels L1,L2,... BATCH REPS
//   tuskel-bench-launch extended-pending-levels L1,L2,... BATCH REPS
//   tuskel-bench-launch extended BATCH REPS
//   tuskel-bench-launch extended-threads THREADS BATCH REPS
//
// The extended modes, run without preload, make by hand the launch that the collector
// makes: a block of 32 bytes whose last 8 hold the address of a fresh 16 MiB device
// buffer (rtMalloc and rtMemset, timed on their own). The simulated runtime then does
// what it does behind the collector (it writes its counters into that buffer), so the
// difference to the plain launch is the simulated kernel's work, not the collector's.
//
// Every launch with the collector keeps a 16 MiB counter buffer until its stream is
// synchronised. Synchronising would dump files, so nothing is synchronised here; the
// runtime's pool of cleared device blocks is filled beforehand (rtMalloc of every block,
// then rtFree of them all, straight to the runtime, on the thread that launches) so
// that the collector's allocations cost next to nothing.
#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/timing.h"
#include "runtime/rt_api.h"

namespace {

using tuskel::bench::NowNs;

constexpr uint64_t kBufferSize = 16777216;
constexpr uint32_t kArgsSize = 24;
constexpr int kMaxThreads = 64;

// Distinct stub addresses, one per thread.
char stubs[kMaxThreads];
unsigned char device_binary[64] = {0x7f, 'E', 'L', 'F'};

void Die(const char* what, rtError_t rc) {
  fprintf(stderr, "tuskel-bench-launch: %s failed with %d\n", what, static_cast<int>(rc));
  exit(1);
}

// A registered binary and one named stub per thread, so that every launch is recorded.
void RegisterKernels(int threads) {
  rtDevBinary_t bin{0x43554245u, 0, device_binary, sizeof(device_binary)};
  void* handle = nullptr;
  rtError_t rc = rtDevBinaryRegister(&bin, &handle);
  if (rc != RT_ERROR_NONE) Die("rtDevBinaryRegister", rc);
  for (int t = 0; t < threads; ++t) {
    const std::string name = "bench_kernel_t" + std::to_string(t);
    rc = rtFunctionRegister(handle, &stubs[t], name.c_str(), &stubs[t], 0);
    if (rc != RT_ERROR_NONE) Die("rtFunctionRegister", rc);
  }
}

std::vector<void*> AllocateDeviceBlocks(uint64_t blocks) {
  std::vector<void*> held;
  held.reserve(blocks);
  for (uint64_t i = 0; i < blocks; ++i) {
    void* p = nullptr;
    rtError_t rc = rtMalloc(&p, kBufferSize, 2, 33);
    if (rc != RT_ERROR_NONE) Die("rtMalloc", rc);
    held.push_back(p);
  }
  return held;
}

void FreeDeviceBlocks(const std::vector<void*>& held) {
  for (void* p : held) {
    rtError_t rc = rtFree(p);
    if (rc != RT_ERROR_NONE) Die("rtFree", rc);
  }
}

rtStream_t Stream(int index) {
  return reinterpret_cast<rtStream_t>(static_cast<uintptr_t>(1000 + index));
}

// Launches `count` kernels of `stub` on `stream`; answers the nanoseconds taken.
bool extended = false;
// Extended modes: nanoseconds of rtMalloc + rtMemset per buffer, per batch.
std::vector<double> alloc_per_buffer;
std::mutex alloc_mutex;

// Launches `count` kernels of `stub` on `stream`; answers the nanoseconds taken.
uint64_t LaunchBatch(const void* stub, rtStream_t stream, uint64_t count) {
  unsigned char args[kArgsSize];
  for (uint32_t i = 0; i < kArgsSize; ++i) args[i] = static_cast<unsigned char>(i * 7 + 3);
  if (!extended) {
    const uint64_t start = NowNs();
    for (uint64_t i = 0; i < count; ++i) {
      rtError_t rc = rtKernelLaunch(stub, 1, args, kArgsSize, nullptr, stream);
      if (rc != RT_ERROR_NONE) Die("rtKernelLaunch", rc);
    }
    return NowNs() - start;
  }
  // Each launch gets a buffer of its own, taken from the runtime's pool just as the
  // collector takes one, so the runtime writes into a block as cold as behind the
  // collector. The allocations are timed apart from the launches.
  constexpr uint32_t kBlock = kArgsSize + 8;
  std::vector<unsigned char> blocks(count * kBlock);
  const uint64_t alloc_start = NowNs();
  for (uint64_t i = 0; i < count; ++i) {
    void* buffer = nullptr;
    rtError_t rc = rtMalloc(&buffer, kBufferSize, 2, 33);
    if (rc != RT_ERROR_NONE) Die("rtMalloc", rc);
    rc = rtMemset(buffer, kBufferSize, 0, kBufferSize);
    if (rc != RT_ERROR_NONE) Die("rtMemset", rc);
    memcpy(&blocks[i * kBlock], args, kArgsSize);
    memcpy(&blocks[i * kBlock + kArgsSize], &buffer, sizeof(buffer));
  }
  const uint64_t alloc_ns = NowNs() - alloc_start;
  {
    std::lock_guard<std::mutex> lock(alloc_mutex);
    alloc_per_buffer.push_back(static_cast<double>(alloc_ns) / static_cast<double>(count));
  }
  const uint64_t start = NowNs();
  for (uint64_t i = 0; i < count; ++i) {
    rtError_t rc = rtKernelLaunch(stub, 1, &blocks[i * kBlock], kBlock, nullptr, stream);
    if (rc != RT_ERROR_NONE) Die("rtKernelLaunch", rc);
  }
  return NowNs() - start;
}

uint64_t Arg(const char* text) { return strtoull(text, nullptr, 0); }

// The slow launches while launches pile up: the slowest, and how many took longer than
// kSlowLaunchNs. One slow launch may be an interruption of the process; many, spread
// over the fill, are a stall that recurs.
struct FillStalls {
  uint64_t slowest_ns = 0;
  uint64_t over_limit = 0;
  // Minor page faults of the launching thread in one launch: the most, and how many
  // launches took more than kFreshPagesAllowed (fresh pages first touched).
  long most_faults = 0;
  uint64_t over_fault_limit = 0;
  // The process's first launch, which also makes the stream's entry and meets the code
  // paths and stack depth of the launch for the first time, is counted apart.
  long first_launch_faults = -1;
};
constexpr uint64_t kSlowLaunchNs = 200000;
constexpr long kFreshPagesAllowed = 2;

long MinorFaultsOfThisThread() {
  struct rusage usage {};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt;
}

// Times each of `count` launches piling up on one stream and counts the page faults of
// each (taken outside the timed part). In the extended modes each
// launch is made by hand as the collector makes it, its buffer (taken from the runtime's
// pool, as the collector's is) kept: the same device memory piles up, and the time
// includes its allocation and clearing.
FillStalls StallsOfFill(const void* stub, rtStream_t stream, uint64_t count, bool first) {
  constexpr uint32_t kBlock = kArgsSize + 8;
  unsigned char args[kBlock];
  for (uint32_t i = 0; i < kArgsSize; ++i) args[i] = static_cast<unsigned char>(i * 7 + 3);
  FillStalls stalls;
  for (uint64_t i = 0; i < count; ++i) {
    const long faults_before = MinorFaultsOfThisThread();
    const uint64_t start = NowNs();
    uint32_t size = kArgsSize;
    if (extended) {
      void* buffer = nullptr;
      rtError_t rc = rtMalloc(&buffer, kBufferSize, 2, 33);
      if (rc != RT_ERROR_NONE) Die("rtMalloc", rc);
      rc = rtMemset(buffer, kBufferSize, 0, kBufferSize);
      if (rc != RT_ERROR_NONE) Die("rtMemset", rc);
      memcpy(&args[kArgsSize], &buffer, sizeof(buffer));
      size = kBlock;
    }
    rtError_t rc = rtKernelLaunch(stub, 1, args, size, nullptr, stream);
    const uint64_t took = NowNs() - start;
    const long faults = MinorFaultsOfThisThread() - faults_before;
    if (rc != RT_ERROR_NONE) Die("rtKernelLaunch", rc);
    if (took > stalls.slowest_ns) stalls.slowest_ns = took;
    if (took > kSlowLaunchNs) ++stalls.over_limit;
    if (first && i == 0) {
      stalls.first_launch_faults = faults;
      continue;
    }
    stalls.most_faults = std::max(stalls.most_faults, faults);
    if (faults > kFreshPagesAllowed) ++stalls.over_fault_limit;
  }
  return stalls;
}

// Batches on one thread: the median nanoseconds per launch.
void RunSingle(const char* label, uint64_t batch, uint64_t reps) {
  RegisterKernels(1);
  const uint64_t warmup = batch;
  FreeDeviceBlocks(AllocateDeviceBlocks(warmup + batch * reps));
  LaunchBatch(&stubs[0], Stream(0), warmup);
  std::vector<double> per_launch;
  for (uint64_t r = 0; r < reps; ++r) {
    per_launch.push_back(static_cast<double>(LaunchBatch(&stubs[0], Stream(0), batch)) /
                         static_cast<double>(batch));
  }
  tuskel::bench::Report(label, tuskel::bench::Median(per_launch));
  if (extended) tuskel::bench::Report("alloc_ns", tuskel::bench::Median(alloc_per_buffer));
}

// Launches pile up on one stream to each of the ascending `levels` in turn; at each, the
// median nanoseconds per launch of batches on top. One process measures every level, so
// the growth from the first level to the last is not blurred by the speed of the core a
// process happens to get. The slow launches of all fills are reported under the last
// level; `growth` is the last level's median over the first's.
void RunPendingLevels(const std::vector<uint64_t>& levels, uint64_t batch, uint64_t reps) {
  RegisterKernels(1);
  const uint64_t per_level = batch * (reps + 1);  // a warm-up batch and the timed ones
  FreeDeviceBlocks(AllocateDeviceBlocks(levels.back() + levels.size() * per_level));
  const std::string prefix = extended ? "launch_extended_pending" : "launch_pending";
  FillStalls all;
  uint64_t pending = 0;
  std::vector<double> medians;
  for (uint64_t level : levels) {
    if (level > pending) {
      const FillStalls stalls = StallsOfFill(&stubs[0], Stream(0), level - pending, pending == 0);
      if (pending == 0) all.first_launch_faults = stalls.first_launch_faults;
      all.slowest_ns = std::max(all.slowest_ns, stalls.slowest_ns);
      all.over_limit += stalls.over_limit;
      all.most_faults = std::max(all.most_faults, stalls.most_faults);
      all.over_fault_limit += stalls.over_fault_limit;
      pending = level;
    }
    LaunchBatch(&stubs[0], Stream(0), batch);
    std::vector<double> per_launch;
    for (uint64_t r = 0; r < reps; ++r) {
      per_launch.push_back(static_cast<double>(LaunchBatch(&stubs[0], Stream(0), batch)) /
                           static_cast<double>(batch));
    }
    pending += per_level;
    medians.push_back(tuskel::bench::Median(per_launch));
    tuskel::bench::Report(prefix + std::to_string(level) + "_ns", medians.back());
  }
  const std::string last = prefix + std::to_string(levels.back());
  tuskel::bench::Report(last + "_slowest_ns", static_cast<double>(all.slowest_ns));
  tuskel::bench::Report(last + "_over_" + std::to_string(kSlowLaunchNs / 1000) + "us",
                        static_cast<double>(all.over_limit));
  tuskel::bench::Report(prefix + "_first_launch_faults",
                        static_cast<double>(all.first_launch_faults));
  tuskel::bench::Report(last + "_most_faults", static_cast<double>(all.most_faults));
  tuskel::bench::Report(last + "_over_" + std::to_string(kFreshPagesAllowed) + "_faults",
                        static_cast<double>(all.over_fault_limit));
  tuskel::bench::Report(prefix + "_growth", medians.back() / medians.front());
}

// "1000,10000" -> {1000, 10000}; the levels must ascend.
std::vector<uint64_t> Levels(const char* text) {
  std::vector<uint64_t> levels;
  for (const char* at = text; *at != '\0';) {
    char* end = nullptr;
    levels.push_back(strtoull(at, &end, 10));
    if (end == at || (levels.size() > 1 && levels.back() <= levels[levels.size() - 2])) {
      fprintf(stderr, "tuskel-bench-launch: levels must be ascending numbers: %s\n", text);
      exit(2);
    }
    at = *end == ',' ? end + 1 : end;
  }
  if (levels.empty()) {
    fprintf(stderr, "tuskel-bench-launch: no levels given\n");
    exit(2);
  }
  return levels;
}

// Every thread launches on a stream of its own; all threads start each batch together.
// The figure is the median time one launch takes as its thread sees it.
void RunThreads(int threads, uint64_t batch, uint64_t reps) {
  if (threads < 1 || threads > kMaxThreads) {
    fprintf(stderr, "tuskel-bench-launch: 1 to %d threads\n", kMaxThreads);
    exit(2);
  }
  RegisterKernels(threads);
  pthread_barrier_t barrier;
  pthread_barrier_init(&barrier, nullptr, static_cast<unsigned>(threads));
  std::vector<std::vector<double>> results(static_cast<size_t>(threads));
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      // Each thread fills the pool with blocks it frees itself: the runtime keeps freed
      // blocks on free lists by thread, as an application's threads release the buffers
      // of their own launches. No thread frees before all have allocated: a thread that
      // is still allocating would take another's freed blocks (the runtime lends out long
      // lists), and that thread's timed launches would then make fresh ones.
      const std::vector<void*> held = AllocateDeviceBlocks(batch * (reps + 1));
      pthread_barrier_wait(&barrier);
      FreeDeviceBlocks(held);
      pthread_barrier_wait(&barrier);
      LaunchBatch(&stubs[t], Stream(t), batch);  // warm-up
      for (uint64_t r = 0; r < reps; ++r) {
        pthread_barrier_wait(&barrier);
        results[static_cast<size_t>(t)].push_back(
            static_cast<double>(LaunchBatch(&stubs[t], Stream(t), batch)) /
            static_cast<double>(batch));
      }
    });
  }
  for (std::thread& w : workers) w.join();
  pthread_barrier_destroy(&barrier);
  std::vector<double> all;
  for (const auto& r : results) all.insert(all.end(), r.begin(), r.end());
  tuskel::bench::Report(std::string(extended ? "launch_extended_threads" : "launch_threads") +
                            std::to_string(threads) + "_ns",
                        tuskel::bench::Median(all));
  if (extended) {
    tuskel::bench::Report("alloc_threads" + std::to_string(threads) + "_ns",
                          tuskel::bench::Median(alloc_per_buffer));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "single" && argc == 4) {
    RunSingle("launch_ns", Arg(argv[2]), Arg(argv[3]));
  } else if (mode == "threads" && argc == 5) {
    RunThreads(static_cast<int>(Arg(argv[2])), Arg(argv[3]), Arg(argv[4]));
  } else if (mode == "extended" && argc == 4) {
    extended = true;
    RunSingle("launch_extended_ns", Arg(argv[2]), Arg(argv[3]));
  } else if (mode == "extended-threads" && argc == 5) {
    extended = true;
    RunThreads(static_cast<int>(Arg(argv[2])), Arg(argv[3]), Arg(argv[4]));
  } else if (mode == "pending-levels" && argc == 5) {
    RunPendingLevels(Levels(argv[2]), Arg(argv[3]), Arg(argv[4]));
  } else if (mode == "extended-pending-levels" && argc == 5) {
    extended = true;
    RunPendingLevels(Levels(argv[2]), Arg(argv[3]), Arg(argv[4]));
  } else {
    fprintf(stderr,
            "usage: tuskel-bench-launch single BATCH REPS | threads THREADS BATCH REPS | "
            "pending-levels L1,L2,... BATCH REPS | extended-pending-levels L1,L2,... BATCH REPS | "
            "extended BATCH REPS | "
            "extended-threads THREADS BATCH "
            "REPS\n");
    return 2;
  }
  return 0;
}
