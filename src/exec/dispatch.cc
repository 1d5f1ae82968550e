// Read-query dispatch.
#include "exec/dispatch.h"

#include <string>

#include "query/match_exec.h"
#include "sql/select_parse.h"

namespace tolvane::inline exec {

namespace {

sql::SqlError not_yet(const char* what) {
  return sql::SqlError::invalid_value(std::string(what) + " is not supported by this version");
}

sql::SqlResult<Set> dispatch(const CoreDB& db, std::string_view text, std::vector<Json> params) {
  auto parsed = sql::parse_match_or_agg_inner(text, std::move(params));
  if (!parsed.ok()) return std::move(parsed.error());
  Set set;
  set.db = &db;
  switch (parsed->kind) {
    case sql::MatchOrAgg::Kind::PlainSelect: set.steps = std::move(parsed->steps); break;
    // A MATCH select runs here; its rows (or the error that refused it) are
    // final. The other graph forms parse (so their syntax errors come first)
    // but have no executor yet.
    case sql::MatchOrAgg::Kind::MatchAgg: {
      auto rows = query::execute_match_agg(db, std::move(parsed->arms.front()));
      if (!rows.ok()) return std::move(rows.error());
      set.hits = std::move(rows.value());
      break;
    }
    case sql::MatchOrAgg::Kind::MatchAggUnion:
      return not_yet("UNION of SELECT ... FROM MATCH statements");
    case sql::MatchOrAgg::Kind::ShortestPath: return not_yet("SELECT ... FROM MATCH SHORTEST");
    case sql::MatchOrAgg::Kind::MultiFrom: return not_yet("SELECT over several FROM sources");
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
