// EXPLAIN and EXPLAIN ANALYZE.
#include "exec/explain_query.h"

#include <chrono>
#include <string>

#include "exec/dispatch.h"
#include "query/explain.h"
#include "query/index_requirements.h"
#include "query/planner.h"
#include "query/result_set_rows.h"
#include "sql/select_parse.h"

namespace tolvane::inline exec {

// Parses with an empty parameter list. Every arm is checked as runnable before the kind is looked
// at, so a graph form the query would refuse never yields a row. A plain SELECT is checked and
// planned, and its rows come from explain_steps. Every other kind gets the one summary row built
// below.
sql::SqlResult<HitList> explain(const CoreDB& db, std::string_view text) {
  auto parsed = sql::parse_match_or_agg_inner(text, {});
  if (!parsed.ok()) return std::move(parsed.error());
  // The graph forms: one summary row each, nothing run. A statement the
  // query would refuse is refused here too.
  for (const plan::MatchAggStmt& arm : parsed->arms) TV_TRY(query::check_runnable_match(db, arm));
  Json row = Json::object();
  switch (parsed->kind) {
    case sql::MatchOrAgg::Kind::PlainSelect:
      // Returns straight from here, so the row object started above is not used for this kind.
      TV_TRY(query::check_runnable_steps(db, parsed->steps));
      return explain_steps(db, parsed->steps, query::plan_select(db, parsed->steps));
    case sql::MatchOrAgg::Kind::MatchAgg: {
      const plan::MatchAggStmt& st = parsed->arms.front();
      row.set("step", Json("MATCH Aggregate"));
      row.set("detail", Json("hops: " + std::to_string(st.hops.size()) +
                             ", returns: " + std::to_string(st.returns.size()) +
                             ", group_by: " +
                             std::to_string(st.group_by ? st.group_by->size() : 0)));
      break;
    }
    case sql::MatchOrAgg::Kind::MatchAggUnion:
      row.set("step", Json("MATCH Aggregate UNION"));
      row.set("detail", Json("arms: " + std::to_string(parsed->arms.size())));
      break;
    case sql::MatchOrAgg::Kind::ShortestPath: row.set("step", Json("Shortest Path")); break;
    case sql::MatchOrAgg::Kind::MultiFrom: row.set("step", Json("Multi-FROM Join")); break;
  }
  HitList rows;
  rows.push_back(Hit::computed(std::move(row)));
  return rows;
}

// The clock covers parsing, running and collecting the whole result. It does not cover the explain
// rows built afterwards. A query that fails to run returns its own error before anything is
// explained.
sql::SqlResult<HitList> explain_analyze(const CoreDB& db, std::string_view text) {
  const auto start = std::chrono::steady_clock::now();
  auto set = read_query(db, text);
  if (!set.ok()) return std::move(set.error());
  // The set is materialized only so its rows can be counted.
  const size_t count = Set::collect(std::move(set.value())).size();
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  // The text is parsed a second time here. An explain error is returned even though the query has
  // already run.
  auto rows = explain(db, text);
  if (!rows.ok()) return rows;
  Json last = Json::object();
  last.set("step", Json("Actual Results"));
  last.set("rows", Json(uint64_t(count)));
  // The elapsed seconds are scaled to milliseconds before formatting, so 0.0125 s is passed as
  // 12.5.
  last.set("time_ms", Json(format_millis3(elapsed.count() * 1000.0)));
  rows->push_back(Hit::computed(std::move(last)));
  return rows;
}

}  // namespace tolvane::exec
