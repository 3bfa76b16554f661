// Writing out 64 recorded launches, against a plain program doing the same work.
//
//   tuskel-bench-dump collector DIR REPS [OFFSET]   (run with the collector preloaded
//                                                    and TUSKEL_DATA_PATH=DIR)
//   tuskel-bench-dump plain DIR REPS [OFFSET]       (no preload)
//   tuskel-bench-dump copies DIR REPS [OFFSET]      (no preload)
//   tuskel-bench-dump floor DIR REPS [OFFSET]       (no preload)
//   tuskel-bench-dump scan DIR REPS [OFFSET]        (no preload)
//
// collector: 64 launches on one stream, then the timed rtStreamSynchronize writes the 64
// result files; the peak resident size during the synchronisation is measured against
// the resident size just before it, and the disk space the files take is reported per
// file. The simulated kernel writes 552 bytes of counters at the start of each buffer, as
// in the demo. plain: the same 64 copies of 16 MiB from device memory, each into a host
// buffer of the runtime's taken for it and freed after it, as the dump does, and 64 files
// written whole into DIR. copies: those copies back alone, without any file, the work
// every dump has to do. floor: the least work of the collector's dump, by hand: the same
// 64 launches, each with a fresh cleared buffer behind its arguments, then at the
// synchronisation the same copies back, the collector's zero scan and the same sparse
// files, complete or absent. scan: the zero scan of a buffer right after its copy back,
// with vectors and with words, per file-system block as the dump asks. The files are
// removed between repetitions.
//
// Host buffers start OFFSET bytes past a page boundary in both programs (default 0, as
// a device runtime's pinned host memory; "heap": wherever the simulated runtime's malloc
// puts them), see bench/host_placement.h.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/floor_result_file.h"
#include "bench/host_placement.h"
#include "bench/timing.h"
#include "runtime/rt_api.h"
#include "utils/zero_scan.h"

namespace {

namespace fs = std::filesystem;
using tuskel::bench::NowNs;

constexpr uint64_t kBufferSize = 16777216;
constexpr int kLaunches = 64;

char stub;
// Ends as the stand-in rewriter leaves a binary, so that the simulated runtime counts it
// instrumented and its kernel writes counts into each buffer, as the demo's kernels do.
char device_binary[] =
    "\x7f"
    "ELF\nTUSKEL-STANDIN-INSTRUMENTED\n";
rtStream_t const kStream = reinterpret_cast<rtStream_t>(static_cast<uintptr_t>(77));

void Check(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "tuskel-bench-dump: %s failed (errno %d)\n", what, errno);
    exit(1);
  }
}

void RemoveResults(const fs::path& dir) {
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() == ".bin") fs::remove(entry.path());
  }
}

// Disk space of the result files in DIR, in KiB per file.
double DiskKibPerResult(const fs::path& dir) {
  uint64_t blocks = 0;
  size_t files = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    struct stat st;
    if (entry.path().extension() != ".bin" || stat(entry.path().c_str(), &st) != 0) continue;
    blocks += static_cast<uint64_t>(st.st_blocks);
    ++files;
  }
  return files == 0 ? 0.0
                    : static_cast<double>(blocks) * 512.0 / 1024.0 / static_cast<double>(files);
}

size_t CountResults(const fs::path& dir) {
  size_t n = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() == ".bin" && fs::file_size(entry.path()) == kBufferSize) ++n;
  }
  return n;
}

void RegisterDumpKernel() {
  rtDevBinary_t bin{0x43554245u, 0, device_binary, sizeof(device_binary) - 1};
  void* handle = nullptr;
  Check(rtDevBinaryRegister(&bin, &handle) == RT_ERROR_NONE, "rtDevBinaryRegister");
  Check(rtFunctionRegister(handle, &stub, "bench_dump_kernel", &stub, 0) == RT_ERROR_NONE,
        "rtFunctionRegister");
}

