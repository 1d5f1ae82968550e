#include "storage/vecstore_nearest.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <absl/container/flat_hash_set.h>

#include "vector/distance.h"

namespace tolvane::inline storage {

namespace {

struct Scored {
  float dist;
  uint64_t id;
};

// Nearer first: ascending distance, NaN after every number, then ascending id.
bool nearer(const Scored& a, const Scored& b) {
  const bool an = std::isnan(a.dist), bn = std::isnan(b.dist);
  if (an != bn) return bn;
  if (!an && a.dist != b.dist) return a.dist < b.dist;
  return a.id < b.id;
}

// The best k of the scores offered. With `unique` false an id may be
// offered more than once (always with the same distance): it is kept once.
class TopK {
 public:
  TopK(size_t k, bool unique) : k_(k), unique_(unique) {}

  // Scores farther than this cannot enter (a NaN bound lets all through to
  // the full comparison).
  float bound() const { return bound_; }

  void offer(Scored s) {
    const bool full = heap_.size() == k_;
    if (full && !nearer(s, heap_.front())) return;
    if (!unique_ && !first_time(s.id)) return;
    if (full) {
      std::pop_heap(heap_.begin(), heap_.end(), nearer);
      if (!unique_ && k_ > kLinear) held_.erase(heap_.back().id);
      heap_.back() = s;
    } else {
      heap_.push_back(s);
    }
    std::push_heap(heap_.begin(), heap_.end(), nearer);
    if (heap_.size() == k_) bound_ = heap_.front().dist;
  }

  std::vector<uint64_t> ids() && {
    std::sort_heap(heap_.begin(), heap_.end(), nearer);
    std::vector<uint64_t> out;
    out.reserve(heap_.size());
    for (const Scored& s : heap_) out.push_back(s.id);
    return out;
  }

 private:
  // Up to this k a new id is looked for in the heap itself.
  static constexpr size_t kLinear = 64;

  // Whether the id is not held yet (and, for a large k, notes it as held).
  bool first_time(uint64_t id) {
    if (k_ <= kLinear) {
      return std::none_of(heap_.begin(), heap_.end(), [&](const Scored& s) { return s.id == id; });
    }
    return held_.insert(id).second;
  }

  size_t k_;
  bool unique_;
  std::vector<Scored> heap_;  // a max-heap under nearer: the farthest kept on top
  float bound_ = std::numeric_limits<float>::quiet_NaN();
  absl::flat_hash_set<uint64_t> held_;
};

}  // namespace

namespace {

// The best k of the vectors a read hands on (store.scan, or store.gather of
// a list), each admitted by `admits` when it is given.
template <class Read>
std::vector<uint64_t> nearest_of(std::span<const float> query, TopK& top, const Read& read,
                                 const absl::FunctionRef<bool(uint64_t)>* admits) {
  float dist[kVectorBatch];
  auto score = [&](const VectorBatch& b) {
    const size_t n = std::min(query.size(), b.len);
    // The rows' norms serve when the sums run over whole rows.
    if (!b.norms.empty() && n == b.len)
      cosine_batch_normed(query.data(), b.rows.data(), b.norms.data(), b.rows.size(), n, dist);
    else
      cosine_batch(query.data(), b.rows.data(), b.rows.size(), n, dist);
    for (size_t i = 0; i < b.ids.size(); ++i) {
      // Most scores lose to the k kept: one comparison turns them away.
      if (dist[i] > top.bound()) continue;
      if (admits && !(*admits)(b.ids[i])) continue;
      top.offer(Scored{dist[i], b.ids[i]});
    }
  };
  read(VectorBatchFn(score));
  return std::move(top).ids();
}

}  // namespace

std::vector<uint64_t> nearest_exact(const VectorStore& store, std::span<const float> query,
                                    uint64_t k, const std::vector<uint64_t>* among) {
  const size_t most = among ? among->size() : store.size();
  TopK top(size_t(std::min<uint64_t>(k, most)), among == nullptr);
  if (k == 0 || most == 0) return {};
  if (among) {
    return nearest_of(query, top, [&](VectorBatchFn f) { store.gather(*among, f); }, nullptr);
  }
  return nearest_of(query, top, [&](VectorBatchFn f) { store.scan(f); }, nullptr);
}

std::vector<uint64_t> nearest_exact_admitted(const VectorStore& store,
                                             std::span<const float> query, uint64_t k,
                                             absl::FunctionRef<bool(uint64_t)> admits) {
  TopK top(size_t(std::min<uint64_t>(k, store.size())), true);
  if (k == 0 || store.size() == 0) return {};
  return nearest_of(query, top, [&](VectorBatchFn f) { store.scan(f); }, &admits);
}

}  // namespace tolvane::storage
