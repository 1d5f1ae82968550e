// The BM25 kind: one Bm25Index per field name, over every node that holds
// the field as a string, whatever its collection (a field declared by two
// tables has one index, and its scores use the statistics of every node that
// holds the field). An index exists only while some table schema lists the
// field in `bm25`.
//
// Upkeep follows the written document: after an upsert, a record rewrite or
// a removal, each index whose field the node's member changed in is brought
// in line with the node (its string put into the index, or its document
// taken out), in time proportional to the document; a write that leaves the
// member as it was touches nothing. Scores are always those of a fresh
// build. While upkeep is deferred the nodes are recorded, and the flush
// brings each in line once (or builds the index again, when the recorded
// nodes are many). While the log replays the fields are named for a rebuild
// instead.
//
// A removed declaration, a dropped table or a renamed column names the
// fields concerned; a rebuild builds the field's index again while some
// schema declares the field, and removes it otherwise. The registry rebuilds
// a named field at once, or once at the flush while upkeep is deferred.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "bm25/index.h"
#include "core/index_kind.h"

namespace tolvane::inline core {

class Bm25Kind final : public IndexKind {
 public:
  static constexpr IndexMethod kMethod = IndexMethod::Bm25;
  IndexMethod method() const override { return kMethod; }
  bool rebuild_upkeep() const override { return true; }
  int flush_rank() const override { return 0; }
  void on_event(const StoredDocs& docs, const IndexEvent& event,
                std::vector<std::string>& touched) override;
  bool needs_old_text(std::string_view) const override { return !indexes_.empty(); }
  // Declared: built again over every node; otherwise removed.
  void rebuild(const StoredDocs& docs, std::string_view field) override;
  // Every declared field's index built, each once. Every open runs it,
  // whatever the replay did.
  void rebuild_declared(const StoredDocs& docs) override;
  void build_declared(const StoredDocs& docs, std::string_view table,
                      std::span<const std::string> fields) override;
  // The field's index narrowed: built again while declared, else removed.
  void declaration_removed(const StoredDocs& docs, std::string_view table, IndexMethod m,
                           std::string_view field) override;
  void flush_pending(const StoredDocs& docs) override;
  std::vector<std::string> pending_indexes() const override;

  // Builds the field's index from every node that holds it as a string,
  // replacing the previous one (an empty index when no node does).
  void build(const StoredDocs& docs, std::string_view field);
  bool remove(std::string_view field);
  const Bm25Index* find(std::string_view field) const;
  // The fields that have an index, sorted.
  std::vector<std::string> fields() const;

  // Whether some table schema lists the field in `bm25`.
  static bool declared(const StoredDocs& docs, std::string_view field);

 private:
  // The field's document of a node as its stored text gives it (none: not
  // a string there) put into the index, or taken out.
  static void bring_in_line(Bm25Index& index, std::string_view field, uint64_t id,
                            std::optional<std::string_view> text);

  absl::flat_hash_map<std::string, Bm25Index> indexes_;  // field -> index
  // Nodes to bring in line at the flush, by field.
  absl::flat_hash_map<std::string, absl::flat_hash_set<uint64_t>> pending_;
};

}  // namespace tolvane::core
