// SqlError: the error of the whole SQL layer (lexer, parsers, binding of $n
// parameters, statement execution), and SqlResult<T>, the value-or-SqlError
// that the SQL parsers return.
//
// The display text (message()) is exactly what the user sees; no prefix is
// ever added. A SqlError converts to any Result<T> as the general Error (kind
// Sql, same text), so TV_TRY on a SqlResult works inside functions returning
// Result<T>.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "util/result.h"

namespace tolvane::inline sql {

enum class SqlErrorKind : uint8_t {
  ExpectedToken,       // expected, got
  UnexpectedEnd,       // expected
  InvalidNumber,       // text
  MissingField,        // text (field name)
  FieldCountMismatch,  // n1 (fields), n2 (values)
  InvalidValue,        // text
  IndexNotBuilt,       // method, collection, field
  IndexBuildFailed,    // method, collection, field, reason
  NotInGroupBy,        // text (column)
  ParamOutOfRange,     // n1 (index), n2 (count)
  ParamType,           // n1 (index), expected (kind)
  TransactionError,    // text
  Execution,           // text: a refusal while a statement runs, shown as it is
};

struct SqlError {
  SqlErrorKind kind = SqlErrorKind::InvalidValue;
  std::string expected;  // ExpectedToken, UnexpectedEnd, ParamType
  std::string got;       // ExpectedToken
  std::string text;      // InvalidNumber, MissingField, InvalidValue, NotInGroupBy,
                         // TransactionError, Execution
  std::string method, collection, field, reason;  // IndexNotBuilt, IndexBuildFailed
  uint64_t n1 = 0, n2 = 0;  // FieldCountMismatch, ParamOutOfRange, ParamType

  static SqlError expected_token(std::string expected, std::string got);
  static SqlError unexpected_end(std::string expected);
  static SqlError invalid_number(std::string text);
  static SqlError missing_field(std::string field);
  static SqlError field_count_mismatch(uint64_t fields, uint64_t values);
  static SqlError invalid_value(std::string text);
  static SqlError index_not_built(std::string method, std::string collection, std::string field);
  static SqlError index_build_failed(std::string method, std::string collection,
                                     std::string field, std::string reason);
  static SqlError not_in_group_by(std::string column);
  static SqlError param_out_of_range(uint64_t index, uint64_t count);
  static SqlError param_type(uint64_t index, std::string expected_kind);
  static SqlError transaction_error(std::string text);
  // A statement that parsed but cannot be answered (e.g. a graph pattern past
  // the work budget); the text is the whole message.
  static SqlError execution(std::string text);

  // The display text, e.g. "expected identifier, got `Kw(Where)`".
  std::string message() const;
  Error to_error() const { return Error::sql(message()); }
  // Lets `return sql_error;` and TV_TRY work in functions returning Result<T>.
  template <typename T>
  operator Result<T>() const {  // NOLINT: implicit on purpose
    return Result<T>(to_error());
  }

  friend bool operator==(const SqlError&, const SqlError&) = default;
};

const char* sql_error_kind_name(SqlErrorKind k);

// A SqlError kept on the heap, so that results stay small on the stack of the
// recursive grammars (errors are rare; the success path never allocates).
// Copies are deep.
class BoxedSqlError {
 public:
  BoxedSqlError(SqlError e) : p_(std::make_unique<SqlError>(std::move(e))) {}
  BoxedSqlError(const BoxedSqlError& o) : p_(std::make_unique<SqlError>(*o.p_)) {}
  BoxedSqlError(BoxedSqlError&&) noexcept = default;
  BoxedSqlError& operator=(const BoxedSqlError& o) {
    if (this != &o) p_ = std::make_unique<SqlError>(*o.p_);
    return *this;
  }
  BoxedSqlError& operator=(BoxedSqlError&&) noexcept = default;
  SqlError& get() { return *p_; }
  const SqlError& get() const { return *p_; }

 private:
  std::unique_ptr<SqlError> p_;
};

// A value or a SqlError (boxed).
template <typename T>
using SqlResult = Result<T, SqlError, BoxedSqlError>;

using SqlStatus = SqlResult<void>;

// Assigns the value of a SqlResult expression to `lhs`, or returns its error.
#define SQL_ASSIGN(lhs, expr)                           \
  auto SQL_CONCAT_(sql_r_, __LINE__) = (expr);          \
  if (!SQL_CONCAT_(sql_r_, __LINE__).ok())              \
    return std::move(SQL_CONCAT_(sql_r_, __LINE__).error()); \
  lhs = std::move(SQL_CONCAT_(sql_r_, __LINE__)).value()
#define SQL_CONCAT_(a, b) SQL_CONCAT2_(a, b)
#define SQL_CONCAT2_(a, b) a##b

}  // namespace tolvane::sql
