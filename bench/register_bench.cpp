// One registration of a large device binary with the collector preloaded, whose tool
// chain is made of programs that only copy:
//   tuskel-bench-register IMAGE DIR REPS [plain] [all]
// The binary is read into memory once; each repetition times rtDevBinaryRegister (with
// "all": rtRegisterAllKernel, which also reads the binary's kernel names), unregisters,
// and removes the object files that the registration left in DIR. With "plain" (run
// without preload) it times the runtime's own registration of the binary, which is part
// of the collector's figure too.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/elf_image.h"
#include "bench/timing.h"
#include "runtime/rt_api.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  bool plain = false;
  bool all = false;
  bool usage = argc < 4;
  for (int i = 4; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "plain") {
      plain = true;
    } else if (word == "all") {
      all = true;
    } else {
      usage = true;
    }
  }
  if (usage) {
    fprintf(stderr, "usage: tuskel-bench-register IMAGE DIR REPS [plain] [all]\n");
    return 2;
  }
  const std::vector<char> image = tuskel::bench::LoadImage(argv[1]);
  const fs::path dir = argv[2];
  const int reps = atoi(argv[3]);
  std::vector<double> ms;
  for (int r = 0; r < reps; ++r) {
    rtDevBinary_t bin{0x43554245u, 0, image.data(), image.size()};
    void* handle = nullptr;
    const uint64_t start = tuskel::bench::NowNs();
    const rtError_t rc =
        all ? rtRegisterAllKernel(&bin, &handle) : rtDevBinaryRegister(&bin, &handle);
    const uint64_t took = tuskel::bench::NowNs() - start;
    if (rc != RT_ERROR_NONE) {
      fprintf(stderr, "tuskel-bench-register: the registration returned %d\n", rc);
      return 1;
    }
    rtDevBinaryUnRegister(handle);
    size_t instrumented = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
      const std::string name = entry.path().filename().string();
      if (name.size() > 7 && name.compare(name.size() - 7, 7, "-inst.o") == 0) ++instrumented;
      fs::remove(entry.path());
    }
    // Without an instrumented object the chain did not run and the figure means nothing.
    if (!plain && instrumented != 1) {
      fprintf(stderr, "tuskel-bench-register: the tool chain left no instrumented object\n");
      return 1;
    }
    ms.push_back(static_cast<double>(took) / 1e6);
  }
  const std::string what =
      std::string(all ? "register_all" : "register") + (plain ? "_runtime_ms" : "_collector_ms");
  tuskel::bench::Report(what, tuskel::bench::Median(ms));
  return 0;
}
