// HugeArray: a growable array of trivially copyable values that a large
// structure reads at random (proximity-graph links). From kMapAt bytes it
// lives in a mapping of its own, and past kHugePage bytes in a huge-page
// mapping (see huge_page_allocator.h); growing a mapping moves its pages to
// a larger one instead of copying them: a growth costs the page-table moves,
// not a copy (and a fault) of every byte held, so the one write that crosses
// a capacity does not wait for the whole array. Only arrays under kMapAt
// bytes live on the heap and are copied when they grow. New elements are
// zero (grow_zeroed); appended ones hold what was appended.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <type_traits>
#include <utility>

#include "util/huge_page_allocator.h"

namespace tolvane::inline util {

// Arrays of this many bytes or more live in mappings of their own.
inline constexpr size_t kMapAt = size_t(256) << 10;

// Grows a mapping from huge_page_alloc of `bytes` to one of `new_bytes`
// (more), keeping its bytes and zero after them; the old one is gone.
// Without `advise_tail`, the part after the old bytes has no huge-page
// advice yet: each first write there costs a small page, not a huge one.
void* huge_page_grow(void* p, size_t bytes, size_t new_bytes, bool advise_tail = true);
// Zeroed memory of `bytes` rounded up to whole small pages, in a mapping of
// its own; given back by page_map_free with the same byte count.
void* page_map(size_t bytes);
void page_map_free(void* p, size_t bytes);
// Grows a mapping from page_map of `bytes` to `new_bytes` (more): to another
// page_map one when new_bytes < kHugePage, else to a huge_page_alloc one
// (advise_tail as for huge_page_grow). Keeps its bytes and zero after them;
// the old one is gone.
void* page_map_grow(void* p, size_t bytes, size_t new_bytes, bool advise_tail = true);

template <class T>
class HugeArray {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  HugeArray() = default;
  HugeArray(const HugeArray& o) { *this = o; }
  HugeArray(HugeArray&& o) noexcept { swap(o); }
  HugeArray& operator=(const HugeArray& o) {
    if (this == &o) return *this;
    HugeArray copy;
    copy.reserve(o.size_);
    if (o.size_ > 0) std::memcpy(copy.data_, o.data_, o.size_ * sizeof(T));
    copy.size_ = o.size_;
    swap(copy);
    return *this;
  }
  HugeArray& operator=(HugeArray&& o) noexcept {
    HugeArray gone(std::move(*this));
    swap(o);
    return *this;
  }
  ~HugeArray() { release(); }

  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  T* data() { return data_; }
  const T* data() const { return data_; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }

