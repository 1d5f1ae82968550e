// The shortest-path select and the select over several FROM sources:
//
//   SELECT items FROM MATCH SHORTEST (a[:L])-[[p][:TYPE][*[min[..max]]]]->(b[:L])
//     WHERE a._key = 'k1' AND b._key = 'k2' [AND ANY|ALL|NONE|SINGLE(
//       x IN NODES(p) WHERE x.f op value) ...] [ORDER BY v[.f] [ASC|DESC]] [LIMIT n]
//
//   SELECT items FROM source, source, ... [WHERE v.f op value AND ...]
//     [ORDER BY v[.f] [ASC|DESC]] [LIMIT n]
//   source := name [AS alias] | MATCH SHORTEST (a)-[...]->(b) WHERE <two _key equalities>
//           | MATCH (node)-[...]->(...) [WHERE v._key = 'key']
//
// A shortest path's brackets hold an optional path variable, edge type and
// depth: [p:TYPE*min..max]. Without a type it follows edges of every type;
// without a depth (or with a bare *) it may have any length, 0 included when
// the endpoints are one node. Both parsers stop after their LIMIT; the
// caller checks that the query ends there. They build ShortestSelectStmt and
// MultiFromStmt (plan/graph_stmt.h).
#pragma once
#include <string>

#include "plan/graph_stmt.h"
#include "sql/parser.h"
#include "sql/sql_error.h"

namespace tolvane::inline sql {

// Both read from the parser's position (the SELECT keyword).
SqlResult<ShortestSelectStmt> parse_shortest_select(Parser& p);
SqlResult<MultiFromStmt> parse_multi_from(Parser& p);

std::string debug_string(const ShortestSelectStmt& s);
std::string debug_string(const FromSource& s);
std::string debug_string(const MultiFromStmt& s);

}  // namespace tolvane::sql
