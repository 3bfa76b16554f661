/*
 * Adds copied-back counter buffers into totals per kernel: Lock finds or makes a kernel's entry
 * and returns it locked, and Add then changes it.
 */
#include "collector/kernel_sums.h"

#include <cstdlib>

#include "collector/log.h"

namespace tuskel {

KernelSums::Sum::~Sum() { free(words); }

bool KernelSums::Locked::Add(const uint64_t* buffer, uint64_t launches, const LaunchDetails& first,
                             const void* stream) {
  if (sum_.words == nullptr) {
    // Zeroed pages that only the words added to are ever written.
    sum_.words = static_cast<uint64_t*>(calloc(kWords, sizeof(uint64_t)));
    if (sum_.words == nullptr) {
      LOG_WARNING("Host memory for the sums of %llu launches could not be had\n",
                  static_cast<unsigned long long>(launches));
      return false;
    }
  }
  uint64_t* const words = sum_.words;
  for (size_t i = 0; i < kWords; ++i) {
    if (buffer[i] != 0) words[i] += buffer[i];
  }
  sum_.launches += launches;
  // Records may come out of launch order: with index 7 kept, a later 3 replaces it and a 9 does
  // not.
  if (!sum_.has_first || first.index < sum_.first.index) {
    sum_.has_first = true;
    sum_.first = first;
    sum_.first_stream = stream;
  }
  return true;
}

KernelSums::Locked KernelSums::Lock(std::string_view kernel) {
  Sum* sum = nullptr;
  {
    std::lock_guard<std::mutex> lock(map_mutex_);
    auto it = sums_.find(kernel);
    if (it == sums_.end()) it = sums_.emplace(std::string(kernel), std::make_unique<Sum>()).first;
    sum = it->second.get();
  }
  // Waits without the map lock, so a busy kernel does not hold up lookups here; entries are never
  // erased, so the reference stays valid.
  return Locked(*sum);
}

void KernelSums::LockForFork() {
  // Keeping the map lock stops entries from being added, so UnlockAfterFork unlocks exactly the
  // mutexes locked here.
  map_mutex_.lock();
  for (auto& entry : sums_) entry.second->mutex.lock();
}

void KernelSums::UnlockAfterFork() {
  for (auto& entry : sums_) entry.second->mutex.unlock();
  map_mutex_.unlock();
}

// With every lock held by LockForFork.
void KernelSums::ForgetAfterFork() noexcept {
  // The entries stay, because UnlockAfterFork must still unlock their mutexes.
  for (auto& entry : sums_) {
    Sum& sum = *entry.second;
    free(sum.words);
    sum.words = nullptr;
    sum.launches = 0;
    sum.has_first = false;
    sum.file_written = false;
  }
}

}  // namespace tuskel
