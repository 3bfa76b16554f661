// tuskel-demo: a small application of the device runtime. It registers its device binary
// both ways, registers kernel stubs, launches kernels with all three launch calls on two
// streams, synchronises and unregisters, printing every call and its result.
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "runtime/rt_api.h"

namespace {

constexpr uint32_t kBinaryMagic = 0x43554245;
constexpr uint32_t kDeviceMemory = 2;
constexpr uint16_t kModuleId = 7;
constexpr uint32_t kHostToDevice = 1;

// The device binary's kernels, launched in this order.
constexpr uint64_t kKernels = 5;
// A long run synchronises both streams after this many launches, as an application does
// between its steps, so that it never holds more than this many launches' buffers.
constexpr uint64_t kLaunchesPerSync = 1000;
constexpr uint64_t kMaxLaunches = 1000000000;

// Stub functions are addresses that stand for host-side launch stubs.
char g_stubs[3];
const void* const kVectorAdd = &g_stubs[0];
const void* const kSoftmaxFwd = &g_stubs[1];
const void* const kReduceSum = &g_stubs[2];

// Streams are opaque handles to the runtime.
char g_streams[2];

const char kUsage[] = "Usage: tuskel-demo [--size N] [--launches N] [--kernels K] [BINARY]\n";
const char kHelp[] =
    "Runs a small application of the device runtime: registers the device binary BINARY\n"
    "(by default the demo's own, beside the installation), launches its kernels on two\n"
    "streams, synchronises and cleans up, printing each call and its result.\n"
    "  --size N      the matrices are N x N floats, N a multiple of 32 from 32 to 4096\n"
    "                (default 64); the launches' blockDims follow N\n"
    "  --kernels K   launch the first K of the binary's five kernels (1 to 5, default 5)\n"
    "  --launches N  launch N times in all, the K kernels in turn (1 to 1000000000;\n"
    "                default K), synchronising both streams after every 1000 launches;\n"
    "                only the first launch of each kernel and failures are printed\n"
    "  --help        print this text\n";

struct Options {
  int32_t size = 64;
  uint64_t kernels = kKernels;
  uint64_t launches = 0;  // 0: one launch per kernel
  std::string binary;
};

uint64_t g_calls = 0;
uint64_t g_errors = 0;

// Counts the call; prints it with its result when asked to, and always when it failed.
rtError_t Check(const char* what, rtError_t rc, bool print = true) {
  ++g_calls;
  if (rc != RT_ERROR_NONE) ++g_errors;
  if (print || rc != RT_ERROR_NONE) printf("  %-58s rc=%d\n", what, rc);
  return rc;
}

#ifndef TUSKEL_DEMO_BIN_TO_LIB
#define TUSKEL_DEMO_BIN_TO_LIB "../lib"
#endif

// The device binary beside the installation (the library directory relative to the
// executable's directory), or in the build tree's lib/ when that is elsewhere.
std::string DefaultBinaryPath() {
  const std::string relative = std::string("/tuskel/demo_kernels.o");
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) return "../lib" + relative;
  // readlink writes no terminating zero, so the length it returned bounds the string.
  const std::string path(self, static_cast<size_t>(n));
  const std::string dir = path.substr(0, path.rfind('/') + 1);
  const std::string bin_to_lib = TUSKEL_DEMO_BIN_TO_LIB;
  // A relative library directory is joined to the executable's directory, an absolute one replaces
  // it. With ../lib, /opt/x/bin/ becomes /opt/x/bin/../lib/tuskel/demo_kernels.o.
  const std::string installed =
      (bin_to_lib.empty() || bin_to_lib[0] != '/' ? dir : std::string()) + bin_to_lib + relative;
  if (access(installed.c_str(), R_OK) == 0) return installed;
  return dir + "../lib" + relative;
}

// Appends the file to bytes in pieces of up to 65536. An empty result counts as failure, like a
// failed open or read, so true means there is something to register.
bool ReadFile(const std::string& path, std::vector<char>* bytes) {
  FILE* in = fopen(path.c_str(), "rb");
  if (in == nullptr) return false;
  char buffer[65536];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), in)) > 0)
    bytes->insert(bytes->end(), buffer, buffer + n);
  // Asked before fclose, after which the stream may no longer be used.
  bool ok = ferror(in) == 0;
  fclose(in);
  return ok && !bytes->empty();
}

