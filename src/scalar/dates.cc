// Strict date-time parsing, UTC calendar fields, RFC 3339 printing and
// truncation. Day numbers use the proleptic Gregorian calendar in 64 bits.
#include "scalar/dates.h"

#include <chrono>
#include <cmath>
#include <cstdio>

namespace tolvane::inline scalar {

namespace {

int64_t floor_div(int64_t a, int64_t b) {
  // Integer division truncates toward zero, so a nonzero remainder with mixed signs needs one step
  // down: floor_div(-1, 86400) is -1, not 0.
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

int64_t floor_mod(int64_t a, int64_t b) {
  // The result takes the sign of b. floor_mod(-1, 86400) is 86399, so one second before the epoch
  // reads as 23:59:59 of the previous day.
  int64_t r = a % b;
  if (r != 0 && ((r < 0) != (b < 0))) r += b;
  return r;
}

bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be 1..12; read_date checks that range before this call is reached.
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Reads exactly n ASCII digits at pos.
bool digits(std::string_view t, size_t pos, size_t n, unsigned& out) {
  // The bounds check comes first, so a short text fails instead of being read past its end.
  if (pos + n > t.size()) return false;
  unsigned v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    char c = t[i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + unsigned(c - '0');
  }
  out = v;
  return true;
}

// "YYYY-MM-DD" at the start of t; a valid calendar date.
bool read_date(std::string_view t, int64_t& days) {
  unsigned y, m, d;
  // Only four-digit years 0000..9999 are read. The size check must come before t[4] and t[7] are
  // indexed.
  if (!digits(t, 0, 4, y) || t.size() < 10 || t[4] != '-' || !digits(t, 5, 2, m) ||
      t[7] != '-' || !digits(t, 8, 2, d))
    return false;
  // The day is checked against the month's real length, so 2023-02-29 fails and 2024-02-29 passes.
  if (m < 1 || m > 12 || d < 1 || d > days_in_month(y, m)) return false;
  days = days_from_civil(y, m, d);
  return true;
}

// "HH:MM" or "HH:MM:SS" at pos (with_seconds selects which).
bool read_time(std::string_view t, size_t pos, bool with_seconds, int64_t& sod) {
  unsigned h, mi, s = 0;
  if (!digits(t, pos, 2, h) || pos + 2 >= t.size() || t[pos + 2] != ':' ||
      !digits(t, pos + 3, 2, mi))
    return false;
  if (with_seconds) {
    if (pos + 5 >= t.size() || t[pos + 5] != ':' || !digits(t, pos + 6, 2, s)) return false;
  }
  // A leap second (60) is rejected.
  if (h > 23 || mi > 59 || s > 59) return false;
  // 12:34:56 gives 12*3600 + 34*60 + 56 = 45296.
  sod = int64_t(h) * 3600 + mi * 60 + s;
  return true;
}

void append_padded(std::string& out, uint64_t v, int width) {
  char buf[24];
  // %0* pads to at least width digits and never cuts, so larger values print in full; 24 bytes
  // hold any 64-bit value.
  int n = std::snprintf(buf, sizeof buf, "%0*llu", width, static_cast<unsigned long long>(v));
  out.append(buf, size_t(n));
}

int64_t clamp_i128(__int128 v) {
  if (v > INT64_MAX) return INT64_MAX;
  if (v < INT64_MIN) return INT64_MIN;
  return int64_t(v);
}

}  // namespace

int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // The year is counted from March so that the leap day falls last. 1970-01-01 traces as y=1969,
  // era=4, yoe=369, doy=306, doe=135080, giving 584388 + 135080 - 719468 = 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // This is the inverse of days_from_civil. mp counts months from March (0..11), so January and
  // February add back the year taken off.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = unsigned(doy - (153 * mp + 2) / 5 + 1);
  m = unsigned(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2);
}

std::optional<Instant> parse_rfc3339(std::string_view t) {
  int64_t days, sod;
  // 20 bytes is the shortest accepted form, "YYYY-MM-DDTHH:MM:SSZ".
  if (!read_date(t, days) || t.size() < 20) return std::nullopt;
  if (t[10] != 'T' && t[10] != 't' && t[10] != ' ') return std::nullopt;
  if (!read_time(t, 11, true, sod)) return std::nullopt;
  size_t pos = 19;
  uint32_t nanos = 0;
  if (pos < t.size() && t[pos] == '.') {
    ++pos;
    size_t start = pos;
    int kept = 0;
    while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') {
      // Digits past the ninth are read but dropped, so the value is truncated, not rounded. Fewer
      // digits are scaled up below, so ".5" gives 500000000.
      if (kept < 9) {
        nanos = nanos * 10 + uint32_t(t[pos] - '0');
        ++kept;
      }
      ++pos;
    }
    // A dot must be followed by at least one digit.
    if (pos == start) return std::nullopt;
    for (; kept < 9; ++kept) nanos *= 10;
  }
  // A zone designator is required; text without one fails here.
  if (pos >= t.size()) return std::nullopt;
  int64_t offset = 0;
  if (t[pos] == 'Z' || t[pos] == 'z') {
    ++pos;
  } else if (t[pos] == '+' || t[pos] == '-') {
    int64_t off_sod;
    // An offset must be exactly "+HH:MM" or "-HH:MM" and must end the text.
    if (pos + 6 != t.size() || !read_time(t, pos + 1, false, off_sod)) return std::nullopt;
    offset = t[pos] == '-' ? -off_sod : off_sod;
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != t.size()) return std::nullopt;
  // The offset is subtracted: 10:00:00+02:00 gives sod 36000 and offset 7200, so 28800, which is
  // 08:00 UTC.
  return Instant{days * 86400 + sod - offset, nanos};
}

