// The declaration facts of each index method, in one constant table: the
// IndexHint list that records a declaration, whether its build runs while the
// log is replayed, and the version a build records in the declaring schemas'
// `build_versions`. What CREATE INDEX builds and what DROP INDEX does besides
// removing the declaration belong to the method's kind (build_declared and
// declaration_removed of the kind that serves it), as the table shows.
//
// | method  | list     | builds                          | DROP INDEX also                 | version   |
// |---------|----------|---------------------------------|---------------------------------|-----------|
// | btree   | range    | b-tree per field (also replay)  | drops the b-tree unless `hash`  | btree:f 1 |
// |         |          |                                 | still declares the field        |           |
// | hash    | hash     | the same b-tree (also replay)   | drops the b-tree unless `range` | (btree 1) |
// |         |          |                                 | still declares the field        |           |
// | gin     | fulltext | GIN per field                   | GIN narrowed                    | gin:f 2   |
// | gist    | gist     | every GiST path index, once     | GiST indexes dropped unless a   | none      |
// |         |          |                                 | gist declaration remains        |           |
// | bm25    | bm25     | BM25 index per field            | BM25 index narrowed             | bm25:f 1  |
// | spatial | spatial  | the spatial grid, once          | nothing: the grid stays         | none      |
// | hnsw    | vector   | HNSW graph per field, 16 / 200  | HNSW graph narrowed             | none      |
// | search  | search   | the table's index, once         | the table's index rebuilt       | none      |
//
// A hash declaration builds the b-tree that a btree one would; its version is
// recorded only in schemas whose `range` list names the field. A drop removes
// what the declaration made unless another declaration still needs it.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "schema/schema.h"

namespace tolvane::inline core {

struct IndexMethodFacts {
  IndexMethod method;
  // The IndexHint list that records a declaration; nullptr for `search`,
  // whose declarations are whole field lists.
  std::vector<std::string> IndexHint::*hint_list;
  // Whether the build also runs while the log is replayed (the others wait
  // for the declared rebuilds after the replay).
  bool builds_during_replay;
  // The `build_versions` kind and version a build records; empty: none.
  std::string_view version_kind;
  uint32_t version;
};

const IndexMethodFacts& index_method_facts(IndexMethod m);

}  // namespace tolvane::core
