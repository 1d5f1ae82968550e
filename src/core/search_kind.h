// The search kind: one SearchIndex per table (keyed by the table name), over
// the members of the table's collection, with the fields of the table's last
// search declaration. A table holds an index only while its schema declares
// a search index.
//
// Upkeep follows the written document: an upsert, a removal or a record
// rewrite takes the node's document out of its old table's index and adds
// its new one to the index of its new table, in time proportional to the
// document; a write that leaves every indexed member of the node as it was
// changes nothing. While upkeep is deferred the nodes written are recorded,
// and the flush brings each in line once (or builds the index again, when
// the recorded nodes are many); a removal takes the document out at once.
// A removal reads nothing of the document (no old text is asked for it).
// Nothing is done while the log replays: the declared indexes are built
// once after it. Documents are numbered as they come; before a save they
// are numbered in member order again, as a fresh build numbers them, so the
// saved record is the one a fresh build saves.
//
// Table statements name the tables they touch for a rebuild (a dropped or
// renamed table loses its index under the old name).
//
// Queries prepare each query text once per index (PreparedSearchQueries) and
// score every row with it.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "core/index_kind.h"
#include "search/index.h"

namespace tolvane::inline core {

class SearchKind final : public IndexKind {
 public:
  static constexpr IndexMethod kMethod = IndexMethod::Search;
  IndexMethod method() const override { return kMethod; }
  bool rebuild_upkeep() const override { return true; }
  int flush_rank() const override { return 2; }
  void on_event(const StoredDocs& docs, const IndexEvent& event,
                std::vector<std::string>& touched) override;
  bool needs_old_text(std::string_view collection) const override;
  // A node leaves an index by its id alone.
  bool needs_removed_text(std::string_view) const override { return false; }
  // Asks for the id's slot in the document id map of a few indexes.
  void prefetch_removal(uint64_t id) const override;
  // The table's index built again from its last declaration, or removed when
  // the table declares none (or has no schema).
  void rebuild(const StoredDocs& docs, std::string_view table) override;
  // Every table that declares a search index gets it built again.
  void rebuild_declared(const StoredDocs& docs) override;
  // The table's index over `fields`, replacing its previous one.
  void build_declared(const StoredDocs& docs, std::string_view table,
                      std::span<const std::string> fields) override {
    build(docs, table, fields);
  }
  // The table keeps the index of a remaining declaration, or none; while
  // the log is replayed the declared rebuilds after it do that.
  void declaration_removed(const StoredDocs& docs, std::string_view table, IndexMethod,
                           std::string_view) override {
    if (!docs.replaying_log()) rebuild(docs, table);
  }
  // More than kMaxFields fields, or a field name longer than kMaxNameBytes.
  Status check_declaration(const StoredDocs& docs, std::string_view table,
                           std::span<const std::string> fields) const override;
  void flush_pending(const StoredDocs& docs) override;
  std::vector<std::string> pending_indexes() const override;
  // Each index's documents numbered in its table's member order.
  void prepare_save(const StoredDocs& docs) override;

  // Builds the table's index over the members of its collection, replacing
  // the previous one; an empty index when the collection has no member list.
  // A member's text of a field is its string member, else empty.
  void build(const StoredDocs& docs, std::string_view table, std::span<const std::string> fields);
  bool remove(std::string_view table);
  const SearchIndex* find(std::string_view table) const;
  // Takes an index as a saved image held it, replacing the table's.
  void install(std::string_view table, SearchIndex index);
  // The tables that have an index, sorted.
  std::vector<std::string> tables() const;

  // Whether the schema stored under the table name declares a search index.
  static bool declares(const StoredDocs& docs, std::string_view table);

 private:
  // The node's document in the table is now `text` (none: it is no member).
  // A removal applies at once also while upkeep is deferred: taking a
  // document out costs the same now as at the flush, and whatever the node
  // holds later in the group is recorded and added then.
  void change(const StoredDocs& docs, std::string_view table, uint64_t id,
              std::optional<std::string_view> text, std::vector<std::string>& touched);

  absl::flat_hash_map<std::string, SearchIndex> indexes_;
  // Nodes to bring in line at the flush, by table.
  absl::flat_hash_map<std::string, absl::flat_hash_set<uint64_t>> pending_;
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
