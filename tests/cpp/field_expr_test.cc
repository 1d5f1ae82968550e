// Items evaluated against rows, each as the step language names it (read
// back by plan/field_names.h as a sort key reads its name): aliases,
// aggregates, JSON paths, geometry items, scalar function items with their
// argument roles, CASE items; and the epoch reading of field values.
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "plan/field_names.h"
#include "scalar/field_expr.h"
#include "scalar/uuid.h"

namespace tolvane::query {
namespace {

// Marks an item that yields no value at all, so it stays distinct from an item that yields JSON
// null, whose dump is "null".
constexpr const char* kNone = "<none>";

// The shared row: it holds a top-level key "a.b" beside the nested a.b, a date-time at -05:00
// whose UTC day is the next one, "_created_unix" in milliseconds, "_updated_unix" as text and
// "unix_s" as a plain number of seconds.
const char* kRow = R"({
  "name": "Ada", "city": "Oslo", "n": 5, "title": "abcdef", "tags": [1, 2, 3],
  "a": {"b": [1, 2], "c": null, "d": {"e": "x"}}, "list": [{"k": 1}],
  "a.b": 9, "day": "2024-03-10T23:30:00-05:00", "when": "2024-05-17T10:11:12.5+02:00",
  "_created_unix": 1700000000123, "_updated_unix": "2024-01-02T03:04:05Z",
  "unix_s": 1700000000, "geometry": {"type": "Point", "coordinates": [13.4, 52.5]}
})";

// The item a name stands for, evaluated against row.
std::optional<Json> eval_named(const std::string& name, const Json& row) {
  // Reads the name as a sort key reads it, so aggregate and literal names become their own items;
  // field_name_item, used further down, reads those as member names instead.
  return FieldExpr::of(sort_key_item(name)).eval(row);
}

// The row text must parse, since the result is dereferenced unchecked; the result is the value's
// dump, or kNone when the item gives nothing.
std::string eval(const char* row_json, const std::string& item) {
  Json row = *Json::parse(row_json);
  auto v = eval_named(item, row);
  return v ? v->dump() : kNone;
}

// An alias name is "__AS__", the alias, U+0001, then the item; the item may itself be an alias, as
// in as("a", as("b", "city")), which still reads "city".
std::string as(const std::string& alias, const std::string& item) {
  return "__AS__" + alias + "\x01" + item;
}

struct Case {
  std::string item;
  std::string want;
};

// Each mismatch is reported with the item text, so a failing case in a long list can be found.
void run(const char* row, const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(eval(row, c.item), c.want) << c.item;
}

// An aggregate name has no value against a single row, and an alias around one changes nothing.
TEST(FieldExpr, PlainAliasAggregate) {
  run(kRow, {
                {"name", R"("Ada")"},
                {"missing", kNone},
                {"a.b", "9"},  // one key, not a path
                {as("x", "name"), R"("Ada")"},
                {as("a", as("b", "city")), R"("Oslo")"},
                {"__AS__abc", kNone},  // no U+0001: a key of its own
                {as("s", "__AGG__SUM__n"), kNone},
                {"__AGG__COUNT__*", kNone},
            });
  // Without the U+0001 separator the name is a plain key, so a row that holds that exact key
  // yields its value.
  run(R"({"__AS__abc": 1})", {{"__AS__abc", "1"}});
}

