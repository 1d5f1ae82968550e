// SELECT ... FROM MATCH: the executor and its general path (see
// match_strategy.h).
#include "query/match_exec.h"
#include "query/match_strategy.h"

#include <algorithm>
#include <span>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "query/match_filters.h"
#include "query/match_finalize.h"
#include "query/match_paths.h"
#include "query/match_project.h"
#include "query/match_return.h"
#include "query/match_rows.h"
#include "query/node_conditions.h"
#include "query/one_hop.h"
#include "query/result_set_rows.h"
#include "util/value_order.h"
#include "scalar/compare.h"

namespace tolvane::inline query {

namespace {

// A condition v.f op literal on a binding row: compare under its mode, a
// missing member counting as null.
bool row_condition_holds(const BindingRows& rows, uint32_t row, const Cond& w) {
  if (w.on_column()) return true;
  return scalar::compare(w.mode, w.op, row_member(rows, row, w.var(), w.member()), w.literal());
}

// The node a row of the general path is bound to for the caller (see
// MatchExecOptions::row_node_var): its position in a raw path.
struct RowNodePick {
  enum class From { Start, Hop, Last, None } from = From::Last;
  size_t hop = 0;
};

RowNodePick pick_row_node(const MatchAggStmt& st, const MatchVarIndex& var_index,
                          const std::optional<std::string>& var) {
  RowNodePick p;
  if (!var) return p;
  auto it = var_index.find(*var);
  if (it == var_index.end()) {
    p.from = RowNodePick::From::None;
  } else if (it->second == kStartVarPos) {
    p.from = RowNodePick::From::Start;
  } else {
    p.from = RowNodePick::From::Hop;
    p.hop = it->second;
  }
  (void)st;
  return p;
}

uint64_t row_node_of(const RawPath& path, const RowNodePick& p) {
  switch (p.from) {
    case RowNodePick::From::Start: return path.start;
    case RowNodePick::From::Hop: return p.hop < path.nodes.size() ? path.nodes[p.hop] : 0;
    case RowNodePick::From::Last: return path.nodes.empty() ? path.start : path.nodes.back();
    case RowNodePick::From::None: return 0;
  }
  return 0;
}

// Fast grouping: the RETURN items accumulated per group straight from the
// raw paths, without binding rows. The payloads the groups and aggregates
// read are loaded once each, in payload-file order. Rows, values and group
// order are those of the row route (group keys by the value order, so 1 and
// 1.0 are one group; groups in order of first appearance along the paths).
Result<MatchRows> fast_grouping(const CoreDB& db, const MatchAggStmt& st,
                                std::span<const RawPath> paths, const MatchVarIndex& var_index,
                                std::span<const uint64_t> path_nodes, bool want_row_nodes,
                                MatchBudget& budget) {
  // Charged as the row route charges its binding rows.
  if (!budget.charge(paths.size())) return budget.error();
  const std::vector<MatchReturnItem>& items = st.returns;
  static const std::vector<std::pair<std::string, std::string>> kNoGroups;
  const auto& by = st.group_by ? *st.group_by : kNoGroups;

  // The hop positions whose nodes are read, and their payloads.
  absl::flat_hash_set<size_t> positions;
  auto need = [&](const std::string& var) {
    auto it = var_index.find(var);
    if (it != var_index.end() && it->second != kStartVarPos) positions.insert(it->second);
  };
  for (const auto& [v, f] : by) need(v);
  std::vector<std::pair<std::string, std::string>> leaves;
  for (const auto& [item, alias] : items) {
    if (item.is(AggKind::CountDistinct) || item.is(AggKind::Count)) {
      need(item.var);
    }
    if (is_math_aggregate(item)) collect_fields(item.expr, leaves);
  }
  for (const auto& [v, f] : leaves) need(v);
  BindingRows store;
  if (!positions.empty()) {
    absl::flat_hash_set<uint64_t> ids;
    for (const RawPath& p : paths) {
      for (size_t pos : positions) {
        if (pos < p.nodes.size()) ids.insert(p.nodes[pos]);
      }
    }
    // Only the members the statement reads, from their columns where they
    // answer.
    const std::optional<std::vector<std::string>> members = members_read(items, st.group_by);
    load_payloads(db, std::vector<uint64_t>(ids.begin(), ids.end()), store,
                  members ? &*members : nullptr);
  }
  auto payload_of = [&](uint64_t node) -> const Json* { return store.payload(node); };
  const PathMathContext ctx{var_index, payload_of};
  // The payload bound to var on a path; nullptr when unreadable.
  auto bound = [&](const RawPath& p, const std::string& var) -> const Json* {
    auto it = var_index.find(var);
    if (it == var_index.end() || it->second >= p.nodes.size()) return nullptr;
    return store.payload(p.nodes[it->second]);
  };
  auto member = [&](const RawPath& p, const std::pair<std::string, std::string>& e) -> const Json* {
    const Json* v = bound(p, e.first);
    return v && v->is_object() ? v->get(e.second) : nullptr;
  };

  struct Acc {
    uint64_t present = 0;  // COUNT(v.f)
    NumberFold numbers;    // SUM, AVG, MIN, MAX
    absl::flat_hash_set<std::string> distinct;
  };
  struct Group {
    std::vector<Json> key_values;
    std::vector<Acc> accs;
    uint64_t paths = 0;
    size_t first = 0;  // position of the group's first path
  };
  auto fresh_accs = [&] { return std::vector<Acc>(items.size()); };
  std::vector<Group> groups;
  absl::flat_hash_map<std::string, uint32_t> index;
  std::string key, text;
  for (size_t pi = 0; pi < paths.size(); ++pi) {
    const RawPath& p = paths[pi];
    key.clear();
    for (size_t i = 0; i < by.size(); ++i) {
      if (i) key.push_back('\0');
      append_group_key(key, member(p, by[i]));
    }
    auto [it, is_new] = index.try_emplace(key, uint32_t(groups.size()));
    if (is_new) {
      Group g;
      g.key_values.reserve(by.size());
      for (const auto& e : by) {
        const Json* v = member(p, e);
        g.key_values.push_back(v ? canonical_number(*v) : Json(nullptr));
      }
      g.accs = fresh_accs();
      g.first = pi;
      groups.push_back(std::move(g));
    }
    Group& g = groups[it->second];
    ++g.paths;
    for (size_t i = 0; i < items.size(); ++i) {
      const Item& item = items[i].first;
      Acc& a = g.accs[i];
      if (item.kind != Item::Kind::Aggregate) continue;
      switch (item.agg) {
        case AggKind::CountDistinct: {
          const Json* v = bound(p, item.var);
          if (item.member() != "*") v = v && v->is_object() ? v->get(item.member()) : nullptr;
          if (!v || v->is_null()) break;  // an unreadable node binds null
          text.clear();
          append_distinct_key(text, *v);
          if (!a.distinct.contains(text)) a.distinct.insert(text);
          break;
        }
        case AggKind::Count: {
          const Json* b = bound(p, item.var);
          const Json* v = b && b->is_object() ? b->get(item.member()) : nullptr;
          a.present += v && !v->is_null();
          break;
        }
        case AggKind::Sum:
        case AggKind::Avg:
        case AggKind::Min:
        case AggKind::Max:
          if (auto x = agg_operand(item.expr, p.nodes, ctx)) a.numbers.add(*x);
          break;
        case AggKind::CountStar: break;
      }
    }
  }
  MatchRows out;
  if (groups.empty() && !st.group_by) {
    Group g;
    g.accs = fresh_accs();
    groups.push_back(std::move(g));
  }
  const int64_t now = match_now_seconds();
  out.rows.reserve(groups.size());
  for (const Group& g : groups) {
    Json row = Json::object();
    for (size_t i = 0; i < items.size(); ++i) {
      const auto& [item, alias] = items[i];
      const Acc& a = g.accs[i];
      if (item.kind == Item::Kind::Aggregate) {
        switch (item.agg) {
          case AggKind::CountStar: row.set(alias, Json(g.paths)); break;
          case AggKind::CountDistinct: row.set(alias, Json(uint64_t(a.distinct.size()))); break;
          case AggKind::Count: row.set(alias, Json(a.present)); break;
          default: row.set(alias, fold_result(item.agg, a.numbers)); break;
        }
        continue;
      }
      switch (item.kind) {
        case Item::Kind::Field:
          for (size_t e = 0; e < by.size(); ++e) {
            if (by[e].first == item.var && by[e].second == item.member()) {
              row.set(alias, g.key_values[e]);
              break;
            }
          }
          break;
        default: row.set(alias, eval_group(item, store, RowIds{}, now)); break;
      }
    }
    out.rows.push_back(std::move(row));
    if (want_row_nodes) out.row_nodes.push_back(g.paths == 0 ? 0 : path_nodes[g.first]);
  }
  return out;
}

// Whether DISTINCT has nothing to drop from rows that read only `_key` of
// the last hop's node, when that hop ends at each node at most once (its
// walks merged by node): its label keeps its nodes to one collection whose
// members each store the `_key` their slug implies, so distinct nodes give
// distinct keys.
bool last_keys_distinct(const CoreDB& db, std::span<const MatchReturnItem> items,
                        const MatchVarIndex& var_index, std::span<const HopSpec> hops) {
  const HopSpec& last = hops.back();
  if (!last.dest_collection) return false;
  for (const auto& [item, alias] : items) {
    if (item.kind != Item::Kind::Field || item.member() != "_key") return false;
    auto it = var_index.find(item.var);
    if (it == var_index.end() || it->second + 1 != hops.size()) return false;
  }
  return db.keys_implied_by_slugs(node_id_of(*last.dest_collection));
}

// The general path: enumeration, conditions, function filters, then fast
// grouping or binding rows and the RETURN items. LIMIT (present only when
// the caller does no ordering) cuts the finished rows.
Result<MatchRows> general_path(const CoreDB& db, const MatchAggStmt& st,
                               std::span<const uint64_t> starts, const PlannedMatch& planned,
                               const MatchExecOptions& opts, MatchBudget& budget) {
  const MatchPathPlan& plan = planned.plan.path;
  const std::vector<MatchReturnItem>& items = st.returns;
  const std::optional<uint64_t> limit = st.limit;
  const auto& hops = st.hops;
  const std::span<const Cond> conds = st.dest_wheres;
  const bool has_aggregate = plan.has_aggregate;
  std::vector<const Cond*> edge_conds;  // tested on binding rows
  for (size_t i : plan.edge_conds) edge_conds.push_back(&conds[i]);
  const MatchVarIndex& var_index = planned.var_index;
  auto count_rows = [&](uint64_t n, uint64_t row_node) {
    MatchRows counted;
    if (limit && *limit == 0) return counted;
    const int64_t now = match_now_seconds();
    if (plan.count_as_text) {
      // Taken as text: the row's text straight from the count.
      counted.texts.push_back(count_row_text(items, n, now));
      counted.text = true;
      return counted;
    }
    counted.rows.push_back(count_row(items, n, now));
    if (opts.want_row_nodes) counted.row_nodes.push_back(row_node);
    return counted;
  };

  // Raw paths, with the conditions on the start and hop variables applied.
  // Rows that bind no edge variable are made straight from the walks (the
  // survivors' positions in `kept_walks`) without RawPaths, when nothing else
  // needs the paths.
  std::vector<RawPath> paths;
  PathWalks walks;
  std::span<const uint32_t> kept_walks;  // walks.all(), or a prefix of it
  // The reverse anchor finds a labelled destination by its stored _key; a
  // hop without a label is enumerated.
  const std::optional<size_t> anchored = planned.plan.anchor;
  if (anchored) {
    paths = reverse_anchor_paths(db, starts, hops[0], conds[*anchored]);
    if (!budget.charge(paths.size())) return budget.error();
    if (!paths.empty() && !conds.empty()) {
      paths = filter_raw_by_dest_where(db, std::move(paths), conds, var_index);
    }
  } else {
    // The conditions read only nodes: the walks test them as they go, so
    // every walk made is a surviving path; a bare count makes no RawPath.
    // Else they are tested on the paths made.
    PatternConditions tests = pattern_conditions(db, hops, var_index, conds);
    CollectOptions copts;
    if (plan.plain) copts.stop_after = limit;
    copts.needs_var_path = plan.needs_var_path;
    copts.with_keys = plan.edge_used;
    if (plan.walk_tests) copts.tests = tests.at;
    copts.merge_hops = plan.merge_hops;
    // One single step, walked without the walk table: a bare count counts
    // the walks as they are made, and rows of plain members taken as text
    // are written from them.
    if (plan.one_step_count || plan.one_step_text) {
      OneHopWalk how;
      if (!tests.at.empty()) {
        how.start_test = tests.at[0];
        how.dest_test = tests.at[1];
      }
      how.merge = copts.merge_hops > 0 && !plan.needs_var_path;
      how.stop = copts.stop_after ? *copts.stop_after : UINT64_MAX;
      if (plan.one_step_count) {
        uint64_t n = 0;
        auto walked =
            walk_one_hop(db, starts, hops[0], how, budget, [&](WalkNode, WalkNode) { ++n; });
        if (!walked.ok()) return walked.error();
        return count_rows(n, 0);
      }
      const bool distinct = planned.plan.distinct_rows;
      const bool dedupe = distinct && !(how.merge && last_keys_distinct(db, items, var_index, hops));
      auto texts = one_hop_texts(db, starts, hops[0], how, items, *planned.member_rows, budget,
                                 dedupe);
      if (!texts.ok()) return texts.error();
      MatchRows written;
      written.texts = std::move(texts.value());
      written.text = true;
      written.distinct = distinct;
      return written;
    }
    // Rows of plain members are written straight from the walks: what they
    // read of the last hop's node is asked for as the walks reach it.
    absl::InlinedVector<const FieldColumn*, 4> read_last;
    if (plan.read_last) {
      for (const auto& [item, alias] : items) {
        auto it = var_index.find(item.var);
        if (it != var_index.end() && it->second + 1 == hops.size()) {
          read_last.push_back(&db.field_column(item.member()));
        }
      }
    }
    copts.read_last = read_last;
    auto walked = walk_paths(db, starts, hops, copts, budget);
    if (!walked.ok()) return walked.error();
    walks = std::move(walked.value());
    if (plan.count_walks) return count_rows(walks.size(), 0);
    kept_walks = walks.all();
    if (!plan.rows_from_walks) paths = walks.materialise(db, kept_walks);
    if (!plan.walk_tests && !paths.empty() && !conds.empty()) {
      paths = filter_raw_by_dest_where(db, std::move(paths), conds, var_index);
    }
  }
  const bool walk_rows = plan.rows_from_walks && !anchored;

  // The function filters.
  if (!paths.empty() && !st.func_filters.empty()) {
    paths = filter_raw_by_func_filters(db, std::move(paths), st.func_filters, var_index);
  }
  MatchRows out;
  if ((walk_rows ? kept_walks.empty() : paths.empty()) && !plan.keep_empty) return out;
  // One row per path in path order from here on: cut before building rows.
  if (limit && !st.group_by && !has_aggregate && edge_conds.empty()) {
    if (paths.size() > *limit) paths.resize(size_t(*limit));
    if (walk_rows && kept_walks.size() > *limit) kept_walks = kept_walks.first(size_t(*limit));
  }
  // The node each path hands back with its row.
  std::vector<uint64_t> path_nodes;
  if (opts.want_row_nodes) {
    const RowNodePick pick = pick_row_node(st, var_index, opts.row_node_var);
    path_nodes.reserve(paths.size());
    for (const RawPath& p : paths) path_nodes.push_back(row_node_of(p, pick));
  }
  auto first_node = [&](RowIds group) -> uint64_t {
    return group.empty() || path_nodes.empty() ? 0 : path_nodes[group.front()];
  };

  if (plan.only_count) return count_rows(paths.size(), path_nodes.empty() ? 0 : path_nodes[0]);

  if (plan.fast_grouping) {
    auto grouped = fast_grouping(db, st, paths, var_index, path_nodes, opts.want_row_nodes, budget);
    if (!grouped.ok()) return grouped.error();
    out = std::move(grouped.value());
    if (limit && out.rows.size() > *limit) {
      out.rows.resize(size_t(*limit));
      if (opts.want_row_nodes) out.row_nodes.resize(size_t(*limit));
    }
    return out;
  }

  // Plain members of nodes, one row per path: straight from the walks.
  if (walk_rows && !st.group_by && plan.member_items) {
    if (planned.plan.text_rows) {
      const bool distinct = planned.plan.distinct_rows;
      const bool merged = plan.merge_hops >= hops.size() && !plan.needs_var_path;
      const bool dedupe = distinct && !(merged && last_keys_distinct(db, items, var_index, hops));
      auto texts = project_walk_texts(db, walks, kept_walks, items, *planned.member_rows, budget,
                                      dedupe);
      if (!texts.ok()) return texts.error();
      out.texts = std::move(texts.value());
      out.text = true;
      out.distinct = distinct;
      return out;
    }
    auto projected =
        project_walk_rows(db, walks, kept_walks, items, *planned.member_rows, budget);
    if (!projected.ok()) return projected.error();
    out.rows = std::move(projected.value());
    return out;
  }

  // Destination variables the rows bind.
  absl::flat_hash_set<std::string> needed;
  for (const HopSpec& h : hops) {
    const std::string& v = h.dest_var;
    bool read = false;
    for (const auto& [item, alias] : items) read = read || references_var(item, v);
    if (st.group_by) {
      for (const auto& [gv, f] : *st.group_by) read = read || gv == v;
    }
    if (read) needed.insert(v);
  }
  // Rows bind only the members the statement reads.
  const std::optional<std::vector<std::string>> members = members_read(items, st.group_by);
  const std::vector<std::string>* only = members ? &*members : nullptr;
  auto built = walk_rows ? build_path_rows_from_walks(db, walks, kept_walks, hops,
                                                      plan.carried_start, &needed, budget, only)
                         : build_path_rows_from_raw(db, paths, hops, plan.carried_start,
                                                    plan.need_edge_meta, &needed, budget, only);
  if (!built.ok()) return built.error();
  const BindingRows& rows = built.value();
  paths.clear();
  paths.shrink_to_fit();

  std::vector<uint32_t> kept = rows.all_ids();
  if (!edge_conds.empty()) {
    std::erase_if(kept, [&](uint32_t r) {
      for (const Cond* w : edge_conds) {
        if (!row_condition_holds(rows, r, *w)) return true;
      }
      return false;
    });
  }

  // RETURN.
  const int64_t now = match_now_seconds();
  if (st.group_by) {
    RowGroups groups = group_rows(rows, kept, *st.group_by);
    out.rows.reserve(groups.members.size());
    for (size_t g = 0; g < groups.members.size(); ++g) {
      GroupKeyView key{*st.group_by, groups.key_values[g]};
      out.rows.push_back(build_return_row(items, rows, groups.members[g], now, &key));
      if (opts.want_row_nodes) out.row_nodes.push_back(first_node(groups.members[g]));
    }
  } else if (has_aggregate) {
    out.rows.push_back(aggregate_row(items, rows, kept, now));
    if (opts.want_row_nodes) out.row_nodes.push_back(first_node(kept));
  } else {
    out.rows.reserve(kept.size());
    for (uint32_t r : kept) {
      out.rows.push_back(build_return_row(items, rows, RowIds(&r, 1), now));
      if (opts.want_row_nodes) out.row_nodes.push_back(path_nodes[r]);
    }
  }
  if (limit && out.rows.size() > *limit) {
    out.rows.resize(size_t(*limit));
    if (opts.want_row_nodes) out.row_nodes.resize(size_t(*limit));
  }
  return out;
}

// A short-cut's rows as the executor's answer.
Result<MatchRows> taken(ShortcutRows r) {
  if (!r.ok()) return r.error();
  MatchRows out;
  out.rows = std::move(r.value());
  return out;
}

}  // namespace

void narrow_starts(const CoreDB& db, MatchAggStmt& st, std::vector<uint64_t>& starts) {
  const std::string& var = *st.start_var;
  std::vector<const Cond*> on_start;
  for (const Cond& w : st.dest_wheres) {
    if (w.var() == var) on_start.push_back(&w);
  }
  {
    NodeConditions test(db, std::move(on_start));
    test.by_columns();
    std::erase_if(starts, [&](uint64_t s) {
      const NodeData* nd = db.node_data(s);
      return !nd || !test.holds_at(nd->dense, s);
    });
  }
  std::erase_if(st.dest_wheres, [&](const Cond& w) { return w.var() == var; });
}

Result<MatchRows> execute_match_agg_inner(const CoreDB& db, const MatchAggStmt& st,
                                          const PlannedMatch& planned,
                                          const MatchExecOptions& opts, MatchBudget& budget) {
  const MatchPlan& plan = planned.plan;
  if (plan.executor == MatchExecutor::Stages) {
    return execute_match_agg_with_stages(db, st, plan, opts, budget);
  }
  std::vector<uint64_t> starts = resolve_match_start(db, st.start);
  // Narrowing drops the conditions on the start: from this call's own copy.
  std::optional<MatchAggStmt> narrowed;
  if (plan.narrow_starts) {
    narrowed = st;
    narrow_starts(db, *narrowed, starts);
  }
  const MatchAggStmt& run = narrowed ? *narrowed : st;
  switch (plan.shortcut) {
    case MatchShortcut::CountStar: {
      // Taken as text: the row's text straight from the count.
      if (plan.text_rows && !plan.row_nodes) {
        auto texts = count_star_texts(db, run, starts, budget);
        if (!texts.ok()) return texts.error();
        MatchRows out;
        out.texts = std::move(texts.value());
        out.text = true;
        return out;
      }
      return taken(count_star_path(db, run, starts, budget));
    }
    case MatchShortcut::StreamEdgeAgg: return taken(stream_edge_agg(db, run, starts, budget));
    case MatchShortcut::GroupedCount:
      return taken(grouped_count(db, run, plan.grouped, plan.anchor, starts, budget));
    case MatchShortcut::DistinctCount: return taken(distinct_count(db, run, starts, budget));
    case MatchShortcut::WithCount:
    case MatchShortcut::None: break;
  }
  return general_path(db, run, starts, planned, opts, budget);
}

}  // namespace tolvane::query
