// Binding rows of graph MATCH queries: for every enumerated path, the values
// its pattern variables are bound to. A start or destination variable is
// bound to its node's payload, an edge variable to an object of the edge's
// own attributes (metadata members and the typed columns of its type) plus
// the path members "_depth" and "_path_keys", or to null where its hop was
// walked at depth 0 (no edge).
//
// Rows do not own node payloads: a set of rows reads every payload it needs
// once, in payload-offset order, keeps it, and every row that binds the node
// points at that one copy. Values built for one row (edge objects) are kept
// by the set as well; a row is a fixed-width array of pointers, one per
// name of the set's layout.
#pragma once
#include <algorithm>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "core/core_db.h"
#include "plan/graph_stmt.h"
#include "query/match_budget.h"
#include "query/match_paths.h"
#include "util/json.h"
#include "util/result.h"

namespace tolvane::inline query {

// The names bound by a set of rows, each at a fixed slot.
class BindingLayout {
 public:
  // The slot of name, added at the end when new.
  size_t bind(std::string_view name);
  // The slot of name; none when the layout does not bind it.
  std::optional<size_t> find(std::string_view name) const;
  size_t width() const { return names_.size(); }
  const std::string& name(size_t slot) const { return names_[slot]; }

 private:
  std::vector<std::string> names_;
  absl::flat_hash_map<std::string, size_t> slots_;
};

// Indexes of rows in a BindingRows, in group order.
using RowIds = std::span<const uint32_t>;

// A set of binding rows over one layout. The layout is fixed before the
// first row is added. Cells are nullptr where a row has no entry for a name.
class BindingRows {
 public:
  BindingRows() = default;
  explicit BindingRows(BindingLayout layout) : layout_(std::move(layout)) {}
  BindingRows(BindingRows&&) noexcept = default;
  BindingRows& operator=(BindingRows&&) noexcept = default;
  BindingRows(const BindingRows&) = delete;
  BindingRows& operator=(const BindingRows&) = delete;

  const BindingLayout& layout() const { return layout_; }
  // Only while no row exists.
  BindingLayout& mutable_layout() { return layout_; }

  size_t size() const { return rows_; }
  bool empty() const { return rows_ == 0; }

  // Appends a row with every cell empty; returns its index.
  uint32_t add_row();
  void set(uint32_t row, size_t slot, const Json* value) {
    cells_[size_t(row) * layout_.width() + slot] = value;
  }
  const Json* at(uint32_t row, size_t slot) const {
    return cells_[size_t(row) * layout_.width() + slot];
  }
  // The value row binds to name; nullptr when there is none.
  const Json* get(uint32_t row, std::string_view name) const;

  // Keeps v for as long as the set lives and returns its stable address.
  const Json* keep(Json v) { return &owned_.emplace_back(std::move(v)); }
  // The kept payload of a node; nullptr when it was not read or unreadable.
  const Json* payload(uint64_t node) const;
  // Keeps v as node's payload (a second call for the same node is ignored).
  const Json* keep_payload(uint64_t node, Json v);
  // The one JSON null a row binds to a node whose payload cannot be read.
  static const Json* null_value();

  // Every row index, in order (the group of all rows).
  std::vector<uint32_t> all_ids() const;

  // Keeps the rows for which keep(row index) is true, in their order; the
  // kept rows are renumbered from 0.
  template <class Keep>
  void retain_rows(Keep&& keep) {
    const size_t w = layout_.width();
    size_t kept = 0;
    for (size_t r = 0; r < rows_; ++r) {
      if (!keep(static_cast<uint32_t>(r))) continue;
      if (kept != r) std::copy_n(cells_.begin() + r * w, w, cells_.begin() + kept * w);
      ++kept;
    }
    rows_ = kept;
    cells_.resize(kept * w);
  }

 private:
  BindingLayout layout_;
  std::vector<const Json*> cells_;
  size_t rows_ = 0;
  std::deque<Json> owned_;  // stable addresses
  absl::flat_hash_map<uint64_t, const Json*> payloads_;
};

// The value of v.f in a row: the member f of the object bound to v; nullptr
// when v is unbound, not an object, or has no member f ("*" is no special
// name here).
const Json* row_member(const BindingRows& rows, uint32_t row, std::string_view var,
                       std::string_view field);

// Reads the payloads of ids into rows' cache: each id once, in ascending
// payload offset, through the store's memory map where it has one.
// Unreadable ids stay out of the cache. With `members`, a record holding an
// object is kept as an object of those top-level members alone (found by
// the member scanner; missing ones left out) instead of being decoded whole,
// taken from the members' columns (NodeColumns) where they answer.
void load_payloads(const CoreDB& db, std::vector<uint64_t> ids, BindingRows& rows,
                   const std::vector<std::string>* members = nullptr);

// The object bound to hop i's edge variable on path p: the walked edge's
// attributes (when need_edge_meta and the hop is single-step), then "_depth"
// and "_path_keys"; null when the path walked hop i at depth 0.
Json path_edge_object(const CoreDB& db, const RawPath& p, const HopSpec& hop, size_t i,
                      bool need_edge_meta);

// One binding row per raw path, in path order. start_var: the name the start
// node's payload is bound to (none: not bound). need_edge_meta: edge objects
// of single-step hops carry the walked edge's attributes (else only "_depth"
// and "_path_keys"). needed: when present, only the destination variables
// in it are bound (edge and start variables always are). Every path has one
// node per hop. Each row is charged to budget; past it, budget.error().
// members: when present, nodes are bound to objects of those top-level
// members alone (see load_payloads; members_read names what a statement
// reads).
Result<BindingRows> build_path_rows_from_raw(const CoreDB& db, std::span<const RawPath> paths,
                                             std::span<const HopSpec> hops,
                                             const std::optional<std::string>& start_var,
                                             bool need_edge_meta,
                                             const absl::flat_hash_set<std::string>* needed,
                                             MatchBudget& budget,
                                             const std::vector<std::string>* members = nullptr);

// build_path_rows_from_raw for the paths of walks at the positions `which`,
// in that order, without making RawPaths. For patterns without edge
// variables only (an edge variable would be bound to an empty object).
Result<BindingRows> build_path_rows_from_walks(const CoreDB& db, const PathWalks& walks,
                                               std::span<const uint32_t> which,
                                               std::span<const HopSpec> hops,
                                               const std::optional<std::string>& start_var,
                                               const absl::flat_hash_set<std::string>* needed,
                                               MatchBudget& budget,
                                               const std::vector<std::string>* members = nullptr);

// The numbers of the array at v.f of the group's first row, in order, as
// doubles (other elements skipped); empty when the group is empty or the
// value is no array.
std::vector<double> path_field_nums(const BindingRows& rows, RowIds group, std::string_view var,
                                    std::string_view field);

// The paths of a pattern from the given starts as binding rows (slugs
// collected, no edge attributes, every variable bound).
Result<BindingRows> collect_paths(const CoreDB& db, std::span<const uint64_t> starts,
                                  std::span<const HopSpec> hops,
                                  const std::optional<std::string>& start_var,
                                  std::optional<uint64_t> limit, bool needs_var_path,
                                  MatchBudget& budget);

}  // namespace tolvane::query
