// Items of a plain SELECT as typed records: for every item form, with and
// without AS, the record the parser builds reaches the Select step beside
// its text, prints to its column, reads back from its text as the same
// record (as a sort key reads an alias's item), and evaluates as it should
// (member walk, members read, literal value, CASE; a HAVING aggregate bound
// by the binder).
#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "plan/field_names.h"
#include "plan/item.h"
#include "scalar/case_expr.h"
#include "scalar/field_expr.h"
#include "sql/bind_select.h"
#include "sql/parser.h"
#include "sql/select_parse.h"
#include "sql/synthetic.h"

namespace tolvane::sql {
namespace {

using K = Item::Kind;

struct ItemCase {
  std::string sql;     // one item of "SELECT <sql> FROM t"
  K kind;
  std::string column;  // its column without AS
};

const std::vector<ItemCase> kItems = {
    {"name", K::Field, "name"},
    {"\"\xC3\xBC\"", K::Field, "\xC3\xBC"},
    {"a_b", K::Field, "a_b"},
    {"o->'a'", K::Path, "a"},
    {"o->>'a'", K::Path, "a"},
    {"o->'a'->>'b'", K::Path, "b"},
    {"o->'a'->'b'->'c'", K::Path, "c"},
    {"UPPER(name)", K::Function, "__FUNC__UPPER__name"},
    {"lower(name)", K::Function, "__FUNC__LOWER__name"},
    {"LENGTH(name)", K::Function, "__FUNC__LENGTH__name"},
    {"LEN(name)", K::Function, "__FUNC__LEN__name"},
    {"TRIM(name)", K::Function, "__FUNC__TRIM__name"},
    {"LTRIM(name)", K::Function, "__FUNC__LTRIM__name"},
    {"RTRIM(name)", K::Function, "__FUNC__RTRIM__name"},
    {"CONCAT(name, '!')", K::Function, "__FUNC__CONCAT__name__!"},
    {"CONCAT(name, 'a__b_')", K::Function, "__FUNC__CONCAT__name__a__b_"},
    {"REPLACE(name, 'A', 'B')", K::Function, "__FUNC__REPLACE__name__A__B"},
    {"SUBSTRING(name, 1, 2)", K::Function, "__FUNC__SUBSTRING__name__1__2"},
    {"SUBSTRING(name, 0, 2.9)", K::Function, "__FUNC__SUBSTRING__name__0__2"},
    {"YEAR(d)", K::Function, "__FUNC__YEAR__d"},
    {"MONTH(d)", K::Function, "__FUNC__MONTH__d"},
    {"DAY(d)", K::Function, "__FUNC__DAY__d"},
    {"HOUR(d)", K::Function, "__FUNC__HOUR__d"},
    {"MINUTE(d)", K::Function, "__FUNC__MINUTE__d"},
    {"SECOND(d)", K::Function, "__FUNC__SECOND__d"},
    {"QUARTER(d)", K::Function, "__FUNC__QUARTER__d"},
    {"DOW(d)", K::Function, "__FUNC__DOW__d"},
    {"DATE_TRUNC('day', d)", K::Function, "__FUNC__DATE_TRUNC__day__d"},
    {"JSON_ARRAY_LENGTH(tags)", K::Function, "__FUNC__JSON_ARRAY_LENGTH__tags"},
    {"AGE_DAYS(d)", K::Function, "__FUNC__AGE_DAYS__d"},
    {"AGE_HOURS(d)", K::Function, "__FUNC__AGE_HOURS__d"},
    {"NOW()", K::Function, "__FUNC__NOW__"},
    {"UUIDV4()", K::Function, "__FUNC__UUIDV4__"},
    {"UUIDV5('6ba7b810-9dad-11d1-80b4-00c04fd430c8', 'x')", K::Function,
     "__FUNC__UUIDV5__6ba7b810-9dad-11d1-80b4-00c04fd430c8__x"},
    {"ST_ASGEOJSON(geometry)", K::AsGeoJson, "geometry"},
    {"ST_CENTROID(geometry)", K::Centroid, "__ST_Centroid__geometry"},
    {"COUNT(*)", K::Aggregate, "count"},
    {"count(*)", K::Aggregate, "count"},
    {"COUNT(name)", K::Aggregate, "count"},
    {"COUNT(DISTINCT name)", K::Aggregate, "count"},
    {"SUM(n)", K::Aggregate, "sum"},
    {"Sum(n)", K::Aggregate, "sum"},
    {"AVG(n)", K::Aggregate, "avg"},
    {"MIN(n)", K::Aggregate, "min"},
    {"max(n)", K::Aggregate, "max"},
    {"CASE WHEN n > 1 THEN 'x' END", K::Case, "case"},
    {"CASE WHEN n = 1 THEN 'one' WHEN name ILIKE 'a%' THEN 2 ELSE [1] END", K::Case, "case"},
    {"'shop'", K::Literal, "'shop'"},
    {"'it''s'", K::Literal, "'it's'"},
    {"7", K::Literal, "7"},
    {"7.0", K::Literal, "7.0"},
    {"-2.5E+3", K::Literal, "-2500.0"},
    {"NULL", K::Literal, "null"},
    {"TRUE", K::Literal, "true"},
    {"FALSE", K::Literal, "false"},
    {"$1", K::Literal, "$1"},
    {"BM25(body, 'fox')", K::Score, "_bm25_body_score"},
    {"bm25(body, 'fox')", K::Score, "_bm25_body_score"},
};

// Rows the decoded items are evaluated on.
const char* kRows[] = {
    R"({"name": "Ann", "n": 3, "d": "2024-05-06T07:08:09Z", "tags": [1, 2],
        "o": {"a": {"b": 1, "c": {"d": 2}}}, "body": "the fox",
        "geometry": {"type": "Point", "coordinates": [13.4, 52.5]}})",
    R"({"name": "bob", "n": 1})",
    R"({})",
};

