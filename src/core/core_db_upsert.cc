// The node upsert: the logged change::Put (and `put`, which applies one),
// the unlogged `put_raw_inner`, and `apply_upsert`, the maps and index upkeep that the
// single, bulk and replayed upserts share.
//
// The stored text is the caller's text with the reserved members spliced in
// (top-level members only; see reserved_members.h). Order of work: every
// check and every read first, then the log, then the payload append, then
// the maps, so a refusal or a failed append leaves the database as it was
// (`put` takes the logged entry back when the append fails).
#include <string>

#include "core/core_db.h"
#include "core/reserved_members.h"
#include "core/upsert_checks.h"
#include "geo/geometry.h"
#include "storage/topology_format.h"
#include "util/json_splice.h"

namespace tolvane::inline core {

Status CoreDB::put(std::string_view slug, std::string_view json) {
  // The node's entry in a large map misses the cache: it is asked for while
  // the text is checked.
  const uint64_t id = node_id_of(slug);
  nodes.prefetch(id);
  // The text is checked and its top-level members read without building
  // the value, unless the facts need it.
  auto facts = scan_document_facts(json, parse_scratch_);
  if (!facts.ok()) return facts.error();
  if (facts->value_needed) {
    auto parsed = Json::parse(json, parse_scratch_);
    if (!parsed.ok()) return parsed.error();
    return put_parsed(slug, json, *parsed);
  }
  change::Put c{slug, json};
  c.facts = &*facts;
  c.id = id;
  return status_of(apply(c));
}

Status CoreDB::put_parsed(std::string_view slug, std::string_view json, const Json& payload) {
  return status_of(apply(change::Put{slug, json, &payload}));
}

Result<uint64_t> CoreDB::apply_one(change::Put& c) {
  TV_TRY(check_log_writer());
  // The log gets the stored text, reserved members included, so that replay
  // restores the same `_created_unix` and `_updated_unix`. The vectors'
  // entries are checked first; the document's is checked, and everything
  // logged with one append, once the upsert's own checks have passed.
  LogFrames vectors;
  vectors.ends.reserve(c.vectors.size());
  TV_TRY(encode_vectors(c.vectors, wal.get(), vectors));
  uint64_t vectors_start = 0;
  std::function<Status(std::string_view)> log_put;
  if (wal) {
    log_put = [&](std::string_view stored) -> Status {
      TV_TRY(check_owner());
      LogFrames frames;
      TV_TRY(encode_document(c.slug, stored, wal.get(), frames));
      vectors_start = wal->end() + frames.bytes.size();
      frames.bytes += vectors.bytes;
      log(frames.bytes, LogTexts::Single);
      return {};
    };
  }
  // A payload append that fails after the entries were logged takes them back.
  const int64_t now_ms = c.time_ms ? *c.time_ms : write_time_ms();
  auto r = undo_log_if_throws([&] {
    return put_document(c.id ? *c.id : node_id_of(c.slug), c.slug, c.json,
                        c.facts ? *c.facts : document_facts(*c.payload), c.payload, now_ms, log_put,
                        c.print_value);
  });
  if (!r.ok()) return r.error();
  apply_logged(vectors_start, vectors.ends, [&](size_t i) {
    VectorWrite& v = c.vectors[i];
    put_vector_raw(v.slug, v.field, std::move(v.floats));
  });
  return uint64_t{1};
}

namespace {

// Rows ahead of the current one whose node-map entries a batch rewrite
// prefetches.
constexpr size_t kRewritePrefetch = 8;

// The checks of an upsert's value that need no lookup: an object, a
// collection name the dictionaries can hold.
Status check_document_value(bool object, std::optional<std::string_view> collection) {
  if (!object) return Error::json("payload must be a JSON object");
  if (collection) TV_TRY(check_dictionary_name(*collection, "collection name"));
  return {};
}

Status check_document_value(const Json& payload) {
  const Json* c = payload.get("_collection");
  return check_document_value(payload.is_object(), c && c->is_string()
                                                       ? std::optional<std::string_view>(c->str())
                                                       : std::nullopt);
}

// The same and room for the text and the reserved members.
Status check_document(std::string_view slug, std::string_view raw, const DocumentFacts& facts) {
  TV_TRY(check_document_value(facts.object, facts.collection));
  if (raw.size() + 2 * slug.size() + 128 > kMaxRecord) return record_too_large(raw.size());
  return {};
}

// A slug whose id a different stored slug holds.
Status check_slug(const CoreDB& db, std::string_view slug) {
  if (const NodeData* nd = db.node_data(node_id_of(slug)); nd && nd->slug != slug) {
    return slug_collision(slug, nd->slug, node_id_of(slug));
  }
  return {};
}

}  // namespace

Status CoreDB::check_upsert(std::string_view slug, std::string_view raw,
                            const Json& payload) const {
  TV_TRY(check_document(slug, raw, document_facts(payload)));
  return check_slug(*this, slug);
}

Status CoreDB::check_upsert_value(std::string_view slug, const Json& payload) const {
  TV_TRY(check_document_value(payload));
  return check_slug(*this, slug);
}

namespace {

// The text of an object with the reserved members added before its closing
// brace. raw must be a well-formed JSON object holding none of them.
void append_before_close(std::string_view raw, const ReservedMembers& m, bool empty,
                         std::string& out) {
  size_t close = raw.size();
  while (close > 0 && raw[close - 1] != '}') --close;
  --close;
  out.clear();
  out.reserve(raw.size() + 96);
  out.append(raw.substr(0, close));
  append_reserved_members(m, empty, out);
  out.append(raw.substr(close));
}

}  // namespace

Result<uint64_t> CoreDB::put_raw_inner(std::string_view slug, std::string_view raw,
                                       const Json& payload) {
  return put_raw_inner(slug, raw, payload, write_time_ms());
}

Result<uint64_t> CoreDB::put_raw_inner(std::string_view slug, std::string_view raw,
                                       const Json& payload, int64_t now_ms) {
  return put_document(node_id_of(slug), slug, raw, document_facts(payload), &payload, now_ms,
                      nullptr);
}

Result<uint64_t> CoreDB::put_document(uint64_t id, std::string_view slug, std::string_view raw,
                                      const DocumentFacts& facts, const Json* payload,
                                      int64_t now_ms,
                                      const std::function<Status(std::string_view)>& before_write,
                                      bool print_value) {
  // ---- checks and reads; nothing changes in this section
  TV_TRY(check_document(slug, raw, facts));
  // The collection's hash serves every map below.
  const uint64_t collection_hash =
      facts.collection && !facts.collection->empty() ? node_id_of(*facts.collection) : 0;
  // The node's place in a long member list misses the cache too: it is
  // asked for ahead of the work below.
  if (facts.collection) {
    if (auto m = collection_member_ids.find(collection_hash);
        m != collection_member_ids.end()) {
      m->second.prefetch(id);
    }
  }
  NodeData* old = nullptr;
  if (auto it = nodes.find(id); it != nodes.end()) {
    if (it->second.slug != slug) return slug_collision(slug, it->second.slug, id);
    old = &it->second;
  }
  std::string old_scratch;
  auto previous = [&]() -> std::optional<std::string_view> {
    if (!old) return std::nullopt;
    return stored_text_at(PayloadLoc{old->payload_offset, old->payload_len}, old_scratch);
  };
  ReservedMembers reserved = reserved_members(slug, facts, now_ms, previous);
  std::string& stored_buf = splice_buf_;
  if (print_value) {
    stored_buf.clear();
    dump_with_reserved(*payload, reserved, stored_buf);
  } else if (!facts.has_updated && !facts.has_created && !facts.has_id && !facts.has_key) {
    // None of the members is there yet: the text parsed as an object, so its
    // last character that is not white space is the closing brace, and every
    // member goes in front of it, as the splice would put it.
    append_before_close(raw, reserved, facts.empty, stored_buf);
  } else {
    ReservedTexts texts;
    SpliceField fields[4];
    const size_t nf = reserved_splice_fields(reserved, texts, fields);
    if (!splice_json_fields_to(raw, std::span<const SpliceField>(fields, nf), stored_buf)) {
      stored_buf.assign(raw);
    }
  }
  const std::string_view stored = stored_buf;
  if (stored.size() > kMaxRecord) return record_too_large(stored.size());

  const std::string_view collection = facts.collection.value_or(std::string_view());
  // Without the value, the facts tell that no member holds a geometry.
  std::optional<SpatialMeta> spatial =
      payload ? stored_spatial_meta(*payload, reserved) : std::nullopt;

  if (before_write) TV_TRY(before_write(stored));

  // ---- the payload append (a failing store throws; nothing has changed yet)
  PayloadLoc loc = payloads.append(stored);
  apply_upsert(id, old ? *old : nodes[id], old != nullptr, slug, collection,
               collection_hash, loc, spatial, stored, reserved.key.has_value(),
               reserved.id.has_value(), print_value ? payload : nullptr);
  reclaim_payloads();
  return id;
}

void CoreDB::apply_upsert(uint64_t id, NodeData& nd, bool existed, std::string_view slug,
                          std::string_view collection, uint64_t new_hash, PayloadLoc loc,
                          std::optional<SpatialMeta> spatial, std::string_view stored,
                          bool key_added, bool id_added, const Json* value) {
  if (collection.empty()) new_hash = 0;
  const uint64_t old_hash = existed ? nd.collection_hash : 0;
  std::optional<std::string_view> old_text;
  std::string old_scratch;
  if (existed) {
    payload_record_dropped(nd);
    if (old_hash != 0) {
      if (auto m = collection_member_ids.find(old_hash); m != collection_member_ids.end()) {
        m->second.erase(id);
      }
    }
  }
  if (new_hash != 0) {
    auto [m, inserted] = collection_member_ids.try_emplace(new_hash);
    m->second.push_back(id);
    if (inserted || m->second.size() == 1) collection_names_by_hash.try_emplace(new_hash, collection);
  }
  // The names are settled for this write: the old one's view holds until
  // the event below.
  const std::string_view old_collection =
      old_hash == new_hash ? collection : collection_of(nd);
  if (existed && indexes_.needs_old_text(old_collection)) {
    // The old record is still in the store: reclaiming its space waits for
    // the end of the write (reclaim_payloads).
    old_text = stored_text_at(PayloadLoc{nd.payload_offset, nd.payload_len}, old_scratch);
  }
  if (!existed) {
    nd.slug = std::string(slug);
    nd.dense = take_dense();
  }
  nd.collection_hash = new_hash;
  if (!existed || old_hash != new_hash) graph_.note_node(id, nd.dense);
  note_record(id, nd.dense);
  nd.payload_offset = loc.offset;
  nd.payload_len = loc.len;
  nd.spatial = spatial;
  if (new_hash != 0 && key_exceptions_.covers(new_hash)) {
    std::string key_scratch, id_scratch;
    key_exceptions_.note(
        id, nd.slug, collection,
        value ? stored_keys_written(slug, key_added, id_added, *value)
              : stored_keys_written(slug, key_added, id_added, stored, key_scratch, id_scratch));
  } else {
    key_exceptions_.forget(id);
  }
  index_event(NodeUpserted{id, old_text, old_collection, stored, collection, &nd});
}

void CoreDB::note_keys_of_text(uint64_t id, const NodeData& nd, std::string_view text) {
  if (nd.collection_hash == 0 || !key_exceptions_.covers(nd.collection_hash)) {
    key_exceptions_.forget(id);
    return;
  }
  std::string key_scratch, id_scratch;
  key_exceptions_.note(id, nd.slug, collection_of(nd), stored_keys_of(text, key_scratch, id_scratch));
}

Status CoreDB::rewrite_record_raw(uint64_t id, std::string_view text) {
  if (!nodes.contains(id)) return Error::msg("no node with id " + std::to_string(id));
  if (text.size() > kMaxRecord) return record_too_large(text.size());
  auto parsed = Json::parse(text, parse_scratch_);
  if (!parsed.ok()) return parsed.error();
  if (!parsed->is_object()) return Error::json("payload must be a JSON object");
  const StagedRewrite row{id, text, extract_spatial_meta(*parsed)};
  store_rewrites(std::span<const StagedRewrite>(&row, 1));
  return {};
}

Result<uint64_t> CoreDB::apply_one(change::Rewrite& c) {
  const std::span<const RecordRewrite> rows = c.rows;
  const bool may_add_geometry = c.may_add_geometry, may_change_keys = c.may_change_keys;
  if (rows.empty()) return uint64_t{0};
  // ---- checks, spatial data and frames; nothing changes in this section
  TV_TRY(check_log_writer());
  std::vector<StagedRewrite> staged;
  staged.reserve(rows.size());
  LogFrames frames;
  if (wal) {
    TV_TRY(check_owner());
    if (c.logical) TV_TRY(encode_change(*c.logical, wal.get(), frames));
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    // The map lookups of a large batch miss the cache: start them early.
    if (i + kRewritePrefetch < rows.size()) nodes.prefetch(rows[i + kRewritePrefetch].id);
    const RecordRewrite& r = rows[i];
    auto it = nodes.find(r.id);
    if (it == nodes.end()) return Error::msg("no node with id " + std::to_string(r.id));
    if (r.text.size() > kMaxRecord) return record_too_large(r.text.size());
    StagedRewrite row{r.id, r.text, it->second.spatial, !may_change_keys};
    if (it->second.spatial || may_add_geometry) {
      auto parsed = Json::parse(r.text, parse_scratch_);
      if (!parsed.ok()) return parsed.error();
      row.spatial = extract_spatial_meta(*parsed);
    }
    if (!c.logical) TV_TRY(encode_document(it->second.slug, r.text, wal.get(), frames));
    staged.push_back(row);
  }
  // ---- the log, then the stores and maps; a payload batch that fails takes
  // the frames back, and nothing in memory has changed
  undo_log_if_throws([&] {
    if (wal) log(frames.bytes, LogTexts::Rewrite);
    store_rewrites(staged);
  });
  return uint64_t(rows.size());
}

void CoreDB::store_rewrites(std::span<const StagedRewrite> rows) {
  if (rows.empty()) return;
  std::vector<std::string_view> texts;
  texts.reserve(rows.size());
  for (const StagedRewrite& r : rows) texts.push_back(r.text);
  // A failing store throws here, before any node changes.
  std::vector<PayloadLoc> locs = payloads.append_batch(texts);
  // The old records stay in the store until reclaim_payloads, and nothing
  // is appended below: each old text read here is valid for its event.
  std::string old_scratch;
  // Rows mostly come in runs of one collection: its name is looked up again
  // only when the collection changes (no name is added below).
  uint64_t last_hash = 0;
  std::string_view last_name;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i + kRewritePrefetch < rows.size()) nodes.prefetch(rows[i + kRewritePrefetch].id);
    NodeData& nd = nodes.find(rows[i].id)->second;
    if (nd.collection_hash != last_hash) {
      last_hash = nd.collection_hash;
      last_name = collection_of(nd);
    }
    std::optional<std::string_view> old_text =
        stored_text_at(PayloadLoc{nd.payload_offset, nd.payload_len}, old_scratch);
    payload_record_dropped(nd);
    nd.payload_offset = locs[i].offset;
    nd.payload_len = locs[i].len;
    note_record(rows[i].id, nd.dense);
    nd.spatial = rows[i].spatial;
    if (!rows[i].keys_kept) note_keys_of_text(rows[i].id, nd, rows[i].text);
    index_event(RecordRewritten{rows[i].id, last_name, old_text.value_or(std::string_view()),
                                rows[i].text});
  }
  reclaim_payloads();
}

void CoreDB::index_event(const IndexEvent& event) {
  indexes_.notify(*this, event, upkeep_deferred());
}

}  // namespace tolvane::core
