/*
 * Holds each edge twice: in a forward map keyed by source and a reverse map keyed by target, each
 * holding an EdgeList per node. Metadata lives in a MetaStore, and numeric or boolean attributes
 * live in per-type columns whose rows are metadata ids. add, unlink and remove_node change both
 * sides together and keep edge_count_ and note_change in step. Each removed edge is counted and
 * its metadata released on one side only, while the mirror side erases with a no-op callback.
 */
#include "storage/edgestore.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <thread>

namespace tolvane::inline storage {

namespace {

// From this many edges a bulk load builds its two sides side by side.
constexpr size_t kParallelBulkEdges = 65536;

// NaN marks a column row with no value, which at returns as none.
constexpr double kNoValue = std::numeric_limits<double>::quiet_NaN();

// For the mirror side of a removal, whose edges were accounted for already.
constexpr auto kMirror = [](const Edge&) {};

}  // namespace

std::optional<Json> EdgeColumn::at(uint32_t i) const {
  if (i >= values.size()) return std::nullopt;
  double v = values[i];
  if (std::isnan(v)) return std::nullopt;
  if (is_bool) return Json(v != 0);
  // Whole numbers below 2^53 in magnitude come back as integers, so 3.0 reads as 3 while 2.5 stays
  // a double. Infinities give none.
  if (std::fabs(v) < 9007199254740992.0 && v == std::trunc(v)) return Json(int64_t(v));
  if (std::isfinite(v)) return Json(v);
  return std::nullopt;
}

int32_t MemoryMetaStore::store(const Json& value) {
  // Released ids are reused last-in first-out before the vector grows.
  if (!free_.empty()) {
    int32_t id = free_.back();
    free_.pop_back();
    values_[size_t(id)] = value;
    return id;
  }
  values_.push_back(value);
  return int32_t(values_.size() - 1);
}

void MemoryMetaStore::release(int32_t id) {
  if (id < 0 || size_t(id) >= values_.size()) return;
  // The value is reset to a default Json and the id queued for reuse. Ids that are negative or out
  // of range are ignored.
  values_[size_t(id)] = Json();
  free_.push_back(id);
}

std::optional<Json> MemoryMetaStore::get(int32_t id) const {
  if (id < 0 || size_t(id) >= values_.size()) return std::nullopt;
  return values_[size_t(id)];
}

EdgeStore::EdgeStore() : meta_(std::make_unique<MemoryMetaStore>()) {}

EdgeStore::EdgeStore(std::unique_ptr<MetaStore> meta) : meta_(std::move(meta)) {}

void EdgeStore::name_type(uint64_t type, std::string_view name) {
  // A later name for the same type hash replaces the earlier one.
  auto [it, inserted] = type_names_.try_emplace(type, name);
  if (!inserted && it->second != name) it->second.assign(name);
}

void EdgeStore::add(uint64_t from, uint64_t to, uint64_t type, int32_t meta_id) {
  forward_[from].push_back(Edge{to, type, meta_id});
  reverse_[to].push_back(Edge{from, type, meta_id});
  ++edge_count_;
  // Both endpoints are noted as changed, so a loop notes one node twice.
  note_change(from);
  note_change(to);
}

void EdgeStore::link(uint64_t from, uint64_t to, uint64_t type, std::string_view name) {
  name_type(type, name);
  add(from, to, type, -1);
}

void EdgeStore::link_meta(uint64_t from, uint64_t to, uint64_t type, std::string_view name,
                          const Json& meta) {
  name_type(type, name);
  int32_t m = meta_->store(meta);
  add(from, to, type, m);
}

EdgeColumn& EdgeStore::column(uint64_t type, std::string_view name, bool is_bool) {
  // Each type's columns stay sorted by name. A missing name is inserted at its lower bound, which
  // keeps the binary searches here and in edge_column valid.
  auto& cols = columns_[type];
  auto it = std::lower_bound(cols.begin(), cols.end(), name,
                             [](const auto& c, std::string_view n) { return c.first < n; });
  if (it == cols.end() || it->first != name) {
    EdgeColumn c;
    c.is_bool = is_bool;
    it = cols.insert(it, {std::string(name), std::move(c)});
  }
  return it->second;
}

int32_t EdgeStore::store_attrs_meta(uint64_t type,
                                    const std::vector<std::pair<std::string, ColVal>>& attrs,
                                    const Json* meta) {
  // Without meta, a default Json is stored, so the edge still gets an id to index its column rows
  // by.
  int32_t m = meta_->store(meta ? *meta : Json());
  for (const auto& [attr, val] : attrs) {
    double v = val.is_bool ? (val.flag ? 1.0 : 0.0) : val.num;
    EdgeColumn& col = column(type, attr, val.is_bool);
    // The column grows to row m, filled with NaN, so edges that lacked this attribute read as
    // having no value.
    if (col.values.size() < size_t(m) + 1) col.values.resize(size_t(m) + 1, kNoValue);
    col.values[size_t(m)] = v;
  }
  return m;
}

void EdgeStore::link_with_attrs(uint64_t from, uint64_t to, uint64_t type, std::string_view name,
                                const std::vector<std::pair<std::string, ColVal>>& attrs,
                                const Json* meta) {
  name_type(type, name);
  add(from, to, type, store_attrs_meta(type, attrs, meta));
}

void EdgeStore::link_stored_meta(uint64_t from, uint64_t to, uint64_t type,
                                 std::string_view name, int32_t meta_id) {
  name_type(type, name);
  add(from, to, type, meta_id);
}

void EdgeStore::add_bulk(std::span<const uint64_t> ids, std::span<const BulkEdge> list,
                         std::span<const std::pair<uint64_t, std::string_view>> types) {
  for (const auto& [type, name] : types) name_type(type, name);
  // When changes are watched and the load adds edges, the individual ids are dropped and overflow
  // is set instead.
  if (watching_changes() && !list.empty()) {
    changes_.overflow = true;
    changes_.ids = {};
  }
  const size_t n = ids.size();
  // One side of the store: each node's list sized once, filled in list
  // order, then installed.
  auto build_side = [&](absl::flat_hash_map<uint64_t, EdgeList>& map, bool forward) {
    std::vector<uint32_t> deg(n);
    // BulkEdge from and to are indices into ids. Counting degrees first lets each list reserve its
    // exact size.
    for (const BulkEdge& e : list) ++deg[forward ? e.from : e.to];
    std::vector<std::vector<Edge>> lists(n);
    size_t with_edges = 0;
    for (size_t i = 0; i < n; ++i) {
      if (deg[i]) {
        lists[i].reserve(deg[i]);
        ++with_edges;
      }
    }
    deg = {};
    for (const BulkEdge& e : list) {
      if (forward) {
        lists[e.from].push_back(Edge{ids[e.to], e.type, e.meta_id});
      } else {
        lists[e.to].push_back(Edge{ids[e.from], e.type, e.meta_id});
      }
    }
    map.reserve(map.size() + with_edges);
    for (size_t i = 0; i < n; ++i) {
      if (lists[i].empty()) continue;
      auto [it, inserted] = map.try_emplace(ids[i]);
      // An absent or empty list is replaced by a freshly built one. A list with live edges gets
      // the new edges appended after its existing ones.
      if (inserted || it->second.empty()) {
        // An empty list may still hold tombstones: replaced whole.
        it->second = EdgeList::of(std::move(lists[i]));
      } else {
        for (const Edge& e : lists[i]) it->second.push_back(e);
      }
      // Each temporary list is freed as soon as it is installed, lowering peak memory.
      std::vector<Edge>().swap(lists[i]);
    }
  };
  // The two sides share nothing but the input: a large load builds them
  // side by side.
  if (list.size() >= kParallelBulkEdges) {
    // The reverse side runs on a jthread, which joins when the block ends, even while a
    // forward-side exception unwinds. An exception on the reverse side is captured and rethrown
    // only after the join.
    std::exception_ptr failure;
    {
      std::jthread reverse_side([&] {
        try {
          build_side(reverse_, false);
        } catch (...) {
          failure = std::current_exception();
        }
      });
      build_side(forward_, true);
    }
    if (failure) std::rethrow_exception(failure);
  } else {
    build_side(forward_, true);
    build_side(reverse_, false);
  }
  // Bulk edges are counted once here for the whole list.
  edge_count_ += list.size();
}

void EdgeStore::release_meta(const Edge& e) {
  if (e.meta_id < 0) return;
  // Clears the edge's row in every column of its type before the id returns to the meta store.
  // This way, an id the store reuses does not inherit old attribute values.
  if (auto t = columns_.find(e.type_id); t != columns_.end()) {
    for (auto& [name, col] : t->second) {
      if (size_t(e.meta_id) < col.values.size()) col.values[size_t(e.meta_id)] = kNoValue;
    }
  }
  meta_->release(e.meta_id);
}

uint64_t EdgeStore::unlink(uint64_t from, uint64_t to, uint64_t type) {
  // Both endpoints are noted even when no edge matches.
  note_change(from);
  note_change(to);
  // Every edge is counted and released once, on its forward side.
  uint64_t removed = 0;
  if (auto it = forward_.find(from); it != forward_.end()) {
    removed = it->second.erase(to, type, [&](const Edge& e) {
      --edge_count_;
      release_meta(e);
    });
  }
  // The reverse erase matches the same source and type, so it removes exactly the mirrors of the
  // forward removals.
  if (auto it = reverse_.find(to); it != reverse_.end()) it->second.erase(from, type, kMirror);
  return removed;
}

std::vector<std::pair<uint64_t, bool>> EdgeStore::remove_node(uint64_t id) {
  std::vector<std::pair<uint64_t, bool>> out;
  note_change(id);
  // Each neighbour's list is searched once per edge to it, by its index:
  // the first search takes every edge to this node, the later ones find none.
  if (auto node = forward_.extract(id)) {
    // The extracted node owns this forward list, so erasing from reverse_ during the loop cannot
    // disturb the iteration.
    for (const Edge& e : node.mapped()) {
      out.emplace_back(e.other, true);
      note_change(e.other);
      --edge_count_;
      release_meta(e);
      if (auto it = reverse_.find(e.other); it != reverse_.end()) {
        it->second.erase(id, std::nullopt, kMirror);
      }
    }
  }
  // A loop went with the outgoing edges: it is no longer in reverse[id].
  if (auto node = reverse_.extract(id)) {
    for (const Edge& e : node.mapped()) {
      // out holds one entry per edge, true for outgoing and false for incoming, so parallel edges
      // repeat a neighbour.
      out.emplace_back(e.other, false);
      note_change(e.other);
      if (auto it = forward_.find(e.other); it != forward_.end()) {
        // Incoming edges are counted and released here, in the neighbour's forward list.
        it->second.erase(id, std::nullopt, [&](const Edge& f) {
          --edge_count_;
          release_meta(f);
        });
      }
    }
  }
  return out;
}

std::optional<Json> EdgeStore::edge_meta(const Edge& e) const {
  if (e.meta_id < 0) return std::nullopt;
  return meta_->get(e.meta_id);
}

EdgeRange EdgeStore::forward(uint64_t id) const {
  auto it = forward_.find(id);
  // An unknown node gives an empty range.
  if (it == forward_.end()) return {};
  return it->second.range();
}

std::vector<uint64_t> EdgeStore::forward_ids_ascending() const {
  std::vector<uint64_t> ids;
  ids.reserve(forward_.size());
  for (const auto& [id, _] : forward_) ids.push_back(id);
  // forward_ is a hash map, so ids are sorted for a fixed order. A node whose edges were all
  // unlinked keeps its empty entry and still appears.
  std::sort(ids.begin(), ids.end());
  return ids;
}

EdgeRange EdgeStore::reverse(uint64_t id) const {
  auto it = reverse_.find(id);
  if (it == reverse_.end()) return {};
  return it->second.range();
}

const std::string* EdgeStore::type_name(uint64_t type) const {
  auto it = type_names_.find(type);
  // nullptr for a type hash that was never named.
  return it == type_names_.end() ? nullptr : &it->second;
}

const EdgeColumn* EdgeStore::edge_column(uint64_t type, std::string_view name) const {
  auto t = columns_.find(type);
  if (t == columns_.end()) return nullptr;
  const auto& cols = t->second;
  auto it = std::lower_bound(cols.begin(), cols.end(), name,
                             [](const auto& c, std::string_view n) { return c.first < n; });
  if (it == cols.end() || it->first != name) return nullptr;
  return &it->second;
}

std::vector<std::pair<std::string_view, const EdgeColumn*>> EdgeStore::columns_for_type(
    uint64_t type) const {
  std::vector<std::pair<std::string_view, const EdgeColumn*>> out;
  auto t = columns_.find(type);
  if (t == columns_.end()) return out;
  for (const auto& [name, col] : t->second) out.emplace_back(name, &col);
  return out;
}

std::vector<std::pair<std::string, Json>> EdgeStore::edge_cols(const Edge& e) const {
  std::vector<std::pair<std::string, Json>> out;
  if (e.meta_id < 0) return out;
  auto t = columns_.find(e.type_id);
  if (t == columns_.end()) return out;
  for (const auto& [name, col] : t->second) {
    // Rows are indexed by metadata id, and only columns holding a value for this edge appear.
    if (auto v = col.at(uint32_t(e.meta_id))) out.emplace_back(name, std::move(*v));
  }
  return out;
}

}  // namespace tolvane::storage
