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
// caller checks that the query ends there.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sql/match_clauses.h"
#include "sql/match_parse.h"
#include "sql/parser.h"
#include "sql/sql_error.h"

namespace tolvane::inline sql {

// What a shortest path may walk: edges of one type (0: any type), and at
// least min_len and at most max_len of them (none: no bound).
struct ShortestWalk {
  uint64_t type_hash = 0;
  uint32_t min_len = 0;
  std::optional<uint32_t> max_len;
  friend bool operator==(const ShortestWalk&, const ShortestWalk&) = default;
};

// A shortest-path endpoint, named by `v._key = key`: with a label, the
// members of the label's table whose stored `_key` is key (whatever their
// slugs); without one, the node whose slug is key.
struct KeyedEndpoint {
  std::optional<std::string> label;
  std::string key;
  // "label/key", or the key alone: the endpoint as messages name it.
  std::string text() const { return label ? *label + "/" + key : key; }
  friend bool operator==(const KeyedEndpoint&, const KeyedEndpoint&) = default;
};

// SELECT ... FROM MATCH SHORTEST ...
struct ShortestSelectStmt {
  std::vector<std::pair<MatchAggReturn, std::string>> returns;
  std::string start_var;
  std::string end_var;
  std::optional<std::string> edge_var;  // the path variable
  ShortestWalk walk;
  KeyedEndpoint start;
  KeyedEndpoint end;
  std::vector<PathPredicate> predicates;
  std::optional<std::string> order_key;  // "v" or "v.f"
  bool order_asc = true;
  std::optional<uint64_t> limit;
  friend bool operator==(const ShortestSelectStmt&, const ShortestSelectStmt&) = default;
};

// One source of a multi-source FROM.
struct FromSource {
  enum class Kind : uint8_t { Match, Shortest, Collection };
  Kind kind = Kind::Collection;
  // Match: start, start_var, hops and dest_wheres (destination property
  // maps) set; the rest as in an empty statement.
  MatchAggStmt match;
  // Shortest: no returns, predicates, order or limit.
  ShortestSelectStmt shortest;
  std::string alias;             // Collection
  uint64_t collection_hash = 0;  // Collection
};

// SELECT ... FROM a, b, ...: the sources joined as a cross product.
struct MultiFromStmt {
  std::vector<FromSource> sources;
  std::vector<std::pair<MatchAggReturn, std::string>> returns;
  std::vector<DestWhere> wheres;  // literal values only
  std::optional<std::pair<std::string, bool>> order;  // ("v" or "v.f", ascending)
  std::optional<uint64_t> limit;
};

// Both read from the parser's position (the SELECT keyword).
SqlResult<ShortestSelectStmt> parse_shortest_select(Parser& p);
SqlResult<MultiFromStmt> parse_multi_from(Parser& p);

std::string debug_string(const ShortestSelectStmt& s);
std::string debug_string(const FromSource& s);
std::string debug_string(const MultiFromStmt& s);

}  // namespace tolvane::sql
