// Read-query dispatch.
#include "exec/dispatch.h"

#include "sql/select_parse.h"

namespace tolvane::inline exec {

namespace {

sql::SqlResult<Set> dispatch(const CoreDB& db, std::string_view text, std::vector<Json> params) {
  auto parsed = sql::parse_match_or_agg_inner(text, std::move(params));
  if (!parsed.ok()) return std::move(parsed.error());
  Set set;
  set.db = &db;
  switch (parsed->kind) {
    case sql::MatchOrAgg::Kind::PlainSelect: set.steps = std::move(parsed->steps); break;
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
