// Preloaded behind the collector, so that its destructor function runs after the
// collector's: it calls entry points as another library's teardown would, and writes
// what they returned to stderr.
//   TUSKEL_TEST_TEARDOWN_BINARY=<file>  also registers and unregisters this binary
//   TUSKEL_TEST_TEARDOWN_SLEEP_MS=<n>   then sleeps, as a slow teardown would, while the
//                                       application's other threads go on
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/rt_api.h"

namespace {

char stub;

std::vector<char> ReadAll(const char* path) {
  std::vector<char> bytes;
  if (FILE* in = fopen(path, "rb")) {
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof(chunk), in)) > 0)
      bytes.insert(bytes.end(), chunk, chunk + n);
    fclose(in);
  }
  return bytes;
}

__attribute__((destructor)) void CallEntryPointsAtTeardown() {
  rtStream_t stream = reinterpret_cast<rtStream_t>(static_cast<uintptr_t>(77));
  unsigned char args[16];
  for (unsigned i = 0; i < sizeof(args); ++i) args[i] = static_cast<unsigned char>(i);
  std::vector<char> bytes;
  void* handle = nullptr;
  if (const char* path = getenv("TUSKEL_TEST_TEARDOWN_BINARY")) {
    bytes = ReadAll(path);
    rtDevBinary_t bin{0x43554245u, 0, bytes.data(), bytes.size()};
    const rtError_t reg = rtRegisterAllKernel(&bin, &handle);
    const rtError_t fnreg = rtFunctionRegister(handle, &stub, "teardown_kernel", &stub, 0);
    fprintf(stderr, "teardown register rc=%d fnreg rc=%d\n", reg, fnreg);
  }
  const rtError_t launch = rtKernelLaunch(&stub, 1, args, sizeof(args), nullptr, stream);
  const rtError_t sync = rtStreamSynchronize(stream);
  const rtError_t devsync = rtDeviceSynchronize();
  fprintf(stderr, "teardown launch rc=%d sync rc=%d devsync rc=%d\n", launch, sync, devsync);
  if (handle != nullptr)
    fprintf(stderr, "teardown unregister rc=%d\n", rtDevBinaryUnRegister(handle));
  if (const char* ms = getenv("TUSKEL_TEST_TEARDOWN_SLEEP_MS")) {
    usleep(1000u * static_cast<unsigned>(atoi(ms)));
  }
}

}  // namespace
