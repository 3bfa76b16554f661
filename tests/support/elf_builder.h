// A small ELF64 image builder for tests: header, section contents, section header table,
// symbol and string tables, written byte by byte (little-endian unless asked otherwise),
// with every field open to be set to a value a real linker would never write.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "elf/elf.h"

namespace tuskel {
namespace test {

constexpr uint32_t kShtProgbits = 1;
constexpr uint32_t kShtSymtab = 2;
constexpr uint32_t kShtStrtab = 3;
constexpr uint32_t kShtDynamic = 6;
constexpr uint32_t kShtDynsym = 11;
constexpr uint64_t kShfAlloc = 0x2;
constexpr uint8_t kSttObject = 1;
constexpr uint8_t kSttFunc = 2;
constexpr uint8_t kSttGnuIfunc = 10;  // an indirect function, resolved at load
constexpr uint8_t kStbLocal = 0;
constexpr uint8_t kStbGlobal = 1;
constexpr uint8_t kStbWeak = 2;
constexpr uint8_t kStvDefault = 0;
constexpr uint8_t kStvInternal = 1;
constexpr uint8_t kStvHidden = 2;
constexpr uint8_t kStvProtected = 3;

class ByteWriter {
 public:
  explicit ByteWriter(bool big_endian = false) : big_endian_(big_endian) {}
  void U8(uint8_t v) { bytes_.push_back(v); }
  void U16(uint64_t v) { Put(v, 2); }
  void U32(uint64_t v) { Put(v, 4); }
  void U64(uint64_t v) { Put(v, 8); }
  void Raw(const std::vector<uint8_t>& b) { bytes_.insert(bytes_.end(), b.begin(), b.end()); }
  void PadTo(size_t size) {
    if (bytes_.size() < size) bytes_.resize(size, 0);
  }
  void Align(size_t alignment) { PadTo((bytes_.size() + alignment - 1) / alignment * alignment); }
  size_t size() const { return bytes_.size(); }
  std::vector<uint8_t>& bytes() { return bytes_; }

 private:
  void Put(uint64_t v, int width) {
    for (int i = 0; i < width; ++i) {
      int shift = big_endian_ ? 8 * (width - 1 - i) : 8 * i;
      bytes_.push_back(static_cast<uint8_t>(v >> shift));
    }
  }
  bool big_endian_;
  std::vector<uint8_t> bytes_;
};

struct Symbol {
  std::string name;
  uint8_t type = kSttFunc;
  uint8_t bind = kStbGlobal;
  uint8_t visibility = kStvDefault;
  uint16_t shndx = 1;
  uint64_t value = 0;
  uint64_t size = 0;
  std::optional<uint32_t> name_offset;  // st_name as given, instead of the name's offset
};

struct Section {
  std::string name;
  uint32_t type = kShtProgbits;
  uint64_t flags = 0;
  uint64_t addr = 0;
  std::vector<uint8_t> data;
  uint32_t link = 0;
  uint32_t info = 0;
  uint64_t entsize = 0;
  // Header fields as given, instead of the ones that describe the data.
  std::optional<uint64_t> offset;
  std::optional<uint64_t> size;
  std::optional<uint32_t> name_offset;
};

// A string table with a leading NUL; Add returns each string's offset.
class StringTable {
 public:
  uint32_t Add(const std::string& s) {
    uint32_t at = static_cast<uint32_t>(bytes_.size());
    bytes_.insert(bytes_.end(), s.begin(), s.end());
    bytes_.push_back(0);
    return at;
  }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_{0};
};

class ElfImage {
 public:
  ElfImage() { sections_.push_back(Section{}); }  // index 0: the null section

  // Adds a section and returns its index.
  uint32_t Add(Section section) {
    sections_.push_back(std::move(section));
    return static_cast<uint32_t>(sections_.size() - 1);
  }
  Section& section(uint32_t index) { return sections_[index]; }

  // Adds a string table followed by a symbol table of the given type linked to it and
  // returns the symbol table's index. The null symbol comes first unless told not to.
  uint32_t AddSymbols(const std::vector<Symbol>& symbols, const std::string& name = ".symtab",
                      uint32_t type = kShtSymtab, bool null_symbol = true) {
    StringTable strings;
    ByteWriter table(big_endian);
    if (null_symbol) table.Raw(std::vector<uint8_t>(24, 0));
    for (const Symbol& s : symbols) {
      uint32_t offset = s.name.empty() ? 0 : strings.Add(s.name);
      table.U32(s.name_offset.value_or(offset));
      table.U8(static_cast<uint8_t>(s.bind << 4 | (s.type & 0xF)));
      table.U8(s.visibility);
      table.U16(s.shndx);
      table.U64(s.value);
      table.U64(s.size);
    }
    Section str;
    str.name = name == ".symtab" ? ".strtab" : name + ".str";
    str.type = kShtStrtab;
    str.data = strings.bytes();
    uint32_t str_index = Add(std::move(str));
    Section sym;
    sym.name = name;
    sym.type = type;
    sym.data = table.bytes();
    sym.link = str_index;
    sym.entsize = 24;
    return Add(std::move(sym));
  }