// A whole decimal number from min to max.
bool ParseNumber(const char* text, long long min, long long max, long long* value) {
  char* end = nullptr;
  errno = 0;
  *value = strtoll(text, &end, 10);
  return errno == 0 && end != text && *end == '\0' && *value >= min && *value <= max;
}

// The options, or the exit status when the demo ends here: 0 after --help, 2 after an
// argument it does not take.
int ParseOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    long long value = 0;
    if (arg == "--help") {
      fputs(kUsage, stdout);
      fputs(kHelp, stdout);
      return 0;
    } else if (arg == "--size" && i + 1 < argc) {
      if (!ParseNumber(argv[++i], 32, 4096, &value) || value % 32 != 0) {
        fprintf(stderr, "tuskel-demo: --size must be a multiple of 32 from 32 to 4096\n");
        return 2;
      }
      options->size = static_cast<int32_t>(value);
    } else if (arg == "--kernels" && i + 1 < argc) {
      if (!ParseNumber(argv[++i], 1, kKernels, &value)) {
        fprintf(stderr, "tuskel-demo: --kernels must be a number from 1 to 5\n");
        return 2;
      }
      options->kernels = static_cast<uint64_t>(value);
    } else if (arg == "--launches" && i + 1 < argc) {
      if (!ParseNumber(argv[++i], 1, kMaxLaunches, &value)) {
        fprintf(stderr, "tuskel-demo: --launches must be a number from 1 to 1000000000\n");
        return 2;
      }
      options->launches = static_cast<uint64_t>(value);
    } else if (arg.rfind("-", 0) == 0 || !options->binary.empty()) {
      fputs(kUsage, stderr);
      return 2;
    } else {
      options->binary = arg;
    }
  }
  if (options->launches == 0) options->launches = options->kernels;
  return -1;
}

// Writes the value at the offset and grows the block to fit; bytes skipped over become zero.
// Growth can move the storage, so a pointer from data() holds only until the next Put that grows
// the block.
template <typename T>
void Put(std::vector<unsigned char>* block, size_t offset, T value) {
  if (block->size() < offset + sizeof(value)) block->resize(offset + sizeof(value));
  memcpy(block->data() + offset, &value, sizeof(value));
}

// The record borrows the block's storage and size as they are now: call it after the last Put and
// keep the block alive through the launch. Fields not set here are zero, so hasTiling stays off
// unless the caller sets it.
rtArgsEx_t Record(std::vector<unsigned char>* block) {
  rtArgsEx_t record;
  memset(&record, 0, sizeof(record));
  record.args = block->data();
  record.argsSize = static_cast<uint32_t>(block->size());
  return record;
}

// A kernel launch as the demo repeats it: its printed name and the call, with the
// argument block it passes.
struct Launch {
  const char* what;
  std::vector<unsigned char> args;
  rtArgsEx_t record;
  std::function<rtError_t(Launch&)> call;
};

// What the phases share: the binary, its handles, the device memory and the streams.
class Demo {
 public:
  explicit Demo(const Options& options) : options_(options) {}

  bool LoadBinary();
  void Register();
  void AllocateMemory();
  void LaunchKernels();
  void Synchronise();
  void CleanUp();

 private:
  std::vector<Launch> PrepareLaunches();

  const Options options_;
  // The runtime reads the binary from this buffer until it is unregistered.
  std::vector<char> binary_;
  rtDevBinary_t bin_ = {};
  void* all_handle_ = nullptr;
  void* dev_handle_ = nullptr;
  bool have_all_ = false;
  bool have_dev_ = false;
  void* a_ = nullptr;
  void* b_ = nullptr;
  void* c_ = nullptr;
  void* tiling_ = nullptr;
  uint32_t tiling_data_[4] = {};
  rtStream_t s0_ = &g_streams[0];
  rtStream_t s1_ = &g_streams[1];
};

