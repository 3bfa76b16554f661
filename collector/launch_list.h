// The launches recorded on one stream, in recording order: pairs of entry name and device
// buffer, kept in blocks of a fixed number of entries. Appending never moves or copies
// the entries already there, however many are pending, and the block an append needs can
// be made beforehand, outside the collector's lock.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <utility>

class LaunchList {
 public:
  using value_type = std::pair<std::string, void*>;
  static constexpr size_t kBlockEntries = 256;

  // Room for kBlockEntries entries, constructed one by one as they are appended.
  class Block {
   public:
    Block() = default;
    ~Block();
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;

   private:
    friend class LaunchList;
    value_type* at(size_t i) {
      return std::launder(reinterpret_cast<value_type*>(slots_ + i * sizeof(value_type)));
    }
    Block* next_ = nullptr;
    size_t used_ = 0;
    alignas(value_type) unsigned char slots_[kBlockEntries * sizeof(value_type)] = {};
  };
  using BlockPtr = std::unique_ptr<Block>;
  // A new, empty block whose memory has been written once, so that filling it later, under
  // the lock, takes no page fault.
  static BlockPtr NewBlock() { return BlockPtr(new Block()); }

  template <typename Value>
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = LaunchList::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = Value*;
    using reference = Value&;

    Iterator() = default;
    reference operator*() const { return *block_->at(index_); }
    pointer operator->() const { return block_->at(index_); }
    Iterator& operator++() {
      ++index_;
      SkipUsed();
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const Iterator& o) const { return block_ == o.block_ && index_ == o.index_; }
    bool operator!=(const Iterator& o) const { return !(*this == o); }

   private:
    friend class LaunchList;
    Iterator(Block* block, size_t index) : block_(block), index_(index) { SkipUsed(); }
    // Past a block's last entry lies the next block's first.
    void SkipUsed() {
      while (block_ != nullptr && index_ >= block_->used_) {
        block_ = block_->next_;
        index_ = 0;
      }
    }
    Block* block_ = nullptr;
    size_t index_ = 0;
  };
  using iterator = Iterator<value_type>;
  using const_iterator = Iterator<const value_type>;

  LaunchList() = default;
  LaunchList(std::initializer_list<value_type> entries);
  LaunchList(const LaunchList& other);
  LaunchList(LaunchList&& other) noexcept { Swap(other); }
  LaunchList& operator=(LaunchList other) noexcept {
    Swap(other);
    return *this;
  }
  ~LaunchList();

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  iterator begin() { return iterator(head_, 0); }
  iterator end() { return iterator(); }
  const_iterator begin() const { return const_iterator(head_, 0); }
  const_iterator end() const { return const_iterator(); }

  // Whether the next append fits the last block.
  bool has_room() const { return tail_ != nullptr && tail_->used_ < kBlockEntries; }
  // Adds an empty block at the end; only when there is no room.
  void AddBlock(BlockPtr block) noexcept;
  // Appends without allocating; only when there is room.
  void AppendInRoom(std::string&& name, void* buffer) noexcept;
  // Appends, making a block when there is no room.
  void emplace_back(std::string name, void* buffer);

  bool operator==(const LaunchList& o) const;
  bool operator!=(const LaunchList& o) const { return !(*this == o); }

 private:
  void Swap(LaunchList& o) noexcept {
    std::swap(head_, o.head_);
    std::swap(tail_, o.tail_);
    std::swap(size_, o.size_);
  }

  Block* head_ = nullptr;
  Block* tail_ = nullptr;
  size_t size_ = 0;
};
