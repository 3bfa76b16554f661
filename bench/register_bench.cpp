// One registration of a large device binary with the collector preloaded, whose tool
// chain is made of programs that only copy:
//   tuskel-bench-register IMAGE DIR REPS [plain] [all]
//   tuskel-bench-register IMAGE DIR REPS floor OBJECT COMMANDS INSTRUMENTED
// The binary is read into memory once; each repetition times rtDevBinaryRegister (with
// "all": rtRegisterAllKernel, which also reads the binary's kernel names), unregisters,
// and removes the object files that the registration left in DIR. With "plain" (run
// without preload) it times the runtime's own registration of the binary, which is part
// of the collector's figure too. "floor" (run without preload) times the least work of the
// collector's registration by hand: the image written to OBJECT, the command lines in
// COMMANDS (taken from the collector's INFO lines) run again, INSTRUMENTED read back and
// registered with the runtime.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/elf_image.h"
#include "bench/floor_registration.h"
#include "bench/timing.h"
#include "runtime/rt_api.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  bool plain = false;
  bool all = false;
  bool usage = argc < 4;
  tuskel::bench::RegistrationCommands by_hand;
  const bool floor = argc == 8 && std::string(argv[4]) == "floor";
  if (floor) by_hand = {argv[5], argv[6], argv[7]};
  for (int i = 4; i < argc && !floor; ++i) {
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
    fprintf(stderr,
            "usage: tuskel-bench-register IMAGE DIR REPS [plain] [all] | IMAGE DIR REPS floor "
            "OBJECT COMMANDS INSTRUMENTED\n");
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
    tuskel::bench::ObjectBytes instrumented;
    if (floor) {
      instrumented = tuskel::bench::InstrumentByHand(image, by_hand);
      if (instrumented.size == 0) {
        fprintf(stderr, "tuskel-bench-register: the commands left no instrumented object\n");
        return 1;
      }
      bin.data = instrumented.data.get();
      bin.length = instrumented.size;
    }
    const rtError_t rc =
        all ? rtRegisterAllKernel(&bin, &handle) : rtDevBinaryRegister(&bin, &handle);
    const uint64_t took = tuskel::bench::NowNs() - start;
    if (rc != RT_ERROR_NONE) {
      fprintf(stderr, "tuskel-bench-register: the registration returned %d\n", rc);
      return 1;
    }
    rtDevBinaryUnRegister(handle);
    size_t instrumented_files = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
      const std::string name = entry.path().filename().string();
      if (name.size() > 7 && name.compare(name.size() - 7, 7, "-inst.o") == 0) ++instrumented_files;
      fs::remove(entry.path());
    }
    // Without an instrumented object the chain did not run and the figure means nothing.
    if (!plain && instrumented_files != 1) {
      fprintf(stderr, "tuskel-bench-register: the tool chain left no instrumented object\n");
      return 1;
    }
    ms.push_back(static_cast<double>(took) / 1e6);
  }
  const std::string what =
      std::string(all ? "register_all" : "register") + (floor   ? "_floor_ms"
                                                        : plain ? "_runtime_ms"
                                                                : "_collector_ms");
  tuskel::bench::Report(what, tuskel::bench::Median(ms));
  return 0;
}
