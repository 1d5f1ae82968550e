// Read-query dispatch.
#include "exec/dispatch.h"

#include <string>

#include "query/index_requirements.h"
#include "query/match_exec.h"
#include "query/multi_from.h"
#include "query/shortest_select.h"
#include "sql/statement_cache.h"

namespace tolvane::inline exec {

namespace {

sql::SqlResult<Set> dispatch(const CoreDB& db, std::string_view text, std::vector<Json> params) {
  auto parsed = sql::parse_read_cached(text, std::move(params));
  if (!parsed.ok()) return std::move(parsed.error());
  Set set;
  set.db = &db;
  switch (parsed->kind) {
    case sql::MatchOrAgg::Kind::PlainSelect:
      TV_TRY(query::check_runnable_steps(db, parsed->steps));
      set.steps = std::move(parsed->steps);
      break;
    // The graph forms run here; their rows (or the error that refused the
    // statement) are final.
    case sql::MatchOrAgg::Kind::MatchAgg: {
      auto rows = query::execute_match_agg(db, std::move(parsed->arms.front()));
      if (!rows.ok()) return std::move(rows.error());
      set.hits = std::move(rows.value());
      break;
    }
    case sql::MatchOrAgg::Kind::MatchAggUnion: {
      auto rows = query::execute_match_agg_union(db, std::move(parsed->arms));
      if (!rows.ok()) return std::move(rows.error());
      set.hits = std::move(rows.value());
      break;
    }
    case sql::MatchOrAgg::Kind::ShortestPath: {
      auto rows = query::execute_shortest_select(db, std::move(parsed->shortest));
      if (!rows.ok()) return std::move(rows.error());
      set.hits = std::move(rows.value());
      break;
    }
    case sql::MatchOrAgg::Kind::MultiFrom: {
      auto rows = query::execute_multi_from(db, std::move(parsed->multi));
      if (!rows.ok()) return std::move(rows.error());
      set.hits = std::move(rows.value());
      break;
    }
  }
  return set;
}

}  // namespace

sql::SqlResult<Set> read_query(const CoreDB& db, std::string_view text) {
  return dispatch(db, text, {});
}

sql::SqlResult<Set> read_query_params(const CoreDB& db, std::string_view text,
                                      std::vector<Json> params) {
  return dispatch(db, text, std::move(params));
}

}  // namespace tolvane::exec
