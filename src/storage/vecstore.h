// VectorStore: the float32 vectors of one vector field for all nodes, keyed by
// node id. The in-memory form (a map) is here; the file form (the field's
// vector file, read through a map) plugs in through the same interface.
// A store's dimension is fixed by the first non-empty vector put into it.
//
// A store is the VectorSource of its field's proximity graph. Its view epoch
// moves whenever spans handed out earlier may have moved or died for ids other
// than the one a put or remove names (see each store). Epoch values come from
// one process-wide counter, so no two stores, nor a store and its replacement,
// ever show the same epoch.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/functional/function_ref.h>

#include "storage/vector_rows.h"
#include "util/result.h"
#include "util/stepped_id_map.h"
#include "vector/vector_source.h"

namespace tolvane::inline storage {

// A view epoch no store has shown yet.
uint64_t next_view_epoch();

// A run of stored vectors handed to a scan: the vector of ids[i] is the
// `len` floats at rows[i]; when `norms` is not empty, norms[i] is its
// cosine_norm. Valid during the call only.
struct VectorBatch {
  std::span<const uint64_t> ids;
  std::span<const float* const> rows;
  size_t len = 0;
  std::span<const float> norms;
};
// The most vectors one batch holds.
inline constexpr size_t kVectorBatch = 64;
using VectorBatchFn = absl::FunctionRef<void(const VectorBatch&)>;

// Fills batches of vectors of one length, handing each to f when it is
// full and at flush().
// With `normed`, every vector comes with its norm.
class BatchSink {
 public:
  BatchSink(size_t len, VectorBatchFn f, bool normed = false)
      : len_(len), f_(f), normed_(normed) {}
  void add(uint64_t id, const float* row, float norm = 0) {
    ids_[n_] = id;
    rows_[n_] = row;
    norms_[n_] = norm;
    if (++n_ == kVectorBatch) flush();
  }
  void flush() {
    if (n_ == 0) return;
    f_(VectorBatch{{ids_, n_}, {rows_, n_}, len_, {norms_, normed_ ? n_ : 0}});
    n_ = 0;
  }

 private:
  size_t len_;
  VectorBatchFn f_;
  bool normed_;
  size_t n_ = 0;
  uint64_t ids_[kVectorBatch];
  const float* rows_[kVectorBatch];
  float norms_[kVectorBatch];
};

class VectorStore : public VectorSource {
 public:
  ~VectorStore() override = default;
  // Stores the vector under the id, replacing any earlier one. A failed
  // write throws StorageFailure.
  virtual void put(uint64_t id, std::vector<float> v) = 0;
  // Makes every put visible to readers (a file map catches up; memory: nothing).
  virtual void remap() {}
  // The id's vector; valid until the next put, remap, remove or compact.
  std::optional<std::span<const float>> get(uint64_t id) const override = 0;
  // Calls f for every stored (id, vector), in no particular order.
  void for_each(const std::function<void(uint64_t, std::span<const float>)>& f) const override = 0;
  // Every stored vector, as for_each gives them, in batches and in the order
  // they lie in memory, so that a scan streams through them.
  virtual void scan(VectorBatchFn f) const = 0;
  // The vectors of the listed ids that have one, in batches, in list order
  // (an id listed twice comes twice).
  virtual void gather(std::span<const uint64_t> ids, VectorBatchFn f) const = 0;
  // Drops the id's vector for good.
  virtual void remove(uint64_t id) = 0;
  // Rewrites storage without superseded records (memory: nothing).
  virtual Status compact() { return {}; }
  virtual size_t size() const = 0;
  // 0 until the first non-empty vector fixes it.
  virtual uint16_t dimension() const = 0;
  virtual bool on_disk() const { return false; }
};

// The vectors of the store's dimension lie side by side in VectorRows, which
// never move them; a vector of another length (a store's dimension is fixed
// by its first non-empty vector) gets a heap buffer of its own. The epoch
// moves when a put replaces an id's vector with one of another length (the
// old row or buffer is given up); not when a put adds a new id, nor when it
// overwrites an id's vector in place (same length), nor when a remove drops
// one (only the removed id's span dies: its row may hold another id's vector
// later, which a reader told of the removal no longer looks for).
class MemoryVectorStore final : public VectorStore {
 public:
  void put(uint64_t id, std::vector<float> v) override;
  std::optional<std::span<const float>> get(uint64_t id) const override;
  void for_each(const std::function<void(uint64_t, std::span<const float>)>& f) const override;
  void scan(VectorBatchFn f) const override;
  void gather(std::span<const uint64_t> ids, VectorBatchFn f) const override;
  void remove(uint64_t id) override;
  size_t size() const override { return rows_of_.size() + others_.size(); }
  uint16_t dimension() const override { return dim_; }
  uint64_t view_epoch() const override { return epoch_; }
  // Whether the map of ids to rows is growing (a few slots per put or
  // remove) beside the table it had.
  bool index_growing() const { return rows_of_.growing(); }

 private:
  // Drops the id's vector, wherever it is; whether it had one.
  bool drop(uint64_t id);

  std::optional<VectorRows> rows_;                             // once the dimension is fixed
  SteppedIdMap<float*> rows_of_;  // id -> its row; grows a few slots per put or remove
  absl::flat_hash_map<uint64_t, std::vector<float>> others_;   // vectors of another length
  uint16_t dim_ = 0;
  uint64_t epoch_ = next_view_epoch();
};

}  // namespace tolvane::storage