std::optional<int64_t> parse_utc_seconds(std::string_view t) {
  int64_t days, sod;
  // 19 bytes carry seconds; 16 bytes are the "T"-only form without seconds.
  if (t.size() != 19 && t.size() != 16) return std::nullopt;
  if (!read_date(t, days)) return std::nullopt;
  const bool with_seconds = t.size() == 19;
  // "%Y-%m-%d %H:%M" is not one of the accepted patterns.
  if (t[10] != 'T' && !(with_seconds && t[10] == ' ')) return std::nullopt;
  if (!read_time(t, 11, with_seconds, sod)) return std::nullopt;
  return days * 86400 + sod;
}

std::optional<int64_t> parse_date_only(std::string_view t) {
  int64_t days;
  if (t.size() != 10 || !read_date(t, days)) return std::nullopt;
  return days * 86400;
}

Civil civil_of(const Instant& t) {
  Civil c;
  // Floor division keeps negative instants on the correct earlier day.
  const int64_t days = floor_div(t.secs, 86400);
  const int64_t sod = floor_mod(t.secs, 86400);
  civil_from_days(days, c.year, c.month, c.day);
  c.hour = unsigned(sod / 3600);
  c.minute = unsigned(sod / 60 % 60);
  c.second = unsigned(sod % 60);
  // Day 0 (1970-01-01) is a Thursday (4). Day -1 gives floor_mod(3, 7) = 3, Wednesday.
  c.dow = unsigned(floor_mod(days + 4, 7));
  return c;
}

std::string format_rfc3339(const Instant& t) {
  const Civil c = civil_of(t);
  std::string out;
  out.reserve(40);
  if (c.year < 0) out.push_back('-');
  // The magnitude is formed without negating the year directly. Year -5 prints as "-0005".
  append_padded(out, c.year < 0 ? uint64_t(-(c.year + 1)) + 1 : uint64_t(c.year), 4);
  out.push_back('-');
  append_padded(out, c.month, 2);
  out.push_back('-');
  append_padded(out, c.day, 2);
  out.push_back('T');
  append_padded(out, c.hour, 2);
  out.push_back(':');
  append_padded(out, c.minute, 2);
  out.push_back(':');
  append_padded(out, c.second, 2);
  if (t.nanos != 0) {
    out.push_back('.');
    // The shortest exact width among 3, 6 and 9 digits is used: 500000000 gives ".500", 2000 gives
    // ".000002", and 123456789 keeps nine digits.
    if (t.nanos % 1000000 == 0) {
      append_padded(out, t.nanos / 1000000, 3);
    } else if (t.nanos % 1000 == 0) {
      append_padded(out, t.nanos / 1000, 6);
    } else {
      append_padded(out, t.nanos, 9);
    }
  }
  out += "+00:00";
  return out;
}