SelectStmt parse(const std::string& sql, std::vector<Json> params = {Json("p")}) {
  SqlResult<Parser> p = Parser::from_sql(sql, std::move(params));
  EXPECT_TRUE(p.ok()) << sql;
  if (!p.ok()) return {};
  SqlResult<SelectStmt> st = parse_select_stmt(*p);
  EXPECT_TRUE(st.ok()) << sql << ": " << (st.ok() ? "" : st.error().message());
  return st.ok() ? std::move(*st) : SelectStmt{};
}

// The step of that kind of the statement as compiled.
Step compiled_step(const std::string& sql, StepKind kind) {
  SqlResult<MatchOrAgg> q = parse_match_or_agg_inner(sql, {Json("p")});
  EXPECT_TRUE(q.ok()) << sql;
  if (q.ok()) {
    for (const Step& s : q->steps) {
      if (s.kind == kind) return s;
    }
  }
  ADD_FAILURE() << "no " << step_kind_name(kind) << " step: " << sql;
  return Step::select({}, {});
}

Step select_step(const std::string& sql) { return compiled_step(sql, StepKind::Select); }

// The aggregate as a HAVING condition writes it.
std::string having_form(const Item& agg) {
  switch (agg.agg) {
    case AggKind::CountStar: return "COUNT(*)";
    case AggKind::CountDistinct: return "COUNT(DISTINCT " + agg.keys.at(0) + ")";
    default: return std::string(agg_function_name(agg.agg)) + "(" + agg.keys.at(0) + ")";
  }
}

std::string shown(const std::optional<Json>& v) { return v ? v->dump() : "<none>"; }

