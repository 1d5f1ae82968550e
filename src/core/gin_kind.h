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
// the index is built again without them, a bounded step at a time: the new
// index reads the nodes of the old one's positions kRebuildStep at a time,
// a step every kRebuildEvery writes, while every write reaches both and
// the old one answers; once the walk is done the new one answers, and the
// old one is freed piece by piece over the writes that follow (an index of
// at most kRebuildStep positions is built again at once). A node a
// write reached first is not read again; a position of the new index that
// a write leaves stale counts as stale there. While the log replays, the
// field is named for a rebuild instead, which the registry records and runs
// once after the replay. A rebuild the registry runs (after the replay, or
// for a table statement) builds the field's index again at once while some
// schema declares the field, and removes it otherwise.
#pragma once
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <memory>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "core/index_kind.h"
#include "text_index/gin.h"
#include "util/paced_release.h"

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
  // Whether the field's index is being built again step by step.
  bool rebuilding(std::string_view field) const;
  // Positions of the old index a rebuild step reads, and the writes per
  // step.
  static constexpr size_t kRebuildStep = 256;
  static constexpr size_t kRebuildEvery = 4;
  // Bytes of replaced indexes freed per write.
  static constexpr size_t kReleaseBytesPerWrite = size_t(64) << 10;
  // The fields that have an index, sorted.
  std::vector<std::string> fields() const;

  // Whether some table schema lists the field in `fulltext`.
  static bool declared(const StoredDocs& docs, std::string_view field);
  // The string a stored JSON text holds under a top-level member; none when
  // the member is missing or not a string. Read with the member scanner.
  static std::optional<std::string> string_member(std::string_view text, std::string_view field);

 private:
  // A rebuild under way: the nodes of the old index's first `walk_end`
  // positions are read into `index` in position order.
  struct Rebuild {
    GINIndex index;
    size_t walk_end = 0;
    size_t next = 0;  // the next position to read
    // Nodes the new index is current for: read by the walk or reached by a
    // write since the rebuild began.
    absl::flat_hash_set<uint64_t> seen;
    size_t stale = 0;   // positions of `index` left stale
    size_t writes = 0;  // writes since the last step
  };
  struct Entry {
    GINIndex index;
    size_t stale = 0;  // positions whose text their node no longer holds
    std::unique_ptr<Rebuild> rebuild;
  };
  // Starts the step-by-step rebuild of an entry.
  static void start_rebuild(Entry& entry);
  // A step of the entry's rebuild when one is due; the new index replaces
  // the old once the walk is done.
  void advance_rebuild(const StoredDocs& docs, std::string_view field, Entry& entry);
  // The rest of the entry's rebuild at once.
  void finish_rebuild(const StoredDocs& docs, std::string_view field, Entry& entry);
  // Reads up to `positions` more positions; the new index replaces the old
  // once the walk is done.
  void walk(const StoredDocs& docs, std::string_view field, Entry& entry, size_t positions);

  absl::flat_hash_map<std::string, Entry> indexes_;
  PacedRelease retired_;  // indexes a rebuild replaced, being freed
};

}  // namespace tolvane::core
