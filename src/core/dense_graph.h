// DenseGraph: the adjacency that walks read, held by the nodes' dense
// numbers (NodeData::dense) instead of by node id, so that a hop is an array
// read rather than a lookup in the node map and the edge store's maps.
//
// For each direction the edges sit in one compressed-sparse-row table:
// node d's edges are entries off[d] .. off[d + 1], in the edge store's
// order, each holding the other end's dense number (kNoNode when that end is
// not a stored node), the edge type's number in types() and the metadata id.
// Per dense number it keeps the node's id, whether a node holds it and the
// number of its collection, so that a label test is one comparison.
//
// The tables are a copy made on the first walk (refresh). Writes after it
// do not touch them: the edge store notes the ids whose lists changed
// (EdgeStore::watch_changes) and CoreDB notes the nodes it adds, removes or
// moves to another collection (note_node). The next refresh marks those
// nodes dirty, and a walk reads a dirty node's edges from the edge store
// itself (each other end looked up in the node map), so both layouts give
// the same edges in the same order. When the dirty nodes pass a sixteenth of
// the nodes, or the notes overflow, the next refresh copies everything
// again: each write costs O(1) amortised, and walks over an unchanged graph
// never leave the arrays. On an image whose edges the edge store has not
// loaded yet, the first walk builds the tables straight from the image's
// adjacency (build_from_image); the store, when it loads them later, gives
// the same edges in the same order, and the tables stay. A first walk that
// may read only a few nodes need not build them at all (build_lazy): each
// node's forward edges are then decoded from its block of the image when
// walked, and the tables are made from the whole image only once enough
// nodes were read that way, or on the first backward step.
#pragma once
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "core/node_data.h"
#include "core/node_map.h"
#include "storage/edgestore.h"

namespace tolvane::inline core {

class DenseGraph {
 public:
  static constexpr uint32_t kNoNode = std::numeric_limits<uint32_t>::max();
  // A collection or type number that no node or edge has.
  static constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

  using NodeMap = core::NodeMap;

  // One table entry: the other end's dense number (kNoNode: not a node),
  // the edge type's number in types() and the metadata id.
  struct Entry {
    uint32_t node;
    uint32_t type;
    int32_t meta_id;
  };
  // The edges of an image that the edge store does not hold yet, by the
  // image's node places: place p's are entries[off[p] .. off[p + 1]], each
  // entry's node the other end's place, its type an index in `types` (type
  // ids) and its metadata id the image's. coll_hashes[coll[p]]: the
  // collection hash the image gives the node at place p (coll[p] < 0:
  // none), which stands for the node's entry while the node map has not
  // made it.
  struct ImageEdges {
    std::vector<uint64_t> off;
    std::vector<Entry> entries;
    std::vector<uint64_t> types;
    std::span<const int32_t> coll;
    std::vector<uint64_t> coll_hashes;
  };

  // Brings the tables in line with the node map and the edge store (starts
  // the edge store's change notes on the first call).
  void refresh(const NodeMap& nodes, const EdgeStore& edges, uint32_t dense_limit);
  // Builds the tables from the node map and an image's edges, which the
  // edge store (`edges`) does not hold yet: `dense[p]` is the dense number
  // of the image's node at place p, which is the node map's layer (an entry
  // of it not made yet is read from `dense` and image.coll, and stays
  // unmade). Until take_store_meta, nothing may
  // change the edge store but nodes without edges may come and change
  // their collection (note_node); refresh keeps to the tables then.
  void build_from_image(const NodeMap& nodes, const EdgeStore& edges, uint32_t dense_limit,
                        std::span<const uint32_t> dense, ImageEdges&& image);

  // An image's edges read where they lie, for build_lazy. Both calls throw
  // StorageFailure on damage (and do so again on every later call that
  // meets it); entries are as ImageEdges' (nodes as places, types as
  // indexes in `types`, metadata ids those the edge store will give).
  class ImageSource {
   public:
    virtual ~ImageSource() = default;
    // The forward edges of the image's node at `place`, appended to `out`.
    virtual void forward(uint32_t place, std::vector<Entry>& out) const = 0;
    // Every place's edges (off and entries of ImageEdges; types and coll
    // are left empty).
    virtual ImageEdges all() const = 0;
    // About how many edges the image holds (a size hint, no answer
    // depends on it).
    virtual uint64_t edge_estimate() const = 0;
  };
  // build_from_image without the tables: the per-node arrays and numbers
  // as it makes them, each node's forward edges read from `source` when
  // walked. Needs the image's places to be the dense numbers (dense[p] ==
  // p); returns false otherwise, changing nothing. `image` gives types
  // and coll (off and entries are not read).
  bool build_lazy(const NodeMap& nodes, const EdgeStore& edges, uint32_t dense_limit,
                  std::span<const uint32_t> dense, const ImageEdges& image,
                  std::shared_ptr<const ImageSource> source);
  // Whether the edges are read from the image node by node (build_lazy,
  // the tables not made yet).
  bool lazy() const { return lazy_ != nullptr; }
  // The image's edges went into the edge store in the order `list` gives
  // (ends as places, as in build_from_image), which gave their metadata its
  // own ids: the tables take them and follow the store's changes from now
  // (a lazy build's tables made first).
  void take_store_meta(std::span<const uint32_t> dense, std::span<const BulkEdge> list,
                       const EdgeStore& edges);
  // The edges the tables hold, in one direction.
  uint64_t table_edges() const { return lazy_ ? lazy_edges_ : fwd_.entries.size(); }
  // Whether the next refresh would copy everything (from the edge store).
  bool needs_copy() const { return !built_ || node_overflow_; }
  // Makes the tables from the image a lazy build reads (a no-op otherwise).
  void make_tables() const;
  // A node was added, removed, or changed its collection. Kept only once
  // the tables exist; past the note limit the next refresh copies everything.
  void note_node(uint64_t id, uint32_t dense) {
    if (!built_ || node_overflow_) return;
    if (node_notes_.size() >= note_limit_) {
      node_overflow_ = true;
      node_notes_ = {};
      return;
    }
    node_notes_.push_back({id, dense});
  }

