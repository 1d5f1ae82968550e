// SELECT ... FROM several sources (see multi_from.h).
#include "query/multi_from.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include <absl/container/flat_hash_set.h>

#include "query/match_filters.h"
#include "query/match_finalize.h"
#include "query/match_paths.h"
#include "query/match_return.h"
#include "query/planner.h"
#include "query/row_filter.h"
#include "query/shortest_select.h"

namespace tolvane::inline query {

namespace {

// Past the budget while rows are read from collections or joined.
Error join_too_large(const MatchBudget& budget) {
  return Error::sql("FROM sources too large to join: more than " + std::to_string(budget.limit) +
                    " rows formed; add WHERE conditions, narrow a source, or use LIMIT "
                    "without ORDER BY");
}

// What the statement reads of one pattern variable.
struct VarUse {
  bool named = false;   // read at all
  bool attrs = false;   // read beyond "_depth" and "_path_keys" (edge variables)
};

VarUse var_use(const MultiFromStmt& st, const std::string& v) {
  VarUse u;
  for (const auto& [item, alias] : st.returns) {
    if (references_var(item, v)) u.named = true;
    if (item_reads_edge_attrs(item, std::span(&v, 1))) u.attrs = true;
  }
  for (const Cond& w : st.wheres) {
    if (w.var() != v) continue;
    u.named = true;
    u.attrs = u.attrs || !is_path_pseudo_field(w.member());
  }
  if (st.order) {
    const std::string_view k = st.order->first;
    const size_t dot = k.find('.');
    if (k.substr(0, dot) == v) {
      u.named = true;
      u.attrs = u.attrs || dot == std::string_view::npos || !is_path_pseudo_field(k.substr(dot + 1));
    }
  }
  return u;
}

// The names the sources bind, whatever rows they find.
absl::flat_hash_set<std::string> bound_names(const MultiFromStmt& st) {
  absl::flat_hash_set<std::string> names;
  for (const FromSource& src : st.sources) {
    switch (src.kind) {
      case FromSource::Kind::Collection: names.insert(src.alias); break;
      case FromSource::Kind::Match:
        if (src.match.start_var) names.insert(*src.match.start_var);
        for (const HopSpec& h : src.match.hops) {
          names.insert(h.dest_var);
          if (h.edge_var) names.insert(*h.edge_var);
        }
        break;
      case FromSource::Kind::Shortest:
        names.insert(src.shortest.start_var);
        names.insert(src.shortest.end_var);
        if (src.shortest.edge_var) names.insert(*src.shortest.edge_var);
        break;
    }
  }
  return names;
}

Result<BindingRows> collection_rows(const CoreDB& db, const FromSource& src, MatchBudget& budget) {
  BindingLayout layout;
  const size_t slot = layout.bind(src.alias);
  BindingRows rows(std::move(layout));
  const MatchStart start{MatchStart::Kind::Collection, src.collection_hash, {}};
  std::vector<uint64_t> members = resolve_match_start(db, start);
  if (members.empty()) return rows;
  if (!budget.charge(members.size())) return join_too_large(budget);
  load_payloads(db, members, rows);
  for (uint64_t id : members) {
    if (const Json* p = rows.payload(id)) rows.set(rows.add_row(), slot, p);
  }
  return rows;
}

Result<BindingRows> match_rows(const CoreDB& db, const MultiFromStmt& st, const FromSource& src,
                               MatchBudget& budget) {
  const MatchAggStmt& m = src.match;
  CollectOptions opts;
  bool need_edge_meta = false;
  for (const HopSpec& h : m.hops) {
    if (!h.edge_var) continue;
    opts.with_keys = true;
    const VarUse u = var_use(st, *h.edge_var);
    opts.needs_var_path = opts.needs_var_path || (h.max_depth > 1 && u.named);
    need_edge_meta = need_edge_meta || u.attrs;
  }
  const std::vector<uint64_t> starts = resolve_match_start(db, m.start);
  auto walked = collect_raw_paths_opts(db, starts, m.hops, opts, budget);
  if (!walked.ok()) return walked.error();
  std::vector<RawPath> paths = std::move(walked.value());
  if (!paths.empty() && !m.dest_wheres.empty()) {
    paths = filter_raw_by_dest_where(db, std::move(paths), m.dest_wheres,
                                     match_var_index(m.hops, m.start_var));
  }
  return build_path_rows_from_raw(db, paths, m.hops, m.start_var, need_edge_meta, nullptr,
                                  budget);
}

// With push_down, tests each condition whose variable one source alone
// binds on that source's rows, before the join: a joined row takes that
// variable's value from that source, so the join keeps exactly the rows it
// kept before, in the same order. Returns the conditions left for the
// joined rows (on names two sources bind; every one without push_down), or
// none when a condition's name is bound by no source (it holds on no row,
// so the result is empty).
std::optional<std::vector<Cond>> filter_sources(std::vector<BindingRows>& sets,
                                                std::vector<Cond> wheres, bool push_down) {
  std::vector<Cond> rest;
  for (Cond& w : wheres) {
    size_t binders = 0, source = 0;
    std::optional<size_t> slot;
    for (size_t s = 0; s < sets.size(); ++s) {
      if (auto at = sets[s].layout().find(w.var())) {
        ++binders;
        source = s;
        slot = at;
      }
    }
    if (binders == 0) return std::nullopt;
    if (binders > 1 || !push_down) {
      rest.push_back(std::move(w));
      continue;
    }
    BindingRows& rows = sets[source];
    rows.retain_rows([&](uint32_t r) { return row_condition_holds(rows.at(r, *slot), w, nullptr); });
  }
  return rest;
}

// The number of rows the cross product of the sets forms, saturating.
uint64_t product_size(const std::vector<BindingRows>& sets) {
  uint64_t n = 1;
  for (const BindingRows& s : sets) {
    if (s.size() == 0) return 0;
    n = n > std::numeric_limits<uint64_t>::max() / s.size() ? std::numeric_limits<uint64_t>::max()
                                                            : n * s.size();
  }
  return n;
}

// Walks the cross product of row sets in join order (the last set varying
// fastest), filling one row of a set over the joined layout.
class JoinCursor {
 public:
  explicit JoinCursor(const std::vector<BindingRows>& sets) : sets_(sets), at_(sets.size(), 0) {
    slots_.resize(sets.size());
    for (size_t s = 0; s < sets.size(); ++s) {
      const BindingLayout& l = sets[s].layout();
      for (size_t i = 0; i < l.width(); ++i) slots_[s].push_back(layout_.bind(l.name(i)));
      done_ = done_ || sets[s].empty();
    }
  }
  const BindingLayout& layout() const { return layout_; }
  bool done() const { return done_; }

