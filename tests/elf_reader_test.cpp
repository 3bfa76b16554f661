// The kernel-symbol reader over images built byte by byte: each edge case is one row.

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "elf/elf.h"
#include "tests/support/elf_builder.h"

namespace tuskel {
namespace test {
namespace {

using Names = std::vector<std::string>;

// The address and size here are what the first row expects back as load_base 0x1000 and load_size
// 32. The section also takes an index of its own, which rows that count sections rely on.
Section Text() {
  Section text;
  text.name = ".text";
  text.flags = kShfAlloc;
  text.addr = 0x1000;
  text.data = std::vector<uint8_t>(32, 0xCC);
  return text;
}

// A Symbol with nothing but a name already qualifies as a kernel, as the first row shows, so a row
// changes just the property it is about.
Symbol Func(const std::string& name) {
  Symbol s;
  s.name = name;
  return s;
}

Symbol Func(const std::string& name, uint8_t bind, uint8_t visibility) {
  Symbol s = Func(name);
  s.bind = bind;
  s.visibility = visibility;
  return s;
}

// The sections come out as null, .text, .strtab, .symtab and .shstrtab, hence the e_shnum of 5 in
// the first row.
std::vector<uint8_t> WithSymbols(const std::vector<Symbol>& symbols) {
  ElfImage image;
  image.Add(Text());
  image.AddSymbols(symbols);
  return image.Build();
}

// Each entry becomes a 16-byte ELF64 dynamic record, tag first. No terminator is added: a row
// passes {0, 0} itself, so it can also leave DT_NULL out or put it before other entries.
std::vector<uint8_t> Dynamic(const std::vector<std::pair<uint64_t, uint64_t>>& entries) {
  ByteWriter w;
  for (const auto& [tag, value] : entries) {
    w.U64(tag);
    w.U64(value);
  }
  return w.bytes();
}

std::vector<uint8_t> Bytes(const std::string& s) {
  return std::vector<uint8_t>(s.begin(), s.end());
}

// The content goes in as it is, with no NUL added at either end. Callers build the string with an
// explicit length because it starts with a NUL, where a plain literal would end: "\0lib.so\0"
// needs the 8.
Section DynStr(const std::string& content) {
  Section s;
  s.name = ".dynstr";
  s.type = kShtStrtab;
  s.data = Bytes(content);
  return s;
}

Section DynamicSection(const std::vector<std::pair<uint64_t, uint64_t>>& entries) {
  Section s;
  s.name = ".dynamic";
  s.type = kShtDynamic;
  s.data = Dynamic(entries);
  return s;
}

Section Alloc(uint64_t addr, uint64_t size) {
  Section s;
  s.name = ".data";
  s.flags = kShfAlloc;
  s.addr = addr;
  s.size = size;  // no bytes in the image: allocated extents are not tested against it
  return s;
}

// An image whose .dynstr is its last bytes, behind the section header table, and whose
// DT_SONAME names the string at offset 1 of it.
std::vector<uint8_t> WithDynstrAtTheEnd(const std::string& dynstr) {
  // The empty .dynstr added first only reserves a section header. Its offset and size are then
  // pointed at the end of the built image, and the second build writes them out before the real
  // bytes are appended there. Any section added after the first build would move that end and
  // leave the offset wrong.
  ElfImage image;
  const uint32_t index = image.Add(DynStr(""));
  image.Add(DynamicSection({{14, 1}, {0, 0}}));
  image.AddSymbols({Func("add")});
  // The header fields change no offset: a first build tells where the image ends.
  image.section(index).offset = image.Build().size();
  image.section(index).size = dynstr.size();
  std::vector<uint8_t> bytes = image.Build();
  bytes.insert(bytes.end(), dynstr.begin(), dynstr.end());
  return bytes;
}

// An empty kernels list differs from nullopt: it asks for a non-null array with no kernel in it.
// The image is a function, so each one is built while its own test runs. The extra check runs only
// after the names have matched, and not at all for a row that expects null.
struct Case {
  const char* what;
  std::function<std::vector<uint8_t>()> image;
  std::optional<Names> kernels;  // nullopt: the reading yields null
  std::function<void(const Reading&)> more = nullptr;
};

// Three lengths around the limit: 253 characters are kept whole, 254 lose their last one, and 255
// or more drop the symbol. These strings must stay above kCases, whose expected names copy them
// during static initialization, which runs in the order of definition.
const std::string k253(253, 'n');
const std::string k254(254, 'o');
const std::string k255(255, 'p');

const Case kCases[] = {
    {"plain global functions",
     [] {
       return WithSymbols({Func("add"), Func("mul")});
     },
     Names{"add", "mul"},
     [](const Reading& r) {
       EXPECT_EQ(r.data.func_symbol_num, 2u);
       EXPECT_EQ(r.data.load_base, 0x1000u);
       EXPECT_EQ(r.data.load_size, 32u);
       EXPECT_EQ(r.data.soname, nullptr);
       // The cursor is left just behind the 64-byte ELF header.
       EXPECT_EQ(r.data.cursor, r.image() + 64);
       EXPECT_EQ(r.data.e_machine, 62u);
       EXPECT_EQ(r.data.e_shnum, 5u);
     }},
    {"ELF32 section header size",
     [] {
       ElfImage image;
       image.AddSymbols({Func("add")});
       // 40 bytes is the size of an ELF32 section header; an ELF64 one has 64.
       image.shentsize = 40;
       return image.Build();
     },
     std::nullopt},
    {"no section headers (extended numbering)",
     [] {
       ElfImage image;
       image.AddSymbols({Func("add")});
       // In ELF, a zero e_shnum can mean that the real count is in the first section header. The
       // reader does not look there and yields null.
       image.shnum_override = 0;
       return image.Build();
     },
     std::nullopt},
    {"big-endian image",
     [] {
       ElfImage image;
       // Setting ident[5] alone would not be refused, as the row with ELF32 big-endian
       // identification shows, so the null has to come from the byte order of the fields
       // themselves.
       image.big_endian = true;
       image.ident[5] = 2;
       image.AddSymbols({Func("add")});
       return image.Build();
     },
     std::nullopt},
    {"identification bytes are not examined",
     [] {
       ElfImage image;
       // This overwrites all 16 bytes, the ELF magic included, and the kernels are still read.
       image.ident = std::vector<uint8_t>(16, 0xEE);
       image.AddSymbols({Func("add")});
       return image.Build();
     },
     Names{"add"}},
    {"identification saying ELF32 big-endian, fields of ELF64 little-endian",
     [] {
       ElfImage image;
       image.ident[4] = 1;  // ELFCLASS32
       image.ident[5] = 2;  // ELFDATA2MSB
       image.AddSymbols({Func("add")});
       return image.Build();
     },
     Names{"add"}},
    {"only a dynamic symbol table",
     [] {
       ElfImage image;
       image.AddSymbols({Func("add")}, ".dynsym", kShtDynsym);
       return image.Build();
     },
     std::nullopt},
    {"first symbol tables fail conversion, a later one is used",
     [] {
       ElfImage image;
       // Tables are tried in section order. An entry size of zero fails the first and an offset of
       // 1 MiB, far behind the image, fails the second; neither ends the reading. The third
       // converts, so the search stops before .symtab3.
       uint32_t unread = image.AddSymbols({Func("zero_entsize")}, ".symtab0");
       image.section(unread).entsize = 0;
       uint32_t outside = image.AddSymbols({Func("outside")}, ".symtab1");
       image.section(outside).offset = 1u << 20;
       image.AddSymbols({Func("used")});
       image.AddSymbols({Func("never_looked_at")}, ".symtab3");
       return image.Build();
     },
     Names{"used"}},
    {"binding, visibility and names decide",
     [] {
       Symbol unnamed = Func("");
       Symbol object = Func("object");
       object.type = kSttObject;
       // Twelve symbols go in and all but "object" are functions, which gives the func_symbol_num
       // of 11 below: it counts functions before binding, visibility and name are looked at. Only
       // hidden visibility excludes a symbol; internal and protected ones stay.
       return WithSymbols(
           {Func("local", kStbLocal, kStvDefault), Func("weak", kStbWeak, kStvDefault),
            Func("hidden", kStbGlobal, kStvHidden), Func("internal", kStbGlobal, kStvInternal),
            Func("protected", kStbGlobal, kStvProtected), unnamed, object, Func(k253), Func(k254),
            Func(k255), Func(k255 + "q"), Func("last")});
     },
     Names{"internal", "protected", k253, k254.substr(0, 253), "last"},
     [](const Reading& r) { EXPECT_EQ(r.data.func_symbol_num, 11u); }},
    {"an indirect function is no kernel",
     [] {
       Symbol ifunc = Func("resolved_at_load");
       // An indirect function has a symbol type of its own, so it is missing from func_symbol_num
       // as well as from the kernel list.
       ifunc.type = kSttGnuIfunc;
       return WithSymbols({Func("add"), ifunc, Func("mul")});
     },
     Names{"add", "mul"}, [](const Reading& r) { EXPECT_EQ(r.data.func_symbol_num, 2u); }},
    {"undefined global function, order kept",
     [] {
       Symbol undefined = Func("undefined");
       // Section index 0 marks the symbol as undefined, which does not exclude it. The names are
       // deliberately not in alphabetical order, so a sorted list would fail the row.
       undefined.shndx = 0;
       return WithSymbols({Func("zeta"), undefined, Func("alpha"), Func("mu")});
     },
     Names{"zeta", "undefined", "alpha", "mu"}},
    {"values and sizes keep their low 32 bits",
     [] {
       Symbol big = Func("big");
       // Both numbers need more than 32 bits: 0x123456789 loses its leading 1 and 0xABCDEF012 its
       // leading A.
       big.value = 0x123456789ull;
       big.size = 0xABCDEF012ull;
       Symbol small = Func("small");
       small.value = 0x40;
       small.size = 8;
       return WithSymbols({big, small});
     },
     Names{"big", "small"},
     [](const Reading& r) {
       EXPECT_EQ(r.kernels[0].value, 0x23456789u);
       EXPECT_EQ(r.kernels[0].size, 0xBCDEF012u);
       EXPECT_EQ(r.kernels[1].value, 0x40u);
       EXPECT_EQ(r.kernels[1].size, 8u);
     }},
    {"functions of which none qualifies",
     [] {
       return WithSymbols({Func("local", kStbLocal, kStvDefault), Func("")});
     },
     Names{},
     [](const Reading& r) {
       // Having functions but no kernel gives an empty, non-null array; the next row, without any
       // function, gives null.
       EXPECT_NE(r.kernels, nullptr);
       EXPECT_EQ(r.data.func_symbol_num, 2u);
     }},
    {"no function symbol",
     [] {
       Symbol object = Func("object");
       object.type = kSttObject;
       return WithSymbols({object});
     },
     std::nullopt},
    {"empty symbol name table",
     [] {
       ElfImage image;
       uint32_t symtab = image.AddSymbols({Func("add")});
       // The symbol table's link is the index of its string table. With that table empty the
       // symbol is dropped but the reading goes on, unlike in the next row, where the table lies
       // outside the image.
       image.section(image.section(symtab).link).size = 0;
       return image.Build();
     },
     Names{}},
    {"symbol name table outside the image",
     [] {
       ElfImage image;
       uint32_t symtab = image.AddSymbols({Func("add")});
       // The offset is 2^64 - 3, so adding the 5 bytes of "\0add\0" wraps round to 2. A bounds
       // check that simply adds offset and size would accept it.
       image.section(image.section(symtab).link).offset = ~0ull - 2;
       return image.Build();
     },
     std::nullopt},
    {"st_name at the end of the names is an empty name",
     [] {
       Symbol at_end = Func("x");
       // An offset equal to the table size is still accepted and listed with an empty name, while
       // the unnamed symbol in the binding row is left out. One more, as in the next row, makes
       // the whole reading null.
       at_end.name_offset = 7;  // "\0add\0" and "x\0" make 7 bytes
       return WithSymbols({Func("add"), at_end});
     },
     Names{"add", ""}},
    {"st_name beyond the names fails the scan",
     [] {
       Symbol beyond = Func("x");
       beyond.name_offset = 8;
       return WithSymbols({Func("add"), beyond});
     },
     std::nullopt},
    {"sh_link equal to the section count",
     [] {
       ElfImage image;
       image.AddSymbols({Func("add")});
       Section bad = Text();
       // Five sections have indices 0 to 4, so 5 is the first invalid link. It sits on a section
       // that has nothing to do with the symbols, and still the whole image is refused.
       bad.link = 5;  // null, .strtab, .symtab, this one, .shstrtab
       image.Add(bad);
       return image.Build();
     },
     std::nullopt},
    {"section header table outside the image",
     [] {
       ElfImage image;
       image.AddSymbols({Func("add")});
       // The table would start at 2^64 - 64. Its four headers take 256 bytes, so the end wraps
       // round to 192, which looks like a place inside the image.
       image.shoff_override = ~0ull - 63;
       return image.Build();
     },
     std::nullopt},
    {"section name table outside the image",
     [] {
       ElfImage image;
       image.AddSymbols({Func("add")});
       // Section 1 is .strtab, put in the role of the section name table and given a size of 1
       // MiB, more than the image holds.
       image.shstrndx_override = 1;
       image.section(1).size = 1u << 20;
       return image.Build();
     },
     std::nullopt},
    {"no section name table",
     [] {
       ElfImage image;
       // Without names .dynstr cannot be recognized, so the shared object name stays null although
       // its dynamic entry is valid. The symbol table is still found, by its section type.
       image.with_section_names = false;
       image.Add(DynStr(std::string("\0lib.so\0", 8)));
       image.Add(DynamicSection({{14, 1}, {0, 0}}));
       image.AddSymbols({Func("add")});
       return image.Build();
     },
     Names{"add"}, [](const Reading& r) { EXPECT_EQ(r.data.soname, nullptr); }},
    {"section name index past the sections means no names",
     [] {
       ElfImage image;
       image.AddSymbols({Func("add")});
       image.shstrndx_override = 9;
       return image.Build();
     },
     Names{"add"}},
    {"section name index equal to the section count means no names",
     [] {
       ElfImage image;
       image.AddSymbols({Func("add")});
       // Four sections have indices 0 to 3, so 4 is the first index past them. Unlike an sh_link
       // that is too large, it costs only the names, not the reading.
       image.shstrndx_override = 4;  // null, .strtab, .symtab, .shstrtab
       return image.Build();
     },
     Names{"add"}, [](const Reading& r) { EXPECT_EQ(r.data.e_shnum, 4u); }},
    {"load_base 4096, then address 0 with size 4096 wraps",
     [] {
       ElfImage image;
       // This section sets load_base to 4096, and the next lies below it. Its end relative to the
       // base is 0 - 4096 + 4096 in 64-bit unsigned arithmetic: the start is 2^64 - 4096, and
       // adding the size gives 2^64, which does not fit. One byte less, in the next row, gives
       // 2^64 - 1 and is accepted.
       image.Add(Alloc(4096, 16));
       image.Add(Alloc(0, 4096));
       image.AddSymbols({Func("add")});
       return image.Build();
     },
     std::nullopt},
    {"load_base 4096, then address 0 with size 4095 reaches 2^64 - 1",
     [] {
       ElfImage image;
       image.Add(Alloc(4096, 16));
       image.Add(Alloc(0, 4095));
       image.AddSymbols({Func("add")});
       return image.Build();
     },
     Names{"add"},
     [](const Reading& r) {
       EXPECT_EQ(r.data.load_base, 4096u);
       EXPECT_EQ(r.data.load_size, ~0ull);
     }},
    {"a section at address 0 leaves load_base for a later one",
     [] {
       ElfImage image;
       // A load_base of 0 counts as not yet set, so the section at 0x2000 can still provide it.
       // Had the empty section at 0x3000 counted, the base would be 0x3000. The size reaches to
       // the end of the last section: 0x2100 + 0x20 - 0x2000 = 0x120.
       image.Add(Alloc(0, 64));
       image.Add(Alloc(0x3000, 0));  // empty: not counted
       image.Add(Alloc(0x2000, 0x10));
       image.Add(Alloc(0x2100, 0x20));
       image.AddSymbols({Func("add")});
       return image.Build();
     },
     Names{"add"},
     [](const Reading& r) {
       EXPECT_EQ(r.data.load_base, 0x2000u);
       EXPECT_EQ(r.data.load_size, 0x120u);
     }},
    {"shared object name from the later of two .dynstr",
     [] {
       ElfImage image;
       image.Add(DynStr(std::string("\0libfirst.so\0", 13)));
       // Tag 14 is DT_SONAME, and offset 1 is valid in both string tables, so the result tells
       // which was used. It is the second, although it comes after this section.
       image.Add(DynamicSection({{1, 7}, {14, 1}, {0, 0}}));
       image.Add(DynStr(std::string("\0libsecond.so\0", 14)));
       image.AddSymbols({Func("add")});
       return image.Build();
     },
     Names{"add"},
     [](const Reading& r) {
       ASSERT_NE(r.data.soname, nullptr);
       EXPECT_STREQ(r.data.soname, "libsecond.so");
       // The name is a pointer into the image, not a copy, so it is valid only as long as the
       // image is.
       EXPECT_GE(r.data.soname, r.image());
       EXPECT_LT(r.data.soname, r.image() + r.data.image_size);
     }},
    {"shared object name outside its table, or after DT_NULL, is not taken",
     [] {
       ElfImage image;
       image.Add(DynStr(std::string("\0lib.so\0", 8)));
       // Offset 20 lies outside either .dynstr. The other two dynamic sections use offset 1, but
       // the later .dynstr has no closing NUL, and in the last section the entry also comes after
       // DT_NULL.
       image.Add(DynamicSection({{14, 20}, {0, 0}}));
       image.AddSymbols({Func("add")});
       image.Add(DynStr(std::string("\0lib.so", 7)));  // unterminated
       image.Add(DynamicSection({{14, 1}}));
       Section after_null = DynamicSection({{0, 0}, {14, 1}});
       image.Add(after_null);
       return image.Build();
     },
     Names{"add"}, [](const Reading& r) { EXPECT_EQ(r.data.soname, nullptr); }},
    {"shared object name after DT_NULL is not taken",
     [] {
       ElfImage image;
       image.Add(DynStr(std::string("\0lib.so\0", 8)));
       // Here the string table is terminated and the offset valid, so only the position after
       // DT_NULL keeps the name from being taken.
       image.Add(DynamicSection({{1, 1}, {0, 0}, {14, 1}}));
       image.AddSymbols({Func("add")});
       return image.Build();
     },
     Names{"add"}, [](const Reading& r) { EXPECT_EQ(r.data.soname, nullptr); }},
    {"shared object name unterminated in the image's last bytes is not taken",
     [] { return WithDynstrAtTheEnd(std::string("\0lib.so", 7)); }, Names{"add"},
     [](const Reading& r) { EXPECT_EQ(r.data.soname, nullptr); }},
    {"shared object name ending in the image's last byte is taken",
     [] { return WithDynstrAtTheEnd(std::string("\0lib.so\0", 8)); }, Names{"add"},
     [](const Reading& r) {
       ASSERT_NE(r.data.soname, nullptr);
       EXPECT_STREQ(r.data.soname, "lib.so");
       // The name starts at offset 1 of the 8-byte table, so its six characters and the NUL end
       // exactly where the image ends.
       EXPECT_EQ(r.data.soname + 7, r.image() + r.data.image_size);
     }},
    {"dynamic section outside the image is skipped",
     [] {
       ElfImage image;
       image.Add(DynStr(std::string("\0lib.so\0", 8)));
       Section dynamic = DynamicSection({{14, 1}, {0, 0}});
       // A dynamic section that cannot be read costs only the shared object name; the kernels
       // still come back.
       dynamic.offset = ~0ull;
       image.Add(dynamic);
       image.AddSymbols({Func("add")});
       return image.Build();
     },
     Names{"add"}, [](const Reading& r) { EXPECT_EQ(r.data.soname, nullptr); }},
    {"symbol records are 24 bytes apart whatever sh_entsize says",
     [] {
       ElfImage image;
       uint32_t symtab = image.AddSymbols({Func("first"), Func("second")});
       // The entry size only sets the number of records. Stepping by 36 would put the second read
       // in the middle of "first".
       image.section(symtab).entsize = 36;  // 72 / 36: two records, the null one and first
       return image.Build();
     },
     Names{"first"}},
};

// GoogleTest finds this by argument lookup and shows the description for a failing row; without it
// the raw bytes of the Case would be printed.
void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

class ReaderCase : public testing::TestWithParam<Case> {};

TEST_P(ReaderCase, Reads) {
  const Case& c = GetParam();
  Reading reading(c.image());
  if (!c.kernels) {
    EXPECT_EQ(reading.kernels, nullptr);
    return;
  }
  ASSERT_NE(reading.kernels, nullptr);
  EXPECT_EQ(reading.names, *c.kernels);
  // The array has room for one entry per function symbol, so a larger kernel_num would mean writes
  // past its end.
  EXPECT_LE(reading.data.kernel_num, reading.data.func_symbol_num);
  if (c.more) c.more(reading);
}

INSTANTIATE_TEST_SUITE_P(Images, ReaderCase, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& param) {
                           std::string name;
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names, and they must be unique, so two descriptions may not differ in
                           // punctuation alone. The cast is needed because isalnum is undefined
                           // for negative char values.
                           for (const char* p = param.param.what; *p; ++p) {
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           }
                           return name;
                         });

TEST(Reader, NullOrShortImageLeavesRecordUntouched) {
  elf::rtElfData data{};
  // Nonzero marks, so that a record that was cleared can be told from one that was not touched.
  data.image_size = 100;
  data.load_base = 7;
  EXPECT_EQ(elf::ProcessObject(nullptr, &data), nullptr);
  EXPECT_EQ(data.image_size, 100u);
  EXPECT_EQ(data.load_base, 7u);
  EXPECT_EQ(data.image, nullptr);

  // Shorter than the header: rejected before a byte is read.
  std::vector<char> short_image(63, 0);
  data.image_size = short_image.size();
  EXPECT_EQ(elf::ProcessObject(short_image.data(), &data), nullptr);
  EXPECT_EQ(data.image, nullptr);
  EXPECT_EQ(data.section_headers, nullptr);
}

// A valid image cut to every shorter length. With the section header table at the end,
// every cut loses a header and must yield null; with the table first, a cut may spare
// everything the reader looks at, and then the full list must come back.
TEST(Reader, TruncatedImagesOfEveryLength) {
  for (bool headers_first : {false, true}) {
    ElfImage image;
    image.headers_first = headers_first;
    image.Add(DynStr(std::string("\0lib.so\0", 8)));
    image.Add(DynamicSection({{14, 1}, {0, 0}}));
    // The local "mul" in the middle must not turn up in any list, cut or whole.
    image.AddSymbols({Func("add"), Func("mul", kStbLocal, kStvDefault), Func("sub")});
    image.Add(Text());
    const std::vector<uint8_t> bytes = image.Build();
    const Names full{"add", "sub"};
    // Byte 60 is the low byte of e_shnum, enough for fewer than 256 sections. With seven sections
    // here, the header table ends at 64 + 64 * 7 = 512 when it comes first.
    const size_t headers_end = 64 + 64 * size_t{bytes[60]};
    {
      // The uncut image has to read completely first; otherwise the null results in the loop would
      // prove nothing.
      Reading whole(bytes);
      ASSERT_EQ(whole.names, full);
      ASSERT_NE(whole.data.soname, nullptr);
    }
    for (size_t length = 0; length < bytes.size(); ++length) {
      SCOPED_TRACE(testing::Message() << "headers first " << headers_first << ", length " << length
                                      << " of " << bytes.size());
      Reading cut(bytes, length);
      if (!headers_first || length < headers_end) {
        EXPECT_EQ(cut.kernels, nullptr);
      } else if (cut.kernels != nullptr) {
        EXPECT_EQ(cut.names, full);
      }
    }
  }
}

TEST(Reader, SymbolTableConversion) {
  struct Row {
    uint64_t offset, size, entsize;
    std::optional<unsigned long> count;  // nullopt: null result, count 0
  };
  // The count is size / entsize, and count * 24 may exceed the size by at most one byte. The
  // records must also lie inside the 64-byte image: offset 16 with 48 bytes ends exactly at 64,
  // while offset 24 would end at 72. The rows near 2^64 make the sums or products overflow; with
  // size 2^64 - 1 and entsize 1, for instance, the count times 24 no longer fits in 64 bits.
  const Row rows[] = {
      {0, 48, 24, 2ul},
      {0, 0, 24, std::nullopt},    // empty
      {0, 48, 0, std::nullopt},    // no entry size
      {0, 48, 49, std::nullopt},   // entry larger than the table
      {0, 48, 16, std::nullopt},   // 3 x 24 > 48 + 1
      {0, 23, 23, 1ul},            // 24 = 23 + 1: one full record read
      {0, 46, 23, std::nullopt},   // 2 x 24 > 46 + 1
      {0, 48, 32, 1ul},            // one record at stride 24
      {24, 48, 24, std::nullopt},  // past the end of the 64-byte image
      {16, 48, 24, 2ul},
      {~0ull - 47, 48, 24, std::nullopt},
      {0, ~0ull, 1, std::nullopt},
      {48, ~0ull, ~0ull, std::nullopt},  // one record, but not all of it in the image
  };
  std::vector<char> image(64, 0);
  image[8] = 0x11;   // st_value of the first record
  image[24] = 0x05;  // st_name of the second record
  image[28] = 0x12;  // st_info of the second record
  // Conversion needs only the image and its size from the record, so no ProcessObject call comes
  // first and the image needs no ELF header.
  elf::rtElfData data{};
  data.image = image.data();
  data.image_size = image.size();
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.offset << " " << row.size << " " << row.entsize);
    elf::Elf_Internal_Shdr section{};
    section.sh_type = kShtSymtab;
    section.sh_offset = row.offset;
    section.sh_size = row.size;
    section.sh_entsize = row.entsize;
    // Neither 0 nor any expected count, so the check for 0 below proves that a failed conversion
    // writes the count.
    unsigned long count = 99;
    elf::Elf_Sym_Entry* symbols = elf::Get64bitElfSymbols(&data, &section, &count);
    if (!row.count) {
      EXPECT_EQ(symbols, nullptr);
      EXPECT_EQ(count, 0ul);
      continue;
    }
    ASSERT_NE(symbols, nullptr);
    EXPECT_EQ(count, *row.count);
    // The planted bytes line up with the records only when the table starts at offset 0.
    if (row.offset == 0) {
      EXPECT_EQ(symbols[0].st_value, 0x11u);
      if (count > 1) {
        EXPECT_EQ(symbols[1].st_name, 5u);
        EXPECT_EQ(symbols[1].st_info, 0x12u);
      }
    }
    // The converted table belongs to the caller and was allocated as an array.
    delete[] symbols;
  }

  elf::Elf_Internal_Shdr section{};
  section.sh_size = 48;
  section.sh_entsize = 24;
  unsigned long count = 99;
  // With a null record or section the count is not written and keeps its 99, whereas a table that
  // fails conversion sets it to 0. The size and entry size are those of the first row, which
  // converts.
  EXPECT_EQ(elf::Get64bitElfSymbols(nullptr, &section, &count), nullptr);
  EXPECT_EQ(elf::Get64bitElfSymbols(&data, nullptr, &count), nullptr);
  EXPECT_EQ(count, 99ul);
  EXPECT_EQ(elf::Get64bitElfSymbols(&data, &section, nullptr), nullptr);
}

}  // namespace
}  // namespace test
}  // namespace tuskel
