// Hand-made data directories for the tools' tests: result files with chosen counters,
// written sparse (the counters' words on disk, the rest holes) or whole (every byte
// written), and the run of a tuskel subcommand.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace tuskel {
namespace test {

constexpr uint64_t kResultBytes = 16777216;

enum class Layout { kSparse, kWhole };

// Counters by index; 8-byte little-endian words.
using Counters = std::map<uint64_t, uint64_t>;

inline void WriteResult(const std::filesystem::path& path, const Counters& words,
                        Layout layout = Layout::kSparse) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create " + path.string());
  auto put = [fd, &path](const void* data, size_t size, uint64_t offset) {
    if (pwrite(fd, data, size, static_cast<off_t>(offset)) != static_cast<ssize_t>(size)) {
      throw std::runtime_error("cannot write " + path.string());
    }
  };
  if (layout == Layout::kWhole) {
    const std::vector<char> zeros(1 << 20, 0);
    for (uint64_t at = 0; at < kResultBytes; at += zeros.size())
      put(zeros.data(), zeros.size(), at);
  }
  for (const auto& [index, value] : words) {
    unsigned char bytes[8];
    for (int b = 0; b < 8; ++b) bytes[b] = static_cast<unsigned char>(value >> (8 * b));
    put(bytes, sizeof(bytes), index * 8);
  }
  // The holes up to the buffer's size.
  if (ftruncate(fd, static_cast<off_t>(kResultBytes)) != 0) {
    throw std::runtime_error("cannot size " + path.string());
  }
  close(fd);
}

// Bytes the file takes on disk.
inline uint64_t AllocatedBytes(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_blocks) * 512 : 0;
}

inline void WriteText(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The text's lines, each as its blank-separated words: table rows whatever their spacing.
inline std::vector<std::vector<std::string>> WordRows(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  for (const auto& line : SplitLines(text)) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string word; in >> word;) words.push_back(word);
    rows.push_back(words);
  }
  return rows;
}

inline RunResult Tuskel(const std::string& command, std::vector<std::string> args,
                        const std::string& cwd = "") {
  args.insert(args.begin(), {BinPath("tuskel"), command});
  return Run(args, {{}, cwd, ""});
}

}  // namespace test
}  // namespace tuskel
