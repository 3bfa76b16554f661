// One process's manifest file (utils/run_layout.h): opened once, beside the process's
// other files, when the first of them is written; then every line goes out with one write
// on a descriptor opened for appending, so that the lines of several threads never mix
// and a killed process leaves a file that ends at a whole line.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace tuskel {

class Manifest {
 public:
  Manifest() = default;
  ~Manifest();
  Manifest(const Manifest&) = delete;
  Manifest& operator=(const Manifest&) = delete;

  // Opens the file `name` in `directory` and writes its first line, unless the manifest is
  // open already or could not be opened once in this process (that failure is one
  // WARNING). The file must not exist yet: its name is this process's alone.
  void Open(const std::string& directory, const std::string& name, const std::string& first_line);
  bool is_open() const { return fd_.load(std::memory_order_acquire) >= 0; }
  // One whole line, or nothing while the manifest is not open.
  void Write(const std::string& line);

  // The launches the collector saw and those the filters left out, counted with the
  // manifest on: the index of the launch seen now.
  uint64_t SeeLaunch() { return seen_.fetch_add(1, std::memory_order_relaxed); }
  void CountFiltered() { filtered_.fetch_add(1, std::memory_order_relaxed); }
  uint64_t seen() const { return seen_.load(std::memory_order_relaxed); }
  uint64_t filtered() const { return filtered_.load(std::memory_order_relaxed); }

  // fork: the prepare handler holds the opening's lock across it. The child is another
  // process, with a manifest of its own: it lets go of its copy of the parent's descriptor
  // and counts its launches from 0.
  void LockForFork() { mutex_.lock(); }
  void UnlockAfterFork() { mutex_.unlock(); }
  void ForgetAfterFork();

 private:
  std::mutex mutex_;  // the opening
  std::atomic<int> fd_{-1};
  bool failed_ = false;
  std::atomic<bool> write_failed_{false};
  std::atomic<uint64_t> seen_{0};
  std::atomic<uint64_t> filtered_{0};
};

}  // namespace tuskel
