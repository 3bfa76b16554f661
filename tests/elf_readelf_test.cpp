// The reader against binutils: for objects, executables and shared objects compiled here
// and for real objects of the machine, the kernel list equals the one derived from
// `readelf -Ws --wide` by the same rules.

#include "elf/elf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/elf_builder.h"
#include "tests/support/process.h"

namespace tuskel {
namespace test {
namespace {

namespace fs = std::filesystem;

struct Kernel {
  std::string name;
  uint32_t value;
  uint32_t size;
  bool operator==(const Kernel& o) const {
    return name == o.name && value == o.value && size == o.size;
  }
};

// Lets googletest print a differing kernel as name@value+size, with the value in hex as in
// readelf's table.
std::ostream& operator<<(std::ostream& os, const Kernel& k) {
  return os << k.name << "@" << std::hex << k.value << "+" << std::dec << k.size;
}

std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The kernels of the first ".symtab" that readelf lists: FUNC, GLOBAL, not HIDDEN, named,
// shorter than 255 bytes (one of 254 keeps its first 253). nullopt when there is no such
// table or it holds no FUNC symbol, which is when the reader yields null.
std::optional<std::vector<Kernel>> FromReadelf(const std::string& path) {
  RunResult r = test::Run({"readelf", "-Ws", "--wide", path});
  EXPECT_TRUE(r.Exited(0)) << r.err;
  std::istringstream lines(r.out);
  std::string line;
  bool in_symtab = false;
  bool seen_symtab = false;
  bool any_function = false;
  std::vector<Kernel> kernels;
  while (std::getline(lines, line)) {
    // Each table starts with such a title. Tables before .symtab, such as .dynsym, are skipped,
    // and the first title after .symtab ends the reading.
    if (line.rfind("Symbol table '", 0) == 0) {
      if (seen_symtab) break;
      in_symtab = line.rfind("Symbol table '.symtab'", 0) == 0;
      seen_symtab = in_symtab;
      continue;
    }
    if (!in_symtab) continue;
    std::istringstream fields(line);
    std::string num, value, size, type, bind, vis, ndx;
    // Drops blank and short lines. The row of column titles gets through, as "Num:" also ends in a
    // colon, but falls out below because its type column is not FUNC.
    if (!(fields >> num >> value >> size >> type >> bind >> vis) || num.back() != ':') continue;
    // Visibility may carry a bracketed note on some targets.
    fields >> ndx;
    // The note may contain spaces, so words are read until one ends in "]". The word after that is
    // the section index.
    while (!ndx.empty() && ndx[0] == '[') {
      while (ndx.back() != ']' && fields >> ndx) {
      }
      fields >> ndx;
    }
    std::string name;
    fields >> std::ws;
    // The name is the rest of the line, so one that contains spaces stays whole.
    std::getline(fields, name);
    if (type != "FUNC") continue;
    // Set before the filters: a table with only static functions gives an empty list, not nullopt.
    any_function = true;
    if (bind != "GLOBAL" || vis == "HIDDEN" || name.empty() || name.size() >= 255) continue;
    if (name.size() == 254) name.resize(253);
    // The value is hex without a prefix, hence base 16, and keeps its low 32 bits: 100000010
    // becomes 0x10. The size is decimal or, when large, hex with 0x, which base 0 tells apart.
    kernels.push_back({name, static_cast<uint32_t>(std::strtoull(value.c_str(), nullptr, 16)),
                       static_cast<uint32_t>(std::strtoull(size.c_str(), nullptr, 0))});
  }
  if (!seen_symtab || !any_function) return std::nullopt;
  return kernels;
}

struct FileReading {
  std::optional<std::vector<Kernel>> kernels;
  std::string soname;
};

// Copies names and soname into strings, since what the reading points to ends with this function.
FileReading FromReader(const std::string& path) {
  Reading reading(ReadBytes(path));
  FileReading result;
  if (reading.data.soname != nullptr) result.soname = reading.data.soname;
  if (reading.kernels == nullptr) return result;
  // Makes an empty list first, so that a table without kernels differs from a null result.
  result.kernels.emplace();
  for (uint32_t i = 0; i < reading.data.kernel_num; ++i) {
    const elf::rtElfKernel& k = reading.kernels[i];
    result.kernels->push_back({k.name, k.value, k.size});
  }
  return result;
}

void ExpectAgrees(const std::string& path) {
  SCOPED_TRACE(path);
  std::optional<std::vector<Kernel>> expected = FromReadelf(path);
  FileReading got = FromReader(path);
  // Has to stop here on a difference, because the lists are dereferenced next.
  ASSERT_EQ(got.kernels.has_value(), expected.has_value());
  if (expected) {
    EXPECT_EQ(*got.kernels, *expected);
  }
}

// The length includes the letter and must be at least 1, since length - 1 is unsigned.
std::string Name(char letter, size_t length) {
  return std::string(1, letter) + std::string(length - 1, '_');
}

class ReadelfAgreement : public testing::Test {
 protected:
  void SetUp() override {
    std::ofstream c(Source());
    c << "#include <stdio.h>\n"
         "int global_one(void) { return 1; }\n"
         "static int static_one(void) { return 2; }\n"
         "__attribute__((weak)) int weak_one(void) { return 3; }\n"
         "__attribute__((visibility(\"hidden\"))) int hidden_one(void) { return 4; }\n"
         "__attribute__((visibility(\"protected\"))) int protected_one(void) { return 5; }\n"
         "__attribute__((visibility(\"internal\"))) int internal_one(void) { return 6; }\n"
         "int data_one = 7;\n";
    // sum calls the static functions, so the compiler has no reason to drop them as unused and the
    // table really holds local functions.
    std::string calls = "static_one() + weak_one() + hidden_one() + protected_one()";
    // The lengths lie on both sides of the limits: 253 is kept whole, 254 is cut, and 255 and
    // above are left out. Each length comes as a global and a static function.
    for (size_t length : {200, 253, 254, 255, 256, 300}) {
      for (const char* storage : {"", "static "}) {
        std::string name = Name(*storage ? 's' : 'g', length);
        c << storage << "int " << name << "(void) { return " << length << "; }\n";
        calls += " + " + name + "()";
      }
    }
    c << "int sum(void) { return " << calls
      << " + internal_one(); }\n"
         "int main(void) { puts(\"x\"); return sum() + data_one; }\n";
  }