// What the readers of the item's text decode from it, against the record.
void expect_decodes_alike(const Item& item, const std::string& text) {
  // The alias wraps the text of what the item computes; no item's text
  // carries the reserved prefix. The text reads back as the item (steps read
  // from JSON).
  const std::string inner = unaliased_item_text(item);
  EXPECT_EQ(text, item.alias ? alias_item(*item.alias, inner) : inner);
  EXPECT_FALSE(reserved_prefix_of(inner).has_value());
  EXPECT_EQ(sort_key_item(text), item);

  if (item.kind == K::Aggregate) {
    EXPECT_EQ(inner, agg_item(agg_function_name(item.agg),
                              item.agg == AggKind::CountStar ? "*" : item.keys.at(0)));
    // HAVING writes the same aggregate by the same text, which the binder
    // reads back into the same record and binds its condition to.
    SCOPED_TRACE(text);
    const Step having =
        compiled_step("SELECT g FROM t GROUP BY g HAVING " + having_form(item) + " > 0",
                      StepKind::Having);
    std::vector<Item> want{item};
    want[0].alias.reset();
    EXPECT_EQ(having.items, want);
    EXPECT_EQ(having.steps.at(0).field_item(), want[0]);
    return;  // aggregates have no value per row
  }

  FieldExpr expr = FieldExpr::of(item);
  bool as_text = false;
  std::optional<std::span<const std::string>> walk = expr.walk(as_text);
  ASSERT_EQ(walk.has_value(), item.kind == K::Field || item.kind == K::Path);
  if (walk) {
    EXPECT_EQ(std::vector<std::string>(walk->begin(), walk->end()), item.keys);
    EXPECT_EQ(as_text, item.as_text);
  }

  EXPECT_EQ(expr.is_constant(), item.kind == K::Literal);
  std::vector<std::string> members;
  const bool bounded = expr.members(members);
  if (item.kind == K::Function) {
    std::vector<std::string> fields;
    for (const ItemArg& a : item.args) {
      if (a.kind == ItemArg::Kind::Field) fields.push_back(a.text);
    }
    EXPECT_EQ(members, fields);
  } else if (item.kind == K::AsGeoJson) {
    EXPECT_TRUE(bounded);
    EXPECT_EQ(members, item.keys);
  }

  std::optional<PlainCase> kase;
  if (item.kind == K::Case) {
    kase = item.case_;
  }
  for (const char* row_text : kRows) {
    const Json row = *Json::parse(row_text);
    const std::optional<Json> got = expr.eval(row);
    if (item.kind == K::Literal) {
      EXPECT_EQ(shown(got), item.literal.dump()) << row_text;
    } else if (kase) {
      EXPECT_EQ(shown(got), eval_plain_case(*kase, row).dump()) << row_text;
    }
  }
}

// The record of the one item of `sql`, checked against the item's text and
// column as the statement carries them.
void expect_item(const std::string& sql, K kind, const std::string& column,
                 const std::optional<std::string>& alias) {
  SCOPED_TRACE(sql);
  SelectStmt st = parse(sql);
  ASSERT_EQ(st.items.size(), 1u);
  const Item& item = st.items[0];
  EXPECT_EQ(item.kind, kind);
  EXPECT_EQ(item_column(item), column);
  if (kind == K::Score) {
    ASSERT_EQ(st.scores.size(), 1u);
    EXPECT_EQ(st.scores[0].second, column);
    EXPECT_EQ(item_text(item), column);
    EXPECT_EQ(item.score.kind, st.scores[0].first.kind);
    EXPECT_EQ(item.score.field, st.scores[0].first.field);
    EXPECT_EQ(item.score.query, st.scores[0].first.query);
    EXPECT_EQ(item.alias, alias);
    return;
  }
  const Step select = select_step(sql);
  ASSERT_EQ(select.items.size(), 1u);
  EXPECT_EQ(select.items[0], item);
  ASSERT_EQ(select.fields.size(), 1u);
  const std::string& text = select.fields[0];
  EXPECT_EQ(item_text(item), text);
  EXPECT_EQ(item.alias, alias);
  expect_decodes_alike(item, text);
}

TEST(SelectItems, EveryFormWithoutAlias) {
  for (const ItemCase& c : kItems) {
    const bool literal_named = c.kind == K::Literal;  // named by its text as written
    expect_item("SELECT " + c.sql + " FROM t", c.kind, c.column,
                literal_named ? std::optional<std::string>(c.column) : std::nullopt);
  }
}

