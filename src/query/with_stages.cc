// WITH stages and statements without hops (see with_stages.h).
#include "query/with_stages.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <numeric>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "core/node_data.h"
#include "query/match_filters.h"
#include "query/match_finalize.h"
#include "query/match_paths.h"
#include "query/match_return.h"
#include "query/result_set_rows.h"
#include "query/row_filter.h"
#include "util/value_order.h"

namespace tolvane::inline query {

namespace {

// A computed float: null when NaN or infinite.
Json float_json(double x) { return std::isfinite(x) ? Json(x) : Json(nullptr); }

double number_of(const Json* v) { return v && v->is_number() ? v->number() : 0.0; }

// The value a Field leaf of a WITH output reads (nullptr: none): a bare
// name (field "*") the column's value, v.f the member f of an object bound
// to v.
const Json* with_leaf(const MathExpr& e, const BindingRows& rows, uint32_t row) {
  if (e.field == "*") return rows.get(row, e.var);
  return row_member(rows, row, e.var, e.field);
}

const Json* with_leaf(const Item& plain, const BindingRows& rows, uint32_t row) {
  if (plain.member() == "*") return rows.get(row, plain.var);
  return row_member(rows, row, plain.var, plain.member());
}

// The value a leaf of an aggregate's arithmetic reads on a WITH row: the
// member f when v is bound to an object, else the value of v (a WITH column
// of numbers); nullptr when v is unbound.
const Json* with_math_leaf(const MathExpr& leaf, const BindingRows& rows, uint32_t row) {
  const Json* v = rows.get(row, leaf.var);
  if (v && leaf.field != "*" && v->is_object()) return v->get(leaf.field);
  return v;
}

// ---------------------------------------------------------------------------
// What the statement reads of each name: names read anywhere are bound by
// the patterns (others, such as unnamed hop destinations, are not), and
// edge variables whose attributes are read get them loaded.

struct NameUse {
  absl::flat_hash_set<std::string> bound;
  absl::flat_hash_set<std::string> attrs;  // read beyond "_depth" and "_path_keys"

