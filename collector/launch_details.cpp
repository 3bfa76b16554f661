/*
 * Hands out ids from 1, taking the latest released first and otherwise the next unused one, in
 * chunks allocated as they are reached.
 */
#include "collector/launch_details.h"

LaunchDetailsStore::~LaunchDetailsStore() = default;

uint32_t LaunchDetailsStore::Keep(const LaunchDetails& details) {
  uint32_t id = free_head_;
  if (id != 0) {
    free_head_ = At(id).next_free;
  } else {
    if (used_ == kChunks * kChunkEntries) return 0;
    if (chunks_ == nullptr) chunks_.reset(new std::unique_ptr<Entry[]>[kChunks]);
    // With 4096 ids used, the next is 4097, which At finds as entry 0 of chunk 1.
    std::unique_ptr<Entry[]>& chunk = chunks_[used_ / kChunkEntries];
    if (chunk == nullptr) chunk.reset(new Entry[kChunkEntries]);
    id = ++used_;
  }
  At(id).details = details;
  return id;
}

void LaunchDetailsStore::Release(uint32_t id) noexcept {
  if (id == 0) return;
  At(id).next_free = free_head_;
  free_head_ = id;
}

const LaunchDetails* LaunchDetailsStore::Find(uint32_t id) const {
  return id == 0 ? nullptr : &At(id).details;
}

void LaunchDetailsStore::ReleaseAll() noexcept {
  // The chunks stay allocated, and Keep fills them again.
  used_ = 0;
  free_head_ = 0;
}
