// Memory for the nodes of one container, kept when the container lets a node go and
// handed out again for its next one. Every rtMalloc and rtFree moves an address between
// a ledger's two containers; with the nodes going back to the C allocator each time, its
// heap holds one freed small chunk per block ever freed, and a later allocation that
// finds the top of the heap used up merges all of them at once: with a million blocks
// pooled that took up to 3 ms inside one rtMalloc, a cost of this bookkeeping alone.
#pragma once

#include <cstddef>
#include <new>

namespace tuskel {
namespace sim {

class NodeCache {
 public:
  NodeCache() = default;
  NodeCache(const NodeCache&) = delete;
  NodeCache& operator=(const NodeCache&) = delete;
  ~NodeCache() {
    while (head_ != nullptr) ::operator delete(Take());
  }
  // Only nodes of one size pass through a cache: those of the container it serves.
  void* Get(size_t bytes) { return head_ != nullptr ? Take() : ::operator new(bytes); }
  void Put(void* node) { head_ = new (node) FreeNode{head_}; }

 private:
  struct FreeNode {
    FreeNode* next;
  };
  void* Take() {
    FreeNode* node = head_;
    head_ = node->next;
    return node;
  }
  FreeNode* head_ = nullptr;
};

// Allocates a container's nodes through its NodeCache; anything but single nodes (none
// of the tree containers asks for more) goes to operator new directly.
template <typename T>
struct CachedNodes {
  using value_type = T;
  explicit CachedNodes(NodeCache* nodes) : cache(nodes) {}
  template <typename U>
  CachedNodes(const CachedNodes<U>& other) : cache(other.cache) {}  // the containers rebind
  T* allocate(size_t n) {
    static_assert(sizeof(T) >= sizeof(void*), "a kept node holds a pointer");
    return static_cast<T*>(n == 1 ? cache->Get(sizeof(T)) : ::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) {
    if (n == 1) {
      cache->Put(p);
    } else {
      ::operator delete(p);
    }
  }
  template <typename U>
  bool operator==(const CachedNodes<U>& other) const {
    return cache == other.cache;
  }
  template <typename U>
  bool operator!=(const CachedNodes<U>& other) const {
    return cache != other.cache;
  }
  NodeCache* cache;
};

}  // namespace sim
}  // namespace tuskel
