// Loads the benchmark's ELF image named by the last command-line argument.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace tuskel {
namespace bench {

inline std::vector<char> LoadImage(const char* path) {
  std::vector<char> image;
  FILE* f = fopen(path, "rb");
  if (f == nullptr) {
    fprintf(stderr, "cannot open %s\n", path);
    exit(2);
  }
  char chunk[1 << 16];
  size_t n = 0;
  while ((n = fread(chunk, 1, sizeof(chunk), f)) > 0) image.insert(image.end(), chunk, chunk + n);
  fclose(f);
  return image;
}

}  // namespace bench
}  // namespace tuskel
