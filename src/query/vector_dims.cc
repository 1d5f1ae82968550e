// Query vectors against their fields' dimensions.
#include "query/vector_dims.h"

#include <string>

#include "core/core_db.h"

namespace tolvane::inline query {

// Refuses a query vector whose length differs from its field's stored dimension; for dimension 3,
// a 4-value query fails and a 3-value one passes.
sql::SqlStatus check_query_vector(const CoreDB& db, std::string_view field,
                                  std::span<const float> query) {
  const VectorStore* store = db.vector_store(field);
  // A field without a vector store counts as dimension 0, which the next check accepts with any
  // length.
  const size_t dim = store ? store->dimension() : 0;
  if (dim == 0 || query.size() == dim) return {};
  return sql::SqlError::invalid_value("query vector for field '" + std::string(field) + "' has " +
                                      std::to_string(query.size()) +
                                      " values but the field's dimension is " +
                                      std::to_string(dim));
}

sql::SqlStatus check_score_vectors(const CoreDB& db, const ScoreExpr& e) {
  if (is_vector_score(e.kind)) TV_TRY(check_query_vector(db, e.field, e.vec));
  for (const ScoreExpr& a : e.args) TV_TRY(check_score_vectors(db, a));
  return {};
}

sql::SqlStatus check_step_vectors(const CoreDB& db, const StepList& steps) {
  for (const Step& s : steps) {
    switch (s.kind) {
      case StepKind::VectorNear:
      // These two kinds carry the query vector directly on the step; the score-expression kinds
      // below carry it inside their terms.
      case StepKind::SortByVector: TV_TRY(check_query_vector(db, s.field, s.vec)); break;
      case StepKind::SortByExpr: TV_TRY(check_score_vectors(db, s.expr)); break;
      case StepKind::ScoreProject:
        for (const auto& [expr, alias] : s.projections) TV_TRY(check_score_vectors(db, expr));
        break;
      default: break;
    }
    // Nested steps and every group's step list are checked for each step, whatever its kind.
    TV_TRY(check_step_vectors(db, s.steps));
    for (const StepList& g : s.groups) TV_TRY(check_step_vectors(db, g));
  }
  return {};
}

}  // namespace tolvane::query
