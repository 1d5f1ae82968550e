// PrintedRows: the RowPrinter of kept row INSERTs. Each row's stored text
// is printed straight from its form's literals and its call's values, byte
// for byte the text the bulk upsert prints of the row that statement
// compiles to, with no document built.
#pragma once
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/row_printer.h"
#include "sql/compiled_mutation.h"
#include "sql/statement_cache.h"
#include "util/json.h"

namespace tolvane::inline sql {

// Only rows whose forms print are added (PlannedInsert::prints,
// print_insert_cached); the printer views the forms, values and slugs it is
// given, which must outlive it.
class PrintedRows final : public RowPrinter {
 public:
  // Adds the row of a planned single-row INSERT whose slug ("{table}/{key}",
  // as PlannedInsert::slug makes it) the caller holds already.
  void add(const PlannedInsert& row, std::string_view slug);
  // Adds every row of a form that prints with these values.
  void add(const InsertForm& form, std::span<const Json> params);

  size_t size() const override { return rows_.size(); }
  std::string_view slug(size_t i) const override;
  DocumentFacts facts(size_t i) const override;
  bool keys_implied(size_t i) const override;
  void print(size_t i, const ReservedMembers& m, std::string& out) const override;

 private:
  struct Row {
    const InsertForm* form;
    const Json* params;
    size_t row;                // in the form
    const char* slug_data;     // the caller's; null: in slugs_ from slug_at
    size_t slug_at;
    size_t slug_size;
  };

  std::vector<Row> rows_;
  std::string slugs_;  // the slugs made here
};

// Whether the form prints, with these values, the texts the bulk upsert
// prints of the rows compiled from them (the write's reserved members
// stood in for by made-up ones).
bool prints_compiled(const InsertForm& form, const std::vector<Json>& values,
                     const CompiledMutation& compiled);

}  // namespace tolvane::sql
