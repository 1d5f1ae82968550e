// Memory for large arrays read at random (proximity-graph links, vectors):
// whole 2 MiB pages at a 2 MiB boundary, mapped fresh from the kernel and
// advised as huge pages, so that random reads across them miss the TLB far
// less often. Fresh mappings matter: heap memory that was touched before
// keeps its small pages whatever the advice.
#pragma once
#include <cstddef>
#include <new>

namespace tolvane::inline util {

inline constexpr size_t kHugePage = size_t(2) << 20;

// `bytes` rounded up to whole huge pages.
inline size_t huge_page_bytes(size_t bytes) {
  return (bytes + kHugePage - 1) / kHugePage * kHugePage;
}

// Zeroed memory of huge_page_bytes(bytes) at a kHugePage boundary; throws
// std::bad_alloc when the kernel has none. Given back by huge_page_free with
// the same byte count. Without `advise`, the memory is mapped as it is and
// advised later (advise_huge_pages): a page of it touched meanwhile costs
// one small page, where a touch of an advised range may make the kernel
// find, compact and zero a whole huge page first.
void* huge_page_alloc(size_t bytes, bool advise = true);
void huge_page_free(void* p, size_t bytes);
// Advises the whole pages of [p, p + bytes) as huge pages; the kernel merges
// the small pages already there in the background.
void advise_huge_pages(void* p, size_t bytes);
// Has the kernel back [p, p + bytes) with small pages only, until advised
// (a mapping may otherwise take the advice of one the kernel joins it to).
void refuse_huge_pages(void* p, size_t bytes);
// Makes the kernel back [p, p + bytes) of a mapping now, leaving its bytes
// as they are: in an advised mapping a huge page costs its one fault here,
// at a time of the caller's choosing, instead of in the middle of the
// writes that would first touch it.
void populate_pages(void* p, size_t bytes);

// A standard allocator over those for arrays of 2 MiB or more; smaller ones
// come from operator new.
template <class T>
struct HugePageAllocator {
  using value_type = T;
  HugePageAllocator() = default;
  template <class U>
  HugePageAllocator(const HugePageAllocator<U>&) {}

  T* allocate(size_t n) {
    const size_t bytes = n * sizeof(T);
    if (bytes < kHugePage) return static_cast<T*>(::operator new(bytes));
    return static_cast<T*>(huge_page_alloc(bytes));
  }
  void deallocate(T* p, size_t n) {
    const size_t bytes = n * sizeof(T);
    if (bytes < kHugePage)
      ::operator delete(p);
    else
      huge_page_free(p, bytes);
  }
  template <class U>
  bool operator==(const HugePageAllocator<U>&) const {
    return true;
  }
};

}  // namespace tolvane::util
