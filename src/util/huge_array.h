// HugeArray: a growable array of trivially copyable values that a large
// structure reads at random (proximity-graph links). Past kHugePage bytes
// it lives in a huge-page mapping (see huge_page_allocator.h), and growing
// moves that mapping's pages to a larger one instead of copying them: a
// growth costs the page-table moves, not a copy (and a fault) of every byte
// held, so the one write that crosses a capacity does not wait for the
// whole array. Smaller arrays live on the heap. New elements are zero
// (grow_zeroed); appended ones hold what was appended.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <type_traits>
#include <utility>

#include "util/huge_page_allocator.h"

namespace tolvane::inline util {

// Grows a mapping from huge_page_alloc of `bytes` to one of `new_bytes`
// (more), keeping its bytes and zero after them; the old one is gone.
void* huge_page_grow(void* p, size_t bytes, size_t new_bytes);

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
  void reserve(size_t n) {
    if (n <= capacity_) return;
    const size_t bytes = n * sizeof(T);
    if (bytes < kHugePage) {
      T* p = static_cast<T*>(::operator new(bytes));
      if (size_ > 0) std::memcpy(p, data_, size_ * sizeof(T));
      release();
      data_ = p;
    } else if (capacity_ * sizeof(T) < kHugePage) {
      T* p = static_cast<T*>(huge_page_alloc(bytes));
      if (size_ > 0) std::memcpy(p, data_, size_ * sizeof(T));
      release();
      data_ = p;
    } else {
      data_ = static_cast<T*>(huge_page_grow(data_, capacity_ * sizeof(T), bytes));
    }
    capacity_ = n;
  }
  // Grows to `n` elements (no fewer than now), the new ones zero; the
  // capacity at least doubles when it has to grow.
  void grow_zeroed(size_t n) {
    if (n <= size_) return;
    if (n > capacity_) reserve(std::max(n, 2 * capacity_));
    // Heap memory may hold anything; a huge-page mapping is zero where never
    // written, and only the elements below size() ever are.
    if (capacity_ * sizeof(T) < kHugePage) {
      std::memset(static_cast<void*>(data_ + size_), 0, (n - size_) * sizeof(T));
    }
    size_ = n;
  }
  // Appends n values; the capacity at least doubles when it has to grow.
  void append(const T* values, size_t n) {
    if (n == 0) return;
    if (size_ + n > capacity_) reserve(std::max(size_ + n, 2 * capacity_));
    std::memcpy(static_cast<void*>(data_ + size_), values, n * sizeof(T));
    size_ += n;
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
  void release() {
    if (!data_) return;
    if (capacity_ * sizeof(T) < kHugePage) {
      ::operator delete(data_);
    } else {
      huge_page_free(data_, capacity_ * sizeof(T));
    }
    data_ = nullptr;
  }

  T* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace tolvane::util
