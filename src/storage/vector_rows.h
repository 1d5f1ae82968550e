// VectorRows: fixed-length rows of floats for the vectors of one store, laid
// out side by side in chunks so that a proximity graph walking from vector to
// vector reads whole cache lines and few pages. Each row starts on a 64-byte
// boundary and is `stride()` floats long (the dimension rounded up to 16
// floats). Chunks double in size from a few rows up to 2 MiB, and chunks of
// 2 MiB are aligned to 2 MiB and offered to the kernel as huge pages. A row
// never moves: its pointer stays valid until the row is released or the
// rows are destroyed. A released row is handed out again by a later add.
#pragma once
#include <cstddef>
#include <cstdlib>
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
  // A row for a new vector (its contents unspecified): a released one when
  // there is one, else the next one of the last chunk (a new chunk when it
  // is full). Throws std::bad_alloc when no memory is left.
  float* add();
  // Hands the row back; it must come from add() and not be released twice.
  void release(float* row) { free_.push_back(row); }

 private:
  struct Chunk {
    float* rows;
    size_t huge_bytes;  // of huge_page_alloc; 0: from aligned_alloc
  };
  void add_chunk();

  size_t dim_, stride_;
  std::vector<Chunk> chunks_;
  size_t chunk_rows_ = 0;  // rows of the last chunk
  size_t used_ = 0;        // rows of the last chunk handed out
  std::vector<float*> free_;
};

}  // namespace tolvane::storage
