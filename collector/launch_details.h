// What the manifest tells of a recorded launch besides its name, number, stream and
// buffer: kept only while the manifest is on, so that the launch path of a process
// without it records nothing more than before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

// The application's launch as the collector saw it.
struct LaunchDetails {
  uint64_t index = 0;            // among every launch the collector saw in the process, from 0
  uint64_t time_ns = 0;          // host time of the launch, ns since the epoch
  const void* stub = nullptr;    // the stub function of a launch by stub, else null
  const void* handle = nullptr;  // the binary handle of a launch by handle, else null
  uint64_t tiling_key = 0;       // of a launch by handle
  uint32_t block_dim = 0;
};

// The details of the launches now recorded, each under a small id that the recorded
// launch carries (0: none). Keep and Release run under the registry's lock; Find reads
// without it, by whoever holds the launch that names the id: an entry never moves, and
// the lock that handed the launch over orders its writing before the reading.
class LaunchDetailsStore {
 public:
  LaunchDetailsStore() = default;
  ~LaunchDetailsStore();
  LaunchDetailsStore(const LaunchDetailsStore&) = delete;
  LaunchDetailsStore& operator=(const LaunchDetailsStore&) = delete;

  // An id for a copy of the details, or 0 when no more can be kept (the launch then
  // goes without them). May allocate: once per kChunkEntries ids in use at once.
  uint32_t Keep(const LaunchDetails& details);
  void Release(uint32_t id) noexcept;
  const LaunchDetails* Find(uint32_t id) const;
  // The child of a fork: every id is free again (the parent's launches are forgotten).
  void ReleaseAll() noexcept;

 private:
  static constexpr size_t kChunkEntries = 4096;
  static constexpr size_t kChunks = 16384;  // 64 M launches with details at once
  struct Entry {
    LaunchDetails details;
    uint32_t next_free = 0;
  };
  Entry& At(uint32_t id) const {
    return chunks_[(id - 1) / kChunkEntries][(id - 1) % kChunkEntries];
  }

  std::unique_ptr<std::unique_ptr<Entry[]>[]> chunks_;  // made at the first Keep
  uint32_t used_ = 0;                                   // ids 1..used_ have been handed out once
  uint32_t free_head_ = 0;                              // released ids, linked through next_free
};
