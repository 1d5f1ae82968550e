// The GIN kind: one trigram GINIndex per field name, over every node that
// holds the field as a string, whatever its collection (a field declared by
// two tables has one index). An index exists only while some table schema
// declares the field (`fulltext`, by a gin declaration).
//
// Upkeep follows the index, not the collection: after an upsert, a record
// rewrite or a removal, every index whose field the old or the new document
// holds as a string is maintained. The node's new string is appended at a
// new position; a position whose text the node no longer holds (an update,
// a removal, a retyped member) stays behind as stale. Candidates are a
// superset (callers confirm each against the stored document), so stale
// positions only widen them. Once stale positions make up half of an index,
// the field is named for a rebuild, which the registry runs at once or
// records while upkeep is deferred: amortised constant work per write. A
// rebuild builds the field's index again while some schema declares the
// field, and removes it otherwise.
#pragma once
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "core/index_kind.h"
#include "text_index/gin.h"

namespace tolvane::inline core {

class GinKind final : public IndexKind {
 public:
  static constexpr IndexMethod kMethod = IndexMethod::Gin;
  IndexMethod method() const override { return kMethod; }
  bool rebuild_upkeep() const override { return true; }
  int flush_rank() const override { return 1; }
  void on_event(const StoredDocs& docs, const IndexEvent& event,
                std::vector<std::string>& touched) override;
  bool needs_old_text(std::string_view) const override { return !indexes_.empty(); }
  // Every index's buffered documents merged into its bitmaps.
  void prepare_save(const StoredDocs& docs) override;
  // Declared: built again over every node; otherwise removed.
  void rebuild(const StoredDocs& docs, std::string_view field) override;
  // Every declared field's index built, each once.
  void rebuild_declared(const StoredDocs& docs) override;
  void build_declared(const StoredDocs& docs, std::string_view table,
                      std::span<const std::string> fields) override;
  // The field's index narrowed: built again while declared, else removed.
  void declaration_removed(const StoredDocs& docs, std::string_view table, IndexMethod m,
                           std::string_view field) override;

  // Builds the field's index from every node that holds it as a string,
  // replacing the previous one (an empty index when no node does).
  void build(const StoredDocs& docs, std::string_view field);
  bool remove(std::string_view field);
  // Takes an index as a saved image held it, replacing the field's.
  void install(std::string_view field, GINIndex index);
  const GINIndex* find(std::string_view field) const;
  // Positions of the field's index left stale by updates and removals.
  size_t stale_positions(std::string_view field) const;
  // The fields that have an index, sorted.
  std::vector<std::string> fields() const;

  // Whether some table schema lists the field in `fulltext`.
  static bool declared(const StoredDocs& docs, std::string_view field);
  // The string a stored JSON text holds under a top-level member; none when
  // the member is missing or not a string. Read with the member scanner.
  static std::optional<std::string> string_member(std::string_view text, std::string_view field);

 private:
  struct Entry {
    GINIndex index;
    size_t stale = 0;  // positions whose text their node no longer holds
  };
  absl::flat_hash_map<std::string, Entry> indexes_;
};

}  // namespace tolvane::core
