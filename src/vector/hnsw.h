// HnswGraph: a hierarchical navigable small-world graph for approximate
// nearest-neighbour search by cosine distance over the vectors of one field.
// The graph holds node ids and links, never vectors: distances come from a
// VectorSource, through a slot-indexed view of the source's vectors that the
// graph refreshes when the source's view epoch moves (and for the one id an
// insertion writes).
//
// Inside, every id the graph has met gets a dense slot for good (an id
// inserted again reuses it); links are slot numbers in flat arrays, so a link
// to an id that left the graph still names that id. Seen from outside the
// lists are lists of node ids. Layer 0 of a slot is a fixed block of
// m_max0 + 1 links and a count; the higher layers, which few nodes have, are
// one block per node of (m + 1 links and a count) per layer. The layer-0
// blocks and the view lie in huge pages once they are large (they are read at
// random). Distances are taken a batch at a time: the unvisited neighbours of
// an expanded node, the list being pruned, the chosen neighbours a candidate
// is tested against.
//
// The view: per slot, a pointer to the vector the source held when the view
// was taken, its length and its inverse norm. It is taken whole when the
// graph meets a source at another address or with another view epoch than
// the last one, and per id for the id insert_node writes. So: after the
// vector of an id the graph holds is written or removed in the source, call
// insert_node or remove for that id (or drop_view) before the graph reads the
// source again. Only nodes are measured: an id a list names without being a
// node (one removed since) counts as having no vector, so a removed id is
// never returned even while stale links still reach it. build drops its view
// at the end unless told to keep it: a source borrowed for the call only may
// be gone (and another at its address) by the next use, while a source that
// outlives the graph's next use spares that use a whole refresh.
//
// build also keeps, for its duration only, a memo of each node's last layer-0
// selection (hnsw_prune.cc), which spares most of the work of pruning; the
// graph it gives is the one insert_node gives for the same ids in the same
// order, to the bit.
//
// Not thread-safe: callers serialize every call, searches included (a search
// may refresh the view and uses scratch memory of the graph).
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/btree_set.h>

#include "util/huge_array.h"
#include "util/huge_page_allocator.h"
#include "util/result.h"
#include "vector/hnsw_slot_map.h"
#include "vector/vector_source.h"

namespace tolvane::inline vector {

// A candidate: node id and its distance to the base vector.
struct Cand {
  uint64_t id = 0;
  float dist = 0;
};

// Strict weak orders of candidates; a NaN distance sorts after every number,
// ids break ties. `max_cand_less(a, b)`: in a max-heap of results the top is
// the farthest, among equally far the smallest id. `min_cand_less(a, b)`: in a
// max-heap of candidates the top is the nearest, among equally near the
// largest id.
bool max_cand_less(const Cand& a, const Cand& b);
bool min_cand_less(const Cand& a, const Cand& b);

// The deterministic level of a node with this id drawn when the graph holds
// `count` nodes, for a graph with this level multiplier; capped at `max_level`.
uint64_t hnsw_draw_level(uint64_t id, uint64_t count, double level_mult, uint64_t max_level);

// The largest m the JSON reader (and a recorded parameter) accepts.
inline constexpr uint64_t kHnswMaxM = 4096;

// The highest level a draw can give with this level multiplier:
// -ln(1e-15) * level_mult, truncated (0 for a negative or NaN product).
uint64_t hnsw_max_level(double level_mult);

class HnswGraph {
 public:
  // A node's lists of neighbour ids, layer 0 first.
  using Lists = std::vector<std::vector<uint64_t>>;

  // m below 2 becomes 2, above kHnswMaxM becomes kHnswMaxM; m_max0 = 2m;
  // level_mult = 1 / ln m.
  explicit HnswGraph(uint64_t m = 16);
  // A copy takes no view (it takes its own at its first use); a graph moved
  // from may only be assigned to or destroyed.
  HnswGraph(HnswGraph&&) noexcept;
  HnswGraph& operator=(HnswGraph&&) noexcept;
  HnswGraph(const HnswGraph& o);
  HnswGraph& operator=(const HnswGraph& o);
  ~HnswGraph();

  // A graph from its members, refused unless insertions could have made it:
  // m in 2..kHnswMaxM, m_max0 = 2m, level_mult = 1 / ln m (relative 1e-12),
  // every node with 1 to hnsw_max_level + 1 lists, no list over its cap
  // (m_max0 on layer 0, m above), node ids distinct, and an entry point
  // exactly when there are nodes: a node, at its top level, with no node
  // above it. The error text starts with "invalid HNSW graph: ".
  static Result<HnswGraph> from_parts(uint64_t m, uint64_t m_max0, double level_mult,
                                      std::vector<std::pair<uint64_t, Lists>> nodes,
                                      std::optional<std::pair<uint64_t, uint64_t>> entry);

