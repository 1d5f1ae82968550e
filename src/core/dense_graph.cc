#include "core/dense_graph.h"

#include <algorithm>

namespace tolvane::inline core {

uint32_t DenseGraph::number_collection(uint64_t collection_hash) {
  if (collection_hash == 0) return kNone;
  auto [it, fresh] = coll_numbers_.try_emplace(collection_hash, uint32_t(coll_numbers_.size()));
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
  coll_[d] = number_collection(nd.collection_hash);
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

void DenseGraph::clear_nodes(uint32_t dense_limit) {
  ids_.assign(dense_limit, 0);
  coll_.assign(dense_limit, kNone);
  present_.assign((size_t(dense_limit) + 63) / 64, 0);
  coll_numbers_.clear();
  types_.clear();
  type_numbers_.clear();
  built_nodes_ = dense_limit;
  dirty_.assign((size_t(dense_limit) + 63) / 64, 0);
  dirty_count_ = 0;
}

void DenseGraph::set_nodes(const NodeMap& nodes, uint32_t dense_limit) {
  clear_nodes(dense_limit);
  for (const auto& [id, nd] : nodes) set_node(nd.dense, id, nd);
}

void DenseGraph::set_nodes(const NodeMap& nodes, uint32_t dense_limit,
                           std::span<const uint32_t> dense, std::span<const int32_t> coll,
                           std::span<const uint64_t> coll_hashes) {
  clear_nodes(dense_limit);
  const NodeLayer& layer = nodes.layer();
  if (layer.count() != dense.size() || coll.size() != dense.size()) {
    // Not the image's layer: every entry as the map holds it.
    for (const auto& [id, nd] : nodes) set_node(nd.dense, id, nd);
    return;
  }
  // Each collection id's number, found when first met.
  std::vector<uint32_t> numbers(coll_hashes.size(), kNone);
  std::vector<bool> numbered(coll_hashes.size(), false);
  auto number_of = [&](int32_t c) {
    if (c < 0 || size_t(c) >= coll_hashes.size()) return kNone;
    if (!numbered[size_t(c)]) {
      numbers[size_t(c)] = number_collection(coll_hashes[size_t(c)]);
      numbered[size_t(c)] = true;
    }
    return numbers[size_t(c)];
  };
  // The layer in place order: an entry made (read, written, or erased and
  // inserted again) as it stands, another as its image says, unmade.
  for (size_t p = 0; p < layer.count(); ++p) {
    if (layer.gone(p)) continue;
    if (layer.made_at(p)) {
      const NodeData& nd = layer.at(p).second;
      set_node(nd.dense, layer.id_at(p), nd);
      continue;
    }
    const uint32_t d = dense[p];
    ids_[d] = layer.id_at(p);
    set_bit(present_, d, true);
    coll_[d] = number_of(coll[p]);
  }
  nodes.for_each_in_tables(
      [&](const NodeMap::value_type& e) { set_node(e.second.dense, e.first, e.second); });
}

void DenseGraph::start_notes(const EdgeStore& edges, uint32_t dense_limit) {
  note_limit_ = size_t(dense_limit) / 16 + 1024;
  node_notes_.clear();
  node_overflow_ = false;
  edges.watch_changes(note_limit_);
  built_ = true;
}

void DenseGraph::rebuild(const NodeMap& nodes, const EdgeStore& edges, uint32_t dense_limit) {
  lazy_ = nullptr;
  set_nodes(nodes, dense_limit);
  build_side(fwd_, nodes, edges, false);
  build_side(rev_, nodes, edges, true);
  loose_ = fwd_.loose + rev_.loose != 0;
  from_image_ = false;
  start_notes(edges, dense_limit);
}

void DenseGraph::build_from_image(const NodeMap& nodes, const EdgeStore& edges,
                                  uint32_t dense_limit, std::span<const uint32_t> dense,
                                  ImageEdges&& image) {
  lazy_ = nullptr;
  set_nodes(nodes, dense_limit, dense, image.coll, image.coll_hashes);
  std::vector<uint32_t> type_of(image.types.size());
  for (size_t k = 0; k < image.types.size(); ++k) type_of[k] = number_type(image.types[k]);
  // Place p holds dense number p, as a fresh open numbers an image's nodes:
  // the forward table is the image's own, its types renumbered in place.
  bool by_place = dense.size() <= dense_limit;
  for (size_t p = 0; by_place && p < dense.size(); ++p) by_place = dense[p] == p;
  set_sides(dense_limit, dense, by_place, type_of, std::move(image));
  from_image_ = true;
  start_notes(edges, dense_limit);
}

void DenseGraph::set_sides(uint32_t dense_limit, std::span<const uint32_t> dense, bool by_place,
                           std::span<const uint32_t> type_of, ImageEdges&& image) {
  const size_t places = by_place ? image.off.size() - 1 : dense.size();
  // Offsets by dense number; then each place's edges in place order, which
  // is the order the edge store takes them in (forward lists, and each
  // reverse list by the sources' places).
  // The reverse offsets count each node's entries; then off[d] is where
  // d's next entry goes, which leaves it at d's end (d + 1's start) once
  // every entry is placed, and the offsets move up one place.
  std::vector<uint64_t>& at = rev_.off;
  at.assign(size_t(dense_limit) + 1, 0);
  auto dense_of = [&](uint32_t p) { return by_place ? p : dense[p]; };
  for (const Entry& e : image.entries) ++at[dense_of(e.node) + 1];
  for (uint32_t d = 0; d < dense_limit; ++d) at[d + 1] += at[d];
  rev_.entries.resize(image.entries.size());
  if (by_place) {
    fwd_.off = std::move(image.off);
    // Numbers past the image's (nodes come since) hold no edge in the tables.
    fwd_.off.resize(size_t(dense_limit) + 1, fwd_.off.back());
    fwd_.entries = std::move(image.entries);
    for (uint32_t from = 0; from < places; ++from) {
      Entry* e = fwd_.entries.data() + fwd_.off[from];
      Entry* end = fwd_.entries.data() + fwd_.off[from + 1];
      for (; e != end; ++e) {
        e->type = type_of[e->type];
        rev_.entries[at[e->node]++] = {from, e->type, e->meta_id};
      }
    }
  } else {
    fwd_.off.assign(size_t(dense_limit) + 1, 0);
    for (size_t p = 0; p < places; ++p) {
      fwd_.off[dense[p] + 1] = image.off[p + 1] - image.off[p];
    }
    for (uint32_t d = 0; d < dense_limit; ++d) fwd_.off[d + 1] += fwd_.off[d];
    fwd_.entries.resize(image.entries.size());
    for (size_t p = 0; p < places; ++p) {
      const uint32_t from = dense[p];
      Entry* out = fwd_.entries.data() + fwd_.off[from];
      for (uint64_t k = image.off[p]; k < image.off[p + 1]; ++k) {
        const Entry& e = image.entries[k];
        const uint32_t to = dense[e.node];
        const uint32_t type = type_of[e.type];
        *out++ = {to, type, e.meta_id};
        rev_.entries[at[to]++] = {from, type, e.meta_id};
      }
    }
  }
  std::copy_backward(at.begin(), at.end() - 1, at.end());
  at[0] = 0;
  fwd_.loose = rev_.loose = 0;
  loose_ = false;
}

bool DenseGraph::build_lazy(const NodeMap& nodes, const EdgeStore& edges, uint32_t dense_limit,
                            std::span<const uint32_t> dense, const ImageEdges& image,
                            std::shared_ptr<const ImageSource> source) {
  if (dense.size() > dense_limit) return false;
  for (size_t p = 0; p < dense.size(); ++p) {
    if (dense[p] != p) return false;
  }
  lazy_ = nullptr;
  set_nodes(nodes, dense_limit, dense, image.coll, image.coll_hashes);
  lazy_types_.resize(image.types.size());
  for (size_t k = 0; k < image.types.size(); ++k) lazy_types_[k] = number_type(image.types[k]);
  fwd_ = Side{};
  rev_ = Side{};
  loose_ = false;
  lazy_ = std::move(source);
  lazy_places_ = uint32_t(dense.size());
  lazy_edges_ = lazy_->edge_estimate();
  lazy_reads_ = 0;
  // Past this many node reads, making the tables costs about as much as
  // the reads have: each node read costs O(1) amortised.
  lazy_limit_ = dense.size() / 64 + 64;
  from_image_ = true;
  start_notes(edges, dense_limit);
  return true;
}

void DenseGraph::make_tables() const {
  if (!lazy_) return;
  // Nothing outside holds the tables while they are not made, and the
  // per-node arrays and numbers stay as they are: walks going on keep
  // what they read.
  DenseGraph& self = const_cast<DenseGraph&>(*this);
  ImageEdges image = lazy_->all();  // a refusal leaves the lazy reads in place
  self.set_sides(built_nodes_, std::span<const uint32_t>(), true, lazy_types_, std::move(image));
  self.lazy_ = nullptr;
  self.lazy_types_ = {};
}

void DenseGraph::take_store_meta(std::span<const uint32_t> dense, std::span<const BulkEdge> list,
                                 const EdgeStore& edges) {
  if (!from_image_) return;
  make_tables();  // the image is let go of with the pending edges
  std::vector<uint64_t> f(fwd_.off.begin(), fwd_.off.end() - 1);
  std::vector<uint64_t> r(rev_.off.begin(), rev_.off.end() - 1);
  for (const BulkEdge& e : list) {
    fwd_.entries[f[dense[e.from]]++].meta_id = e.meta_id;
    rev_.entries[r[dense[e.to]]++].meta_id = e.meta_id;
  }
  // The store's bulk load is in the tables: its change notes start afresh.
  edges.watch_changes(note_limit_);
  from_image_ = false;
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
  if (!dirty(d) && type == 0 && !lazy_) {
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
