#include "storage/vector_rows.h"

#include <algorithm>
#include <new>

#include "util/huge_page_allocator.h"

namespace tolvane::inline storage {

namespace {

constexpr size_t kRowAlign = 64;  // bytes: one cache line
constexpr size_t kFirstChunkRows = 16;

}  // namespace

VectorRows::VectorRows(size_t dim)
    : dim_(std::max<size_t>(dim, 1)), stride_((dim_ + 15) / 16 * 16) {}

void VectorRows::add_chunk() {
  const size_t row_bytes = stride_ * sizeof(float);
  const size_t max_rows = std::max<size_t>(1, kHugePage / row_bytes);
  const size_t rows = chunks_.empty() ? std::min(kFirstChunkRows, max_rows)
                                      : std::min(2 * chunk_rows_, max_rows);
  // Chunks of the largest size take whole huge pages.
  const bool huge = rows == max_rows;
  const size_t bytes = rows * row_bytes;
  chunks_.reserve(chunks_.size() + 1);
  void* p;
  if (huge) {
    p = huge_page_alloc(bytes);
  } else {
    p = std::aligned_alloc(kRowAlign, bytes);
    if (!p) throw std::bad_alloc();
  }
  chunks_.push_back(Chunk{static_cast<float*>(p), huge ? bytes : 0});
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
  return chunks_.back().rows + used_++ * stride_;
}

VectorRows::~VectorRows() {
  for (const Chunk& c : chunks_) {
    if (c.huge_bytes)
      huge_page_free(c.rows, c.huge_bytes);
    else
      std::free(c.rows);
  }
}

}  // namespace tolvane::storage
