// Catalog: the declared tables by name (CREATE TABLE, or a bare schema that
// an index declaration made) with their index declarations, and the one
// place that answers what is declared. The database owns one; the index
// kinds and the statement layers read declarations through it.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "schema/schema.h"

namespace tolvane::inline core {

// Heterogeneous lookups in Abseil maps keyed by std::string.
inline absl::string_view asv(std::string_view s) { return {s.data(), s.size()}; }

// One declaration list of IndexHint (`range`, `fulltext`, `vector`, ...).
using DeclarationList = std::vector<std::string> IndexHint::*;

class Catalog {
 public:
  using Tables = absl::flat_hash_map<std::string, TableSchema>;

  const Tables& tables() const { return tables_; }
  Tables& tables() { return tables_; }
  // The schema declared under exactly `table`; nullptr without one.
  const TableSchema* find(std::string_view table) const;
  TableSchema* find(std::string_view table);

  // Whether some table lists the field in its declarations of `list`.
  bool declares(DeclarationList list, std::string_view field) const;
  // Whether some table declares anything in `list`.
  bool declares_any(DeclarationList list) const;
  // Whether the table's schema declares a search index.
  bool declares_search(std::string_view table) const;
  // The fields some table lists in `list`, each once, in the order the
  // tables are met.
  std::vector<std::string> declared_fields(DeclarationList list) const;
  // Whether the table's schema declares the index: each field in the
  // method's list, or (search) the field list as one entry.
  bool index_declared(std::string_view table, IndexMethod m,
                      std::span<const std::string> fields) const;
  // Whether remove_index would remove a declaration: the field in the
  // method's list, or (search) some field list naming it.
  bool index_field_declared(std::string_view table, IndexMethod m, std::string_view field) const;

  // Records the declaration in the table's schema (a bare schema is created
  // for a table without one; a field or search list already recorded is not
  // recorded twice).
  void add_index(std::string_view table, IndexMethod m, std::span<const std::string> fields);
  // Removes the declaration of `field` (for search: every declaration whose
  // list names it); whether one was removed.
  bool remove_index(std::string_view table, IndexMethod m, std::string_view field);
  // Notes `version` under "{kind}:{field}" in every schema whose list of the
  // kind ("gin": fulltext, "bm25": bm25, "btree": range) names the field;
  // any other kind writes nothing.
  void record_version(std::string_view kind, std::string_view field, uint32_t version);

 private:
  Tables tables_;
};

}  // namespace tolvane::core
