// Projection items: CASE, aggregates, scalar functions, geometry items, score
// items and fields with JSON paths, each with its optional alias.
#include "sql/projection.h"

#include <cmath>
#include <string_view>
#include <vector>

#include "plan/case_record.h"
#include "sql/cond.h"
#include "sql/score_parse.h"
#include "sql/synthetic.h"

namespace tolvane::inline sql {

namespace {

// Wraps text in an alias when AS follows.
SqlResult<std::string> maybe_alias(Parser& p, std::string text) {
  if (!p.at_kw(Kw::As)) return text;
  p.bump();
  SQL_ASSIGN(std::string alias, p.expect_ident());
  return alias_item(alias, text);
}

SqlResult<FieldOrBm25> field_with_alias(Parser& p, std::string text) {
  SQL_ASSIGN(std::string t, maybe_alias(p, std::move(text)));
  return FieldOrBm25::field(std::move(t));
}

SqlResult<FieldOrBm25> parse_case(Parser& p) {
  p.bump();  // CASE
  PlainCase c;
  while (true) {
    if (p.at_kw(Kw::When)) {
      p.bump();
      CaseCond cond;
      SQL_ASSIGN(cond.field, p.expect_ident());
      SQL_ASSIGN(cond.op, p.parse_cmp_op());
      SQL_ASSIGN(cond.val, p.parse_value());
      if (auto s = p.expect_kw(Kw::Then, "THEN"); !s) return s.error();
      SQL_ASSIGN(Json result, p.parse_stored_value());
      c.branches.emplace_back(std::move(cond), std::move(result));
    } else if (p.at_kw(Kw::Else)) {
      p.bump();
      SQL_ASSIGN(c.else_val, p.parse_stored_value());
    } else {
      if (auto s = p.expect_kw(Kw::End, "END"); !s) return s.error();
      break;
    }
  }
  if (c.branches.empty()) return SqlError::invalid_value("CASE requires at least one WHEN branch");
  return field_with_alias(p, case_item(c.serialize()));
}

bool one_of(std::string_view s, std::initializer_list<std::string_view> names) {
  for (auto n : names) {
    if (s == n) return true;
  }
  return false;
}

// A literal text that the "__"-split item encoding has to carry in a position
// other than the last can hold neither "__" nor a trailing "_"; the last
// literal can hold anything except "__" when `last_free` is false.
SqlStatus check_literal(std::string_view fn, std::string_view lit, bool last, bool last_free) {
  if (last && last_free) return {};
  if (lit.find("__") != std::string_view::npos) {
    return SqlError::invalid_value(std::string(fn) + " argument " + debug_quote(lit) +
                                   " cannot contain \"__\"");
  }
  if (!last && !lit.empty() && lit.back() == '_') {
    return SqlError::invalid_value(std::string(fn) + " argument " + debug_quote(lit) +
                                   " cannot end with \"_\" when another argument follows");
  }
  return {};
}

SqlStatus check_field_part(std::string_view fn, const std::string& field) {
  return check_split_parts({field, std::string("x")}, std::string(fn) + "()");
}

// One field argument followed by ")".
SqlResult<std::string> one_field_arg(Parser& p) {
  SQL_ASSIGN(std::string f, p.expect_ident());
  if (auto s = p.expect_rparen(); !s) return s.error();
  return f;
}

SqlResult<FieldOrBm25> parse_score_item(Parser& p, size_t name_pos) {
  p.set_pos(name_pos);
  SQL_ASSIGN(ScoreExpr e, parse_score_expr(p));
  if (p.at_kw(Kw::As)) {
    p.bump();
    SQL_ASSIGN(std::string alias, p.expect_ident());
    FieldOrBm25 f;
    f.kind = FieldOrBm25::Kind::Score;
    f.expr = std::move(e);
    f.alias = std::move(alias);
    return f;
  }
  if (e.kind != ScoreKind::Bm25) {
    return SqlError::invalid_value("score expression in SELECT requires AS alias");
  }
  FieldOrBm25 f;
  f.kind = FieldOrBm25::Kind::Bm25;
  f.text = std::move(e.field);
  f.query = std::move(e.query);
  return f;
}

SqlResult<FieldOrBm25> parse_function(Parser& p, const std::string& name, size_t name_pos) {
  const std::string fn = ascii_upper(name);
  if (one_of(fn, {"BM25", "BM25_NORM", "VECTOR_COSINE", "VECTOR_L2", "VECTOR_DOT", "VECTOR_L1",
                  "SEARCH_SCORE", "ST_DISTANCE_KM"})) {
    return parse_score_item(p, name_pos);
  }
  const bool known =
      one_of(fn, {"COUNT", "SUM", "AVG", "MIN", "MAX", "YEAR", "MONTH", "DAY", "DOW", "HOUR",
                  "MINUTE", "SECOND", "QUARTER", "AGE_DAYS", "AGE_HOURS", "JSON_ARRAY_LENGTH",
                  "LEN", "LENGTH", "TRIM", "LTRIM", "RTRIM", "LOWER", "UPPER", "NOW", "UUIDV4",
                  "UUIDV5", "CONCAT", "REPLACE", "SUBSTRING", "DATE_TRUNC", "ST_ASGEOJSON",
                  "ST_CENTROID"});
  if (!known) {
    // Not a function of the projection: the name is a field and the "(" is
    // left for the caller, which refuses it.
    SQL_ASSIGN(std::string t, parse_json_path_tail(p, name));
    return FieldOrBm25::field(std::move(t));
  }
  p.bump();  // (
  if (fn == "COUNT") {
    std::string item;
    if (p.at(TokKind::Star)) {
      p.bump();
      item = agg_item("COUNT", "*");
    } else if (p.at_kw(Kw::Distinct)) {
      p.bump();
      SQL_ASSIGN(std::string f, p.expect_ident());
      item = agg_item("COUNTD", f);
    } else {
      SQL_ASSIGN(std::string f, p.expect_ident());
      item = agg_item("COUNT", f);
    }
    if (auto s = p.expect_rparen(); !s) return s.error();
    return field_with_alias(p, std::move(item));
  }
  if (one_of(fn, {"SUM", "AVG", "MIN", "MAX"})) {
    SQL_ASSIGN(std::string f, one_field_arg(p));
    return field_with_alias(p, agg_item(fn, f));
  }
  if (one_of(fn, {"YEAR", "MONTH", "DAY", "DOW", "HOUR", "MINUTE", "SECOND", "QUARTER",
                  "AGE_DAYS", "AGE_HOURS", "JSON_ARRAY_LENGTH"})) {
    SQL_ASSIGN(std::string f, one_field_arg(p));
    return field_with_alias(p, func_item(fn, {f}));
  }
  if (one_of(fn, {"LEN", "LENGTH", "TRIM", "LTRIM", "RTRIM", "LOWER", "UPPER"})) {
    SQL_ASSIGN(std::string f, one_field_arg(p));
    return field_with_alias(p, func_item(fn, {f}));
  }
  if (fn == "NOW" || fn == "UUIDV4") {
    if (auto s = p.expect_rparen(); !s) return s.error();
    return field_with_alias(p, func_item(fn, {}));
  }
  if (fn == "UUIDV5") {
    SQL_ASSIGN(std::string ns, p.expect_str());
    if (auto s = p.expect_comma(); !s) return s.error();
    SQL_ASSIGN(std::string nm, p.expect_str());
    if (auto s = p.expect_rparen(); !s) return s.error();
    if (auto s = check_literal(fn, ns, false, false); !s) return s.error();
    if (auto s = check_literal(fn, nm, true, false); !s) return s.error();
    return field_with_alias(p, func_item(fn, {ns, nm}));
  }
  if (fn == "CONCAT") {
    SQL_ASSIGN(std::string f, p.expect_ident());
    if (auto s = p.expect_comma(); !s) return s.error();
    SQL_ASSIGN(std::string lit, p.expect_str());
    if (auto s = p.expect_rparen(); !s) return s.error();
    if (auto s = check_field_part(fn, f); !s) return s.error();
    // The literal is everything after the field, "__" included.
    return field_with_alias(p, func_item(fn, {f, lit}));
  }
  if (fn == "REPLACE") {
    SQL_ASSIGN(std::string f, p.expect_ident());
    if (auto s = p.expect_comma(); !s) return s.error();
    SQL_ASSIGN(std::string from, p.expect_str());
    if (auto s = p.expect_comma(); !s) return s.error();
    SQL_ASSIGN(std::string to, p.expect_str());
    if (auto s = p.expect_rparen(); !s) return s.error();
    if (auto s = check_field_part(fn, f); !s) return s.error();
    if (auto s = check_literal(fn, from, false, false); !s) return s.error();
    if (auto s = check_literal(fn, to, true, false); !s) return s.error();
    return field_with_alias(p, func_item(fn, {f, from, to}));
  }
  if (fn == "SUBSTRING") {
    SQL_ASSIGN(std::string f, p.expect_ident());
    if (auto s = p.expect_comma(); !s) return s.error();
    SQL_ASSIGN(double start, p.expect_num());
    if (auto s = p.expect_comma(); !s) return s.error();
    SQL_ASSIGN(double len, p.expect_num());
    if (auto s = p.expect_rparen(); !s) return s.error();
    if (!std::isfinite(start) || start < 0 || !std::isfinite(len) || len < 0 || len > 100000000.0) {
      return SqlError::invalid_value(
          "SUBSTRING start/length must be finite, non-negative, and bounded");
    }
    return field_with_alias(p, func_item(fn, {f, std::to_string(uint64_t(start)),
                                              std::to_string(uint64_t(len))}));
  }
  if (fn == "DATE_TRUNC") {
    SQL_ASSIGN(std::string unit, p.expect_str());
    if (auto s = p.expect_comma(); !s) return s.error();
    SQL_ASSIGN(std::string f, one_field_arg(p));
    if (auto s = check_literal(fn, unit, false, false); !s) return s.error();
    return field_with_alias(p, func_item(fn, {unit, f}));
  }
  if (fn == "ST_ASGEOJSON") {
    SQL_ASSIGN(std::string f, one_field_arg(p));
    return field_with_alias(p, geojson_item(f));
  }
  // ST_CENTROID
  SQL_ASSIGN(std::string f, one_field_arg(p));
  return field_with_alias(p, centroid_item(f));
}

// A literal item: its value on every row, under its alias, or else under
// its text as written.
SqlResult<FieldOrBm25> parse_literal(Parser& p) {
  SQL_ASSIGN(LiteralItem lit, parse_literal_item(p));
  std::string item = literal_item(lit.value);
  if (!lit.column) return field_with_alias(p, std::move(item));
  return FieldOrBm25::field(alias_item(*lit.column, item));
}

}  // namespace

bool at_literal(const Parser& p) {
  const Tok& t = p.peek();
  switch (t.kind) {
    case TokKind::Str: return !t.double_quoted;
    case TokKind::Num:
    case TokKind::Param: return true;
    case TokKind::Kw: return t.kw == Kw::True || t.kw == Kw::False || t.kw == Kw::Null;
    default: return false;
  }
}

SqlResult<LiteralItem> parse_literal_item(Parser& p) {
  const Tok t = p.peek();
  LiteralItem lit;
  SQL_ASSIGN(lit.value, p.parse_stored_value());
  if (p.at_kw(Kw::As)) return lit;
  std::string column;
  if (t.is(TokKind::Str)) {
    column.reserve(t.text.size() + 2);
    column.push_back('\'');
    column.append(t.text);
    column.push_back('\'');
  } else if (t.is(TokKind::Param)) {
    column.push_back('$');
    column.append(std::to_string(t.param));
  } else {
    column = lit.value.dump();
  }
  if (auto s = check_user_name(column); !s) {
    return SqlError::invalid_value("literal " + debug_quote(t.text) +
                                   " in the SELECT list needs AS and a name for its column");
  }
  lit.column = std::move(column);
  return lit;
}

SqlResult<FieldOrBm25> parse_field_or_bm25(Parser& p) {
  if (p.at_kw(Kw::Case)) return parse_case(p);
  if (at_literal(p)) return parse_literal(p);
  const size_t name_pos = p.pos();
  SQL_ASSIGN(std::string name, p.expect_ident());
  if (p.at(TokKind::LParen)) return parse_function(p, name, name_pos);
  SQL_ASSIGN(std::string text, parse_json_path_tail(p, std::move(name)));
  return field_with_alias(p, std::move(text));
}

}  // namespace tolvane::sql