  // What build leaves of its view of the source (see above).
  enum class ViewAfterBuild : uint8_t { Drop, Keep };
  // A new graph with every vector of the source, inserted in ascending id.
  static HnswGraph build(const VectorSource& source, uint64_t m, uint64_t ef_construction,
                         ViewAfterBuild after = ViewAfterBuild::Drop);

  // Adds the node (an id already present is taken out first). Nothing happens
  // when the source has no vector for the id.
  void insert_node(uint64_t id, const VectorSource& source, uint64_t ef_construction);
  // At most k ids, nearest first.
  std::vector<uint64_t> search(std::span<const float> query, const VectorSource& source,
                               uint64_t k, uint64_t ef) const;
  // Takes the node out, and the links to it from the neighbours it lists
  // (nothing is reconnected). When it was the entry point, the node with the
  // most lists takes over, the smallest id among equals.
  void remove(uint64_t id);

  uint64_t m() const { return m_; }
  uint64_t m_max0() const { return m_max0_; }
  double level_mult() const { return level_mult_; }
  size_t size() const;
  bool empty() const { return size() == 0; }
  bool contains(uint64_t id) const;
  std::optional<std::pair<uint64_t, uint64_t>> entry_point() const;
  // The node's lists of neighbour ids, layer 0 first; none when absent.
  std::optional<std::vector<std::vector<uint64_t>>> lists(uint64_t id) const;
  // Every node id, ascending.
  std::vector<uint64_t> node_ids() const;
  // The highest level a draw gives in this graph.
  uint64_t max_level() const { return max_level_; }

  // Forgets the view; the next call that reads vectors takes it whole.
  void drop_view();
  // Whether the view is current for the source: the next call over it
  // reads only the vectors it measures, no whole refresh.
  bool view_current(const VectorSource& source) const {
    return view_valid_ && view_source_ == &source && view_epoch_ == source.view_epoch();
  }

  // The map of ids to slots, open for tests.
  const HnswSlotMap& slot_map() const { return slot_of_; }

  // The steps insertion and search are made of, open for tests.
  // Best-first search of one layer from `entry` keeping ef results, sorted by
  // ascending distance (ties by ascending id); empty when the entry is not a
  // node or the source has no vector for it.
  std::vector<Cand> search_layer(std::span<const float> query, uint64_t entry, uint64_t ef,
                                 uint64_t layer, const VectorSource& source) const;
  // At most cap ids out of candidates sorted by ascending distance to a base
  // vector: all of them when they are at most cap; otherwise, in order, each
  // one at least as near the base as every one already chosen, then the
  // set-aside ones while room remains. Candidates without a vector drop out.
  static std::vector<uint64_t> select_neighbors_heuristic(std::span<const Cand> candidates,
                                                          uint64_t cap,
                                                          const VectorSource& source);
  // Replaces the node's list on that layer by a selection of at most cap of
  // its ids, measured from the node's own vector.
  void prune_neighbors(uint64_t id, uint64_t layer, uint64_t cap, const VectorSource& source);

 private:
  static constexpr int32_t kNotNode = -1;
  struct ViewEntry {
    const float* data = nullptr;  // null: the source had no vector
    uint32_t len = 0;
    float inv_norm = 0;  // 1 / |v|; negative for a zero norm
  };
  // A candidate inside: distance and slot (ties are broken by the slot's
  // id, looked up only on a tie).
  struct SlotCand {
    float dist;
    uint32_t slot;
  };
  struct Scratch;  // heaps and buffers of one search or insertion
  // A step of a memo pruning's walk (hnsw_prune.cc).
  enum class WalkFate : uint8_t { Kept, SetAside, Fresh };
  struct Walk {
    uint32_t slot;
    float dist;
    WalkFate fate;
  };

  uint32_t slot_for(uint64_t id);  // the id's slot, made when missing
  void reserve_slots(size_t n);  // room for n slots
  std::optional<uint32_t> find_slot(uint64_t id) const;
  bool is_node(uint32_t s) const { return nlists_[s] != kNotNode; }
  uint32_t* links0(uint32_t s) { return &l0_[size_t(s) * l0_stride_]; }
  const uint32_t* links0(uint32_t s) const { return &l0_[size_t(s) * l0_stride_]; }
  // The list of slot s on a layer it has: [count, links...].
  uint32_t* list_at(uint32_t s, uint64_t layer) {
    return layer == 0 ? links0(s) : upper_[s] + (layer - 1) * upper_stride_;
  }
  const uint32_t* list_at(uint32_t s, uint64_t layer) const {
    return layer == 0 ? links0(s) : upper_[s] + (layer - 1) * upper_stride_;
  }
  uint32_t cap_at(uint64_t layer) const { return uint32_t(layer == 0 ? m_max0_ : m_); }
  void make_node(uint32_t s, uint64_t level);
  void refresh_view(const VectorSource& source) const;  // whole, when stale
  void set_view(uint32_t s, std::optional<std::span<const float>> v) const;
  uint32_t next_stamp() const;