TEST(SelectItems, EveryFormWithAlias) {
  for (const ItemCase& c : kItems) {
    for (const char* alias : {"x", "count", "a__b"}) {
      expect_item("SELECT " + c.sql + " AS " + alias + " FROM t", c.kind, alias, alias);
    }
  }
}

// ORDER BY the alias of an item other than an aggregate or a score sorts
// by that item, which the Sort step reads; keys after it read their own
// items in the same step.
TEST(SelectItems, OrderByAliasSortsByTheItem) {
  for (const ItemCase& c : kItems) {
    if (c.kind == K::Aggregate || c.kind == K::Score) continue;
    const std::string sql = "SELECT " + c.sql + " AS x FROM t ORDER BY x DESC, n, o->>'a'";
    SCOPED_TRACE(sql);
    Item item = parse(sql).items.at(0);
    item.alias.reset();
    const Step sort = compiled_step(sql, StepKind::Sort);
    ASSERT_EQ(sort.sort_keys.size(), 3u);
    Item n;
    n.keys.push_back("n");
    Item path;
    path.kind = K::Path;
    path.keys = {"o", "a"};
    path.as_text = true;
    EXPECT_EQ(sort.items, (std::vector<Item>{item, n, path}));
  }
}

TEST(SelectItems, ScoresWithAlias) {
  const std::vector<std::pair<std::string, ScoreKind>> scores = {
      {"BM25_NORM(body, 'fox', 2)", ScoreKind::Bm25Norm},
      {"SEARCH_SCORE('fox')", ScoreKind::SearchScore},
      {"VECTOR_COSINE(v, [1, 0])", ScoreKind::VectorCosine},
      {"VECTOR_L2(v, [1, 0])", ScoreKind::VectorL2},
      {"ST_DISTANCE_KM(loc, POINT(13.4 52.5))", ScoreKind::StDistance},
      {"BM25(body, 'fox') * 2", ScoreKind::Mul},
  };
  for (const auto& [sql, kind] : scores) {
    expect_item("SELECT " + sql + " AS s FROM t", K::Score, "s", std::string("s"));
    SelectStmt st = parse("SELECT *, " + sql + " AS s FROM t");
    ASSERT_EQ(st.items.size(), 1u) << sql;
    EXPECT_EQ(st.items[0].score.kind, kind) << sql;
  }
}

// Several items keep their written order, each beside its own text.
TEST(SelectItems, ListKeepsWrittenOrder) {
  SelectStmt st = parse(
      "SELECT name, BM25(body, 'fox'), o->>'a' AS k, COUNT(DISTINCT n), "
      "VECTOR_DOT(v, [1]) AS s, 'shop', $1 FROM t");
  ASSERT_EQ(st.items.size(), 7u);
  std::vector<std::string> columns;
  for (const Item& item : st.items) columns.push_back(item_column(item));
  EXPECT_EQ(columns, (std::vector<std::string>{"name", "_bm25_body_score", "k", "count", "s",
                                               "'shop'", "$1"}));
  const Step select = select_step(
      "SELECT name, BM25(body, 'fox'), o->>'a' AS k, COUNT(DISTINCT n), "
      "VECTOR_DOT(v, [1]) AS s, 'shop', $1 FROM t");
  std::vector<Item> plain;
  for (const Item& item : st.items) {
    if (item.kind != K::Score) plain.push_back(item);
  }
  EXPECT_EQ(select.items, plain);
  const std::string A = "__AS__";
  EXPECT_EQ(select.fields,
            (std::vector<std::string>{"name", A + "k\x01__JP_TEXT__o__a", "__AGG__COUNTD__n",
                                      A + "'shop'\x01__LIT__\"shop\"", A + "$1\x01__LIT__\"p\""}));
  EXPECT_EQ(st.items[6].literal, Json("p"));
}

}  // namespace
}  // namespace tolvane::sql
