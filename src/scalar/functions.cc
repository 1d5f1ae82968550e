// Dispatcher of the scalar functions, the calendar fields and DATE_TRUNC.
#include "scalar/functions.h"

#include <cmath>
#include <vector>

#include "scalar/uuid.h"

namespace tolvane::inline scalar {

namespace {

// Selects which civil field cal_field returns; the calendar functions, the day() to quarter()
// wrappers and the dispatcher all go through it.
enum class Cal { Day, Dow, Month, Year, Hour, Minute, Second, Quarter };

// Breaks the instant into civil fields once and returns the one asked for; Quarter is derived from
// the month, e.g. month 8 gives (8 - 1) / 3 + 1 = 3 and month 12 gives 4.
int64_t cal_field(Cal which, const Instant& t) {
  const Civil c = civil_of(t);
  switch (which) {
    case Cal::Day: return c.day;
    case Cal::Dow: return c.dow;
    case Cal::Month: return c.month;
    case Cal::Year: return c.year;
    case Cal::Hour: return c.hour;
    case Cal::Minute: return c.minute;
    case Cal::Second: return c.second;
    case Cal::Quarter: return (c.month - 1) / 3 + 1;
  }
  return 0;
}

// An unparsable text yields none here; the public wrappers pass that on, while calendar() turns it
// into 0.
std::optional<int64_t> cal_of_text(Cal which, std::string_view text) {
  auto t = parse_rfc3339(text);
  if (!t) return std::nullopt;
  return cal_field(which, *t);
}

// The instant of a millisecond-epoch number; none for any other value.
std::optional<Instant> millis_instant(const Json& v) {
  auto ms = number_to_i64_saturating(v);
  if (!ms) return std::nullopt;
  return instant_from_millis(*ms);
}

using Args = std::span<const Json* const>;

// A position past the end gives nullptr, so callers treat a missing argument like one of the wrong
// kind.
const Json* arg_at(Args args, size_t i) { return i < args.size() ? args[i] : nullptr; }

// Points into the argument itself rather than copying; nullptr when the argument is missing or is
// not a string.
const std::string* text_at(Args args, size_t i) {
  const Json* a = arg_at(args, i);
  return a != nullptr && a->is_string() ? &a->str() : nullptr;
}

// A SUBSTRING position: a non-negative whole number as itself, any other
// number as 1; a non-number has none.
std::optional<uint64_t> position_arg(const Json* a) {
  if (a == nullptr || !a->is_number()) return std::nullopt;
  if (auto u = a->to_u64()) return *u;
  if (a->is_double()) {
    double d = a->as_double_raw();
    // The bound is 2^64, so a double that passes always converts into range, e.g. 3.0 gives 3
    // while 2.5 falls through.
    if (d >= 0 && d < 18446744073709551616.0 && std::trunc(d) == d) return uint64_t(d);
  }
  return 1;
}

// Only the first argument is read: a number is taken as milliseconds when millis is set, otherwise
// only a string is read, and a string that does not parse gives 0 rather than null.
Json calendar(Cal which, Args args, bool millis) {
  const Json* a = arg_at(args, 0);
  if (a == nullptr) return nullptr;
  if (millis && a->is_number()) return Json(cal_field(which, *millis_instant(*a)));
  if (!a->is_string()) return nullptr;
  return Json(cal_of_text(which, a->str()).value_or(0));
}

// The age is whole units of unit_secs (86400 for AGE_DAYS, 3600 for AGE_HOURS) between now_unix()
// and the argument's epoch seconds; a milliseconds number is reduced to seconds through its
// instant, and any other value goes through val_to_epoch.
Json age(int64_t unit_secs, Args args, bool millis) {
  const Json* a = arg_at(args, 0);
  if (a == nullptr) return nullptr;
  std::optional<int64_t> epoch;
  if (millis && a->is_number()) {
    epoch = millis_instant(*a)->secs;
  } else {
    epoch = val_to_epoch(*a);
  }
  if (!epoch) return nullptr;
  return Json(age_in_units(now_unix(), *epoch, unit_secs));
}

}  // namespace

// Any string that equals a key of row is read as that field, so a literal text that happens to
// match a member name cannot be passed as itself.
Json resolve_arg(const Json& arg, const Json& row) {
  if (arg.is_string()) {
    if (const Json* v = row.get(arg.str())) return *v;
  }
  return arg;
}

// Unlike calendar(), these wrappers keep none for an unparsable text instead of turning it into 0.
std::optional<int64_t> day(std::string_view t) { return cal_of_text(Cal::Day, t); }
std::optional<int64_t> dow(std::string_view t) { return cal_of_text(Cal::Dow, t); }
std::optional<int64_t> month(std::string_view t) { return cal_of_text(Cal::Month, t); }
std::optional<int64_t> year(std::string_view t) { return cal_of_text(Cal::Year, t); }
std::optional<int64_t> hour(std::string_view t) { return cal_of_text(Cal::Hour, t); }
std::optional<int64_t> minute(std::string_view t) { return cal_of_text(Cal::Minute, t); }
std::optional<int64_t> second(std::string_view t) { return cal_of_text(Cal::Second, t); }
std::optional<int64_t> quarter(std::string_view t) { return cal_of_text(Cal::Quarter, t); }

std::string date_trunc(std::string_view unit, const Instant& t) {
  return format_rfc3339(truncate_to(unit, t));
}

// Builds pointers to the caller's values so the owned and borrowed forms share one path; the
// pointers live only for this call.
Json eval_scalar_func(std::string_view name, std::span<const Json> values, int millis_arg) {
  std::vector<const Json*> refs;
  refs.reserve(values.size());
  for (const Json& v : values) refs.push_back(&v);
  return eval_scalar_func_refs(name, refs, millis_arg);
}

// Upper-casing first lets every spelling match the upper-case literals compared below.
Json eval_scalar_func_refs(std::string_view name, Args args, int millis_arg) {
  return eval_scalar_func_upper(str_upper(name), args, millis_arg);
}

Json eval_scalar_func_upper(std::string_view fn, Args args, int millis_arg) {
  // millis(i) holds only when millis_arg names position i, e.g. millis_arg 1 turns it on for
  // DATE_TRUNC's second argument but not for DAY's first; -1 turns it off everywhere.
  auto millis = [&](size_t i) { return millis_arg >= 0 && size_t(millis_arg) == i; };

  // Names are matched exactly, one branch after another; a name with no branch reaches the final
  // null.
  if (fn == "LEN" || fn == "LENGTH") {
    const std::string* s = text_at(args, 0);
    return s ? Json(str_len(*s)) : Json(nullptr);
  }
  if (fn == "LOWER" || fn == "UPPER" || fn == "TRIM" || fn == "LTRIM" || fn == "RTRIM") {
    const std::string* s = text_at(args, 0);
    if (s == nullptr) return nullptr;
    if (fn == "LOWER") return Json(str_lower(*s));
    if (fn == "UPPER") return Json(str_upper(*s));
    if (fn == "TRIM") return Json(str_trim(*s));
    if (fn == "LTRIM") return Json(str_ltrim(*s));
    return Json(str_rtrim(*s));
  }
  // Non-string arguments, numbers included, are skipped rather than converted, so CONCAT("a", 1,
  // "b") gives "ab"; no arguments give the empty string.
  if (fn == "CONCAT") {
    std::string out;
    for (const Json* a : args) {
      if (a->is_string()) out += a->str();
    }
    return Json(std::move(out));
  }
  if (fn == "REPLACE") {
    const std::string *s = text_at(args, 0), *from = text_at(args, 1), *to = text_at(args, 2);
    if (!s || !from || !to) return nullptr;
    return Json(str_replace(*s, *from, *to));
  }
  // Start and length both go through position_arg, so each must be a number, e.g.
  // SUBSTRING("hello", 2, 3) gives "ell".
  if (fn == "SUBSTRING") {
    const std::string* s = text_at(args, 0);
    auto start = position_arg(arg_at(args, 1));
    auto len = position_arg(arg_at(args, 2));
    if (!s || !start || !len) return nullptr;
    return Json(str_substring(*s, *start, *len));
  }
  // Each call reads the clock again, so two NOW calls for one row can differ.
  if (fn == "NOW") return Json(format_rfc3339(now_instant()));
  // For the calendar and age functions only position 0 can carry the milliseconds flag.
  if (fn == "DAY") return calendar(Cal::Day, args, millis(0));
  if (fn == "DOW") return calendar(Cal::Dow, args, millis(0));
  if (fn == "MONTH") return calendar(Cal::Month, args, millis(0));
  if (fn == "YEAR") return calendar(Cal::Year, args, millis(0));
  if (fn == "HOUR") return calendar(Cal::Hour, args, millis(0));
  if (fn == "MINUTE") return calendar(Cal::Minute, args, millis(0));
  if (fn == "SECOND") return calendar(Cal::Second, args, millis(0));
  if (fn == "QUARTER") return calendar(Cal::Quarter, args, millis(0));
  if (fn == "AGE_DAYS") return age(86400, args, millis(0));
  if (fn == "AGE_HOURS") return age(3600, args, millis(0));
  // The unit must be text and the instant either a number at a milliseconds position or an RFC
  // 3339 string; a number without the flag, or an unparsable string, gives null.
  if (fn == "DATE_TRUNC") {
    const std::string* unit = text_at(args, 0);
    const Json* when = arg_at(args, 1);
    if (unit == nullptr || when == nullptr) return nullptr;
    std::optional<Instant> t;
    if (millis(1) && when->is_number()) {
      t = millis_instant(*when);
    } else if (when->is_string()) {
      t = parse_rfc3339(when->str());
    }
    if (!t) return nullptr;
    return Json(date_trunc(*unit, *t));
  }
  // Each call produces a new identifier; UUIDV5 needs both namespace and name as strings.
  if (fn == "UUIDV4") return Json(uuid_v4());
  if (fn == "UUIDV5") {
    const std::string *ns = text_at(args, 0), *nm = text_at(args, 1);
    if (!ns || !nm) return nullptr;
    return Json(uuid_v5(*ns, *nm));
  }
  // Only arrays have a length here; an object or a string gives null.
  if (fn == "JSON_ARRAY_LENGTH") {
    const Json* a = arg_at(args, 0);
    if (a == nullptr || !a->is_array()) return nullptr;
    return Json(uint64_t(a->arr().size()));
  }
  return nullptr;
}

}  // namespace tolvane::scalar
