// The BM25 kind: one Bm25Index per field name, over every node that holds
// the field as a string, whatever its collection (a field declared by two
// tables has one index, and its scores use the statistics of every node that
// holds the field). An index exists only while some table schema lists the
// field in `bm25`.
//
// Upkeep is a rebuild:
// - an upsert or a record rewrite names every field whose member is a string
//   in the new or in the previous document (an update that removes the member
//   or makes it a number still names it, so the node stops matching its old
//   text);
// - a removal takes the node out of every index at once (delete_doc: the
//   statistics drop by the node's share, so scores are those of a fresh
//   build; the skipped postings stay until the next build);
// - a removed declaration, a dropped table or a renamed column names the
//   fields concerned; a rebuild builds the field's index again while some
//   schema declares the field, and removes it otherwise.
// The registry rebuilds a named field at once, or once at the flush while
// upkeep is deferred.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "bm25/index.h"
#include "core/index_kind.h"

namespace tolvane::inline core {

class Bm25Kind final : public IndexKind {
 public:
  IndexMethod method() const override { return IndexMethod::Bm25; }
  bool rebuild_upkeep() const override { return true; }
  int flush_rank() const override { return 0; }
  void on_event(const CoreDB& db, const IndexEvent& event,
                std::vector<std::string>& touched) override;
  bool needs_old_text(std::string_view) const override { return !indexes_.empty(); }
  // Declared: built again over every node; otherwise removed.
  void rebuild(const CoreDB& db, std::string_view field) override;

  // Builds the field's index from every node that holds it as a string,
  // replacing the previous one (an empty index when no node does).
  void build(const CoreDB& db, std::string_view field);
  bool remove(std::string_view field);
  const Bm25Index* find(std::string_view field) const;
  // The fields that have an index, sorted.
  std::vector<std::string> fields() const;

  // Whether some table schema lists the field in `bm25`.
  static bool declared(const CoreDB& db, std::string_view field);

 private:
  absl::flat_hash_map<std::string, Bm25Index> indexes_;  // field -> index
};

}  // namespace tolvane::core
