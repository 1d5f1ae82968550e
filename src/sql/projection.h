// Projection items of a plain SELECT: one item of the SELECT list read into a
// FieldOrBm25. Every item but a score travels on as one text: a field name or
// a synthetic item text (sql/synthetic.h) that the result layer decodes per
// row.
#pragma once
#include <string>

#include "plan/step.h"
#include "sql/parser.h"
#include "sql/sql_error.h"

namespace tolvane::inline sql {

struct FieldOrBm25 {
  enum class Kind : uint8_t { Field, Bm25, Score };
  Kind kind = Kind::Field;
  std::string text;   // Field: the item text; Bm25: the field
  std::string query;  // Bm25: the query text
  ScoreExpr expr;     // Score
  std::string alias;  // Score

  static FieldOrBm25 field(std::string t) {
    FieldOrBm25 f;
    f.text = std::move(t);
    return f;
  }
};

// Reads one projection item at the current position, with the AS clause that
// may follow any item, and leaves the position on the token after it.
SqlResult<FieldOrBm25> parse_field_or_bm25(Parser& p);

}  // namespace tolvane::sql
