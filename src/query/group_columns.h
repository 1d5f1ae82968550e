// Grouped and aggregate rows read from the typed columns of declared members
// (core/typed_column.h) instead of each record's text: the GROUP BY values
// and the aggregated members of a row are taken from the columns by the
// row's member place when every one of them holds the row's value, and the
// row's record is read as the stored-text route reads it otherwise (a value
// missing, null, -0.0, past 2^53 or of another kind; an id outside the
// member list). Rows are added in the order of the ids, so groups appear and
// sums of doubles are taken in the order the record route gives them.
//
// The callers keep the groups and their accumulators: a group's first row,
// and each row a column cannot give, goes through the caller's own add, with
// a row object holding the members that row reads; the other rows of a
// known group are added to its accumulators here, as AggAccum::push would
// add the same values.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <absl/functional/function_ref.h>

#include "core/core_db.h"
#include "plan/item.h"
#include "plan/step.h"
#include "query/row_members.h"
#include "scalar/agg_accum.h"

namespace tolvane::inline query {

// Whether a grouped or aggregate select may read the typed columns of
// `collection`: each GROUP BY item a plain member with a typed column (none
// for a select without GROUP BY), each aggregate COUNT(*) or COUNT, SUM,
// AVG, MIN or MAX of such a member. `member` says whether a name has a
// typed column.
bool column_items(const std::vector<Item>& group_items, const std::vector<const Item*>& aggs,
                  absl::FunctionRef<bool(const std::string&)> member);

// Adds the rows of ids (nullptr: every member of the collection's list, in
// its order), grouped by the members of group_items, to the caller's groups: add(id, row) adds a row to its group, making the group
// when it is new, and returns the group's position; accs(g) gives the
// accumulators of group g by aggregate position (each made by add).
// `members` reads a record's row. column_items must hold.
void add_column_groups(const CoreDB& db, uint64_t collection, const std::vector<uint64_t>* ids,
                       const std::vector<Item>& group_items,
                       const std::vector<const Item*>& aggs, const RowMembers& members,
                       absl::FunctionRef<size_t(uint64_t, const Json&)> add,
                       absl::FunctionRef<std::vector<std::optional<AggAccum>>&(size_t)> accs);

// Whether the ids the steps select are every member of their Collection
// step's list in its order: the step alone, with steps that apply to the
// rows (a select list, grouping, HAVING, DISTINCT) or paging.
bool selects_every_member(const StepList& steps);

// Adds the rows of ids (nullptr: every member of the collection's list, in
// its order) to accs, one accumulator by aggregate position (every one
// made), as pushing each row would; `members` reads a record's row.
// column_items must hold.
void add_column_aggregates(const CoreDB& db, uint64_t collection,
                           const std::vector<uint64_t>* ids, const std::vector<const Item*>& aggs,
                           const RowMembers& members, std::vector<std::optional<AggAccum>>& accs);

}  // namespace tolvane::query
