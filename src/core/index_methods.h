// The declaration facts of each index method, in one constant table: the
// IndexHint list that records a declaration, the builder that CREATE INDEX
// runs, what DROP INDEX does besides removing the declaration, and the
// version a build records in the declaring schemas' `build_versions`.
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

class CoreDB;

enum class DropEffect : uint8_t {
  DropBtree,      // the b-tree of (table, field) goes unless the table still declares the
                  // field by the other b-tree method
  NarrowGin,      // the field's GIN index is rebuilt while declared, else removed
  NarrowGist,     // the GiST indexes go when no table declares gist any more
  KeepGrid,       // the spatial grid stays
  NarrowHnsw,     // the field's HNSW graph is rebuilt while declared, else removed
  NarrowBm25,     // the field's BM25 index is rebuilt while declared, else removed
  RebuildTable,   // the table's search index is rebuilt from its remaining declarations
};

struct IndexMethodFacts {
  IndexMethod method;
  // The IndexHint list that records a declaration; nullptr for `search`,
  // whose declarations are whole field lists.
  std::vector<std::string> IndexHint::*hint_list;
  // Builds the declared index (nullptr: nothing is built in this version).
  void (*build)(CoreDB& db, std::string_view table, std::span<const std::string> fields);
  // Whether the build also runs while the log is replayed (the others wait
  // for the declared rebuilds after the replay).
  bool builds_during_replay;
  DropEffect on_drop;
  // The `build_versions` kind and version a build records; empty: none.
  std::string_view version_kind;
  uint32_t version;
};

const IndexMethodFacts& index_method_facts(IndexMethod m);

}  // namespace tolvane::core
