// Memory for the nodes of a large linked structure (a b-tree's nodes):
// blocks of a few hundred bytes carved out of big chunks instead of one heap
// block each, so that the nodes of a large structure share a few 2 MiB huge
// pages and random descents through them rarely miss the TLB.
//
// Blocks are sized in steps of 64 bytes (a block starts on a cache line);
// each size has a free list, and a freed block is handed out again for the
// next request of its size. The first chunks come from the ordinary heap and
// double in size, so a small structure stays small; from 2 MiB held on,
// every chunk is a fresh huge-page mapping. Chunks go back only when the
// pool is destroyed. Requests above kLargest go to operator new.
//
// Not thread-safe: one writer at a time, like the container it serves.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <vector>

namespace tolvane::inline util {

class NodePool {
 public:
  static constexpr size_t kAlign = 64;
  static constexpr size_t kLargest = 4096;
  static constexpr size_t kFirstChunk = size_t(16) << 10;

  NodePool() = default;
  NodePool(const NodePool&) = delete;
  NodePool& operator=(const NodePool&) = delete;
  ~NodePool();

  // At least `bytes` bytes (a zero count counts as one) aligned to kAlign;
  // throws std::bad_alloc when memory runs out.
  void* allocate(size_t bytes);
  // Gives back a block from allocate with the same byte count.
  void deallocate(void* p, size_t bytes);

  // Bytes of the chunks this pool holds (blocks in use, free or not yet
  // handed out).
  size_t chunk_bytes() const { return held_; }
  // Bytes held in chunks by every live pool of the process.
  static size_t total_chunk_bytes();

 private:
  struct Chunk {
    void* base;
    size_t bytes;
    bool huge;
  };
  struct FreeBlock {
    FreeBlock* next;
  };
  static size_t size_class(size_t bytes) { return bytes == 0 ? 0 : (bytes - 1) / kAlign; }
  // Starts a new chunk (never smaller than kLargest); what was left of the
  // last one joins a free list.
  void grow();
  void release(void* p, size_t bytes);

  std::array<FreeBlock*, kLargest / kAlign> free_{};
  char* next_ = nullptr;  // the untouched rest of the newest chunk
  char* end_ = nullptr;
  std::vector<Chunk> chunks_;
  size_t held_ = 0;
};

// A standard allocator over a NodePool shared by its copies (rebinding
// included): a container's copies of its allocator all reach its pool, and
// the pool lives until the last of them is gone. A default-made allocator
// brings a fresh pool, and so does the copy a container makes for a copy of
// itself, so no two containers share one.
template <class T>
class PoolAllocator {
 public:
  using value_type = T;
  using propagate_on_container_copy_assignment = std::true_type;
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;

  PoolAllocator() : pool_(std::make_shared<NodePool>()) {}
  // Copies (moves too: a moved-from container keeps a usable allocator).
  PoolAllocator(const PoolAllocator& o) = default;
  PoolAllocator& operator=(const PoolAllocator& o) = default;
  template <class U>
  PoolAllocator(const PoolAllocator<U>& o) : pool_(o.pool_) {}

  T* allocate(size_t n) { return static_cast<T*>(pool_->allocate(n * sizeof(T))); }
  void deallocate(T* p, size_t n) { pool_->deallocate(p, n * sizeof(T)); }
  PoolAllocator select_on_container_copy_construction() const { return PoolAllocator(); }

  const NodePool& pool() const { return *pool_; }
  template <class U>
  bool operator==(const PoolAllocator<U>& o) const {
    return pool_ == o.pool_;
  }

 private:
  template <class U>
  friend class PoolAllocator;
  std::shared_ptr<NodePool> pool_;
};

}  // namespace tolvane::util
