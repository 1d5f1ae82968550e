// SELECT ... FROM MATCH: the row route (see match_exec.h).
#include "query/match_exec.h"

#include <algorithm>
#include <chrono>
#include <span>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "query/match_filters.h"
#include "query/match_finalize.h"
#include "query/match_paths.h"
#include "query/match_return.h"
#include "query/match_rows.h"
#include "scalar/compare.h"

namespace tolvane::inline query {

namespace {

bool is_path_pseudo_field(std::string_view f) { return f == "_depth" || f == "_path_keys"; }

bool is_aggregate(MatchAggKind k) {
  switch (k) {
    case MatchAggKind::CountDistinct:
    case MatchAggKind::Sum:
    case MatchAggKind::CountStar:
    case MatchAggKind::Avg:
    case MatchAggKind::Min:
    case MatchAggKind::Max: return true;
    default: return false;
  }
}

// Whether the item reads an edge variable's attributes (anything beyond the
// two path members the enumeration supplies).
bool item_reads_edge_attrs(const MatchAggReturn& item, const absl::flat_hash_set<std::string>& edge,
                           std::span<const std::string> edge_list) {
  switch (item.kind) {
    case MatchAggKind::CountStar:
    case MatchAggKind::Now: return false;
    case MatchAggKind::Sum:
    case MatchAggKind::Avg:
    case MatchAggKind::Min:
    case MatchAggKind::Max: return math_refs_edge_field(item.expr, edge_list);
    case MatchAggKind::Case:
      for (const auto& [cond, result] : item.case_expr.branches) {
        if (edge.contains(cond.var) && !is_path_pseudo_field(cond.field)) return true;
      }
      return false;
    case MatchAggKind::Node: return edge.contains(item.var);
    default: return edge.contains(item.var) && !is_path_pseudo_field(item.field);
  }
}

// Seconds since the epoch by the system clock (0 before it).
int64_t now_seconds() {
  const auto t = std::chrono::system_clock::now().time_since_epoch();
  const int64_t s = std::chrono::duration_cast<std::chrono::seconds>(t).count();
  return s < 0 ? 0 : s;
}

sql::SqlError execution_error(const Error& e) { return sql::SqlError::execution(e.text); }

// A condition v.f op literal on a binding row: CmpOp::apply, a missing
// member counting as null in = and != and failing every other operator.
bool row_condition_holds(const BindingRows& rows, uint32_t row, const DestWhere& w) {
  if (w.value.kind != WhereValue::Kind::Literal) return true;
  const Json* v = row_member(rows, row, w.var, w.field);
  if (v == nullptr) {
    if (w.op != CmpOp::Eq && w.op != CmpOp::Neq) return false;
    static const Json kNull;
    v = &kNull;
  }
  return scalar::cmp_apply(w.op, *v, w.value.literal);
}

}  // namespace

std::optional<std::string> match_agg_unsupported(const MatchAggStmt& st) {
  if (st.with_stages) return "WITH stages in SELECT ... FROM MATCH";
  if (st.hops.empty()) return "SELECT ... FROM MATCH without a hop";
  if (st.distinct) return "SELECT DISTINCT ... FROM MATCH";
  if (st.score_order) return "ORDER BY a score function in SELECT ... FROM MATCH";
  return std::nullopt;
}

sql::SqlResult<HitList> execute_match_agg(const CoreDB& db, MatchAggStmt st) {
  MatchBudget budget;
  return execute_match_agg(db, std::move(st), budget);
}

sql::SqlResult<HitList> execute_match_agg(const CoreDB& db, MatchAggStmt st,
                                          MatchBudget& budget) {
  if (auto what = match_agg_unsupported(st)) {
    return sql::SqlError::invalid_value(*what + " is not supported by this version");
  }

  const bool needs_var_path = stmt_needs_var_path(st);
  // ORDER BY: a returned column, or v.f through a hidden column.
  std::vector<MatchReturnItem> items = std::move(st.returns);
  std::optional<OrderColumn> order;
  if (st.order_key) {
    auto planned = plan_order_column(items, *st.order_key);
    if (!planned.ok()) return execution_error(planned.error());
    order = std::move(planned.value());
  }
  const std::optional<uint64_t> limit = st.limit;
  const auto& hops = st.hops;
  const std::span<const DestWhere> conds = st.dest_wheres;

  // What the statement reads.
  std::vector<std::string> edge_list;
  for (const HopSpec& h : hops) {
    if (h.edge_var) edge_list.push_back(*h.edge_var);
  }
  const absl::flat_hash_set<std::string> edge_vars(edge_list.begin(), edge_list.end());
  absl::flat_hash_set<std::string> hop_vars;
  for (const HopSpec& h : hops) hop_vars.insert(h.dest_var);

  bool has_aggregate = false;
  bool need_edge_meta = false;
  bool edge_used = false;  // some item, condition or group entry names an edge variable
  for (const auto& [item, alias] : items) {
    has_aggregate = has_aggregate || is_aggregate(item.kind);
    need_edge_meta = need_edge_meta || item_reads_edge_attrs(item, edge_vars, edge_list);
    for (const std::string& e : edge_list) edge_used = edge_used || references_var(item, e);
  }
  std::vector<const DestWhere*> edge_conds;  // tested on binding rows
  for (const DestWhere& w : conds) {
    if (!edge_vars.contains(w.var)) continue;
    edge_conds.push_back(&w);
    edge_used = true;
    need_edge_meta = need_edge_meta || !is_path_pseudo_field(w.field);
  }
  if (st.group_by) {
    for (const auto& [v, f] : *st.group_by) {
      if (!edge_vars.contains(v)) continue;
      edge_used = true;
      need_edge_meta = need_edge_meta || !is_path_pseudo_field(f);
    }
  }
  // The start variable is bound in rows only when an item or a group entry
  // reads it (conditions on it are tested on the raw paths).
  std::optional<std::string> carried_start;
  if (st.start_var) {
    bool read = false;
    for (const auto& [item, alias] : items) read = read || references_var(item, *st.start_var);
    if (st.group_by) {
      for (const auto& [v, f] : *st.group_by) read = read || v == *st.start_var;
    }
    if (read) carried_start = st.start_var;
  }
  // Destination variables the rows bind.
  absl::flat_hash_set<std::string> needed;
  for (const std::string& v : hop_vars) {
    bool read = false;
    for (const auto& [item, alias] : items) read = read || references_var(item, v);
    if (st.group_by) {
      for (const auto& [gv, f] : *st.group_by) read = read || gv == v;
    }
    if (read) needed.insert(v);
  }
  const bool keep_empty = !st.group_by && has_aggregate;
  // Nothing after the enumeration drops, folds or reorders paths: LIMIT may
  // stop it early.
  const bool plain = !st.group_by && !has_aggregate && conds.empty() && st.func_filters.empty() &&
                     !order;

  // Raw paths.
  const std::vector<uint64_t> starts = resolve_match_start(db, st.start_kind(), st.start_id());
  std::vector<RawPath> paths;
  // The reverse anchor finds the destination by the slug "label/key"; a hop
  // without a label is enumerated, since "key" alone names the node whose
  // slug is "key", not every node whose _key member it is.
  std::optional<std::vector<RawPath>> anchored;
  if (hops.size() == 1 && hops.front().dest_collection) {
    anchored = try_reverse_anchor(db, starts, hops, conds);
  }
  if (anchored) {
    paths = std::move(*anchored);
    if (!budget.charge(paths.size())) return execution_error(budget.error());
  } else {
    CollectOptions opts;
    if (plain) opts.stop_after = limit;
    opts.needs_var_path = needs_var_path;
    opts.with_keys = edge_used;
    auto walked = collect_raw_paths_opts(db, starts, hops, opts, budget);
    if (!walked.ok()) return execution_error(walked.error());
    paths = std::move(walked.value());
  }

  // Conditions on the start and hop variables, then the function filters.
  const MatchVarIndex var_index = match_var_index(hops, st.start_var);
  if (!paths.empty() && !conds.empty()) {
    paths = filter_raw_by_dest_where(db, std::move(paths), conds, var_index);
  }
  if (!paths.empty() && !st.func_filters.empty()) {
    paths = filter_raw_by_func_filters(db, std::move(paths), st.func_filters, var_index);
  }
  if (paths.empty() && !keep_empty) return HitList{};
  // One row per path in path order from here on: cut before building rows.
  if (limit && !st.group_by && !has_aggregate && !order && edge_conds.empty() &&
      paths.size() > *limit) {
    paths.resize(size_t(*limit));
  }

  // Only COUNT(*) items over all paths: the count needs no row.
  const bool only_count = !st.group_by && edge_conds.empty() && !items.empty() &&
                          std::all_of(items.begin(), items.end(), [](const MatchReturnItem& it) {
                            return it.first.kind == MatchAggKind::CountStar;
                          });
  if (only_count) {
    Json row = Json::object();
    for (const auto& [item, alias] : items) row.set(alias, Json(uint64_t(paths.size())));
    HitList hits;
    if (!limit || *limit > 0) hits.push_back(Hit::computed(std::move(row)));
    return hits;
  }

  auto built = build_path_rows_from_raw(db, paths, hops, carried_start, need_edge_meta, &needed,
                                        budget);
  if (!built.ok()) return execution_error(built.error());
  const BindingRows& rows = built.value();
  paths.clear();
  paths.shrink_to_fit();

  std::vector<uint32_t> kept = rows.all_ids();
  if (!edge_conds.empty()) {
    std::erase_if(kept, [&](uint32_t r) {
      for (const DestWhere* w : edge_conds) {
        if (!row_condition_holds(rows, r, *w)) return true;
      }
      return false;
    });
  }

  // RETURN.
  const int64_t now = now_seconds();
  std::vector<Json> out;
  if (st.group_by) {
    RowGroups groups = group_rows(rows, kept, *st.group_by);
    out.reserve(groups.members.size());
    for (size_t g = 0; g < groups.members.size(); ++g) {
      GroupKeyView key{*st.group_by, groups.key_values[g]};
      out.push_back(build_return_row(items, rows, groups.members[g], now, &key));
    }
  } else if (has_aggregate) {
    out.push_back(build_return_row(items, rows, kept, now));
  } else {
    out.reserve(kept.size());
    for (uint32_t r : kept) out.push_back(build_return_row(items, rows, RowIds(&r, 1), now));
  }

  // ORDER BY and LIMIT on the finished rows.
  if (order) {
    order_rows(out, *order, limit);
  } else if (limit && out.size() > *limit) {
    out.resize(size_t(*limit));
  }
  HitList hits;
  hits.reserve(out.size());
  for (Json& row : out) hits.push_back(Hit::computed(std::move(row)));
  return hits;
}

}  // namespace tolvane::query
