// The node upsert: the logged `put` and the unlogged `put_raw_inner`.
//
// The stored text is the caller's text with the reserved members spliced in
// (top-level members only): `_updated_unix` always, `_created_unix`, `_id` and
// `_key` only when the document lacks them. Order of work: every check and
// every read first, then the payload append, then the maps, so a refusal or a
// failed append leaves the database as it was.
#include <string>

#include "core/core_db.h"
#include "geo/geometry.h"
#include "storage/topology_format.h"
#include "util/json_scan.h"
#include "util/json_splice.h"

namespace tolvane {

namespace {

std::string_view key_part(std::string_view slug) {
  auto slash = slug.find('/');
  return slash == std::string_view::npos ? slug : slug.substr(slash + 1);
}

// `_created_unix` of a previous record when it is an integer that fits i64.
std::optional<int64_t> previous_created(std::optional<std::string_view> prev) {
  if (!prev) return std::nullopt;
  auto text = json_top_member_text(*prev, "_created_unix");
  if (!text) return std::nullopt;
  auto v = Json::parse(*text);
  if (!v.ok() || !(v->is_u64() || v->is_i64())) return std::nullopt;
  return v->to_i64();
}

struct KeyChange {
  BTreeIndex* index;
  FieldKey key;
};

}  // namespace

Status CoreDB::put(std::string_view slug, std::string_view json) {
  auto parsed = Json::parse(json, parse_scratch_);
  if (!parsed.ok()) return parsed.error();
  TV_TRY(check_upsert(slug, json, *parsed));
  int64_t now = write_time_ms();
  // The log gets the stored text, reserved members included, so that replay
  // restores the same `_created_unix` and `_updated_unix`. It is written after
  // every check of the upsert and before anything changes.
  std::function<Status(std::string_view)> log;
  if (wal) {
    log = [&](std::string_view stored) {
      return wal_write(wal::Put{std::string(slug), std::string(stored)});
    };
  }
  auto r = put_raw_inner(slug, json, *parsed, now, log);
  if (!r.ok()) return r.error();
  // FULL-TEXT UPKEEP: the GIN fields that table schemas of the collection
  // declare are maintained here once schemas and GIN indexes exist.
  autocompact_after_write();
  return {};
}

namespace {

Error collision(std::string_view slug, const std::string& existing, uint64_t id) {
  return Error::json("hash collision: '" + std::string(slug) + "' and existing '" + existing +
                     "' both hash to " + std::to_string(id) +
                     "; refusing to overwrite (rename one key)");
}

constexpr size_t kMaxRecord = UINT32_MAX;

Error too_large(size_t n) {
  return Error::msg("document too large: " + std::to_string(n) +
                    " bytes (a stored record holds at most " + std::to_string(kMaxRecord) + ")");
}

}  // namespace

Status CoreDB::check_upsert(std::string_view slug, std::string_view raw,
                            const Json& payload) const {
  if (!payload.is_object()) return Error::json("payload must be a JSON object");
  if (const Json* c = payload.get("_collection"); c && c->is_string()) {
    TV_TRY(check_dictionary_name(c->str(), "collection name"));
  }
  // Room for the reserved members the splice may add.
  if (raw.size() + 2 * slug.size() + 128 > kMaxRecord) return too_large(raw.size());
  if (const NodeData* nd = node_data(node_id_of(slug)); nd && nd->slug != slug) {
    return collision(slug, nd->slug, node_id_of(slug));
  }
  return {};
}

Result<uint64_t> CoreDB::put_raw_inner(std::string_view slug, std::string_view raw,
                                       const Json& payload) {
  return put_raw_inner(slug, raw, payload, write_time_ms());
}

Result<uint64_t> CoreDB::put_raw_inner(std::string_view slug, std::string_view raw,
                                       const Json& payload, int64_t now_ms) {
  return put_raw_inner(slug, raw, payload, now_ms, nullptr);
}

Result<uint64_t> CoreDB::put_raw_inner(std::string_view slug, std::string_view raw,
                                       const Json& payload, int64_t now_ms,
                                       const std::function<Status(std::string_view)>& before_write) {
  const uint64_t id = node_id_of(slug);
  if (!payload.is_object()) return Error::json("payload must be a JSON object");

  // ---- checks and reads; nothing changes in this section
  const NodeData* old = nullptr;
  if (auto it = nodes.find(id); it != nodes.end()) {
    if (it->second.slug != slug) return collision(slug, it->second.slug, id);
    old = &it->second;
  }
  // The previous record's JSON text, read once when needed: a view of a raw
  // record where the store holds it in memory, else a decoded copy.
  std::optional<std::string> old_copy;
  std::optional<std::string_view> old_text;
  bool old_read = false;
  auto read_old = [&]() -> std::optional<std::string_view> {
    if (!old || old_read) return old_text;
    old_read = true;
    auto v = payloads.view(old->payload_offset, old->payload_len);
    if (v && !v->empty() && static_cast<unsigned char>((*v)[0]) > 0x02) {
      old_text = v;
    } else {
      old_copy = payloads.get_raw(old->payload_offset, old->payload_len);
      old_text = view_of(old_copy);
    }
    return old_text;
  };

  const std::string now_text = std::to_string(now_ms);
  std::string created_text, id_text, key_text;
  SpliceField fields[4];
  size_t nf = 0;
  fields[nf++] = {"_updated_unix", now_text};
  if (!payload.get("_created_unix")) {
    int64_t created = now_ms;
    if (old) {
      if (auto c = previous_created(read_old())) created = *c;
    }
    created_text = std::to_string(created);
    fields[nf++] = {"_created_unix", created_text};
  }
  if (!payload.get("_id")) {
    id_text = json_quote(slug);
    fields[nf++] = {"_id", id_text};
  }
  if (!payload.get("_key")) {
    key_text = json_quote(key_part(slug));
    fields[nf++] = {"_key", key_text};
  }
  std::string& stored_buf = splice_buf_;
  if (!splice_json_fields_to(raw, std::span<const SpliceField>(fields, nf), stored_buf)) {
    stored_buf.assign(raw);
  }
  const std::string_view stored = stored_buf;
  if (stored.size() > kMaxRecord) return too_large(stored.size());

  // The document's GeoJSON summary (centroid and bounding box), if any.
  std::optional<SpatialMeta> spatial = extract_spatial_meta(payload);

  std::string collection;
  if (const Json* c = payload.get("_collection"); c && c->is_string()) collection = c->str();

  // B-tree keys to leave (old collection) and to join (new collection).
  std::vector<KeyChange> leave, join;
  if (old && !old->collection.empty()) {
    auto idx = btree_indexes.find(node_id_of(old->collection));
    if (idx != btree_indexes.end()) {
      for (auto& [field, index] : idx->second) {
        if (auto k = member_key(read_old(), field)) leave.push_back({&index, std::move(*k)});
      }
    }
  }
  const uint64_t new_hash = collection.empty() ? 0 : node_id_of(collection);
  if (!collection.empty()) {
    auto idx = btree_indexes.find(new_hash);
    if (idx != btree_indexes.end()) {
      for (auto& [field, index] : idx->second) {
        if (auto k = member_key(stored, field)) join.push_back({&index, std::move(*k)});
      }
    }
  }

  if (before_write) TV_TRY(before_write(stored));

  // ---- the payload append (a failing store throws; nothing has changed yet)
  PayloadLoc loc = payloads.append(stored);

  // ---- the maps
  if (old && !old->collection.empty()) {
    uint64_t h = node_id_of(old->collection);
    if (auto m = collection_member_ids.find(h); m != collection_member_ids.end()) {
      m->second.erase(id);
    }
    for (auto& ch : leave) ch.index->erase(ch.key, id);
  }
  if (!collection.empty()) {
    collection_member_ids[new_hash].push_back(id);
    collection_names_by_hash.try_emplace(new_hash, collection);
    for (auto& ch : join) ch.index->insert(ch.key, id);
  }
  NodeData& nd = nodes[id];
  if (!old) nd.slug = std::string(slug);
  nd.collection = std::move(collection);
  nd.payload_offset = loc.offset;
  nd.payload_len = loc.len;
  nd.spatial = spatial;

  // BM25: each BM25 field with a string member is rebuilt, or marked dirty
  // while upkeep is deferred.
  // SPATIAL GRID: remove the id, then insert it with `spatial` when present.
  // SEARCH INDEX: unless replaying, touch the collection's search index.
  return id;
}

}  // namespace tolvane