void RunCollector(const fs::path& dir, int reps) {
  RegisterDumpKernel();
  unsigned char args[24] = {};
  std::vector<double> ms;
  std::vector<double> extra_mib;
  std::vector<double> disk_kib;
  for (int r = 0; r < reps; ++r) {
    for (int i = 0; i < kLaunches; ++i) {
      Check(rtKernelLaunch(&stub, 1, args, sizeof(args), nullptr, kStream) == RT_ERROR_NONE,
            "rtKernelLaunch");
    }
    const long before_kib = tuskel::bench::StatusKib("VmRSS");
    Check(tuskel::bench::ResetPeakRss(), "resetting the peak resident size");
    const uint64_t start = NowNs();
    Check(rtStreamSynchronize(kStream) == RT_ERROR_NONE, "rtStreamSynchronize");
    const uint64_t took = NowNs() - start;
    const long peak_kib = tuskel::bench::StatusKib("VmHWM");
    Check(CountResults(dir) == kLaunches, "finding the 64 result files");
    disk_kib.push_back(DiskKibPerResult(dir));
    RemoveResults(dir);
    ms.push_back(static_cast<double>(took) / 1e6);
    extra_mib.push_back(static_cast<double>(peak_kib - before_kib) / 1024.0);
    fprintf(stderr, "repetition %d: %.1f ms, resident %ld KiB before, peak %ld KiB\n", r + 1,
            ms.back(), before_kib, peak_kib);
  }
  tuskel::bench::Report("dump_collector_ms", tuskel::bench::Median(ms));
  tuskel::bench::Report("dump_peak_extra_mib", tuskel::bench::Median(extra_mib));
  tuskel::bench::Report("dump_disk_kib_per_file", tuskel::bench::Median(disk_kib));
  double worst = 0;
  for (double v : extra_mib) worst = v > worst ? v : worst;
  tuskel::bench::Report("dump_peak_extra_max_mib", worst);
}

// A host buffer of the runtime's holding the bytes of one device buffer, as the dump
// takes one per launch; the caller frees it.
void* CopyBack(void* device) {
  void* host = nullptr;
  Check(rtMallocHost(&host, kBufferSize, 33) == RT_ERROR_NONE, "rtMallocHost");
  Check(rtMemcpy(host, kBufferSize, device, kBufferSize, 2) == RT_ERROR_NONE, "rtMemcpy");
  return host;
}

void WriteWhole(const std::string& path, const void* host) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  Check(fd >= 0, "open");
  size_t done = 0;
  while (done < kBufferSize) {
    ssize_t n = write(fd, static_cast<const char*>(host) + done, kBufferSize - done);
    if (n < 0 && errno == EINTR) continue;
    Check(n > 0, "write");
    done += static_cast<size_t>(n);
  }
  Check(close(fd) == 0, "close");
}

// plain (write_files): copies back and whole files; otherwise the copies back alone.
void RunPlain(const fs::path& dir, int reps, bool write_files) {
  std::vector<void*> device(kLaunches, nullptr);
  for (void*& p : device) {
    Check(rtMalloc(&p, kBufferSize, 2, 33) == RT_ERROR_NONE, "rtMalloc");
    Check(rtMemset(p, kBufferSize, 0, kBufferSize) == RT_ERROR_NONE, "rtMemset");
  }
  std::vector<double> ms;
  for (int r = 0; r < reps; ++r) {
    const uint64_t start = NowNs();
    for (int i = 0; i < kLaunches; ++i) {
      void* host = CopyBack(device[static_cast<size_t>(i)]);
      if (write_files) {
        WriteWhole((dir / ("plain_kernel_" + std::to_string(i) + ".bin")).string(), host);
      }
      rtFreeHost(host);
    }
    const uint64_t took = NowNs() - start;
    Check(CountResults(dir) == (write_files ? kLaunches : 0), "finding the 64 files");
    RemoveResults(dir);
    ms.push_back(static_cast<double>(took) / 1e6);
  }
  for (void* p : device) rtFree(p);
  tuskel::bench::Report(write_files ? "dump_plain_ms" : "dump_copies_ms",
                        tuskel::bench::Median(ms));
}

// A launch as the collector makes it: a fresh cleared buffer behind the arguments.
void* LaunchWithFreshBuffer() {
  void* buffer = nullptr;
  Check(rtMalloc(&buffer, kBufferSize, 2, 33) == RT_ERROR_NONE, "rtMalloc");
  Check(rtMemset(buffer, kBufferSize, 0, kBufferSize) == RT_ERROR_NONE, "rtMemset");
  unsigned char block[24 + sizeof(void*)] = {};
  std::memcpy(block + 24, &buffer, sizeof(buffer));
  Check(rtKernelLaunch(&stub, 1, block, sizeof(block), nullptr, kStream) == RT_ERROR_NONE,
        "rtKernelLaunch");
  return buffer;
}

