// SHOW statements answered with computed rows (empty slug, id 0, a JSON
// object whose keys print sorted):
//
//   SHOW TABLES             {count, name, size_bytes} per collection of the
//                           collection-name map and per declared table
//                           without one (zeros), by name
//   SHOW c                  declared table: {field, primary_key, source:
//                           "declared", type} per field in declaration order;
//                           otherwise {field, source: "inferred", type} per
//                           non-null top-level member of c's documents, by
//                           field name, the first member (in member-list
//                           order) holding a value deciding its type
//   SHOW CREATE TABLE t     one {ddl} row: the CREATE TABLE text, or
//                           "-- no CREATE TABLE declared for 't'"
//   SHOW EDGES              {count, from, to, type} per (source collection,
//                           type, target collection), by from, type, to
//   SHOW EDGES FROM c       {count, from, type} per type leaving c's members
//                           (the target is not consulted), by type
//   SHOW EDGES FROM c TO d  {count, from, to, type}, targets of collection d
//   SHOW EDGES TO d         {count, from, to, type} per source collection and
//                           type of the edges into d's members, by from, type
//
// Only edges whose type has a name count; where a collection is shown, the
// node at that end must exist and have one. Only the parse can fail.
#pragma once
#include <optional>
#include <string_view>
#include <vector>

#include "core/core_fwd.h"
#include "query/result_set_hit.h"
#include "sql/sql_error.h"
#include "util/json.h"

namespace tolvane::inline exec {

// `params` (taken over) binds `$n` names; none leaves them unbound.
sql::SqlResult<HitList> show(const CoreDB& db, std::string_view sql,
                             std::optional<std::vector<Json>> params = std::nullopt);

}  // namespace tolvane::exec
