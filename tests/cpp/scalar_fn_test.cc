// The scalar function library called directly with arguments by role, and the
// UUID functions.
#include <gtest/gtest.h>

#include <ctime>
#include <set>
#include <vector>

#include "scalar/functions.h"
#include "scalar/uuid.h"

namespace tolvane::scalar {
namespace {

// Dereferences the parse result without a check, so it serves only the fixed texts in this file,
// each written as valid JSON.
Json parse(const char* t) { return *Json::parse(t); }

// Calls name with the arguments given as a JSON array text.
std::string call(const char* name, const char* args_json, int millis_arg = -1) {
  // args_json must be a JSON array, since arr() is taken from it; millis_arg is passed straight
  // through, and the tests below show it naming the index of an argument to read as milliseconds,
  // with -1 naming none.
  Json args = parse(args_json);
  // Comparing dump() texts keeps type differences visible: the number 5 and the text "5" give
  // different strings, and a null result reads as null.
  return eval_scalar_func(name, args.arr(), millis_arg).dump();
}

// Each row is one call through call(), so the function name, its argument array and the dumped
// result are all written as text; rows cover the letter case of names, character rather than byte
// counts, and the null or empty results that wrong argument types give.
TEST(ScalarFunc, Table) {
  struct Case {
    const char* name;
    const char* args;
    const char* want;
  } cases[] = {
      // Names in any letter case; unknown names give null.
      {"lower", R"(["ÀB"])", R"("àb")"},
      {"LOWER", R"(["ΣΑΣ"])", R"("σας")"},  // final sigma
      {"UPPER", R"(["straße"])", R"("STRASSE")"},  // one character becomes two
      {"UUID_V4", "[]", "null"},
      {"MEDIAN", R"([1])", "null"},
      // Lengths count characters.
      {"LEN", R"(["héllo"])", "5"},
      {"length", R"(["😀a"])", "2"},
      {"LEN", R"([12])", "null"},
      {"LEN", "[]", "null"},
      // Unicode white space.
      {"TRIM", R"(["\u00a0 x y\t\u2003"])", R"("x y")"},
      {"LTRIM", R"(["  x "])", R"("x ")"},
      {"RTRIM", R"(["  x \n"])", R"("  x")"},
      {"TRIM", R"(["   "])", R"("")"},
      {"TRIM", R"([null])", "null"},
      // CONCAT keeps texts only.
      {"CONCAT", R"(["a", 1, "b", null, [1], {"x":1}])", R"("ab")"},
      {"CONCAT", "[]", R"("")"},
      // REPLACE.
      {"REPLACE", R"(["aaa", "aa", "b"])", R"("ba")"},
      {"REPLACE", R"(["ab", "", "X"])", R"("XaXbX")"},
      {"REPLACE", R"(["éé", "", "-"])", R"("-é-é-")"},
      {"REPLACE", R"(["", "", "X"])", R"("X")"},
      {"REPLACE", R"(["abc", "z", "y"])", R"("abc")"},
      {"REPLACE", R"(["abc", 1, "y"])", "null"},
      {"REPLACE", R"(["abc", "a"])", "null"},
      // SUBSTRING by characters.
      {"SUBSTRING", R"(["abcdef", 2, 3])", R"("bcd")"},
      {"SUBSTRING", R"(["abcdef", 0, 2])", R"("ab")"},
      {"SUBSTRING", R"(["abcdef", 10, 2])", R"("")"},
      {"SUBSTRING", R"(["abcdef", 5, 100])", R"("ef")"},
      {"SUBSTRING", R"(["héllo", 2, 2])", R"("él")"},
      {"SUBSTRING", R"(["abcdef", -3, 2])", R"("ab")"},   // not a non-negative integer: 1
      {"SUBSTRING", R"(["abcdef", 2.5, 2])", R"("ab")"},
      {"SUBSTRING", R"(["abcdef", 2, 1.5])", R"("b")"},
      {"SUBSTRING", R"(["abcdef", "2", 3])", "null"},     // a text is no start
      {"SUBSTRING", R"(["abcdef", 2])", "null"},
      // Calendar fields of the UTC instant; unparsable text 0, non-text null.
      {"DAY", R"(["2024-03-10T23:30:00-05:00"])", "11"},
      {"DAY", R"(["not a date"])", "0"},
      {"DAY", R"(["2024-03-10"])", "0"},
      {"DAY", R"([null])", "null"},
      {"DAY", R"([1700000000])", "null"},
      {"DAY", "[]", "null"},
      {"DOW", R"(["2024-03-10T12:00:00Z"])", "0"},
      {"DOW", R"(["2024-03-09T12:00:00Z"])", "6"},
      {"MONTH", R"(["2024-02-29T12:00:00Z"])", "2"},
      {"YEAR", R"(["2024-12-31T23:30:00-01:00"])", "2025"},
      {"HOUR", R"(["2024-01-01T10:00:00+02:00"])", "8"},
      {"MINUTE", R"(["2024-01-01T10:45:00+05:30"])", "15"},
      {"SECOND", R"(["2024-01-01T10:45:07.999Z"])", "7"},
      {"QUARTER", R"(["2024-11-05T00:00:00Z"])", "4"},
      {"QUARTER", R"(["2024-03-31T00:00:00Z"])", "1"},
      // DATE_TRUNC needs an RFC 3339 date-time.
      {"DATE_TRUNC", R"(["MONTH", "2024-05-17T10:11:12.5+02:00"])", R"("2024-05-01T00:00:00+00:00")"},
      {"DATE_TRUNC", R"(["week", "2024-05-17T10:11:12.250Z"])", R"("2024-05-17T10:11:12.250+00:00")"},
      {"DATE_TRUNC", R"(["day", "2024-05-17"])", "null"},
      {"DATE_TRUNC", R"(["quarter", "2024-08-31T23:59:59Z"])", R"("2024-07-01T00:00:00+00:00")"},
      {"DATE_TRUNC", R"([1, "2024-05-17T10:11:12Z"])", "null"},
      // Ages.
      {"AGE_DAYS", R"([true])", "null"},
      {"AGE_HOURS", R"(["no date"])", "null"},
      // Arrays.
      {"JSON_ARRAY_LENGTH", R"([[1, [2, 3], null]])", "3"},
      {"JSON_ARRAY_LENGTH", R"([[]])", "0"},
      {"JSON_ARRAY_LENGTH", R"(["[1,2]"])", "null"},
      // UUIDs.
      {"UUIDV5", R"(["6ba7b810-9dad-11d1-80b4-00c04fd430c8", "python.org"])",
       R"("886313e1-3b8a-5372-9b90-0c9aee199e5d")"},
      {"UUIDV5", R"(["not a uuid", "python.org"])", R"("886313e1-3b8a-5372-9b90-0c9aee199e5d")"},
      {"UUIDV5", R"(["ns", 5])", "null"},
  };
  // The rows carry no number, so the failure message names the function and its arguments to find
  // the row.
  for (const auto& c : cases) {
    EXPECT_EQ(call(c.name, c.args), c.want) << c.name << " " << c.args;
  }
}

TEST(ScalarFunc, Ages) {
  // Taken once before the calls; each function reads the clock itself, so the expected values sit
  // mid-unit: 36 hours is 1.5 days, giving 1, and 5.5 hours gives 5.
  const int64_t now = now_unix();
  auto age = [&](const char* fn, int64_t epoch) {
    return eval_scalar_func(fn, std::vector<Json>{Json(epoch)}).dump();
  };
  // Away from unit boundaries, so the clock moving during the test cannot matter.
  EXPECT_EQ(age("AGE_DAYS", now - 36 * 3600), "1");
  // An instant 36 hours ahead gives -1, not -2, so the age is truncated toward zero rather than
  // floored.
  EXPECT_EQ(age("AGE_DAYS", now + 36 * 3600), "-1");
  EXPECT_EQ(age("AGE_HOURS", now - 5 * 3600 - 1800), "5");
  // now - INT64_MIN does not fit 64 bits; the result is still exact.
  Json oldest = eval_scalar_func("AGE_DAYS", std::vector<Json>{Json(INT64_MIN)});
  EXPECT_EQ(oldest.to_i64().value(),
            int64_t((__int128(now_unix()) - __int128(INT64_MIN)) / 86400));
  // 1e300 is far above INT64_MAX; the expected value treats it as INT64_MAX seconds, so the age is
  // a large negative count of hours computed in 128 bits.
  Json far = eval_scalar_func("AGE_HOURS", std::vector<Json>{Json(1e300)});
  EXPECT_EQ(far.to_i64().value(), int64_t((__int128(now_unix()) - INT64_MAX) / 3600));
  // A date-only text counts from midnight UTC.
  std::time_t t = std::time(nullptr) - 10 * 86400;
  std::tm tm{};
  gmtime_r(&t, &tm);
  // Room for a ten-character date with a four-digit year, plus the terminating zero.
  char date[16];
  std::strftime(date, sizeof date, "%Y-%m-%d", &tm);
  // Zeroing the time fields and passing them back through timegm gives that date's midnight in
  // UTC, the instant the function is expected to count from.
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  const int64_t midnight = int64_t(timegm(&tm));
  Json r = eval_scalar_func("AGE_HOURS", std::vector<Json>{Json(date)});
  EXPECT_EQ(r.to_i64().value(), (now_unix() - midnight) / 3600);
}

TEST(ScalarFunc, MillisecondArguments) {
  // 1700000000123 ms is 2023-11-14T22:13:20.123Z.
  EXPECT_EQ(call("DAY", "[1700000000123]", 0), "14");
  EXPECT_EQ(call("HOUR", "[1700000000123]", 0), "22");
  EXPECT_EQ(call("YEAR", "[1700000000123]", 0), "2023");
  // For DATE_TRUNC the instant is the second argument, so the flag is 1; truncating to the second
  // drops the .123.
  EXPECT_EQ(call("DATE_TRUNC", R"(["second", 1700000000123])", 1),
            R"("2023-11-14T22:13:20+00:00")");
  EXPECT_EQ(call("DATE_TRUNC", R"(["week", 1700000000123])", 1),
            R"("2023-11-14T22:13:20.123+00:00")");
  // Texts in those members still read as date-times.
  EXPECT_EQ(call("DAY", R"(["2024-03-10T23:30:00-05:00"])", 0), "11");
  // 50 hours back is about 2.08 days, so AGE_DAYS gives 2 once the number is read as milliseconds.
  const int64_t now_ms = now_unix() * 1000;
  Json ms = Json(now_ms - 50 * 3600 * 1000);
  EXPECT_EQ(eval_scalar_func("AGE_DAYS", std::vector<Json>{ms}, 0).dump(), "2");
  // Without the flag the same number is seconds, tens of thousands of years ahead.
  EXPECT_LT(eval_scalar_func("AGE_DAYS", std::vector<Json>{ms}).to_i64().value(), -1000000);
}

TEST(ScalarFunc, NowPrintsUtc) {
  // The result must be UTC text that parse_rfc3339 accepts and that format_rfc3339 writes back
  // unchanged.
  Json now = eval_scalar_func("now", std::vector<Json>{});
  ASSERT_TRUE(now.is_string());
  auto t = parse_rfc3339(now.str());
  ASSERT_TRUE(t.has_value()) << now.str();
  EXPECT_TRUE(now.str().ends_with("+00:00"));
  EXPECT_EQ(format_rfc3339(*t), now.str());
}

TEST(ScalarFunc, ResolveArg) {
  // A text argument that names a member of the row resolves to that member's value, and only once:
  // "a" gives "b", not the 7 that "b" would name; a text naming no member, and any non-text, come
  // back unchanged.
  Json row = parse(R"({"a":"b","b":7})");
  EXPECT_EQ(resolve_arg(Json("a"), row).dump(), R"("b")");
  EXPECT_EQ(resolve_arg(Json("zz"), row).dump(), R"("zz")");
  EXPECT_EQ(resolve_arg(Json(3), row).dump(), "3");
}

TEST(Uuid, Version5KnownVectors) {
  // RFC 4122 namespaces.
  const char* dns = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  const char* url = "6ba7b811-9dad-11d1-80b4-00c04fd430c8";
  const char* oid = "6ba7b812-9dad-11d1-80b4-00c04fd430c8";
  EXPECT_EQ(uuid_v5(dns, "python.org"), "886313e1-3b8a-5372-9b90-0c9aee199e5d");
  EXPECT_EQ(uuid_v5(url, "http://python.org/"), "4c565f0d-3f5a-5890-b41b-20cf47701c5e");
  // Non-ASCII and empty names are covered as well as plain ones.
  EXPECT_EQ(uuid_v5(dns, "héllo"), "5ca283f8-ff14-58cb-ba86-bf52120a3414");
  EXPECT_EQ(uuid_v5(oid, ""), "0a68eb57-c88a-5f34-9e9d-27f85e68af4f");
  // Other textual forms of the namespace; anything else means DNS.
  const char* want = "4c565f0d-3f5a-5890-b41b-20cf47701c5e";
  // Upper case, no hyphens, braces and a urn:uuid: prefix all name the URL namespace and give its
  // result.
  EXPECT_EQ(uuid_v5("6BA7B811-9DAD-11D1-80B4-00C04FD430C8", "http://python.org/"), want);
  EXPECT_EQ(uuid_v5("6ba7b8119dad11d180b400c04fd430c8", "http://python.org/"), want);
  EXPECT_EQ(uuid_v5("{6ba7b811-9dad-11d1-80b4-00c04fd430c8}", "http://python.org/"), want);
  EXPECT_EQ(uuid_v5("urn:uuid:6ba7b811-9dad-11d1-80b4-00c04fd430c8", "http://python.org/"), want);
  // One hex digit short, or a plus sign in place of a hyphen, is not read as a namespace, and the
  // result equals the DNS one, as in the table's not-a-uuid row.
  EXPECT_EQ(uuid_v5("6ba7b811-9dad-11d1-80b4-00c04fd430c", "python.org"),
            uuid_v5(dns, "python.org"));
  EXPECT_EQ(uuid_v5("6ba7b811+9dad-11d1-80b4-00c04fd430c8", "python.org"),
            uuid_v5(dns, "python.org"));
}

TEST(Uuid, Version4Shape) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    std::string u = uuid_v4();
    ASSERT_EQ(u.size(), 36u);
    for (size_t j = 0; j < u.size(); ++j) {
      // Hyphens sit at 8, 13, 18 and 23, so the five groups hold 8, 4, 4, 4 and 12 lower-case hex
      // digits.
      if (j == 8 || j == 13 || j == 18 || j == 23) {
        ASSERT_EQ(u[j], '-');
      } else {
        ASSERT_TRUE((u[j] >= '0' && u[j] <= '9') || (u[j] >= 'a' && u[j] <= 'f')) << u;
      }
    }
    // The version digit opens the third group and the variant digit, one of 8, 9, a or b, opens
    // the fourth.
    EXPECT_EQ(u[14], '4') << u;
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
    seen.insert(u);
  }
  // A set of 64 means no value repeated across the 64 calls.
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace tolvane::scalar
