// The bulk upsert: many documents (and the vectors that follow them)
// checked first, then logged with one batch and one fdatasync, stored with
// one payload batch, and applied row by row through the same maps and index
// upkeep as the single upsert.
//
// It works on the parsed values: the stored (and logged) text is the compact
// JSON of each value completed with the reserved members (the same ones the
// single upsert splices in), keys sorted, printed in one pass; the keys and
// spatial data are read from the value, not from the text. Rows given by a
// RowPrinter have no value: each prints its own text, and its stored keys
// are its slug's when the printer says so, else read from the text.
#include <algorithm>

#include "core/core_db.h"
#include "core/reserved_members.h"
#include "core/row_printer.h"
#include "core/upsert_checks.h"
#include "storage/topology_format.h"
#include "geo/geometry.h"

namespace tolvane::inline core {

namespace {

// Rows ahead of the current one whose node-map entries the apply loop
// prefetches: the map is large and each row lands at a random place in it.
constexpr size_t kPrefetchAhead = 8;

// The room the frames of a batch are given ahead, judged by the first row's
// frame: as many as the batch has rows, but no more than a bound (the first
// row may be far larger than the rest) of a few bytes a row.
constexpr size_t kFramesReserveLimit = size_t(64) << 20;
constexpr size_t kFramesReservePerRow = 512;
size_t frames_room(size_t rows, size_t first) {
  return std::min(rows * (first + 16), std::max(kFramesReserveLimit, rows * kFramesReservePerRow));
}

// The stored texts of a batch, printed one after another into blocks of up
// to about a MiB: a text is addressed by its block and offset, and a large
// batch grows by new blocks rather than by copying what it holds.
class TextBlocks {
 public:
  // The block the next text is printed into (appended to); `expect` is the
  // size the rest of the batch's texts are expected to take.
  std::string& open(size_t expect) {
    if (blocks_.empty() || blocks_.back().size() >= kBlock) {
      blocks_.emplace_back().reserve(std::min(expect, kBlock + kBlock / 8));
    }
    return blocks_.back();
  }
  uint32_t last() const { return uint32_t(blocks_.size() - 1); }
  std::string_view text(uint32_t block, size_t at, size_t size) const {
    return std::string_view(blocks_[block]).substr(at, size);
  }

 private:
  static constexpr size_t kBlock = size_t(1) << 20;
  std::vector<std::string> blocks_;
};

struct StagedRow {
  std::string_view slug;  // a view of the row's
  uint64_t id = 0;
  // The row stores the `_key` / `_id` its slug implies: it lacked them and
  // the slug's were set, or its printer says so.
  bool key_added = false;
  bool id_added = false;
  std::string_view collection;  // a view of the row's value
  uint64_t collection_hash = 0;  // of `collection`, when not empty
  // The stored text: its block in the batch's texts, where it starts there, its size.
  uint32_t text_block = 0;
  size_t text_at = 0;
  size_t text_size = 0;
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
  // The rows are the printer's when there is one: each gives its slug and
  // facts and prints its own text, and has no value.
  const RowPrinter* printer = c.printer;
  const size_t count = printer ? printer->size() : rows.size();
  auto slug_of = [&](size_t i) -> std::string_view {
    return printer ? printer->slug(i) : std::string_view(rows[i].first);
  };
  if (count == 0) return uint64_t(0);
  TV_TRY(check_owner());
  TV_TRY(check_log_writer());
  const int64_t ts = write_time_ms();

