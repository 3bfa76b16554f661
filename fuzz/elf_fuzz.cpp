// libFuzzer target for the device ELF reader: any bytes, read as a registered binary.
// The image is an exactly sized heap copy, so a read past its end is a sanitizer report;
// the results are checked against what a caller relies on.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "elf/elf.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<char[]> image(new char[size == 0 ? 1 : size]);
  if (size > 0) std::memcpy(image.get(), data, size);

  tuskel::elf::rtElfData elf_data{};
  elf_data.image_size = size;
  tuskel::elf::rtElfKernel* kernels = tuskel::elf::ProcessObject(image.get(), &elf_data);

  if (elf_data.soname != nullptr) {
    Require(elf_data.soname >= image.get() && elf_data.soname < image.get() + size);
    Require(std::memchr(elf_data.soname, '\0', image.get() + size - elf_data.soname) != nullptr);
  }
  if (kernels != nullptr) {
    Require(elf_data.kernel_num <= elf_data.func_symbol_num);
    for (uint32_t i = 0; i < elf_data.func_symbol_num; ++i) {
      Require(strnlen(kernels[i].name, sizeof(kernels[i].name)) < 254);
    }
  }
  delete[] kernels;
  delete[] elf_data.section_headers;
  return 0;
}
