#include "core/dense_graph.h"

#include <algorithm>

namespace tolvane::inline core {

uint32_t DenseGraph::number_collection(const std::string& name) {
  if (name.empty()) return kNone;
  auto [it, fresh] = coll_numbers_.try_emplace(node_id_of(name), uint32_t(coll_numbers_.size()));
  return it->second;
}

uint32_t DenseGraph::number_type(uint64_t type) {
  auto [it, fresh] = type_numbers_.try_emplace(type, uint32_t(types_.size()));
  if (fresh) types_.push_back(type);
  return it->second;
}

void DenseGraph::set_node(uint32_t d, uint64_t id, const NodeData& nd) {
  ids_[d] = id;
  set_bit(present_, d, true);
  coll_[d] = number_collection(nd.collection);
}

void DenseGraph::grow(uint32_t dense_limit) {
  if (dense_limit <= ids_.size()) return;
  ids_.resize(dense_limit, 0);
  coll_.resize(dense_limit, kNone);
  present_.resize((size_t(dense_limit) + 63) / 64, 0);
}

void DenseGraph::mark_dirty(uint32_t d) {
  if (d >= built_nodes_ || bit(dirty_, d)) return;
  set_bit(dirty_, d, true);
  ++dirty_count_;
}

void DenseGraph::build_side(Side& s, const NodeMap& nodes, const EdgeStore& edges,
                            bool backward) {
  const uint32_t n = built_nodes_;
  s.off.assign(size_t(n) + 1, 0);
  std::vector<EdgeRange> ranges(n);
  for (uint32_t d = 0; d < n; ++d) {
    if (present(d)) ranges[d] = backward ? edges.reverse(ids_[d]) : edges.forward(ids_[d]);
    s.off[d + 1] = s.off[d] + ranges[d].size();
  }
  s.entries.clear();
  s.entries.resize(s.off[n]);
  s.loose = 0;
  uint64_t at = 0;
  for (uint32_t d = 0; d < n; ++d) {
    for (const Edge& e : ranges[d]) {
      Entry& out = s.entries[at++];
      auto it = nodes.find(e.other);
      out.node = it == nodes.end() ? kNoNode : it->second.dense;
      if (out.node == kNoNode) ++s.loose;
      out.type = number_type(e.type_id);
      out.meta_id = e.meta_id;
    }
  }
}

void DenseGraph::rebuild(const NodeMap& nodes, const EdgeStore& edges, uint32_t dense_limit) {
  ids_.assign(dense_limit, 0);
  coll_.assign(dense_limit, kNone);
  present_.assign((size_t(dense_limit) + 63) / 64, 0);
  coll_numbers_.clear();
  types_.clear();
  type_numbers_.clear();
  for (const auto& [id, nd] : nodes) set_node(nd.dense, id, nd);
  built_nodes_ = dense_limit;
  dirty_.assign((size_t(dense_limit) + 63) / 64, 0);
  dirty_count_ = 0;
  build_side(fwd_, nodes, edges, false);
  build_side(rev_, nodes, edges, true);
  loose_ = fwd_.loose + rev_.loose != 0;
  note_limit_ = size_t(dense_limit) / 16 + 1024;
  node_notes_.clear();
  node_overflow_ = false;
  edges.watch_changes(note_limit_);
  built_ = true;
}

void DenseGraph::refresh(const NodeMap& nodes, const EdgeStore& edges, uint32_t dense_limit) {
  if (!built_ || node_overflow_ || !edges.watching_changes()) {
    rebuild(nodes, edges, dense_limit);
    return;
  }
  EdgeStore::ChangeLog changes = edges.take_changes();
  if (changes.overflow) {
    rebuild(nodes, edges, dense_limit);
    return;
  }
  grow(dense_limit);
  auto dirty_ends = [&](uint64_t id) {
    for (const EdgeRange& r : {edges.forward(id), edges.reverse(id)}) {
      for (const Edge& e : r) {
        if (auto it = nodes.find(e.other); it != nodes.end()) mark_dirty(it->second.dense);
      }
    }
  };
  for (const NodeNote& note : node_notes_) {
    auto it = nodes.find(note.id);
    if (it != nodes.end() && it->second.dense == note.dense) {
      const bool known = present(note.dense) && ids_[note.dense] == note.id;
      set_node(note.dense, note.id, it->second);
      if (known) continue;  // its collection may have changed, nothing else
      // A new node: the tables' edges at its number (if any) were another's.
      mark_dirty(note.dense);
      // Edges to an id that held no node point at no dense number in the
      // tables: their other ends read the edge store from now on.
      dirty_ends(note.id);
    } else if (ids_[note.dense] == note.id) {
      set_bit(present_, note.dense, false);
      mark_dirty(note.dense);
    }
  }
  node_notes_.clear();
  for (uint64_t id : changes.ids) {
    if (auto it = nodes.find(id); it != nodes.end()) {
      mark_dirty(it->second.dense);
    } else {
      loose_ = true;
    }
  }
  if (dirty_count_ > built_nodes_ / 16 + 1024) rebuild(nodes, edges, dense_limit);
}

uint64_t DenseGraph::degree(uint32_t d, bool backward, uint64_t type, const NodeMap& nodes,
                            const EdgeStore& edges) const {
  if (!dirty(d) && type == 0) {
    const Side& s = backward ? rev_ : fwd_;
    if (s.loose == 0) return s.off[d + 1] - s.off[d];
  }
  uint64_t n = 0;
  for_each(d, backward, type, nodes, edges, [&](const Step& st) {
    n += st.node != kNoNode;
    return true;
  });
  return n;
}

uint64_t DenseGraph::node_bytes() const {
  return ids_.capacity() * sizeof(uint64_t) + coll_.capacity() * sizeof(uint32_t) +
         (present_.capacity() + dirty_.capacity()) * sizeof(uint64_t) +
         (fwd_.off.capacity() + rev_.off.capacity()) * sizeof(uint64_t);
}

uint64_t DenseGraph::edge_bytes() const {
  return (fwd_.entries.capacity() + rev_.entries.capacity()) * sizeof(Entry);
}

}  // namespace tolvane::core