bool Demo::LoadBinary() {
  const std::string path = options_.binary.empty() ? DefaultBinaryPath() : options_.binary;
  if (!ReadFile(path, &binary_)) {
    fprintf(stderr, "tuskel-demo: cannot read device binary %s: %s\n", path.c_str(),
            errno != 0 ? strerror(errno) : "empty file");
    return false;
  }
  printf("tuskel-demo: device binary %s (%zu bytes)\n", path.c_str(), binary_.size());
  bin_ = {kBinaryMagic, 0, binary_.data(), binary_.size()};
  return true;
}

void Demo::Register() {
  printf("registration\n");
  have_all_ = Check("rtRegisterAllKernel", rtRegisterAllKernel(&bin_, &all_handle_)) == 0;
  have_dev_ = Check("rtDevBinaryRegister", rtDevBinaryRegister(&bin_, &dev_handle_)) == 0;
  if (!have_dev_) return;
  Check("rtFunctionRegister vector_add",
        rtFunctionRegister(dev_handle_, kVectorAdd, "vector_add", kVectorAdd, 0));
  Check("rtFunctionRegister softmax_fwd",
        rtFunctionRegister(dev_handle_, kSoftmaxFwd, "softmax_fwd", kSoftmaxFwd, 0));
  Check("rtFunctionRegister reduce_sum",
        rtFunctionRegister(dev_handle_, kReduceSum, "reduce_sum", kReduceSum, 0));
}

void Demo::AllocateMemory() {
  printf("device memory\n");
  const int32_t n = options_.size;
  const uint64_t data_bytes = static_cast<uint64_t>(n) * n * sizeof(float);
  Check("rtMalloc a", rtMalloc(&a_, data_bytes, kDeviceMemory, kModuleId));
  Check("rtMalloc b", rtMalloc(&b_, data_bytes, kDeviceMemory, kModuleId));
  Check("rtMalloc c", rtMalloc(&c_, data_bytes, kDeviceMemory, kModuleId));
  Check("rtMalloc tiling", rtMalloc(&tiling_, 64, kDeviceMemory, kModuleId));
  if (c_ != nullptr) Check("rtMemset c", rtMemset(c_, data_bytes, 0, data_bytes));
  // n, n, tile, tiling key
  const uint32_t tiling_data[4] = {static_cast<uint32_t>(n), static_cast<uint32_t>(n), 32, 2};
  memcpy(tiling_data_, tiling_data, sizeof(tiling_data_));
  if (tiling_ != nullptr) {
    Check("rtMemcpy tiling (host to device)",
          rtMemcpy(tiling_, 64, tiling_data_, sizeof(tiling_data_), kHostToDevice));
  }
}

// The five kernels' launches in their order; the two of the handle only when the binary
// was registered that way.
std::vector<Launch> Demo::PrepareLaunches() {
  const int32_t n = options_.size;
  const uint32_t blocks = static_cast<uint32_t>(n / 32);  // 2 at the default size
  std::vector<Launch> launches(kKernels);
  Launch& add = launches[0];  // a, b, out, n
  add.what = "rtKernelLaunch vector_add (stream 0)";
  Put(&add.args, 0, a_);
  Put(&add.args, 8, b_);
  Put(&add.args, 16, c_);
  Put(&add.args, 24, static_cast<int64_t>(n * n));
  add.call = [this, blocks](Launch& l) {
    return rtKernelLaunch(kVectorAdd, 4 * blocks, l.args.data(),
                          static_cast<uint32_t>(l.args.size()), nullptr, s0_);
  };
  Launch& softmax = launches[1];  // in, out, rows, cols
  softmax.what = "rtKernelLaunch softmax_fwd (stream 1)";
  Put(&softmax.args, 0, a_);
  Put(&softmax.args, 8, c_);
  Put(&softmax.args, 16, n);
  Put(&softmax.args, 20, n);
  softmax.call = [this, blocks](Launch& l) {
    return rtKernelLaunch(kSoftmaxFwd, 2 * blocks, l.args.data(),
                          static_cast<uint32_t>(l.args.size()), nullptr, s1_);
  };
  Launch& reduce = launches[2];  // in, n
  reduce.what = "rtKernelLaunchWithFlagV2 reduce_sum (stream 0)";
  Put(&reduce.args, 0, c_);
  Put(&reduce.args, 8, static_cast<int64_t>(n * n));
  reduce.call = [this, blocks](Launch& l) {
    return rtKernelLaunchWithFlagV2(kReduceSum, blocks, &l.record, nullptr, s0_, 0, nullptr);
  };
  Launch& matmul = launches[3];  // a, b, c, n
  matmul.what = "rtKernelLaunchWithHandleV2 tiling key 1 (stream 0)";
  Put(&matmul.args, 0, a_);
  Put(&matmul.args, 8, b_);
  Put(&matmul.args, 16, c_);
  Put(&matmul.args, 24, static_cast<int64_t>(n));
  matmul.call = [this, blocks](Launch& l) {
    return rtKernelLaunchWithHandleV2(all_handle_, 1, 8 * blocks, &l.record, nullptr, s0_, nullptr);
  };
  // With tiling data: a, b, c, the tiling data's device address, then the tiling data.
  Launch& tiled = launches[4];
  tiled.what = "rtKernelLaunchWithHandleV2 tiling key 2 (stream 1, tiling)";
  Put(&tiled.args, 0, a_);
  Put(&tiled.args, 8, b_);
  Put(&tiled.args, 16, c_);
  Put(&tiled.args, 24, tiling_);
  for (size_t i = 0; i < 4; ++i) Put(&tiled.args, 32 + 4 * i, tiling_data_[i]);
  tiled.call = [this, blocks](Launch& l) {
    return rtKernelLaunchWithHandleV2(all_handle_, 2, 8 * blocks, &l.record, nullptr, s1_, nullptr);
  };
  for (Launch& launch : launches) launch.record = Record(&launch.args);
  tiled.record.hasTiling = 1;
  tiled.record.tilingAddrOffset = 24;
  tiled.record.tilingDataOffset = 32;
  if (!have_all_) launches.resize(3);
  return launches;
}

