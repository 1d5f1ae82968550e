// Read-query dispatch: SQL text (and its $n parameters) in, a lazy result
// set out. A plain SELECT is only parsed and compiled here; its steps run when
// the set is collected. The graph forms run at dispatch and the set holds
// their finished rows: a SELECT ... FROM MATCH and a UNION of them
// (query/match_exec.h), a shortest-path select (query/shortest_select.h) and a
// SELECT over several FROM sources (query/multi_from.h). Every error (a parse
// error, or one that refused a graph form while it ran) is returned unchanged.
#pragma once
#include <span>
#include <string_view>
#include <vector>

#include "query/result_set.h"
#include "sql/sql_error.h"
#include "util/json.h"

namespace tolvane::inline exec {

// The query without parameters ($n in a value position is out of range).
sql::SqlResult<Set> read_query(const CoreDB& db, std::string_view sql);
// The query with params bound to $1, $2, ... (moved in: a caller that keeps
// its list passes a copy).
sql::SqlResult<Set> read_query_params(const CoreDB& db, std::string_view sql,
                                      std::vector<Json> params);
// The same with the caller's values read in place (copied only where the
// statement is parsed afresh or keeps them).
sql::SqlResult<Set> read_query_params(const CoreDB& db, std::string_view sql,
                                      std::span<const Json> params);

}  // namespace tolvane::exec
