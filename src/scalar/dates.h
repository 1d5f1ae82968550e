// Dates and times of the scalar functions: strict parsing of RFC 3339 and the
// fixed UTC patterns, calendar fields of a UTC instant, RFC 3339 printing,
// truncation to calendar units and epoch reading of JSON values.
//
// Every parser matches the whole text and nothing else. Calendar arithmetic is
// done on 64-bit day numbers of the proleptic Gregorian calendar, so no input
// can overflow it.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.h"

namespace tolvane::inline scalar {

// A UTC instant: whole seconds since the epoch (the second at or before the
// instant) and the nanoseconds into that second (0 .. 999999999).
struct Instant {
  int64_t secs = 0;
  uint32_t nanos = 0;
};

// Calendar fields of an instant in UTC.
struct Civil {
  int64_t year = 1970;
  unsigned month = 1;   // 1..12
  unsigned day = 1;     // 1..31
  unsigned hour = 0;    // 0..23
  unsigned minute = 0;  // 0..59
  unsigned second = 0;  // 0..59
  unsigned dow = 4;     // 0 Sunday .. 6 Saturday
};

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d);
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d);

// "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)"; "t", "z" and a space in
// place of "T" are accepted. The offset is applied: the result is in UTC.
std::optional<Instant> parse_rfc3339(std::string_view text);
// "%Y-%m-%dT%H:%M:%S", "%Y-%m-%dT%H:%M", "%Y-%m-%d %H:%M:%S", read as UTC.
std::optional<int64_t> parse_utc_seconds(std::string_view text);
// "%Y-%m-%d": midnight UTC of a valid calendar date.
std::optional<int64_t> parse_date_only(std::string_view text);

Civil civil_of(const Instant& t);

// "YYYY-MM-DDTHH:MM:SS" + a 3-, 6- or 9-digit fraction when not zero + "+00:00".
std::string format_rfc3339(const Instant& t);

// The instant truncated to unit ("second", "minute", "hour", "day", "month",
// "quarter", "year"; ASCII letter case ignored); any other unit leaves it
// unchanged.
Instant truncate_to(std::string_view unit, const Instant& t);

// The instant of a millisecond count since the epoch.
Instant instant_from_millis(int64_t ms);

// The system clock.
Instant now_instant();
// Whole seconds since the epoch; 0 before the epoch.
int64_t now_unix();

// Saturating conversions of JSON numbers to whole seconds: integers as they
// are (an unsigned integer above the signed range gives INT64_MAX), floats
// truncated toward zero, saturating, NaN 0. Non-numbers: none.
std::optional<int64_t> number_to_i64_saturating(const Json& v);

// Epoch seconds of a value: a text as RFC 3339, then the three UTC patterns,
// then "%Y-%m-%d"; a number as number_to_i64_saturating; else none.
std::optional<int64_t> val_to_epoch(const Json& v);

// (now - epoch) / unit, truncated toward zero, computed without overflow.
int64_t age_in_units(int64_t now, int64_t epoch, int64_t unit_secs);

}  // namespace tolvane::scalar