  // ---- preparation: every refusal comes before anything is logged or changed
  std::vector<StagedRow> staged;
  staged.reserve(count);
  // Created times of rows staged earlier in this batch, for a slug written twice.
  absl::flat_hash_map<uint64_t, size_t> staged_at;
  staged_at.reserve(count);
  LogFrames frames;
  // Every row's stored text: the frames and the payload batch are made from
  // views of them.
  TextBlocks texts;
  size_t text_expected = 256;  // a row's text, judged by the first one's
  auto text_of = [&](const StagedRow& r) {
    return texts.text(r.text_block, r.text_at, r.text_size);
  };
  std::string scratch;
  size_t new_nodes = 0;  // ids neither in the map nor staged before
  // The new nodes per collection, runs of one collection merged.
  std::vector<std::pair<std::string_view, size_t>> new_members;
  // The collection name checked last: rows mostly come in runs of one.
  std::optional<std::string_view> checked_collection;
  // The node-map lookups of a large batch miss the cache: each starts a few
  // rows early.
  std::vector<uint64_t> ids;
  ids.reserve(count);
  for (size_t i = 0; i < count; ++i) ids.push_back(node_id_of(slug_of(i)));
  for (size_t i = 0; i < count; ++i) {
    if (i + kPrefetchAhead < ids.size()) nodes.prefetch(ids[i + kPrefetchAhead]);
    const std::string_view slug = slug_of(i);
    const Json* doc = printer ? nullptr : &rows[i].second;
    StagedRow row;
    row.id = ids[i];
    // The row's string `_collection` and reserved members, read in one pass.
    const DocumentFacts facts = printer ? printer->facts(i) : document_facts(*doc);
    if (!facts.object) return Error::json("payload must be a JSON object");
    if (facts.collection && facts.collection != checked_collection) {
      TV_TRY(check_dictionary_name(*facts.collection, "collection name"));
      checked_collection = facts.collection;
    }
    // The batch's collision text has no advice appended.
    auto earlier = staged_at.find(row.id);
    if (earlier != staged_at.end() && staged[earlier->second].slug != slug) {
      return bulk_collision(slug, staged[earlier->second].slug, row.id);
    }
    const NodeData* nd = node_data(row.id);
    if (nd && nd->slug != slug) return bulk_collision(slug, nd->slug, row.id);
    if (!nd && earlier == staged_at.end()) ++new_nodes;
    auto previous = [&]() -> std::optional<std::string_view> {
      if (earlier != staged_at.end()) return text_of(staged[earlier->second]);
      if (nd) return stored_text(row.id, scratch);
      return std::nullopt;
    };
    const ReservedMembers reserved = reserved_members(slug, facts, ts, previous);
    const bool implied = printer && printer->keys_implied(i);
    row.key_added = implied || reserved.key.has_value();
    row.id_added = implied || reserved.id.has_value();
    if (facts.collection) {
      row.collection = *facts.collection;
      if (!row.collection.empty()) row.collection_hash = node_id_of(row.collection);
    }
    if (!nd && earlier == staged_at.end() && !row.collection.empty()) {
      if (new_members.empty() || new_members.back().first != row.collection) {
        new_members.emplace_back(row.collection, 0);
      }
      ++new_members.back().second;
    }
    // A printer's rows hold no object, so no geometry.
    if (doc) row.spatial = stored_spatial_meta(*doc, reserved);
    std::string& block = texts.open((count - i) * text_expected);
    row.text_block = texts.last();
    row.text_at = block.size();
    if (printer) {
      printer->print(i, reserved, block);
    } else {
      dump_with_reserved(*doc, reserved, block);
    }
    row.text_size = block.size() - row.text_at;
    if (row.text_size > kMaxRecord) return record_too_large(row.text_size);
    if (i == 0) text_expected = row.text_size + 16;
    TV_TRY(encode_document(slug, text_of(row), wal.get(), frames));
    if (wal && i == 0) frames.bytes.reserve(frames_room(count, frames.bytes.size()));
    row.slug = slug;
    staged_at[row.id] = staged.size();
    staged.push_back(std::move(row));
  }

  // The vectors' entries follow the rows'; the rows are applied as one item.
  frames.end_item();
  frames.ends.reserve(1 + vectors.size());
  TV_TRY(encode_vectors(vectors, wal.get(), frames));

  // ---- the log: one batch, one fdatasync; then the payloads: one batch (a
  // payload batch that fails takes the logged batch back), the maps, and the
  // vectors (a vector that cannot be stored takes back its entry and those
  // after it).
  log_and_apply(frames, [&](size_t item) {
    if (item > 0) {
      VectorWrite& v = vectors[item - 1];
      put_vector_raw(v.slug, v.field, std::move(v.floats));
      return;
    }
    std::vector<std::string_view> views;
    views.reserve(staged.size());
    for (const auto& r : staged) views.push_back(text_of(r));
    std::vector<PayloadLoc> locs = payloads.append_batch(views);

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
        apply_upsert(r.id, *entries[i].first, !entries[i].second, r.slug, r.collection,
                     r.collection_hash, locs[i], r.spatial, views[i], r.key_added, r.id_added,
                     printer ? nullptr : &rows[i].second);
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
