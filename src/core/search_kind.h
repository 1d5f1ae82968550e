// The search kind: one SearchIndex per table (keyed by the table name), over
// the members of the table's collection in member order, with the fields of
// the table's last search declaration. A table holds an index only while its
// schema declares a search index.
//
// Upkeep is a rebuild of the table's index: an upsert names the node's old
// and new collections (a node that moves is taken out of its old table's
// index), a removal names the node's collection, a record rewrite names its
// collection; a write that leaves every indexed member of the node as it was
// names nothing. Table statements name the tables they touch (a dropped or
// renamed table loses its index under the old name). Nothing is named while
// the log replays: the declared indexes are built once after it.
//
// Queries prepare each query text once per index (PreparedSearchQueries) and
// score every row with it.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "core/index_kind.h"
#include "search/index.h"

namespace tolvane::inline core {

class SearchKind final : public IndexKind {
 public:
  IndexMethod method() const override { return IndexMethod::Search; }
  bool rebuild_upkeep() const override { return true; }
  int flush_rank() const override { return 2; }
  void on_event(const CoreDB& db, const IndexEvent& event,
                std::vector<std::string>& touched) override;
  bool needs_old_text(std::string_view collection) const override;
  // The table's index built again from its last declaration, or removed when
  // the table declares none (or has no schema).
  void rebuild(const CoreDB& db, std::string_view table) override;
  // Every table that declares a search index gets it built again.
  void rebuild_declared(const CoreDB& db) override;
  // More than kMaxFields fields, or a field name longer than kMaxNameBytes.
  Status check_declaration(const CoreDB& db, std::string_view table,
                           std::span<const std::string> fields) const override;

  // Builds the table's index over the members of its collection, replacing
  // the previous one; an empty index when the collection has no member list.
  // A member's text of a field is its string member, else empty.
  void build(const CoreDB& db, std::string_view table, std::span<const std::string> fields);
  bool remove(std::string_view table);
  const SearchIndex* find(std::string_view table) const;
  // Takes an index as a saved image held it, replacing the table's.
  void install(std::string_view table, SearchIndex index);
  // The tables that have an index, sorted.
  std::vector<std::string> tables() const;

  // Whether the schema stored under the table name declares a search index.
  static bool declares(const CoreDB& db, std::string_view table);

 private:
  absl::flat_hash_map<std::string, SearchIndex> indexes_;
};

// Search queries prepared against the indexes they are scored with: each
// (query text, index) pair is prepared on first use and then serves every
// row of one evaluation. Valid while the indexes live (no write in between);
// one thread at a time.
class PreparedSearchQueries {
 public:
  const SearchQuery& get(const SearchIndex& index, std::string_view query);

 private:
  absl::flat_hash_map<std::string, absl::flat_hash_map<const SearchIndex*, SearchQuery>> by_query_;
};

}  // namespace tolvane::core
