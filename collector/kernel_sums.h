// The summed mode's running sums of a process: per kernel name, one counter buffer's worth
// of unsigned 64-bit words in host memory, into which every synchronisation adds the
// shared buffers it copied back, and from which the kernel's summed file is written whole.
// Each kernel has a lock of its own, held while its sums change and its file is written,
// so the file always holds every sum added before it, and dumps of different kernels go
// on side by side.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "collector/launch_details.h"

namespace tuskel {

class KernelSums {
 public:
  static constexpr size_t kWords = 16777216 / sizeof(uint64_t);

  struct Sum {
    std::mutex mutex;
    uint64_t* words = nullptr;  // kWords, zero where nothing was added; null until needed
    uint64_t launches = 0;      // the launches summed so far
    bool has_first = false;
    LaunchDetails first;  // the first launch summed, by launch index
    const void* first_stream = nullptr;
    bool file_written = false;  // its summed file, by this process
    ~Sum();
  };

  // A kernel's sums, locked for as long as this lives.
  class Locked {
   public:
    Locked(Sum& sum) : sum_(sum), lock_(sum.mutex) {}
    // Adds the copied-back buffer's words (wrapping at 2^64) and its launches; false
    // after a WARNING when no host memory could be had for the sums.
    bool Add(const uint64_t* buffer, uint64_t launches, const LaunchDetails& first,
             const void* stream);
    void MarkWritten() { sum_.file_written = true; }
    const Sum& sum() const { return sum_; }

   private:
    Sum& sum_;
    std::unique_lock<std::mutex> lock_;
  };
  Locked Lock(std::string_view kernel);

  // fork: the prepare handler holds every lock across it; the child, another process,
  // starts from no sums (ForgetAfterFork, with the locks still held).
  void LockForFork();
  void UnlockAfterFork();
  void ForgetAfterFork() noexcept;

 private:
  std::mutex map_mutex_;
  std::map<std::string, std::unique_ptr<Sum>, std::less<>> sums_;
};

}  // namespace tuskel
