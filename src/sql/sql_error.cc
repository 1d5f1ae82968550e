// SqlError constructors and display texts.
#include "sql/sql_error.h"

namespace tolvane::inline sql {

namespace {

// Every constructor starts here: a SqlError with only its kind set, every string empty and n1, n2
// zero, so message() reads only the fields that kind fills.
SqlError make(SqlErrorKind k) {
  SqlError e;
  e.kind = k;
  return e;
}

// Serves the kinds whose whole payload is one string in text; message() then wraps it by kind,
// e.g. InvalidNumber with text 1e displays as invalid number: `1e`.
SqlError with_text(SqlErrorKind k, std::string text) {
  SqlError e = make(k);
  e.text = std::move(text);
  return e;
}

}  // namespace

// got is shown between backquotes after the expected text, so expected_token("TABLE", "x")
// displays as expected TABLE, got `x`; callers format got themselves, as parse_show does with
// tok_debug.
SqlError SqlError::expected_token(std::string expected, std::string got) {
  SqlError e = make(SqlErrorKind::ExpectedToken);
  e.expected = std::move(expected);
  e.got = std::move(got);
  return e;
}

// Carries no got: the input ended where a token was expected, so only what was wanted is kept.
SqlError SqlError::unexpected_end(std::string expected) {
  SqlError e = make(SqlErrorKind::UnexpectedEnd);
  e.expected = std::move(expected);
  return e;
}

SqlError SqlError::invalid_number(std::string text) {
  return with_text(SqlErrorKind::InvalidNumber, std::move(text));
}

SqlError SqlError::missing_field(std::string field) {
  return with_text(SqlErrorKind::MissingField, std::move(field));
}

// n1 holds the field count and n2 the value count; with 3 fields and 2 values the message reads
// field count (3) does not match value count (2).
SqlError SqlError::field_count_mismatch(uint64_t fields, uint64_t values) {
  SqlError e = make(SqlErrorKind::FieldCountMismatch);
  e.n1 = fields;
  e.n2 = values;
  return e;
}

SqlError SqlError::invalid_value(std::string text) {
  return with_text(SqlErrorKind::InvalidValue, std::move(text));
}

SqlError SqlError::index_not_built(std::string method, std::string collection,
                                   std::string field) {
  SqlError e = make(SqlErrorKind::IndexNotBuilt);
  e.method = std::move(method);
  e.collection = std::move(collection);
  e.field = std::move(field);
  return e;
}

// reason is set into the message between the field and the hint.
SqlError SqlError::index_build_failed(std::string method, std::string collection,
                                      std::string field, std::string reason) {
  SqlError e = make(SqlErrorKind::IndexBuildFailed);
  e.method = std::move(method);
  e.collection = std::move(collection);
  e.field = std::move(field);
  e.reason = std::move(reason);
  return e;
}

SqlError SqlError::not_in_group_by(std::string column) {
  return with_text(SqlErrorKind::NotInGroupBy, std::move(column));
}

// index is the number written after $ and count how many parameters were given, so $3 with two
// values reads parameter $3 out of range (only 2 parameter(s) provided).
SqlError SqlError::param_out_of_range(uint64_t index, uint64_t count) {
  SqlError e = make(SqlErrorKind::ParamOutOfRange);
  e.n1 = index;
  e.n2 = count;
  return e;
}

SqlError SqlError::param_type(uint64_t index, std::string expected_kind) {
  SqlError e = make(SqlErrorKind::ParamType);
  e.n1 = index;
  e.expected = std::move(expected_kind);
  return e;
}

SqlError SqlError::transaction_error(std::string text) {
  return with_text(SqlErrorKind::TransactionError, std::move(text));
}

// Unlike every other kind, message() shows this text with nothing added.
SqlError SqlError::execution(std::string text) {
  return with_text(SqlErrorKind::Execution, std::move(text));
}

// Builds the display text by kind from the fields that kind fills; the two index kinds add a
// second, indented line naming the REINDEX statement to run.
std::string SqlError::message() const {
  switch (kind) {
    case SqlErrorKind::ExpectedToken:
      return "expected " + expected + ", got `" + got + "`";
    case SqlErrorKind::UnexpectedEnd:
      return "unexpected end of input, expected " + expected;
    case SqlErrorKind::InvalidNumber:
      return "invalid number: `" + text + "`";
    case SqlErrorKind::MissingField:
      return "INSERT requires a `" + text + "` field";
    case SqlErrorKind::FieldCountMismatch:
      return "field count (" + std::to_string(n1) + ") does not match value count (" +
             std::to_string(n2) + ")";
    case SqlErrorKind::InvalidValue:
      return "invalid value: " + text;
    case SqlErrorKind::IndexNotBuilt:
      // For method m, collection c and field f this reads m index on c.f is declared but not
      // built, then a hint line with REINDEX ON c USING m (f).
      return method + " index on " + collection + "." + field +
             " is declared but not built.\n  Hint: REINDEX ON " + collection + " USING " +
             method + " (" + field + ")";
    case SqlErrorKind::IndexBuildFailed:
      return "cannot build " + method + " index on " + collection + "." + field + ": " +
             reason + ".\n  Hint: once data is ready, run: REINDEX ON " + collection +
             " USING " + method + " (" + field + ")";
    case SqlErrorKind::NotInGroupBy:
      return "column \"" + text +
             "\" must appear in the GROUP BY clause or be used in an aggregate function";
    case SqlErrorKind::ParamOutOfRange:
      return "parameter $" + std::to_string(n1) + " out of range (only " +
             std::to_string(n2) + " parameter(s) provided)";
    case SqlErrorKind::ParamType:
      return "parameter $" + std::to_string(n1) + ": expected " + expected;
    case SqlErrorKind::TransactionError:
      return "transaction error: " + text;
    case SqlErrorKind::Execution:
      return text;
  }
  // Reached only when kind holds a value outside the enumeration, since every listed case returns;
  // text is then shown as it is.
  return text;
}

// The enumerator's own name for each kind, spelled as in the enum; a value outside the enumeration
// gives a question mark.
const char* sql_error_kind_name(SqlErrorKind k) {
  switch (k) {
    case SqlErrorKind::ExpectedToken: return "ExpectedToken";
    case SqlErrorKind::UnexpectedEnd: return "UnexpectedEnd";
    case SqlErrorKind::InvalidNumber: return "InvalidNumber";
    case SqlErrorKind::MissingField: return "MissingField";
    case SqlErrorKind::FieldCountMismatch: return "FieldCountMismatch";
    case SqlErrorKind::InvalidValue: return "InvalidValue";
    case SqlErrorKind::IndexNotBuilt: return "IndexNotBuilt";
    case SqlErrorKind::IndexBuildFailed: return "IndexBuildFailed";
    case SqlErrorKind::NotInGroupBy: return "NotInGroupBy";
    case SqlErrorKind::ParamOutOfRange: return "ParamOutOfRange";
    case SqlErrorKind::ParamType: return "ParamType";
    case SqlErrorKind::TransactionError: return "TransactionError";
    case SqlErrorKind::Execution: return "Execution";
  }
  return "?";
}

}  // namespace tolvane::sql