void RunFloor(const fs::path& dir, int reps) {
  RegisterDumpKernel();
  const int directory = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  Check(directory >= 0, "opening the directory");
  std::vector<double> ms;
  for (int r = 0; r < reps; ++r) {
    std::vector<void*> buffers;
    for (int i = 0; i < kLaunches; ++i) buffers.push_back(LaunchWithFreshBuffer());
    const uint64_t start = NowNs();
    Check(rtStreamSynchronize(kStream) == RT_ERROR_NONE, "rtStreamSynchronize");
    for (int i = 0; i < kLaunches; ++i) {
      void* host = CopyBack(buffers[static_cast<size_t>(i)]);
      const std::string name = "bench_dump_kernel_" + std::to_string(r * kLaunches + i) + ".bin";
      Check(tuskel::bench::WriteSparseResult(directory, name.c_str(), host, kBufferSize),
            "writing a sparse file");
      rtFreeHost(host);
      rtFree(buffers[static_cast<size_t>(i)]);
    }
    const uint64_t took = NowNs() - start;
    Check(CountResults(dir) == kLaunches, "finding the 64 result files");
    RemoveResults(dir);
    ms.push_back(static_cast<double>(took) / 1e6);
  }
  close(directory);
  tuskel::bench::Report("dump_floor_ms", tuskel::bench::Median(ms));
}

// Milliseconds of one scan of a 16 MiB buffer by blocks of 4 KiB, right after its copy
// back (so from warm caches, as in the dump).
double ScanMs(void* device, bool (*all_zero)(const void*, size_t)) {
  constexpr size_t kBlock = 4096;
  void* host = CopyBack(device);
  const char* bytes = static_cast<const char*>(host);
  size_t zero_blocks = 0;
  const uint64_t start = NowNs();
  for (size_t at = 0; at < kBufferSize; at += kBlock) zero_blocks += all_zero(bytes + at, kBlock);
  const uint64_t took = NowNs() - start;
  rtFreeHost(host);
  Check(zero_blocks == kBufferSize / kBlock, "scanning a zero buffer");
  return static_cast<double>(took) / 1e6;
}

void RunScan(int reps) {
  void* device = nullptr;
  Check(rtMalloc(&device, kBufferSize, 2, 33) == RT_ERROR_NONE, "rtMalloc");
  Check(rtMemset(device, kBufferSize, 0, kBufferSize) == RT_ERROR_NONE, "rtMemset");
  std::vector<double> vectors;
  std::vector<double> words;
  for (int r = 0; r < reps * kLaunches / 8; ++r) {
    vectors.push_back(ScanMs(device, tuskel::utils::AllZero));
    words.push_back(ScanMs(device, tuskel::utils::AllZeroByWords));
  }
  rtFree(device);
  tuskel::bench::Report("scan_vector_ms", tuskel::bench::Median(vectors));
  tuskel::bench::Report("scan_words_ms", tuskel::bench::Median(words));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    fprintf(stderr,
            "usage: tuskel-bench-dump collector|plain|copies|floor|scan DIR REPS [OFFSET|heap]\n");
    return 2;
  }
  const std::string placement = argc == 5 ? argv[4] : "0";
  tuskel::bench::SetHostBufferPageOffset(placement == "heap" ? -1 : atol(placement.c_str()));
  const std::string mode = argv[1];
  const fs::path dir = argv[2];
  const int reps = atoi(argv[3]);
  if (mode == "collector") {
    RunCollector(dir, reps);
  } else if (mode == "plain" || mode == "copies") {
    RunPlain(dir, reps, mode == "plain");
  } else if (mode == "floor") {
    RunFloor(dir, reps);
  } else if (mode == "scan") {
    RunScan(reps);
  } else {
    fprintf(stderr, "tuskel-bench-dump: unknown mode %s\n", mode.c_str());
    return 2;
  }
  return 0;
}
