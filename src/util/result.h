// Result<T>: a value or an Error. Every fallible operation returns one.
// StorageFailure: the unrecoverable storage error ("tolvane: ..."), thrown.
#pragma once
#include <optional>
#include <stdexcept>
#include <string>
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

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }
  const Error& error() const { return std::get<1>(v_); }
  Error& error() { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error err) : err_(std::move(err)) {}
  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *err_; }
  Error& error() { return *err_; }

 private:
  std::optional<Error> err_;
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
