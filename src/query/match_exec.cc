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

// Whether fast grouping answers the statement: at least one aggregate, every
// item an aggregate over hop destinations, NOW() or (with GROUP BY) a GROUP
// BY entry, every GROUP BY entry on a hop destination, no condition tested
// on binding rows and no start variable carried into rows.
bool fast_grouping_applies(const MatchAggStmt& st, bool has_aggregate, bool edge_conds,
                           bool carried_start) {
  if (!has_aggregate || edge_conds || carried_start) return false;
  auto is_hop_var = [&](const std::string& v) {
    return std::any_of(st.hops.begin(), st.hops.end(),
                       [&](const HopSpec& h) { return h.dest_var == v; });
  };
  if (st.group_by) {
    for (const auto& [v, f] : *st.group_by) {
      if (!is_hop_var(v)) return false;
    }
  }
  std::vector<std::pair<std::string, std::string>> leaves;
  for (const auto& [item, alias] : st.returns) {
    switch (item.kind) {
      case MatchAggKind::CountStar:
      case MatchAggKind::Now:
      case MatchAggKind::Literal: break;
      case MatchAggKind::CountDistinct:
      case MatchAggKind::Count:
        if (!is_hop_var(item.var)) return false;
        break;
      case MatchAggKind::Sum:
      case MatchAggKind::Avg:
      case MatchAggKind::Min:
      case MatchAggKind::Max:
        leaves.clear();
        collect_fields(item.expr, leaves);
        for (const auto& [v, f] : leaves) {
          if (!is_hop_var(v)) return false;
        }
        break;
      case MatchAggKind::Field: {
        if (!st.group_by) return false;
        const auto& by = *st.group_by;
        if (std::none_of(by.begin(), by.end(), [&](const auto& e) {
              return e.first == item.var && e.second == item.field;
            })) {
          return false;
        }
        break;
      }
      default: return false;
    }
  }
  return true;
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
    if (item.kind == MatchAggKind::CountDistinct || item.kind == MatchAggKind::Count) {
      need(item.var);
    }
    if (is_math_aggregate(item.kind)) collect_fields(item.expr, leaves);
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
      const MatchAggReturn& item = items[i].first;
      Acc& a = g.accs[i];
      switch (item.kind) {
        case MatchAggKind::CountDistinct: {
          const Json* v = bound(p, item.var);
          if (item.field != "*") v = v && v->is_object() ? v->get(item.field) : nullptr;
          if (!v || v->is_null()) break;  // an unreadable node binds null
          text.clear();
          append_distinct_key(text, *v);
          if (!a.distinct.contains(text)) a.distinct.insert(text);
          break;
        }
        case MatchAggKind::Count: {
          const Json* b = bound(p, item.var);
          const Json* v = b && b->is_object() ? b->get(item.field) : nullptr;
          a.present += v && !v->is_null();
          break;
        }
        case MatchAggKind::Sum:
        case MatchAggKind::Avg:
        case MatchAggKind::Min:
        case MatchAggKind::Max:
          if (auto x = agg_operand(item.expr, p.nodes, ctx)) a.numbers.add(*x);
          break;
        default: break;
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
      switch (item.kind) {
        case MatchAggKind::CountStar: row.set(alias, Json(g.paths)); break;
        case MatchAggKind::CountDistinct: row.set(alias, Json(uint64_t(a.distinct.size()))); break;
        case MatchAggKind::Count: row.set(alias, Json(a.present)); break;
        case MatchAggKind::Sum:
        case MatchAggKind::Avg:
        case MatchAggKind::Min:
        case MatchAggKind::Max: row.set(alias, fold_result(item.kind, a.numbers)); break;
        case MatchAggKind::Field:
          for (size_t e = 0; e < by.size(); ++e) {
            if (by[e].first == item.var && by[e].second == item.field) {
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

// How many leading hops the walks may merge (CollectOptions::merge_hops; a
// short-cut, off under force_general). When the rows are kept distinct, or
// every aggregate ignores repeated values, and the statement reads of a
// path only plain members of its nodes, walks that reach the same node at a
// hop give the same rows from there on as long as no variable bound before
// that hop is read. 0 when anything else reads the paths.
size_t mergeable_hops(const MatchAggStmt& st, const MatchVarIndex& var_index,
                      bool has_aggregate, bool edge_used, bool needs_var_path,
                      const MatchExecOptions& opts) {
  if (opts.force_general || edge_used || needs_var_path || opts.want_row_nodes ||
      !st.func_filters.empty()) {
    return 0;
  }
  if (!has_aggregate && !opts.distinct_rows) return 0;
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
    switch (item.kind) {
      case MatchAggKind::Field:
        if (has_aggregate && !st.group_by) return 0;
        [[fallthrough]];
      case MatchAggKind::CountDistinct:
        if (is_path_pseudo_field(item.field)) return 0;
        break;
      case MatchAggKind::Node:
      case MatchAggKind::Now:
      case MatchAggKind::Literal: break;
      case MatchAggKind::Min:
      case MatchAggKind::Max:
        if (!has_aggregate) return 0;
        break;
      default: return 0;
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

// What general_path reads from a statement's shape alone, not from its
// values: worked out once per statement form (MatchAggStmt::exec_memo).
struct GeneralPathFacts {
  bool needs_var_path = false;
  bool has_aggregate = false;
  bool need_edge_meta = false;
  bool edge_used = false;  // some item, condition or group entry names an edge variable
  std::vector<size_t> edge_conds;  // positions in dest_wheres of those tested on binding rows
  std::optional<std::string> carried_start;
  bool keep_empty = false;
  bool plain = false;
  MatchVarIndex var_index;
  bool only_count = false;
  // Rows of plain members of nodes: what they read (only_node_members).
  std::optional<MemberRowPlan> member_rows;
};

GeneralPathFacts general_path_facts(const MatchAggStmt& st) {
  GeneralPathFacts f;
  f.needs_var_path = stmt_needs_var_path(st);
  const std::vector<MatchReturnItem>& items = st.returns;
  const auto& hops = st.hops;
  const std::span<const Cond> conds = st.dest_wheres;

  // What the statement reads.
  std::vector<std::string> edge_list;
  for (const HopSpec& h : hops) {
    if (h.edge_var) edge_list.push_back(*h.edge_var);
  }
  auto is_edge_var = [&](const std::string& v) {
    return std::find(edge_list.begin(), edge_list.end(), v) != edge_list.end();
  };

  for (const auto& [item, alias] : items) {
    f.has_aggregate = f.has_aggregate || is_match_aggregate(item.kind);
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
  // Nothing after the enumeration drops, folds or reorders paths (the
  // conditions on the start and hop variables are tested as the walks are
  // made): LIMIT may stop it early.
  f.plain = !st.group_by && !f.has_aggregate && f.edge_conds.empty() && st.func_filters.empty();

  f.var_index = match_var_index(hops, st.start_var);
  // Only COUNT(*) and constant items over all paths: the count needs no row.
  f.only_count = !st.group_by && f.edge_conds.empty() && only_counts(items);
  if (only_node_members(items)) f.member_rows.emplace(items, f.var_index, hops.size());
  return f;
}

// The general path: enumeration, conditions, function filters, then fast
// grouping or binding rows and the RETURN items. LIMIT (present only when
// the caller does no ordering) cuts the finished rows.
Result<MatchRows> general_path(const CoreDB& db, const MatchAggStmt& st,
                               std::span<const uint64_t> starts, const MatchExecOptions& opts,
                               MatchBudget& budget) {
  const GeneralPathFacts& facts =
      st.exec_memo.get<GeneralPathFacts>([&] { return general_path_facts(st); });
  const bool needs_var_path = facts.needs_var_path;
  const std::vector<MatchReturnItem>& items = st.returns;
  const std::optional<uint64_t> limit = st.limit;
  const auto& hops = st.hops;
  const std::span<const Cond> conds = st.dest_wheres;
  const bool has_aggregate = facts.has_aggregate;
  const bool need_edge_meta = facts.need_edge_meta;
  const bool edge_used = facts.edge_used;
  std::vector<const Cond*> edge_conds;  // tested on binding rows
  for (size_t i : facts.edge_conds) edge_conds.push_back(&conds[i]);
  const std::optional<std::string>& carried_start = facts.carried_start;
  const bool keep_empty = facts.keep_empty;
  const bool plain = facts.plain;
  const MatchVarIndex& var_index = facts.var_index;
  const bool only_count = facts.only_count;
  auto count_rows = [&](uint64_t n, uint64_t row_node) {
    MatchRows counted;
    if (limit && *limit == 0) return counted;
    const int64_t now = match_now_seconds();
    if (opts.text_rows && !opts.want_row_nodes) {
      // Taken as text: the row's text straight from the count.
      counted.texts.push_back(TextHit{std::string(), count_row_text(items, n, now)});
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
  const bool grouped_fast =
      !opts.force_general && fast_grouping_applies(st, has_aggregate,
                                                   !edge_conds.empty(), carried_start.has_value());
  const bool rows_from_walks =
      std::none_of(hops.begin(), hops.end(), [](const HopSpec& h) { return h.edge_var; }) &&
      st.func_filters.empty() && !opts.want_row_nodes && !only_count && !grouped_fast;
  // The reverse anchor finds a labelled destination by its stored _key; a
  // hop without a label is enumerated.
  std::optional<std::vector<RawPath>> anchored = try_reverse_anchor(db, starts, hops, conds);
  if (anchored) {
    paths = std::move(*anchored);
    if (!budget.charge(paths.size())) return budget.error();
    if (!paths.empty() && !conds.empty()) {
      paths = filter_raw_by_dest_where(db, std::move(paths), conds, var_index);
    }
  } else {
    // The conditions read only nodes: the walks test them as they go, so
    // every walk made is a surviving path; a bare count makes no RawPath.
    PatternConditions tests = pattern_conditions(db, hops, var_index, conds);
    CollectOptions copts;
    if (plain) copts.stop_after = limit;
    copts.needs_var_path = needs_var_path;
    copts.with_keys = edge_used;
    copts.tests = tests.at;
    copts.merge_hops =
        mergeable_hops(st, var_index, has_aggregate, edge_used, needs_var_path, opts);
    // One single step, walked without the walk table (a short-cut): a bare
    // count counts the walks as they are made, and rows of plain members
    // taken as text are written from them.
    const bool one_step = hops.size() == 1 && hops[0].min_depth == 1 && hops[0].max_depth == 1;
    const bool count_now = only_count && st.func_filters.empty() && !opts.want_row_nodes;
    const bool text_now =
        opts.text_rows && rows_from_walks && plain && facts.member_rows.has_value();
    if (!opts.force_general && one_step && (count_now || text_now)) {
      OneHopWalk how;
      if (!tests.at.empty()) {
        how.start_test = tests.at[0];
        how.dest_test = tests.at[1];
      }
      how.merge = copts.merge_hops > 0 && !needs_var_path;
      how.stop = copts.stop_after ? *copts.stop_after : UINT64_MAX;
      if (count_now) {
        uint64_t n = 0;
        auto walked =
            walk_one_hop(db, starts, hops[0], how, budget, [&](WalkNode, WalkNode) { ++n; });
        if (!walked.ok()) return walked.error();
        return count_rows(n, 0);
      }
      auto texts = one_hop_texts(db, starts, hops[0], how, items, *facts.member_rows, budget);
      if (!texts.ok()) return texts.error();
      MatchRows written;
      written.texts = std::move(texts.value());
      written.text = true;
      return written;
    }
    // Rows of plain members are written straight from the walks: what they
    // read of the last hop's node is asked for as the walks reach it.
    absl::InlinedVector<const FieldColumn*, 4> read_last;
    if (rows_from_walks && !st.group_by && facts.member_rows && !(limit && *limit == 0)) {
      for (const auto& [item, alias] : items) {
        auto it = var_index.find(item.var);
        if (it != var_index.end() && it->second + 1 == hops.size()) {
          read_last.push_back(&db.field_column(item.field));
        }
      }
    }
    copts.read_last = read_last;
    auto walked = walk_paths(db, starts, hops, copts, budget);
    if (!walked.ok()) return walked.error();
    walks = std::move(walked.value());
    if (count_now) return count_rows(walks.size(), 0);
    kept_walks = walks.all();
    if (!rows_from_walks) paths = walks.materialise(db, kept_walks);
  }
  const bool walk_rows = rows_from_walks && !anchored;

  // The function filters.
  if (!paths.empty() && !st.func_filters.empty()) {
    paths = filter_raw_by_func_filters(db, std::move(paths), st.func_filters, var_index);
  }
  MatchRows out;
  if ((walk_rows ? kept_walks.empty() : paths.empty()) && !keep_empty) return out;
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

  if (only_count) return count_rows(paths.size(), path_nodes.empty() ? 0 : path_nodes[0]);

  if (grouped_fast) {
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
  if (walk_rows && !st.group_by && facts.member_rows) {
    if (opts.text_rows) {
      auto texts = project_walk_texts(db, walks, kept_walks, items, *facts.member_rows, budget);
      if (!texts.ok()) return texts.error();
      out.texts = std::move(texts.value());
      out.text = true;
      return out;
    }
    auto projected = project_walk_rows(db, walks, kept_walks, items, *facts.member_rows, budget);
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
  auto built = walk_rows ? build_path_rows_from_walks(db, walks, kept_walks, hops, carried_start,
                                                      &needed, budget, only)
                         : build_path_rows_from_raw(db, paths, hops, carried_start,
                                                    need_edge_meta, &needed, budget, only);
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
std::optional<Result<MatchRows>> taken(MatchShortcut r) {
  if (!r) return std::nullopt;
  if (!r->ok()) return Result<MatchRows>(r->error());
  MatchRows out;
  out.rows = std::move(r->value());
  return Result<MatchRows>(std::move(out));
}

}  // namespace

void narrow_starts(const CoreDB& db, MatchAggStmt& st, std::vector<uint64_t>& starts) {
  if (!st.start_var) return;
  const std::string& var = *st.start_var;
  for (const HopSpec& h : st.hops) {
    if (h.dest_var == var || h.edge_var == var) return;
  }
  std::vector<const Cond*> on_start;
  for (const Cond& w : st.dest_wheres) {
    if (w.var() != var) continue;
    if (w.on_column()) return;
    on_start.push_back(&w);
  }
  if (on_start.empty()) return;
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
                                          const MatchExecOptions& opts, MatchBudget& budget) {
  if (st.with_stages || st.hops.empty()) {
    return execute_match_agg_with_stages(db, st, opts, budget);
  }
  std::vector<uint64_t> starts = resolve_match_start(db, st.start);
  // The short-cuts answer no statement with function filters, none whose
  // rows must name their nodes, and none that returns a plain member without
  // GROUP BY (those take the general path).
  const bool member_rows =
      !st.group_by && std::any_of(st.returns.begin(), st.returns.end(), [](const auto& r) {
        return r.first.kind == MatchAggKind::Field;
      });
  if (opts.force_general || opts.want_row_nodes || !st.func_filters.empty() || member_rows) {
    return general_path(db, st, starts, opts, budget);
  }
  // Narrowing drops the conditions on the start: from this call's own copy,
  // made only when there are some.
  std::optional<MatchAggStmt> narrowed;
  if (st.start_var && std::any_of(st.dest_wheres.begin(), st.dest_wheres.end(),
                                  [&](const Cond& w) { return w.var() == *st.start_var; })) {
    narrowed = st;
    narrow_starts(db, *narrowed, starts);
  }
  const MatchAggStmt& run = narrowed ? *narrowed : st;
  if (auto r = taken(try_count_star_path(db, run, starts, budget))) return std::move(*r);
  if (auto r = taken(try_stream_edge_agg(db, run, starts, budget))) return std::move(*r);
  if (auto r = taken(try_grouped_count(db, run, starts, budget))) return std::move(*r);
  if (auto r = taken(try_distinct_count(db, run, starts, budget))) return std::move(*r);
  return general_path(db, run, starts, opts, budget);
}

}  // namespace tolvane::query