  // ---- what walks read (valid until the next write)
  // Dense numbers lie below this bound.
  uint32_t limit() const { return uint32_t(ids_.size()); }
  uint64_t id(uint32_t d) const { return ids_[d]; }
  bool present(uint32_t d) const { return d < ids_.size() && bit(present_, d); }
  uint32_t collection(uint32_t d) const { return coll_[d]; }
  // The number of the collection whose hash is given; kNone when no node
  // holds it.
  uint32_t collection_number(uint64_t hash) const {
    auto it = coll_numbers_.find(hash);
    return it == coll_numbers_.end() ? kNone : it->second;
  }
  // The number of an edge type in the tables; kNone when no table entry
  // has it (a dirty node's edges may still have it).
  uint32_t type_number(uint64_t type_id) const {
    auto it = type_numbers_.find(type_id);
    return it == type_numbers_.end() ? kNone : it->second;
  }
  uint64_t type_id(uint32_t number) const { return types_[number]; }
  // Whether some edge end may be an id that holds no node.
  bool has_loose_ends() const { return loose_; }

  // One direction's edge of d as a walk reads it.
  struct Step {
    uint32_t node;    // the other end's dense number; kNoNode: not a node
    uint64_t type;    // edge type id
    int32_t meta_id;  // as in Edge
  };

  // Calls f(Step) for each edge of d (its outgoing ones, or its incoming
  // ones with `backward`) whose type is `type` (0: any), in the edge
  // store's order, until f answers false. Returns false when f did.
  template <class F>
  bool for_each(uint32_t d, bool backward, uint64_t type, const NodeMap& nodes,
                const EdgeStore& edges, F&& f) const {
    if (dirty(d)) {
      const EdgeRange r = backward ? edges.reverse(ids_[d]) : edges.forward(ids_[d]);
      for (const Edge& e : r) {
        if (type != 0 && e.type_id != type) continue;
        auto it = nodes.find(e.other);
        if (!f(Step{it == nodes.end() ? kNoNode : it->second.dense, e.type_id, e.meta_id})) {
          return false;
        }
      }
      return true;
    }
    if (lazy_) [[unlikely]] {
      if (backward || lazy_reads_ >= lazy_limit_) {
        make_tables();
      } else {
        return for_each_lazy(d, type, f);
      }
    }
    const Side& s = backward ? rev_ : fwd_;
    const Entry* p = s.entries.data() + s.off[d];
    const Entry* end = s.entries.data() + s.off[d + 1];
    if (type == 0) {
      for (; p != end; ++p) {
        if (!f(Step{p->node, types_[p->type], p->meta_id})) return false;
      }
      return true;
    }
    const uint32_t t = type_number(type);
    if (t == kNone) return true;
    for (; p != end; ++p) {
      if (p->type == t && !f(Step{p->node, type, p->meta_id})) return false;
    }
    return true;
  }

  // Hints that let a walk over many nodes overlap its memory reads, with no
  // effect on any answer: prefetch_offsets asks for where d's edges lie,
  // prefetch_edges (a few nodes later, once those are near) for the first
  // of them.
  void prefetch_offsets(uint32_t d, bool backward) const {
    if (d < built_nodes_ && !lazy_) __builtin_prefetch((backward ? rev_ : fwd_).off.data() + d);
  }
  void prefetch_edges(uint32_t d, bool backward) const {
    if (d >= built_nodes_ || lazy_) return;
    const Side& s = backward ? rev_ : fwd_;
    const char* first = reinterpret_cast<const char*>(s.entries.data() + s.off[d]);
    const char* end = reinterpret_cast<const char*>(s.entries.data() + s.off[d + 1]);
    __builtin_prefetch(first);
    if (end - first > 64) __builtin_prefetch(first + 64);
  }
  // Asks for what a walk reads of node d (its id and collection).
  void prefetch_node(uint32_t d) const {
    __builtin_prefetch(ids_.data() + d);
    __builtin_prefetch(coll_.data() + d);
  }
  // Whether d's edges are read from the tables (not from the edge store).
  bool in_tables(uint32_t d) const { return !dirty(d) && !lazy_; }