// Launch i runs kernel i mod K. The first launch of each kernel is printed; the rest are
// summed up in one line, and only those that fail are printed one by one.
void Demo::LaunchKernels() {
  printf("launches\n");
  std::vector<Launch> launches = PrepareLaunches();
  const uint64_t errors_before = g_errors;
  uint64_t syncs = 0;
  for (uint64_t i = 0; i < options_.launches; ++i) {
    const uint64_t kernel = i % options_.kernels;
    if (kernel < launches.size()) {
      Launch& launch = launches[kernel];
      Check(launch.what, launch.call(launch), i < options_.kernels);
    }
    if ((i + 1) % kLaunchesPerSync == 0 && i + 1 < options_.launches) {
      Check("rtStreamSynchronize stream 0", rtStreamSynchronize(s0_), false);
      Check("rtStreamSynchronize stream 1", rtStreamSynchronize(s1_), false);
      syncs += 2;
    }
  }
  if (options_.launches > options_.kernels) {
    printf("  %" PRIu64 " more launches, the kernels in turn, and %" PRIu64
           " stream synchronisations: %" PRIu64 " errors\n",
           options_.launches - options_.kernels, syncs, g_errors - errors_before);
  }
}

void Demo::Synchronise() {
  printf("synchronisation\n");
  Check("rtStreamSynchronize stream 0", rtStreamSynchronize(s0_));
  Check("rtStreamSynchronizeWithTimeout stream 1", rtStreamSynchronizeWithTimeout(s1_, 5000));
  Check("rtDeviceSynchronize", rtDeviceSynchronize());
}

void Demo::CleanUp() {
  printf("clean-up\n");
  if (have_all_) Check("rtDevBinaryUnRegister (all kernels)", rtDevBinaryUnRegister(all_handle_));
  if (have_dev_) {
    Check("rtDevBinaryUnRegister (device binary)", rtDevBinaryUnRegister(dev_handle_));
  }
  for (void* p : {a_, b_, c_, tiling_}) {
    if (p != nullptr) Check("rtFree", rtFree(p));
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  const int status = ParseOptions(argc, argv, &options);
  if (status >= 0) return status;
  Demo demo(options);
  if (!demo.LoadBinary()) return 1;
  demo.Register();
  demo.AllocateMemory();
  demo.LaunchKernels();
  demo.Synchronise();
  demo.CleanUp();
  printf("tuskel-demo: %" PRIu64 " runtime calls, %" PRIu64 " errors\n", g_calls, g_errors);
  return g_errors == 0 ? 0 : 1;
}