  // The whole image. Section contents follow the 64-byte header in index order, 8-byte
  // aligned; the section header table comes last unless headers_first is set.
  std::vector<uint8_t> Build() const {
    std::vector<Section> sections = sections_;
    uint32_t shstrndx = 0;
    if (with_section_names) {
      Section names;
      names.name = ".shstrtab";
      names.type = kShtStrtab;
      sections.push_back(names);
      shstrndx = static_cast<uint32_t>(sections.size() - 1);
      StringTable table;
      for (Section& s : sections) {
        if (!s.name.empty()) s.name_offset = s.name_offset.value_or(table.Add(s.name));
      }
      sections[shstrndx].data = table.bytes();
    }
    const uint64_t shnum = sections.size();
    const uint64_t headers_bytes = shnum * 64;

    ByteWriter out(big_endian);
    out.PadTo(64);
    if (headers_first) out.PadTo(64 + headers_bytes);
    std::vector<uint64_t> offsets;
    for (const Section& s : sections) {
      out.Align(8);
      offsets.push_back(s.data.empty() ? 0 : out.size());
      out.Raw(s.data);
    }
    out.Align(8);
    const uint64_t shoff = headers_first ? 64 : out.size();

    ByteWriter headers(big_endian);
    for (size_t i = 0; i < sections.size(); ++i) {
      const Section& s = sections[i];
      headers.U32(s.name_offset.value_or(0));
      headers.U32(s.type);
      headers.U64(s.flags);
      headers.U64(s.addr);
      headers.U64(s.offset.value_or(offsets[i]));
      headers.U64(s.size.value_or(s.data.size()));
      headers.U32(s.link);
      headers.U32(s.info);
      headers.U64(1);
      headers.U64(s.entsize);
    }
    std::vector<uint8_t>& image = out.bytes();
    if (headers_first) {
      std::memcpy(image.data() + 64, headers.bytes().data(), headers_bytes);
    } else {
      out.Raw(headers.bytes());
    }

    ByteWriter header(big_endian);
    for (uint8_t b : ident) header.U8(b);
    header.U16(1);   // e_type: relocatable
    header.U16(62);  // e_machine
    header.U32(1);   // e_version
    header.U64(0);   // e_entry
    header.U64(0);   // e_phoff
    header.U64(shoff_override.value_or(shoff));
    header.U32(0);  // e_flags
    header.U16(64);
    header.U16(0);
    header.U16(0);
    header.U16(shentsize);
    header.U16(shnum_override.value_or(shnum));
    header.U16(shstrndx_override.value_or(shstrndx));
    std::memcpy(image.data(), header.bytes().data(), 64);
    return image;
  }

  bool big_endian = false;
  bool with_section_names = true;
  bool headers_first = false;
  uint16_t shentsize = 64;
  std::optional<uint16_t> shnum_override;
  std::optional<uint16_t> shstrndx_override;
  std::optional<uint64_t> shoff_override;
  std::vector<uint8_t> ident{0x7f, 'E', 'L', 'F', 2, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};

 private:
  std::vector<Section> sections_;
};

// One reading over an exactly sized heap copy of the image, so that the address
// sanitizer sees every byte read past its end.
struct Reading {
  elf::rtElfData data{};
  elf::rtElfKernel* kernels = nullptr;
  std::vector<std::string> names;  // the valid kernels' names

  explicit Reading(const std::vector<uint8_t>& image) : Reading(image, image.size()) {}
  Reading(const std::vector<uint8_t>& image, size_t length) : copy_(new char[length ? length : 1]) {
    if (length > 0) std::memcpy(copy_, image.data(), length);
    data.image_size = length;
    kernels = elf::ProcessObject(copy_, &data);
    for (uint32_t i = 0; kernels != nullptr && i < data.kernel_num; ++i) {
      names.emplace_back(kernels[i].name);
    }
  }
  ~Reading() {
    delete[] kernels;
    delete[] data.section_headers;
    delete[] copy_;
  }
  Reading(const Reading&) = delete;
  Reading& operator=(const Reading&) = delete;
  const char* image() const { return copy_; }

 private:
  char* copy_;
};

}  // namespace test
}  // namespace tuskel
