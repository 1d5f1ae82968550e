// CoreDB's caches laid out by member place: b-tree indexes and record
// locations.
#include "core/core_db.h"

namespace tolvane::inline core {

// Hands out per-collection caches laid out by member place: place columns over a field's b-tree
// index, each member's payload location, and typed columns for schema fields whose type has one.
// Each needs the collection's member list; a missing list, index or typed field gives null or
// nullopt. member_locations rebuilds its cached column only when it is stale and `build` is set.
const PlaceColumn* CoreDB::place_column(uint64_t collection_hash, std::string_view field,
                                        bool numbers) const {
  const BTreeIndex* index = indexes_.field_index(collection_hash, field);
  const IdList* members = collection_members(collection_hash);
  if (!index || !members) return nullptr;
  return &place_columns_.get(collection_hash, field, *members, *index, numbers);
}

std::optional<MemberLocations> member_locations(const CoreDB& db, uint64_t collection_hash,
                                                bool build) {
  const IdList* members = db.collection_members(collection_hash);
  if (!members) return std::nullopt;
  RecordLocationColumn& c = db.record_locations_.column(collection_hash);
  const uint64_t backends = db.payloads.backend_changes();
  const auto& nodes = db.nodes;
  // The column keeps the members' stamp, the records-written count and the backend-change count
  // from its last build; current() is handed today's values to judge whether that build still
  // holds.
  if (!c.current(*members, db.records_written_, backends)) {
    if (!build) return std::nullopt;
    c.members_stamp = members->stamp();
    c.records_written = db.records_written_;
    c.backend_changes = backends;
    c.built = true;
    // Every place starts as kNoRecord; a member id the node map no longer holds keeps that value.
    c.locs.assign(members->place_count(), PayloadLoc{MemberLocations::kNoRecord, 0});
    // The node map's slots are scattered: fetch a few members ahead.
    constexpr size_t kAhead = 16;
    members->for_each_with_place([&](size_t place, uint64_t id) {
      if (auto ahead = members->at_place(place + kAhead)) nodes.prefetch(*ahead);
      if (auto it = nodes.find(id); it != nodes.end()) {
        c.locs[place] = PayloadLoc{it->second.payload_offset, it->second.payload_len};
      }
    });
  }
  return MemberLocations{members, c.locs};
}

}  // namespace tolvane::core

namespace tolvane::inline core {

std::optional<FieldType> CoreDB::typed_field(uint64_t collection_hash,
                                             std::string_view field) const {
  auto name = collection_name(collection_hash);
  const TableSchema* schema = name ? catalog_.find(*name) : nullptr;
  if (!schema) return std::nullopt;
  for (const FieldDef& f : schema->fields) {
    if (f.name != field) continue;
    // The first field with this name decides: if its type has no typed column, the answer is
    // nullopt.
    if (!typed_column_type(f.ty)) return std::nullopt;
    return f.ty;
  }
  return std::nullopt;
}

const TypedColumn* CoreDB::typed_column(uint64_t collection_hash, std::string_view field) const {
  const std::optional<FieldType> type = typed_field(collection_hash, field);
  const IdList* members = type ? collection_members(collection_hash) : nullptr;
  if (!members) return nullptr;
  return &typed_columns_.get(*this, collection_hash, field, *type, *members);
}

}  // namespace tolvane::core
