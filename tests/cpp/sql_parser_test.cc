// Parser primitives: literals, $n parameter binding, points, polygons, the
// structural primitives' errors and the refusal of reserved or control-character
// names.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "sql/parser.h"
#include "util/json.h"

using namespace tolvane;
using namespace tolvane::sql;

namespace {

Parser make(std::string_view sql, std::vector<Json> params = {}) {
  // from_sql takes the parameters by value, so each Parser owns its list. A failed lex is recorded
  // together with the input.
  SqlResult<Parser> p = Parser::from_sql(sql, std::move(params));
  EXPECT_TRUE(p.ok()) << sql;
  return std::move(p).value();
}

Json parse_json(std::string_view text) {
  Result<Json> r = Json::parse(text);
  EXPECT_TRUE(r.ok()) << text;
  // On a parse failure the failure is recorded and a default Json is returned, so the test can go
  // on.
  return r.ok() ? std::move(r).value() : Json();
}

// The value's compact JSON, or "error: " + message.
std::string value_of(std::string_view sql, std::vector<Json> params = {}) {
  Parser p = make(sql, std::move(params));
  // Reads one value from the start; whatever tokens follow it are not checked.
  SqlResult<Json> v = p.parse_value();
  if (!v.ok()) return "error: " + v.error().message();
  return v->dump();
}

TEST(SqlParser, ParseValue) {
  struct Case {
    const char* sql;
    std::vector<Json> params;
    const char* want;
  };
  // SQL numbers come back as floats (30 gives 30.0), while a parameter keeps its own JSON type
  // (Json(5) dumps as 5). In arrays, commas are optional and empty slots are skipped, so "[1,,2,]"
  // gives [1.0,2.0], and "- 2" with a space is still negative. ST_GeomFromGeoJSON takes a string
  // literal or a string parameter. The lexer turns an oversized literal into inf, but parse_value
  // refuses it as an invalid number. The out-of-range message reports how many parameters were
  // given.
  const Case cases[] = {
      {"30", {}, "30.0"},
      {"-2.5", {}, "-2.5"},
      {"'x'", {}, "\"x\""},
      {"'it''s'", {}, "\"it's\""},
      {"NULL", {}, "null"},
      {"true", {}, "true"},
      {"FALSE", {}, "false"},
      {"[0.5, -1, - 2]", {}, "[0.5,-1.0,-2.0]"},
      {"[1 2]", {}, "[1.0,2.0]"},
      {"[1,,2,]", {}, "[1.0,2.0]"},
      {"[]", {}, "[]"},
      {"[0.1]", {}, "[0.1]"},
      {"[1000000000000000000000000000000000000000]", {}, "[1e+39]"},
      {"$1", {Json(5)}, "5"},
      {"$2", {Json(1), Json::parse("{\"a\":[1,2]}").value()}, "{\"a\":[1,2]}"},
      {"ST_GeomFromGeoJSON('{\"type\":\"Point\",\"coordinates\":[1,2]}')", {},
       "{\"coordinates\":[1,2],\"type\":\"Point\"}"},
      {"st_geomfromgeojson($1)", {Json("{\"type\":\"GeometryCollection\",\"geometries\":[]}")},
       "{\"geometries\":[],\"type\":\"GeometryCollection\"}"},
      // Errors.
      {"", {}, "error: unexpected end of input, expected value"},
      {"$1", {}, "error: parameter $1 out of range (only 0 parameter(s) provided)"},
      {"$3", {Json(1), Json(2)}, "error: parameter $3 out of range (only 2 parameter(s) provided)"},
      {"name", {}, "error: expected value, got `Ident(\"name\")`"},
      {"SELECT", {}, "error: expected value, got `Kw(Select)`"},
      {"[a]", {}, "error: expected number or ], got `Ident(\"a\")`"},
      {"[- x]", {}, "error: expected number after -, got `Ident(\"x\")`"},
      {"[1", {}, "error: expected number or ], got `Eof`"},
      {"99999999999999999999999999999999999999999999999999999999999999999999999999999999999"
       "99999999999999999999999999999999999999999999999999999999999999999999999999999999999"
       "99999999999999999999999999999999999999999999999999999999999999999999999999999999999"
       "99999999999999999999999999999999999999999999999999999999999999999999999999999999999",
       {}, "error: invalid number: `inf`"},
      {"ST_GeomFromGeoJSON('{\"type\":\"Point\"}')", {},
       "error: invalid value: ST_GeomFromGeoJSON: not a valid GeoJSON geometry (must have "
       "\"type\" and \"coordinates\" or \"geometries\")"},
      {"ST_GeomFromGeoJSON('[1]')", {},
       "error: invalid value: ST_GeomFromGeoJSON: not a valid GeoJSON geometry (must have "
       "\"type\" and \"coordinates\" or \"geometries\")"},
      {"ST_GeomFromGeoJSON($1)", {Json(3)}, "error: parameter $1: expected string"},
      {"NOW(", {}, "error: unexpected end of input, expected )"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(value_of(c.sql, c.params), c.want) << c.sql;
  }
  // A number array keeps its numbers at full precision (only a stored vector
  // narrows them to 32-bit floats), so 1e39 stays 1e39.
  EXPECT_EQ(value_of("[1e39]"), "[1e+39]");

  std::string bad = value_of("ST_GeomFromGeoJSON('{nope')");
  // Only the prefix of this message is fixed, since the JSON reader's own detail follows it.
  // rfind(prefix, 0) == 0 checks that the text starts with the prefix, and the size check checks
  // that some detail follows.
  EXPECT_EQ(bad.rfind("error: invalid value: ST_GeomFromGeoJSON: invalid JSON: ", 0), 0u) << bad;
  EXPECT_GT(bad.size(), std::string("error: invalid value: ST_GeomFromGeoJSON: invalid JSON: ").size());
}

TEST(SqlParser, NowIsIntegerMillisecondsAtParseTime) {
  for (const char* sql : {"NOW()", "now()", "Now()"}) {
    // The two clock readings bracket both the parser's construction and the parse, in milliseconds
    // since the epoch, so the value NOW() returns must lie between them.
    auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    Parser p = make(sql);
    SqlResult<Json> v = p.parse_value();
    auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
    ASSERT_TRUE(v.ok()) << sql;
    ASSERT_TRUE(v->is_u64()) << sql;  // an integer, not a float
    EXPECT_GE(int64_t(v->as_u64()), before);
    EXPECT_LE(int64_t(v->as_u64()), after);
    // NOW() consumes both of its parentheses, leaving only the end marker.
    EXPECT_TRUE(p.at(TokKind::Eof));
  }
}

TEST(SqlParser, ParameterKinds) {
  // expect_str, expect_num, parse_f32_array_or_param against parameters.
  Parser p = make("$1 $1 $2 $2 $3 $3 $4", {Json(5), Json("s"), parse_json("[1, 2.5]"),
                                           parse_json("[1, \"a\"]")});
  EXPECT_EQ(p.expect_str().error().message(), "parameter $1: expected string");
  EXPECT_EQ(*p.expect_num(), 5.0);
  EXPECT_EQ(*p.expect_str(), "s");
  EXPECT_EQ(p.expect_num().error().message(), "parameter $2: expected number");
  // The parameter's JSON numbers are narrowed to 32-bit floats, so 1 and 2.5 become 1.0f and 2.5f.
  EXPECT_EQ(*p.parse_f32_array_or_param(), (std::vector<float>{1.0f, 2.5f}));
  EXPECT_EQ(p.expect_usize().error().message(), "parameter $3: expected number");
  // One string element makes the whole array fail, not just that element.
  EXPECT_EQ(p.parse_f32_array_or_param().error().message(),
            "parameter $4: expected array of numbers");

  // The caller's parameter list is copied, not consumed.
  Parser q = make("$1 $1", {parse_json("{\"k\":[1]}")});
  EXPECT_EQ(q.parse_value()->dump(), "{\"k\":[1]}");
  EXPECT_EQ(q.parse_value()->dump(), "{\"k\":[1]}");
}

TEST(SqlParser, Usize) {
  struct Case {
    const char* sql;
    const char* want;
  };
  // expect_usize drops the fraction (2.7 gives 2), accepts -0.0 as 0, and turns a value too large
  // for 64 bits into 18446744073709551615. It refuses any negative value, printing the number as
  // written.
  const Case cases[] = {
      {"2.7", "2"},
      {"0", "0"},
      {"-0.0", "0"},
      {"99999999999999999999999", "18446744073709551615"},
      {"-1", "error: invalid value: expected non-negative integer, got -1"},
      {"-2.5", "error: invalid value: expected non-negative integer, got -2.5"},
      {"x", "error: expected number, got `Ident(\"x\")`"},
      {"", "error: unexpected end of input, expected number"},
  };
  for (const Case& c : cases) {
    Parser p = make(c.sql);
    SqlResult<uint64_t> r = p.expect_usize();
    std::string got = r.ok() ? std::to_string(*r) : "error: " + r.error().message();
    EXPECT_EQ(got, c.want) << c.sql;
  }
}

TEST(SqlParser, StructuralPrimitivesPeek) {
  Parser p = make("WHERE");
  // Structural readers peek before consuming, so a failure leaves the token in place for the next
  // reader.
  SqlStatus s = p.expect_lparen();
  EXPECT_EQ(s.error().message(), "expected (, got `Kw(Where)`");
  EXPECT_TRUE(p.at_kw(Kw::Where));  // not consumed
  EXPECT_EQ(p.expect_kw(Kw::From, "FROM").error().message(), "expected FROM, got `Kw(Where)`");
  EXPECT_TRUE(p.expect_kw(Kw::Where, "WHERE").ok());
  // Once WHERE is consumed only Eof is left, and keyword and bracket readers then report
  // "unexpected end of input" instead of the got-`...` form.
  EXPECT_EQ(p.expect_kw(Kw::From, "FROM").error().message(),
            "unexpected end of input, expected FROM");
  EXPECT_EQ(p.expect_rbracket().error().message(), "unexpected end of input, expected ]");
  // Reading past the end keeps seeing Eof.
  EXPECT_TRUE(p.advance().is(TokKind::Eof));
  EXPECT_TRUE(p.advance().is(TokKind::Eof));
  // Unlike expect_kw, parse_cmp_op reports Eof through the got-`...` form and lists every operator
  // it accepts.
  EXPECT_EQ(p.parse_cmp_op().error().message(),
            "expected comparison operator (=, !=, <>, <, >, <=, >=, ILIKE), got `Eof`");

  Parser ops = make("= != <> < > <= >= ILIKE");
  const CmpOp want[] = {CmpOp::Eq, CmpOp::Neq, CmpOp::Neq, CmpOp::Lt,
                        CmpOp::Gt, CmpOp::Lte, CmpOp::Gte, CmpOp::ILike};
  // != and <> both give CmpOp::Neq, because the lexer already turns both into the same Neq token.
  for (CmpOp op : want) EXPECT_EQ(*ops.parse_cmp_op(), op);

  Parser dir = make("DESC asc x");
  // parse_sort_dir returns true for ascending. DESC gives false and ASC gives true. Any other
  // token means ascending and is left unconsumed.
  EXPECT_FALSE(dir.parse_sort_dir());
  EXPECT_TRUE(dir.parse_sort_dir());
  EXPECT_TRUE(dir.parse_sort_dir());  // x: ascending, not consumed
  EXPECT_EQ(dir.peek(), Tok::ident("x"));
}

TEST(SqlParser, IdentsSourcesAndPathKeys) {
  Parser p = make("COUNT vector_near 'quoted' name ,");
  // expect_ident accepts a keyword as a name in lowercase (COUNT gives "count"), takes a string
  // literal as a name unchanged, and refuses punctuation.
  EXPECT_EQ(*p.expect_ident(), "count");
  EXPECT_EQ(*p.expect_ident(), "vector_near");
  EXPECT_EQ(*p.expect_ident(), "quoted");
  EXPECT_EQ(*p.expect_ident(), "name");
  EXPECT_EQ(p.expect_ident().error().message(), "expected identifier, got `Comma`");
  EXPECT_EQ(p.expect_ident().error().message(), "unexpected end of input, expected identifier");

  Parser s = make("users ALL 'users'");
  // parse_source gives a collection name, or nullopt for ALL meaning no single collection. Unlike
  // expect_ident, it does not accept a string literal.
  EXPECT_EQ(*s.parse_source(), std::optional<std::string>("users"));
  EXPECT_EQ(*s.parse_source(), std::nullopt);
  EXPECT_EQ(s.parse_source().error().message(),
            "expected collection name or ALL, got `Str(\"users\")`");

  Parser k = make("key 'str' ORDER ,");
  EXPECT_EQ(*k.read_path_key(), "key");
  EXPECT_EQ(*k.read_path_key(), "str");
  EXPECT_EQ(*k.read_path_key(), "order");
  // At a token that cannot be a key, read_path_key returns an empty string and leaves the token in
  // place, as the comma check below shows.
  EXPECT_EQ(*k.read_path_key(), "");
  EXPECT_TRUE(k.at(TokKind::Comma));
}

TEST(SqlParser, PointsAndPolygons) {
  Parser p = make("POINT(10 20) point(1 2) PT(1 2)");
  // The POINT word matches in any case and the two numbers need no comma. A wrong word is printed
  // bare, as `PT`, in the error.
  EXPECT_EQ(*p.parse_point_literal(), std::make_pair(10.0, 20.0));
  EXPECT_EQ(*p.parse_point_literal(), std::make_pair(1.0, 2.0));
  EXPECT_EQ(p.parse_point_literal().error().message(), "expected POINT, got `PT`");

  Parser g = make("POLYGON((0 0, 10 0, 10 10, 0 0)) polygon((5 6)) CIRCLE((1 2))");
  // Pairs are written x then y but stored in LatLon the other way round: (10 0) becomes {0, 10},
  // and (5 6) on the next polygon becomes {6, 5}. A ring of one point is accepted, so this reader
  // checks no minimum length.
  std::vector<LatLon> want = {{0, 0}, {0, 10}, {10, 10}, {0, 0}};
  EXPECT_EQ(*g.parse_polygon_with_keyword(), want);
  EXPECT_EQ(*g.parse_polygon_with_keyword(), (std::vector<LatLon>{{6, 5}}));
  EXPECT_EQ(g.parse_polygon_with_keyword().error().message(), "expected POLYGON, got `CIRCLE`");

  Parser bad = make("((1 2, 3 4)");
  // The inner ring closes, but the outer parenthesis is missing, so the reader reaches end of
  // input.
  EXPECT_EQ(bad.parse_polygon_literal().error().message(),
            "unexpected end of input, expected )");
  Parser empty = make("(())");
  // An empty ring fails because the reader wants a number before any closing parenthesis.
  EXPECT_EQ(empty.parse_polygon_literal().error().message(), "expected number, got `RParen`");
}

// Names from outside that could be read as computed items, or that carry
// control characters, are refused wherever a name is read.
TEST(SqlParser, ReservedAndControlNamesRefused) {
  struct Case {
    std::string sql;
    // The three readers return different types, so each lambda below keeps only the status,
    // letting one table drive all three.
    std::function<SqlStatus(Parser&)> read;
    std::string message;
  };
  auto ident = [](Parser& p) -> SqlStatus {
    auto r = p.expect_ident();
    if (!r.ok()) return r.error();
    return {};
  };
  auto source = [](Parser& p) -> SqlStatus {
    auto r = p.parse_source();
    if (!r.ok()) return r.error();
    return {};
  };
  auto key = [](Parser& p) -> SqlStatus {
    auto r = p.read_path_key();
    if (!r.ok()) return r.error();
    return {};
  };
  const std::string prefix_msg = "invalid value: identifier ";
  // The messages quote the name the way debug_quote does and give the code point as U+ with four
  // hex digits. Tab and U+0085 are refused as control characters, like U+0001.
  const Case cases[] = {
      {"__order_key__", ident,
       prefix_msg + "\"__order_key__\" starts with the reserved prefix \"__order_key__\""},
      {"__order_key__x", source,
       prefix_msg + "\"__order_key__x\" starts with the reserved prefix \"__order_key__\""},
      {"'__order_key__'", key,
       prefix_msg + "\"__order_key__\" starts with the reserved prefix \"__order_key__\""},
      {"__order_key__", ident,
       prefix_msg + "\"__order_key__\" starts with the reserved prefix \"__order_key__\""},
      {"'a\x01" "b'", ident, prefix_msg + "\"a\\u{1}b\" contains a control character (U+0001)"},
      {"'tab\there'", key, prefix_msg + "\"tab\\there\" contains a control character (U+0009)"},
      {"'x\xC2\x85'", ident, prefix_msg + "\"x\\u{85}\" contains a control character (U+0085)"},
  };
  for (const Case& c : cases) {
    Parser p = make(c.sql);
    SqlStatus s = c.read(p);
    ASSERT_FALSE(s.ok()) << c.sql;
    EXPECT_EQ(s.error().kind, SqlErrorKind::InvalidValue);
    EXPECT_EQ(s.error().message(), c.message) << c.sql;
  }
  // Near misses stay ordinary names: the prefixes are case-sensitive and exact.
  // Names that no reader decodes are ordinary names too, "__" anywhere in them,
  // those that spell the text of a computed item included.
  for (const char* ok : {"__as__x", "_AS_x", "__anon_hop0", "_bm25_body_score", "__STx", "__x",
                         "__pp_key__", "__ST_x", "a__b", "x__", "__", "__AS__x",
                         "__AGG__COUNT__x", "__FUNC__UPPER__n", "__CASE__x", "__JP_OBJ__a__b",
                         "__JP_TEXT__a", "__ST_Centroid__g", "__ST_AsGeoJSON__g", "__LIT__1",
                         "__order_key", "__order_keyx"}) {
    Parser p = make(ok);
    // Each near miss goes through all three name readers and must come back unchanged.
    EXPECT_EQ(*p.expect_ident(), ok);
    Parser q = make(ok);
    EXPECT_EQ(*q.read_path_key(), ok);
    Parser r = make(ok);
    // parse_source gives nullopt only for ALL, so value_or("") turns a wrongly empty result into a
    // failed comparison instead of an access to an empty optional.
    EXPECT_EQ(r.parse_source()->value_or(""), ok);
  }
  // Values are data, not names: a string literal may hold anything.
  EXPECT_EQ(value_of("'__AGG__COUNT__x'"), "\"__AGG__COUNT__x\"");
}

TEST(SqlParser, ErrorsConvertToGeneralErrors) {
  auto f = []() -> tolvane::Result<int> {
    Parser p = make("x");
    // The test shows that TV_TRY returns early from a function returning tolvane::Result, turning
    // the SqlError into an error of kind Sql whose text is the SQL message.
    TV_TRY(p.expect_lparen());
    return 1;
  };
  tolvane::Result<int> r = f();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, tolvane::ErrorKind::Sql);
  EXPECT_EQ(r.error().text, "expected (, got `Ident(\"x\")`");
}

TEST(SqlParser, SqlErrorMessages) {
  EXPECT_EQ(SqlError::missing_field("_key").message(), "INSERT requires a `_key` field");
  EXPECT_EQ(SqlError::field_count_mismatch(2, 3).message(),
            "field count (2) does not match value count (3)");
  // The index messages take the index kind, the collection and the field, and end in an indented
  // hint line that repeats them as a REINDEX command.
  EXPECT_EQ(SqlError::index_not_built("gin", "docs", "body").message(),
            "gin index on docs.body is declared but not built.\n"
            "  Hint: REINDEX ON docs USING gin (body)");
  EXPECT_EQ(SqlError::index_build_failed("hnsw", "docs", "emb", "no vectors").message(),
            "cannot build hnsw index on docs.emb: no vectors.\n"
            "  Hint: once data is ready, run: REINDEX ON docs USING hnsw (emb)");
  EXPECT_EQ(SqlError::not_in_group_by("name").message(),
            "column \"name\" must appear in the GROUP BY clause or be used in an aggregate "
            "function");
  EXPECT_EQ(SqlError::transaction_error("no open transaction").message(),
            "transaction error: no open transaction");
}

}  // namespace
