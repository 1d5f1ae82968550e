/*
 * Loads node values for MATCH queries, either as whole payloads or as selected top-level fields.
 * Fields can come from stored records, read in payload-offset order, or be rebuilt from a
 * collection's b-tree indexes. Both routes put numbers in canonical form, and the index route maps
 * a non-finite double to null. The index route is all or nothing: when it returns false it has
 * written nothing to out.
 */
#include "query/match_load.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/field_key.h"
#include "query/batch_read.h"
#include "storage/payload.h"
#include "util/value_order.h"

namespace tolvane::inline query {

namespace {

// The fields in list order, each once.
std::vector<std::string> distinct_fields(std::span<const std::string> fields) {
  std::vector<std::string> out;
  for (const std::string& f : fields) {
    // Duplicates are found by a linear search, so the cost grows with the square of the field
    // count.
    if (std::find(out.begin(), out.end(), f) == out.end()) out.push_back(f);
  }
  return out;
}

// The value an index key stands for, numbers in canonical form (the
// payload route gives the same); a non-finite number is null.
Json key_value(const FieldKey& k) {
  switch (k.kind) {
    case FieldKey::Kind::Null: return Json();
    case FieldKey::Kind::Bool: return Json(k.flag);
    case FieldKey::Kind::Number: {
      // Only a non-finite double becomes null; every other number goes through canonical_number.
      if (k.num().form == ExactNumber::Form::Double && !std::isfinite(k.num().to_double())) {
        return Json();
      }
      return canonical_number(k.num().to_json());
    }
    case FieldKey::Kind::Str: return Json(k.str());
  }
  return Json();
}

// Top-level numbers in canonical form, as the index route gives them.
void canonical_members(JsonObject& obj) {
  for (auto& [name, v] : obj) {
    // Only top-level members are canonicalized; numbers nested inside arrays or objects stay as
    // stored.
    if (v.is_number()) v = canonical_number(v);
  }
}

}  // namespace

void read_projected_records(const CoreDB& db, std::span<const uint64_t> ids,
                            std::span<const std::string> fields,
                            absl::FunctionRef<void(size_t, const JsonObject*)> f) {
  const std::vector<std::string> names = distinct_fields(fields);
  // Positions in storage order of their records (ids without one left out).
  std::vector<std::pair<uint64_t, uint32_t>> by_offset;  // (offset, position)
  by_offset.reserve(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    // Ids without a payload location are dropped here, so f is never called for them.
    if (auto loc = db.payload_loc(ids[i])) by_offset.emplace_back(loc->offset, uint32_t(i));
  }
  std::sort(by_offset.begin(), by_offset.end());
  std::vector<uint64_t> order;
  order.reserve(by_offset.size());
  for (const auto& [offset, i] : by_offset) order.push_back(ids[i]);
  JsonObject found;
  size_t k = 0;
  // k pairs each callback with by_offset[k]. This relies on exactly one callback per id of order,
  // in that order.
  for_each_stored_record(db, order, [&](uint64_t, const std::string_view* bytes) {
    const uint32_t i = by_offset[k++].second;
    // Unreadable bytes skip f entirely. A record that is no object calls f with nullptr.
    if (!bytes) return;
    if (!stored_record_is_object(*bytes)) {
      f(i, nullptr);
      return;
    }
    // found is reused across records, so the pointer passed to f is valid only during that call.
    db.extract_stored_fields_into(*bytes, names, found);
    canonical_members(found);
    f(i, &found);
  });
}

bool try_resolve_from_btree_index(const CoreDB& db, uint64_t collection_hash,
                                  std::span<const uint64_t> ids,
                                  std::span<const std::string> fields, NodeValueMap& out) {
  // A zero collection hash or an empty field list gives false at once.
  if (collection_hash == 0 || fields.empty()) return false;
  const std::vector<std::string> names = distinct_fields(fields);
  std::vector<const BTreeIndex*> indexes;
  indexes.reserve(names.size());
  for (const std::string& f : names) {
    const BTreeIndex* idx = db.indexes().field_index(collection_hash, f);
    if (!idx) return false;
    indexes.push_back(idx);
  }
  const IdList* members = db.collection_members(collection_hash);
  // With no ids the result is true and out gets nothing, even without a member list.
  if (!members && !ids.empty()) return false;
  // Wanted id -> its position; keys[field][position] the key it is filed under.
  absl::flat_hash_map<uint64_t, size_t> wanted;
  wanted.reserve(ids.size());
  for (uint64_t id : ids) {
    // Any id outside the collection makes the whole call fail.
    if (!members->contains(id)) return false;
    // A duplicate id keeps its first position. wanted.size() is the next free position.
    wanted.try_emplace(id, wanted.size());
  }
  std::vector<std::vector<const FieldKey*>> keys(names.size(),
                                                 std::vector<const FieldKey*>(wanted.size()));
  for (size_t f = 0; f < names.size(); ++f) {
    // Each field's whole index is scanned, so the cost follows index size, not the number of ids.
    for (const auto& [key, list] : indexes[f]->entries) {
      for (uint64_t id : list) {
        if (auto it = wanted.find(id); it != wanted.end()) keys[f][it->second] = &key;
      }
    }
    // A member the index does not list holds an array or an object there.
    for (const FieldKey* k : keys[f]) {
      if (!k) return false;
    }
  }
  for (const auto& [id, pos] : wanted) {
    JsonObject obj;
    obj.reserve(names.size());
    for (size_t f = 0; f < names.size(); ++f) obj.emplace_back(names[f], key_value(*keys[f][pos]));
    // An existing entry for the id is replaced.
    out[id] = Json::object(std::move(obj));
  }
  return true;
}

void batch_load_payloads(const CoreDB& db, std::span<const uint64_t> ids, NodeValueMap& out,
                         std::span<const std::string> fields, bool projection) {
  if (ids.empty()) return;
  if (!projection) {
    // Ids that get_payload finds nothing for are left out of out.
    for (uint64_t id : ids) {
      if (auto v = db.get_payload(id)) out[id] = std::move(*v);
    }
    return;
  }
  read_projected_records(db, ids, fields, [&](size_t i, const JsonObject* found) {
    if (found) {
      // The object is copied because found is overwritten by the next record. A record that is no
      // object falls back to its whole payload.
      out[ids[i]] = Json::object(*found);
    } else if (auto v = db.get_payload(ids[i])) {
      out[ids[i]] = std::move(*v);
    }
  });
}

}  // namespace tolvane::query
