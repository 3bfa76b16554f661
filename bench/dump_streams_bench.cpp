// Dumps and the other streams, with the collector preloaded and TUSKEL_DATA_PATH=DIR:
//
//   tuskel-bench-dump-streams other-stream DIR REPS COPY_MS
//   tuskel-bench-dump-streams parallel DIR REPS
//   tuskel-bench-dump-streams parallel-floor DIR REPS        (no preload)
//
// other-stream: one thread records 64 launches on its stream and synchronises it, while
// every copy back of the dump takes COPY_MS; a second thread makes a launch on a stream of
// its own each time the dump has begun its 1st, 17th, 33rd and 49th copy, and times each.
// The same four launches are timed with no dump running. Reported: the slowest of those
// launches during the dumps and without, the median over the repetitions.
//
// parallel: 64 launches on one stream, made and synchronised by one thread, against 16
// launches on each of four streams, each made and synchronised by a thread of its own, the
// four synchronisations at once; wall time from their start to the end of the last.
// parallel-floor: the same, each launch made by hand with a fresh cleared buffer behind its
// arguments, and each synchronisation followed by its copies back, zero scans and sparse
// files by hand: what four threads' dumps cost at least on this machine, whose memory
// bandwidth the copies and scans share.
//
// Host buffers start on a page boundary, as in tuskel-bench-dump.
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/floor_result_file.h"
#include "bench/host_placement.h"
#include "bench/slow_copies.h"
#include "bench/timing.h"
#include "runtime/rt_api.h"

namespace {

namespace fs = std::filesystem;
using tuskel::bench::NowNs;

constexpr int kLaunches = 64;
constexpr int kStreams = 4;

char stubs[2];
// Ends as the stand-in rewriter leaves a binary, so that the simulated kernel writes
// counts into each buffer, as the demo's kernels do.
char device_binary[] =
    "\x7f"
    "ELF\nTUSKEL-STANDIN-INSTRUMENTED\n";

rtStream_t Stream(int index) {
  return reinterpret_cast<rtStream_t>(static_cast<uintptr_t>(100 + index));
}

void Check(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "tuskel-bench-dump-streams: %s failed (errno %d)\n", what, errno);
    exit(1);
  }
}

void Register() {
  rtDevBinary_t bin{0x43554245u, 0, device_binary, sizeof(device_binary) - 1};
  void* handle = nullptr;
  Check(rtDevBinaryRegister(&bin, &handle) == RT_ERROR_NONE, "rtDevBinaryRegister");
  Check(rtFunctionRegister(handle, &stubs[0], "bench_dump_kernel", &stubs[0], 0) == RT_ERROR_NONE,
        "rtFunctionRegister");
  Check(rtFunctionRegister(handle, &stubs[1], "bench_other_kernel", &stubs[1], 0) == RT_ERROR_NONE,
        "rtFunctionRegister");
}

void Launch(int stub, rtStream_t stream) {
  unsigned char args[24] = {};
  Check(rtKernelLaunch(&stubs[stub], 1, args, sizeof(args), nullptr, stream) == RT_ERROR_NONE,
        "rtKernelLaunch");
}

void Synchronize(rtStream_t stream) {
  Check(rtStreamSynchronize(stream) == RT_ERROR_NONE, "rtStreamSynchronize");
}

constexpr uint64_t kBufferSize = 16777216;

// The floor's launch: the collector's least work by hand, a fresh cleared buffer behind
// the arguments.
void* LaunchWithFreshBuffer(rtStream_t stream) {
  void* buffer = nullptr;
  Check(rtMalloc(&buffer, kBufferSize, 2, 33) == RT_ERROR_NONE, "rtMalloc");
  Check(rtMemset(buffer, kBufferSize, 0, kBufferSize) == RT_ERROR_NONE, "rtMemset");
  unsigned char block[24 + sizeof(void*)] = {};
  std::memcpy(block + 24, &buffer, sizeof(buffer));
  Check(rtKernelLaunch(&stubs[0], 1, block, sizeof(block), nullptr, stream) == RT_ERROR_NONE,
        "rtKernelLaunch");
  return buffer;
}

// The floor's dump of those buffers after the synchronisation: copy back, scan, file.
void DumpByHand(int directory, int stream, const std::vector<void*>& buffers) {
  for (size_t i = 0; i < buffers.size(); ++i) {
    void* host = nullptr;
    Check(rtMallocHost(&host, kBufferSize, 33) == RT_ERROR_NONE, "rtMallocHost");
    Check(rtMemcpy(host, kBufferSize, buffers[i], kBufferSize, 2) == RT_ERROR_NONE, "rtMemcpy");
    rtFree(buffers[i]);
    const std::string name =
        "bench_dump_kernel_" + std::to_string(stream) + "_" + std::to_string(i) + ".bin";
    Check(tuskel::bench::WriteSparseResult(directory, name.c_str(), host, kBufferSize),
          "writing a sparse file");
    rtFreeHost(host);
  }
}

size_t RemoveResults(const fs::path& dir) {
  size_t removed = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() == ".bin") removed += fs::remove(entry.path()) ? 1 : 0;
  }
  return removed;
}

double Ms(uint64_t ns) { return static_cast<double>(ns) / 1e6; }

// Times a launch on the other stream after each of these copies of a dump has begun.
const uint64_t kLaunchAfterCopy[] = {1, 17, 33, 49};

