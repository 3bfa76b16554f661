// A long run of launches with a synchronisation every few launches, for watching
// resident memory and open descriptors of a process with the collector preloaded:
//   tuskel-bench-soak DIR LAUNCHES SYNC_EVERY
// DIR is the collector's data directory; the result files are removed after every
// synchronisation, and each synchronisation must have written exactly SYNC_EVERY.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/timing.h"
#include "runtime/rt_api.h"

namespace fs = std::filesystem;

namespace {
char stub;
unsigned char device_binary[64] = {0x7f, 'E', 'L', 'F'};
}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: tuskel-bench-soak DIR LAUNCHES SYNC_EVERY\n");
    return 2;
  }
  const fs::path dir = argv[1];
  const long launches = atol(argv[2]);
  const long sync_every = atol(argv[3]);
  if (launches <= 0 || sync_every <= 0) return 2;

  rtDevBinary_t bin{0x43554245u, 0, device_binary, sizeof(device_binary)};
  void* handle = nullptr;
  if (rtDevBinaryRegister(&bin, &handle) != RT_ERROR_NONE ||
      rtFunctionRegister(handle, &stub, "soak_kernel", &stub, 0) != RT_ERROR_NONE) {
    fprintf(stderr, "tuskel-bench-soak: registration failed\n");
    return 1;
  }
  rtStream_t stream = reinterpret_cast<rtStream_t>(static_cast<uintptr_t>(5));
  unsigned char args[24] = {};
  long written = 0;
  long rss_first_kib = -1;
  int fds_first = -1;
  const uint64_t start = tuskel::bench::NowNs();
  for (long i = 1; i <= launches; ++i) {
    if (rtKernelLaunch(&stub, 1, args, sizeof(args), nullptr, stream) != RT_ERROR_NONE) {
      fprintf(stderr, "tuskel-bench-soak: launch %ld failed\n", i);
      return 1;
    }
    if (i % sync_every != 0 && i != launches) continue;
    if (rtStreamSynchronize(stream) != RT_ERROR_NONE) {
      fprintf(stderr, "tuskel-bench-soak: synchronisation failed\n");
      return 1;
    }
    long files = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (entry.path().extension() != ".bin") continue;
      if (fs::file_size(entry.path()) == 16777216) ++files;
      fs::remove(entry.path());
    }
    const long expected = i % sync_every == 0 ? sync_every : i % sync_every;
    if (files != expected) {
      fprintf(stderr, "tuskel-bench-soak: %ld result files after launch %ld, expected %ld\n", files,
              i, expected);
      return 1;
    }
    written += files;
    if (rss_first_kib < 0) {
      rss_first_kib = tuskel::bench::StatusKib("VmRSS");
      fds_first = tuskel::bench::OpenDescriptors();
    }
    // Ten samples along the run show whether memory or descriptors keep growing.
    if (i % (launches / 10 > 0 ? launches / 10 : 1) == 0) {
      fprintf(stderr, "after %ld launches: resident %ld KiB, %d descriptors\n", i,
              tuskel::bench::StatusKib("VmRSS"), tuskel::bench::OpenDescriptors());
    }
  }
  const double seconds = static_cast<double>(tuskel::bench::NowNs() - start) / 1e9;
  tuskel::bench::Report("soak_launches", static_cast<double>(launches));
  tuskel::bench::Report("soak_files", static_cast<double>(written));
  tuskel::bench::Report("soak_seconds", seconds);
  tuskel::bench::Report("soak_rss_first_sync_kib", static_cast<double>(rss_first_kib));
  tuskel::bench::Report("soak_rss_end_kib", static_cast<double>(tuskel::bench::StatusKib("VmRSS")));
  tuskel::bench::Report("soak_hwm_kib", static_cast<double>(tuskel::bench::StatusKib("VmHWM")));
  tuskel::bench::Report("soak_fds_first_sync", fds_first);
  tuskel::bench::Report("soak_fds_end", tuskel::bench::OpenDescriptors());
  return 0;
}
