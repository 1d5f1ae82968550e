// SELECT ... FROM MATCH: the driver around the executor (DISTINCT, ordering
// by a column or a score, LIMIT, hidden columns) and UNION of such selects.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "query/match_exec.h"
#include "query/row_key_set.h"
#include "query/match_finalize.h"
#include "query/match_strategy.h"
#include "query/score.h"
#include "query/index_requirements.h"

namespace tolvane::inline query {

namespace {

// The executor's failures (the work budget, a count past 2^64-1) keep their
// own text.
sql::SqlError execution_error(const Error& e) { return sql::SqlError::execution(e.text); }

// Appends the size of `s` and then `s`.
void append_sized(std::string& out, std::string_view s) {
  const uint64_t n = s.size();
  out.append(reinterpret_cast<const char*>(&n), sizeof n);
  out.append(s);
}

// The DISTINCT key of a row: two rows have equal keys exactly when their
// compact JSON without the columns whose names begin with "__" is equal. A
// row whose other columns all hold strings is keyed by its names and strings
// as they are, each after its size, behind a NUL byte (which begins no JSON
// text, and a row holding anything else there prints differently); any other
// row by that JSON.
void append_distinct_row_key(std::string& out, const Json& row) {
  if (!row.is_object()) {
    row.dump_to(out);
    return;
  }
  const JsonObject& members = row.obj();
  if (std::all_of(members.begin(), members.end(), [](const JsonMember& m) {
        return is_hidden_column(m.first) || m.second.is_string();
      })) {
    out.push_back('\0');
    for (const JsonMember& m : members) {
      if (is_hidden_column(m.first)) continue;
      append_sized(out, m.first);
      append_sized(out, m.second.str());
    }
    return;
  }
  const bool hidden = std::any_of(members.begin(), members.end(),
                                  [](const JsonMember& m) { return is_hidden_column(m.first); });
  if (!hidden) {
    row.dump_to(out);
    return;
  }
  JsonObject shown;
  shown.reserve(members.size());
  for (const JsonMember& m : members) {
    if (!is_hidden_column(m.first)) shown.push_back(m);
  }
  Json::object(std::move(shown)).dump_to(out);
}

// Keeps the first of every distinct row text.
void keep_distinct(TextRows& t) {
  if (t.size() < 2) return;
  RowKeySet seen(t.size());
  TextRows kept;
  for (size_t i = 0; i < t.size(); ++i) {
    const size_t from = seen.text().size();
    seen.text().append(t[i]);
    if (seen.insert_tail(from)) kept.ends.push_back(seen.text().size());
  }
  kept.text = std::move(seen.text());
  t = std::move(kept);
}

// Keeps the first row of every distinct key, row nodes alongside; a row
// given as text is its own key (text rows hold no hidden column).
void keep_distinct(MatchRows& r) {
  if (r.distinct) return;
  if (r.text) {
    keep_distinct(r.texts);
    return;
  }
  RowKeySet seen(r.rows.size());
  size_t w = 0;
  for (size_t i = 0; i < r.rows.size(); ++i) {
    const size_t from = seen.text().size();
    append_distinct_row_key(seen.text(), r.rows[i]);
    if (!seen.insert_tail(from)) continue;
    if (w != i) {
      r.rows[w] = std::move(r.rows[i]);
      if (!r.row_nodes.empty()) r.row_nodes[w] = r.row_nodes[i];
    }
    ++w;
  }
  r.rows.resize(w);
  if (!r.row_nodes.empty()) r.row_nodes.resize(w);
}

// Sorts rows stably by the score of each row's node; NaN and missing scores
// go last in both directions.
void sort_by_score(const CoreDB& db, MatchRows& r, const ScoreExpr& expr, bool ascending) {
  Bm25Keys bm25_keys;
  VectorKeys vector_keys;
  gather_bm25_keys(expr, bm25_keys);
  gather_vector_keys(expr, vector_keys);
  ScoreMaps maps = build_score_maps(db, bm25_keys, vector_keys);
  const bool reads = score_reads_document(expr);
  const Json none;
  std::vector<std::optional<double>> score(r.rows.size());
  for (size_t i = 0; i < r.rows.size(); ++i) {
    const uint64_t id = i < r.row_nodes.size() ? r.row_nodes[i] : 0;
    if (!reads || id == 0) {
      score[i] = eval_score(expr, id, none, db, maps.bm25, maps.vectors, &maps.search);
      continue;
    }
    auto payload = db.get_payload(id);
    const Json p = payload ? std::move(*payload) : Json();
    score[i] = eval_score(expr, id, p, db, maps.bm25, maps.vectors, &maps.search);
  }
  std::vector<uint32_t> order(r.rows.size());
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    return score_before(score[a], score[b], ascending);
  });
  std::vector<Json> sorted;
  sorted.reserve(order.size());
  for (uint32_t i : order) sorted.push_back(std::move(r.rows[i]));
  r.rows = std::move(sorted);
  r.row_nodes.clear();
}

HitList to_hits(std::vector<Json> rows) {
  HitList hits;
  hits.reserve(rows.size());
  for (Json& row : rows) hits.push_back(Hit::computed(std::move(row)));
  return hits;
}

