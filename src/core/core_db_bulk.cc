// The bulk upsert: many documents checked first, then logged with one batch
// and one fdatasync, stored with one payload batch, and applied row by row
// through the same maps and index upkeep as the single upsert.
//
// It works on the parsed values: the reserved members (the same ones the
// single upsert splices in) are set as members, and the stored (and logged)
// text is the compact JSON of the completed value, keys sorted.
#include "core/core_db.h"
#include "core/reserved_members.h"
#include "core/upsert_checks.h"
#include "geo/geometry.h"

namespace tolvane {

namespace {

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
  // Created times of rows staged earlier in this batch, for a slug written twice.
  absl::flat_hash_map<uint64_t, size_t> staged_at;
  std::string frames;
  std::string scratch;
  for (auto& [slug, doc] : rows) {
    StagedRow row;
    row.id = node_id_of(slug);
    TV_TRY(check_upsert(slug, std::string_view(), doc));
    auto earlier = staged_at.find(row.id);
    if (earlier != staged_at.end() && staged[earlier->second].slug != slug) {
      return slug_collision(slug, staged[earlier->second].slug, row.id);
    }
    auto previous = [&]() -> std::optional<std::string_view> {
      if (earlier != staged_at.end()) return std::string_view(staged[earlier->second].text);
      if (node_data(row.id)) return stored_text(row.id, scratch);
      return std::nullopt;
    };
    set_reserved_members(reserved_members(slug, doc, ts, previous), doc);
    if (const Json* c = doc.get("_collection"); c && c->is_string()) row.collection = c->str();
    row.spatial = extract_spatial_meta(doc);
    row.text = doc.dump();
    if (row.text.size() > kMaxRecord) return record_too_large(row.text.size());
    if (wal) {
      auto frame = wal->encode_frame(wal::Put{slug, row.text});
      if (!frame.ok()) return frame.error();
      frames += *frame;
    }
    row.slug = std::move(slug);
    staged_at[row.id] = staged.size();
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

  // ---- the maps and indexes, row by row, each seeing the rows applied before
  for (size_t i = 0; i < staged.size(); ++i) {
    StagedRow& r = staged[i];
    apply_upsert(r.id, r.slug, std::move(r.collection), locs[i], r.spatial, r.text);
  }

  if (!batching) autocompact_after_write();
  return uint64_t(staged.size());
}

}  // namespace tolvane