  // The number of d's edges of the type (0: any) in one direction whose
  // other end is a stored node: one subtraction for a clean node without a
  // type filter.
  uint64_t degree(uint32_t d, bool backward, uint64_t type, const NodeMap& nodes,
                  const EdgeStore& edges) const;

  // Memory held, in bytes: per-node arrays and edge entries.
  uint64_t node_bytes() const;
  uint64_t edge_bytes() const;

 private:
  struct Side {
    std::vector<uint64_t> off;  // built_ + 1 offsets
    std::vector<Entry> entries;
    uint64_t loose = 0;  // entries whose other end is not a node
  };
  static bool bit(const std::vector<uint64_t>& bits, uint32_t d) {
    return (bits[d >> 6] >> (d & 63)) & 1;
  }
  static void set_bit(std::vector<uint64_t>& bits, uint32_t d, bool on) {
    const uint64_t m = uint64_t(1) << (d & 63);
    if (on) {
      bits[d >> 6] |= m;
    } else {
      bits[d >> 6] &= ~m;
    }
  }
  bool dirty(uint32_t d) const { return d >= built_nodes_ || bit(dirty_, d); }
  // for_each over a clean node while the tables are not made: its block
  // decoded (the image's places being the dense numbers).
  template <class F>
  bool for_each_lazy(uint32_t d, uint64_t type, F&& f) const {
    ++lazy_reads_;
    // Its own list: f may walk on from inside.
    std::vector<Entry> got;
    if (d < lazy_places_) lazy_->forward(d, got);
    const uint32_t t = type == 0 ? kNone : type_number(type);
    if (type != 0 && t == kNone) return true;
    for (const Entry& e : got) {
      const uint32_t number = lazy_types_[e.type];
      if (type != 0 && number != t) continue;
      if (!f(Step{e.node, types_[number], e.meta_id})) return false;
    }
    return true;
  }
  void mark_dirty(uint32_t d);
  void rebuild(const NodeMap& nodes, const EdgeStore& edges, uint32_t dense_limit);
  // The per-node arrays of a rebuild, from the node map.
  void set_nodes(const NodeMap& nodes, uint32_t dense_limit);
  // The same, the layer's entries not made yet taken from the image: the
  // dense number and collection of place p are dense[p] and
  // coll_hashes[coll[p]] (none for coll[p] < 0).
  void set_nodes(const NodeMap& nodes, uint32_t dense_limit, std::span<const uint32_t> dense,
                 std::span<const int32_t> coll, std::span<const uint64_t> coll_hashes);
  // The arrays emptied for dense_limit numbers, before set_node fills them.
  void clear_nodes(uint32_t dense_limit);
  // The end of a rebuild: the notes start afresh.
  void start_notes(const EdgeStore& edges, uint32_t dense_limit);
  void grow(uint32_t dense_limit);
  uint32_t number_collection(uint64_t collection_hash);
  uint32_t number_type(uint64_t type);
  void set_node(uint32_t d, uint64_t id, const NodeData& nd);
  void build_side(Side& s, const NodeMap& nodes, const EdgeStore& edges, bool backward);
  // Both sides from an image's edges (build_from_image): `dense` gives each
  // place's dense number unless `by_place`, type_of each type index's.
  void set_sides(uint32_t dense_limit, std::span<const uint32_t> dense, bool by_place,
                 std::span<const uint32_t> type_of, ImageEdges&& image);

  bool built_ = false;
  bool from_image_ = false;
  uint32_t built_nodes_ = 0;  // dense numbers the tables cover
  std::vector<uint64_t> ids_;
  std::vector<uint64_t> present_;  // bits
  std::vector<uint32_t> coll_;
  std::vector<uint64_t> dirty_;  // bits, below built_nodes_
  uint64_t dirty_count_ = 0;
  Side fwd_, rev_;
  std::vector<uint64_t> types_;
  absl::flat_hash_map<uint64_t, uint32_t> type_numbers_;
  absl::flat_hash_map<uint64_t, uint32_t> coll_numbers_;
  bool loose_ = false;
  // A lazy build's image (none once the tables are made), the places it
  // covers, its type indexes' numbers in types_, an estimate of its edges,
  // and the node reads made so far against the limit past which the
  // tables are made.
  mutable std::shared_ptr<const ImageSource> lazy_;
  uint32_t lazy_places_ = 0;
  std::vector<uint32_t> lazy_types_;
  uint64_t lazy_edges_ = 0;
  mutable uint64_t lazy_reads_ = 0;
  uint64_t lazy_limit_ = 0;
  struct NodeNote {
    uint64_t id;
    uint32_t dense;
  };
  std::vector<NodeNote> node_notes_;
  bool node_overflow_ = false;
  size_t note_limit_ = 0;
};

}  // namespace tolvane::core
