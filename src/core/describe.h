// What a database holds, described from its in-memory maps alone (no
// payload is read): the collection names, the edge patterns between
// collections, the edge types leaving one collection, and the CREATE TABLE
// text of a declared table. None changes anything or fails. Lists are
// sorted bytewise and hold each entry once.
#pragma once
#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/core_fwd.h"

namespace tolvane::inline core {

// The names of the collections that have members.
std::vector<std::string> collection_names(const CoreDB& db);
// One edge pattern: source collection, edge type, target collection.
struct EdgePattern {
  std::string from, edge_type, to;
  friend auto operator<=>(const EdgePattern&, const EdgePattern&) = default;
};
// The patterns of the edges whose type has a name and whose two ends are
// nodes with a collection.
std::vector<EdgePattern> edge_schema(const CoreDB& db);
// The names of the edge types leaving members of the collection (the
// target is not consulted).
std::vector<std::string> edge_types_from_collection(const CoreDB& db,
                                                    std::string_view collection);
// "CREATE TABLE t (a TEXT PRIMARY KEY, b INTEGER)" for the schema declared
// under exactly `table`, its fields in declaration order; none without one.
std::optional<std::string> schema_ddl(const CoreDB& db, std::string_view table);

}  // namespace tolvane::core
