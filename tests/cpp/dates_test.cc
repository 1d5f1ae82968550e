// Date parsing, calendar fields, RFC 3339 printing and truncation. Expected
// instants come from the C library's timegm, an independent oracle.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <ctime>

#include "scalar/dates.h"

namespace tolvane::scalar {
namespace {

// Fields are shifted to std::tm's conventions (years since 1900, months from zero), and timegm
// reads them as UTC, so no local time zone enters the expected values; utc(1970, 1, 1) gives 0.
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

TEST(Dates, DayNumbersAgreeWithChrono) {
  using namespace std::chrono;
  // Sampling every 97th day across about 2190 years either side of the epoch reaches many
  // positions in the 4-, 100- and 400-year leap cycles, negative years included, without testing
  // each day.
  for (int64_t z = -800000; z <= 800000; z += 97) {
    int64_t y;
    unsigned m, d;
    civil_from_days(z, y, m, d);
    year_month_day ymd{sys_days{days{z}}};
    ASSERT_EQ(y, int(ymd.year())) << z;
    ASSERT_EQ(m, unsigned(ymd.month())) << z;
    ASSERT_EQ(d, unsigned(ymd.day())) << z;
    // The round trip checks that days_from_civil inverts civil_from_days on every sampled day.
    ASSERT_EQ(days_from_civil(y, m, d), z);
  }
}

TEST(Dates, Rfc3339Accepts) {
  // Expected seconds subtract the offset from the local time: 10:30 at +02:00 is 08:30 UTC, and at
  // -05:30 it is 16:00 UTC. Fraction digits past nine are dropped, so .1234567891 keeps 123456789,
  // and -1 with .25 shows that nanos count forward from secs before the epoch.
  struct Case {
    const char* text;
    int64_t secs;
    uint32_t nanos;
  } cases[] = {
      {"2024-01-15T10:30:00+02:00", utc(2024, 1, 15, 8, 30), 0},
      {"2024-01-15T10:30:00-05:30", utc(2024, 1, 15, 16, 0), 0},
      {"2024-01-15T10:30:00Z", utc(2024, 1, 15, 10, 30), 0},
      {"2024-01-15t10:30:00z", utc(2024, 1, 15, 10, 30), 0},
      {"2024-01-15 10:30:00Z", utc(2024, 1, 15, 10, 30), 0},
      {"2024-02-29T23:59:59.5Z", utc(2024, 2, 29, 23, 59, 59), 500000000},
      {"2000-02-29T00:00:00Z", utc(2000, 2, 29), 0},
      {"2024-03-10T23:30:00-05:00", utc(2024, 3, 11, 4, 30), 0},       // next UTC day
      {"2024-12-31T23:00:00-01:00", utc(2025, 1, 1), 0},               // next UTC year
      {"1970-01-01T00:00:00.000000001+00:00", 0, 1},
      {"1969-12-31T23:59:59.25Z", -1, 250000000},                     // before the epoch
      {"2024-05-17T10:11:12.1234567891Z", utc(2024, 5, 17, 10, 11, 12), 123456789},
  };
  for (const auto& c : cases) {
    auto t = parse_rfc3339(c.text);
    // ASSERT rather than EXPECT stops the case before the dereferences below can touch an empty
    // result.
    ASSERT_TRUE(t.has_value()) << c.text;
    EXPECT_EQ(t->secs, c.secs) << c.text;
    EXPECT_EQ(t->nanos, c.nanos) << c.text;
  }
}

TEST(Dates, Rfc3339Refuses) {
  // The refusals cover leap rules, each field's range, required parts (offset, seconds, fraction
  // digits), a one-digit offset hour, and matching of the whole text with no surrounding spaces.
  for (const char* text : {
           "2023-02-29T00:00:00Z",     // not a leap year
           "1900-02-29T00:00:00Z",     // century, not a leap year
           "2024-04-31T00:00:00Z",     // April has 30 days
           "2024-13-01T00:00:00Z",     // month
           "2024-00-10T00:00:00Z",     // month
           "2024-01-00T00:00:00Z",     // day
           "2024-01-15T24:00:00Z",     // hour
           "2024-01-15T10:60:00Z",     // minute
           "2024-01-15T10:30:60Z",     // second
           "2024-01-15T10:30:00",      // no offset
           "2024-01-15T10:30Z",        // no seconds
           "2024-01-15T10:30:00+2:00", // short offset
           "2024-01-15T10:30:00+02:00 ",  // trailing text
           " 2024-01-15T10:30:00Z",    // leading text
           "2024-01-15T10:30:00.Z",    // empty fraction
           "2024-01-15T10:30:00+24:00",
           "24-01-15T10:30:00Z",
           "2024-01-15",
           "",
       }) {
    EXPECT_FALSE(parse_rfc3339(text).has_value()) << text;
  }
}

TEST(Dates, UtcPatterns) {
  // These patterns carry no offset and are read as UTC; seconds may be left out only after the 'T'
  // separator.
  EXPECT_EQ(parse_utc_seconds("2024-01-15T10:30:05"), utc(2024, 1, 15, 10, 30, 5));
  EXPECT_EQ(parse_utc_seconds("2024-01-15T10:30"), utc(2024, 1, 15, 10, 30));
  EXPECT_EQ(parse_utc_seconds("2024-01-15 10:30:05"), utc(2024, 1, 15, 10, 30, 5));
  EXPECT_FALSE(parse_utc_seconds("2024-01-15 10:30"));        // not one of the patterns
  EXPECT_FALSE(parse_utc_seconds("2024-01-15T10:30:05Z"));    // whole text only
  EXPECT_FALSE(parse_utc_seconds("2024-02-30T10:30:05"));
  // A date alone means midnight UTC, and the month must have two digits.
  EXPECT_EQ(parse_date_only("2024-02-29"), utc(2024, 2, 29));
  EXPECT_FALSE(parse_date_only("2023-02-29"));
  EXPECT_FALSE(parse_date_only("2024-1-15"));
}

TEST(Dates, CalendarFields) {
  // The -05:00 offset carries 23:30:45 on 10 March to 04:30:45 on 11 March, so every field is in
  // UTC. Days of the week count from Sunday as 0.
  Civil c = civil_of(*parse_rfc3339("2024-03-10T23:30:45-05:00"));
  EXPECT_EQ(c.year, 2024);
  EXPECT_EQ(c.month, 3u);
  EXPECT_EQ(c.day, 11u);
  EXPECT_EQ(c.hour, 4u);
  EXPECT_EQ(c.minute, 30u);
  EXPECT_EQ(c.second, 45u);
  EXPECT_EQ(c.dow, 1u);  // Monday
  EXPECT_EQ(civil_of(*parse_rfc3339("2024-03-10T12:00:00Z")).dow, 0u);  // Sunday
  EXPECT_EQ(civil_of(*parse_rfc3339("2024-03-09T12:00:00Z")).dow, 6u);  // Saturday
  // One second before the epoch must floor into 1969-12-31 23:59:59; dividing toward zero would
  // give day 0 and second -1.
  Civil before = civil_of(Instant{-1, 0});
  EXPECT_EQ(before.year, 1969);
  EXPECT_EQ(before.second, 59u);
  EXPECT_EQ(before.dow, 3u);  // Wednesday
}

TEST(Dates, Format) {
  // Fractions print in groups of three digits: 500000000 gives .500, 123456000 gives .123456 and 1
  // gives .000000001. Zero nanos print no fraction, and the offset is written as +00:00.
  EXPECT_EQ(format_rfc3339(Instant{0, 0}), "1970-01-01T00:00:00+00:00");
  EXPECT_EQ(format_rfc3339(Instant{0, 500000000}), "1970-01-01T00:00:00.500+00:00");
  EXPECT_EQ(format_rfc3339(Instant{0, 123456000}), "1970-01-01T00:00:00.123456+00:00");
  EXPECT_EQ(format_rfc3339(Instant{0, 1}), "1970-01-01T00:00:00.000000001+00:00");
  EXPECT_EQ(format_rfc3339(Instant{utc(2024, 2, 29, 23, 59, 59), 0}),
            "2024-02-29T23:59:59+00:00");
  EXPECT_EQ(format_rfc3339(Instant{-1, 0}), "1969-12-31T23:59:59+00:00");
}

TEST(Dates, Truncate) {
  // 10:11:12.5 at +02:00 is 08:11:12.5 UTC, and every expected value is cut in UTC. Unit names
  // match without regard to case; "week" and the empty name leave the instant whole, half second
  // included.
  const Instant t = *parse_rfc3339("2024-05-17T10:11:12.5+02:00");
  struct Case {
    const char* unit;
    const char* want;
  } cases[] = {
      {"second", "2024-05-17T08:11:12+00:00"},  {"minute", "2024-05-17T08:11:00+00:00"},
      {"hour", "2024-05-17T08:00:00+00:00"},    {"day", "2024-05-17T00:00:00+00:00"},
      {"MONTH", "2024-05-01T00:00:00+00:00"},   {"Quarter", "2024-04-01T00:00:00+00:00"},
      {"year", "2024-01-01T00:00:00+00:00"},    {"week", "2024-05-17T08:11:12.500+00:00"},
      {"", "2024-05-17T08:11:12.500+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_rfc3339(truncate_to(c.unit, t)), c.want) << c.unit;
  // Quarters start in months 1, 4, 7 and 10; month ends stay in their month.
  EXPECT_EQ(format_rfc3339(truncate_to("quarter", *parse_rfc3339("2024-03-31T23:59:59Z"))),
            "2024-01-01T00:00:00+00:00");
  EXPECT_EQ(format_rfc3339(truncate_to("quarter", *parse_rfc3339("2024-11-30T00:00:00Z"))),
            "2024-10-01T00:00:00+00:00");
  EXPECT_EQ(format_rfc3339(truncate_to("month", *parse_rfc3339("2024-02-29T12:00:00Z"))),
            "2024-02-01T00:00:00+00:00");
  // Before the epoch the day starts at or before the instant.
  EXPECT_EQ(format_rfc3339(truncate_to("day", Instant{-1, 0})), "1969-12-31T00:00:00+00:00");
}

TEST(Dates, EpochOfValues) {
  // Strings are read as RFC 3339, the UTC patterns or a date alone; the fraction is dropped, so
  // .999 still gives 10:30:00. Impossible dates, other words, booleans and null give no value.
  EXPECT_EQ(val_to_epoch(Json("2024-01-15T10:30:00+02:00")), utc(2024, 1, 15, 8, 30));
  EXPECT_EQ(val_to_epoch(Json("2024-01-15T10:30:00.999Z")), utc(2024, 1, 15, 10, 30));
  EXPECT_EQ(val_to_epoch(Json("2024-01-15T10:30")), utc(2024, 1, 15, 10, 30));
  EXPECT_EQ(val_to_epoch(Json("2024-01-15 10:30:00")), utc(2024, 1, 15, 10, 30));
  EXPECT_EQ(val_to_epoch(Json("2024-01-01")), utc(2024, 1, 1));
  EXPECT_FALSE(val_to_epoch(Json("2024-02-30")));
  EXPECT_FALSE(val_to_epoch(Json("yesterday")));
  EXPECT_FALSE(val_to_epoch(Json(true)));
  EXPECT_FALSE(val_to_epoch(Json(nullptr)));
  // Numbers count seconds: doubles truncate toward zero (1.9 gives 1, -1.9 gives -1), values
  // beyond the int64 range clamp to its ends, and NaN gives 0.
  EXPECT_EQ(val_to_epoch(Json(int64_t(-5))), -5);
  EXPECT_EQ(val_to_epoch(Json(uint64_t(UINT64_MAX))), INT64_MAX);
  EXPECT_EQ(val_to_epoch(Json(1.9)), 1);
  EXPECT_EQ(val_to_epoch(Json(-1.9)), -1);
  EXPECT_EQ(val_to_epoch(Json(1e300)), INT64_MAX);
  EXPECT_EQ(val_to_epoch(Json(-1e300)), INT64_MIN);
  EXPECT_EQ(val_to_epoch(Json(std::nan(""))), 0);
}

TEST(Dates, AgeNeverOverflows) {
  // Ages divide toward zero: 36 hours is 1.5 days, giving 1 or -1, and 3599 seconds is 0 hours.
  EXPECT_EQ(age_in_units(1000, 1000 - 36 * 3600, 86400), 1);
  EXPECT_EQ(age_in_units(1000, 1000 + 36 * 3600, 86400), -1);
  EXPECT_EQ(age_in_units(1000, 1000 + 3599, 3600), 0);
  // now - INT64_MIN exceeds the signed range before the division.
  EXPECT_EQ(age_in_units(1700000000, INT64_MIN, 86400),
            int64_t((__int128(1700000000) - __int128(INT64_MIN)) / 86400));
  // 0 - INT64_MAX still fits in int64, so this case checks the plain quotient.
  EXPECT_EQ(age_in_units(0, INT64_MAX, 3600), -(INT64_MAX / 3600));
}

TEST(Dates, Millis) {
  // 1700000000123 ms splits into 1700000000 s and 123 ms, or 123000000 ns.
  Instant t = instant_from_millis(1700000000123);
  EXPECT_EQ(t.secs, 1700000000);
  EXPECT_EQ(t.nanos, 123000000u);
  // -1 ms floors to -1 s plus 999000000 ns, keeping nanos non-negative.
  Instant neg = instant_from_millis(-1);
  EXPECT_EQ(neg.secs, -1);
  EXPECT_EQ(neg.nanos, 999000000u);
  // The wall clock changes between runs, so only a lower bound can be checked.
  EXPECT_GT(now_unix(), utc(2020, 1, 1));
}

}  // namespace
}  // namespace tolvane::scalar
