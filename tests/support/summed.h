// What the summed mode and the manifest leave in a data directory, read back for the
// tests: a counter file's non-zero words, and a process's manifest lines.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tests/support/json.h"

namespace tuskel {
namespace test {

// Every non-zero 64-bit little-endian word of a file, by its byte offset: the holes of a
// sparse file are skipped, every byte of its data is read, so two files compare counter
// by counter over their whole length.
std::map<uint64_t, uint64_t> NonZeroWords(const std::string& path);

// The word-wise sums (wrapping at 2^64) of several files' non-zero words.
std::map<uint64_t, uint64_t> SummedWords(const std::vector<std::string>& paths);

// The manifests in dir ("manifest-*.jsonl"), as full paths, sorted.
std::vector<std::string> Manifests(const std::string& dir);
// The manifest's lines, each parsed; a line that is not whole JSON fails the test.
std::vector<Json> ManifestLines(const std::string& path);

}  // namespace test
}  // namespace tuskel
