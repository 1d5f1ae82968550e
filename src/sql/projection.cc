// Projection items: CASE, aggregates, scalar functions, geometry items, score
// items and fields with JSON paths, each with its optional alias.
#include "sql/projection.h"

#include <cmath>
#include <string_view>
#include <vector>

#include "plan/case_record.h"
#include "sql/score_parse.h"
#include "sql/synthetic.h"

namespace tolvane::inline sql {

namespace {

// Builds a bare item of the kind, with the member or path keys when given; the callers fill in the
// rest.
Item item_of(Item::Kind kind, std::vector<std::string> keys = {}) {
  Item it;
  it.kind = kind;
  it.keys = std::move(keys);
  return it;
}

// An argument carries either a text or a number, the unused part left empty or zero.
ItemArg field_arg(std::string f) { return ItemArg{ItemArg::Kind::Field, std::move(f), 0}; }
ItemArg text_arg(std::string t) { return ItemArg{ItemArg::Kind::Text, std::move(t), 0}; }
ItemArg number_arg(uint64_t n) { return ItemArg{ItemArg::Kind::Number, "", n}; }

Item function_item(std::string fn, std::vector<ItemArg> args) {
  Item it = item_of(Item::Kind::Function);
  it.fn = std::move(fn);
  it.args = std::move(args);
  return it;
}

FieldOrBm25 named_field(Item item) {
  FieldOrBm25 f;
  f.item = std::move(item);
  return f;
}

// The item with the alias that AS gives it when AS follows.
SqlResult<FieldOrBm25> field_with_alias(Parser& p, Item item) {
  // The alias goes through check_user_name like any name read by expect_ident.
  if (p.at_kw(Kw::As)) {
    p.bump();
    SQL_ASSIGN(item.alias, p.expect_ident());
  }
  return named_field(std::move(item));
}

// A member, or a JSON path from it when -> or ->> follows.
SqlResult<FieldOrBm25> parse_member(Parser& p, std::string name) {
  // With no arrow, the name is a plain field; otherwise each key follows in the order written.
  if (!p.at(TokKind::Arrow) && !p.at(TokKind::LongArrow)) {
    return field_with_alias(p, item_of(Item::Kind::Field, {std::move(name)}));
  }
  Item it = item_of(Item::Kind::Path, {std::move(name)});
  while (p.at(TokKind::Arrow) || p.at(TokKind::LongArrow)) {
    // ->> reads one last key and yields text, so a.b->>c->d stops after c and leaves -> d for the
    // caller.
    const bool last = p.at(TokKind::LongArrow);
    p.bump();
    SQL_ASSIGN(std::string key, p.read_path_key());
    it.keys.push_back(std::move(key));
    if (last) {
      it.as_text = true;
      break;
    }
  }
  return field_with_alias(p, std::move(it));
}

// WHEN branches and ELSE may come in any order and ELSE may repeat, the last one read winning; any
// other token must be END.
SqlResult<FieldOrBm25> parse_case(Parser& p) {
  p.bump();  // CASE
  PlainCase c;
  while (true) {
    if (p.at_kw(Kw::When)) {
      p.bump();
      CaseCond cond;
      SQL_ASSIGN(cond.field, p.expect_ident());
      SQL_ASSIGN(cond.op, p.parse_cmp_op());
      // The compared value is read as parse_value reads it, while the result is a stored value, so
      // an integer literal stays an integer.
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
  // CASE END with only an ELSE is refused.
  if (c.branches.empty()) return SqlError::invalid_value("CASE requires at least one WHEN branch");
  Item it = item_of(Item::Kind::Case);
  it.case_ = std::move(c);
  return field_with_alias(p, std::move(it));
}

bool one_of(std::string_view s, std::initializer_list<std::string_view> names) {
  for (auto n : names) {
    if (s == n) return true;
  }
  return false;
}

// One field argument followed by ")".
SqlResult<std::string> one_field_arg(Parser& p) {
  SQL_ASSIGN(std::string f, p.expect_ident());
  if (auto s = p.expect_rparen(); !s) return s.error();
  return f;
}

// Rewinds to the function name so that the score grammar reads the whole call itself.
SqlResult<FieldOrBm25> parse_score_item(Parser& p, size_t name_pos) {
  p.set_pos(name_pos);
  SQL_ASSIGN(ScoreExpr e, parse_score_expr(p));
  if (p.at_kw(Kw::As)) {
    p.bump();
    SQL_ASSIGN(std::string alias, p.expect_ident());
    FieldOrBm25 f;
    f.kind = FieldOrBm25::Kind::Score;
    f.item = item_of(Item::Kind::Score);
    f.item.score = e;
    f.item.alias = alias;
    f.expr = std::move(e);
    f.alias = std::move(alias);
    return f;
  }
  // Without AS, only a bare BM25 is accepted; its field and query move into the item as a BM25
  // field.
  if (e.kind != ScoreKind::Bm25) {
    return SqlError::invalid_value("score expression in SELECT requires AS alias");
  }
  FieldOrBm25 f;
  f.kind = FieldOrBm25::Kind::Bm25;
  f.item = item_of(Item::Kind::Score);
  f.item.score = e;
  f.text = std::move(e.field);
  f.query = std::move(e.query);
  return f;
}

SqlResult<FieldOrBm25> parse_function(Parser& p, const std::string& name, size_t name_pos) {
  // Upper-cased so function names match in any letter case.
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
    return parse_member(p, name);
  }
  // The caller has already seen the "(".
  p.bump();  // (
  if (fn == "COUNT") {
    Item it = item_of(Item::Kind::Aggregate);
    // COUNT(*) keeps the item's default aggregate and takes no key.
    if (p.at(TokKind::Star)) {
      p.bump();
    } else if (p.at_kw(Kw::Distinct)) {
      p.bump();
      SQL_ASSIGN(std::string f, p.expect_ident());
      it.agg = AggKind::CountDistinct;
      it.keys.push_back(std::move(f));
    } else {
      SQL_ASSIGN(std::string f, p.expect_ident());
      it.agg = AggKind::Count;
      it.keys.push_back(std::move(f));
    }
    if (auto s = p.expect_rparen(); !s) return s.error();
    return field_with_alias(p, std::move(it));
  }
  if (one_of(fn, {"SUM", "AVG", "MIN", "MAX"})) {
    SQL_ASSIGN(std::string f, one_field_arg(p));
    Item it = item_of(Item::Kind::Aggregate, {f});
    it.agg = fn == "SUM" ? AggKind::Sum
             : fn == "AVG" ? AggKind::Avg
             : fn == "MIN" ? AggKind::Min
                           : AggKind::Max;
    return field_with_alias(p, std::move(it));
  }
  if (one_of(fn, {"YEAR", "MONTH", "DAY", "DOW", "HOUR", "MINUTE", "SECOND", "QUARTER",
                  "AGE_DAYS", "AGE_HOURS", "JSON_ARRAY_LENGTH", "LEN", "LENGTH", "TRIM",
                  "LTRIM", "RTRIM", "LOWER", "UPPER"})) {
    // Each of these takes one field and nothing else.
    SQL_ASSIGN(std::string f, one_field_arg(p));
    return field_with_alias(p, function_item(fn, {field_arg(std::move(f))}));
  }
  if (fn == "NOW" || fn == "UUIDV4") {
    if (auto s = p.expect_rparen(); !s) return s.error();
    return field_with_alias(p, function_item(fn, {}));
  }
  if (fn == "UUIDV5") {
    SQL_ASSIGN(std::string ns, p.expect_str());
    if (auto s = p.expect_comma(); !s) return s.error();
    SQL_ASSIGN(std::string nm, p.expect_str());
    if (auto s = p.expect_rparen(); !s) return s.error();
    return field_with_alias(
        p, function_item(fn, {text_arg(std::move(ns)), text_arg(std::move(nm))}));
  }
  if (fn == "CONCAT") {
    SQL_ASSIGN(std::string f, p.expect_ident());
    if (auto s = p.expect_comma(); !s) return s.error();
    SQL_ASSIGN(std::string lit, p.expect_str());
    if (auto s = p.expect_rparen(); !s) return s.error();
    return field_with_alias(
        p, function_item(fn, {field_arg(std::move(f)), text_arg(std::move(lit))}));
  }
  if (fn == "REPLACE") {
    SQL_ASSIGN(std::string f, p.expect_ident());
    if (auto s = p.expect_comma(); !s) return s.error();
    SQL_ASSIGN(std::string from, p.expect_str());
    if (auto s = p.expect_comma(); !s) return s.error();
    SQL_ASSIGN(std::string to, p.expect_str());
    if (auto s = p.expect_rparen(); !s) return s.error();
    return field_with_alias(p, function_item(fn, {field_arg(std::move(f)),
                                                  text_arg(std::move(from)),
                                                  text_arg(std::move(to))}));
  }
  if (fn == "SUBSTRING") {
    SQL_ASSIGN(std::string f, p.expect_ident());
    if (auto s = p.expect_comma(); !s) return s.error();
    // Both numbers are read with expect_num without `copied`, so a parameter giving them counts as
    // shaping the statement.
    SQL_ASSIGN(double start, p.expect_num());
    if (auto s = p.expect_comma(); !s) return s.error();
    SQL_ASSIGN(double len, p.expect_num());
    if (auto s = p.expect_rparen(); !s) return s.error();
    // Bounds are checked before the casts below, which truncate: a start of 2.7 becomes 2.
    if (!std::isfinite(start) || start < 0 || !std::isfinite(len) || len < 0 || len > 100000000.0) {
      return SqlError::invalid_value(
          "SUBSTRING start/length must be finite, non-negative, and bounded");
    }
    return field_with_alias(p, function_item(fn, {field_arg(std::move(f)),
                                                  number_arg(uint64_t(start)),
                                                  number_arg(uint64_t(len))}));
  }
  if (fn == "DATE_TRUNC") {
    SQL_ASSIGN(std::string unit, p.expect_str());
    if (auto s = p.expect_comma(); !s) return s.error();
    SQL_ASSIGN(std::string f, one_field_arg(p));
    return field_with_alias(
        p, function_item(fn, {text_arg(std::move(unit)), field_arg(std::move(f))}));
  }
  // Only ST_ASGEOJSON and ST_CENTROID remain here, both taking one field.
  SQL_ASSIGN(std::string f, one_field_arg(p));
  if (fn == "ST_ASGEOJSON") {
    return field_with_alias(p, item_of(Item::Kind::AsGeoJson, {f}));
  }
  return field_with_alias(p, item_of(Item::Kind::Centroid, {f}));
}

// A literal item: its value on every row, under its alias, or else under
// its text as written.
SqlResult<FieldOrBm25> parse_literal(Parser& p) {
  SQL_ASSIGN(LiteralItem lit, parse_literal_item(p));
  Item it = item_of(Item::Kind::Literal);
  it.literal = std::move(lit.value);
  // No column means AS followed, so the alias is read there; otherwise the made-up column is the
  // alias.
  if (!lit.column) return field_with_alias(p, std::move(it));
  it.alias = std::move(lit.column);
  return named_field(std::move(it));
}

}  // namespace

// A double-quoted string is a name, not a literal, so it falls to the field path.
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
  // The token is copied before parse_stored_value consumes it, as its text and kind name the
  // column.
  const Tok t = p.peek();
  LiteralItem lit;
  SQL_ASSIGN(lit.value, p.parse_stored_value());
  // With AS, the caller reads the alias, and no column is made.
  if (p.at_kw(Kw::As)) return lit;
  std::string column;
  // The column is the string in single quotes, $n for a parameter, or else the value's JSON text.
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
  // A made-up name that check_user_name refuses, such as a string with a control character, needs
  // an explicit AS.
  if (auto s = check_user_name(column); !s) {
    return SqlError::invalid_value("literal " + debug_quote(t.text) +
                                   " in the SELECT list needs AS and a name for its column");
  }
  lit.column = std::move(column);
  return lit;
}

// CASE and literals are tested before a name is read; the name's position is kept so that a score
// function can reread it.
SqlResult<FieldOrBm25> parse_field_or_bm25(Parser& p) {
  if (p.at_kw(Kw::Case)) return parse_case(p);
  if (at_literal(p)) return parse_literal(p);
  const size_t name_pos = p.pos();
  SQL_ASSIGN(std::string name, p.expect_ident());
  if (p.at(TokKind::LParen)) return parse_function(p, name, name_pos);
  return parse_member(p, std::move(name));
}

}  // namespace tolvane::sql
