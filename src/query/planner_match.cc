// The planner of SELECT ... FROM MATCH: the driver's finish, the executor,
// the short-cut and the general path's walk and rows (see planner.h).
#include <algorithm>
#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "query/match_return.h"
#include "query/planner.h"

namespace tolvane::inline query {

namespace {

bool names_hop(const MatchAggStmt& st, const std::string& v) {
  return std::any_of(st.hops.begin(), st.hops.end(),
                     [&](const HopSpec& h) { return h.dest_var == v; });
}

bool group_reads(const MatchAggStmt& st, const std::string& var, const std::string& field) {
  if (!st.group_by) return false;
  const auto& by = *st.group_by;
  return std::any_of(by.begin(), by.end(),
                     [&](const auto& e) { return e.first == var && e.second == field; });
}

bool no_edge_vars(std::span<const HopSpec> hops) {
  return std::none_of(hops.begin(), hops.end(), [](const HopSpec& h) { return h.edge_var; });
}

// What neither the COUNT(*) path nor streaming takes: grouping, conditions,
// function filters, score ordering.
bool plain_aggregate_shape(const MatchAggStmt& st) {
  return !st.group_by && st.dest_wheres.empty() && st.func_filters.empty() && !st.score_order &&
         !st.returns.empty();
}

bool count_star_applies(const MatchAggStmt& st) {
  return plain_aggregate_shape(st) && only_counts(st.returns);
}

bool stream_edge_agg_applies(const MatchAggStmt& st) {
  if (!plain_aggregate_shape(st) || st.distinct || st.hops.size() != 1) return false;
  if (st.limit && *st.limit == 0) return false;
  const HopSpec& h = st.hops.front();
  // Every walk takes exactly one edge (a range from 0 has walks of none).
  if (h.min_depth != 1 || h.max_depth != 1 || !h.edge_var) return false;
  std::vector<std::pair<std::string, std::string>> leaves;
  for (const auto& [item, alias] : st.returns) {
    if (is_math_aggregate(item)) {
      collect_fields(item.expr, leaves);
    } else if (!item.is(AggKind::CountStar) && !is_constant_item(item)) {
      return false;
    }
  }
  return std::all_of(leaves.begin(), leaves.end(), [&](const auto& l) {
    return l.first == *h.edge_var && !l.second.starts_with('_');
  });
}

// Whether every walk of the hop has the same length (a range from 0 to 1
// has walks of two).
bool fixed_depth(const HopSpec& h) { return h.min_depth >= h.max_depth; }

// The grouped count's form, none when it does not answer: GROUP BY on
// members (not `*`) of the start variable only or of hop destinations only,
// conditions only literals on hop destinations, items COUNT(*), constants
// and grouped members.
std::optional<GroupedCountForm> grouped_count_form(const MatchAggStmt& st) {
  if (!st.group_by || st.group_by->empty() || !st.func_filters.empty() || st.score_order) {
    return std::nullopt;
  }
  const std::string& last_var = st.hops.back().dest_var;
  bool conds_on_last = true;
  for (const Cond& w : st.dest_wheres) {
    if (w.on_column() || !names_hop(st, w.var())) return std::nullopt;
    conds_on_last = conds_on_last && w.var() == last_var;
  }
  bool on_start = st.start_var.has_value(), on_hops = true, on_last = true;
  for (const auto& [var, field] : *st.group_by) {
    if (field == "*") return std::nullopt;
    on_start = on_start && var == *st.start_var;
    on_hops = on_hops && names_hop(st, var);
    on_last = on_last && var == last_var;
  }
  if (!on_start && !on_hops) return std::nullopt;
  for (const auto& [item, alias] : st.returns) {
    if (item.is(AggKind::CountStar) || is_constant_item(item)) continue;
    if (item.kind != Item::Kind::Field || !group_reads(st, item.var, item.member())) {
      return std::nullopt;
    }
  }
  const bool conds = !st.dest_wheres.empty();
  if (on_start) {
    if (conds) return GroupedCountForm::StartPaths;
    return std::all_of(st.hops.begin(), st.hops.end(), fixed_depth)
               ? GroupedCountForm::StartFixedDepth
               : GroupedCountForm::StartWalks;
  }
  if (on_last && conds_on_last && no_edge_vars(st.hops)) return GroupedCountForm::Destination;
  return conds ? GroupedCountForm::TuplePaths : GroupedCountForm::TupleWalks;
}

bool distinct_count_applies(const MatchAggStmt& st) {
  if (st.group_by || !st.func_filters.empty() || st.score_order || st.returns.empty()) {
    return false;
  }
  const std::string& last_var = st.hops.back().dest_var;
  const auto counted_item = [&](const auto& ret) {
    const Item& item = ret.first;
    return item.is(AggKind::CountDistinct) && item.var == last_var && item.member() != "*" &&
           !is_path_pseudo_field(item.member());
  };
  const auto answered = [&](const auto& ret) {
    const Item& item = ret.first;
    return item.is(AggKind::CountStar) || is_constant_item(item) || counted_item(ret);
  };
  if (std::none_of(st.returns.begin(), st.returns.end(), counted_item) ||
      !std::all_of(st.returns.begin(), st.returns.end(), answered)) {
    return false;
  }
  // Every variable named once, so that the last hop's is read where it ends.
  std::vector<std::string_view> names;
  const auto named_once = [&](std::string_view n) {
    if (std::find(names.begin(), names.end(), n) != names.end()) return false;
    names.push_back(n);
    return true;
  };
  if (st.start_var) names.push_back(*st.start_var);
  for (const HopSpec& h : st.hops) {
    if (!named_once(h.dest_var) || (h.edge_var && !named_once(*h.edge_var))) return false;
  }
  // Conditions: literals on the last hop's node.
  return std::all_of(st.dest_wheres.begin(), st.dest_wheres.end(),
                     [&](const Cond& w) { return !w.on_column() && w.var() == last_var; });
}

bool with_count_applies(const MatchAggStmt& st) {
  if (!st.with_stages || st.with_stages->size() != 1 || st.hops.empty() || !st.group_by ||
      st.group_by->empty() || !st.func_filters.empty() || !st.dest_wheres.empty() ||
      st.score_order || st.order_key || st.distinct) {
    return false;
  }
  const WithStage& stage = st.with_stages->front();
  if (stage.hops.empty() || !stage.dest_wheres.empty() || !stage.start_var ||
      stage.outputs.size() != 2 || !no_edge_vars(st.hops) || !no_edge_vars(stage.hops)) {
    return false;
  }
  // WITH <last node> AS x, COUNT(*) AS k, and the stage walks from x.
  const std::string& carried = st.hops.back().dest_var;
  const std::string *x = nullptr, *k = nullptr;
  for (const auto& [out, alias] : stage.outputs) {
    if (out.is(AggKind::CountStar)) {
      k = &alias;
    } else if (out.kind == Item::Kind::Field && out.member() == "*" && out.var == carried) {
      x = &alias;
    }
  }
  if (!x || !k || *x == *k || *stage.start_var != *x || st.start_var == carried) return false;
  const MatchStart& from = stage.start;
  if (!(from.kind == MatchStart::Kind::All ||
        (from.kind == MatchStart::Kind::One && from.id == match_name_hash(*x)))) {
    return false;
  }
  // GROUP BY members of the stage's last node, which no other name shadows.
  const std::string& last = stage.hops.back().dest_var;
  for (size_t i = 0; i < stage.hops.size(); ++i) {
    const std::string& v = stage.hops[i].dest_var;
    if (v == *x || v == *k || (i + 1 < stage.hops.size() && v == last)) return false;
  }
  for (const auto& [var, field] : *st.group_by) {
    if (var != last || field == "*") return false;
  }
  // Items: COUNT(*), constants, grouped fields, SUM/AVG/MIN/MAX of k alone.
  for (const auto& [item, alias] : st.returns) {
    if (item.is(AggKind::CountStar) || is_constant_item(item)) continue;
    if (item.kind == Item::Kind::Field) {
      if (!group_reads(st, item.var, item.member())) return false;
    } else if (is_math_aggregate(item)) {
      if (item.expr.kind != MathKind::Field || item.expr.var != *k) return false;
    } else {
      return false;
    }
  }
  return true;
}

// Whether the conditions on the start variable can be tested on the starts
// alone: some condition names it, none reads a WITH column, and no hop binds
// its name again.
bool narrowable(const MatchAggStmt& st) {
  if (!st.start_var) return false;
  const std::string& var = *st.start_var;
  for (const HopSpec& h : st.hops) {
    if (h.dest_var == var || h.edge_var == var) return false;
  }
  bool any = false;
  for (const Cond& w : st.dest_wheres) {
    if (w.var() != var) continue;
    if (w.on_column()) return false;
    any = true;
  }
  return any;
}

// Whether fast grouping answers the statement: at least one aggregate, every
// item an aggregate over hop destinations, NOW() or (with GROUP BY) a GROUP
// BY entry, every GROUP BY entry on a hop destination, no condition tested
// on binding rows and no start variable carried into rows.
bool fast_grouping_applies(const MatchAggStmt& st, const MatchPathPlan& p) {
  if (!p.has_aggregate || !p.edge_conds.empty() || p.carried_start) return false;
  if (st.group_by) {
    for (const auto& [v, f] : *st.group_by) {
      if (!names_hop(st, v)) return false;
    }
  }
  std::vector<std::pair<std::string, std::string>> leaves;
  for (const auto& [item, alias] : st.returns) {
    if (item.is(AggKind::CountStar) || is_constant_item(item)) continue;
    if (item.is(AggKind::CountDistinct) || item.is(AggKind::Count)) {
      if (!names_hop(st, item.var)) return false;
    } else if (is_math_aggregate(item)) {
      leaves.clear();
      collect_fields(item.expr, leaves);
      for (const auto& [v, f] : leaves) {
        if (!names_hop(st, v)) return false;
      }
    } else if (item.kind == Item::Kind::Field) {
      if (!group_reads(st, item.var, item.member())) return false;
    } else {
      return false;
    }
  }
  return true;
}

// How many leading hops the walks may merge (CollectOptions::merge_hops).
// When the rows are kept distinct, or every aggregate ignores repeated
// values, and the statement reads of a path only plain members of its
// nodes, walks that reach the same node at a hop give the same rows from
// there on as long as no variable bound before that hop is read. 0 when
// anything else reads the paths.
size_t mergeable_hops(const MatchAggStmt& st, const MatchVarIndex& var_index,
                      const MatchPathPlan& p, bool distinct_rows, bool row_nodes) {
  if (p.edge_used || p.needs_var_path || row_nodes || !st.func_filters.empty()) return 0;
  if (!p.has_aggregate && !distinct_rows) return 0;
  // A variable named twice binds the later position only: keep to the
  // plain case.
  if (var_index.size() != st.hops.size() + (st.start_var ? 1 : 0)) return 0;
  for (const HopSpec& h : st.hops) {
    if (h.edge_var && var_index.contains(*h.edge_var)) return 0;
  }
  for (const Cond& w : st.dest_wheres) {
    if (w.on_column()) return 0;
  }
  for (const auto& [item, alias] : st.returns) {
    if (item.kind == Item::Kind::Node || is_constant_item(item)) continue;
    if (item.kind == Item::Kind::Field || item.is(AggKind::CountDistinct)) {
      if (item.kind == Item::Kind::Field && p.has_aggregate && !st.group_by) return 0;
      if (is_path_pseudo_field(item.member())) return 0;
    } else if (item.is(AggKind::Min) || item.is(AggKind::Max)) {
      if (!p.has_aggregate) return 0;
    } else {
      return 0;
    }
  }
  // The earliest position read: hop i may merge when nothing bound before
  // its end is read.
  size_t merge = st.hops.size();
  for (const auto& [var, pos] : var_index) {
    bool read = false;
    for (const auto& [item, alias] : st.returns) read = read || references_var(item, var);
    if (st.group_by) {
      for (const auto& [v, f] : *st.group_by) {
        if (is_path_pseudo_field(f)) return 0;
        read = read || v == var;
      }
    }
    if (!read) continue;
    if (pos == kStartVarPos) return 0;
    merge = std::min(merge, pos + 1);
  }
  return merge;
}

// The general path of `st` (the statement the executor runs).
void plan_path(const MatchAggStmt& st, const MatchPlan& plan, bool general, PlannedMatch& out) {
  MatchPathPlan& f = out.plan.path;
  f.needs_var_path = stmt_needs_var_path(st);
  const std::vector<MatchReturnItem>& items = st.returns;
  const auto& hops = st.hops;
  const std::span<const Cond> conds = st.dest_wheres;

  std::vector<std::string> edge_list;
  for (const HopSpec& h : hops) {
    if (h.edge_var) edge_list.push_back(*h.edge_var);
  }
  auto is_edge_var = [&](const std::string& v) {
    return std::find(edge_list.begin(), edge_list.end(), v) != edge_list.end();
  };
  for (const auto& [item, alias] : items) {
    f.has_aggregate = f.has_aggregate || is_match_aggregate(item);
    f.need_edge_meta = f.need_edge_meta || item_reads_edge_attrs(item, edge_list);
    for (const std::string& e : edge_list) f.edge_used = f.edge_used || references_var(item, e);
  }
  for (size_t i = 0; i < conds.size(); ++i) {
    const Cond& w = conds[i];
    if (!is_edge_var(w.var())) continue;
    f.edge_conds.push_back(i);
    f.edge_used = true;
    f.need_edge_meta = f.need_edge_meta || !is_path_pseudo_field(w.member());
  }
  if (st.group_by) {
    for (const auto& [v, fd] : *st.group_by) {
      if (!is_edge_var(v)) continue;
      f.edge_used = true;
      f.need_edge_meta = f.need_edge_meta || !is_path_pseudo_field(fd);
    }
  }
  // The start variable is bound in rows only when an item or a group entry
  // reads it (conditions on it are tested on the raw paths).
  if (st.start_var) {
    bool read = false;
    for (const auto& [item, alias] : items) read = read || references_var(item, *st.start_var);
    if (st.group_by) {
      for (const auto& [v, fd] : *st.group_by) read = read || v == *st.start_var;
    }
    if (read) f.carried_start = st.start_var;
  }
  f.keep_empty = !st.group_by && f.has_aggregate;
  f.walk_tests = !general;
  // Nothing after the enumeration drops, folds or reorders paths (the
  // conditions on the start and hop variables are tested as the walks are
  // made): LIMIT may stop it early.
  f.plain = !general && !st.group_by && !f.has_aggregate && f.edge_conds.empty() &&
            st.func_filters.empty();

  out.var_index = match_var_index(hops, st.start_var);
  f.only_count = !st.group_by && f.edge_conds.empty() && only_counts(items);
  f.member_items = only_node_members(items);
  if (f.member_items) out.member_rows.emplace(items, out.var_index, hops.size());

  f.fast_grouping = !general && fast_grouping_applies(st, f);
  f.rows_from_walks = !general && no_edge_vars(hops) && st.func_filters.empty() &&
                      !plan.row_nodes && !f.only_count && !f.fast_grouping;
  f.merge_hops =
      general ? 0 : mergeable_hops(st, out.var_index, f, plan.distinct_rows, plan.row_nodes);
  const bool one_step = hops.size() == 1 && hops[0].min_depth == 1 && hops[0].max_depth == 1;
  f.count_walks = !general && f.only_count && st.func_filters.empty() && !plan.row_nodes;
  f.one_step_count = !general && one_step && f.count_walks;
  f.one_step_text =
      !general && one_step && plan.text_rows && f.rows_from_walks && f.plain && f.member_items;
  f.read_last = f.rows_from_walks && !st.group_by && f.member_items && !(st.limit && *st.limit == 0);
  f.count_as_text = plan.text_rows && !plan.row_nodes;
}

// The executor and short-cut of `st` (the statement the executor runs),
// and its general path.
void plan_executor(const MatchAggStmt& st, bool general, PlannedMatch& out) {
  MatchPlan& plan = out.plan;
  if (st.with_stages || st.hops.empty()) {
    plan.executor = MatchExecutor::Stages;
    if (!general && !plan.row_nodes && with_count_applies(st)) {
      plan.shortcut = MatchShortcut::WithCount;
    }
    return;
  }
  // The short-cuts answer no statement with function filters, none whose
  // rows must name their nodes, and none that returns a plain member without
  // GROUP BY (those take the general path).
  const bool member_rows =
      !st.group_by && std::any_of(st.returns.begin(), st.returns.end(), [](const auto& r) {
        return r.first.kind == Item::Kind::Field;
      });
  if (general || plan.row_nodes || !st.func_filters.empty() || member_rows) {
    plan.anchor = reverse_anchor(st.hops, st.dest_wheres);
    plan_path(st, plan, general, out);
    return;
  }
  plan.narrow_starts = narrowable(st);
  std::optional<MatchAggStmt> narrowed;
  if (plan.narrow_starts) {
    narrowed = st;
    std::erase_if(narrowed->dest_wheres, [&](const Cond& w) { return w.var() == *st.start_var; });
  }
  const MatchAggStmt& run = narrowed ? *narrowed : st;
  plan.anchor = reverse_anchor(run.hops, run.dest_wheres);
  if (count_star_applies(run)) {
    plan.shortcut = MatchShortcut::CountStar;
  } else if (stream_edge_agg_applies(run)) {
    plan.shortcut = MatchShortcut::StreamEdgeAgg;
  } else if (auto form = grouped_count_form(run)) {
    plan.shortcut = MatchShortcut::GroupedCount;
    plan.grouped = *form;
  } else if (distinct_count_applies(run)) {
    plan.shortcut = MatchShortcut::DistinctCount;
  } else {
    plan_path(run, plan, general, out);
  }
}

PlannedMatch make_plan(const MatchAggStmt& stmt, PlanOptions opts, bool text_rows) {
  PlannedMatch out;
  MatchPlan& plan = out.plan;
  if (!stmt.order_key && !stmt.score_order && !stmt.distinct) {
    plan.finish = MatchFinish::Plain;
    plan.text_rows = text_rows;
    plan_executor(stmt, opts.general, out);
    return out;
  }
  // DISTINCT alone over rows of plain members: the executor reads nothing
  // of the driver's work in such a statement (only the aggregate short-cuts
  // look at DISTINCT), so it runs as it stands.
  const bool distinct_only = !stmt.order_key && !stmt.score_order && !stmt.limit &&
                             !stmt.group_by && !stmt.with_stages &&
                             std::none_of(stmt.returns.begin(), stmt.returns.end(),
                                          [](const MatchReturnItem& r) {
                                            return is_match_aggregate(r.first);
                                          });
  plan.text_rows =
      text_rows && !stmt.order_key && !stmt.score_order && !has_hidden_alias(stmt);
  plan.distinct_rows = stmt.distinct;
  if (distinct_only && !opts.general) {
    plan.finish = MatchFinish::DistinctOnly;
    plan_executor(stmt, opts.general, out);
    return out;
  }
  plan.finish = MatchFinish::Reorder;
  plan.row_nodes = stmt.score_order.has_value();
  // A key the driver refuses runs nothing: the plan of the statement
  // without it stands unused.
  MatchAggStmt run;
  (void)reorder_run(stmt, run);
  plan_executor(run, opts.general, out);
  return out;
}

// What a plan reads of a hop's depths: whether the hop takes exactly one
// edge, whether every walk has one length, whether it takes at most one
// edge (bits 0, 1, 2).
uint8_t depth_class(const HopSpec& h) {
  return uint8_t((h.min_depth == 1 && h.max_depth == 1) | fixed_depth(h) << 1 |
                 (h.max_depth <= 1) << 2);
}

// The plans of one statement form, made on first use. Each is kept with
// what it was made for: the options, text rows, and what the plan reads of
// the values parameters give the form anew each call: whether the LIMIT is
// 0 and the depth class of each hop whose depth a parameter gives. (A WITH
// stage's start that ($n) names is read by no plan: a stage start is read
// only through its variable, which ($n) does not bind.)
struct MatchPlanMemo {
  struct Kept {
    uint32_t options = 0;  // bit 0: general, 1: text rows, 2: LIMIT 0
    std::vector<uint8_t> depths;  // the classes of the hops with depth slots, in order
    PlannedMatch planned;
  };
  // A deque: a plan handed out stays where it is as others are added.
  mutable std::deque<Kept> plans;
};

bool has_depth_slot(const HopSpec& h) { return h.min_slot || h.max_slot; }

bool same_depths(const std::vector<HopSpec>& hops, const std::vector<uint8_t>& classes) {
  size_t i = 0;
  for (const HopSpec& h : hops) {
    if (!has_depth_slot(h)) continue;
    if (i == classes.size() || classes[i] != depth_class(h)) return false;
    ++i;
  }
  return i == classes.size();
}

}  // namespace

std::optional<size_t> reverse_anchor(std::span<const HopSpec> hops, std::span<const Cond> conds) {
  if (hops.size() != 1) return std::nullopt;
  const HopSpec& h = hops[0];
  if (h.max_depth > 1 || h.backward || !h.dest_collection) return std::nullopt;
  for (size_t i = 0; i < conds.size(); ++i) {
    const Cond& c = conds[i];
    if (c.var() == h.dest_var && c.member() == "_key" && c.op == CmpOp::Eq && !c.on_column() &&
        c.literal().is_string()) {
      return i;
    }
  }
  return std::nullopt;
}

bool is_hidden_column(std::string_view name) { return name.size() >= 2 && name.starts_with("__"); }

bool has_hidden_alias(const MatchAggStmt& st) {
  return std::any_of(st.returns.begin(), st.returns.end(),
                     [](const MatchReturnItem& r) { return is_hidden_column(r.second); });
}

Result<std::optional<OrderColumn>> reorder_run(const MatchAggStmt& stmt, MatchAggStmt& out) {
  out = stmt;
  out.score_order.reset();
  out.order_key.reset();
  out.limit.reset();
  out.distinct = false;
  if (!stmt.order_key) return std::optional<OrderColumn>();
  auto order = plan_order_column(out.returns, *stmt.order_key, stmt.order_by_var_field);
  if (!order.ok()) return order.error();
  return std::optional<OrderColumn>(std::move(order.value()));
}

PlannedMatch plan_match_executor(const MatchAggStmt& st, PlanOptions opts) {
  PlannedMatch out;
  plan_executor(st, opts.general, out);
  return out;
}

const PlannedMatch& plan_match(const MatchAggStmt& st, PlanOptions opts, bool text_rows) {
  const MatchPlanMemo& memo = st.exec_memo.get<MatchPlanMemo>([] { return MatchPlanMemo{}; });
  const bool limit_zero = st.limit && *st.limit == 0;
  const uint32_t options =
      uint32_t(opts.general) | uint32_t(text_rows) << 1 | uint32_t(limit_zero) << 2;
  for (const MatchPlanMemo::Kept& k : memo.plans) {
    if (k.options == options && same_depths(st.hops, k.depths)) return k.planned;
  }
  MatchPlanMemo::Kept& k = memo.plans.emplace_back();
  k.options = options;
  for (const HopSpec& h : st.hops) {
    if (has_depth_slot(h)) k.depths.push_back(depth_class(h));
  }
  k.planned = make_plan(st, opts, text_rows);
  return k.planned;
}

ShortestPlan plan_shortest(const ShortestSelectStmt& st, PlanOptions opts) {
  ShortestPlan plan;
  if (st.edge_var) {
    for (size_t i = 0; i < st.predicates.size(); ++i) {
      const Cond& pred = st.predicates[i];
      if (pred.var() == *st.edge_var && (pred.k == 1 || pred.k == 2)) plan.pushed.push_back(i);
    }
  }
  if (opts.general) {
    plan.start_doc = plan.end_doc = true;
    return plan;
  }
  if (st.edge_var && st.predicates.empty() && st.returns.size() == 1) {
    const Item& item = st.returns.front().first;
    plan.path_alone =
        item.kind == Item::Kind::Field && item.member() == "*" && item.var == *st.edge_var;
  }
  // Whether a RETURN item or the ORDER BY key reads the variable.
  auto reads_var = [&](const std::string& var) {
    for (const auto& [item, alias] : st.returns) {
      if (references_var(item, var)) return true;
    }
    return st.order_key &&
           std::string_view(*st.order_key).substr(0, st.order_key->find('.')) == var;
  };
  plan.start_doc = reads_var(st.start_var);
  plan.end_doc = reads_var(st.end_var);
  return plan;
}

MultiFromPlan plan_multi_from(const MultiFromStmt& st, PlanOptions opts) {
  MultiFromPlan plan;
  plan.aggregate = std::any_of(st.returns.begin(), st.returns.end(), [](const auto& r) {
    return is_match_aggregate(r.first);
  });
  if (opts.general) return plan;
  plan.push_down = true;
  plan.stops_early = st.limit && !st.order && !plan.aggregate;
  return plan;
}

}  // namespace tolvane::query
