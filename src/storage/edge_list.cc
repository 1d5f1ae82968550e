/*
 * Keeps an EdgeList's optional per-neighbour index in step with its slots. push_back extends a
 * neighbour's chain, or builds the whole index when the list reaches kIndexAt slots, and of builds
 * a list at once. compact squeezes out tombstones in order, and then reindex rebuilds every chain
 * from scratch.
 */
#include "storage/edge_list.h"

namespace tolvane::inline storage {

void EdgeList::push_back(const Edge& e) {
  const auto s = uint32_t(edges_.size());
  edges_.push_back(e);
  ++live_;
  if (!index_) {
    // reindex also chains the edge just pushed, which is why this path returns without linking it.
    if (edges_.size() >= kIndexAt) reindex();
    return;
  }
  index_->next.push_back(kNone);
  // A new neighbour's chain starts and ends at slot s. Otherwise s is linked after the chain's old
  // tail.
  auto [it, inserted] = index_->chains.try_emplace(e.other, Chain{s, s});
  if (!inserted) {
    index_->next[it->second.tail] = s;
    it->second.tail = s;
  }
}

EdgeList EdgeList::of(std::vector<Edge> edges) {
  EdgeList out;
  out.edges_ = std::move(edges);
  out.live_ = uint32_t(out.edges_.size());
  out.reindex();
  return out;
}

void EdgeList::compact() {
  size_t w = 0;
  for (size_t r = 0; r < edges_.size(); ++r) {
    if (edges_[r].meta_id == EdgeRange::kDead) continue;
    if (w != r) edges_[w] = edges_[r];
    ++w;
  }
  edges_.resize(w);
  dead_ = 0;
  // Capacity is released only past four times (w + kIndexAt). For example, w = 0 keeps up to 128
  // slots reserved.
  if (edges_.capacity() > 4 * (w + kIndexAt)) edges_.shrink_to_fit();
  reindex();
}

void EdgeList::reindex() {
  // Called without tombstones: every slot is live.
  if (edges_.size() < kIndexAt) {
    index_.reset();
    return;
  }
  auto index = std::make_unique<Index>();
  index->next.assign(edges_.size(), kNone);
  for (uint32_t s = 0; s < edges_.size(); ++s) {
    auto [it, inserted] = index->chains.try_emplace(edges_[s].other, Chain{s, s});
    if (!inserted) {
      index->next[it->second.tail] = s;
      it->second.tail = s;
    }
  }
  index_ = std::move(index);
}

}  // namespace tolvane::storage