// The finished rows of a statement that check_runnable_match accepted, by
// the route its plan names; as text (MatchRows::text) only where the plan
// lets the executor write them.
sql::SqlResult<MatchRows> run_checked(const CoreDB& db, const MatchAggStmt& stmt,
                                      MatchBudget& budget, PlanOptions popts, bool text_rows) {
  const PlannedMatch& planned = plan_match(stmt, popts, text_rows);
  const MatchPlan& plan = planned.plan;
  const std::optional<uint64_t> limit = stmt.limit;
  auto cut = [&](MatchRows& r) {
    if (!limit) return;
    if (r.rows.size() > *limit) r.rows.resize(size_t(*limit));
    r.texts.truncate(size_t(*limit));
  };
  MatchExecOptions opts;
  switch (plan.finish) {
    case MatchFinish::Plain: {
      // The executor's rows, its own LIMIT included.
      auto rows = execute_match_agg_inner(db, stmt, planned, opts, budget);
      if (!rows.ok()) return execution_error(rows.error());
      cut(rows.value());
      return std::move(rows.value());
    }
    case MatchFinish::DistinctOnly: {
      auto ran = execute_match_agg_inner(db, stmt, planned, opts, budget);
      if (!ran.ok()) return execution_error(ran.error());
      keep_distinct(ran.value());
      return std::move(ran.value());
    }
    case MatchFinish::Reorder: break;
  }
  // The executor runs the statement without the driver's work; ORDER BY
  // reads a returned column, or v.f through a hidden column.
  MatchAggStmt st;
  auto ordered = reorder_run(stmt, st);
  if (!ordered.ok()) return sql::SqlError::execution(ordered.error().text);
  const std::optional<OrderColumn>& order = ordered.value();
  const std::optional<std::pair<ScoreExpr, bool>>& score = stmt.score_order;
  if (plan.row_nodes) {
    opts.want_row_nodes = true;
    opts.row_node_var = st.score_var;
  }
  auto ran = execute_match_agg_inner(db, st, planned, opts, budget);
  if (!ran.ok()) return execution_error(ran.error());
  MatchRows& r = ran.value();

  if (stmt.distinct) keep_distinct(r);
  if (score) {
    sort_by_score(db, r, score->first, score->second);
    if (limit && r.rows.size() > *limit) r.rows.resize(size_t(*limit));
    if (order && order->hidden) {
      for (Json& row : r.rows) {
        if (row.is_object()) row.erase(order->column);
      }
    }
  } else if (order) {
    order_rows(r.rows, *order, limit);  // sorts, cuts and drops the hidden column
  } else {
    cut(r);
  }
  return std::move(r);
}

// The rows of run_checked as computed hits.
sql::SqlResult<HitList> checked_hits(const CoreDB& db, const MatchAggStmt& stmt,
                                     MatchBudget& budget, PlanOptions popts) {
  auto ran = run_checked(db, stmt, budget, popts, false);
  if (!ran.ok()) return std::move(ran.error());
  return to_hits(std::move(ran.value().rows));
}

}  // namespace

sql::SqlResult<HitList> execute_match_agg(const CoreDB& db, const MatchAggStmt& st) {
  MatchBudget budget;
  return execute_match_agg(db, st, budget);
}

sql::SqlResult<HitList> execute_match_agg(const CoreDB& db, const MatchAggStmt& st,
                                          MatchBudget& budget) {
  return execute_match_agg(db, st, budget, PlanOptions{});
}

sql::SqlResult<HitList> execute_match_agg(const CoreDB& db, const MatchAggStmt& st,
                                          MatchBudget& budget, PlanOptions opts) {
  TV_TRY(check_runnable_match(db, st));
  return checked_hits(db, st, budget, opts);
}

sql::SqlResult<TextRows> execute_match_agg_text(const CoreDB& db, const MatchAggStmt& st) {
  MatchBudget budget;
  return execute_match_agg_text(db, st, budget);
}

sql::SqlResult<TextRows> execute_match_agg_text(const CoreDB& db, const MatchAggStmt& st,
                                                MatchBudget& budget) {
  TV_TRY(check_runnable_match(db, st));
  auto ran = run_checked(db, st, budget, PlanOptions{}, true);
  if (!ran.ok()) return std::move(ran.error());
  MatchRows& r = ran.value();
  if (r.text) return std::move(r.texts);
  TextRows out;
  out.ends.reserve(r.rows.size());
  for (const Json& row : r.rows) {
    row.dump_to(out.text);
    out.end_row();
  }
  return out;
}

sql::SqlResult<HitList> execute_match_agg_union(const CoreDB& db,
                                                const std::vector<MatchAggStmt>& arms) {
  // Every arm is checked before any runs.
  for (const MatchAggStmt& arm : arms) TV_TRY(check_runnable_match(db, arm));
  HitList out;
  absl::flat_hash_set<std::string> seen;
  std::string key;
  MatchBudget budget;  // one query: its arms share the work budget
  for (const MatchAggStmt& arm : arms) {
    auto hits = checked_hits(db, arm, budget, PlanOptions{});
    if (!hits.ok()) return std::move(hits.error());
    for (Hit& h : hits.value()) {
      key.clear();
      if (h.payload) {
        h.payload->dump_to(key);
      } else {
        key = h.slug;
      }
      if (seen.insert(key).second) out.push_back(std::move(h));
    }
  }
  return out;
}

}  // namespace tolvane::query
