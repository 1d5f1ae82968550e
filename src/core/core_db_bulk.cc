// The bulk upsert: many documents (and the vectors that follow them)
// checked first, then logged with one batch and one fdatasync, stored with
// one payload batch, and applied row by row through the same maps and index
// upkeep as the single upsert.
//
// It works on the parsed values: the stored (and logged) text is the compact
// JSON of each value completed with the reserved members (the same ones the
// single upsert splices in), keys sorted, printed in one pass; the keys and
// spatial data are read from the value, not from the text.
#include <algorithm>

#include "core/core_db.h"
#include "core/reserved_members.h"
#include "core/upsert_checks.h"
#include "storage/topology_format.h"
#include "geo/geometry.h"

namespace tolvane::inline core {

namespace {

// Rows ahead of the current one whose node-map entries the apply loop
// prefetches: the map is large and each row lands at a random place in it.
constexpr size_t kPrefetchAhead = 8;

// The most room the frames of a batch are given ahead.
constexpr size_t kFramesReserveLimit = size_t(64) << 20;

// Appends the Put frame of one row to `frames`. The text is lent to the
// entry and handed back, so that it is not copied for the encoding.
Status append_put_frame(const WalWriter& wal, const std::string& slug, std::string& text,
                        std::string& frames) {
  WalEntry entry = wal::Put{slug, std::move(text)};
  Status st = wal.encode_frame_to(entry, frames);
  text = std::move(std::get<wal::Put>(entry).payload);
  return st;
}

struct StagedRow {
  std::string slug;
  uint64_t id = 0;
  bool key_added = false;  // the row lacked `_key` / `_id`: the slug's were set
  bool id_added = false;
  std::string collection;
  uint64_t collection_hash = 0;  // of `collection`, when not empty
  std::string text;
  std::optional<SpatialMeta> spatial;
};

}  // namespace

void CoreDB::reserve_members(uint64_t collection_hash, size_t more) {
  if (more == 0) return;
  collection_member_ids[collection_hash].reserve(more);
}

void CoreDB::release_member_room(uint64_t collection_hash) {
  auto m = collection_member_ids.find(collection_hash);
  if (m == collection_member_ids.end()) return;
  if (m->second.empty()) {
    collection_member_ids.erase(m);
  } else {
    m->second.shrink_to_fit();
  }
}

Result<uint64_t> CoreDB::put_value_bulk(std::vector<std::pair<std::string, Json>> rows,
                                        std::span<VectorWrite> vectors) {
  return apply(change::PutRows{std::move(rows), vectors});
}

Result<uint64_t> CoreDB::apply_one(change::PutRows& c) {
  std::vector<std::pair<std::string, Json>>& rows = c.rows;
  const std::span<VectorWrite> vectors = c.vectors;
  if (rows.empty()) return uint64_t(0);
  TV_TRY(check_owner());
  TV_TRY(check_log_writer());
  const int64_t ts = write_time_ms();

  // ---- preparation: every refusal comes before anything is logged or changed
  std::vector<StagedRow> staged;
  staged.reserve(rows.size());
  // Created times of rows staged earlier in this batch, for a slug written twice.
  absl::flat_hash_map<uint64_t, size_t> staged_at;
  staged_at.reserve(rows.size());
  std::string frames;
  std::string scratch;
  size_t text_hint = 64;  // room for a row's text: the previous row's, and some
  size_t new_nodes = 0;  // ids neither in the map nor staged before
  // The new nodes per collection, runs of one collection merged.
  std::vector<std::pair<std::string_view, size_t>> new_members;
  // The node-map lookups of a large batch miss the cache: each starts a few
  // rows early.
  std::vector<uint64_t> ids;
  ids.reserve(rows.size());
  for (const auto& r : rows) ids.push_back(node_id_of(r.first));
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i + kPrefetchAhead < ids.size()) nodes.prefetch(ids[i + kPrefetchAhead]);
    auto& [slug, doc] = rows[i];
    StagedRow row;
    row.id = ids[i];
    if (!doc.is_object()) return Error::json("payload must be a JSON object");
    // The row's string `_collection`, looked up once.
    const Json* coll = doc.get("_collection");
    if (coll && !coll->is_string()) coll = nullptr;
    if (coll) TV_TRY(check_dictionary_name(coll->str(), "collection name"));
    // The batch's collision text has no advice appended.
    auto earlier = staged_at.find(row.id);
    if (earlier != staged_at.end() && staged[earlier->second].slug != slug) {
      return bulk_collision(slug, staged[earlier->second].slug, row.id);
    }
    const NodeData* nd = node_data(row.id);
    if (nd && nd->slug != slug) return bulk_collision(slug, nd->slug, row.id);
    if (!nd && earlier == staged_at.end()) ++new_nodes;
    auto previous = [&]() -> std::optional<std::string_view> {
      if (earlier != staged_at.end()) return std::string_view(staged[earlier->second].text);
      if (nd) return stored_text(row.id, scratch);
      return std::nullopt;
    };
    const ReservedMembers reserved = reserved_members(slug, doc, ts, previous);
    row.key_added = reserved.key.has_value();
    row.id_added = reserved.id.has_value();
    if (coll) {
      row.collection = coll->str();
      row.collection_hash = node_id_of(row.collection);
    }
    if (!nd && earlier == staged_at.end() && !row.collection.empty()) {
      if (new_members.empty() || new_members.back().first != row.collection) {
        new_members.emplace_back(coll->str(), 0);
      }
      ++new_members.back().second;
    }
    row.spatial = stored_spatial_meta(doc, reserved);
    row.text.reserve(text_hint);
    dump_with_reserved(doc, reserved, row.text);
    text_hint = row.text.size() + 16;
    if (row.text.size() > kMaxRecord) return record_too_large(row.text.size());
    if (wal) {
      TV_TRY(append_put_frame(*wal, slug, row.text, frames));
      // Room for the batch's frames, judged by the first row's (up to a
      // bound: the first row may be far larger than the rest).
      if (i == 0) {
        frames.reserve(std::min(rows.size() * (frames.size() + 16), kFramesReserveLimit));
      }
    }
    row.slug = std::move(slug);
    staged_at[row.id] = staged.size();
    staged.push_back(std::move(row));
  }

  // The vectors' entries follow the rows'; the rows are applied as one item.
  std::vector<size_t> ends{frames.size()};
  ends.reserve(1 + vectors.size());
  TV_TRY(encode_vector_frames(vectors, frames, ends));

  // ---- the log: one batch, one fdatasync; then the payloads: one batch (a
  // payload batch that fails takes the logged batch back), the maps, and the
  // vectors (a vector that cannot be stored takes back its entry and those
  // after it).
  log_and_apply(frames, ends, [&](size_t item) {
    if (item > 0) {
      VectorWrite& v = vectors[item - 1];
      put_vector_raw(v.slug, v.field, std::move(v.floats));
      return;
    }
    std::vector<std::string_view> texts;
    texts.reserve(staged.size());
    for (const auto& r : staged) texts.push_back(r.text);
    std::vector<PayloadLoc> locs = payloads.append_batch(texts);

    // The maps and indexes, row by row, each seeing the rows applied before;
    // indexes rebuilt by their kind are rebuilt once for the whole batch. The
    // node map grows once for the batch rather than rehashing along the way.
    nodes.reserve(nodes.size() + new_nodes);
    for (const auto& [collection, n] : new_members) {
      collection_member_ids[node_id_of(collection)].reserve(n);
    }
    // Every row's entry first, in one pass whose lookups overlap: the map
    // was grown for the batch above, so no entry moves while the rows are
    // applied, and each row's entry (an insert lands anywhere in its probe
    // group) is asked for a few rows ahead of its row.
    std::vector<std::pair<NodeData*, bool>> entries;  // (entry, inserted)
    entries.reserve(staged.size());
    for (size_t i = 0; i < staged.size(); ++i) {
      if (i + kPrefetchAhead < staged.size()) nodes.prefetch(staged[i + kPrefetchAhead].id);
      auto [slot, inserted] = nodes.try_emplace(staged[i].id);
      entries.emplace_back(&slot->second, inserted);
    }
    const bool deferred_before = defer_index_upkeep;
    defer_index_upkeep = true;
    size_t applied = 0;
    try {
      for (; applied < staged.size(); ++applied) {
        const size_t i = applied;
        if (i + kPrefetchAhead < staged.size()) {
          // The row's node entry, and its place in its collection's member list.
          const char* entry = reinterpret_cast<const char*>(entries[i + kPrefetchAhead].first);
          __builtin_prefetch(entry, 1);
          __builtin_prefetch(entry + sizeof(NodeData) - 1, 1);
          const StagedRow& ahead = staged[i + kPrefetchAhead];
          if (!ahead.collection.empty()) {
            if (auto m = collection_member_ids.find(ahead.collection_hash);
                m != collection_member_ids.end()) {
              m->second.prefetch(ahead.id);
            }
          }
        }
        StagedRow& r = staged[i];
        apply_upsert(r.id, *entries[i].first, !entries[i].second, r.slug, std::move(r.collection),
                     r.collection_hash, locs[i], r.spatial, r.text, r.key_added, r.id_added,
                     &rows[i].second);
      }
    } catch (...) {
      // The entries made for the rows after the one that failed hold no
      // node: they go, as if the loop had stopped before making them.
      for (size_t i = applied + 1; i < staged.size(); ++i) {
        if (entries[i].second) nodes.erase(staged[i].id);
      }
      throw;
    }
    if (!deferred_before) flush_deferred_indexes();
    // After the loop: the rows' locations address the store as it was appended to.
    reclaim_payloads();
  });

  return uint64_t(staged.size());
}

}  // namespace tolvane::core
