// HnswGraph: structure, level draws, candidate orders, the view of the
// source's vectors, removal and construction from members. Search and
// insertion are in hnsw_search.cc.
#include "vector/hnsw.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "util/json.h"
#include "vector/hnsw_detail.h"

namespace tolvane::inline vector {

using hnsw_detail::dist_before;

// Order for a max-heap of results: the farther distance by dist_before is greater, and among equal
// distances the smaller id is greater. For example, {id 4, 0.3} < {id 2, 0.3}, so id 2 rises to
// the top over id 4.
bool max_cand_less(const Cand& a, const Cand& b) {
  if (dist_before(a.dist, b.dist)) return true;
  if (dist_before(b.dist, a.dist)) return false;
  return a.id > b.id;
}

// The same order reversed, so a max-heap built with it puts the nearest at the top, and among
// equally near the largest id.
bool min_cand_less(const Cand& a, const Cand& b) { return max_cand_less(b, a); }

namespace {

// -ln(u) * level_mult truncated to an unsigned 64-bit level.
uint64_t level_of(double u, double level_mult) {
  // u lies in (0, 1], so -ln u is at least 0. With m = 16, level_mult is 1/ln 16 ≈ 0.3607, and u =
  // 0.01 gives 4.605 * 0.3607 ≈ 1.66, which is level 1.
  double p = -std::log(u) * level_mult;
  // Catches NaN and non-positive products (u = 1 gives -0), which become level 0.
  if (!(p > 0)) return 0;
  // A product too large for uint64_t would overflow the conversion, so it saturates instead.
  if (p >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return uint64_t(p);
}

// The floor on draws. It keeps -ln u finite, and hnsw_max_level uses it as the smallest possible
// draw.
constexpr double kMinDraw = 1e-15;

}  // namespace

// A pure function of id and count: mixing and xor-shifting them gives the same level for the same
// inputs every time, so builds are reproducible.
uint64_t hnsw_draw_level(uint64_t id, uint64_t count, double level_mult, uint64_t max_level) {
  uint64_t x = (id + count * 0x5851F42D4C957F2Dull) ^ 0x9E3779B97F4A7C15ull;
  x ^= x >> 12;
  x ^= x << 25;
  x ^= x >> 27;
  uint64_t r = x * 0x2545F4914F6CDD1Dull;
  // The top 53 bits scaled into [0, 1).
  double u = double(r >> 11) * 0x1p-53;
  // u = 0 would make -ln u infinite.
  u = std::max(u, kMinDraw);
  return std::min(level_of(u, level_mult), max_level);
}

uint64_t hnsw_max_level(double level_mult) { return level_of(kMinDraw, level_mult); }

// For m = 16: m_max0_ = 32, l0_stride_ = 34, upper_stride_ = 18, and max_level_ = trunc(34.54 *
// 0.3607) = 12. by_lists_ is indexed by list count (level + 1), so slot 0 of it stays unused.
HnswGraph::HnswGraph(uint64_t m) {
  m_ = std::clamp<uint64_t>(m, 2, kHnswMaxM);
  m_max0_ = 2 * m_;
  level_mult_ = 1.0 / std::log(double(m_));
  max_level_ = hnsw_max_level(level_mult_);
  l0_stride_ = m_max0_ + 2;
  upper_stride_ = m_ + 2;
  by_lists_.resize(max_level_ + 2);
  scratch_ = std::make_unique<Scratch>();
}

HnswGraph::HnswGraph(HnswGraph&&) noexcept = default;
HnswGraph& HnswGraph::operator=(HnswGraph&&) noexcept = default;
HnswGraph::~HnswGraph() = default;

// visited_ and view_ are not copied but zeroed to the same length, so slot indexing stays in
// range. Since view_valid_ starts false, the first use takes a whole view.
HnswGraph::HnswGraph(const HnswGraph& o)
    : m_(o.m_),
      m_max0_(o.m_max0_),
      level_mult_(o.level_mult_),
      max_level_(o.max_level_),
      l0_stride_(o.l0_stride_),
      upper_stride_(o.upper_stride_),
      node_count_(o.node_count_),
      entry_slot_(o.entry_slot_),
      entry_level_(o.entry_level_),
      slot_of_(o.slot_of_),
      slot_id_(o.slot_id_),
      nlists_(o.nlists_),
      l0_(o.l0_),
      by_lists_(o.by_lists_),
      scratch_(std::make_unique<Scratch>()) {
  visited_.grow_zeroed(o.visited_.size());
  view_.grow_zeroed(o.view_.size());
  upper_.reserve(o.upper_.size());
  for (size_t s = 0; s < o.upper_.size(); ++s) {
    upper_.push_empty();
    if (!o.upper_[s]) continue;
    // A node with k lists has k - 1 upper layers of upper_stride_ words each.
    size_t n = size_t(o.nlists_[s] - 1) * upper_stride_;
    upper_.make(s, n);
    std::copy(o.upper_[s], o.upper_[s] + n, upper_[s]);
  }
}

HnswGraph& HnswGraph::operator=(const HnswGraph& o) {
  // Copies into a temporary and then move-assigns it; the guard skips the copy for
  // self-assignment.
  if (this != &o) *this = HnswGraph(o);
  return *this;
}

size_t HnswGraph::size() const { return node_count_; }

std::optional<uint32_t> HnswGraph::find_slot(uint64_t id) const {
  return slot_of_.find(id, std::span<const uint64_t>(slot_id_.data(), slot_id_.size()));
}

// Each per-slot array grows by one entry in step, so all of them stay as long as slot_id_. Slots
// are never reused, and a new slot is not a node.
uint32_t HnswGraph::slot_for(uint64_t id) {
  if (auto s = find_slot(id)) return *s;
  const auto s = uint32_t(slot_id_.size());
  slot_id_.push_back(id);
  // The map looks ids up through slot_id_, so the id must be pushed before it is inserted.
  slot_of_.insert(id, std::span<const uint64_t>(slot_id_.data(), slot_id_.size()));
  nlists_.push_back(kNotNode);
  l0_.extend_zeroed(l0_.size() + l0_stride_);
  upper_.push_empty();
  view_.extend_zeroed(view_.size() + 1);
  visited_.push_back(0);
  return s;
}

void HnswGraph::reserve_slots(size_t n) {
  slot_of_.reserve(n, std::span<const uint64_t>(slot_id_.data(), slot_id_.size()));
  slot_id_.reserve(n);
  nlists_.reserve(n);
  l0_.reserve(n * l0_stride_);
  upper_.reserve(n);
  view_.reserve(n);
  visited_.reserve(n);
}

bool HnswGraph::contains(uint64_t id) const {
  auto s = find_slot(id);
  return s && is_node(*s);
}

std::optional<std::pair<uint64_t, uint64_t>> HnswGraph::entry_point() const {
  if (!entry_slot_) return std::nullopt;
  return std::pair{slot_id_[*entry_slot_], entry_level_};
}

// Translates slots back to ids. A link can still name an id that has since left the graph.
std::optional<HnswGraph::Lists> HnswGraph::lists(uint64_t id) const {
  auto s = find_slot(id);
  if (!s || !is_node(*s)) return std::nullopt;
  Lists out(static_cast<size_t>(nlists_[*s]));
  for (size_t l = 0; l < out.size(); ++l) {
    const uint32_t* lst = list_at(*s, l);
    out[l].reserve(lst[0]);
    for (uint32_t j = 1; j <= lst[0]; ++j) out[l].push_back(slot_id_[lst[j]]);
  }
  return out;
}

std::vector<uint64_t> HnswGraph::node_ids() const {
  std::vector<uint64_t> out;
  out.reserve(node_count_);
  for (size_t s = 0; s < slot_id_.size(); ++s)
    if (is_node(uint32_t(s))) out.push_back(slot_id_[s]);
  // Slot order is the order in which ids were first met, not id order, hence the sort.
  std::sort(out.begin(), out.end());
  return out;
}

// s must not already be a node: node_count_ and by_lists_ grow unconditionally. New rows are
// zeroed, so every list starts with a count of 0.
void HnswGraph::make_node(uint32_t s, uint64_t level) {
  nlists_[s] = int32_t(level + 1);
  links0(s)[0] = 0;
  memo_forget(s);
  if (level > 0) upper_.make(s, level * upper_stride_);
  by_lists_[level + 1].insert(slot_id_[s]);
  ++node_count_;
}

// A slot counts as visited when its mark equals the current stamp, so no per-search clear is
// needed. On wraparound to 0 all marks are cleared and counting restarts at 1; 0 is never a live
// stamp, because new slots start with the mark 0.
uint32_t HnswGraph::next_stamp() const {
  if (++stamp_ == 0) {
    std::fill(visited_.data(), visited_.data() + visited_.size(), 0);
    stamp_ = 1;
  }
  return stamp_;
}

// A missing vector leaves data null, which means the source has no vector for the slot. inv_norm
// comes from the vector's dot product with itself.
void HnswGraph::set_view(uint32_t s, std::optional<std::span<const float>> v) const {
  ViewEntry& e = view_[s];
  if (!v) {
    e = ViewEntry{};
    return;
  }
  e.data = v->data();
  e.len = uint32_t(v->size());
  e.inv_norm = hnsw_detail::inv_norm_of(scratch_->dot.one(*v, *v));
  // A span of no floats may carry a null pointer; the entry must still say
  // that the source has the vector.
  if (!e.data) e.data = reinterpret_cast<const float*>(this);
}

// The epoch is read before the check and then recorded together with the source's address. Slots
// that are not nodes get empty entries, so they count as having no vector.
void HnswGraph::refresh_view(const VectorSource& source) const {
  uint64_t epoch = source.view_epoch();
  if (view_current(source)) return;
  for (size_t s = 0; s < slot_id_.size(); ++s) {
    if (is_node(uint32_t(s)))
      set_view(uint32_t(s), source.get(slot_id_[s]));
    else
      view_[s] = ViewEntry{};
  }
  view_source_ = &source;
  view_epoch_ = epoch;
  view_valid_ = true;
}

void HnswGraph::drop_view() {
  view_valid_ = false;
  view_source_ = nullptr;
  for (size_t s = 0; s < view_.size(); ++s) view_[s] = ViewEntry{};
}

// Compacts each list in place, keeping order. For example, [3: 7, 9, 7] with target 7 becomes [1:
// 9].
void HnswGraph::remove_links_to(uint32_t n, uint32_t target) {
  for (uint64_t l = 0; l < uint64_t(nlists_[n]); ++l) {
    uint32_t* lst = list_at(n, l);
    uint32_t k = 0;
    for (uint32_t j = 1; j <= lst[0]; ++j)
      if (lst[j] != target) lst[++k] = lst[j];
    lst[0] = k;
  }
}

// Scans list counts from highest to lowest; the btree set's first element is the smallest id of
// that count, and its level is the count minus 1. Index 0 is never visited.
void HnswGraph::choose_entry_point() {
  entry_slot_.reset();
  entry_level_ = 0;
  if (node_count_ == 0) return;
  for (size_t k = by_lists_.size(); k-- > 1;) {
    if (by_lists_[k].empty()) continue;
    entry_slot_ = *find_slot(*by_lists_[k].begin());
    entry_level_ = k - 1;
    return;
  }
}

// Only the neighbours in the node's own lists are edited. Links to it from other nodes remain, and
// since the slot is no longer a node they count as having no vector.
void HnswGraph::remove(uint64_t id) {
  auto s = find_slot(id);
  if (s && is_node(*s)) {
    // Each neighbour named in the node's lists loses its links to the node,
    // once however often it is named.
    uint32_t stamp = next_stamp();
    // Marking the node itself skips its own slot if it appears in its lists.
    visited_[*s] = stamp;
    for (uint64_t l = 0; l < uint64_t(nlists_[*s]); ++l) {
      const uint32_t* lst = list_at(*s, l);
      for (uint32_t j = 1; j <= lst[0]; ++j) {
        uint32_t n = lst[j];
        if (visited_[n] == stamp) continue;
        visited_[n] = stamp;
        if (is_node(n)) remove_links_to(n, *s);
      }
    }
    by_lists_[size_t(nlists_[*s])].erase(id);
    nlists_[*s] = kNotNode;
    links0(*s)[0] = 0;
    upper_.reset(*s);
    view_[*s] = ViewEntry{};
    --node_count_;
  }
  // This runs even when the id was not a node, so the entry point is re-chosen whenever it names
  // this id.
  if (entry_slot_ && slot_id_[*entry_slot_] == id) choose_entry_point();
}

// Checks every part before building anything, so a refused input leaves no graph behind.
Result<HnswGraph> HnswGraph::from_parts(uint64_t m, uint64_t m_max0, double level_mult,
                                        std::vector<std::pair<uint64_t, Lists>> nodes,
                                        std::optional<std::pair<uint64_t, uint64_t>> entry) {
  auto bad = [](std::string what) { return Error::json("invalid HNSW graph: " + what); };
  if (m < 2 || m > kHnswMaxM)
    return bad("m " + std::to_string(m) + " is outside 2.." + std::to_string(kHnswMaxM));
  if (m_max0 != 2 * m)
    return bad("m_max0 " + std::to_string(m_max0) + " is not twice m " + std::to_string(m));
  double want = 1.0 / std::log(double(m));
  // A relative tolerance; a NaN level_mult fails the comparison and is refused.
  if (!(std::fabs(level_mult - want) <= 1e-12 * want)) {
    std::string lm;
    json_double_to(lm, level_mult);
    return bad("level_mult " + lm + " is not 1 / ln " + std::to_string(m));
  }
  HnswGraph g(m);
  // Keeps the given multiplier rather than the one recomputed from m, and sizes max_level_ and
  // by_lists_ from it.
  g.level_mult_ = level_mult;
  g.max_level_ = hnsw_max_level(level_mult);
  g.by_lists_.assign(g.max_level_ + 2, {});
  const uint64_t max_lists = g.max_level_ + 1;

  // Sorting makes duplicates adjacent and lets lower_bound find the entry node.
  std::sort(nodes.begin(), nodes.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  size_t top_lists = 0;
  for (size_t i = 0; i < nodes.size(); ++i) {
    const auto& [id, ls] = nodes[i];
    if (i > 0 && nodes[i - 1].first == id) return bad("node " + std::to_string(id) + " is given twice");
    if (ls.empty()) return bad("node " + std::to_string(id) + " has no lists");
    if (ls.size() > max_lists)
      return bad("node " + std::to_string(id) + " has " + std::to_string(ls.size()) +
                 " lists, more than " + std::to_string(max_lists));
    for (size_t l = 0; l < ls.size(); ++l) {
      uint64_t cap = l == 0 ? m_max0 : m;
      if (ls[l].size() > cap)
        return bad("list " + std::to_string(l) + " of node " + std::to_string(id) + " holds " +
                   std::to_string(ls[l].size()) + " ids, more than " + std::to_string(cap));
    }
    top_lists = std::max(top_lists, ls.size());
  }
  if (nodes.empty() && entry) return bad("an entry point in a graph without nodes");
  if (!nodes.empty()) {
    if (!entry) return bad("no entry point in a graph with nodes");
    auto it = std::lower_bound(nodes.begin(), nodes.end(), entry->first,
                               [](const auto& n, uint64_t id) { return n.first < id; });
    if (it == nodes.end() || it->first != entry->first)
      return bad("entry point " + std::to_string(entry->first) + " is not a node");
    // The size is at least 1 here, because empty lists were refused above.
    if (entry->second != it->second.size() - 1)
      return bad("entry point level " + std::to_string(entry->second) + " is not the level " +
                 std::to_string(it->second.size() - 1) + " of node " + std::to_string(entry->first));
    if (top_lists > it->second.size())
      return bad("a node lies above the entry point " + std::to_string(entry->first));
  }

  // Slots: the nodes in ascending id, then the ids only named in lists.
  g.reserve_slots(nodes.size());
  // Nodes take slots 0 to n-1 in ascending id; ids named only in lists come after them.
  for (const auto& [id, ls] : nodes) g.make_node(g.slot_for(id), ls.size() - 1);
  for (const auto& [id, ls] : nodes)
    for (const auto& lst : ls)
      for (uint64_t x : lst) g.slot_for(x);
  for (const auto& [id, ls] : nodes) {
    uint32_t s = *g.find_slot(id);
    for (size_t l = 0; l < ls.size(); ++l) {
      uint32_t* dst = g.list_at(s, l);
      dst[0] = uint32_t(ls[l].size());
      // Every listed id got a slot in the loop above, so the lookup cannot fail.
      for (size_t j = 0; j < ls[l].size(); ++j) dst[j + 1] = *g.find_slot(ls[l][j]);
    }
  }
  if (entry) {
    g.entry_slot_ = *g.find_slot(entry->first);
    g.entry_level_ = entry->second;
  }
  return g;
}

}  // namespace tolvane::vector
