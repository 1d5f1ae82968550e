// INSERT of rows: parsing and compiling to documents.
#include "sql/insert_parse.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace tolvane::inline sql {

namespace {

// The next row of stmt; the values that copy a parameter are noted in its slots.
SqlResult<std::vector<Json>> parse_row(Parser& p, InsertStmt& stmt) {
  TV_TRY(p.expect_lparen());
  std::vector<Json> row;
  row.reserve(stmt.columns.size());
  while (true) {
    if (const std::optional<uint32_t> param = p.value_param()) {
      stmt.slots.push_back({uint32_t(stmt.rows.size()), uint32_t(row.size()), *param});
    }
    SQL_ASSIGN(Json v, p.parse_stored_value());
    row.push_back(std::move(v));
    if (!p.at(TokKind::Comma)) break;
    p.bump();
  }
  TV_TRY(p.expect_rparen());
  return row;
}

// A non-empty array whose elements are all numbers.
bool is_number_array(const Json& v) {
  if (!v.is_array() || v.arr().empty()) return false;
  for (const Json& x : v.arr()) {
    if (!x.is_number()) return false;
  }
  return true;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The text without white space at either end.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<Json> json_text_structure(const Json& v) {
  if (!v.is_string() || !looks_like_json(v.str())) return std::nullopt;
  Result<Json> parsed = Json::parse(trimmed(v.str()));
  if (!parsed.ok()) return std::nullopt;
  return std::move(parsed).value();
}

namespace {

// A string holding a JSON array or object (json_text_structure) is replaced
// by its parsed value, and the string is returned; one that does not parse
// stays a string (none returned).
std::optional<std::string> parse_json_looking_string(Json& v) {
  std::optional<Json> parsed = json_text_structure(v);
  if (!parsed) return std::nullopt;
  std::string text = std::move(v.str());
  v = std::move(*parsed);
  return text;
}

}  // namespace

bool looks_like_json(std::string_view s) {
  s = trimmed(s);
  if (s.size() < 2) return false;
  return (s.front() == '[' && s.back() == ']') || (s.front() == '{' && s.back() == '}');
}

SqlResult<InsertStmt> parse_insert_node(Parser& p) {
  TV_TRY(p.expect_kw(Kw::Into, "INTO"));
  InsertStmt stmt;
  SQL_ASSIGN(stmt.table, p.expect_table_name());
  TV_TRY(p.expect_lparen());
  while (true) {
    SQL_ASSIGN(std::string column, p.expect_ident());
    stmt.columns.push_back(std::move(column));
    if (!p.at(TokKind::Comma)) break;
    p.bump();
  }
  TV_TRY(p.expect_rparen());
  TV_TRY(p.expect_kw(Kw::Values, "VALUES"));
  // Each row is at least "(", a value, ")" and "," after it.
  stmt.rows.reserve(std::min(kMaxInsertRows + 1, p.tokens().size() / 4 + 1));
  SQL_ASSIGN(std::vector<Json> first, parse_row(p, stmt));
  stmt.rows.push_back(std::move(first));
  while (p.at(TokKind::Comma)) {
    p.bump();
    SQL_ASSIGN(std::vector<Json> row, parse_row(p, stmt));
    stmt.rows.push_back(std::move(row));
    if (stmt.rows.size() > kMaxInsertRows) {
      return SqlError::invalid_value("INSERT has too many rows (> " +
                                     std::to_string(kMaxInsertRows) + ")");
    }
  }
  return stmt;
}

SqlResult<CompiledRow> compile_insert_row(const std::string& table,
                                          const std::vector<std::string>& columns,
                                          std::vector<Json> row, bool with_text) {
  if (columns.size() != row.size()) {
    return SqlError::field_count_mismatch(columns.size(), row.size());
  }
  CompiledRow out;
  for (size_t i = 0; i < columns.size(); ++i) {
    if (columns[i] != "_key") continue;
    if (!row[i].is_string()) {
      return SqlError::invalid_value("_key must be a string, got " + row[i].dump());
    }
    out.slug.reserve(table.size() + 1 + row[i].str().size());
    out.slug += table;
    out.slug += '/';
    out.slug += row[i].str();
    break;
  }
  JsonObject members;
  members.reserve(columns.size() + 2);
  members.emplace_back("_collection", Json(table));
  if (!out.slug.empty()) members.emplace_back("_id", Json(out.slug));
  for (size_t i = 0; i < columns.size(); ++i) {
    Json& v = row[i];
    if (is_number_array(v)) {
      out.vectors.emplace_back(columns[i], std::move(v));
      continue;
    }
    if (std::optional<std::string> text = parse_json_looking_string(v)) {
      const bool kept = std::find(columns.begin() + i + 1, columns.end(), columns[i]) ==
                        columns.end();
      if (kept) out.json_strings.emplace_back(columns[i], std::move(*text));
    }
    members.emplace_back(columns[i], std::move(v));
  }
  // Json::object sorts the members, a later duplicate key replacing an
  // earlier one.
  out.doc = Json::object(std::move(members));
  if (with_text) out.doc.dump_to(out.payload);
  return out;
}

SqlResult<CompiledMutation> compile_insert(InsertStmt stmt, bool rows_text) {
  if (stmt.rows.size() == 1) {
    SQL_ASSIGN(CompiledRow row, compile_insert_row(stmt.table, stmt.columns,
                                                   std::move(stmt.rows.front()), rows_text));
    return CompiledMutation{CompiledMutation::InsertRow{std::move(stmt.table), std::move(row)}};
  }
  CompiledMutation::InsertRows out;
  out.rows.reserve(stmt.rows.size());
  for (std::vector<Json>& values : stmt.rows) {
    SQL_ASSIGN(CompiledRow row,
               compile_insert_row(stmt.table, stmt.columns, std::move(values), rows_text));
    out.rows.push_back(std::move(row));
    // The row's values are gone; release their vector now rather than at the end.
    std::vector<Json>().swap(values);
  }
  out.table = std::move(stmt.table);
  return CompiledMutation{std::move(out)};
}

}  // namespace tolvane::sql