  void field(const std::string& var, std::string_view f) {
    bound.insert(var);
    if (!is_path_pseudo_field(f)) attrs.insert(var);
  }
  void whole(const std::string& name) {
    bound.insert(name);
    attrs.insert(name);
  }
  void math(const MathExpr& e) {
    if (e.kind == MathKind::Field) {
      if (e.field == "*") {
        whole(e.var);
      } else {
        field(e.var, e.field);
      }
    }
    for (const MathExpr& a : e.args) math(a);
  }
  void item(const Item& r) {
    if (is_math_aggregate(r)) {
      math(r.expr);
      return;
    }
    if (r.is(AggKind::CountStar) || is_constant_item(r)) return;
    switch (r.kind) {
      case Item::Kind::Case:
        for (const auto& [cond, result] : r.case_.branches) field(cond.var, cond.field);
        return;
      case Item::Kind::Node: whole(r.var); return;
      case Item::Kind::Math: math(r.expr); return;
      default:  // v.f, COUNT and COUNT DISTINCT of v.f, functions of v.f
        if (r.member() == "*") {
          whole(r.var);
        } else {
          field(r.var, r.member());
        }
    }
  }
  void cond(const Cond& w) {
    field(w.var(), w.member());
    if (w.on_column()) whole(w.column);
  }
};

NameUse name_use(const MatchAggStmt& st) {
  NameUse u;
  for (const auto& [item, alias] : st.returns) u.item(item);
  for (const Cond& w : st.dest_wheres) u.cond(w);
  if (st.group_by) {
    for (const auto& [v, f] : *st.group_by) u.field(v, f);
  }
  if (st.order_key) {
    const std::string& k = st.order_key->first;
    const size_t dot = k.find('.');
    if (dot == std::string::npos) {
      u.whole(k);
    } else {
      u.field(k.substr(0, dot), std::string_view(k).substr(dot + 1));
    }
  }
  if (st.with_stages) {
    for (const WithStage& s : *st.with_stages) {
      for (const auto& [out, alias] : s.outputs) u.item(out);
      for (const Cond& w : s.dest_wheres) u.cond(w);
      if (s.start_var) u.bound.insert(*s.start_var);
    }
  }
  return u;
}

// ---------------------------------------------------------------------------
// Walking one pattern from every row of a WithRows.

struct PatternRun {
  MatchStart start;
  std::span<const HopSpec> hops;
  std::span<const Cond> conds;
  const std::optional<std::string>* start_var = nullptr;
  std::span<const Cond> func_filters;  // the first pattern's
  bool first = false;                  // origins come from its paths
};

// A condition tested per new row (on an edge variable, or with a reference
// to the WITH row) or per input row (on one of its columns).
struct RowCond {
  const Cond* w = nullptr;
  std::optional<size_t> var_slot;  // in the new layout, or the input's
};

// Whether the carried node may start the stage pattern: a labelled start
// admits members of its collection, a labelled start fixed by _key the
// members `keyed` it gives, an unlabelled one fixed by _key that node only.
bool carried_start_fits(const CoreDB& db, const MatchStart& start, const std::string& var,
                        uint64_t node, std::span<const uint64_t> keyed) {
  switch (start.kind) {
    case MatchStart::Kind::Keyed: return std::find(keyed.begin(), keyed.end(), node) != keyed.end();
    case MatchStart::Kind::Collection: {
      const NodeData* nd = db.node_data(node);
      return nd && nd->collection_hash != 0 && nd->collection_hash == start.id;
    }
    case MatchStart::Kind::One: return start.id == match_name_hash(var) || start.id == node;
    case MatchStart::Kind::All: return true;
  }
  return true;
}

Result<WithRows> walk_pattern(const CoreDB& db, const WithRows& in, const PatternRun& run,
                              const NameUse& use, const MatchExecOptions& opts,
                              MatchBudget& budget) {
  const BindingRows& src = in.rows;
  const BindingLayout& in_layout = src.layout();
  const std::optional<std::string>& start_var = *run.start_var;
  const auto hops = run.hops;

  // The new layout: the input's columns, then the pattern's bindings (a
  // binding of a column's name replaces it).
  BindingLayout layout;
  for (size_t s = 0; s < in_layout.width(); ++s) layout.bind(in_layout.name(s));
  std::optional<size_t> start_slot;
  if (start_var && use.bound.contains(*start_var)) start_slot = layout.bind(*start_var);
  std::vector<std::optional<size_t>> edge_slot(hops.size()), dest_slot(hops.size());
  bool need_edge_meta = false, edge_used = false, var_path = false;
  for (size_t i = 0; i < hops.size(); ++i) {
    const HopSpec& h = hops[i];
    if (h.edge_var && use.bound.contains(*h.edge_var)) {
      edge_slot[i] = layout.bind(*h.edge_var);
      edge_used = true;
      need_edge_meta = need_edge_meta || use.attrs.contains(*h.edge_var);
      var_path = var_path || h.max_depth > 1;
    }
    if (use.bound.contains(h.dest_var)) dest_slot[i] = layout.bind(h.dest_var);
  }
  const size_t width = layout.width();
  const size_t in_width = in_layout.width();

  // Conditions: literal ones on node variables narrow the raw paths; those
  // on edge variables or with a reference are tested per new row; those on
  // a column of the input row once per input row; any other passes.
  const MatchVarIndex var_index = match_var_index(hops, start_var);
  absl::flat_hash_set<std::string> edge_vars;
  for (const HopSpec& h : hops) {
    if (h.edge_var) edge_vars.insert(*h.edge_var);
  }
  std::vector<Cond> raw_conds;
  std::vector<RowCond> row_conds, input_conds;
  for (const Cond& w : run.conds) {
    const bool node_var = var_index.contains(w.var());
    const bool lit = !w.on_column();
    if (node_var && lit) {
      raw_conds.push_back(w);
    } else if (node_var || edge_vars.contains(w.var())) {
      row_conds.push_back({&w, layout.find(w.var())});
    } else if (auto s = in_layout.find(w.var())) {
      input_conds.push_back({&w, s});
    }
  }
  // References read the columns of the input row being walked from.
  uint32_t ref_row = 0;
  auto ref_column = [&](std::string_view name) -> const Json* {
    auto s = in_layout.find(name);
    return s ? src.at(ref_row, *s) : nullptr;
  };
  const RowLookup refs(ref_column);

  // Which walk each input row takes: the carried node of its start column,
  // or the pattern's own start (shared by every row that takes it).
  std::optional<size_t> carried_slot;
  if (start_var) carried_slot = in_layout.find(*start_var);
  constexpr size_t kNoWalk = std::numeric_limits<size_t>::max();
  std::vector<size_t> walk_of(src.size(), kNoWalk);
  std::vector<std::optional<uint64_t>> walk_starts;  // none: the pattern's own start
  absl::flat_hash_map<uint64_t, size_t> walk_by_node;
  std::optional<size_t> own_walk;
  std::vector<uint64_t> keyed;  // the members a keyed start gives
  if (carried_slot && run.start.kind == MatchStart::Kind::Keyed) {
    keyed = resolve_match_start(db, run.start);
  }
  for (uint32_t r = 0; r < src.size(); ++r) {
    ref_row = r;
    bool pass = true;
    for (const RowCond& c : input_conds) {
      if (!row_condition_holds(src.at(r, *c.var_slot), *c.w, &refs)) {
        pass = false;
        break;
      }
    }
    if (!pass) continue;
    if (carried_slot) {
      const uint64_t node = in.node(r, *carried_slot);
      if (node == 0 || !carried_start_fits(db, run.start, *start_var, node, keyed)) continue;
      auto [it, fresh] = walk_by_node.try_emplace(node, walk_starts.size());
      if (fresh) walk_starts.emplace_back(node);
      walk_of[r] = it->second;
    } else {
      if (!own_walk) {
        own_walk = walk_starts.size();
        walk_starts.emplace_back(std::nullopt);
      }
      walk_of[r] = *own_walk;
    }
  }

  // The walks, each once.
  std::vector<std::vector<RawPath>> walks(walk_starts.size());
  CollectOptions copts;
  copts.needs_var_path = var_path;
  copts.with_keys = edge_used;
  for (size_t k = 0; k < walk_starts.size(); ++k) {
    std::vector<uint64_t> starts;
    if (walk_starts[k]) {
      starts.push_back(*walk_starts[k]);
    } else {
      starts = resolve_match_start(db, run.start);
    }
    std::vector<RawPath>& paths = walks[k];
    if (hops.empty()) {
      if (!budget.charge(starts.size())) return budget.error();
      paths.reserve(starts.size());
      for (uint64_t s : starts) {
        if (!db.payload_loc(s)) continue;  // no readable document: no row
        paths.emplace_back().start = s;
      }
    } else {
      auto walked = collect_raw_paths_opts(db, starts, hops, copts, budget);
      if (!walked.ok()) return walked.error();
      paths = std::move(walked.value());
    }
    if (!paths.empty() && !raw_conds.empty()) {
      paths = filter_raw_by_dest_where(db, std::move(paths), raw_conds, var_index);
    }
    if (!paths.empty() && !run.func_filters.empty()) {
      paths = filter_raw_by_func_filters(db, std::move(paths), run.func_filters, var_index);
    }
  }

  WithRows out{BindingRows(std::move(layout)), {}, {}};
  // Every payload a new row binds, read once.
  {
    absl::flat_hash_set<uint64_t> want;
    for (const auto& paths : walks) {
      for (const RawPath& p : paths) {
        if (start_slot) want.insert(p.start);
        for (size_t i = 0; i < hops.size() && i < p.nodes.size(); ++i) {
          if (dest_slot[i]) want.insert(p.nodes[i]);
        }
      }
    }
    if (!want.empty()) load_payloads(db, std::vector<uint64_t>(want.begin(), want.end()), out.rows);
  }
  auto node_value = [&](uint64_t id) {
    const Json* v = out.rows.payload(id);
    return v ? v : BindingRows::null_value();
  };
  // Edge objects, once per walked path.
  std::vector<std::vector<const Json*>> edge_objs(walks.size());
  if (edge_used) {
    for (size_t k = 0; k < walks.size(); ++k) {
      auto& objs = edge_objs[k];
      objs.assign(walks[k].size() * hops.size(), nullptr);
      for (size_t p = 0; p < walks[k].size(); ++p) {
        for (size_t i = 0; i < hops.size(); ++i) {
          if (!edge_slot[i]) continue;
          objs[p * hops.size() + i] =
              out.rows.keep(path_edge_object(db, walks[k][p], hops[i], i, need_edge_meta));
        }
      }
    }
  }

  // The node a first-pattern row hands back for ordering by score.
  std::optional<size_t> origin_pos;  // none: the default node
  bool origin_known = true;
  if (run.first && opts.row_node_var) {
    auto it = var_index.find(*opts.row_node_var);
    if (it == var_index.end()) {
      origin_known = false;
    } else {
      origin_pos = it->second;
    }
  }
  auto origin_of = [&](const RawPath& p) -> uint64_t {
    if (!origin_known) return 0;
    if (origin_pos) {
      if (*origin_pos == kStartVarPos) return p.start;
      return *origin_pos < p.nodes.size() ? p.nodes[*origin_pos] : 0;
    }
    return p.nodes.empty() ? p.start : p.nodes.back();
  };

  // The rows: every input row in order, each with its walks in walk order.
  std::vector<const Json*> cells(width);
  std::vector<uint64_t> cell_nodes(width);
  for (uint32_t r = 0; r < src.size(); ++r) {
    if (walk_of[r] == kNoWalk) continue;
    const size_t k = walk_of[r];
    const std::vector<RawPath>& paths = walks[k];
    ref_row = r;
    for (size_t pi = 0; pi < paths.size(); ++pi) {
      const RawPath& p = paths[pi];
      for (size_t s = 0; s < in_width; ++s) {
        cells[s] = src.at(r, s);
        cell_nodes[s] = in.node(r, s);
      }
      std::fill(cells.begin() + in_width, cells.end(), nullptr);
      std::fill(cell_nodes.begin() + in_width, cell_nodes.end(), 0);
      if (start_slot) {
        cells[*start_slot] = node_value(p.start);
        cell_nodes[*start_slot] = p.start;
      }
      for (size_t i = 0; i < hops.size() && i < p.nodes.size(); ++i) {
        if (edge_slot[i]) {
          cells[*edge_slot[i]] = edge_objs[k][pi * hops.size() + i];
          cell_nodes[*edge_slot[i]] = 0;
        }
        if (dest_slot[i]) {
          cells[*dest_slot[i]] = node_value(p.nodes[i]);
          cell_nodes[*dest_slot[i]] = p.nodes[i];
        }
      }
      bool pass = true;
      for (const RowCond& c : row_conds) {
        const Json* bound = c.var_slot ? cells[*c.var_slot] : nullptr;
        if (!row_condition_holds(bound, *c.w, &refs)) {
          pass = false;
          break;
        }
      }
      if (!pass) continue;
      if (!budget.charge(1)) return budget.error();
      const uint32_t row = out.rows.add_row();
      for (size_t s = 0; s < width; ++s) out.rows.set(row, s, cells[s]);
      out.nodes.insert(out.nodes.end(), cell_nodes.begin(), cell_nodes.end());
      out.origin.push_back(run.first ? origin_of(p) : in.origin[r]);
    }
  }
  return out;
}

// The rows of a stage whose pattern binds nothing (no start variable, no
// hop): the rows in, kept where every condition on one of their columns
// holds (a reference reads the same row). Cells point into `in`.
WithRows filter_by_columns(const WithRows& in, std::span<const Cond> conds) {
  const BindingRows& src = in.rows;
  const BindingLayout& in_layout = src.layout();
  std::vector<RowCond> tests;
  for (const Cond& w : conds) {
    if (auto s = in_layout.find(w.var())) tests.push_back({&w, s});
  }
  BindingLayout layout;
  for (size_t s = 0; s < in_layout.width(); ++s) layout.bind(in_layout.name(s));
  const size_t width = layout.width();
  WithRows out{BindingRows(std::move(layout)), {}, {}};
  uint32_t ref_row = 0;
  auto ref_column = [&](std::string_view name) -> const Json* {
    auto s = in_layout.find(name);
    return s ? src.at(ref_row, *s) : nullptr;
  };
  const RowLookup refs(ref_column);
  for (uint32_t r = 0; r < src.size(); ++r) {
    ref_row = r;
    const bool pass = std::all_of(tests.begin(), tests.end(), [&](const RowCond& c) {
      return row_condition_holds(src.at(r, *c.var_slot), *c.w, &refs);
    });
    if (!pass) continue;
    const uint32_t row = out.rows.add_row();
    for (size_t s = 0; s < width; ++s) {
      out.rows.set(row, s, src.at(r, s));
      out.nodes.push_back(in.node(r, s));
    }
    out.origin.push_back(in.origin[r]);
  }
  return out;
}

// ---------------------------------------------------------------------------
// The RETURN list over the rows left.

struct ReturnRows {
  std::vector<Json> rows;
  std::vector<uint64_t> nodes;  // the origin of each row's first binding row
};

// The row of the items over the group. The one row of an aggregate without
// GROUP BY (aggregate) shows a field item's value on the first row that
// holds it, as aggregate_row does.
Json return_row(std::span<const MatchReturnItem> items, const BindingRows& rows, RowIds group,
                int64_t now, const GroupKeyView* key, bool aggregate = false) {
  Json out = Json::object();
  for (const auto& [item, alias] : items) {
    if (item.kind == Item::Kind::Node) {
      // v.* spreads the members of the object bound to v.
      if (group.empty()) continue;
      const Json* v = rows.get(group.front(), item.var);
      if (!v || !v->is_object()) continue;
      for (const auto& [name, value] : v->obj()) out.set(name, value);
      continue;
    }
    bool keyed = false;
    if (key && item.kind == Item::Kind::Field) {
      for (size_t i = 0; i < key->by.size(); ++i) {
        if (key->by[i].first == item.var && key->by[i].second == item.member()) {
          out.set(alias, key->values[i]);
          keyed = true;
          break;
        }
      }
    }
    if (keyed) continue;
    RowIds from = group;
    if (aggregate && item.kind == Item::Kind::Field) {
      from = from_first(group, [&](uint32_t r) {
        const Json* v = rows.get(r, item.var);
        return v && (item.member() == "*" || !v->is_object() || v->get(item.member()));
      });
    }
    out.set(alias, eval_return_over_with_rows(item, rows, from, now));
  }
  return out;
}

ReturnRows eval_return(const MatchAggStmt& st, std::span<const MatchReturnItem> items,
                       const WithRows& in) {
  const BindingRows& rows = in.rows;
  const int64_t now = match_now_seconds();
  ReturnRows out;
  bool has_aggregate = false;
  for (const auto& [item, alias] : items) has_aggregate = has_aggregate || is_match_aggregate(item);
  auto first_origin = [&](RowIds g) { return g.empty() ? uint64_t(0) : in.origin[g.front()]; };

  if (st.group_by) {
    const auto& by = *st.group_by;
    std::vector<std::optional<size_t>> slots;
    for (const auto& [v, f] : by) slots.push_back(rows.layout().find(v));
    // An object's member (null when it lacks it); a value that is no object
    // stands for itself; an unbound variable is null.
    auto key_value = [&](uint32_t r, size_t i) -> const Json* {
      if (!slots[i]) return nullptr;
      const Json* v = rows.at(r, *slots[i]);
      if (!v || !v->is_object()) return v;
      return v->get(by[i].second);
    };
    absl::flat_hash_map<std::string, uint32_t> index;
    std::vector<std::vector<uint32_t>> members;
    std::vector<std::vector<Json>> key_values;
    std::string key;
    for (uint32_t r = 0; r < rows.size(); ++r) {
      key.clear();
      for (size_t i = 0; i < by.size(); ++i) {
        if (i) key.push_back('\0');
        append_group_key(key, key_value(r, i));
      }
      auto [it, fresh] = index.try_emplace(key, static_cast<uint32_t>(members.size()));
      if (fresh) {
        std::vector<Json> vals;
        vals.reserve(by.size());
        for (size_t i = 0; i < by.size(); ++i) {
          const Json* v = key_value(r, i);
          vals.push_back(v ? canonical_number(*v) : Json(nullptr));
        }
        key_values.push_back(std::move(vals));
        members.emplace_back();
      }
      members[it->second].push_back(r);
    }
    out.rows.reserve(members.size());
    for (size_t g = 0; g < members.size(); ++g) {
      GroupKeyView kv{by, key_values[g]};
      out.rows.push_back(return_row(items, rows, members[g], now, &kv));
      out.nodes.push_back(first_origin(members[g]));
    }
  } else if (has_aggregate) {
    const std::vector<uint32_t> all = rows.all_ids();
    out.rows.push_back(return_row(items, rows, all, now, nullptr, true));
    out.nodes.push_back(first_origin(all));
  } else {
    out.rows.reserve(rows.size());
    for (uint32_t r = 0; r < rows.size(); ++r) {
      out.rows.push_back(return_row(items, rows, RowIds(&r, 1), now, nullptr));
      out.nodes.push_back(in.origin[r]);
    }
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------

double eval_with_number(const MathExpr& e, const BindingRows& rows, uint32_t row) {
  return eval_math_tree(e,
                        [&](const MathExpr& leaf) { return number_of(with_leaf(leaf, rows, row)); });
}

Json eval_with_out_over_group(const Item& item, const BindingRows& rows, RowIds group) {
  if (item.is(AggKind::CountStar)) return Json(uint64_t(group.size()));
  if (item.kind == Item::Kind::Field) {
    if (group.empty()) return nullptr;
    const Json* v = with_leaf(item, rows, group.front());
    return v ? *v : Json(nullptr);
  }
  if (item.kind == Item::Kind::Math) {
    if (group.empty()) return nullptr;
    return float_json(eval_with_number(item.expr, rows, group.front()));
  }
  // SUM, AVG, MIN, MAX: a lone leaf keeps its number's stored form;
  // arithmetic is a float.
  return fold_group(item.agg, group, [&](uint32_t r) -> std::optional<ExactNumber> {
    const MathExpr& e = item.expr;
    if (e.kind == MathKind::Field) {
      const Json* v = with_leaf(e, rows, r);
      if (v && v->is_number()) return ExactNumber::of(*v);
      return std::nullopt;
    }
    return ExactNumber::of_double(eval_with_number(e, rows, r));
  });
}

double eval_math_on_with_row(const MathExpr& e, const BindingRows& rows, uint32_t row) {
  return eval_math_tree(e, [&](const MathExpr& leaf) {
    return number_of(with_math_leaf(leaf, rows, row));
  });
}

Json eval_return_over_with_rows(const Item& item, const BindingRows& rows, RowIds group,
                                int64_t now) {
  auto operand = [&](uint32_t r) {
    return agg_operand(item.expr,
                       [&](const MathExpr& leaf) { return with_math_leaf(leaf, rows, r); });
  };
  switch (item.kind) {
    case Item::Kind::Field: {
      if (group.empty()) return nullptr;
      const Json* v = rows.get(group.front(), item.var);
      if (!v) return nullptr;
      if (item.member() == "*" || !v->is_object()) return *v;
      const Json* m = v->get(item.member());
      return m ? *m : Json(nullptr);
    }
    case Item::Kind::Aggregate:
      if (is_math_aggregate(item.agg)) return fold_group(item.agg, group, operand);
      if (item.agg == AggKind::CountStar) return Json(uint64_t(group.size()));
      return eval_group(item, rows, group, now);
    default: return eval_group(item, rows, group, now);
  }
}

Result<WithRows> project_with_stage(const WithRows& in, std::span<const MatchReturnItem> outputs,
                                    MatchBudget& budget) {
  const BindingRows& src = in.rows;
  BindingLayout layout;
  std::vector<size_t> slot(outputs.size());
  bool any_agg = false, all_agg = !outputs.empty();
  for (size_t i = 0; i < outputs.size(); ++i) {
    slot[i] = layout.bind(outputs[i].second);
    const bool agg = is_match_aggregate(outputs[i].first);
    any_agg = any_agg || agg;
    all_agg = all_agg && agg;
  }
  const size_t width = layout.width();
  WithRows out{BindingRows(std::move(layout)), {}, {}};

  // A plain item's value on an input row, pointing into the input where it
  // holds the value, with the node it carries.
  auto plain = [&](const Item& item, uint32_t r) -> std::pair<const Json*, uint64_t> {
    if (item.kind == Item::Kind::Math) {
      return {out.rows.keep(float_json(eval_with_number(item.expr, src, r))), 0};
    }
    if (item.member() == "*") {
      auto s = src.layout().find(item.var);
      const Json* v = s ? src.at(r, *s) : nullptr;
      if (!v) return {BindingRows::null_value(), 0};
      return {v, in.node(r, *s)};
    }
    const Json* v = row_member(src, r, item.var, item.member());
    return {v ? v : BindingRows::null_value(), 0};
  };
  auto add = [&](uint64_t origin) {
    const uint32_t row = out.rows.add_row();
    out.nodes.resize(out.nodes.size() + width, 0);
    out.origin.push_back(origin);
    return row;
  };

  if (!any_agg) {
    if (!budget.charge(src.size())) return budget.error();
    for (uint32_t r = 0; r < src.size(); ++r) {
      const uint32_t row = add(in.origin[r]);
      for (size_t i = 0; i < outputs.size(); ++i) {
        auto [v, node] = plain(outputs[i].first, r);
        out.rows.set(row, slot[i], v);
        out.nodes[size_t(row) * width + slot[i]] = node;
      }
    }
    return out;
  }

  // Groups of equal plain values, in order of first appearance.
  std::vector<size_t> plain_items;
  for (size_t i = 0; i < outputs.size(); ++i) {
    if (!is_match_aggregate(outputs[i].first)) plain_items.push_back(i);
  }
  absl::flat_hash_map<std::string, uint32_t> index;
  std::vector<std::vector<uint32_t>> members;
  std::string key;
  Json scratch;
  for (uint32_t r = 0; r < src.size(); ++r) {
    key.clear();
    for (size_t j = 0; j < plain_items.size(); ++j) {
      if (j) key.push_back('\0');
      const Item& item = outputs[plain_items[j]].first;
      const Json* v;
      if (item.kind == Item::Kind::Field) {
        v = with_leaf(item, src, r);
      } else {
        scratch = float_json(eval_with_number(item.expr, src, r));
        v = &scratch;
      }
      append_group_key(key, v);
    }
    auto [it, fresh] = index.try_emplace(key, static_cast<uint32_t>(members.size()));
    if (fresh) members.emplace_back();
    members[it->second].push_back(r);
  }
  if (members.empty() && all_agg) members.emplace_back();  // one row over nothing
  if (!budget.charge(members.size())) return budget.error();
  for (const auto& g : members) {
    const uint32_t row = add(g.empty() ? 0 : in.origin[g.front()]);
    for (size_t i = 0; i < outputs.size(); ++i) {
      const Item& item = outputs[i].first;
      const Json* v;
      uint64_t node = 0;
      if (!is_match_aggregate(item)) {
        // The first row's value, numbers printed in the group's one form.
        std::tie(v, node) = plain(item, g.front());
        if (v->is_number()) v = out.rows.keep(canonical_number(*v));
      } else {
        v = out.rows.keep(eval_with_out_over_group(item, src, g));
      }
      out.rows.set(row, slot[i], v);
      out.nodes[size_t(row) * width + slot[i]] = node;
    }
  }
  return out;
}

Result<MatchRows> execute_match_agg_with_stages(const CoreDB& db, const MatchAggStmt& st,
                                                const MatchPlan& plan,
                                                const MatchExecOptions& opts,
                                                MatchBudget& budget) {
  if (plan.shortcut == MatchShortcut::WithCount) {
    auto counted = with_count(db, st, budget);
    if (!counted.ok()) return counted.error();
    MatchRows out;
    out.rows = std::move(counted.value());
    return out;
  }
  const NameUse use = name_use(st);
  std::vector<MatchReturnItem> items = st.returns;
  std::optional<OrderColumn> order;
  if (st.order_key) {
    auto planned = plan_order_column(items, *st.order_key, st.order_by_var_field);
    if (!planned.ok()) return planned.error();
    order = std::move(planned.value());
  }

  // Every row set stays alive until the end: later rows point into it.
  std::deque<WithRows> sets;
  {
    WithRows& seed = sets.emplace_back();
    seed.rows.add_row();
    seed.origin.push_back(0);
  }
  PatternRun first;
  first.start = st.start;
  first.hops = st.hops;
  first.conds = st.dest_wheres;
  first.start_var = &st.start_var;
  first.func_filters = st.func_filters;
  first.first = true;
  {
    auto walked = walk_pattern(db, sets.back(), first, use, opts, budget);
    if (!walked.ok()) return walked.error();
    sets.push_back(std::move(walked.value()));
  }
  if (st.with_stages) {
    for (const WithStage& stage : *st.with_stages) {
      auto projected = project_with_stage(sets.back(), stage.outputs, budget);
      if (!projected.ok()) return projected.error();
      sets.push_back(std::move(projected.value()));
      if (stage.hops.empty() && !stage.start_var) {
        // Nothing to walk: the stage's conditions test the WITH columns.
        if (!stage.dest_wheres.empty()) {
          WithRows kept = filter_by_columns(sets.back(), stage.dest_wheres);
          sets.push_back(std::move(kept));
        }
        continue;
      }
      PatternRun run;
      run.start = stage.start;
      run.hops = stage.hops;
      run.conds = stage.dest_wheres;
      run.start_var = &stage.start_var;
      auto walked = walk_pattern(db, sets.back(), run, use, opts, budget);
      if (!walked.ok()) return walked.error();
      sets.push_back(std::move(walked.value()));
    }
  }

  ReturnRows ret = eval_return(st, items, sets.back());
  MatchRows out;
  if (order) {
    // Stable sort of positions, so the row nodes follow their rows.
    std::vector<uint32_t> pos(ret.rows.size());
    std::iota(pos.begin(), pos.end(), 0u);
    std::stable_sort(pos.begin(), pos.end(), [&](uint32_t a, uint32_t b) {
      return compare_rows(ret.rows[a], ret.rows[b], order->column, order->ascending) < 0;
    });
    if (st.limit && pos.size() > *st.limit) pos.resize(size_t(*st.limit));
    out.rows.reserve(pos.size());
    for (uint32_t p : pos) {
      if (order->hidden && ret.rows[p].is_object()) ret.rows[p].erase(order->column);
      out.rows.push_back(std::move(ret.rows[p]));
      if (opts.want_row_nodes) out.row_nodes.push_back(ret.nodes[p]);
    }
    return out;
  }
  if (st.limit && ret.rows.size() > *st.limit) {
    ret.rows.resize(size_t(*st.limit));
    ret.nodes.resize(size_t(*st.limit));
  }
  out.rows = std::move(ret.rows);
  if (opts.want_row_nodes) out.row_nodes = std::move(ret.nodes);
  return out;
}

}  // namespace tolvane::query
