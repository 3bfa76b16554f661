// Writes an ELF64 relocatable object with N global function symbols and, optionally, a
// .text section of a given size:
//
//   tuskel-bench-elfgen OUTPUT SYMBOLS [TEXT_BYTES]
//
// Sections: null, .text, .symtab, .strtab, .shstrtab. Symbol i is named
// "bench_kernel_<i, seven digits>_mix_aic" and lies at 16 * i inside .text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The three writers store the lowest byte first, one at a time, so the image is little-endian
// whatever the host's byte order, and the position needs no alignment. They don't grow the buffer,
// which must already reach past the last byte written.
void Put16(std::vector<unsigned char>& out, size_t at, uint16_t v) {
  for (int i = 0; i < 2; ++i)
    out[at + static_cast<size_t>(i)] = static_cast<unsigned char>(v >> (8 * i));
}
void Put32(std::vector<unsigned char>& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    out[at + static_cast<size_t>(i)] = static_cast<unsigned char>(v >> (8 * i));
}
void Put64(std::vector<unsigned char>& out, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i)
    out[at + static_cast<size_t>(i)] = static_cast<unsigned char>(v >> (8 * i));
}

// Rounds v up to a multiple of a, which must not be zero: Align(83, 8) is 90 / 8 * 8 = 88, and
// Align(88, 8) stays 88.
size_t Align(size_t v, size_t a) { return (v + a - 1) / a * a; }

// The header fields set below; the address at byte 16 is left out and stays zero.
struct Section {
  uint32_t name, type;
  uint64_t flags, offset, size;
  uint32_t link, info;
  uint64_t align, entsize;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    fprintf(stderr, "usage: tuskel-bench-elfgen OUTPUT SYMBOLS [TEXT_BYTES]\n");
    return 2;
  }
  const uint64_t symbols = strtoull(argv[2], nullptr, 10);
  uint64_t text_bytes = argc == 4 ? strtoull(argv[3], nullptr, 10) : 16 * symbols;
  // Symbol i covers bytes 16 * i to 16 * i + 15, so a smaller request is raised until the last
  // symbol fits.
  if (text_bytes < 16 * symbols) text_bytes = 16 * symbols;

  // Offset 0 must be the empty name. With seven digits a name takes 28 characters and a NUL, so
  // symbol 0 starts at 1 and symbol 1 at 30.
  std::string strtab(1, '\0');
  std::vector<uint32_t> name_offsets;
  name_offsets.reserve(symbols);
  char name[64];
  for (uint64_t i = 0; i < symbols; ++i) {
    snprintf(name, sizeof(name), "bench_kernel_%07llu_mix_aic", static_cast<unsigned long long>(i));
    name_offsets.push_back(static_cast<uint32_t>(strtab.size()));
    strtab += name;
    strtab.push_back('\0');
  }
  // The length is given because the text would otherwise end at its first NUL; the name offsets 1,
  // 7, 15 and 23 in the section table count into these bytes.
  const std::string shstrtab = std::string("\0.text\0.symtab\0.strtab\0.shstrtab\0", 33);

  const size_t text_off = 64;
  const size_t symtab_off = Align(text_off + text_bytes, 8);
  // One entry more than there are symbols, for the null symbol ELF wants at index 0.
  const size_t symtab_size = 24 * (symbols + 1);
  const size_t strtab_off = symtab_off + symtab_size;
  const size_t shstrtab_off = strtab_off + strtab.size();
  const size_t shdr_off = Align(shstrtab_off + shstrtab.size(), 8);
  const size_t total = shdr_off + 5 * 64;

  std::vector<unsigned char> out(total, 0);
  const unsigned char ident[16] = {0x7f, 'E', 'L', 'F', 2, 1, 1, 0};
  memcpy(out.data(), ident, sizeof(ident));
  Put16(out, 16, 1);   // ET_REL
  Put16(out, 18, 62);  // machine
  Put32(out, 20, 1);
  Put64(out, 40, shdr_off);
  Put16(out, 52, 64);
  Put16(out, 58, 64);
  Put16(out, 60, 5);
  Put16(out, 62, 4);

  for (size_t i = 0; i < text_bytes; i += 16) out[text_off + i] = 0xc3;
  for (uint64_t i = 0; i < symbols; ++i) {
    const size_t at = symtab_off + 24 * (i + 1);
    Put32(out, at, name_offsets[i]);
    out[at + 4] = (1 << 4) | 2;  // STB_GLOBAL, STT_FUNC
    out[at + 5] = 0;             // default visibility
    Put16(out, at + 6, 1);       // .text
    Put64(out, at + 8, 16 * i);
    Put64(out, at + 16, 16);
  }
  memcpy(out.data() + strtab_off, strtab.data(), strtab.size());
  memcpy(out.data() + shstrtab_off, shstrtab.data(), shstrtab.size());

  // .symtab links to section 3, its string table, and its info of 1 is the index of the first
  // global symbol, as only the null symbol precedes it.
  const Section sections[5] = {
      {0, 0, 0, 0, 0, 0, 0, 0, 0},
      {1, 1, 0x6, text_off, text_bytes, 0, 0, 16, 0},
      {7, 2, 0, symtab_off, symtab_size, 3, 1, 8, 24},
      {15, 3, 0, strtab_off, strtab.size(), 0, 0, 1, 0},
      {23, 3, 0, shstrtab_off, shstrtab.size(), 0, 0, 1, 0},
  };
  for (int i = 0; i < 5; ++i) {
    const size_t at = shdr_off + 64 * static_cast<size_t>(i);
    const Section& s = sections[i];
    Put32(out, at, s.name);
    Put32(out, at + 4, s.type);
    Put64(out, at + 8, s.flags);
    Put64(out, at + 24, s.offset);
    Put64(out, at + 32, s.size);
    Put32(out, at + 40, s.link);
    Put32(out, at + 44, s.info);
    Put64(out, at + 48, s.align);
    Put64(out, at + 56, s.entsize);
  }

  FILE* f = fopen(argv[1], "wb");
  // The result of fclose counts too, since buffered bytes may fail to reach the file only then.
  if (f == nullptr || fwrite(out.data(), 1, out.size(), f) != out.size() || fclose(f) != 0) {
    fprintf(stderr, "tuskel-bench-elfgen: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
