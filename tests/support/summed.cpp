/*
 * Reads counter files and manifests back from a data directory. Counter files become maps from
 * byte offset to non-zero word, which SummedWords adds up across files. Manifests are picked by
 * file name and parsed line by line, with unreadable lines reported as test failures.
 */
#include "tests/support/summed.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "tests/support/process.h"
#include "utils/run_layout.h"

namespace tuskel {
namespace test {

std::map<uint64_t, uint64_t> NonZeroWords(const std::string& path) {
  std::map<uint64_t, uint64_t> words;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    ADD_FAILURE() << "cannot open " << path;
    return words;
  }
  std::vector<unsigned char> chunk(1 << 20);
  off_t at = 0;
  for (;;) {
    // Jumps from one stretch of data to the next; the end of the file counts as a hole, so the
    // last stretch is bounded too.
    const off_t data = lseek(fd, at, SEEK_DATA);
    if (data < 0) break;  // ENXIO: no data from here on
    const off_t hole = lseek(fd, data, SEEK_HOLE);
    // Rounds down to a word boundary, as data may be reported from any byte: 4099 becomes 4096.
    for (off_t from = data - data % 8; from < hole;) {
      const ssize_t n = pread(fd, chunk.data(), chunk.size(), from);
      if (n <= 0) break;
      for (ssize_t i = 0; i + 8 <= n; i += 8) {
        uint64_t word = 0;
        // Starts at the highest byte, so the bytes 01 02 followed by zeros give 513 on any host.
        for (int b = 7; b >= 0; --b) word = (word << 8) | chunk[static_cast<size_t>(i + b)];
        // A read may run past the hole into later data; assigning by offset makes meeting a word
        // twice harmless.
        if (word != 0) words[static_cast<uint64_t>(from + i)] = word;
      }
      from += n - n % 8;
    }
    at = hole;
  }
  close(fd);
  return words;
}

std::map<uint64_t, uint64_t> SummedWords(const std::vector<std::string>& paths) {
  std::map<uint64_t, uint64_t> sums;
  for (const std::string& path : paths) {
    for (const auto& [offset, word] : NonZeroWords(path)) sums[offset] += word;
  }
  // A sum can wrap to zero, as 2^64-1 plus 1 does, and is then dropped to match the files' maps.
  for (auto it = sums.begin(); it != sums.end();) it = it->second == 0 ? sums.erase(it) : ++it;
  return sums;
}

std::vector<std::string> Manifests(const std::string& dir) {
  std::vector<std::string> paths;
  for (const std::string& name : Entries(dir)) {
    if (run_layout::ParseManifestFileName(name)) paths.push_back(dir + "/" + name);
  }
  return paths;
}

std::vector<Json> ManifestLines(const std::string& path) {
  std::vector<Json> lines;
  const std::string text = ReadFileText(path);
  EXPECT_TRUE(text.empty() || text.back() == '\n') << path << " ends inside a line";
  for (const std::string& line : SplitLines(text)) {
    // A line that fails to parse is left out, so the result can be shorter than the file.
    try {
      lines.push_back(JsonParser::Parse(line));
    } catch (const std::exception& error) {
      ADD_FAILURE() << path << ": " << error.what() << ": " << line;
    }
  }
  return lines;
}

}  // namespace test
}  // namespace tuskel
