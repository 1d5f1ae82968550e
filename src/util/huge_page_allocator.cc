#include "util/huge_page_allocator.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstring>

#include "util/huge_array.h"

namespace tolvane::inline util {

namespace {

// Moves the one mapping [p, p + size) to the front of a fresh aligned range
// of huge_page_bytes(new_bytes), grown to fill it. The pages moved keep the
// huge-page advice (given first to all of them, so that they are one
// mapping again: a move cannot span two); the range after them gets it too
// when `advise_tail`. Copies only when the kernel refuses the move.
void* move_pages_to_huge(void* p, size_t size, size_t new_bytes, bool advise_tail) {
  const size_t new_size = huge_page_bytes(new_bytes);
  void* fresh = huge_page_alloc(new_bytes, false);
  advise_huge_pages(p, size);
  if (mremap(p, size, new_size, MREMAP_MAYMOVE | MREMAP_FIXED, fresh) == MAP_FAILED) {
    std::memcpy(fresh, p, size);
    munmap(p, size);
    advise_huge_pages(fresh, size);
  }
  // The pages moved in may lend their advice to the range after them (the
  // kernel may make the two one mapping): the tail's is set again.
  if (advise_tail) {
    advise_huge_pages(fresh, new_size);
  } else {
    refuse_huge_pages(static_cast<char*>(fresh) + size, new_size - size);
  }
  return fresh;
}

}  // namespace

void* huge_page_alloc(size_t bytes, bool advise) {
  const size_t size = huge_page_bytes(bytes);
  // One huge page more than asked, then the unaligned ends are given back.
  void* raw = mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                   -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = (start + kHugePage - 1) & ~uintptr_t(kHugePage - 1);
  if (aligned > start) munmap(raw, aligned - start);
  if (const size_t tail = start + size + kHugePage - (aligned + size); tail > 0)
    munmap(reinterpret_cast<void*>(aligned + size), tail);
  void* p = reinterpret_cast<void*>(aligned);
  if (advise) advise_huge_pages(p, size);
  return p;
}

void advise_huge_pages(void* p, size_t bytes) {
#ifdef MADV_HUGEPAGE
  madvise(p, bytes, MADV_HUGEPAGE);  // advice only: a refusal changes nothing
#else
  (void)p;
  (void)bytes;
#endif
}

void populate_pages(void* p, size_t bytes) {
#ifdef MADV_POPULATE_WRITE
  if (madvise(p, bytes, MADV_POPULATE_WRITE) == 0) return;
#endif
  // A kernel without it: each small page written with what it holds (a
  // write to a huge page's first one faults in the whole huge page).
  auto* at = static_cast<volatile char*>(p);
  for (size_t i = 0; i < bytes; i += 4096) at[i] = at[i];
}

void refuse_huge_pages(void* p, size_t bytes) {
#ifdef MADV_NOHUGEPAGE
  madvise(p, bytes, MADV_NOHUGEPAGE);
#else
  (void)p;
  (void)bytes;
#endif
}

void huge_page_free(void* p, size_t bytes) {
  if (p) munmap(p, huge_page_bytes(bytes));
}

void* huge_page_grow(void* p, size_t bytes, size_t new_bytes, bool advise_tail) {
  const size_t size = huge_page_bytes(bytes);
  const size_t new_size = huge_page_bytes(new_bytes);
  if (new_size <= size) return p;
  return move_pages_to_huge(p, size, new_bytes, advise_tail);
}

namespace {

size_t small_page_bytes(size_t bytes) {
  constexpr size_t kPage = 4096;
  return (bytes + kPage - 1) / kPage * kPage;
}

}  // namespace

void* page_map(size_t bytes) {
  void* p = mmap(nullptr, small_page_bytes(bytes), PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return p;
}

void page_map_free(void* p, size_t bytes) {
  if (p) munmap(p, small_page_bytes(bytes));
}

void* page_map_grow(void* p, size_t bytes, size_t new_bytes, bool advise_tail) {
  const size_t size = small_page_bytes(bytes);
  if (new_bytes >= kHugePage) return move_pages_to_huge(p, size, new_bytes, advise_tail);
  void* moved = mremap(p, size, small_page_bytes(new_bytes), MREMAP_MAYMOVE);
  if (moved != MAP_FAILED) return moved;
  void* fresh = page_map(new_bytes);
  std::memcpy(fresh, p, size);
  page_map_free(p, bytes);
  return fresh;
}

}  // namespace tolvane::util
