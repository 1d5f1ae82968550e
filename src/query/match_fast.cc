// The COUNT(*) path and streaming edge aggregation: one row of aggregates
// over every path of the pattern, answered without enumerating paths. The
// planner (query/planner_match.cc) gives each only statements where its row
// equals the general path's row.
#include <algorithm>
#include <cmath>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "query/dense_starts.h"
#include "query/dest_counts.h"
#include "query/hop_label.h"
#include "query/match_project.h"
#include "query/match_return.h"
#include "query/match_strategy.h"

namespace tolvane::inline query {

namespace {

// The number a typed column holds for metadata id i, as the value its
// EdgeColumn::at gives (none for a boolean); false when the column leaves
// the value to the metadata (no row, no value, not finite).
bool column_number(const EdgeColumn& c, uint32_t i, std::optional<ExactNumber>& out) {
  if (i >= c.values.size()) return false;
  const double v = c.values[i];
  if (!std::isfinite(v)) return false;
  if (c.is_bool) {
    out = std::nullopt;
  } else {
    out = NumberFold::whole_or_double(v);
  }
  return true;
}

// The dense numbers of the starts, as stored_dense_numbers gives them. A
// collection's members that are many and in dense order (as nodes stored
// in one run are) are found by one pass over the per-node collection
// numbers, each checked against its start, without a node-map lookup each;
// any other run of starts is looked up.
std::vector<uint32_t> start_numbers(const CoreDB& db, const DenseGraph& g,
                                    const MatchStart& start, std::span<const uint64_t> starts) {
  if (start.kind == MatchStart::Kind::Collection && !starts.empty() &&
      starts.size() >= g.limit() / 16) {
    const uint32_t want = g.collection_number(start.id);
    std::vector<uint32_t> out;
    out.reserve(starts.size());
    size_t i = 0;
    for (uint32_t d = 0; d < g.limit(); ++d) {
      if (!g.present(d) || g.collection(d) != want) continue;
      if (i == starts.size() || g.id(d) != starts[i]) break;
      out.push_back(d);
      ++i;
    }
    if (out.size() == starts.size()) return out;
  }
  return stored_dense_numbers(db, starts);
}

// The clock of a COUNT(*) row: read only for a NOW() item.
int64_t count_clock(const MatchAggStmt& st) {
  const bool clock = std::any_of(st.returns.begin(), st.returns.end(), [](const auto& r) {
    return is_now_item(r.first);
  });
  return clock ? match_now_seconds() : 0;
}

}  // namespace

ShortcutRows count_star_path(const CoreDB& db, const MatchAggStmt& st,
                             std::span<const uint64_t> starts, MatchBudget& budget) {
  std::vector<Json> out;
  if (st.limit && *st.limit == 0) return out;
  auto counted = count_all_paths(db, starts, st.hops, budget);
  if (!counted.ok()) return counted.error();
  out.push_back(count_row(st.returns, counted.value(), count_clock(st)));
  return out;
}

Result<TextRows> count_star_texts(const CoreDB& db, const MatchAggStmt& st,
                                  std::span<const uint64_t> starts, MatchBudget& budget) {
  TextRows out;
  if (st.limit && *st.limit == 0) return out;
  auto counted = count_all_paths(db, starts, st.hops, budget);
  if (!counted.ok()) return counted.error();
  out.text = count_row_text(st.returns, counted.value(), count_clock(st));
  out.end_row();
  return out;
}

ShortcutRows stream_edge_agg(const CoreDB& db, const MatchAggStmt& st,
                             std::span<const uint64_t> starts, MatchBudget&) {
  const HopSpec& h = st.hops.front();
  const std::string& edge_var = *h.edge_var;
  std::vector<std::pair<std::string, std::string>> leaves;
  for (const auto& [item, alias] : st.returns) {
    if (is_math_aggregate(item)) collect_fields(item.expr, leaves);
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
  // in `fields`), and items over the same field share one fold of it; any
  // other expression is computed from the bindings.
  std::vector<std::optional<size_t>> lone(n_items);
  std::vector<NumberFold> field_folds(fields.size());
  std::vector<size_t> folded_fields;
  for (size_t i = 0; i < n_items; ++i) {
    const MathExpr& e = st.returns[i].first.expr;
    if (!is_math_aggregate(st.returns[i].first) || e.kind != MathKind::Field) continue;
    lone[i] = size_t(std::lower_bound(fields.begin(), fields.end(), e.field) - fields.begin());
    folded_fields.push_back(*lone[i]);
  }
  std::vector<size_t> computed;  // the items computed from the bindings
  for (size_t i = 0; i < n_items; ++i) {
    if (is_math_aggregate(st.returns[i].first) && !lone[i]) computed.push_back(i);
  }
  std::sort(folded_fields.begin(), folded_fields.end());
  folded_fields.erase(std::unique(folded_fields.begin(), folded_fields.end()),
                      folded_fields.end());
  uint64_t n = 0;
  std::vector<std::pair<std::string, double>> bindings;
  bindings.reserve(fields.size());
  for (const std::string& f : fields) bindings.emplace_back(f, 0.0);
  std::vector<std::optional<ExactNumber>> values(fields.size());

  const DenseGraph& g = db.dense_graph();
  const HopLabel label(g, h);
  // A field's member of the edge's metadata, for an edge whose typed
  // column leaves it there; numbers only.
  auto meta_number = [&](const std::optional<Json>& meta, size_t f) -> std::optional<ExactNumber> {
    const Json* m = meta && meta->is_object() ? meta->get(fields[f]) : nullptr;
    return m && m->is_number() ? std::optional(ExactNumber::of(*m)) : std::nullopt;
  };
  auto read_meta = [&](const DenseGraph::Step& step) {
    return store.edge_meta(Edge{g.id(step.node), step.type, step.meta_id});
  };
  // Computed items: each edge's fields are read in turn into the bindings
  // (numbers only, anything else 0.0), then every item folded.
  auto fold_edge = [&](const DenseGraph::Step& step) {
    if (!fields.empty()) {
      // A typed column's value, else the metadata member (as the edge's
      // attribute object has them).
      const std::vector<const EdgeColumn*>& cols = columns_of(step.type);
      std::optional<Json> meta;
      bool meta_read = false;
      for (size_t f = 0; f < fields.size(); ++f) {
        std::optional<ExactNumber>& num = values[f];
        if (step.meta_id < 0 || !cols[f] || !column_number(*cols[f], uint32_t(step.meta_id), num)) {
          if (!meta_read) {
            meta = read_meta(step);
            meta_read = true;
          }
          num = meta_number(meta, f);
        }
        bindings[f].second = num ? num->to_double() : 0.0;
      }
    }
    for (size_t f : folded_fields) {
      if (values[f]) field_folds[f].add(*values[f]);
    }
    for (size_t i : computed) {
      folds[i].add(
          ExactNumber::of_double(eval_edge_math(st.returns[i].first.expr, edge_var, bindings)));
    }
  };
  // The edges are gathered a batch at a time and folded in order; while one
  // is folded, the column values a few edges on are asked of the memory
  // (metadata ids are scattered over the columns).
  constexpr size_t kBatch = 1024, kAhead = 16;
  std::vector<DenseGraph::Step> batch;
  batch.reserve(kBatch);
  auto prefetch_value = [&](const DenseGraph::Step& ahead, size_t f) {
    if (ahead.meta_id < 0) return;
    const EdgeColumn* c = columns_of(ahead.type)[f];
    if (c && size_t(ahead.meta_id) < c->values.size()) {
      __builtin_prefetch(c->values.data() + ahead.meta_id);
    }
  };
  auto fold_batch_by_edge = [&] {
    for (size_t k = 0; k < batch.size(); ++k) {
      if (k + kAhead < batch.size()) {
        for (size_t f = 0; f < fields.size(); ++f) prefetch_value(batch[k + kAhead], f);
      }
      fold_edge(batch[k]);
    }
  };
  // Lone fields only: each field's fold takes the batch in order, the
  // column values as they are stored (no number built per edge).
  auto fold_batch_by_field = [&] {
    for (size_t f : folded_fields) {
      NumberFold& fold = field_folds[f];
      const EdgeColumn* fixed = h.type_hash != 0 ? columns_of(h.type_hash)[f] : nullptr;
      if (fixed && !fixed->is_bool) {
        // Every edge is of the hop's one type (its values were asked of the
        // memory as the batch was gathered): the column's values go into a
        // local copy of the fold, held in registers; an edge without a value
        // there takes the metadata path on the fold itself.
        const double* vals = fixed->values.data();
        const size_t rows = fixed->values.size();
        NumberFold acc = fold;
        for (size_t k = 0; k < batch.size(); ++k) {
          const uint32_t id = uint32_t(batch[k].meta_id);  // none (-1) is past every row
          if (id < rows && std::isfinite(vals[id])) {
            acc.add_whole_or_double(vals[id]);
            continue;
          }
          if (auto num = meta_number(read_meta(batch[k]), f)) {
            fold = acc;
            fold.add(*num);
            acc = fold;
          }
        }
        fold = acc;
        continue;
      }
      for (size_t k = 0; k < batch.size(); ++k) {
        if (k + kAhead < batch.size()) prefetch_value(batch[k + kAhead], f);
        const DenseGraph::Step& step = batch[k];
        const EdgeColumn* c = columns_of(step.type)[f];
        if (step.meta_id >= 0 && c && size_t(step.meta_id) < c->values.size()) {
          const double v = c->values[size_t(step.meta_id)];
          if (std::isfinite(v)) {
            if (!c->is_bool) fold.add_whole_or_double(v);
            continue;
          }
        }
        if (auto num = meta_number(read_meta(step), f)) fold.add(*num);
      }
    }
  };
  auto fold_batch = [&] {
    n += batch.size();
    if (computed.empty()) {
      fold_batch_by_field();
    } else {
      fold_batch_by_edge();
    }
    batch.clear();
  };
  // With one edge type, the typed columns the folds read by field: their
  // values are asked for as each edge is gathered, a batch ahead of use.
  std::vector<std::span<const double>> gathered_columns;
  if (computed.empty() && h.type_hash != 0) {
    for (size_t f : folded_fields) {
      const EdgeColumn* c = columns_of(h.type_hash)[f];
      if (c && !c->is_bool) gathered_columns.emplace_back(c->values);
    }
  }
  // The starts' edge lists are scattered too: each is asked for a few
  // starts ahead, its offsets before that.
  const std::vector<uint32_t> dense = start_numbers(db, g, st.start, starts);
  constexpr size_t kListAhead = 16;
  for (size_t i = 0; i < dense.size(); ++i) {
    if (i + 2 * kListAhead < dense.size()) {
      g.prefetch_offsets(dense[i + 2 * kListAhead], h.backward);
    }
    if (i + kListAhead < dense.size()) g.prefetch_edges(dense[i + kListAhead], h.backward);
    db.for_each_dense_edge(dense[i], h.backward, h.type_hash, [&](const DenseGraph::Step& step) {
      if (step.node == DenseGraph::kNoNode || !label.admits(g, step.node)) return true;
      batch.push_back(step);
      for (std::span<const double> c : gathered_columns) {
        if (uint32_t(step.meta_id) < c.size()) __builtin_prefetch(c.data() + step.meta_id);
      }
      return true;
    });
    if (batch.size() >= kBatch) fold_batch();
  }
  fold_batch();

  const int64_t now = match_now_seconds();
  Json row = Json::object();
  for (size_t i = 0; i < n_items; ++i) {
    const auto& [item, alias] = st.returns[i];
    if (item.is(AggKind::CountStar)) {
      row.set(alias, Json(n));
    } else if (is_constant_item(item)) {
      row.set(alias, constant_item_value(item, now));
    } else {
      row.set(alias, fold_result(item.agg, lone[i] ? field_folds[*lone[i]] : folds[i]));
    }
  }
  std::vector<Json> out;
  out.push_back(std::move(row));
  return out;
}

}  // namespace tolvane::query
