// Binding rows of MATCH paths: payloads read once per call in offset order,
// rows of pointers into them, edge objects of the edges walked.
#include "query/match_rows.h"

#include <algorithm>
#include <utility>

#include "query/batch_read.h"
#include "query/match_load.h"
#include "query/node_columns.h"

namespace tolvane::inline query {

// Returns the existing slot for a known name; a new name is appended, and its slot is its position
// in names_. Cells are laid out row by row at width() pointers each, so a name bound after add_row
// would shift the offsets of every row already stored; bind before the first row.
size_t BindingLayout::bind(std::string_view name) {
  auto it = slots_.find(asv(name));
  if (it != slots_.end()) return it->second;
  names_.emplace_back(name);
  slots_.emplace(std::string(name), names_.size() - 1);
  return names_.size() - 1;
}

std::optional<size_t> BindingLayout::find(std::string_view name) const {
  auto it = slots_.find(asv(name));
  if (it == slots_.end()) return std::nullopt;
  return it->second;
}

// Grows cells_ by one row of empty cells and returns the previous row count. For example, at width
// 3 with two rows, cells_ goes from 6 to 9 entries and the result is 2.
uint32_t BindingRows::add_row() {
  cells_.resize(cells_.size() + layout_.width(), nullptr);
  return static_cast<uint32_t>(rows_++);
}

// An unknown name and an empty cell both give nullptr.
const Json* BindingRows::get(uint32_t row, std::string_view name) const {
  auto slot = layout_.find(name);
  return slot ? at(row, *slot) : nullptr;
}

const Json* BindingRows::payload(uint64_t node) const {
  auto it = payloads_.find(node);
  return it == payloads_.end() ? nullptr : it->second;
}

// try_emplace with nullptr first, so only the first call for a node stores a value; later calls
// drop v and return the pointer kept the first time.
const Json* BindingRows::keep_payload(uint64_t node, Json v) {
  auto [it, fresh] = payloads_.try_emplace(node, nullptr);
  if (fresh) it->second = keep(std::move(v));
  return it->second;
}

// A single static null shared by every row, so a node whose payload could not be read is still
// bound (a non-null cell) rather than unbound (nullptr).
const Json* BindingRows::null_value() {
  static const Json kNull;
  return &kNull;
}

std::vector<uint32_t> BindingRows::all_ids() const {
  std::vector<uint32_t> ids(rows_);
  for (size_t i = 0; i < rows_; ++i) ids[i] = static_cast<uint32_t>(i);
  return ids;
}

// Only an object can answer a member lookup; any other bound value gives nullptr.
const Json* row_member(const BindingRows& rows, uint32_t row, std::string_view var,
                       std::string_view field) {
  const Json* v = rows.get(row, var);
  if (!v || !v->is_object()) return nullptr;
  return v->get(field);
}

void load_payloads(const CoreDB& db, std::vector<uint64_t> ids, BindingRows& rows,
                   const std::vector<std::string>* members) {
  // The column route runs only for a non-empty member list; an empty list falls through to the
  // record route.
  if (members && !members->empty()) {
    // The members from the fields' columns where they answer; the rest of
    // the nodes from their records below.
    std::vector<std::string> names(*members);
    // NodeColumns reports members by index into names, so the list is sorted and deduplicated
    // before the columns are opened.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    const NodeColumns cols(db, names);
    if (cols.ready()) {
      JsonObject found;
      // Returning true removes the id from the record route: it is already cached, has no node
      // data, or was answered from the columns.
      std::erase_if(ids, [&](uint64_t id) {
        if (rows.payload(id)) return true;
        const NodeData* nd = db.node_data(id);
        if (!nd) return true;
        found.clear();
        const auto answer = cols.members(nd->dense, [&](size_t i, const Json& v) {
          found.emplace_back(names[i], v);
        });
        // Record and NoObject leave the id in ids, so the record loop below reads and binds it.
        if (answer == NodeColumns::Answer::Record) return false;
        // A record holding no object binds the whole (non-object) value,
        // as the record route does.
        if (answer == NodeColumns::Answer::NoObject) return false;
        rows.keep_payload(id, Json::object(std::move(found)));
        // The moved-from object is reset before it is filled for the next id.
        found = JsonObject();
        return true;
      });
    }
  }
  // Ids without a record cannot be read: leave them out before sorting.
  struct At {
    PayloadLoc loc;
    uint64_t id;
  };
  std::vector<At> wanted;
  wanted.reserve(ids.size());
  for (uint64_t id : ids) {
    // Skips ids already cached, whether by the column route or by an earlier call on the same
    // rows.
    if (rows.payload(id)) continue;
    if (auto loc = db.payload_loc(id)) wanted.push_back({*loc, id});
  }
  // Ordering by offset makes the reads go through the store in ascending position, which lets
  // flush combine neighbouring records.
  std::sort(wanted.begin(), wanted.end(),
            [](const At& a, const At& b) { return a.loc.offset < b.loc.offset; });
  const PayloadStore& store = db.payload_store();
  JsonObject found;
  auto keep = [&](uint64_t id, std::string_view bytes) {
    // With members, an object record keeps only those members; a non-object record, or any record
    // when members is null, is decoded whole, and a failed decode leaves the id uncached.
    if (members && stored_record_is_object(bytes)) {
      db.extract_stored_fields_into(bytes, *members, found);
      rows.keep_payload(id, Json::object(std::move(found)));
      found = JsonObject();
      return;
    }
    if (auto v = store.record_value(bytes)) rows.keep_payload(id, std::move(*v));
  };
  // Records the store shows in place are decoded from there; the rest are
  // read a chunk at a time, neighbouring records in one read.
  std::vector<PayloadLoc> locs;
  std::vector<uint64_t> loc_ids;
  std::vector<std::string> buffers;
  std::vector<std::optional<std::string_view>> views;
  // read_payload_runs fills views only for the records it serves. The others fall back to
  // get_raw_at, and a record neither call returns stays out of the cache.
  auto flush = [&] {
    if (locs.empty()) return;
    views.assign(locs.size(), std::nullopt);
    db.read_payload_runs(locs, buffers, views);
    for (size_t i = 0; i < locs.size(); ++i) {
      if (views[i]) {
        keep(loc_ids[i], *views[i]);
      } else if (auto text = store.get_raw_at(locs[i].offset, locs[i].len)) {
        keep(loc_ids[i], *text);
      }
    }
    locs.clear();
    loc_ids.clear();
  };
  for (const At& a : wanted) {
    // An empty record holds no value, so its id stays uncached.
    if (a.loc.len == 0) continue;  // an empty record holds no value
    // Records the store can show in place skip the batched read.
    if (auto v = store.view(a.loc.offset, a.loc.len)) {
      keep(a.id, *v);
      continue;
    }
    locs.push_back(a.loc);
    loc_ids.push_back(a.id);
    // Reads are batched in chunks of kBatchReadChunk; the last flush after the loop takes the
    // remainder.
    if (locs.size() == kBatchReadChunk) flush();
  }
  flush();
}

Json path_edge_object(const CoreDB& db, const RawPath& p, const HopSpec& hop, size_t i,
                      bool need_edge_meta) {
  if (walked_no_edge(p, i)) return Json(nullptr);
  // Without a key index, depth is the hop position plus one (hop 0 gives depth 1).
  const uint64_t depth = i < p.hop_key_index.size() ? p.hop_key_index[i] : uint64_t(i + 1);
  Json obj = Json::object();
  // Attributes are loaded only for single-step hops whose edge was recorded. A non-object
  // attribute value leaves obj empty.
  if (need_edge_meta && hop_is_single_step(hop) && i < p.edges.size()) {
    if (auto attrs = db.edge_all_attrs(p.edges[i]); attrs && attrs->is_object()) {
      obj = std::move(*attrs);
    }
  }
  // "_depth" and "_path_keys" are set after the attributes, so they replace attributes of the same
  // name.
  obj.set("_depth", Json(depth));
  // Takes depth + 1 keys, capped at the number of keys: depth 2 with 5 keys gives 3 keys, and
  // depth 6 with 5 keys gives all 5.
  const size_t k = std::min<uint64_t>(depth + 1, p.path_keys.size());
  JsonArray keys;
  keys.reserve(k);
  for (size_t j = 0; j < k; ++j) keys.emplace_back(p.path_keys[j]);
  obj.set("_path_keys", Json(std::move(keys)));
  return obj;
}

namespace {

// The rows of n paths (see build_path_rows_from_raw): path p reached
// reached(p) hops; start(p) and node(p, hop) name its nodes;
// edge_object(p, hop) builds the object of hop's edge variable on it.
template <class Reached, class Start, class Node, class EdgeObject>
Result<BindingRows> build_rows(const CoreDB& db, size_t n, Reached&& reached, Start&& start,
                               Node&& node, EdgeObject&& edge_object, std::span<const HopSpec> hops,
                               const std::optional<std::string>& start_var,
                               const absl::flat_hash_set<std::string>* needed,
                               MatchBudget& budget, const std::vector<std::string>* members) {
  // Slots in binding order: a later binding of a name overwrites an earlier
  // one in the same slot (destination over edge, later hop over earlier).
  BindingLayout layout;
  // Slots are bound start first, then each hop's edge and then its destination. Because bind
  // returns an existing slot, repeated names share one slot.
  std::optional<size_t> start_slot;
  if (start_var) start_slot = layout.bind(*start_var);
  std::vector<std::optional<size_t>> edge_slot(hops.size()), dest_slot(hops.size());
  for (size_t i = 0; i < hops.size(); ++i) {
    if (hops[i].edge_var) edge_slot[i] = layout.bind(*hops[i].edge_var);
    if (!needed || needed->contains(hops[i].dest_var)) dest_slot[i] = layout.bind(hops[i].dest_var);
  }
  BindingRows rows(std::move(layout));
  // An empty path set returns the layout with no rows and charges nothing.
  if (n == 0) return rows;
  // The whole row count is charged before any payload is read, so a query over budget fails
  // without I/O.
  if (!budget.charge(n)) return budget.error();

  // Every payload a row binds, read once.
  {
    // want removes duplicate ids; load_payloads orders the reads by offset itself.
    absl::flat_hash_set<uint64_t> want;
    std::vector<uint64_t> ids;
    auto add = [&](uint64_t id) {
      if (want.insert(id).second) ids.push_back(id);
    };
    for (size_t p = 0; p < n; ++p) {
      if (start_slot) add(start(p));
      for (size_t i = 0, k = reached(p); i < k; ++i) {
        if (dest_slot[i]) add(node(p, i));
      }
    }
    load_payloads(db, std::move(ids), rows, members);
  }
  auto node_value = [&](uint64_t id) {
    const Json* v = rows.payload(id);
    return v ? v : BindingRows::null_value();
  };
  // Consecutive paths mostly share their start: remember the last one.
  uint64_t last_start = 0;
  const Json* last_start_value = nullptr;

  for (size_t p = 0; p < n; ++p) {
    const uint32_t r = rows.add_row();
    if (start_slot) {
      // The null check also covers the first path, where last_start is still 0 and could equal a
      // real start id.
      if (!last_start_value || start(p) != last_start) {
        last_start = start(p);
        last_start_value = node_value(last_start);
      }
      rows.set(r, *start_slot, last_start_value);
    }
    for (size_t i = 0, k = reached(p); i < k; ++i) {
      // Each row gets its own kept edge object. The destination is set after it, so it wins when
      // both share a name.
      if (edge_slot[i]) rows.set(r, *edge_slot[i], rows.keep(edge_object(p, i)));
      if (dest_slot[i]) rows.set(r, *dest_slot[i], node_value(node(p, i)));
    }
  }
  return rows;
}

}  // namespace

Result<BindingRows> build_path_rows_from_raw(const CoreDB& db, std::span<const RawPath> paths,
                                             std::span<const HopSpec> hops,
                                             const std::optional<std::string>& start_var,
                                             bool need_edge_meta,
                                             const absl::flat_hash_set<std::string>* needed,
                                             MatchBudget& budget,
                                             const std::vector<std::string>* members) {
  // A path that holds fewer nodes than there are hops binds only the hops it reached; its later
  // cells stay nullptr.
  return build_rows(
      db, paths.size(),
      [&](size_t p) { return std::min(hops.size(), paths[p].nodes.size()); },
      [&](size_t p) { return paths[p].start; },
      [&](size_t p, size_t i) { return paths[p].nodes[i]; },
      [&](size_t p, size_t i) {
        return path_edge_object(db, paths[p], hops[i], i, need_edge_meta);
      },
      hops, start_var, needed, budget, members);
}

Result<BindingRows> build_path_rows_from_walks(const CoreDB& db, const PathWalks& walks,
                                               std::span<const uint32_t> which,
                                               std::span<const HopSpec> hops,
                                               const std::optional<std::string>& start_var,
                                               const absl::flat_hash_set<std::string>* needed,
                                               MatchBudget& budget,
                                               const std::vector<std::string>* members) {
  // Every walk reaches the same number of hops, computed once.
  const size_t reached = std::min(hops.size(), walks.hops());
  return build_rows(
      db, which.size(), [&](size_t) { return reached; },
      [&](size_t p) { return walks.start(which[p]); },
      [&](size_t p, size_t i) { return walks.node(which[p], i); },
      [&](size_t, size_t) { return Json::object(); }, hops, start_var, needed, budget, members);
}

// Only the group's first row is read; elements that are not numbers are skipped.
std::vector<double> path_field_nums(const BindingRows& rows, RowIds group, std::string_view var,
                                    std::string_view field) {
  std::vector<double> out;
  if (group.empty()) return out;
  const Json* v = row_member(rows, group.front(), var, field);
  if (!v || !v->is_array()) return out;
  for (const Json& x : v->arr()) {
    if (x.is_number()) out.push_back(x.number());
  }
  return out;
}

Result<BindingRows> collect_paths(const CoreDB& db, std::span<const uint64_t> starts,
                                  std::span<const HopSpec> hops,
                                  const std::optional<std::string>& start_var,
                                  std::optional<uint64_t> limit, bool needs_var_path,
                                  MatchBudget& budget) {
  // Keys are collected so that edge objects carry "_path_keys". Rows are built without edge
  // attributes or a member list, and every destination is bound.
  CollectOptions opts;
  opts.stop_after = limit;
  opts.needs_var_path = needs_var_path;
  opts.with_keys = true;
  auto raw = collect_raw_paths_opts(db, starts, hops, opts, budget);
  if (!raw.ok()) return raw.error();
  return build_path_rows_from_raw(db, *raw, hops, start_var, false, nullptr, budget);
}

}  // namespace tolvane::query
