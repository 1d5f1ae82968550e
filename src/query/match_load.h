// Field values of many graph nodes at once, for the grouped MATCH counts:
//  - try_resolve_from_btree_index answers from the b-tree indexes of one
//    collection, without reading a payload, when it can answer every node;
//  - batch_load_payloads reads the stored records in storage order (through
//    read_projected_records, which the grouped counts also use to fill
//    their own tables).
// The caller tries the first and runs the second only when it answers false,
// with the same ids, fields and map. Both give the same values for the
// listed fields: numbers in canonical form (2020 and 2020.0 both come back
// as 2020, 1999.5 stays), and a member the index files under its null key
// comes back as null where the payload route leaves a missing member out
// (the two group alike).
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/functional/function_ref.h>

#include "core/core_db.h"
#include "util/json.h"

namespace tolvane::inline query {

using NodeValueMap = absl::flat_hash_map<uint64_t, Json>;

// Reads the records of ids in storage order (each position once; ids
// without a readable record skipped) and calls f(position in ids, members):
// members are the listed fields found among the record's top-level members
// by the member scanner (a field listed twice once, a missing one left out,
// numbers canonical), sorted by name; nullptr when the record holds no
// object.
void read_projected_records(const CoreDB& db, std::span<const uint64_t> ids,
                            std::span<const std::string> fields,
                            absl::FunctionRef<void(size_t, const JsonObject*)> f);

// Fills out[id] with an object of the listed fields (a field listed twice
// once) from the b-tree indexes of (collection_hash, field). Answers true
// only when every id is a member of that collection and is listed under
// every field's index (a node whose value is an array or an object is not);
// otherwise false and `out` is untouched. Collection hash 0 or no fields:
// false.
bool try_resolve_from_btree_index(const CoreDB& db, uint64_t collection_hash,
                                  std::span<const uint64_t> ids,
                                  std::span<const std::string> fields, NodeValueMap& out);

// Loads the ids' records into out. projection false: each readable record's
// whole payload. projection true: an object of the listed fields found
// among the record's top-level members (a missing member is left out;
// numbers canonical), read by the member scanner over the whole record in
// payload-offset order. An id without a readable record gets no entry.
void batch_load_payloads(const CoreDB& db, std::span<const uint64_t> ids, NodeValueMap& out,
                         std::span<const std::string> fields, bool projection);

}  // namespace tolvane::query
