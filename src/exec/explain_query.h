// EXPLAIN and EXPLAIN ANALYZE of read queries: one computed row per compiled
// step of a plain SELECT and one summary row per graph form (never running
// either), and with ANALYZE a last row
// {"step":"Actual Results","rows":n,"time_ms":"t.ttt"} after running the query
// once. Both parse with no parameters.
#pragma once
#include <string_view>

#include "core/core_fwd.h"
#include "query/result_set_hit.h"
#include "sql/sql_error.h"

namespace tolvane::inline exec {
}

namespace tolvane::inline exec {

sql::SqlResult<HitList> explain(const CoreDB& db, std::string_view sql);
sql::SqlResult<HitList> explain_analyze(const CoreDB& db, std::string_view sql);

}  // namespace tolvane::exec