  // Distances from a vector (with its inverse norm) to the vectors of
  // `count` slots, each of which has one; with to_q, from each slot's vector
  // to q (the order of the factors of the finish, so its rounding).
  void measure(const float* q, uint32_t qlen, float q_inv, const uint32_t* slots, size_t count,
               float* out, bool to_q = false) const;
  // Over slots; results sorted by ascending distance, ties by ascending id.
  void search_layer_slots(const float* q, uint32_t qlen, float q_inv, uint32_t entry, uint64_t ef,
                          uint64_t layer, std::vector<SlotCand>& out, int64_t skip_slot) const;
  // How many of the chosen were kept rather than filled in; none when all
  // candidates were taken without a test.
  std::optional<size_t> select_slots(const std::vector<SlotCand>& sorted, uint32_t cap,
                                     std::vector<uint32_t>& out) const;
  void prune_slot(uint32_t s, uint64_t layer, uint32_t cap);

  // The selection memo of a build (hnsw_prune.cc): while build() runs, each
  // node's layer-0 list comes with what its last selection found, so that
  // the pruning of a full list with one id appended re-examines only what
  // that id can change.
  void memo_start();
  void memo_stop();
  bool memo_on() const { return !memo_kept_.empty(); }
  void memo_forget(uint32_t s) {
    if (memo_on()) memo_kept_[s] = kNoMemo;
  }
  // After a selection of s's layer-0 list from `sorted` into that list.
  void memo_selection(uint32_t s, const std::vector<SlotCand>& sorted, std::optional<size_t> kept);
  // The pruning of s's layer-0 list (cap + 1 ids, the last one appended)
  // from the memo; false, with nothing changed, when the memo cannot tell.
  bool prune_from_memo(uint32_t s, uint32_t cap);
  void add_link_back(uint32_t n, uint64_t layer, uint32_t new_slot);
  void remove_links_to(uint32_t n, uint32_t target);
  void choose_entry_point();

  uint64_t m_ = 2, m_max0_ = 4;
  double level_mult_ = 0;
  uint64_t max_level_ = 0;
  size_t l0_stride_ = 0;     // m_max0 + 2
  size_t upper_stride_ = 0;  // m + 2
  size_t node_count_ = 0;
  std::optional<uint32_t> entry_slot_;
  uint64_t entry_level_ = 0;

  // Layers 1.. of each slot's node, upper_stride_ links each (null for a
  // node of one list and for a slot that is no node); owns them.
  class UpperLists {
   public:
    UpperLists() = default;
    UpperLists(UpperLists&&) noexcept = default;
    UpperLists& operator=(UpperLists&& o) noexcept {
      UpperLists gone(std::move(*this));
      rows_ = std::move(o.rows_);
      return *this;
    }
    ~UpperLists() {
      for (size_t s = 0; s < rows_.size(); ++s) delete[] rows_[s];
    }
    uint32_t* operator[](size_t s) const { return rows_[s]; }
    size_t size() const { return rows_.size(); }
    void push_empty() { rows_.push_back(nullptr); }
    void reserve(size_t n) { rows_.reserve(n); }
    // A zeroed row of `words` words for slot s, in place of what it had.
    void make(size_t s, size_t words) {
      reset(s);
      rows_[s] = new uint32_t[words]();
    }
    void reset(size_t s) {
      delete[] rows_[s];
      rows_[s] = nullptr;
    }

   private:
    HugeArray<uint32_t*> rows_;
  };

  // Per slot arrays grow without a whole copy (see util/huge_array.h) and
  // the slot map in steps, so no insertion waits for all the slots.
  HnswSlotMap slot_of_;
  HugeArray<uint64_t> slot_id_;
  HugeArray<int32_t> nlists_;  // kNotNode, or the node's list count
  HugeArray<uint32_t> l0_;     // l0_stride_ per slot
  UpperLists upper_;
  std::vector<absl::btree_set<uint64_t>> by_lists_;    // node ids by list count

  // The selection memo: per slot, the distance of each id of its layer-0
  // list from the node, and how many of the first listed were kept by the
  // heuristic rather than filled in (kNoMemo: nothing known).
  static constexpr uint16_t kNoMemo = 0xFFFF;
  std::vector<float, HugePageAllocator<float>> memo_dist_;  // m_max0_ per slot
  std::vector<uint16_t> memo_kept_;

  // The view and the scratch memory of searches (see above).
  mutable HugeArray<ViewEntry> view_;
  mutable const VectorSource* view_source_ = nullptr;
  mutable uint64_t view_epoch_ = 0;
  mutable bool view_valid_ = false;
  mutable HugeArray<uint32_t> visited_;
  mutable uint32_t stamp_ = 0;
  mutable std::unique_ptr<Scratch> scratch_;
};

}  // namespace tolvane::vector
