// Read-query dispatch.
#include "exec/dispatch.h"

#include <memory>
#include <string>

#include "query/index_requirements.h"
#include "query/match_exec.h"
#include "query/multi_from.h"
#include "query/shortest_select.h"
#include "sql/statement_cache.h"

namespace tolvane::inline exec {

namespace {

// A form the statement cache never keeps (a select over several sources) is
// the caller's own: its members may be moved out.
sql::MatchOrAgg& own(const std::shared_ptr<const sql::MatchOrAgg>& q) {
  return const_cast<sql::MatchOrAgg&>(*q);
}

// The statement's form, parsed or from the cache, run or made ready to run.
sql::SqlResult<Set> dispatch(const CoreDB& db,
                             sql::SqlResult<std::shared_ptr<const sql::MatchOrAgg>> parsed) {
  if (!parsed.ok()) return std::move(parsed.error());
  // Shared with the statement cache: read only.
  const std::shared_ptr<const sql::MatchOrAgg>& q = parsed.value();
  Set set;
  set.db = &db;
  switch (q->kind) {
    case sql::MatchOrAgg::Kind::PlainSelect:
      TV_TRY(query::check_runnable_steps(db, q->steps));
      set.shared_steps = std::shared_ptr<const StepList>(q, &q->steps);
      break;
    // The graph forms run here; their rows (or the error that refused the
    // statement) are final.
    case sql::MatchOrAgg::Kind::MatchAgg: {
      auto rows = query::execute_match_agg_text(db, q->arms.front());
      if (!rows.ok()) return std::move(rows.error());
      set.text_rows = std::move(rows.value());
      break;
    }
    case sql::MatchOrAgg::Kind::MatchAggUnion: {
      auto rows = query::execute_match_agg_union(db, q->arms);
      if (!rows.ok()) return std::move(rows.error());
      set.hits = std::move(rows.value());
      break;
    }
    case sql::MatchOrAgg::Kind::ShortestPath: {
      auto rows = query::execute_shortest_select(db, q->shortest);
      if (!rows.ok()) return std::move(rows.error());
      set.texts = std::move(rows.value());
      break;
    }
    case sql::MatchOrAgg::Kind::MultiFrom: {
      // Never kept by the cache: the form is this call's own.
      auto rows = query::execute_multi_from(db, std::move(own(q).multi));
      if (!rows.ok()) return std::move(rows.error());
      set.hits = std::move(rows.value());
      break;
    }
  }
  return set;
}

}  // namespace

sql::SqlResult<Set> read_query(const CoreDB& db, std::string_view text) {
  return dispatch(db, sql::parse_read_cached(text, std::vector<Json>()));
}

sql::SqlResult<Set> read_query_params(const CoreDB& db, std::string_view text,
                                      std::vector<Json> params) {
  return dispatch(db, sql::parse_read_cached(text, std::move(params)));
}

sql::SqlResult<Set> read_query_params(const CoreDB& db, std::string_view text,
                                      std::span<const Json> params) {
  return dispatch(db, sql::parse_read_cached(text, params));
}

}  // namespace tolvane::exec
