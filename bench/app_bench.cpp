// An application that launches many kernels, for timing whole runs with and without
// `tuskel record`:
//   tuskel-bench-app LAUNCHES SYNC_EVERY
// Two kernels named as stubs ("bench_softmax_fwd" and "bench_vector_add") are launched in
// turn on one stream, which is synchronised after every SYNC_EVERY launches and at the
// end, as a training step synchronises. Nothing is printed; a failed call ends the run
// with status 1.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "runtime/rt_api.h"

namespace {

char stubs[2];
const char* const kNames[2] = {"bench_softmax_fwd", "bench_vector_add"};
unsigned char device_binary[64] = {0x7f, 'E', 'L', 'F'};
rtStream_t const kStream = reinterpret_cast<rtStream_t>(static_cast<uintptr_t>(7));

void Check(rtError_t rc, const char* what) {
  if (rc == RT_ERROR_NONE) return;
  fprintf(stderr, "tuskel-bench-app: %s failed with %d\n", what, static_cast<int>(rc));
  exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: tuskel-bench-app LAUNCHES SYNC_EVERY\n");
    return 2;
  }
  const long launches = atol(argv[1]);
  const long sync_every = atol(argv[2]);
  if (launches < 0 || sync_every < 1) {
    fprintf(stderr, "tuskel-bench-app: LAUNCHES >= 0 and SYNC_EVERY >= 1\n");
    return 2;
  }
  rtDevBinary_t bin{0x43554245u, 0, device_binary, sizeof(device_binary)};
  void* handle = nullptr;
  Check(rtDevBinaryRegister(&bin, &handle), "rtDevBinaryRegister");
  for (int k = 0; k < 2; ++k) {
    Check(rtFunctionRegister(handle, &stubs[k], kNames[k], &stubs[k], 0), "rtFunctionRegister");
  }
  unsigned char args[24] = {};
  for (long i = 0; i < launches; ++i) {
    Check(rtKernelLaunch(&stubs[i % 2], 1, args, sizeof(args), nullptr, kStream), "rtKernelLaunch");
    if ((i + 1) % sync_every == 0) Check(rtStreamSynchronize(kStream), "rtStreamSynchronize");
  }
  Check(rtStreamSynchronize(kStream), "rtStreamSynchronize");
  Check(rtDevBinaryUnRegister(handle), "rtDevBinaryUnRegister");
  return 0;
}
