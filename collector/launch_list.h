// The launches recorded on one stream, in recording order, kept in blocks of a fixed
// number of entries. Appending never moves or copies the entries already there, however
// many are pending, and the block an append needs can be made beforehand, outside the
// collector's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>

// One recorded launch: its kernel's name as the registry keeps it, its launch number and
// its counter buffer, and with the manifest on the id of its details (collector/
// launch_details.h; 0: none), which fills what would be padding. The entry name
// "<kernel>_<number>" is built only where it is used (a result file, a log line), so
// recording a launch copies no text.
struct RecordedLaunch {
  RecordedLaunch() = default;
  RecordedLaunch(std::string_view kernel_name, uint32_t launch_number, void* counter_buffer,
                 uint32_t details_id = 0)
      : kernel(kernel_name), number(launch_number), details(details_id), buffer(counter_buffer) {}

  std::string_view kernel;
  uint32_t number = 0;
  uint32_t details = 0;
  void* buffer = nullptr;

  std::string EntryName() const;
  bool operator==(const RecordedLaunch& o) const {
    return kernel == o.kernel && number == o.number && buffer == o.buffer && details == o.details;
  }
  bool operator!=(const RecordedLaunch& o) const { return !(*this == o); }
};

class LaunchList {
 public:
  using value_type = RecordedLaunch;

  // Room for capacity_ entries, which live right behind the block's header.
  class Block {
   public:
    // A block is larger than its class: it goes back unsized, as NewBlock got it.
    static void operator delete(void* block) { ::operator delete(block); }

   private:
    friend class LaunchList;
    explicit Block(size_t capacity) : capacity_(capacity) {}
    value_type* entries() { return reinterpret_cast<value_type*>(this + 1); }
    Block* next_ = nullptr;
    size_t used_ = 0;
    const size_t capacity_;
  };
  static_assert(sizeof(Block) % alignof(value_type) == 0, "entries follow the header");

  // A stream's first block holds kFirstBlockEntries; each further one twice the one
  // before, up to kLargestBlockEntries. A stream synchronised after every few launches
  // keeps a small block. The largest, with its header and the C allocator's size word,
  // fills one page: the launch that makes it touches one fresh page (two where the block
  // does not lie right behind memory touched before), however long the backlog grows.
  static constexpr size_t kFirstBlockEntries = 32;
  static constexpr size_t kPageBytes = 4096;
  static constexpr size_t kAllocatorWordBytes = sizeof(size_t);
  static constexpr size_t kLargestBlockEntries =
      (kPageBytes - kAllocatorWordBytes - sizeof(Block)) / sizeof(value_type);
  static_assert(kLargestBlockEntries >= 2 * kFirstBlockEntries, "blocks grow at least once");
  using BlockPtr = std::unique_ptr<Block>;
  // A new, empty block for `capacity` entries whose every page has been written once,
  // so that filling it later, under the lock, takes no page fault.
  static BlockPtr NewBlock(size_t capacity);

  template <typename Value>
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = LaunchList::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = Value*;
    using reference = Value&;

    Iterator() = default;
    reference operator*() const { return block_->entries()[index_]; }
    pointer operator->() const { return &block_->entries()[index_]; }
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
  bool has_room() const { return tail_ != nullptr && tail_->used_ < tail_->capacity_; }
  // The capacity of the block that the list takes next.
  size_t next_block_entries() const {
    if (tail_ == nullptr) return kFirstBlockEntries;
    return tail_->capacity_ >= kLargestBlockEntries / 2 ? kLargestBlockEntries
                                                        : 2 * tail_->capacity_;
  }
  // Adds an empty block at the end; only when there is no room.
  void AddBlock(BlockPtr block) noexcept;
  // Appends without allocating; only when there is room.
  void AppendInRoom(const value_type& launch) noexcept {
    new (&tail_->entries()[tail_->used_++]) value_type(launch);
    ++size_;
  }
  // Appends, making the next block when there is no room.
  void push_back(const value_type& launch);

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