Instant truncate_to(std::string_view unit, const Instant& t) {
  // Only ASCII A-Z are folded, so each w must be lowercase.
  auto eq = [&](std::string_view w) {
    if (unit.size() != w.size()) return false;
    for (size_t i = 0; i < w.size(); ++i) {
      char c = unit[i];
      if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
      if (c != w[i]) return false;
    }
    return true;
  };
  auto first_of_month = [&](unsigned month_of) {
    const Civil c = civil_of(t);
    const unsigned m = month_of == 0 ? c.month : month_of;
    // The product is formed in 128 bits and clamped into the int64 range.
    return Instant{clamp_i128(__int128(days_from_civil(c.year, m, 1)) * 86400), 0};
  };
  if (eq("second")) return Instant{t.secs, 0};
  // floor_mod makes negative instants round down: -30 truncated to the minute is -60.
  if (eq("minute")) return Instant{t.secs - floor_mod(t.secs, 60), 0};
  if (eq("hour")) return Instant{t.secs - floor_mod(t.secs, 3600), 0};
  if (eq("day")) return Instant{t.secs - floor_mod(t.secs, 86400), 0};
  if (eq("month")) return first_of_month(0);
  // Month 5 gives (4 / 3) * 3 + 1 = 4, April.
  if (eq("quarter")) return first_of_month((civil_of(t).month - 1) / 3 * 3 + 1);
  if (eq("year")) return first_of_month(1);
  // An unknown unit keeps the nanoseconds as well.
  return t;
}

Instant instant_from_millis(int64_t ms) {
  // -1 ms gives secs -1 and nanos 999000000.
  return Instant{floor_div(ms, 1000), uint32_t(floor_mod(ms, 1000)) * 1000000u};
}

Instant now_instant() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return Instant{floor_div(ns, 1000000000), uint32_t(floor_mod(ns, 1000000000))};
}

int64_t now_unix() {
  const int64_t s = now_instant().secs;
  return s < 0 ? 0 : s;
}

std::optional<int64_t> number_to_i64_saturating(const Json& v) {
  switch (v.kind()) {
    case JsonKind::Int: return v.as_i64();
    case JsonKind::UInt:
      // An unsigned value above INT64_MAX saturates.
      return v.as_u64() > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(v.as_u64());
    case JsonKind::Double: {
      const double d = v.as_double_raw();
      if (std::isnan(d)) return 0;
      // 9223372036854775808.0 is 2^63, the first double above INT64_MAX. Out-of-range casts are
      // undefined, so the bounds are checked before converting. -2^63 equals INT64_MIN exactly.
      if (d >= 9223372036854775808.0) return INT64_MAX;
      if (d <= -9223372036854775808.0) return INT64_MIN;
      return int64_t(d);  // truncation toward zero, in range
    }
    default: return std::nullopt;
  }
}

std::optional<int64_t> val_to_epoch(const Json& v) {
  if (v.is_string()) {
    const std::string& s = v.str();
    // Fractions of a second are dropped by taking secs only.
    if (auto t = parse_rfc3339(s)) return t->secs;
    if (auto t = parse_utc_seconds(s)) return t;
    return parse_date_only(s);
  }
  return number_to_i64_saturating(v);
}

int64_t age_in_units(int64_t now, int64_t epoch, int64_t unit_secs) {
  // The difference is taken in 128 bits so it cannot overflow; unit_secs must be nonzero. now=100,
  // epoch=250 and unit 60 give -150 / 60 = -2.
  return clamp_i128((__int128(now) - __int128(epoch)) / unit_secs);
}

}  // namespace tolvane::scalar
