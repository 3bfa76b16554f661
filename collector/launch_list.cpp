#include "collector/launch_list.h"

LaunchList::Block::~Block() {
  for (size_t i = 0; i < used_; ++i) at(i)->~value_type();
}

LaunchList::LaunchList(std::initializer_list<value_type> entries) {
  for (const value_type& entry : entries) emplace_back(entry.first, entry.second);
}

LaunchList::LaunchList(const LaunchList& other) {
  for (const value_type& entry : other) emplace_back(entry.first, entry.second);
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

void LaunchList::AppendInRoom(std::string&& name, void* buffer) noexcept {
  new (tail_->slots_ + tail_->used_ * sizeof(value_type)) value_type(std::move(name), buffer);
  ++tail_->used_;
  ++size_;
}

void LaunchList::emplace_back(std::string name, void* buffer) {
  if (!has_room()) AddBlock(NewBlock());
  AppendInRoom(std::move(name), buffer);
}

bool LaunchList::operator==(const LaunchList& o) const {
  if (size_ != o.size_) return false;
  const_iterator a = begin();
  const_iterator b = o.begin();
  for (; a != end(); ++a, ++b) {
    if (*a != *b) return false;
  }
  return true;
}
