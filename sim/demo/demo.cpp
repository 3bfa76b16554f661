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
#include <string>
#include <vector>

#include "runtime/rt_api.h"

namespace {

constexpr uint32_t kBinaryMagic = 0x43554245;
constexpr uint32_t kDeviceMemory = 2;
constexpr uint16_t kModuleId = 7;
constexpr uint32_t kHostToDevice = 1;

// Stub functions are addresses that stand for host-side launch stubs.
char g_stubs[3];
const void* const kVectorAdd = &g_stubs[0];
const void* const kSoftmaxFwd = &g_stubs[1];
const void* const kReduceSum = &g_stubs[2];

// Streams are opaque handles to the runtime.
char g_streams[2];

int g_calls = 0;
int g_errors = 0;

// The runtime call is an argument, so it has already returned when its line is printed. The code
// is handed back for callers that branch on it.
rtError_t Check(const char* what, rtError_t rc) {
  ++g_calls;
  if (rc != RT_ERROR_NONE) ++g_errors;
  printf("  %-58s rc=%d\n", what, rc);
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

}  // namespace

const char kUsage[] = "Usage: tuskel-demo [--size N] [BINARY]\n";

int main(int argc, char** argv) {
  // The matrices are N x N (default 64, a multiple of 32 up to 4096); the launches'
  // blockDims follow N, so two sizes give two different sets of counters.
  int32_t n = 64;
  std::string path;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--size" && i + 1 < argc) {
      char* end = nullptr;
      const long value = strtol(argv[++i], &end, 10);
      // An empty value parses as 0 and fails the range test, trailing characters as in 64x fail on
      // end, and 100 leaves a remainder of 4.
      if (*end != '\0' || value < 32 || value > 4096 || value % 32 != 0) {
        fprintf(stderr, "tuskel-demo: --size must be a multiple of 32 from 32 to 4096\n");
        return 2;
      }
      n = static_cast<int32_t>(value);
    } else if (arg.rfind("-", 0) == 0 || !path.empty()) {
      fputs(kUsage, stderr);
      return 2;
    } else {
      path = arg;
    }
  }
  if (path.empty()) path = DefaultBinaryPath();
  // The runtime reads the binary from this buffer until it is unregistered.
  std::vector<char> binary;
  if (!ReadFile(path, &binary)) {
    fprintf(stderr, "tuskel-demo: cannot read device binary %s: %s\n", path.c_str(),
            errno != 0 ? strerror(errno) : "empty file");
    return 1;
  }
  printf("tuskel-demo: device binary %s (%zu bytes)\n", path.c_str(), binary.size());
  rtDevBinary_t bin = {kBinaryMagic, 0, binary.data(), binary.size()};
  rtStream_t s0 = &g_streams[0];
  rtStream_t s1 = &g_streams[1];

  printf("registration\n");
  void* all_handle = nullptr;
  void* dev_handle = nullptr;
  bool have_all = Check("rtRegisterAllKernel", rtRegisterAllKernel(&bin, &all_handle)) == 0;
  bool have_dev = Check("rtDevBinaryRegister", rtDevBinaryRegister(&bin, &dev_handle)) == 0;
  // Registering stubs needs this binary's handle; the launches by stub below are tried either way,
  // and an error they return is counted.
  if (have_dev) {
    Check("rtFunctionRegister vector_add",
          rtFunctionRegister(dev_handle, kVectorAdd, "vector_add", kVectorAdd, 0));
    Check("rtFunctionRegister softmax_fwd",
          rtFunctionRegister(dev_handle, kSoftmaxFwd, "softmax_fwd", kSoftmaxFwd, 0));
    Check("rtFunctionRegister reduce_sum",
          rtFunctionRegister(dev_handle, kReduceSum, "reduce_sum", kReduceSum, 0));
  }

  printf("device memory\n");
  // Widened before multiplying, so the product is taken in 64 bits: 64 x 64 x 4 = 16384 bytes by
  // default, 67108864 for 4096.
  const uint64_t data_bytes = static_cast<uint64_t>(n) * n * sizeof(float);
  void* a = nullptr;
  void* b = nullptr;
  void* c = nullptr;
  void* tiling = nullptr;
  Check("rtMalloc a", rtMalloc(&a, data_bytes, kDeviceMemory, kModuleId));
  Check("rtMalloc b", rtMalloc(&b, data_bytes, kDeviceMemory, kModuleId));
  Check("rtMalloc c", rtMalloc(&c, data_bytes, kDeviceMemory, kModuleId));
  Check("rtMalloc tiling", rtMalloc(&tiling, 64, kDeviceMemory, kModuleId));
  if (c != nullptr) Check("rtMemset c", rtMemset(c, data_bytes, 0, data_bytes));
  const uint32_t tiling_data[4] = {static_cast<uint32_t>(n), static_cast<uint32_t>(n), 32,
                                   2};  // n, n, tile, tiling key
  if (tiling != nullptr) {
    Check("rtMemcpy tiling (host to device)",
          rtMemcpy(tiling, 64, tiling_data, sizeof(tiling_data), kHostToDevice));
  }

  printf("launches\n");
  // Never 0, because n is at least 32; 4096 gives 128.
  const uint32_t blocks = static_cast<uint32_t>(n / 32);  // 2 at the default size
  std::vector<unsigned char> add_args;                    // a, b, out, n
  Put(&add_args, 0, a);
  Put(&add_args, 8, b);
  Put(&add_args, 16, c);
  // n * n is multiplied as int and then widened; the limit on n keeps it at 16777216 or less. The
  // value ends the block at 24 + 8 = 32 bytes.
  Put(&add_args, 24, static_cast<int64_t>(n * n));
  Check("rtKernelLaunch vector_add (stream 0)",
        rtKernelLaunch(kVectorAdd, 4 * blocks, add_args.data(),
                       static_cast<uint32_t>(add_args.size()), nullptr, s0));
  std::vector<unsigned char> softmax_args;  // in, out, rows, cols
  Put(&softmax_args, 0, a);
  Put(&softmax_args, 8, c);
  // Rows and columns are 4-byte values, unlike the 8-byte counts of vector_add and reduce_sum, so
  // they sit at 16 and 20 and the block is 24 bytes.
  Put(&softmax_args, 16, n);
  Put(&softmax_args, 20, n);
  Check("rtKernelLaunch softmax_fwd (stream 1)",
        rtKernelLaunch(kSoftmaxFwd, 2 * blocks, softmax_args.data(),
                       static_cast<uint32_t>(softmax_args.size()), nullptr, s1));
  std::vector<unsigned char> reduce_args;  // in, n
  Put(&reduce_args, 0, c);
  Put(&reduce_args, 8, static_cast<int64_t>(n * n));
  rtArgsEx_t reduce_record = Record(&reduce_args);
  Check("rtKernelLaunchWithFlagV2 reduce_sum (stream 0)",
        rtKernelLaunchWithFlagV2(kReduceSum, blocks, &reduce_record, nullptr, s0, 0, nullptr));
  if (have_all) {
    std::vector<unsigned char> matmul_args;  // a, b, c, n
    Put(&matmul_args, 0, a);
    Put(&matmul_args, 8, b);
    Put(&matmul_args, 16, c);
    Put(&matmul_args, 24, static_cast<int64_t>(n));
    rtArgsEx_t matmul_record = Record(&matmul_args);
    Check("rtKernelLaunchWithHandleV2 tiling key 1 (stream 0)",
          rtKernelLaunchWithHandleV2(all_handle, 1, 8 * blocks, &matmul_record, nullptr, s0,
                                     nullptr));
    // With tiling data: a, b, c, the tiling data's device address, then the tiling data.
    std::vector<unsigned char> tiled_args;
    Put(&tiled_args, 0, a);
    Put(&tiled_args, 8, b);
    Put(&tiled_args, 16, c);
    Put(&tiled_args, 24, tiling);
    // Four 4-byte values fill offsets 32 to 47, so argsSize becomes 48.
    for (size_t i = 0; i < 4; ++i) Put(&tiled_args, 32 + 4 * i, tiling_data[i]);
    rtArgsEx_t tiled_record = Record(&tiled_args);
    tiled_record.hasTiling = 1;
    // The offsets must match the Put calls above. The address has to lie below the data, as 24
    // does below 32, or the collector refuses the record and the launch goes out without its extra
    // argument.
    tiled_record.tilingAddrOffset = 24;
    tiled_record.tilingDataOffset = 32;
    Check(
        "rtKernelLaunchWithHandleV2 tiling key 2 (stream 1, tiling)",
        rtKernelLaunchWithHandleV2(all_handle, 2, 8 * blocks, &tiled_record, nullptr, s1, nullptr));
  }

  printf("synchronisation\n");
  // Stream 0 has been given vector_add, reduce_sum and tiling key 1, stream 1 softmax_fwd and
  // tiling key 2, so each of these two calls has launches to wait for.
  Check("rtStreamSynchronize stream 0", rtStreamSynchronize(s0));
  Check("rtStreamSynchronizeWithTimeout stream 1", rtStreamSynchronizeWithTimeout(s1, 5000));
  Check("rtDeviceSynchronize", rtDeviceSynchronize());

  printf("clean-up\n");
  // Unregistering and freeing come after the synchronisations, since launched kernels may be using
  // the binary and the memory until then.
  if (have_all) Check("rtDevBinaryUnRegister (all kernels)", rtDevBinaryUnRegister(all_handle));
  if (have_dev) Check("rtDevBinaryUnRegister (device binary)", rtDevBinaryUnRegister(dev_handle));
  for (void* p : {a, b, c, tiling}) {
    if (p != nullptr) Check("rtFree", rtFree(p));
  }

  printf("tuskel-demo: %d runtime calls, %d errors\n", g_calls, g_errors);
  // One failed runtime call is enough for exit status 1, which an unreadable binary also gives; 2
  // is kept for bad arguments.
  return g_errors == 0 ? 0 : 1;
}
