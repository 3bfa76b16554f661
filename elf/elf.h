// Kernel symbols of a device binary: a reader over an ELF64 image in host memory.
// It never writes to the image, never reads outside image_size bytes, logs nothing and
// answers every malformed image with a null result.
#pragma once

#include <cstdint>

namespace tuskel {
namespace elf {

// The state of one reading. The caller zero-fills it and sets image_size.
struct rtElfData {
  const char* cursor;
  char* image;
  uint64_t image_size;
  uint64_t e_entry;
  uint64_t e_phoff;
  uint64_t e_shoff;
  uint64_t e_version;
  uint64_t e_flags;
  uint16_t e_type;
  uint16_t e_machine;
  uint32_t e_ehsize;
  uint32_t e_phentsize;
  uint32_t e_phnum;
  uint32_t e_shentsize;
  uint32_t e_shnum;
  uint32_t e_shstrndx;
  struct Elf_Internal_Shdr* section_headers;  // owned by the caller (delete[])
  uint64_t load_base;
  uint64_t load_size;
  uint32_t kernel_num;
  uint32_t func_symbol_num;
  const char* soname;
};

struct Elf_Internal_Shdr {
  uint32_t sh_name;
  uint32_t sh_type;
  uint64_t sh_flags;
  uint64_t sh_addr;
  uint64_t sh_offset;
  uint64_t sh_size;
  uint32_t sh_link;
  uint32_t sh_info;
  uint64_t sh_addralign;
  uint64_t sh_entsize;
};

struct Elf_Sym_Entry {
  uint64_t st_value;
  uint64_t st_size;
  uint64_t st_name;
  uint8_t st_info;
  uint8_t st_other;
  uint8_t st_target_internal;
  uint32_t st_shndx;
};

struct rtElfKernel {
  char name[256];
  uint32_t value;
  uint32_t size;
};

// Returns the kernel array (func_symbol_num entries, the first kernel_num valid; the
// caller releases it with delete[]) or null. The caller also releases
// elf_data->section_headers, whatever the result. A null image, or one shorter than the
// 64 header bytes, yields null with the record untouched.
rtElfKernel* ProcessObject(char* image, rtElfData* elf_data);
// The kernel scan over the section headers already in elf_data: the first convertible
// symbol table, its global, visible, named function symbols in table order.
rtElfKernel* GetKernels(rtElfData* elf_data);
// The symbols of one symbol table as an array that the caller releases with delete[],
// their number stored through symbol_count; or null.
Elf_Sym_Entry* Get64bitElfSymbols(const rtElfData* elf_data, const Elf_Internal_Shdr* section,
                                  unsigned long* symbol_count);
unsigned int ReturnIntStubElf(unsigned int value);

}  // namespace elf
}  // namespace tuskel
