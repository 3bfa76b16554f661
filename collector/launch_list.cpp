/*
 * Makes, chains and frees the blocks behind LaunchList. push_back allocates when the last block is
 * full; a caller that must not allocate makes the block with NewBlock beforehand, then uses
 * AddBlock and AppendInRoom.
 */
#include "collector/launch_list.h"

#include <type_traits>

#include "utils/result_file.h"

std::string RecordedLaunch::EntryName() const {
  return tuskel::result_file::EntryName(kernel, number);
}

LaunchList::BlockPtr LaunchList::NewBlock(size_t capacity) {
  // Deleting a block runs no entry destructors, so entries must not own anything.
  static_assert(std::is_trivially_destructible<value_type>::value, "entries need no destruction");
  const size_t bytes = sizeof(Block) + capacity * sizeof(value_type);
  void* memory = ::operator new(bytes);
  // One byte per page, from the end, so that the heap's fresh pages are there before the
  // lock is taken; the entries themselves are constructed as they are appended.
  constexpr size_t kPage = 4096;
  volatile unsigned char* bytes_of = static_cast<unsigned char*>(memory);
  // For 5000 bytes this writes bytes 4999 and 903. A first page missed by the steps is written by
  // the header's construction below.
  for (size_t at = bytes; at > 0; at = at > kPage ? at - kPage : 0) bytes_of[at - 1] = 0;
  return BlockPtr(new (memory) Block(capacity));
}

LaunchList::LaunchList(std::initializer_list<value_type> entries) {
  for (const value_type& entry : entries) push_back(entry);
}

// The copy gets blocks of its own, but its names and buffers still point to the same memory.
LaunchList::LaunchList(const LaunchList& other) {
  for (const value_type& entry : other) push_back(entry);
}

LaunchList::~LaunchList() {
  while (head_ != nullptr) {
    Block* next = head_->next_;
    delete head_;
    head_ = next;
  }
}

void LaunchList::AddBlock(BlockPtr block) noexcept {
  Block* added = block.release();
  if (tail_ == nullptr) {
    head_ = added;
  } else {
    tail_->next_ = added;
  }
  tail_ = added;
}

void LaunchList::push_back(const value_type& launch) {
  if (!has_room()) AddBlock(NewBlock(next_block_entries()));
  AppendInRoom(launch);
}

// Compares entries, not block boundaries. Equal sizes let the loop check only one end.
bool LaunchList::operator==(const LaunchList& o) const {
  if (size_ != o.size_) return false;
  const_iterator a = begin();
  const_iterator b = o.begin();
  for (; a != end(); ++a, ++b) {
    if (*a != *b) return false;
  }
  return true;
}
