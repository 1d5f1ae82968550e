// Projection items of a plain SELECT: one item of the SELECT list read into a
// FieldOrBm25, which holds it as a typed plan::Item and, for a score item,
// the score column it gives.
#pragma once
#include <optional>
#include <string>

#include "plan/item.h"
#include "plan/step.h"
#include "sql/parser.h"
#include "sql/sql_error.h"

namespace tolvane::inline sql {

struct FieldOrBm25 {
  enum class Kind : uint8_t { Field, Bm25, Score };
  Kind kind = Kind::Field;
  std::string text;   // Bm25: the field
  std::string query;  // Bm25: the query text
  ScoreExpr expr;     // Score
  std::string alias;  // Score
  Item item;          // the item as a typed record (every kind)
};

// A literal item: a string in single quotes (one in double quotes is a
// quoted name), a number, a parameter, TRUE, FALSE or NULL. Its value is the
// same on every row (an integer literal an integer); without AS its column
// is its text as written ('shop', 7, 2.5, $1, null).
struct LiteralItem {
  Json value;
  std::optional<std::string> column;  // none when AS follows (left unread)
};

// Whether the current token starts a literal item.
bool at_literal(const Parser& p);
// Reads the literal item at the current position (at_literal). Without AS,
// a text as written that can name no column (a reserved prefix, a control
// character) is refused: such a literal needs AS.
SqlResult<LiteralItem> parse_literal_item(Parser& p);

// Reads one projection item at the current position, with the AS clause that
// may follow any item, and leaves the position on the token after it.
SqlResult<FieldOrBm25> parse_field_or_bm25(Parser& p);

}  // namespace tolvane::sql
