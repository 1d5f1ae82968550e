// The kept row INSERT's own work: its form and plan from a parse, its size,
// its rows by the plan, and the statement bound with a call's values.
#include "sql/insert_form.h"

#include <optional>
#include <utility>

namespace tolvane::inline sql {

namespace {

// The plan of a form's rows, when each row has a value per column and each
// literal is plain. The members are ordered and kept as a JSON object keeps
// them: each is made here as a number that says where its value comes from
// (the table, the slug, or column j as j).
std::optional<InsertForm::RowPlan> row_plan(const InsertForm& form) {
  using Plan = InsertForm::RowPlan;
  const size_t width = form.columns.size();
  for (const std::vector<InsertForm::Source>& row : form.rows) {
    if (row.size() != width) return std::nullopt;
    for (const InsertForm::Source& s : row) {
      if (!s.is_param && !InsertForm::plain_value(s.literal)) return std::nullopt;
    }
  }
  Plan plan;
  for (size_t j = 0; j < width; ++j) {
    if (form.columns[j] == "_key") {
      plan.key = j;
      break;
    }
  }
  constexpr double kTable = -1, kSlug = -2;
  JsonObject members;
  members.reserve(width + 2);
  members.emplace_back("_collection", Json(kTable));
  if (plan.key) members.emplace_back("_id", Json(kSlug));
  for (size_t j = 0; j < width; ++j) {
    members.emplace_back(form.columns[j], Json(double(j)));
  }
  const Json doc = Json::object(std::move(members));
  for (const auto& [name, v] : doc.obj()) {
    Plan::Member& m = plan.members.emplace_back();
    m.name = name;
    const double at = v.number();
    if (at == kTable) {
      m.from = Plan::From::Table;
    } else if (at == kSlug) {
      m.from = Plan::From::Slug;
    } else {
      m.value = size_t(at);
    }
  }
  return plan;
}

}  // namespace

InsertForm InsertForm::of(const InsertStmt& stmt, size_t param_count) {
  InsertForm form;
  form.table = stmt.table;
  form.columns = stmt.columns;
  form.rows.resize(stmt.rows.size());
  std::vector<size_t> uses(param_count, 0);
  for (const InsertSlot& s : stmt.slots) ++uses[s.param];
  auto slot = stmt.slots.begin();  // in written order, as the rows are walked
  for (size_t i = 0; i < stmt.rows.size(); ++i) {
    std::vector<Source>& row = form.rows[i];
    row.resize(stmt.rows[i].size());
    for (size_t j = 0; j < row.size(); ++j) {
      Source& s = row[j];
      if (slot != stmt.slots.end() && slot->row == i && slot->column == j) {
        s.is_param = true;
        s.param = slot->param;
        s.shared = uses[s.param] > 1;
        ++slot;
      } else {
        s.literal = stmt.rows[i][j];
      }
    }
  }
  form.plan = row_plan(form);
  return form;
}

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