  // Room for `n` elements.
  void reserve(size_t n) { reserve(n, true); }
  // Grows to `n` elements (no fewer than now), the new ones zero; the
  // capacity at least doubles when it has to grow.
  void grow_zeroed(size_t n) {
    if (n <= size_) return;
    if (n > capacity_) reserve(std::max(n, 2 * capacity_));
    // Heap memory may hold anything; a mapping is zero where never written,
    // and only the elements below size() ever are.
    if (capacity_ * sizeof(T) < kMapAt) {
      std::memset(static_cast<void*>(data_ + size_), 0, (n - size_) * sizeof(T));
    }
    size_ = n;
  }
  // As grow_zeroed(n) on an array that holds no room yet, except that a
  // mapping of kHugePage bytes or more gets no huge-page advice until
  // advise_huge_pages(): meanwhile the first write to each page costs the
  // kernel a small page, not a whole huge page to clear (for a table filled
  // a few entries at a time, at random places).
  void grow_zeroed_unadvised(size_t n) {
    if (capacity_ != 0 || n * sizeof(T) < kHugePage) {
      grow_zeroed(n);
      return;
    }
    data_ = static_cast<T*>(huge_page_alloc(n * sizeof(T), false));
    capacity_ = size_ = n;
  }
  // Gives a huge-page mapping its advice (see grow_zeroed_unadvised).
  void advise_huge_pages() {
    if (capacity_ * sizeof(T) >= kHugePage) util::advise_huge_pages(data_, capacity_ * sizeof(T));
  }
  // Appends n values; the capacity at least doubles when it has to grow.
  // The room a growth adds gets the huge-page advice a huge page at a time,
  // as appends fill each: the first write to a page of it costs the kernel
  // a small page, not a whole huge page to clear within that one append,
  // and the kernel merges the filled ones in the background.
  void append(const T* values, size_t n) {
    if (n == 0) return;
    if (size_ + n > capacity_) reserve(std::max(size_ + n, 2 * capacity_), false);
    std::memcpy(static_cast<void*>(data_ + size_), values, n * sizeof(T));
    const size_t from = size_ * sizeof(T) / kHugePage;
    size_ += n;
    advise_filled(from);
  }
  // As grow_zeroed(n), for an array that grows at its end a few elements at
  // a time: the room a growth adds gets the huge-page advice as append gives
  // it, a huge page at a time once the size has passed it.
  void extend_zeroed(size_t n) {
    if (n <= size_) return;
    if (n > capacity_) reserve(std::max(n, 2 * capacity_), false);
    if (capacity_ * sizeof(T) < kMapAt) {
      std::memset(static_cast<void*>(data_ + size_), 0, (n - size_) * sizeof(T));
    }
    const size_t from = size_ * sizeof(T) / kHugePage;
    size_ = n;
    advise_filled(from);
  }
  void push_back(const T& v) { append(&v, 1); }
  // Keeps the first n elements; the capacity stays. The dropped ones are
  // cleared, so that a later grow_zeroed finds zero there.
  void truncate(size_t n) {
    if (n >= size_) return;
    std::memset(static_cast<void*>(data_ + n), 0, (size_ - n) * sizeof(T));
    size_ = n;
  }
  // Capacity for the elements held and no more (a copy of them).
  void shrink_to_fit() {
    if (capacity_ == size_) return;
    HugeArray copy(*this);
    swap(copy);
  }

 private:
  void swap(HugeArray& o) noexcept {
    std::swap(data_, o.data_);
    std::swap(size_, o.size_);
    std::swap(capacity_, o.capacity_);
  }
  // Advises the whole huge pages from the `from`th up to the size.
  void advise_filled(size_t from) {
    if (capacity_ * sizeof(T) < kHugePage) return;
    if (const size_t to = size_ * sizeof(T) / kHugePage; to > from) {
      util::advise_huge_pages(reinterpret_cast<char*>(data_) + from * kHugePage, (to - from) * kHugePage);
    }
  }
  // Room for `n` elements; the room added gets the huge-page advice at
  // once when `advise_tail` (see huge_page_grow).
  void reserve(size_t n, bool advise_tail) {
    if (n <= capacity_) return;
    const size_t bytes = n * sizeof(T), old = capacity_ * sizeof(T);
    if (bytes < kMapAt || old < kMapAt) {
      T* p = static_cast<T*>(bytes < kMapAt ? ::operator new(bytes)
                             : bytes < kHugePage ? page_map(bytes)
                                                 : huge_page_alloc(bytes, advise_tail));
      if (size_ > 0) std::memcpy(p, data_, size_ * sizeof(T));
      if (const size_t full = size_ * sizeof(T) / kHugePage * kHugePage;
          !advise_tail && bytes >= kHugePage && full > 0) {
        util::advise_huge_pages(p, full);  // the whole huge pages copied
      }
      release();
      data_ = p;
    } else if (old < kHugePage) {
      data_ = static_cast<T*>(page_map_grow(data_, old, bytes, advise_tail));
    } else {
      data_ = static_cast<T*>(huge_page_grow(data_, old, bytes, advise_tail));
    }
    capacity_ = n;
  }
  void release() {
    if (!data_) return;
    const size_t bytes = capacity_ * sizeof(T);
    if (bytes < kMapAt) {
      ::operator delete(data_);
    } else if (bytes < kHugePage) {
      page_map_free(data_, bytes);
    } else {
      huge_page_free(data_, bytes);
    }
    data_ = nullptr;
  }

  T* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace tolvane::util
