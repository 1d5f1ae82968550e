// SHOW statements.
#include "sql/show_parse.h"

#include <utility>

#include "sql/parser.h"
#include "sql/token.h"

namespace tolvane::inline sql {

namespace {

constexpr const char* kShowForms = "TABLES, CREATE TABLE, EDGES, or a collection name";

// A bare word equal to `word` (upper case) in any letter case.
bool at_word(const Parser& p, std::string_view word) {
  return p.at(TokKind::Ident) && ascii_upper(p.peek().text) == word;
}

// The name behind `$n`, which must be bound to a string.
SqlResult<std::string> bound_name(Parser& p) {
  const uint64_t n = p.peek().param;
  p.bump();
  SQL_ASSIGN(const Json* v, p.param(n));
  if (!v->is_string()) return SqlError::param_type(n, "string");
  return v->str();
}

// A table name where the grammar requires one: a bound parameter when
// parameters are given, else whatever expect_table_name accepts.
SqlResult<std::string> read_name(Parser& p, bool bind) {
  if (!(bind && p.at(TokKind::Param))) return p.expect_table_name();
  SQL_ASSIGN(std::string name, bound_name(p));
  if (name.empty()) return empty_table_name();
  return name;
}

SqlResult<ShowStmt> parse_form(Parser& p, bool bind) {
  if (p.at_kw(Kw::Create)) {
    p.bump();
    if (!p.at_kw(Kw::Table)) return SqlError::expected_token("TABLE", tok_debug(p.peek()));
    p.bump();
    SQL_ASSIGN(std::string name, read_name(p, bind));
    return ShowStmt{ShowStmt::CreateTable{std::move(name)}};
  }
  if (p.at_kw(Kw::Table)) {
    p.bump();
    if (at_empty_name(p)) return empty_table_name();
    // Only a bare (or bound) name makes this CREATE TABLE; anything else is
    // left for the end-of-statement check.
    if (p.at(TokKind::Ident) || (bind && p.at(TokKind::Param))) {
      SQL_ASSIGN(std::string name, read_name(p, bind));
      return ShowStmt{ShowStmt::CreateTable{std::move(name)}};
    }
    return ShowStmt{ShowStmt::Tables{}};
  }
  if (at_word(p, "TABLES")) {
    p.bump();
    return ShowStmt{ShowStmt::Tables{}};
  }
  if (at_word(p, "EDGES")) {
    p.bump();
    ShowEdgesStmt edges;
    if (p.at_kw(Kw::From)) {
      p.bump();
      SQL_ASSIGN(edges.from, read_name(p, bind));
    }
    if (p.at_kw(Kw::To)) {
      p.bump();
      SQL_ASSIGN(edges.to, read_name(p, bind));
    }
    return ShowStmt{std::move(edges)};
  }
  if (at_empty_name(p)) return empty_table_name();
  if (p.at(TokKind::Ident) || (bind && p.at(TokKind::Param))) {
    SQL_ASSIGN(std::string name, read_name(p, bind));
    return ShowStmt{ShowStmt::Collection{std::move(name)}};
  }
  return SqlError::expected_token(kShowForms, tok_debug(p.peek()));
}

}  // namespace

SqlResult<ShowStmt> parse_show(std::string_view text, std::optional<std::vector<Json>> params) {
  const bool bind = params.has_value();
  SQL_ASSIGN(Parser p, Parser::from_sql(text, bind ? std::move(*params) : std::vector<Json>()));
  TV_TRY(p.expect_kw(Kw::Show, "SHOW"));
  SQL_ASSIGN(ShowStmt stmt, parse_form(p, bind));
  if (!p.at(TokKind::Eof)) return SqlError::expected_token("end of statement", tok_debug(p.peek()));
  return stmt;
}

}  // namespace tolvane::sql