void RunOtherStream(const fs::path& dir, int reps, uint32_t copy_ms) {
  Register();
  tuskel::bench::SetDeviceToHostCopyMs(copy_ms);
  std::vector<double> during;
  std::vector<double> alone;
  for (int r = 0; r < reps; ++r) {
    double slowest_alone = 0;
    for (size_t i = 0; i < sizeof(kLaunchAfterCopy) / sizeof(kLaunchAfterCopy[0]); ++i) {
      const uint64_t start = NowNs();
      Launch(1, Stream(1));
      slowest_alone = std::max(slowest_alone, Ms(NowNs() - start));
    }
    Synchronize(Stream(1));
    alone.push_back(slowest_alone);

    for (int i = 0; i < kLaunches; ++i) Launch(0, Stream(0));
    const uint64_t copies_before = tuskel::bench::DeviceToHostCopiesBegun();
    std::atomic<bool> dump_done{false};
    double slowest_during = 0;
    size_t made_during = 0;
    std::thread other([&] {
      for (uint64_t copy : kLaunchAfterCopy) {
        if (!tuskel::bench::WaitForDeviceToHostCopies(copies_before + copy)) break;
        const uint64_t start = NowNs();
        Launch(1, Stream(1));
        slowest_during = std::max(slowest_during, Ms(NowNs() - start));
        ++made_during;
        if (dump_done.load()) break;
      }
    });
    Synchronize(Stream(0));
    dump_done.store(true);
    tuskel::bench::StopWaitingForCopies();
    other.join();
    tuskel::bench::ResumeWaitingForCopies();
    Synchronize(Stream(1));
    Check(made_during > 0, "a launch during the dump");
    during.push_back(slowest_during);
    fprintf(stderr,
            "repetition %d: slowest launch %.3f ms during the dump (%zu launches), "
            "%.3f ms without\n",
            r + 1, slowest_during, made_during, slowest_alone);
    Check(RemoveResults(dir) == kLaunches + made_during + 4, "finding the result files");
  }
  tuskel::bench::Report("other_stream_during_dump_ms", tuskel::bench::Median(during));
  tuskel::bench::Report("other_stream_alone_ms", tuskel::bench::Median(alone));
}

// Four threads of the application's that launch and then synchronise when told to, as
// its own threads would: the simulated runtime keeps the device blocks that a thread frees
// for that thread's next allocations.
class Synchronizers {
 public:
  // With a directory, the floor: launches and dumps by hand into it.
  explicit Synchronizers(int floor_directory = -1) {
    for (pthread_barrier_t* b : {&start_, &launched_, &end_}) {
      pthread_barrier_init(b, nullptr, kStreams + 1);
    }
    for (int t = 0; t < kStreams; ++t) {
      workers_.emplace_back([this, t, floor_directory] {
        for (;;) {
          pthread_barrier_wait(&start_);
          if (streams_ == 0) return;
          const bool mine = t < streams_;
          std::vector<void*> buffers;
          for (int i = 0; mine && i < kLaunches / streams_; ++i) {
            if (floor_directory >= 0) {
              buffers.push_back(LaunchWithFreshBuffer(Stream(t)));
            } else {
              Launch(0, Stream(t));
            }
          }
          pthread_barrier_wait(&launched_);
          if (mine) Synchronize(Stream(t));
          if (mine && floor_directory >= 0) DumpByHand(floor_directory, t, buffers);
          pthread_barrier_wait(&end_);
        }
      });
    }
  }
  ~Synchronizers() {
    streams_ = 0;
    pthread_barrier_wait(&start_);
    for (std::thread& w : workers_) w.join();
    for (pthread_barrier_t* b : {&start_, &launched_, &end_}) pthread_barrier_destroy(b);
  }
  Synchronizers(const Synchronizers&) = delete;
  Synchronizers& operator=(const Synchronizers&) = delete;

  // The 64 launches spread over the first `streams` threads, each on its own stream; the
  // wall time of their synchronisations, all begun at once.
  double LaunchThenSynchronize(int streams) {
    streams_ = streams;
    pthread_barrier_wait(&start_);
    pthread_barrier_wait(&launched_);
    const uint64_t start = NowNs();
    pthread_barrier_wait(&end_);
    return Ms(NowNs() - start);
  }

 private:
  pthread_barrier_t start_;
  pthread_barrier_t launched_;
  pthread_barrier_t end_;
  int streams_ = 0;  // written only while the workers wait at the start barrier
  std::vector<std::thread> workers_;
};

void RunParallel(const fs::path& dir, int reps, bool floor) {
  Register();
  const int directory = floor ? open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC) : -1;
  Check(!floor || directory >= 0, "opening the directory");
  Synchronizers synchronizers(directory);
  std::vector<double> one;
  std::vector<double> four;
  for (int r = 0; r < 2 * reps; ++r) {
    // In turn first, so that neither case always meets the caches the other left.
    const bool one_thread = (r % 2 == 0) == (r / 2 % 2 == 0);
    const int streams = one_thread ? 1 : kStreams;
    (one_thread ? one : four).push_back(synchronizers.LaunchThenSynchronize(streams));
    Check(RemoveResults(dir) == kLaunches, "finding the 64 result files");
  }
  const std::string kind = floor ? "floor_" : "";
  tuskel::bench::Report("dump_" + kind + "one_thread_ms", tuskel::bench::Median(one));
  tuskel::bench::Report("dump_" + kind + "four_threads_ms", tuskel::bench::Median(four));
  if (directory >= 0) close(directory);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  tuskel::bench::SetHostBufferPageOffset(0);
  if (mode == "other-stream" && argc == 5) {
    RunOtherStream(argv[2], atoi(argv[3]), static_cast<uint32_t>(atoi(argv[4])));
  } else if ((mode == "parallel" || mode == "parallel-floor") && argc == 4) {
    RunParallel(argv[2], atoi(argv[3]), mode == "parallel-floor");
  } else {
    fprintf(stderr,
            "usage: tuskel-bench-dump-streams other-stream DIR REPS COPY_MS | parallel DIR "
            "REPS | parallel-floor DIR REPS\n");
    return 2;
  }
  return 0;
}
