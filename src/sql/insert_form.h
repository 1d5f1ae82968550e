// InsertForm: a row INSERT as the statement cache keeps it, and the plan
// by which it makes each call's rows without the compile.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sql/compiled_mutation.h"
#include "sql/insert_parse.h"
#include "sql/row_print.h"
#include "util/json.h"

namespace tolvane::inline sql {

// A row INSERT kept as parsed: its table, its columns and each value of its
// rows, a literal or the parameter it copies. Compiling reads the values
// themselves (a `_key` makes the slug, a string that spells JSON is parsed,
// a number array becomes a vector), so each call compiles its own values,
// as a fresh parse does: by the plan of where each value lands when every
// value is plain, else through the compile itself.
struct InsertForm {
  struct Source {
    Json literal;
    size_t param = 0;
    bool is_param = false;
    bool shared = false;  // the parameter stands in more than one place: copied
  };
  // How a row's document is made when no value needs a look (plain_value):
  // each member, in key order, is the table, the slug or a value of the row;
  // the slug is made from the first `_key` column's value. It depends on the
  // columns only, so one plan serves every row: the members are those a
  // compiled row has (compile_insert_row), `_collection`, `_id` when a
  // `_key` column makes the slug, then each column, a later member of a
  // name replacing an earlier one, in the order a JSON object keeps them.
  struct RowPlan {
    enum class From : uint8_t { Table, Slug, Value };
    struct Member {
      std::string name;
      From from = From::Value;
      size_t value = 0;
    };
    std::vector<Member> members;
    std::optional<size_t> key;
  };

  std::string table;
  std::vector<std::string> columns;
  std::vector<std::vector<Source>> rows;
  std::optional<RowPlan> plan;
  std::optional<RowPrint> print;  // with a plan whose rows print

  static const Json& value_of(const Source& s, std::span<const Json> params) {
    return s.is_param ? params[s.param] : s.literal;
  }
  static Json take(const Source& s, std::span<Json> params) {
    if (!s.is_param) return s.literal;
    if (s.shared) return params[s.param];
    return std::move(params[s.param]);
  }

  // Whether the plan makes the rows with these values: there is one, every
  // value is plain and every key a string.
  bool plans(const std::vector<Json>& params) const {
    if (!plan) return false;
    for (const std::vector<Source>& row : rows) {
      for (const Source& s : row) {
        if (s.is_param && !plain_value(params[s.param])) return false;
      }
      if (plan->key && !value_of(row[*plan->key], params).is_string()) return false;
    }
    return true;
  }

  // Whether the plan makes the rows with these values and they print.
  bool prints(const std::vector<Json>& params) const { return print && plans(params); }

  // A value the compile takes as it is: not an array or object (a vector,
  // or members), not a string that spells one.
  static bool plain_value(const Json& v) {
    if (v.is_array() || v.is_object()) return false;
    return !v.is_string() || !looks_like_json(v.str());
  }

  // The bytes the form holds, roughly: what a cache of forms counts.
  size_t footprint() const;

  // The compiled INSERT by the plan, when plans(params); none otherwise
  // (params untouched).
  std::optional<CompiledMutation> compile_plain(std::vector<Json>& params) const;

  // One row by the plan into `out` (a fresh row); its values checked plain,
  // its key a string.
  void plain_row(const std::vector<Source>& row, std::span<Json> params,
                 CompiledRow& out) const;

  // The statement with these values (taken, or copied where shared).
  InsertStmt bind(std::vector<Json>& params) const;

  // The form of a parse: each value a slot of stmt names is that
  // parameter, every other value a literal (copied). Its plan is made from
  // its table and columns when every row has a value per column and every
  // literal is plain.
  static InsertForm of(const InsertStmt& stmt, size_t param_count);
};

}  // namespace tolvane::sql
