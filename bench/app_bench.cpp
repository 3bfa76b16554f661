// An application that launches many kernels, for timing whole runs with and without
// `tuskel record`:
//   tuskel-bench-app LAUNCHES SYNC_EVERY
//   tuskel-bench-app LAUNCHES SYNC_EVERY floor DIR OBJECT COMMANDS INSTRUMENTED
// Two kernels named as stubs ("bench_softmax_fwd" and "bench_vector_add") are launched in
// turn on one stream, which is synchronised after every SYNC_EVERY launches and at the
// end, as a training step synchronises. Nothing is printed; a failed call ends the run
// with status 1.
//
// "floor" (run without preload) does by hand the least work that recording every launch
// requires, the floor under `tuskel record` of the same run: the binary instrumented by
// the very command lines that the collector ran (bench/floor_registration.h) and the
// instrumented one registered; per launch a fresh 16 MiB device buffer, cleared, behind a
// copy of the arguments; at each synchronisation, per launch, a host buffer, the copy
// back, the collector's zero scan and a sparse result file "<kernel>_<number>.bin" in DIR
// (complete or absent), and the buffers released.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/floor_registration.h"
#include "bench/floor_result_file.h"
#include "runtime/rt_api.h"

namespace {

constexpr uint64_t kBufferSize = 16777216;
constexpr uint32_t kArgsSize = 24;

char stubs[2];
const char* const kNames[2] = {"bench_softmax_fwd", "bench_vector_add"};
unsigned char device_binary[64] = {0x7f, 'E', 'L', 'F'};
rtStream_t const kStream = reinterpret_cast<rtStream_t>(static_cast<uintptr_t>(7));

void Check(rtError_t rc, const char* what) {
  if (rc == RT_ERROR_NONE) return;
  fprintf(stderr, "tuskel-bench-app: %s failed with %d\n", what, static_cast<int>(rc));
  exit(1);
}

void CheckTrue(bool ok, const char* what) { Check(ok ? RT_ERROR_NONE : 1, what); }

// The floor's record of a launch waiting for its stream's synchronisation.
struct Pending {
  int kernel;
  uint32_t number;
  void* buffer;
};

class Floor {
 public:
  explicit Floor(const char* dir) : directory_(open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC)) {
    CheckTrue(directory_ >= 0, "opening the data directory");
  }
  ~Floor() { close(directory_); }
  Floor(const Floor&) = delete;
  Floor& operator=(const Floor&) = delete;

  void Launch(int kernel, const unsigned char* args) {
    void* buffer = nullptr;
    Check(rtMalloc(&buffer, kBufferSize, 2, 33), "rtMalloc");
    Check(rtMemset(buffer, kBufferSize, 0, kBufferSize), "rtMemset");
    unsigned char* block = static_cast<unsigned char*>(malloc(kArgsSize + sizeof(buffer)));
    CheckTrue(block != nullptr, "malloc");
    std::memcpy(block, args, kArgsSize);
    std::memcpy(block + kArgsSize, &buffer, sizeof(buffer));
    Check(rtKernelLaunch(&stubs[kernel], 1, block, kArgsSize + sizeof(buffer), nullptr, kStream),
          "rtKernelLaunch");
    free(block);
    pending_.push_back({kernel, number_++, buffer});
  }

  void Synchronize() {
    Check(rtStreamSynchronize(kStream), "rtStreamSynchronize");
    for (const Pending& launch : pending_) {
      void* host = nullptr;
      Check(rtMallocHost(&host, kBufferSize, 33), "rtMallocHost");
      Check(rtMemcpy(host, kBufferSize, launch.buffer, kBufferSize, 2), "rtMemcpy");
      const std::string name =
          std::string(kNames[launch.kernel]) + "_" + std::to_string(launch.number) + ".bin";
      CheckTrue(tuskel::bench::WriteSparseResult(directory_, name.c_str(), host, kBufferSize),
                "writing a result file");
      Check(rtFreeHost(host), "rtFreeHost");
      Check(rtFree(launch.buffer), "rtFree");
    }
    pending_.clear();
  }

 private:
  int directory_;
  uint32_t number_ = 0;
  std::vector<Pending> pending_;
};

}  // namespace

int main(int argc, char** argv) {
  const bool floor = argc == 8 && std::string(argv[3]) == "floor";
  if (argc != 3 && !floor) {
    fprintf(stderr,
            "usage: tuskel-bench-app LAUNCHES SYNC_EVERY [floor DIR OBJECT COMMANDS "
            "INSTRUMENTED]\n");
    return 2;
  }
  const long launches = atol(argv[1]);
  const long sync_every = atol(argv[2]);
  if (launches < 0 || sync_every < 1) {
    fprintf(stderr, "tuskel-bench-app: LAUNCHES >= 0 and SYNC_EVERY >= 1\n");
    return 2;
  }
  rtDevBinary_t bin{0x43554245u, 0, device_binary, sizeof(device_binary)};
  tuskel::bench::ObjectBytes instrumented;
  if (floor) {
    const std::vector<char> image(device_binary, device_binary + sizeof(device_binary));
    instrumented = tuskel::bench::InstrumentByHand(image, {argv[5], argv[6], argv[7]});
    CheckTrue(instrumented.size > 0, "instrumenting the binary by hand");
    bin.data = instrumented.data.get();
    bin.length = instrumented.size;
  }
  void* handle = nullptr;
  Check(rtDevBinaryRegister(&bin, &handle), "rtDevBinaryRegister");
  for (int k = 0; k < 2; ++k) {
    Check(rtFunctionRegister(handle, &stubs[k], kNames[k], &stubs[k], 0), "rtFunctionRegister");
  }
  unsigned char args[kArgsSize] = {};
  if (floor) {
    Floor by_hand(argv[4]);
    for (long i = 0; i < launches; ++i) {
      by_hand.Launch(static_cast<int>(i % 2), args);
      if ((i + 1) % sync_every == 0) by_hand.Synchronize();
    }
    by_hand.Synchronize();
  } else {
    for (long i = 0; i < launches; ++i) {
      Check(rtKernelLaunch(&stubs[i % 2], 1, args, sizeof(args), nullptr, kStream),
            "rtKernelLaunch");
      if ((i + 1) % sync_every == 0) Check(rtStreamSynchronize(kStream), "rtStreamSynchronize");
    }
    Check(rtStreamSynchronize(kStream), "rtStreamSynchronize");
  }
  Check(rtDevBinaryUnRegister(handle), "rtDevBinaryUnRegister");
  return 0;
}
