// The kept row INSERT's own work: its size, its rows by the plan, and the
// statement bound with a call's values.
#include "sql/insert_form.h"

#include <utility>

namespace tolvane::inline sql {

size_t InsertForm::footprint() const {
  size_t n = sizeof(InsertForm) + table.size();
  for (const std::string& c : columns) n += sizeof(c) + c.size();
  for (const std::vector<Source>& row : rows) {
    n += sizeof(row) + row.size() * sizeof(Source);
    for (const Source& s : row) {
      if (!s.is_param && s.literal.is_string()) n += s.literal.str().size();
    }
  }
  if (print) n += print->text.size() + print->steps.size() * sizeof(RowPrint::Step);
  return n;
}

std::optional<CompiledMutation> InsertForm::compile_plain(std::vector<Json>& params) const {
  if (!plans(params)) return std::nullopt;
  if (rows.size() == 1) {
    CompiledMutation::InsertRow one{table, {}};
    plain_row(rows.front(), params, one.row);
    return CompiledMutation{std::move(one)};
  }
  CompiledMutation::InsertRows out;
  out.table = table;
  // Each row is made where it stays.
  out.rows.resize(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) plain_row(rows[i], params, out.rows[i]);
  return CompiledMutation{std::move(out)};
}

void InsertForm::plain_row(const std::vector<Source>& row, std::span<Json> params,
                           CompiledRow& out) const {
  if (plan->key) {
    const std::string& key = value_of(row[*plan->key], params).str();
    out.slug.reserve(table.size() + 1 + key.size());
    out.slug.append(table).push_back('/');
    out.slug += key;
  }
  // The plan's members are those of a compiled document: in key order,
  // each once, so the object takes them as they come.
  out.doc = Json::object();
  JsonObject& members = out.doc.obj();
  members.reserve(plan->members.size());
  for (const RowPlan::Member& m : plan->members) {
    switch (m.from) {
      case RowPlan::From::Table: members.emplace_back(m.name, table); break;
      case RowPlan::From::Slug: members.emplace_back(m.name, out.slug); break;
      case RowPlan::From::Value: members.emplace_back(m.name, take(row[m.value], params)); break;
    }
  }
}

InsertStmt InsertForm::bind(std::vector<Json>& params) const {
  InsertStmt stmt;
  stmt.table = table;
  stmt.columns = columns;
  stmt.rows.reserve(rows.size());
  for (const std::vector<Source>& row : rows) {
    std::vector<Json>& values = stmt.rows.emplace_back();
    values.reserve(row.size());
    for (const Source& s : row) {
      if (!s.is_param) {
        values.push_back(s.literal);
      } else if (s.shared) {
        values.push_back(params[s.param]);
      } else {
        values.push_back(std::move(params[s.param]));
      }
    }
  }
  return stmt;
}

}  // namespace tolvane::sql
