/*
 * Hands out fixed-stride float rows from chunks that double in size, reusing released rows first.
 * Each chunk keeps per-row ids, in-use flags and norms, and by_address_ keeps chunk starts sorted
 * so place() maps a row pointer to its (chunk, row).
 */
#include "storage/vector_rows.h"

#include <algorithm>
#include <iterator>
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
  // Reserving before allocating keeps the push_back below from reallocating, so the new block
  // cannot be lost to a throw there.
  chunks_.reserve(chunks_.size() + 1);
  void* p;
  if (huge) {
    p = huge_page_alloc(bytes);
  } else {
    p = std::aligned_alloc(kRowAlign, bytes);
    if (!p) throw std::bad_alloc();
  }
  by_address_.reserve(by_address_.size() + 1);
  chunks_.push_back(Chunk{static_cast<float*>(p), huge ? bytes : 0, {}, {}, {}});
  Chunk& c = chunks_.back();
  try {
    c.ids.resize(rows);
    c.used.resize(rows);
    c.norms.resize(rows);
  } catch (...) {
    if (huge)
      huge_page_free(p, bytes);
    else
      std::free(p);
    chunks_.pop_back();
    throw;
  }
  const std::pair<const float*, size_t> at{c.rows, chunks_.size() - 1};
  // A sorted insert keeps by_address_ ordered by start address, which place() relies on.
  by_address_.insert(std::upper_bound(by_address_.begin(), by_address_.end(), at), at);
  chunk_rows_ = rows;
  used_ = 0;
}

float* VectorRows::add(uint64_t id) {
  float* row;
  if (!free_.empty()) {
    row = free_.back();
    free_.pop_back();
  } else {
    if (chunks_.empty() || used_ == chunk_rows_) add_chunk();
    row = chunks_.back().rows + used_++ * stride_;
  }
  auto [c, i] = place(row);
  chunks_[c].ids[i] = id;
  chunks_[c].used[i] = 1;
  return row;
}

std::pair<size_t, size_t> VectorRows::place(const float* row) const {
  auto it = std::upper_bound(by_address_.begin(), by_address_.end(), row,
                             [](const float* r, const auto& e) { return r < e.first; });
  // The entry before the first chunk that starts above row is the chunk holding row, so row must
  // come from add().
  const size_t c = std::prev(it)->second;
  return {c, size_t(row - chunks_[c].rows) / stride_};
}

void VectorRows::release(float* row) {
  // Reserved first, so a failing push_back cannot leave a row marked unused but missing from
  // free_.
  free_.reserve(free_.size() + 1);
  auto [c, i] = place(row);
  chunks_[c].used[i] = 0;
  free_.push_back(row);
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
