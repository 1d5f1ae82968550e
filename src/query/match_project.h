// Rows of MATCH selects whose RETURN items are all members of nodes (v.f),
// one row per path, built straight from the walks: each item's value is the
// member of the stored record of the node its variable is bound to, found
// by the member scanner, without binding whole payloads first. The rows are
// those the binding-row route builds for such a statement: a missing
// member, an unreadable record, a record that holds no object or a name
// that no pattern variable binds gives null.
#pragma once
#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <absl/container/inlined_vector.h>

#include "core/core_db.h"
#include "plan/graph_stmt.h"
#include "query/match_budget.h"
#include "query/match_filters.h"
#include "query/match_paths.h"
#include "query/one_hop.h"
#include "query/result_set_hit.h"
#include "util/json.h"
#include "util/result.h"

namespace tolvane::inline query {

// Whether every item is a plain member v.f (not v, v.* or an aggregate).
bool only_node_members(std::span<const MatchReturnItem> items);

// Writes row objects as their compact text from the items' values: members
// sorted by name, a name given twice holding its last item.
class RowTextWriter {
 public:
  explicit RowTextWriter(std::span<const MatchReturnItem> items);
  // Appends the row of values[i] (item i's value) to text; `hint` carries
  // the last row's length from call to call, so the text is sized once.
  void write(std::span<const Json* const> values, std::string& text, size_t& hint) const {
    if (order_.size() == 1 && write_plain(names_[order_[0]], *values[order_[0]], text, hint)) {
      return;
    }
    write_members(values, text, hint);
  }

 private:
  // A row of one member whose value is a string that needs no escape,
  // written in one piece (its opening, then the string between quotes);
  // false, writing nothing, for any other value.
  static bool write_plain(const std::string& opening, const Json& v, std::string& text,
                          size_t& hint) {
    if (!v.is_string()) return false;
    const std::string& s = v.str();
    for (const char ch : s) {
      const auto c = static_cast<unsigned char>(ch);
      if (c < 0x20 || c == '"' || c == '\\') return false;
    }
    const size_t from = text.size();
    hint = opening.size() + s.size() + 3;
    text.resize(from + hint);
    char* p = text.data() + from;
    p = std::copy(opening.begin(), opening.end(), p);
    *p++ = '"';
    p = std::copy(s.begin(), s.end(), p);
    *p++ = '"';
    *p = '}';
    return true;
  }
  void write_members(std::span<const Json* const> values, std::string& text,
                     size_t& hint) const;

  absl::InlinedVector<size_t, 4> order_;
  absl::InlinedVector<std::string, 4> names_;
};

// What the rows of a statement's member items read, worked out from its
// shape alone (its items and the places of its variables), once: where each
// item reads, the fields read, each once, and the row writer.
struct MemberRowPlan {
  MemberRowPlan(std::span<const MatchReturnItem> items, const MatchVarIndex& var_index,
                size_t hops);
  // The start or hop position each item reads, or kUnbound (null).
  static constexpr size_t kUnbound = kStartVarPos - 1;
  absl::InlinedVector<size_t, 4> pos;
  absl::InlinedVector<std::string, 4> fields;  // the items' fields, each once
  absl::InlinedVector<size_t, 4> field_of;     // item -> its place in fields
  absl::InlinedVector<size_t, 4> read_at;      // the positions read, each once
  RowTextWriter writer;

  // The columns of fields in db (CoreDB::field_column), looked up again
  // only when db's columns may have changed since the last call. The plan
  // is run by one thread at a time.
  std::span<const FieldColumn* const> columns(const CoreDB& db) const;

 private:
  mutable FieldColumnsStamp columns_stamp_;
  mutable absl::InlinedVector<const FieldColumn*, 4> columns_;
};

// One row per path of walks at the positions `which`, in that order, for
// items that only_node_members accepts; plan is made from those items and
// the walks' pattern. Each row is charged to budget; past it, budget.error().
Result<std::vector<Json>> project_walk_rows(const CoreDB& db, const PathWalks& walks,
                                            std::span<const uint32_t> which,
                                            std::span<const MatchReturnItem> items,
                                            const MemberRowPlan& plan, MatchBudget& budget);
// The same rows as the compact text of each row object (Json::dump), written
// straight from the members into one buffer without building the objects;
// when `distinct`, without the rows whose text repeats an earlier row's.
Result<TextRows> project_walk_texts(const CoreDB& db, const PathWalks& walks,
                                    std::span<const uint32_t> which,
                                    std::span<const MatchReturnItem> items,
                                    const MemberRowPlan& plan, MatchBudget& budget,
                                    bool distinct);

// The rows project_walk_texts gives for the walks walk_paths makes from
// `starts` over one single-step hop as `how` says (walk_one_hop).
Result<TextRows> one_hop_texts(const CoreDB& db, std::span<const uint64_t> starts,
                               const HopSpec& hop, const OneHopWalk& how,
                               std::span<const MatchReturnItem> items, const MemberRowPlan& plan,
                               MatchBudget& budget, bool distinct);

// The compact text (Json::dump) of count_row (query/match_return.h) of the
// items, written without the object.
std::string count_row_text(std::span<const MatchReturnItem> items, uint64_t count, int64_t now);

}  // namespace tolvane::query
