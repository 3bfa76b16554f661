#include "elf/elf.h"

#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>

#include "elf/huge_pages.h"
#include "utils/secure_c.h"

namespace tuskel {
namespace elf {
namespace {

constexpr uint64_t kElfHeaderSize = 64;
constexpr uint32_t kSectionHeaderSize = 64;
constexpr uint64_t kSymbolSize = 24;
constexpr uint64_t kDynamicEntrySize = 16;
constexpr uint32_t kShtSymtab = 2;
constexpr uint32_t kShtStrtab = 3;
constexpr uint32_t kShtDynamic = 6;
constexpr uint64_t kShfAlloc = 0x2;
constexpr uint8_t kSttFunc = 2;
constexpr uint8_t kStbGlobal = 1;
constexpr uint8_t kStvHidden = 2;
constexpr uint64_t kDtNull = 0;
constexpr uint64_t kDtSoname = 14;
// A name is measured over at most this many bytes; one that reaches it is no kernel.
constexpr size_t kNameScanLimit = 255;
// Capacity and count of the name copy: names of up to 253 characters are stored whole.
constexpr size_t kNameCopySize = 254;

// Section names looked for by the dynamic step, built once and shared by all readings.
const std::string& DYNSTR() {
  static const std::string name(".dynstr");
  return name;
}

const std::string& DYNNAMIC() {
  static const std::string name(".dynamic");
  return name;
}

// Whether [offset, offset + size) lies inside an image of image_size bytes. Written so
// that no sum can wrap.
bool InImage(uint64_t offset, uint64_t size, uint64_t image_size) {
  return size <= image_size && offset <= image_size - size;
}

// Little-endian fields, byte by byte, whatever the image's identification says.
uint16_t Read16(const unsigned char* p) {
  return static_cast<uint16_t>(p[0] | (static_cast<unsigned>(p[1]) << 8));
}

uint32_t Read32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

uint64_t Read64(const unsigned char* p) {
  return static_cast<uint64_t>(Read32(p)) | (static_cast<uint64_t>(Read32(p + 4)) << 32);
}

const unsigned char* Bytes(const char* image, uint64_t offset) {
  return reinterpret_cast<const unsigned char*>(image) + offset;
}

// An owned copy of size bytes with one NUL behind them, so that every offset inside the
// copy starts a terminated string. The caller makes sure the table lies in the image.
char* GetStringTableCopy(const char* table, unsigned long size) {
  if (size == std::numeric_limits<unsigned long>::max()) return nullptr;
  char* copy = new char[size + 1];
  AdviseHugePages(copy, size + 1);
  secure::memset_s(copy, size + 1, 0, size + 1);
  secure::memcpy_s(copy, size, table, size);
  return copy;
}

// Notes a dynamic string table or a dynamic section by type and whole name; a later
// match replaces an earlier one. A string table that does not lie inside the image is
// noted as absent, so nothing derived from it can point outside the image.
void get_dynamic_section(const rtElfData* elf_data, const Elf_Internal_Shdr* section,
                         const char* name, const char** dynstr, uint64_t* dynstr_size,
                         const Elf_Internal_Shdr** dynamic) {
  if (section->sh_type == kShtStrtab && DYNSTR() == name) {
    if (InImage(section->sh_offset, section->sh_size, elf_data->image_size)) {
      *dynstr = elf_data->image + section->sh_offset;
      *dynstr_size = section->sh_size;
    } else {
      *dynstr = nullptr;
      *dynstr_size = 0;
    }
  } else if (section->sh_type == kShtDynamic && DYNNAMIC() == name) {
    *dynamic = section;
  }
}

Elf_Internal_Shdr ConvertSectionHeader(const unsigned char* p) {
  Elf_Internal_Shdr shdr;
  shdr.sh_name = Read32(p);
  shdr.sh_type = Read32(p + 4);
  shdr.sh_flags = Read64(p + 8);
  shdr.sh_addr = Read64(p + 16);
  shdr.sh_offset = Read64(p + 24);
  shdr.sh_size = Read64(p + 32);
  shdr.sh_link = Read32(p + 40);
  shdr.sh_info = Read32(p + 44);
  shdr.sh_addralign = Read64(p + 48);
  shdr.sh_entsize = Read64(p + 56);
  return shdr;
}

// The DT_SONAME string, when the dynamic section lies inside the image and the name
// lies, terminated, inside the dynamic string table; otherwise null.
const char* FindSoname(const rtElfData* elf_data, const char* dynstr, uint64_t dynstr_size,
                       const Elf_Internal_Shdr* dynamic) {
  if (dynstr == nullptr || dynstr_size == 0 || dynamic == nullptr || dynamic->sh_size == 0) {
    return nullptr;
  }
  if (!InImage(dynamic->sh_offset, dynamic->sh_size, elf_data->image_size)) return nullptr;
  for (uint64_t at = 0; dynamic->sh_size - at >= kDynamicEntrySize; at += kDynamicEntrySize) {
    const unsigned char* entry = Bytes(elf_data->image, dynamic->sh_offset + at);
    uint64_t tag = Read64(entry);
    uint64_t value = Read64(entry + 8);
    if (tag == kDtNull) break;
    if (tag == kDtSoname) {
      if (value < dynstr_size && std::memchr(dynstr + value, '\0', dynstr_size - value)) {
        return dynstr + value;
      }
      break;
    }
  }
  return nullptr;
}

}  // namespace

rtElfKernel* ProcessObject(char* image, rtElfData* elf_data) {
  if (image == nullptr || elf_data == nullptr) return nullptr;
  if (elf_data->image_size < kElfHeaderSize) return nullptr;

  elf_data->image = image;
  elf_data->section_headers = nullptr;
  unsigned char header[kElfHeaderSize - 16];
  if (secure::memcpy_s(header, sizeof(header), image + 16, sizeof(header)) != 0) return nullptr;
  elf_data->e_type = Read16(header + 0);
  elf_data->e_machine = Read16(header + 2);
  elf_data->e_version = Read32(header + 4);
  elf_data->e_entry = Read64(header + 8);
  elf_data->e_phoff = Read64(header + 16);
  elf_data->e_shoff = Read64(header + 24);
  elf_data->e_flags = Read32(header + 32);
  elf_data->e_ehsize = Read16(header + 36);
  elf_data->e_phentsize = Read16(header + 38);
  elf_data->e_phnum = Read16(header + 40);
  elf_data->e_shentsize = Read16(header + 42);
  elf_data->e_shnum = Read16(header + 44);
  elf_data->e_shstrndx = Read16(header + 46);
  elf_data->cursor = image + kElfHeaderSize;

  if (elf_data->e_shentsize == 0 || elf_data->e_shnum == 0 ||
      elf_data->e_shentsize != kSectionHeaderSize) {
    return nullptr;
  }
  const uint32_t shnum = elf_data->e_shnum;
  Elf_Internal_Shdr* sections = new (std::nothrow) Elf_Internal_Shdr[shnum];
  if (sections == nullptr) return nullptr;
  elf_data->section_headers = sections;

  const uint64_t image_size = elf_data->image_size;
  if (elf_data->e_shoff > image_size) return nullptr;
  for (uint32_t i = 0; i < shnum; ++i) {
    // At most 65535 headers, so the relative end cannot wrap.
    uint64_t end = static_cast<uint64_t>(kSectionHeaderSize) * i + kSectionHeaderSize;
    if (end > image_size - elf_data->e_shoff) return nullptr;
    sections[i] = ConvertSectionHeader(Bytes(image, elf_data->e_shoff + end - kSectionHeaderSize));
    if (sections[i].sh_link >= shnum) return nullptr;
  }

  std::unique_ptr<char[]> names;
  uint64_t names_size = 0;
  const uint32_t shstrndx = elf_data->e_shstrndx;
  if (shstrndx != 0 && shstrndx < shnum && sections[shstrndx].sh_size != 0) {
    const Elf_Internal_Shdr& table = sections[shstrndx];
    if (!InImage(table.sh_offset, table.sh_size, image_size)) return nullptr;
    names.reset(GetStringTableCopy(image + table.sh_offset, table.sh_size));
    if (names) names_size = table.sh_size;
  }

  const char* dynstr = nullptr;
  uint64_t dynstr_size = 0;
  const Elf_Internal_Shdr* dynamic = nullptr;
  for (uint32_t i = 0; i < shnum; ++i) {
    const Elf_Internal_Shdr& section = sections[i];
    if ((section.sh_flags & kShfAlloc) != 0 && section.sh_size != 0) {
      if (elf_data->load_base == 0) elf_data->load_base = section.sh_addr;
      uint64_t distance = section.sh_addr - elf_data->load_base;
      if (~section.sh_size < distance) return nullptr;
      elf_data->load_size = distance + section.sh_size;
    }
    if (names && section.sh_name < names_size) {
      get_dynamic_section(elf_data, &section, names.get() + section.sh_name, &dynstr, &dynstr_size,
                          &dynamic);
    }
  }
  elf_data->soname = FindSoname(elf_data, dynstr, dynstr_size, dynamic);

  return GetKernels(elf_data);
}

rtElfKernel* GetKernels(rtElfData* elf_data) {
  if (elf_data == nullptr || elf_data->e_shnum == 0 || elf_data->section_headers == nullptr) {
    return nullptr;
  }
  const Elf_Internal_Shdr* sections = elf_data->section_headers;
  const uint32_t shnum = elf_data->e_shnum;

  std::unique_ptr<Elf_Sym_Entry[]> symbols;
  unsigned long symbol_count = 0;
  const Elf_Internal_Shdr* symtab = nullptr;
  for (uint32_t i = 0; i < shnum && !symbols; ++i) {
    if (sections[i].sh_type != kShtSymtab || sections[i].sh_entsize == 0) continue;
    symbols.reset(Get64bitElfSymbols(elf_data, &sections[i], &symbol_count));
    if (symbols) symtab = &sections[i];
  }
  if (!symbols) return nullptr;

  if (symtab->sh_link >= shnum) return nullptr;
  const Elf_Internal_Shdr& strtab = sections[symtab->sh_link];
  std::unique_ptr<char[]> names;
  if (strtab.sh_size != 0) {
    if (!InImage(strtab.sh_offset, strtab.sh_size, elf_data->image_size)) return nullptr;
    names.reset(GetStringTableCopy(elf_data->image + strtab.sh_offset, strtab.sh_size));
  }

  uint64_t function_count = 0;
  for (unsigned long i = 0; i < symbol_count; ++i) {
    if ((symbols[i].st_info & 0xF) == kSttFunc) ++function_count;
  }
  if (function_count == 0 || function_count > std::numeric_limits<uint32_t>::max()) {
    return nullptr;
  }

  rtElfKernel* kernels = new (std::nothrow) rtElfKernel[function_count];
  if (kernels == nullptr) return nullptr;
  const size_t kernels_bytes = sizeof(rtElfKernel) * function_count;
  // Before the fill, which is what faults the pages in.
  AdviseHugePages(kernels, kernels_bytes);
  secure::memset_s(kernels, kernels_bytes, 0, kernels_bytes);
  elf_data->func_symbol_num = static_cast<uint32_t>(function_count);

  uint32_t filled = 0;
  for (unsigned long i = 0; i < symbol_count; ++i) {
    const Elf_Sym_Entry& symbol = symbols[i];
    if ((symbol.st_info & 0xF) != kSttFunc) continue;
    if ((symbol.st_info >> 4) != kStbGlobal) continue;
    if ((symbol.st_other & 3) == kStvHidden) continue;
    if (symbol.st_name == 0) continue;
    if (!names) continue;
    if (symbol.st_name > strtab.sh_size) {
      delete[] kernels;
      return nullptr;
    }
    // The copy ends in a NUL, so the scan stops inside it.
    const char* name = names.get() + symbol.st_name;
    size_t length = strnlen(name, kNameScanLimit);
    if (length >= kNameScanLimit) continue;
    // A name of 254 bytes does not fit with its NUL; its first 253 bytes are kept.
    size_t count = length < kNameCopySize ? kNameCopySize : kNameCopySize - 1;
    rtElfKernel& kernel = kernels[filled];
    secure::strncpy_s(kernel.name, kNameCopySize, name, count);
    kernel.value = static_cast<uint32_t>(symbol.st_value);
    kernel.size = static_cast<uint32_t>(symbol.st_size);
    ++filled;
  }
  elf_data->kernel_num = filled;
  return kernels;
}

Elf_Sym_Entry* Get64bitElfSymbols(const rtElfData* elf_data, const Elf_Internal_Shdr* section,
                                  unsigned long* symbol_count) {
  if (elf_data == nullptr || section == nullptr || symbol_count == nullptr) return nullptr;
  *symbol_count = 0;
  const uint64_t size = section->sh_size;
  const uint64_t entsize = section->sh_entsize;
  if (size == 0 || entsize == 0 || entsize > size) return nullptr;
  const uint64_t count = size / entsize;
  // count * 24 must not exceed size + 1; both sides computed without wrapping.
  if (count > std::numeric_limits<uint64_t>::max() / kSymbolSize) return nullptr;
  const uint64_t table_bytes = count * kSymbolSize;
  if (size != std::numeric_limits<uint64_t>::max() && table_bytes > size + 1) return nullptr;
  // The records are 24 bytes apart whatever sh_entsize says.
  if (!InImage(section->sh_offset, table_bytes, elf_data->image_size)) return nullptr;

  // Zeroed after the advice, so that the fill faults in huge pages where it can.
  Elf_Sym_Entry* symbols = new Elf_Sym_Entry[count];
  const size_t symbols_bytes = sizeof(Elf_Sym_Entry) * count;
  AdviseHugePages(symbols, symbols_bytes);
  std::memset(symbols, 0, symbols_bytes);
  for (uint64_t i = 0; i < count; ++i) {
    const unsigned char* p = Bytes(elf_data->image, section->sh_offset + kSymbolSize * i);
    Elf_Sym_Entry& symbol = symbols[i];
    symbol.st_value = Read64(p + 8);
    symbol.st_size = Read64(p + 16);
    symbol.st_name = Read32(p);
    symbol.st_info = p[4];
    symbol.st_other = p[5];
    symbol.st_target_internal = 0;
    symbol.st_shndx = Read16(p + 6);
  }
  *symbol_count = count;
  return symbols;
}

unsigned int ReturnIntStubElf(unsigned int value) { return value; }

}  // namespace elf
}  // namespace tuskel
