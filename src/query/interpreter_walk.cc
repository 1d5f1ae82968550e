// The ordered walk of a b-tree index under a LIMIT (SeedKind::BTreeWalk):
// the keys in the Sort's direction, each key's ids in member-list order (the
// order a stable value sort leaves equal values in), the per-node filters
// before the Sort run on the walked ids in chunks, and the walk stops once
// the limit's ids have passed. Touches the keys it needs, not the range or
// the collection.
#include <algorithm>
#include <utility>
#include <vector>

#include "core/core_db.h"
#include "query/batch_read.h"
#include "query/btree_seed.h"
#include "query/interpreter_impl.h"

namespace tolvane::inline query::interp {

namespace {

// Appends the ids of list that are members, in member-list order.
void append_in_member_order(const IdList& list, const IdList& members,
                            std::vector<std::pair<size_t, uint64_t>>& placed,
                            std::vector<uint64_t>& out) {
  placed.clear();
  for (uint64_t id : list) {
    if (auto at = members.place(id)) placed.emplace_back(*at, id);
  }
  if (placed.size() > 1) std::sort(placed.begin(), placed.end());
  for (const auto& [at, id] : placed) out.push_back(id);
}

// The null key holds the members that lack the field and those holding
// null; the value order puts the missing ones first. Appends ids (in
// order) split that way, missing first when ascending.
void append_null_key(const CoreDB& db, std::string_view field, bool ascending,
                     std::span<const uint64_t> ids, std::vector<uint64_t>& out) {
  std::vector<uint64_t> absent, null_valued;
  for_each_stored_record(db, ids, [&](uint64_t id, const std::string_view* bytes) {
    const bool present = bytes && db.extract_stored_field(*bytes, field).has_value();
    (present ? null_valued : absent).push_back(id);
  });
  for (uint64_t id : ascending ? absent : null_valued) out.push_back(id);
  for (uint64_t id : ascending ? null_valued : absent) out.push_back(id);
}

}  // namespace

bool walk_seed(Frame& f, size_t coll_pos, const Seed& seed) {
  const auto& [field, ascending] = f.steps[seed.sort_pos].sort_keys[0];
  const BTreeIndex* idx = f.db.indexes().field_index(*f.collection, field);
  const IdList* members = f.db.collection_members(*f.collection);
  if (!idx) return false;
  const Step& bound = f.steps[seed.pos];
  const bool whole = bound.kind == StepKind::Sort;
  // Members the index does not hold (arrays and objects) sort after every
  // key: a descending walk of the whole index would start with them, an
  // ascending one reach them only when the keys run out. Either is left to
  // the sorted seed.
  bool unlisted = false;
  if (whole) {
    size_t held = 0;
    for (const auto& [k, list] : idx->entries) held += list.size();
    unlisted = held != (members ? members->size() : 0);
    if (unlisted && !ascending) return false;
  }

  // The other per-node filters before the Sort, run on each chunk.
  std::vector<size_t> filters;
  for (size_t q = coll_pos + 1; q < seed.sort_pos; ++q) {
    if (q == seed.pos || q == seed.pos2) continue;
    const StepKind k = f.steps[q].kind;
    if (k == StepKind::ScoreProject || k == StepKind::GroupBy || k == StepKind::Having ||
        k == StepKind::Distinct || k == StepKind::Select) {
      continue;  // row-level: nothing to run here
    }
    filters.push_back(q);
  }
  ExecTrace filter_trace;
  const uint64_t limit = seed.limit;
  std::vector<uint64_t> out, chunk;
  auto run_chunk = [&] {
    if (chunk.empty()) return;
    if (filters.empty()) {
      out.insert(out.end(), chunk.begin(), chunk.end());
      chunk.clear();
      return;
    }
    Frame sub{f.db, f.steps, f.plan, std::move(chunk), {}, f.collection,
              f.trace ? &filter_trace : nullptr};
    sub.any_step_ran = true;
    for (size_t q : filters) {
      apply(sub, q);
      if (sub.ws.empty()) break;
    }
    out.insert(out.end(), sub.ws.begin(), sub.ws.end());
    chunk = std::move(sub.ws);
    chunk.clear();
  };
  // Ids to gather before running the filters: what is still wanted, twice
  // over when filters may drop some, within bounds.
  auto wanted = [&]() -> size_t {
    const uint64_t left = limit - out.size();
    if (filters.empty()) return size_t(std::min<uint64_t>(left, uint64_t(1) << 20));
    return size_t(std::clamp<uint64_t>(left > (uint64_t(1) << 20) ? left : 2 * left, 64,
                                       uint64_t(1) << 16));
  };
  std::vector<std::pair<size_t, uint64_t>> placed;
  std::vector<uint64_t> ordered;
  // Visits one key; false once the limit's ids have passed.
  auto visit = [&](const FieldKey& key, const IdList& list) {
    if (out.size() >= limit) return false;
    if (!members) return true;
    if (key.kind != FieldKey::Kind::Null) {
      append_in_member_order(list, *members, placed, chunk);
    } else {
      ordered.clear();
      append_in_member_order(list, *members, placed, ordered);
      append_null_key(f.db, field, ascending, ordered, chunk);
    }
    if (chunk.size() >= wanted()) run_chunk();
    return out.size() < limit;
  };
  if (!whole) {
    // The bounds' keys, the far end tested key by key as the walk meets it.
    walk_seed_keys(*idx, bound, seed.pos2 ? &f.steps[*seed.pos2] : nullptr, !ascending, visit);
  } else if (ascending) {
    for (auto it = idx->entries.begin(); it != idx->entries.end(); ++it) {
      if (!visit(it->first, it->second)) break;
    }
  } else {
    for (auto it = idx->entries.end(); it != idx->entries.begin();) {
      --it;
      if (!visit(it->first, it->second)) break;
    }
  }
  if (out.size() < limit) run_chunk();
  if (unlisted && out.size() < limit) return false;
  if (out.size() > limit) out.resize(size_t(limit));

  f.ws = std::move(out);
  f.consumed.insert(seed.pos);
  if (f.trace) f.trace->seeded.push_back(seed.pos);
  for (size_t extra : {seed.pos2.value_or(seed.pos), seed.sort_pos}) {
    if (extra == seed.pos) continue;
    f.consumed.insert(extra);
    if (f.trace) f.trace->seeded.push_back(extra);
  }
  for (size_t q : filters) f.consumed.insert(q);
  if (f.trace) {
    std::sort(filter_trace.index_filters.begin(), filter_trace.index_filters.end());
    auto& t = filter_trace.index_filters;
    t.erase(std::unique(t.begin(), t.end()), t.end());
    f.trace->index_filters.insert(f.trace->index_filters.end(), t.begin(), t.end());
  }
  return true;
}

}  // namespace tolvane::query::interp
