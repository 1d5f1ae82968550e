// The check of query vectors against the vectors they are measured with: a
// query vector (VECTOR_NEAR, a vector ordering, a vector score term) whose
// length differs from the dimension of its field's stored vectors refuses
// the query before it runs. A field with no stored vector takes any length.
#pragma once
#include <span>
#include <string_view>

#include "core/core_fwd.h"
#include "plan/step.h"
#include "sql/sql_error.h"

namespace tolvane::inline query {

sql::SqlStatus check_query_vector(const CoreDB& db, std::string_view field,
                                  std::span<const float> query);
// Every vector term of the expression.
sql::SqlStatus check_score_vectors(const CoreDB& db, const ScoreExpr& e);
// Every query vector of the steps, nested steps included.
sql::SqlStatus check_step_vectors(const CoreDB& db, const StepList& steps);

}  // namespace tolvane::query
