// The kernel names that rtRegisterAllKernel records for a binary, on their own: the
// collector's reading of the binary (ProcessObject) and its cut names, without the
// tool chain and the runtime that make up the rest of a registration.
//   tuskel-bench-names IMAGE REPS
// Each repetition reads the binary into a fresh collector, as a process's registration
// does; the collector and its names are destroyed untimed.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "bench/elf_image.h"
#include "bench/timing.h"
#include "collector/collector.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: tuskel-bench-names IMAGE REPS\n");
    return 2;
  }
  std::vector<char> image = tuskel::bench::LoadImage(argv[1]);
  const int reps = atoi(argv[2]);
  const rtDevBinary_t bin{0x43554245u, 0, image.data(), image.size()};
  static char handle;
  std::vector<double> ms;
  for (int r = 0; r < reps; ++r) {
    auto collector = std::make_unique<Collector>();
    const uint64_t start = tuskel::bench::NowNs();
    collector->AddKernelHandleNames(&handle, &bin);
    ms.push_back(static_cast<double>(tuskel::bench::NowNs() - start) / 1e6);
  }
  tuskel::bench::Report("names_ms", tuskel::bench::Median(ms));
  // The process's first reading meets memory that no earlier one has freed.
  if (!ms.empty()) tuskel::bench::Report("names_first_ms", ms.front());
  return 0;
}
