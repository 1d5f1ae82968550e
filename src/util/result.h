// Result<T>: a value or an Error. Every fallible operation returns one; the
// SQL layer's results hold its own error type in the same template.
// StorageFailure: the unrecoverable storage error ("tolvane: ..."), thrown.
#pragma once
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace tolvane::inline util {

enum class ErrorKind { Io, Json, Sql, Msg };

struct Error {
  ErrorKind kind = ErrorKind::Msg;
  std::string text;

  static Error io(std::string t) { return {ErrorKind::Io, std::move(t)}; }
  static Error json(std::string t) { return {ErrorKind::Json, std::move(t)}; }
  static Error sql(std::string t) { return {ErrorKind::Sql, std::move(t)}; }
  static Error msg(std::string t) { return {ErrorKind::Msg, std::move(t)}; }
};

// The E a Result holds as Stored.
template <typename E, typename Stored>
E& result_error(Stored& s) {
  if constexpr (std::is_same_v<E, Stored>) return s;
  else return s.get();
}
template <typename E, typename Stored>
const E& result_error(const Stored& s) {
  if constexpr (std::is_same_v<E, Stored>) return s;
  else return s.get();
}

// A value or an error E, the error held as Stored (E itself, or a box that
// keeps a large error off the stack: Stored::get() gives the E).
template <typename T, typename E = Error, typename Stored = E>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(E err) : v_(std::in_place_index<1>, std::move(err)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }
  const E& error() const { return result_error<E>(std::get<1>(v_)); }
  E& error() { return result_error<E>(std::get<1>(v_)); }

 private:
  std::variant<T, Stored> v_;
};

template <typename E, typename Stored>
class [[nodiscard]] Result<void, E, Stored> {
 public:
  Result() = default;
  Result(E err) : err_(std::move(err)) {}
  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  const E& error() const { return result_error<E>(*err_); }
  E& error() { return result_error<E>(*err_); }

 private:
  std::optional<Stored> err_;
};

using Status = Result<void>;

// Propagate an error from an expression yielding Result<...>.
#define TV_TRY(expr)                                   \
  do {                                                 \
    auto&& tv_try_r_ = (expr);                         \
    if (!tv_try_r_.ok()) return tv_try_r_.error();     \
  } while (0)

// Unrecoverable storage failure; the text starts with "tolvane: ".
class StorageFailure : public std::runtime_error {
 public:
  explicit StorageFailure(const std::string& text) : std::runtime_error(text) {}
};

}  // namespace tolvane::util
