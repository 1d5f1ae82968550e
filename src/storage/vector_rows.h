// VectorRows: fixed-length rows of floats for the vectors of one store, laid
// out side by side in chunks so that a proximity graph walking from vector to
// vector reads whole cache lines and few pages. Each row starts on a 64-byte
// boundary and is `stride()` floats long (the dimension rounded up to 16
// floats). Chunks double in size from a few rows up to 2 MiB, and chunks of
// 2 MiB are aligned to 2 MiB and offered to the kernel as huge pages. A row
// never moves: its pointer stays valid until the row is released or the
// rows are destroyed. A released row is handed out again by a later add.
// Each row records the id it holds, whether it is in use and its vector's
// squared norm (as the cosine distance sums it, set by the owner), so that
// a scan walks the chunks front to back (for_each_run) instead of looking
// ids up.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

namespace tolvane::inline storage {

class VectorRows {
 public:
  // dim at least 1.
  explicit VectorRows(size_t dim);
  ~VectorRows();
  VectorRows(const VectorRows&) = delete;
  VectorRows& operator=(const VectorRows&) = delete;

  size_t dim() const { return dim_; }
  size_t stride() const { return stride_; }
  // A row for the vector of `id` (its contents unspecified): a released one
  // when there is one, else the next one of the last chunk (a new chunk when
  // it is full). Throws std::bad_alloc when no memory is left.
  float* add(uint64_t id);
  // Hands the row back; it must come from add() and not be released twice.
  void release(float* row);

  // Records the squared norm of the vector in a row add() gave.
  void set_norm(const float* row, float norm) {
    auto [c, i] = place(row);
    chunks_[c].norms[i] = norm;
  }

  // One chunk's rows handed out so far: row i starts at rows + i * stride()
  // and holds the vector of ids[i], of squared norm norms[i], when used[i]
  // is non-zero.
  struct Run {
    const float* rows;
    const uint64_t* ids;
    const uint8_t* used;
    const float* norms;
    size_t count;
  };
  // The (chunk, row) of a row that add() gave.
  std::pair<size_t, size_t> place(const float* row) const;
  size_t chunk_count() const { return chunks_.size(); }
  // The run of one chunk (as for_each_run gives it).
  Run run(size_t chunk) const {
    const Chunk& k = chunks_[chunk];
    return Run{k.rows, k.ids.data(), k.used.data(), k.norms.data(),
               chunk + 1 == chunks_.size() ? used_ : k.ids.size()};
  }
  // Calls f(run) for each chunk, in the order the chunks were made.
  template <class F>
  void for_each_run(F&& f) const {
    for (size_t c = 0; c < chunks_.size(); ++c) f(run(c));
  }

 private:
  struct Chunk {
    float* rows;
    size_t huge_bytes;           // of huge_page_alloc; 0: from aligned_alloc
    std::vector<uint64_t> ids;   // one per row of the chunk
    std::vector<uint8_t> used;   // one per row: 1 while handed out
    std::vector<float> norms;    // one per row
  };
  void add_chunk();

  size_t dim_, stride_;
  std::vector<Chunk> chunks_;
  size_t chunk_rows_ = 0;  // rows of the last chunk
  size_t used_ = 0;        // rows of the last chunk handed out
  std::vector<float*> free_;
  // (first row, chunk index) of every chunk, by address: how release finds
  // a row's chunk.
  std::vector<std::pair<const float*, size_t>> by_address_;
};

}  // namespace tolvane::storage