// OBJ paths return the value as it is; TEXT paths return non-null values as dumped text, but a
// string leaf comes back as the string itself ("x"), and a JSON null stays null.
TEST(FieldExpr, JsonPaths) {
  run(kRow, {
                {"__JP_OBJ__a__b", "[1,2]"},
                {"__JP_TEXT__a__b", R"("[1,2]")"},
                {"__JP_OBJ__a__c", "null"},
                {"__JP_TEXT__a__c", "null"},  // ->> of JSON null is null, not text
                {"__JP_TEXT__a__d__e", R"("x")"},
                {"__JP_OBJ__a__d", R"({"e":"x"})"},
                {"__JP_TEXT__a__d", R"("{\"e\":\"x\"}")"},
                {"__JP_OBJ__a__zz", kNone},
                {"__JP_OBJ__list__k", kNone},  // arrays are not indexed
                {"__JP_OBJ__tags__0", kNone},
                {"__JP_OBJ__name__x", kNone},  // a step into a string
                {"__JP_OBJ__", kNone},
            });
  // Path steps may be empty: "__JP_OBJ__" names the key "", and "__JP_TEXT____0" steps into "" and
  // then into "0".
  run(R"({"": {"0": "zero"}})", {{"__JP_OBJ__", R"({"0":"zero"})"},
                                 {"__JP_TEXT____0", R"("zero")"}});
  // A field test reads paths and members in place.
  Json row = *Json::parse(kRow);
  // Builds items as a field test reads names, unlike eval_named above.
  auto field = [](const char* name) { return FieldExpr::of(field_name_item(name)); };
  EXPECT_EQ(field("__JP_OBJ__a__b").eval(row)->dump(), "[1,2]");
  EXPECT_EQ(field("city").eval(row)->dump(), R"("Oslo")");
  // eval_ref hands back a pointer into the row when the value can be read in place, and then
  // leaves scratch empty.
  std::optional<Json> scratch;
  // Compares pointers, not values, so this holds only if nothing was copied.
  EXPECT_EQ(field("__JP_OBJ__a__d__e").eval_ref(row, scratch), row.get("a")->get("d")->get("e"));
  EXPECT_FALSE(scratch);
}

// A field test reads a JSON path or a function; every other text, an
// aggregate's, a CASE's or a literal's included, names a top-level member.
// A sort key reads each as its item.
TEST(FieldExpr, FieldTestsReadOtherTextsAsMembers) {
  // The keys are spelled like an aggregate name and a literal name, so the two readings give
  // different results against the same row.
  const Json row = *Json::parse(R"({"__AGG__COUNT__*": 5, "__LIT__7": "m", "n": 2})");
  auto field = [&](const char* name) {
    auto v = FieldExpr::of(field_name_item(name)).eval(row);
    return v ? v->dump() : kNone;
  };
  auto key = [&](const char* name) {
    auto v = FieldExpr::of(sort_key_item(name)).eval(row);
    return v ? v->dump() : kNone;
  };
  EXPECT_EQ(field("__AGG__COUNT__*"), "5");
  // As a sort key the aggregate is no member read and gives nothing; as a field test it reads the
  // member and gives 5.
  EXPECT_EQ(key("__AGG__COUNT__*"), kNone);
  EXPECT_EQ(field("__LIT__7"), R"("m")");
  // As a sort key the literal name gives its own text as the number 7, not the member "m".
  EXPECT_EQ(key("__LIT__7"), "7");
  EXPECT_EQ(field("__FUNC__LEN__n"), key("__FUNC__LEN__n"));
  EXPECT_EQ(field("__JP_OBJ__n"), "2");
  EXPECT_EQ(field_name_item("__AGG__COUNT__*").kind, Item::Kind::Field);
  // A sort key of an aggregate name is that aggregate's item; MEDIAN and plain names are not
  // aggregates and give an empty result.
  EXPECT_EQ(sort_key_item("__AGG__COUNT__*"), aggregate_of_name("__AGG__COUNT__*"));
  EXPECT_FALSE(aggregate_of_name("__AGG__MEDIAN__n"));
  EXPECT_FALSE(aggregate_of_name("n"));
}

// ST_AsGeoJSON dumps whatever value the member holds as a JSON string, geometry or not; only a
// missing member gives nothing.
TEST(FieldExpr, GeoJsonText) {
  run(kRow, {
                {"__ST_AsGeoJSON__a", R"("{\"b\":[1,2],\"c\":null,\"d\":{\"e\":\"x\"}}")"},
                {"__ST_AsGeoJSON__name", R"("\"Ada\"")"},
                {"__ST_AsGeoJSON__missing", kNone},
            });
}

// Function names match in any case, and an argument in a field position reads the row; REPLACE
// with an empty search text inserts the replacement around each character, so "abcdef" becomes
// "-a-b-c-d-e-f-", and text after the last expected argument joins that argument, as in "x__y".
TEST(FieldExpr, FunctionArgumentRoles) {
  // The expected UUID for the "x__name" item: the second argument stays the literal text "name"
  // rather than the row's "Ada".
  const std::string v5 = scalar::uuid_v5("6ba7b810-9dad-11d1-80b4-00c04fd430c8", "name");
  run(kRow, {
                {"__FUNC__UPPER__name", R"("ADA")"},
                {"__FUNC__upper__name", R"("ADA")"},
                {"__FUNC__LOWER__city", R"("oslo")"},
                // A field missing from the row is null, never its own name as text.
                {"__FUNC__UPPER__nobody", "null"},
                {"__FUNC__LEN__nobody", "null"},
                {"__FUNC__LEN__n", "null"},
                {"__FUNC__LEN__title", "6"},
                {"__FUNC__UPPER", kNone},  // no separator
                {"__FUNC__MEDIAN__n", "null"},
                // Literal positions stay literal, also when they name a key.
                {"__FUNC__CONCAT__name__city", R"("Adacity")"},
                {"__FUNC__CONCAT__name__x__y", R"("Adax__y")"},
                {"__FUNC__CONCAT__nobody__lit", R"("lit")"},
                {"__FUNC__CONCAT__n__!", R"("!")"},
                {"__FUNC__CONCAT__name", R"("Ada")"},
                {"__FUNC__REPLACE__title__cd__XY", R"("abXYef")"},
                {"__FUNC__REPLACE__title__name__Z", R"("abcdef")"},
                {"__FUNC__REPLACE__title____-", R"("-a-b-c-d-e-f-")"},
                {"__FUNC__REPLACE__title__c__x__y", R"("abx__ydef")"},
                {"__FUNC__REPLACE__title__c", "null"},
                {"__FUNC__UUIDV5__x__name", '"' + v5 + '"'},
                {"__FUNC__UUIDV5__6ba7b810-9dad-11d1-80b4-00c04fd430c8__python.org",
                 R"("886313e1-3b8a-5372-9b90-0c9aee199e5d")"},
                // SUBSTRING: start and length are numbers after the field.
                {"__FUNC__SUBSTRING__title__2__3", R"("bcd")"},
                {"__FUNC__SUBSTRING__title__0__2", R"("ab")"},
                {"__FUNC__SUBSTRING__title__10__2", R"("")"},
                {"__FUNC__SUBSTRING__title__2_3", R"("bcd")"},
                {"__FUNC__SUBSTRING__nobody__1__2", "null"},
                {"__FUNC__SUBSTRING__title__x__2", "null"},
                {"__FUNC__SUBSTRING__title__2", "null"},
                {"__FUNC__JSON_ARRAY_LENGTH__tags", "3"},
                {"__FUNC__JSON_ARRAY_LENGTH__a", "null"},
                {"__FUNC__JSON_ARRAY_LENGTH__nobody", "null"},
            });
  // TRIM drops U+2003 and tabs as well as spaces; LENGTH counts characters, so "ÉTÉ" is 3, and
  // lower folds non-ASCII letters.
  run(R"({"pad": "\u2003 mid x \t", "word": "ÉTÉ"})",
      {{"__FUNC__TRIM__pad", R"("mid x")"},
       {"__FUNC__LTRIM__pad", R"("mid x \t")"},
       {"__FUNC__RTRIM__pad", "\"\u2003 mid x\""},
       {"__FUNC__LENGTH__word", "3"},
       {"__FUNC__lower__word", R"("été")"},
       {"__FUNC__TRIM__nobody", "null"}});
  // Fields whose names contain underscores.
  run(R"({"_key": "k1", "t_": "xyz", "a_b": "Q"})",
      {{"__FUNC__UPPER___key", R"("K1")"},
       {"__FUNC__SUBSTRING__t___2__1", R"("y")"},
       {"__FUNC__LOWER__a_b", R"("q")"}});
  // An argument that is a key of the row is read from the row only in field positions.
  run(R"({"title": "abcdef", "2": 5})", {{"__FUNC__SUBSTRING__title__2__3", R"("bcd")"}});
}

// "day" is 2024-03-10T23:30 at -05:00, which is 04:30 UTC on the 11th, so DAY gives 11; "when" at
// +02:00 gives HOUR 8; a string that is no date, such as "Oslo", gives DAY 0 rather than null; an
// unknown truncation unit returns the instant unchanged, milliseconds included.
TEST(FieldExpr, DateFunctionItems) {
  run(kRow, {
                {"__FUNC__DAY__day", "11"},
                {"__FUNC__DAY__city", "0"},
                {"__FUNC__DAY__nobody", "null"},
                {"__FUNC__QUARTER__when", "2"},
                {"__FUNC__MONTH__when", "5"},
                {"__FUNC__DOW__when", "5"},  // Friday
                {"__FUNC__HOUR__when", "8"},
                {"__FUNC__MINUTE__when", "11"},
                {"__FUNC__SECOND__when", "12"},
                {"__FUNC__YEAR__day", "2024"},
                {"__FUNC__DATE_TRUNC__month__when", R"("2024-05-01T00:00:00+00:00")"},
                // The unit is literal even though the row has a member named day.
                {"__FUNC__DATE_TRUNC__day__when", R"("2024-05-17T00:00:00+00:00")"},
                {"__FUNC__DATE_TRUNC__day__nobody", "null"},
                // Millisecond members.
                {"__FUNC__YEAR___created_unix", "2023"},
                {"__FUNC__DAY___created_unix", "14"},
                {"__FUNC__DATE_TRUNC__hour___created_unix", R"("2023-11-14T22:00:00+00:00")"},
                {"__FUNC__DATE_TRUNC__x___created_unix", R"("2023-11-14T22:13:20.123+00:00")"},
                {"__FUNC__HOUR___updated_unix", "3"},
                // Other numbers are no date-time for the calendar functions.
                {"__FUNC__DAY__unix_s", "null"},
            });
  // AGE_DAYS reads _created_unix as milliseconds and other numbers as seconds.
  const int64_t now = std::time(nullptr);
  // Both members are set to now minus 3 days and 1 hour, once in milliseconds and once in seconds:
  // 72 + 1 hours gives AGE_HOURS 73, and the whole days give 3.
  const std::string row = "{\"_created_unix\":" + std::to_string((now - 3 * 86400 - 3600) * 1000) +
                          ",\"s\":" + std::to_string(now - 3 * 86400 - 3600) + "}";
  EXPECT_EQ(eval(row.c_str(), "__FUNC__AGE_DAYS___created_unix"), "3");
  EXPECT_EQ(eval(row.c_str(), "__FUNC__AGE_HOURS___created_unix"), "73");
  EXPECT_EQ(eval(row.c_str(), "__FUNC__AGE_DAYS__s"), "3");
}

// On a row that is not an object every item gives nothing, NOW included, though NOW needs no
// member.
TEST(FieldExpr, NonObjectRow) {
  run("[1,2]", {
                   {"name", kNone},
                   {"__JP_OBJ__a__b", kNone},
                   {"__ST_AsGeoJSON__a", kNone},
                   {"__FUNC__NOW__", kNone},
                   {"__FUNC__UPPER__name", kNone},
               });
}

// NOW is UTC text ending "+00:00"; each UUIDV4 is 36 characters with the version digit '4' at
// index 14, and two calls differ; the unknown name UUID_V4 gives null, not nothing.
TEST(FieldExpr, NowAndUuid4Items) {
  Json row = Json::object();
  auto v = eval_named("__FUNC__NOW__", row);
  ASSERT_TRUE(v && v->is_string());
  EXPECT_TRUE(v->str().ends_with("+00:00"));
  auto a = eval_named("__FUNC__UUIDV4__", row);
  auto b = eval_named("__FUNC__UUIDV4__", row);
  ASSERT_TRUE(a && a->is_string() && b && b->is_string());
  EXPECT_EQ(a->str().size(), 36u);
  EXPECT_EQ(a->str()[14], '4');
  EXPECT_NE(a->str(), b->str());
  EXPECT_EQ(eval_named("__FUNC__UUID_V4__", row)->dump(), "null");
}

// A CASE item carries its branches as JSON conditions with results; Lt on a missing field fails
// while Neq holds, a missing field equals null, the integer 5 equals 5.0, and a lowercase op such
// as "eq" makes the whole item null.
TEST(FieldExpr, CaseItems) {
  const std::string c1 =
      R"(__CASE__{"branches":[[{"var":"","field":"n","op":"Gt","val":3.0},"big"],)"
      R"([{"var":"","field":"n","op":"Gt","val":1.0},"mid"]],"else_val":"small"})";
  const std::string on_missing =
      R"(__CASE__{"branches":[[{"var":"","field":"zz","op":"Lt","val":5.0},"lt"],)"
      R"([{"var":"","field":"zz","op":"Neq","val":5.0},"neq"]],"else_val":null})";
  const std::string eq_null =
      R"(__CASE__{"branches":[[{"var":"","field":"zz","op":"Eq","val":null},"isnull"]],"else_val":0.0})";
  const std::string int_vs_float =
      R"(__CASE__{"branches":[[{"var":"","field":"n","op":"Eq","val":5.0},"five"]],"else_val":null})";
  const std::string no_else =
      R"(__CASE__{"branches":[[{"var":"","field":"n","op":"Eq","val":6.0},"six"]],"else_val":null})";
  const std::string bad = R"(__CASE__{"branches":[[{"var":"","field":"a","op":"eq","val":1}, 2]],"else_val":3})";
  run(kRow, {
                {c1, R"("big")"},  // the first matching branch wins
                {on_missing, R"("neq")"},
                {eq_null, R"("isnull")"},
                {int_vs_float, R"("five")"},
                {no_else, "null"},
                {bad, "null"},
                {"__CASE__", "null"},
                {as("label", c1), R"("big")"},
            });
  run(R"({"n": 2})", {{c1, R"("mid")"}});
  run(R"({"n": 1})", {{c1, R"("small")"}});
  // On the non-object row 7 the field "n" is missing, so the null test matches and c1 falls
  // through to its else value.
  run("7", {{eq_null, R"("isnull")"}, {c1, R"("small")"}});
}

// The centroid comes from the row's "geometry" member whatever the argument says, and gives
// nothing when that member is absent.
TEST(FieldExpr, Centroid) {
  run(kRow, {{"__ST_Centroid__geometry", R"({"coordinates":[13.4,52.5],"type":"Point"})"},
             {"__ST_Centroid__anything", R"({"coordinates":[13.4,52.5],"type":"Point"})"}});
  run(R"({"name": "x"})", {{"__ST_Centroid__geometry", kNone}});
}

// Empty, dotted, single-underscore and non-ASCII names are simple; a double underscore, "->",
// parentheses or "*" make a name not simple.
TEST(FieldExpr, SimpleField) {
  for (const char* n : {"price", "", "a.b", "_key", "a_b", "é"}) EXPECT_TRUE(is_simple_field(n)) << n;
  for (const char* n : {"a__b", "data->x", "COUNT(*)", "*", "f(", ")", "__FUNC__NOW__"})
    EXPECT_FALSE(is_simple_field(n)) << n;
}

// timegm reads the fields as UTC and carries out-of-range ones over, so month 13 or February 30
// land in the next month or year, matching the rollover the cases below expect.
int64_t utc(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return int64_t(timegm(&tm));
}

// Offsets are applied and fractions of a second dropped; a 'T' or a space may separate the date
// from the time; a date alone means midnight; a nine-byte date is refused while "2024-1-150"
// becomes day 150; numbers are cut toward zero and held within the int64 range; other kinds give
// nothing.
TEST(FieldExpr, EpochOfValue) {
  struct EpochCase {
    const char* json;
    std::optional<int64_t> want;
  } cases[] = {
      {R"("2024-01-15T10:30:00+02:00")", utc(2024, 1, 15, 8, 30)},
      {R"("2024-01-15T10:30:00.75Z")", utc(2024, 1, 15, 10, 30)},
      {R"("2024-01-15T10:30")", utc(2024, 1, 15, 10, 30)},
      {R"("2024-01-15T10:30:09")", utc(2024, 1, 15, 10, 30, 9)},
      {R"("2024-01-15 10:30:09")", utc(2024, 1, 15, 10, 30, 9)},
      {R"("2024-01-15")", utc(2024, 1, 15)},
      {R"("2024-02-29")", utc(2024, 2, 29)},
      {R"("2024-02-30")", utc(2024, 3, 1)},  // rolls over
      {R"("2023-13-01")", utc(2024, 1, 1)},
      {R"("2024-00-10")", utc(2023, 12, 10)},
      {R"("+024-01-15")", utc(24, 1, 15)},
      {R"("1969-12-31")", -86400},
      {R"("2024-1-15")", std::nullopt},  // 9 bytes
      {R"("2024-1-150")", utc(2024, 1, 150)},
      {R"("2024/01/15")", std::nullopt},
      {R"("2024-01-1x")", std::nullopt},
      {"1.9", 1},
      {"-1.9", -1},
      {"1700000000", 1700000000},
      {"-5", -5},
      {"18446744073709551615", INT64_MAX},
      {"1e300", INT64_MAX},
      {"-1e300", INT64_MIN},
      {"true", std::nullopt},
      {"null", std::nullopt},
      {"[1]", std::nullopt},
  };
  // Every case text must parse, since the result is dereferenced unchecked.
  for (const auto& c : cases) EXPECT_EQ(field_as_epoch(*Json::parse(c.json)), c.want) << c.json;
  // For "_created_unix" and "_updated_unix" the number is milliseconds divided with rounding down:
  // 1700000000999 gives 1700000000 and -1 gives -1, while any other field keeps the number as it
  // is.
  EXPECT_EQ(field_as_epoch_of("_created_unix", Json(1700000000999)), 1700000000);
  EXPECT_EQ(field_as_epoch_of("_updated_unix", Json(-1)), -1);
  EXPECT_EQ(field_as_epoch_of("_updated_unix", Json("2024-01-15")), utc(2024, 1, 15));
  EXPECT_EQ(field_as_epoch_of("other", Json(1700000000999)), 1700000000999);
}

}  // namespace
}  // namespace tolvane::query
