// Conditions over rows of bindings (see row_filter.h).
#include "query/row_filter.h"

#include "scalar/compare.h"

namespace tolvane::inline query {

namespace {

const Json* member_of(const Json& row, std::string_view name) {
  // A row that is no object binds no name, so every lookup on it reads as unbound.
  return row.is_object() ? row.get(name) : nullptr;
}

}  // namespace

bool row_condition_holds(const Json* bound, const Cond& w, const RowLookup* refs) {
  // A null binding gets past this check and compares as a missing member, since actual stays
  // nullptr below.
  if (bound == nullptr || !(bound->is_object() || bound->is_null())) return false;
  // A column reference with no refs resolver, or one whose row lacks the column, fails the
  // condition.
  const Json* expected = w.on_column() ? (refs ? (*refs)(w.column) : nullptr) : &w.literal();
  if (expected == nullptr) return false;
  const Json* actual = bound->is_object() ? bound->get(w.member()) : nullptr;
  return scalar::compare(w.mode, w.op, actual, *expected);
}

bool row_conditions_hold(RowLookup row, std::span<const Cond> conds, const RowLookup* refs) {
  for (const Cond& w : conds) {
    // Stops at the first failing condition, so later conditions are not evaluated.
    if (!row_condition_holds(row(w.var()), w, refs)) return false;
  }
  return true;
}

bool row_object_passes(const Json& row, std::span<const Cond> conds, const Json* refs) {
  if (conds.empty()) return true;
  // With no refs object, references read columns of the row being tested.
  const Json& ref_row = refs ? *refs : row;
  auto lookup = [&](std::string_view name) { return member_of(row, name); };
  auto ref_lookup = [&](std::string_view name) { return member_of(ref_row, name); };
  // The lambdas live until this function returns, which outlasts the FunctionRef built over them.
  const RowLookup ref_fn(ref_lookup);
  return row_conditions_hold(lookup, conds, &ref_fn);
}

void filter_row_objects(std::vector<Json>& rows, std::span<const Cond> conds,
                        const Json* refs) {
  if (conds.empty()) return;
  // In-place compaction: w is the next kept slot, always at or behind i, so kept rows stay in
  // order and a row is moved only after an earlier one was dropped.
  size_t w = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (!row_object_passes(rows[i], conds, refs)) continue;
    if (w != i) rows[w] = std::move(rows[i]);
    ++w;
  }
  rows.resize(w);
}

}  // namespace tolvane::query
