// Edge INSERT and DELETE:
//
//   INSERT ('from')-[:type {key: value, ...}]->('to') {, ...}
//   DELETE ('from')-[:type]->('to') {, ...}
//
// Slugs are string literals or string parameters; a bare word is refused.
// The edge type is a name. The property list (INSERT only) takes optional
// commas and a trailing one, a later key replacing an earlier one; it becomes
// the edge's metadata as compact JSON with sorted keys, none when empty.
#pragma once
#include <vector>

#include "sql/compiled_mutation.h"
#include "sql/parser.h"

namespace tolvane::inline sql {

// Both are called with the current token "(" of the first edge.
SqlResult<std::vector<EdgeInsert>> parse_insert_edge(Parser& p);
SqlResult<std::vector<EdgeDelete>> parse_delete_edge(Parser& p);

}  // namespace tolvane::sql
