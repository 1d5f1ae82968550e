// The HNSW kind: one HnswGraph per vector field, over the field's vector
// store, whatever the collection of the nodes (a field declared by two tables
// has one graph), with the (m, ef_construction) last used to build each field
// (default 16 and 200). The graph reads its vectors from the store it was
// built over; the store stays the field's store for the database's life.
//
// Upkeep, none of it while the log is replayed (the declared graphs are built
// once after the replay):
// - a vector put inserts the node into the field's graph when one exists, or
//   builds the graph over the whole store when the field is declared and has
//   none yet;
// - a vector removal or a node removal takes the node out of the graphs;
// - while upkeep is deferred, a vector put only records the field and the id;
//   the flush inserts the recorded ids of each field in ascending order (an id
//   already in the graph is taken out first), or builds the graph over the
//   whole store when it has none or the recorded ids outnumber half of it;
// - a removed declaration leaves the graph in place while some schema still
//   declares the field (built again over every vector of the field) and
//   removes it otherwise; so does the drop of a table.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "core/index_kind.h"
#include "vector/hnsw.h"

namespace tolvane::inline core {

// (m, ef_construction).
using HnswParams = std::pair<uint64_t, uint64_t>;
inline constexpr HnswParams kDefaultHnswParams{16, 200};
// The largest ef_construction a stored graph record may carry (m is bounded
// by kHnswMaxM); a record outside 1..this is rebuilt with the defaults.
inline constexpr uint64_t kHnswMaxEfConstruction = 1u << 16;

class HnswKind final : public IndexKind {
 public:
  static constexpr IndexMethod kMethod = IndexMethod::Hnsw;
  IndexMethod method() const override { return kMethod; }
  // Rebuild upkeep in the registry's sense: the fields of deferred puts are
  // named for the flush, which calls rebuild(field).
  bool rebuild_upkeep() const override { return true; }
  void on_event(const StoredDocs& docs, const IndexEvent& event,
                std::vector<std::string>& touched) override;
  bool needs_old_text(std::string_view) const override { return false; }
  // The flush of a field's recorded ids (see above). A field nothing was
  // recorded for is built again over its store when it has a graph or is
  // declared.
  void rebuild(const StoredDocs& docs, std::string_view field) override;
  // build_field for every declared field, each once, with its recorded
  // parameters or 16 and 200; errors are dropped.
  void rebuild_declared(const StoredDocs& docs) override;
  // build_field with 16 and 200 for each field: a field without vectors
  // stays declared without a graph, and its first vector builds one.
  void build_declared(const StoredDocs& docs, std::string_view table,
                      std::span<const std::string> fields) override;
  // The field's graph narrowed (rebuild_for_remaining over every vector of
  // the field) when it has one.
  void declaration_removed(const StoredDocs& docs, std::string_view table, IndexMethod m,
                           std::string_view field) override;

  // The field's graph over every vector of its store (every put made visible
  // first), replacing the previous graph; the parameters are recorded for
  // the field. "no vectors stored for field '{field}'" when the field has no
  // vector, and nothing changes.
  Status build_field(const StoredDocs& docs, std::string_view field, HnswParams params);
  // build_field for every declared field without a graph, with its recorded
  // parameters or 16 and 200; errors are dropped.
  void build_missing_declared(const StoredDocs& docs);
  // Drops the graph of every field no table declares now: an image's graph
  // outlives the replay of a DROP TABLE or CREATE TABLE that took its
  // declaration away, since the replay leaves the graphs alone.
  void drop_undeclared(const StoredDocs& docs);

  // A graph over every vector of the source with these parameters, replacing
  // the field's graph; the parameters are recorded for the field.
  void build(std::string_view field, const VectorSource& source, HnswParams params);
  // Takes a graph as it was stored (an image's), replacing the field's
  // graph; the parameters are recorded for the field.
  void install(std::string_view field, HnswGraph graph, HnswParams params);
  // Drops the field's graph (its parameters stay); whether it had one.
  bool remove(std::string_view field);
  // While some schema declares the field: a graph over every vector of the
  // field with 16 and 200 (the recorded parameters stay as they are), none
  // when the field has no vector. Otherwise the graph is removed.
  void rebuild_for_remaining(const StoredDocs& docs, std::string_view field);

  const HnswGraph* find(std::string_view field) const;
  // The parameters last used for the field; none when none were.
  std::optional<HnswParams> params(std::string_view field) const;
  HnswParams params_or_default(std::string_view field) const {
    return params(field).value_or(kDefaultHnswParams);
  }
  void set_params(std::string_view field, HnswParams p);
  // The fields that have a graph, sorted.
  std::vector<std::string> fields() const;
  // The ids recorded for the field's flush, ascending, each once.
  std::vector<uint64_t> pending_ids(std::string_view field) const;

  // Whether some table schema lists the field in `vector`.
  static bool declared(const StoredDocs& docs, std::string_view field);

 private:
  // Builds over the field's store, keeping the graph's view of it.
  void build_over_store(std::string_view field, const VectorStore& store, HnswParams params);
  // Builds over the field's store, or removes the graph when the field has
  // no vector.
  void build_from_store(const StoredDocs& docs, std::string_view field, HnswParams params);

  absl::flat_hash_map<std::string, HnswGraph> graphs_;
  absl::flat_hash_map<std::string, HnswParams> params_;
  absl::flat_hash_map<std::string, std::vector<uint64_t>> pending_;
};

}  // namespace tolvane::core
