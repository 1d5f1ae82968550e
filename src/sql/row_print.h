// RowPrint: how the rows of a kept row INSERT print their stored texts
// straight from the form's literals and a call's values, with no document
// built: a list of steps over the constant text between the values.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/reserved_members.h"
#include "util/json.h"

namespace tolvane::inline sql {

struct InsertForm;  // sql/insert_form.h

// How a planned row's stored text is printed: the document's members and
// the reserved ones the write adds, in key order, as a list of steps over
// the constant text (names, separators, the table) between the values.
// Which reserved members a row gets depends on the columns only.
struct RowPrint {
  enum class Op : uint8_t { Text, Value, Slug, Created, Id, Key, Updated };
  struct Step {
    Op op = Op::Text;
    uint32_t at = 0;    // Text: the piece of `text`
    uint32_t size = 0;
    size_t value = 0;   // Value: the column
  };
  std::string text;
  std::vector<Step> steps;
  bool has_created = false, has_updated = false, has_id = false, has_key = false;
  // `_key` is the slug's key and `_id` the slug, and the table holds no
  // '/': the stored keys are the ones the slug implies.
  bool keys_implied = false;
};

// The print of a form's planned rows, none when they do not print (see
// row_print.cc).
std::optional<RowPrint> row_print(const InsertForm& form);

// Appends row `row` of a form that prints: its values at `params`, its
// slug and the reserved members `m` the write gives it.
void print_row(const InsertForm& form, size_t row, const Json* params, std::string_view slug,
               const ReservedMembers& m, std::string& out);

}  // namespace tolvane::sql
