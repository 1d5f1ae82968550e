/*
 * Rounds each request up to whole 64-byte lines and serves it from that size's free list, or by
 * bumping through the newest chunk, which grow replaces when too little of it is left. Under
 * AddressSanitizer, free and untouched bytes stay poisoned, so every path unpoisons a block before
 * writing to it.
 */
#include "util/node_pool.h"

#include <atomic>
#include <new>

#include "util/huge_page_allocator.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define TOLVANE_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define TOLVANE_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define TOLVANE_POISON(p, n) ((void)(p), (void)(n))
#define TOLVANE_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace tolvane::inline util {

namespace {
std::atomic<size_t> g_chunk_bytes{0};
}  // namespace

size_t NodePool::total_chunk_bytes() { return g_chunk_bytes.load(std::memory_order_relaxed); }

NodePool::~NodePool() {
  for (const Chunk& c : chunks_) {
    TOLVANE_UNPOISON(c.base, c.bytes);
    if (c.huge) {
      huge_page_free(c.base, c.bytes);
    } else {
      ::operator delete(c.base, std::align_val_t(kAlign));
    }
  }
  // Subtracts this pool's share from the process-wide count.
  g_chunk_bytes.fetch_sub(held_, std::memory_order_relaxed);
}

void* NodePool::allocate(size_t bytes) {
  if (bytes > kLargest) return ::operator new(bytes, std::align_val_t(kAlign));
  const size_t cls = size_class(bytes);
  // For example, 100 bytes gives class 1, a 128-byte block.
  const size_t size = (cls + 1) * kAlign;
  if (FreeBlock* b = free_[cls]) {
    TOLVANE_UNPOISON(b, size);
    free_[cls] = b->next;
    return b;
  }
  // grow runs only when the rest is shorter than size, which is at most kLargest, so the
  // leftover's class stays inside free_.
  if (size_t(end_ - next_) < size) grow();
  void* p = next_;
  next_ += size;
  TOLVANE_UNPOISON(p, size);
  return p;
}

void NodePool::deallocate(void* p, size_t bytes) {
  if (!p) return;
  if (bytes > kLargest) {
    ::operator delete(p, std::align_val_t(kAlign));
    return;
  }
  release(p, (size_class(bytes) + 1) * kAlign);
}

void NodePool::release(void* p, size_t size) {
  const size_t cls = size_class(size);
  auto* b = static_cast<FreeBlock*>(p);
  // The link is written before poisoning, because writing it afterwards would trip the sanitizer.
  b->next = free_[cls];
  free_[cls] = b;
  TOLVANE_POISON(p, size);
}

void NodePool::grow() {
  // The rest of the current chunk is a whole number of lines; it becomes
  // one free block of its size.
  if (const size_t rest = size_t(end_ - next_); rest >= kAlign) {
    // release writes the free-list link into the first line.
    TOLVANE_UNPOISON(next_, kAlign);
    release(next_, rest);
  }
  Chunk c{};
  if (held_ >= kHugePage) {
    c = {huge_page_alloc(kHugePage), kHugePage, true};
  } else {
    // Each heap chunk equals what is held so far, so the chunks run 16, 16, 32, 64 KiB and on.
    const size_t bytes = held_ == 0 ? kFirstChunk : held_;
    c = {::operator new(bytes, std::align_val_t(kAlign)), bytes, false};
  }
  chunks_.push_back(c);
  held_ += c.bytes;
  g_chunk_bytes.fetch_add(c.bytes, std::memory_order_relaxed);
  next_ = static_cast<char*>(c.base);
  end_ = next_ + c.bytes;
  TOLVANE_POISON(c.base, c.bytes);
}

}  // namespace tolvane::util
