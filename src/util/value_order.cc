// The order of JSON values and its canonical key text.
#include "util/value_order.h"

#include <bit>
#include <charconv>
#include <cmath>

namespace tolvane::inline util {

namespace {

using Int128 = __int128;

// Int128 holds every uint64 and int64 value, so mixed integer forms compare without overflow.
int sign_of(Int128 a, Int128 b) { return a < b ? -1 : (a > b ? 1 : 0); }

// An integer against a double that is not NaN, exactly. Every integer form
// lies in [-2^63, 2^64), so a double outside that range decides alone; inside
// it the double's integral part converts without loss.
int compare_int_double(Int128 i, double d) {
  // These bounds run before the cast, so it only sees doubles whose integral part fits; +infinity
  // lands here as above every integer. Example: i = 2^53 + 1 against d = 2^53 gives t = ti = 2^53
  // and i > ti, so 1.
  if (d >= 0x1p64) return -1;
  if (d < -0x1p63) return 1;
  const double t = std::trunc(d);
  const Int128 ti = static_cast<Int128>(t);
  if (i != ti) return sign_of(i, ti);
  // Equal integral parts: d's fraction decides.
  return d > t ? -1 : (d < t ? 1 : 0);
}

int compare_doubles(double a, double b) {
  const bool na = std::isnan(a), nb = std::isnan(b);
  // NaN is placed above every other double and equal to itself, keeping the order strict weak.
  if (na || nb) return na == nb ? 0 : (na ? 1 : -1);
  return a < b ? -1 : (a > b ? 1 : 0);
}

Int128 integer_of(const ExactNumber& n) {
  // Int bits carry a negative int64, because of_i64 routes non-negative ones to UInt; the signed
  // cast restores the sign.
  return n.form == ExactNumber::Form::UInt ? Int128(n.bits) : Int128(static_cast<int64_t>(n.bits));
}

// Scratch texts of the array and object comparisons, reused so that
// comparing compound values allocates only when a text outgrows them.
struct CompoundTexts {
  std::string a, b;
};

int compare_compound(const Json& a, const Json& b) {
  // One buffer pair per thread, cleared before each dump so only the current texts are compared.
  thread_local CompoundTexts t;
  t.a.clear();
  t.b.clear();
  a.dump_to(t.a);
  b.dump_to(t.b);
  return compare_bytes(t.a, t.b);
}

}  // namespace

int value_rank(const Json* v) {
  if (!v) return 0;
  switch (v->kind()) {
    case JsonKind::Null: return 1;
    case JsonKind::Bool: return 2;
    case JsonKind::UInt:
    case JsonKind::Int:
    case JsonKind::Double: return 3;
    case JsonKind::String: return 4;
    case JsonKind::Array: return 5;
    case JsonKind::Object: return 6;
  }
  // Reached only for a kind value outside the switch.
  return 0;
}

ExactNumber ExactNumber::of(const Json& v) {
  switch (v.kind()) {
    case JsonKind::UInt: return of_u64(v.as_u64());
    case JsonKind::Int: return of_i64(v.as_i64());
    // A non-number becomes the double 0.0 rather than failing.
    default: return of_double(v.is_double() ? v.as_double_raw() : 0.0);
  }
}

ExactNumber ExactNumber::of_i64(int64_t i) {
  // Non-negative values take UInt form, so the int64 5 and the uint64 5 both become {UInt, 5}.
  if (i >= 0) return of_u64(uint64_t(i));
  return {Form::Int, static_cast<uint64_t>(i)};
}

ExactNumber ExactNumber::of_double(double d) { return {Form::Double, std::bit_cast<uint64_t>(d)}; }

double ExactNumber::to_double() const {
  switch (form) {
    case Form::UInt: return double(bits);
    case Form::Int: return double(static_cast<int64_t>(bits));
    case Form::Double: return std::bit_cast<double>(bits);
  }
  return 0.0;
}

bool ExactNumber::is_nan() const {
  return form == Form::Double && std::isnan(std::bit_cast<double>(bits));
}

Json ExactNumber::to_json() const {
  switch (form) {
    case Form::UInt: return Json(uint64_t(bits));
    case Form::Int: return Json(static_cast<int64_t>(bits));
    case Form::Double: return Json(std::bit_cast<double>(bits));
  }
  return Json();
}

int compare_numbers(const ExactNumber& a, const ExactNumber& b) {
  const bool da = a.form == ExactNumber::Form::Double, db = b.form == ExactNumber::Form::Double;
  if (!da && !db) return sign_of(integer_of(a), integer_of(b));
  if (da && db) return compare_doubles(a.to_double(), b.to_double());
  // A NaN double is above any integer. Otherwise the integer-against-double test runs with b as
  // the integer, its sign flipped because a is the double.
  if (da) {
    const double d = a.to_double();
    if (std::isnan(d)) return 1;
    return -compare_int_double(integer_of(b), d);
  }
  const double d = b.to_double();
  if (std::isnan(d)) return -1;
  return compare_int_double(integer_of(a), d);
}

int compare_numbers(const Json& a, const Json& b) {
  // Two integers of one form (the common case) compare as they stand.
  if (a.kind() == b.kind() && (a.is_u64() || a.is_i64())) {
    // Same form, so the native comparison is exact.
    if (a.is_u64()) return a.as_u64() < b.as_u64() ? -1 : (a.as_u64() > b.as_u64() ? 1 : 0);
    return a.as_i64() < b.as_i64() ? -1 : (a.as_i64() > b.as_i64() ? 1 : 0);
  }
  return compare_numbers(ExactNumber::of(a), ExactNumber::of(b));
}

int compare_number_to_double(const Json& a, double b) {
  return compare_numbers(ExactNumber::of(a), ExactNumber::of_double(b));
}

int compare_bytes(std::string_view a, std::string_view b) {
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int compare_values(const Json* a, const Json* b) {
  const int ra = value_rank(a), rb = value_rank(b);
  // Different kinds decide by rank alone: any number is before any string.
  if (ra != rb) return ra < rb ? -1 : 1;
  switch (ra) {
    case 0:
    case 1: return 0;
    // false and true count as 0 and 1, so the difference is -1, 0 or 1.
    case 2: return int(a->as_bool()) - int(b->as_bool());
    case 3: return compare_numbers(*a, *b);
    case 4: return compare_bytes(a->str(), b->str());
    default: return compare_compound(*a, *b);
  }
}

Json canonical_number(const Json& v) {
  // A negative int64 stays signed; a non-negative one moves to UInt, matching of_i64.
  if (v.is_i64()) return v.as_i64() >= 0 ? Json(uint64_t(v.as_i64())) : v;
  if (!v.is_double()) return v;
  const double d = v.as_double_raw();
  // Both 0.0 and -0.0 land here, which is how -0.0 and 0 share one key.
  if (d == 0) return Json(uint64_t(0));
  if (std::trunc(d) == d) {  // false for NaN; true for the infinities, caught below
    // Example: -3.0 becomes int64 -3, 3.0 becomes uint64 3, and 1e20, being at or above 2^64,
    // stays a double.
    if (d >= -0x1p63 && d < 0) return Json(static_cast<int64_t>(d));
    if (d > 0 && d < 0x1p64) return Json(static_cast<uint64_t>(d));
  }
  return v;
}

void append_value_key(std::string& out, const Json& v) {
  // Null, booleans, strings and compound values take their JSON text unchanged.
  if (!v.is_number()) {
    v.dump_to(out);
    return;
  }
  const Json c = canonical_number(v);
  if (c.is_double()) {
    const double d = c.as_double_raw();
    // NaN and the infinities get fixed words here, so every NaN yields one key, in line with NaN
    // equal to NaN.
    if (std::isnan(d)) {
      out += "NaN";
      return;
    }
    if (std::isinf(d)) {
      out += d > 0 ? "Infinity" : "-Infinity";
      return;
    }
  }
  c.dump_to(out);
}

}  // namespace tolvane::util
