// Edge patterns of INSERT and DELETE.
#include "sql/edge_parse.h"

#include <utility>

namespace tolvane::inline sql {

namespace {

// A punctuation token of the edge pattern: UnexpectedEnd at the end of input,
// ExpectedToken otherwise.
SqlStatus expect_tok(Parser& p, TokKind k, const char* text) {
  if (p.at(k)) {
    p.bump();
    return {};
  }
  if (p.at(TokKind::Eof)) return SqlError::unexpected_end(text);
  return SqlError::expected_token(text, tok_debug(p.peek()));
}

SqlResult<std::string> parse_slug(Parser& p) {
  TV_TRY(p.expect_lparen());
  SQL_ASSIGN(std::string slug, p.expect_str());
  TV_TRY(p.expect_rparen());
  return slug;
}

// "(" from ")" "-" "[" ":" type, leaving the parser after the type.
SqlStatus parse_edge_head(Parser& p, std::string& from, std::string& type) {
  SQL_ASSIGN(from, parse_slug(p));
  TV_TRY(expect_tok(p, TokKind::Dash, "-"));
  TV_TRY(expect_tok(p, TokKind::LBracket, "["));
  TV_TRY(expect_tok(p, TokKind::Colon, ":"));
  SQL_ASSIGN(type, p.expect_ident());
  return {};
}

// "]" "->" "(" to ")".
SqlResult<std::string> parse_edge_tail(Parser& p) {
  TV_TRY(expect_tok(p, TokKind::RBracket, "]"));
  TV_TRY(expect_tok(p, TokKind::Arrow, "->"));
  return parse_slug(p);
}

// { key: value [,] ... } after the "{"; none for an empty list.
SqlResult<std::optional<std::string>> parse_properties(Parser& p) {
  JsonObject members;
  while (true) {
    if (p.at(TokKind::RBrace)) break;
    if (p.at(TokKind::Eof)) return SqlError::unexpected_end("}");
    SQL_ASSIGN(std::string key, p.expect_ident());
    TV_TRY(expect_tok(p, TokKind::Colon, ":"));
    SQL_ASSIGN(Json value, p.parse_value());
    members.emplace_back(std::move(key), std::move(value));
    if (p.at(TokKind::Comma)) p.bump();
  }
  p.bump();  // "}"
  if (members.empty()) return std::optional<std::string>();
  // A later key replaces an earlier one.
  return std::optional<std::string>(Json::object(std::move(members)).dump());
}

}  // namespace

SqlResult<std::vector<EdgeInsert>> parse_insert_edge(Parser& p) {
  std::vector<EdgeInsert> edges;
  while (true) {
    EdgeInsert e;
    TV_TRY(parse_edge_head(p, e.from, e.edge_type));
    if (p.at(TokKind::LBrace)) {
      p.bump();
      SQL_ASSIGN(e.meta, parse_properties(p));
    }
    SQL_ASSIGN(e.to, parse_edge_tail(p));
    edges.push_back(std::move(e));
    if (!p.at(TokKind::Comma)) return edges;
    p.bump();
  }
}

SqlResult<std::vector<EdgeDelete>> parse_delete_edge(Parser& p) {
  std::vector<EdgeDelete> edges;
  while (true) {
    EdgeDelete e;
    TV_TRY(parse_edge_head(p, e.from, e.edge_type));
    SQL_ASSIGN(e.to, parse_edge_tail(p));
    edges.push_back(std::move(e));
    if (!p.at(TokKind::Comma)) return edges;
    p.bump();
  }
}

}  // namespace tolvane::sql
