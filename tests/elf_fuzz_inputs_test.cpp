// Every seed and every kept fuzz finding, read once in the unit test build as well, so
// that a finding that was fixed stays fixed in every configuration.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "elf/elf.h"
#include "tests/support/elf_builder.h"

namespace tuskel {
namespace test {
namespace {

namespace fs = std::filesystem;

// A directory that does not exist counts as empty, so the caller decides whether that is an error.
// Hidden files are left out.
std::vector<std::string> InputFiles(const std::string& dir) {
  std::vector<std::string> files;
  if (!fs::is_directory(dir)) return files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.is_regular_file() && entry.path().filename().string()[0] != '.') {
      files.push_back(entry.path());
    }
  }
  return files;
}

void ExpectSoundReading(const std::string& path) {
  SCOPED_TRACE(path);
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> bytes(std::istreambuf_iterator<char>(in), {});
  Reading reading(bytes);
  // The soname is a pointer into the image, so it must lie within the image's bytes.
  if (reading.data.soname != nullptr) {
    EXPECT_GE(reading.data.soname, reading.image());
    EXPECT_LT(reading.data.soname, reading.image() + bytes.size());
  }
  if (reading.kernels == nullptr) return;
  EXPECT_LE(reading.data.kernel_num, reading.data.func_symbol_num);
  for (uint32_t i = 0; i < reading.data.func_symbol_num; ++i) {
    // The array has one slot per function symbol, and slots after the last kernel are checked too.
    // strnlen stops at the field's size, so a name without a terminator fails the check instead of
    // being read past its end.
    EXPECT_LT(strnlen(reading.kernels[i].name, sizeof(reading.kernels[i].name)), 254u);
  }
}

TEST(FuzzInputs, SeedsAndFindingsReadSoundly) {
  // The build passes two directories joined by a colon, seeds first. Seeds must exist, so a wrong
  // path fails the test; there may be no findings.
  std::stringstream dirs(TUSKEL_FUZZ_INPUT_DIRS);
  std::string corpus, regressions;
  std::getline(dirs, corpus, ':');
  std::getline(dirs, regressions, ':');

  std::vector<std::string> seeds = InputFiles(corpus);
  ASSERT_FALSE(seeds.empty()) << corpus;
  for (const std::string& seed : seeds) {
    ExpectSoundReading(seed);
  }
  for (const std::string& finding : InputFiles(regressions)) ExpectSoundReading(finding);
}

}  // namespace
}  // namespace test
}  // namespace tuskel
