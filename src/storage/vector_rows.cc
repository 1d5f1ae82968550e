#include "storage/vector_rows.h"

#include <sys/mman.h>

#include <algorithm>
#include <new>

namespace tolvane::inline storage {

namespace {

constexpr size_t kRowAlign = 64;                 // bytes: one cache line
constexpr size_t kHugeChunk = size_t(2) << 20;   // bytes: one huge page
constexpr size_t kFirstChunkRows = 16;

}  // namespace

VectorRows::VectorRows(size_t dim)
    : dim_(std::max<size_t>(dim, 1)), stride_((dim_ + 15) / 16 * 16) {}

void VectorRows::add_chunk() {
  const size_t row_bytes = stride_ * sizeof(float);
  const size_t max_rows = std::max<size_t>(1, kHugeChunk / row_bytes);
  const size_t rows = chunks_.empty() ? std::min(kFirstChunkRows, max_rows)
                                      : std::min(2 * chunk_rows_, max_rows);
  // A chunk of the largest size takes a whole huge page.
  const bool huge = rows == max_rows;
  const size_t bytes = huge ? kHugeChunk : rows * row_bytes;
  void* p = std::aligned_alloc(huge ? kHugeChunk : kRowAlign, bytes);
  if (!p) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
  if (huge) madvise(p, bytes, MADV_HUGEPAGE);  // advice only: failure changes nothing
#endif
  chunks_.emplace_back(static_cast<float*>(p));
  chunk_rows_ = rows;
  used_ = 0;
}

float* VectorRows::add() {
  if (!free_.empty()) {
    float* row = free_.back();
    free_.pop_back();
    return row;
  }
  if (chunks_.empty() || used_ == chunk_rows_) add_chunk();
  return chunks_.back().get() + used_++ * stride_;
}

}  // namespace tolvane::storage