  std::string Source() const { return dir_.path() + "/kernels.c"; }
  std::string Out(const std::string& name) const { return dir_.path() + "/" + name; }

  // A failed assertion leaves only this helper, not the test that called it.
  void Compile(const std::vector<std::string>& argv) {
    RunResult r = test::Run(argv);
    ASSERT_TRUE(r.Exited(0)) << r.err;
  }

  TempDir dir_;
};

TEST_F(ReadelfAgreement, CompiledObjectExecutableAndSharedObject) {
  Compile({TUSKEL_TEST_C_COMPILER, "-c", "-O0", Source(), "-o", Out("kernels.o")});
  Compile({TUSKEL_TEST_C_COMPILER, "-O0", Source(), "-o", Out("kernels")});
  Compile({TUSKEL_TEST_C_COMPILER, "-O0", "-shared", "-fPIC", "-Wl,-soname,libtuskel-kernels.so.1",
           Source(), "-o", Out("libkernels.so")});
  for (const char* name : {"kernels.o", "kernels", "libkernels.so"}) ExpectAgrees(Out(name));

  // The rules cut something in every direction, so the agreement above is not empty.
  FileReading object = FromReader(Out("kernels.o"));
  ASSERT_TRUE(object.kernels.has_value());
  std::vector<std::string> names;
  for (const Kernel& k : *object.kernels) names.push_back(k.name);
  // Internal visibility is the compiler's to bind: GCC keeps such a function global,
  // clang makes it local. The reader follows the binding either way, as readelf shows.
  std::vector<std::string> expected = {
      "global_one", "protected_one", Name('g', 200), Name('g', 253), Name('g', 254).substr(0, 253),
      "sum",        "main"};
  std::optional<std::vector<Kernel>> listed = FromReadelf(Out("kernels.o"));
  ASSERT_TRUE(listed.has_value());
  if (std::any_of(listed->begin(), listed->end(),
                  [](const Kernel& k) { return k.name == "internal_one"; })) {
    expected.insert(expected.begin() + 2, "internal_one");
  }
  EXPECT_EQ(names, expected);

  EXPECT_EQ(FromReader(Out("libkernels.so")).soname, "libtuskel-kernels.so.1");
  EXPECT_EQ(FromReader(Out("kernels")).soname, "");

  // A stripped executable keeps only its dynamic symbols: readelf shows no .symtab and
  // the reader yields null.
  Compile({TUSKEL_TEST_C_COMPILER, "-O0", "-s", Source(), "-o", Out("stripped")});
  ExpectAgrees(Out("stripped"));
  EXPECT_FALSE(FromReader(Out("stripped")).kernels.has_value());
}

TEST_F(ReadelfAgreement, RealObjectsOfTheMachine) {
  std::vector<std::string> files;
  for (const char* path : {"/usr/lib/x86_64-linux-gnu/crt1.o", "/usr/lib/x86_64-linux-gnu/crti.o",
                           "/usr/lib/x86_64-linux-gnu/Scrt1.o", "/proc/self/exe"}) {
    // The path is resolved here because /proc/self/exe, opened by readelf, would name readelf
    // itself.
    if (fs::exists(path)) files.push_back(fs::canonical(path).string());
  }
  // Archive members: C objects, and a large C++ object with names over 255 bytes.
  for (const char* archive :
       {"/usr/lib/x86_64-linux-gnu/libc_nonshared.a", "/usr/lib/x86_64-linux-gnu/libgtest.a"}) {
    if (!fs::exists(archive)) continue;
    // One directory for each archive, so members with the same name do not overwrite each other.
    std::string members = Out(fs::path(archive).stem().string());
    fs::create_directory(members);
    // ar extracts into its working directory, so it runs in the members directory and needs the
    // archive's absolute path.
    RunResult r = test::Run({"ar", "x", fs::absolute(archive).string()}, {{}, members, ""});
    ASSERT_TRUE(r.Exited(0)) << r.err;
    for (const auto& entry : fs::directory_iterator(members)) files.push_back(entry.path());
  }
  ASSERT_GE(files.size(), 3u) << "no objects found on this machine";
  size_t with_kernels = 0;
  for (const std::string& path : files) {
    ExpectAgrees(path);
    std::optional<std::vector<Kernel>> got = FromReader(path).kernels;
    if (got && !got->empty()) ++with_kernels;
  }
  // Two empty results also agree, so some files must really have yielded kernels.
  EXPECT_GE(with_kernels, 2u);
}

}  // namespace
}  // namespace test
}  // namespace tuskel