  // Row r of out (over layout()) becomes the current joined row.
  void fill(BindingRows& out, uint32_t r) const {
    for (size_t j = 0; j < layout_.width(); ++j) out.set(r, j, nullptr);
    for (size_t s = 0; s < sets_.size(); ++s) {
      for (size_t i = 0; i < slots_[s].size(); ++i) {
        if (const Json* v = sets_[s].at(at_[s], i)) out.set(r, slots_[s][i], v);
      }
    }
  }
  void advance() {
    for (size_t s = sets_.size(); s-- > 0;) {
      if (++at_[s] < sets_[s].size()) return;
      at_[s] = 0;
    }
    done_ = true;
  }

 private:
  const std::vector<BindingRows>& sets_;
  BindingLayout layout_;
  std::vector<std::vector<size_t>> slots_;  // per set: its slot -> joined slot
  std::vector<uint32_t> at_;
  bool done_ = false;
};

}  // namespace

Result<BindingRows> cartesian_product(const std::vector<BindingRows>& sets, MatchBudget& budget) {
  JoinCursor join(sets);
  BindingRows out(join.layout());
  for (; !join.done(); join.advance()) {
    if (!budget.charge(1)) return join_too_large(budget);
    join.fill(out, out.add_row());
  }
  return out;
}

sql::SqlResult<HitList> execute_multi_from(const CoreDB& db, MultiFromStmt st) {
  MatchBudget budget;
  return execute_multi_from(db, std::move(st), budget);
}

sql::SqlResult<HitList> execute_multi_from(const CoreDB& db, MultiFromStmt st,
                                           MatchBudget& budget, PlanOptions opts) {
  std::optional<BindingOrder> order;
  if (st.order) {
    auto planned =
        plan_binding_order(st.returns, *st.order, st.order_by_var_field, bound_names(st));
    if (!planned.ok()) return sql::SqlError::execution(planned.error().text);
    order = std::move(planned.value());
  }

  // Every source's rows, in statement order.
  std::vector<BindingRows> sets;
  sets.reserve(st.sources.size());
  for (const FromSource& src : st.sources) {
    switch (src.kind) {
      case FromSource::Kind::Collection: {
        auto rows = collection_rows(db, src, budget);
        if (!rows.ok()) return sql::SqlError::execution(rows.error().text);
        sets.push_back(std::move(rows.value()));
        break;
      }
      case FromSource::Kind::Match: {
        auto rows = match_rows(db, st, src, budget);
        if (!rows.ok()) return sql::SqlError::execution(rows.error().text);
        sets.push_back(std::move(rows.value()));
        break;
      }
      case FromSource::Kind::Shortest: {
        std::optional<BindingRows> rows = build_shortest_path_row(db, src.shortest);
        sets.push_back(rows ? std::move(*rows) : BindingRows());
        break;
      }
    }
  }
  if (st.limit && *st.limit == 0) return HitList{};
  // With an aggregate among the items, the joined rows left by WHERE are
  // one group and the answer is one row, over no rows too.
  const MultiFromPlan plan = plan_multi_from(st, opts);
  const bool aggregate = plan.aggregate;
  const int64_t now = match_now_seconds();
  std::optional<std::vector<Cond>> wheres = filter_sources(sets, std::move(st.wheres), plan.push_down);
  if (!wheres) {
    // No row holds: the aggregate row over none.
    if (!aggregate) return HitList{};
    std::vector<Json> out;
    out.push_back(aggregate_row(st.returns, BindingRows(), RowIds(), now));
    return finish_binding_rows(std::move(out), {}, order, st.limit);
  }

  // Without a LIMIT that stops the join early, it forms every row of the
  // product: refused before the first one when that is past the budget.
  if (!plan.stops_early && product_size(sets) > budget.limit - std::min(budget.used, budget.limit)) {
    return sql::SqlError::execution(join_too_large(budget).text);
  }

  // The join, a row at a time: a row is formed in place and projected, or,
  // for the aggregate, kept in the group.
  JoinCursor join(sets);
  BindingRows joined(join.layout());
  uint32_t row = joined.add_row();
  std::vector<uint32_t> group;
  std::vector<std::optional<size_t>> cond_slots;
  cond_slots.reserve(wheres->size());
  for (const Cond& w : *wheres) cond_slots.push_back(joined.layout().find(w.var()));
  const bool by_binding = order && !order->column && !aggregate;
  std::vector<Json> out;
  std::vector<std::optional<Json>> keys;
  for (; !join.done(); join.advance()) {
    if (!budget.charge(1)) return sql::SqlError::execution(join_too_large(budget).text);
    join.fill(joined, row);
    bool pass = true;
    for (size_t i = 0; i < wheres->size() && pass; ++i) {
      const Json* bound = cond_slots[i] ? joined.at(row, *cond_slots[i]) : nullptr;
      pass = row_condition_holds(bound, (*wheres)[i], nullptr);
    }
    if (!pass) continue;
    if (!budget.charge(1)) return sql::SqlError::execution(join_too_large(budget).text);
    if (aggregate) {
      group.push_back(row);
      row = joined.add_row();
      continue;
    }
    out.push_back(build_return_row(st.returns, joined, RowIds(&row, 1), now));
    if (by_binding) {
      const Json* k = binding_order_value(*order, joined, row);
      keys.push_back(k ? std::optional<Json>(*k) : std::nullopt);
    }
    if (plan.stops_early && out.size() >= *st.limit) break;
  }
  if (aggregate) out.push_back(aggregate_row(st.returns, joined, group, now));
  return finish_binding_rows(std::move(out), std::move(keys), order, st.limit);
}

}  // namespace tolvane::query
