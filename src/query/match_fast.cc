// The COUNT(*) path and streaming edge aggregation: one row of aggregates
// over every path of the pattern, answered without enumerating paths. Each
// answers only statements where its row equals the general path's row.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "query/dest_counts.h"
#include "query/hop_label.h"
#include "query/match_return.h"
#include "query/match_strategy.h"

namespace tolvane::inline query {

namespace {

// What neither short-cut takes: WITH stages, a pattern without hops,
// grouping, conditions, function filters, score ordering.
bool plain_aggregate_shape(const MatchAggStmt& st) {
  return !st.with_stages && !st.hops.empty() && !st.group_by && st.dest_wheres.empty() &&
         st.func_filters.empty() && !st.score_order && !st.returns.empty();
}

}  // namespace

MatchShortcut try_count_star_path(const CoreDB& db, const MatchAggStmt& st,
                                  std::span<const uint64_t> starts, MatchBudget& budget) {
  if (!plain_aggregate_shape(st)) return std::nullopt;
  for (const auto& [item, alias] : st.returns) {
    if (item.kind != MatchAggKind::CountStar) return std::nullopt;
  }
  std::vector<Json> out;
  if (st.limit && *st.limit == 0) return out;
  auto counted = count_all_paths(db, starts, st.hops, budget);
  if (!counted.ok()) return counted.error();
  const uint64_t total = counted.value();
  Json row = Json::object();
  for (const auto& [item, alias] : st.returns) row.set(alias, Json(total));
  out.push_back(std::move(row));
  return out;
}

MatchShortcut try_stream_edge_agg(const CoreDB& db, const MatchAggStmt& st,
                                  std::span<const uint64_t> starts, MatchBudget&) {
  if (!plain_aggregate_shape(st) || st.distinct || st.hops.size() != 1) return std::nullopt;
  if (st.limit && *st.limit == 0) return std::nullopt;
  const HopSpec& h = st.hops.front();
  if (h.max_depth != 1 || !h.edge_var) return std::nullopt;
  const std::string& edge_var = *h.edge_var;
  std::vector<std::pair<std::string, std::string>> leaves;
  for (const auto& [item, alias] : st.returns) {
    switch (item.kind) {
      case MatchAggKind::Sum:
      case MatchAggKind::Avg:
      case MatchAggKind::Min:
      case MatchAggKind::Max: collect_fields(item.expr, leaves); break;
      case MatchAggKind::CountStar:
      case MatchAggKind::Now: break;
      default: return std::nullopt;
    }
  }
  for (const auto& [var, field] : leaves) {
    if (var != edge_var || field.starts_with('_')) return std::nullopt;
  }
  std::vector<std::string> fields;
  for (auto& [var, field] : leaves) fields.push_back(std::move(field));
  std::sort(fields.begin(), fields.end());
  fields.erase(std::unique(fields.begin(), fields.end()), fields.end());

  // The typed columns of each edge type met, by field.
  const EdgeStore& store = db.edge_store();
  absl::flat_hash_map<uint64_t, std::vector<const EdgeColumn*>> columns;
  uint64_t last_type = 0;
  const std::vector<const EdgeColumn*>* last_cols = nullptr;
  auto columns_of = [&](uint64_t type) -> const std::vector<const EdgeColumn*>& {
    if (last_cols && type == last_type) return *last_cols;
    auto [it, fresh] = columns.try_emplace(type);
    if (fresh) {
      it->second.reserve(fields.size());
      for (const std::string& f : fields) it->second.push_back(store.edge_column(type, f));
    }
    last_type = type;
    last_cols = &it->second;
    return it->second;
  };

  const size_t n_items = st.returns.size();
  std::vector<NumberFold> folds(n_items);
  // An item over one field reads that field's value as stored (its place
  // in `fields`); any other expression is computed from the bindings.
  std::vector<std::optional<size_t>> lone(n_items);
  for (size_t i = 0; i < n_items; ++i) {
    const MathExpr& e = st.returns[i].first.expr;
    if (!is_math_aggregate(st.returns[i].first.kind) || e.kind != MathKind::Field) continue;
    lone[i] = size_t(std::lower_bound(fields.begin(), fields.end(), e.field) - fields.begin());
  }
  uint64_t n = 0;
  std::vector<std::pair<std::string, double>> bindings;
  bindings.reserve(fields.size());
  for (const std::string& f : fields) bindings.emplace_back(f, 0.0);
  std::vector<std::optional<ExactNumber>> values(fields.size());

  const DenseGraph& g = db.dense_graph();
  const HopLabel label(g, h);
  for (uint64_t s : starts) {
    const NodeData* start = db.node_data(s);
    if (!start) continue;
    db.for_each_dense_edge(start->dense, h.backward, h.type_hash,
                           [&](const DenseGraph::Step& step) {
      if (step.node == DenseGraph::kNoNode || !label.admits(g, step.node)) return true;
      const Edge e{g.id(step.node), step.type, step.meta_id};
      ++n;
      if (!fields.empty()) {
        // A typed column's value, else the metadata member (as the edge's
        // attribute object has them); numbers only, anything else 0.0.
        const std::vector<const EdgeColumn*>& cols = columns_of(e.type_id);
        std::optional<Json> meta;
        bool meta_read = false;
        for (size_t f = 0; f < fields.size(); ++f) {
          std::optional<Json> v;
          if (e.meta_id >= 0 && cols[f]) v = cols[f]->at(uint32_t(e.meta_id));
          if (!v) {
            if (!meta_read) {
              meta = store.edge_meta(e);
              meta_read = true;
            }
            if (meta && meta->is_object()) {
              if (const Json* m = meta->get(fields[f])) v = *m;
            }
          }
          const bool number = v && v->is_number();
          bindings[f].second = number ? v->number() : 0.0;
          values[f] = number ? std::optional(ExactNumber::of(*v)) : std::nullopt;
        }
      }
      for (size_t i = 0; i < n_items; ++i) {
        const MatchAggReturn& item = st.returns[i].first;
        if (!is_math_aggregate(item.kind)) continue;
        if (lone[i]) {
          if (values[*lone[i]]) folds[i].add(*values[*lone[i]]);
        } else {
          folds[i].add(ExactNumber::of_double(eval_edge_math(item.expr, edge_var, bindings)));
        }
      }
      return true;
    });
  }

  const int64_t now = match_now_seconds();
  Json row = Json::object();
  for (size_t i = 0; i < n_items; ++i) {
    const auto& [item, alias] = st.returns[i];
    switch (item.kind) {
      case MatchAggKind::CountStar: row.set(alias, Json(n)); break;
      case MatchAggKind::Now: row.set(alias, match_now_item(now)); break;
      default: row.set(alias, fold_result(item.kind, folds[i])); break;
    }
  }
  std::vector<Json> out;
  out.push_back(std::move(row));
  return out;
}

}  // namespace tolvane::query
