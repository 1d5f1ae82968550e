// Field expressions: the evaluation of a typed item (plan/item.h) against
// one row. An item is what a select item, a field test or a sort key reads:
// a member, a JSON path, a scalar function, CASE, a literal or a geometry
// item. Everything here is pure and never fails: an item that cannot be
// computed gives no value, which stays distinct from JSON null.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace tolvane::inline plan {
struct Item;
struct PlainCase;
}

namespace tolvane::inline scalar {

// An item made ready once, to be evaluated against many rows: a query
// compiles each item it evaluates per row (filter fields, projected items,
// sort keys) before its loop, so no row re-reads the item or copies a CASE
// record.
class FieldExpr {
 public:
  // What the item computes, its alias aside: a member its value, a path
  // the value it walks to (as text for ->>), a function its value over the
  // members it names, CASE its branch's value, a literal its value, a
  // geometry item its value; an aggregate, a score and a function without a
  // name give none.
  static FieldExpr of(const Item& item);

  FieldExpr(FieldExpr&&) noexcept;
  FieldExpr& operator=(FieldExpr&&) noexcept;
  ~FieldExpr();

  std::optional<Json> eval(const Json& row) const;
  // Whether the value is the same on every row whatever it holds: a
  // literal.
  bool is_constant() const { return kind_ == Kind::Const; }
  // The value over no rows, as the one row of an aggregate over no rows
  // shows it: a CASE its ELSE value (no WHEN holds of no row), any other
  // item its value on a row that holds no member (a literal its value, a
  // member or path none, a function of members that of missing members).
  std::optional<Json> eval_over_no_rows() const;
  // The value without a copy where one is in row: a pointer into row, or
  // into `scratch` when the value is computed; nullptr when there is none.
  const Json* eval_ref(const Json& row, std::optional<Json>& scratch) const;
  // The top-level member that alone decides the value of a key or a JSON
  // path (so a row holding only that member gives the same value); none for
  // computed items.
  std::optional<std::string_view> base_member() const;
  // Appends the top-level members whose values alone decide the value (so,
  // for an object row, an object holding only those members of it gives the
  // same value); false, with nothing appended, when the whole row is needed.
  bool members(std::vector<std::string>& out) const;
  // The keys a plain key or a JSON path walks down from the row (one for a
  // plain key), with as_text set for a path read as text (->>); none for
  // computed items.
  std::optional<std::span<const std::string>> walk(bool& as_text) const;

 private:
  enum class Kind : uint8_t { None, Const, Key, Path, Case, Func, Centroid, AsGeoJson };
  struct FuncArg {
    bool field = false;  // a member of the row (null when missing), else the literal
    std::string name;
    Json literal;
  };
  FieldExpr() = default;
  static FieldExpr of_function(const Item& item);

  Kind kind_ = Kind::None;
  bool as_text_ = false;            // Path: the value as text (->>)
  int millis_arg_ = -1;             // Func
  std::string key_;                 // Key, AsGeoJson: the member; Func: the upper-cased name
  std::vector<std::string> keys_;   // Path
  std::vector<FuncArg> args_;       // Func
  Json value_;                      // Const
  std::unique_ptr<PlainCase> case_; // Case
};

// True when the name is a plain payload field: it contains none of "__",
// "->", "*", "(" and ")". The empty name is simple.
bool is_simple_field(std::string_view name);

// The value as whole seconds since 1970-01-01T00:00:00Z: integers as they are
// (saturating), floats truncated toward zero (saturating, NaN 0), texts read as
// RFC 3339, "%Y-%m-%dT%H:%M:%S", "%Y-%m-%dT%H:%M", "%Y-%m-%d %H:%M:%S" (UTC) or
// a 10-byte Y-M-D date whose month and day roll over. Anything else: none.
std::optional<int64_t> field_as_epoch(const Json& value);

// field_as_epoch for the value of the member named field: the members
// "_created_unix" and "_updated_unix" hold milliseconds, so their numbers are
// divided by 1000 (rounding toward the earlier second); every other field
// reads as field_as_epoch does.
std::optional<int64_t> field_as_epoch_of(std::string_view field, const Json& value);

// True for the reserved timestamp members that hold milliseconds.
bool is_millis_field(std::string_view field);

}  // namespace tolvane::scalar
