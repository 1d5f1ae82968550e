// The bulk upsert: many documents checked first, then logged with one batch
// and one fdatasync, stored with one payload batch, indexed once.
//
// Unlike the single upsert it works on the parsed values: the reserved
// members are set as members and the stored (and logged) text is the compact
// JSON of the completed value, keys sorted.
#include "core/core_db.h"
#include "geo/geometry.h"
#include "storage/topology_format.h"

namespace tolvane {

namespace {

std::string_view key_part(std::string_view slug) {
  auto slash = slug.find('/');
  return slash == std::string_view::npos ? slug : slug.substr(slash + 1);
}

struct StagedRow {
  std::string slug;
  uint64_t id = 0;
  std::string collection;
  std::string text;
  std::optional<SpatialMeta> spatial;
};

}  // namespace

Result<uint64_t> CoreDB::put_value_bulk(std::vector<std::pair<std::string, Json>> rows) {
  if (rows.empty()) return uint64_t(0);
  const int64_t ts = write_time_ms();

  // ---- preparation: every refusal comes before anything is logged or changed
  std::vector<StagedRow> staged;
  staged.reserve(rows.size());
  std::string frames;
  for (auto& [slug, doc] : rows) {
    StagedRow row;
    row.id = node_id_of(slug);
    std::optional<Json> prev_created;
    if (const NodeData* nd = node_data(row.id)) {
      if (nd->slug != slug) {
        return Error::json("hash collision: '" + slug + "' and existing '" + nd->slug +
                           "' both hash to " + std::to_string(row.id));
      }
      if (auto prev = payloads.get(nd->payload_offset, nd->payload_len)) {
        if (const Json* c = prev->get("_created_unix")) prev_created = *c;
      }
    }
    if (!doc.is_object()) return Error::json("payload must be a JSON object");
    if (!doc.get("_id")) doc.set("_id", Json(slug));
    if (!doc.get("_key")) doc.set("_key", Json(key_part(slug)));
    if (prev_created) {
      doc.set("_created_unix", std::move(*prev_created));
    } else if (!doc.get("_created_unix")) {
      doc.set("_created_unix", Json(static_cast<long long>(ts)));
    }
    doc.set("_updated_unix", Json(static_cast<long long>(ts)));
    if (const Json* c = doc.get("_collection"); c && c->is_string()) {
      TV_TRY(check_dictionary_name(c->str(), "collection name"));
      row.collection = c->str();
    }
    row.spatial = extract_spatial_meta(doc);
    row.text = doc.dump();
    if (row.text.size() > UINT32_MAX) {
      return Error::msg("document too large: " + std::to_string(row.text.size()) +
                        " bytes (a stored record holds at most " + std::to_string(UINT32_MAX) +
                        ")");
    }
    if (wal) {
      auto frame = wal->encode_frame(wal::Put{slug, row.text});
      if (!frame.ok()) return frame.error();
      frames += *frame;
    }
    row.slug = std::move(slug);
    staged.push_back(std::move(row));
  }

  // ---- the log: one batch, one fdatasync
  if (wal) {
    const uint64_t mark = wal->end();
    if (auto st = wal->append_frame(frames); !st.ok()) {
      throw StorageFailure("tolvane: WAL batch append failed: " + st.error().text);
    }
    if (!batching) {
      if (auto st = wal->sync(); !st.ok()) {
        (void)wal->rollback_to(mark);
        throw StorageFailure("tolvane: WAL fsync failed: " + st.error().text);
      }
    }
  }

  // ---- the payloads: one batch
  std::vector<std::string_view> texts;
  texts.reserve(staged.size());
  for (const auto& r : staged) texts.push_back(r.text);
  std::vector<PayloadLoc> locs = payloads.append_batch(texts);

  // ---- the maps, row by row, seeing the rows applied before
  for (size_t i = 0; i < staged.size(); ++i) {
    StagedRow& r = staged[i];
    if (auto it = nodes.find(r.id); it != nodes.end() && !it->second.collection.empty()) {
      const NodeData& old = it->second;
      uint64_t h = node_id_of(old.collection);
      if (auto m = collection_member_ids.find(h); m != collection_member_ids.end()) {
        m->second.erase(r.id);
      }
      if (auto idx = btree_indexes.find(h); idx != btree_indexes.end()) {
        auto text = payloads.get_raw(old.payload_offset, old.payload_len);
        for (auto& [field, index] : idx->second) {
          if (auto k = member_key(view_of(text), field)) index.erase(*k, r.id);
        }
      }
    }
    if (!r.collection.empty()) {
      uint64_t h = node_id_of(r.collection);
      collection_member_ids[h].push_back(r.id);
      collection_names_by_hash.try_emplace(h, r.collection);
      if (auto idx = btree_indexes.find(h); idx != btree_indexes.end()) {
        for (auto& [field, index] : idx->second) {
          if (auto k = member_key(std::string_view(r.text), field)) index.insert(*k, r.id);
        }
      }
      // SEARCH INDEX: remember the collection as touched when a schema
      // declares search indexes.
    }
    NodeData& nd = nodes[r.id];
    nd.slug = std::move(r.slug);
    nd.collection = std::move(r.collection);
    nd.payload_offset = locs[i].offset;
    nd.payload_len = locs[i].len;
    nd.spatial = r.spatial;
    // SPATIAL GRID: remove the id, then insert it with its spatial data.
  }

  // INDEX UPKEEP: every BM25 and GIN field (and each touched collection's
  // search indexes) is marked dirty and, unless upkeep is deferred, rebuilt
  // once here, when those indexes exist.
  if (!batching) autocompact_after_write();
  return uint64_t(staged.size());
}

}  // namespace tolvane
