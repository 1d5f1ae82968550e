// Field expressions: JSON paths, simple-name test, item-name evaluation and
// epoch reading of field values.
#include "scalar/field_expr.h"

#include <charconv>
#include <iterator>
#include <cmath>
#include <span>
#include <vector>

#include "geo/geometry.h"

#include "scalar/case_expr.h"
#include "scalar/dates.h"
#include "scalar/functions.h"

namespace tolvane::inline scalar {

namespace {

constexpr std::string_view kJpText = "__JP_TEXT__";
constexpr std::string_view kJpObj = "__JP_OBJ__";

// Walks the "__"-separated keys of rest from row through nested objects.
const Json* walk_keys(std::string_view rest, const Json& row) {
  const Json* cur = &row;
  size_t pos = 0;
  while (true) {
    size_t sep = rest.find("__", pos);
    std::string_view key = rest.substr(pos, sep == std::string_view::npos ? rest.npos : sep - pos);
    cur = cur->get(key);  // nullptr unless cur is an object holding key
    if (cur == nullptr) return nullptr;
    if (sep == std::string_view::npos) return cur;
    pos = sep + 2;
  }
}

}  // namespace

const Json* json_path_ref(std::string_view name, const Json& row) {
  if (name.starts_with(kJpText)) return walk_keys(name.substr(kJpText.size()), row);
  if (name.starts_with(kJpObj)) return walk_keys(name.substr(kJpObj.size()), row);
  return row.get(name);
}

std::optional<Json> json_path_get(std::string_view name, const Json& row) {
  const Json* v = json_path_ref(name, row);
  if (v == nullptr) return std::nullopt;
  if (name.starts_with(kJpText)) {
    if (v->is_string() || v->is_null()) return *v;
    return Json(v->dump());
  }
  return *v;
}

namespace {

constexpr std::string_view kAs = "__AS__";
constexpr std::string_view kAgg = "__AGG__";
constexpr std::string_view kCase = "__CASE__";
constexpr std::string_view kCentroid = "__ST_Centroid__";
constexpr std::string_view kAsGeoJson = "__ST_AsGeoJSON__";
constexpr std::string_view kFunc = "__FUNC__";
constexpr std::string_view kLiteral = "__LIT__";

// Splits t at the first "__": (head, rest); rest is none without a separator.
std::pair<std::string_view, std::optional<std::string_view>> split_first(std::string_view t) {
  size_t sep = t.find("__");
  if (sep == t.npos) return {t, std::nullopt};
  return {t.substr(0, sep), t.substr(sep + 2)};
}

// Splits t at the last "__": (rest, tail); none without a separator. Used for
// trailing numeric arguments, so a field ending in "_" keeps its underscore.
std::optional<std::pair<std::string_view, std::string_view>> split_last(std::string_view t) {
  size_t sep = t.rfind("__");
  if (sep == t.npos) return std::nullopt;
  return std::pair{t.substr(0, sep), t.substr(sep + 2)};
}

// An unsigned decimal literal as a JSON number; other text stays text (and
// the function then refuses it).
Json number_literal(std::string_view t) {
  uint64_t v;
  auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  if (!t.empty() && r.ec == std::errc() && r.ptr == t.data() + t.size()) return Json(v);
  return Json(t);
}

bool one_field_function(std::string_view fn) {
  static constexpr std::string_view kNames[] = {
      "YEAR", "MONTH", "DAY",  "DOW",   "HOUR",  "MINUTE", "SECOND", "QUARTER", "AGE_DAYS",
      "AGE_HOURS", "JSON_ARRAY_LENGTH", "LEN", "LENGTH", "TRIM", "LTRIM", "RTRIM", "LOWER",
      "UPPER"};
  for (auto n : kNames) {
    if (fn == n) return true;
  }
  return false;
}

// The centroid of the row's geometry as a GeoJSON Point.
std::optional<Json> centroid_point(const Json& row) {
  auto c = extract_centroid(row);
  if (!c) return std::nullopt;
  auto coord = [](double x) { return std::isfinite(x) ? Json(x) : Json(nullptr); };
  Json point = Json::object();
  point.set("type", Json("Point"));
  point.set("coordinates", Json::array({coord(c->second), coord(c->first)}));
  return point;
}

}  // namespace

FieldExpr::FieldExpr(FieldExpr&&) noexcept = default;
FieldExpr& FieldExpr::operator=(FieldExpr&&) noexcept = default;
FieldExpr::~FieldExpr() = default;

FieldExpr FieldExpr::of_path(std::string_view rest, bool as_text) {
  // The "__"-separated keys, as walk_keys cuts them.
  FieldExpr e;
  e.kind_ = Kind::Path;
  e.as_text_ = as_text;
  size_t pos = 0;
  while (true) {
    size_t sep = rest.find("__", pos);
    e.keys_.emplace_back(rest.substr(pos, sep == rest.npos ? rest.npos : sep - pos));
    if (sep == rest.npos) break;
    pos = sep + 2;
  }
  return e;
}

// "__FUNC__" items. The arguments are cut by the function's argument roles:
// field positions read the row (null when missing), literal positions stay
// literal text and are never looked up, and the last literal of CONCAT,
// REPLACE and UUIDV5 takes the rest of the text, "__" included.
FieldExpr FieldExpr::of_function(std::string_view rest) {
  FieldExpr e;
  auto [name, after] = split_first(rest);
  if (!after) return e;  // no value on any row
  e.kind_ = Kind::Func;
  e.key_ = scalar::str_upper(name);
  const std::string& fn = e.key_;
  auto field = [&](std::string_view n) { e.args_.push_back(FuncArg{true, std::string(n), Json()}); };
  auto literal = [&](Json v) { e.args_.push_back(FuncArg{false, {}, std::move(v)}); };
  if (one_field_function(fn)) {
    field(*after);
    if (is_millis_field(*after)) e.millis_arg_ = 0;
  } else if (fn == "CONCAT") {
    auto [f, lit] = split_first(*after);
    field(f);
    if (lit) literal(Json(*lit));
  } else if (fn == "REPLACE") {
    auto [f, tail] = split_first(*after);
    field(f);
    if (tail) {
      auto [from, to] = split_first(*tail);
      literal(Json(from));
      if (to) literal(Json(*to));
    }
  } else if (fn == "SUBSTRING") {
    // field "__" start "__" length; the older "start_length" tail reads too.
    auto last = split_last(*after);
    if (last) {
      auto mid = split_last(last->first);
      if (mid) {
        field(mid->first);
        literal(number_literal(mid->second));
        literal(number_literal(last->second));
      } else {
        size_t us = last->second.find('_');
        field(last->first);
        if (us != std::string_view::npos) {
          literal(number_literal(last->second.substr(0, us)));
          literal(number_literal(last->second.substr(us + 1)));
        } else {
          literal(number_literal(last->second));
        }
      }
    } else {
      field(*after);
    }
  } else if (fn == "DATE_TRUNC") {
    auto [unit, f] = split_first(*after);
    literal(Json(unit));
    if (f) {
      field(*f);
      if (is_millis_field(*f)) e.millis_arg_ = 1;
    }
  } else if (fn == "UUIDV5") {
    auto [ns, nm] = split_first(*after);
    literal(Json(ns));
    if (nm) literal(Json(*nm));
  }
  // NOW, UUIDV4 take no arguments; unknown names give null.
  return e;
}

FieldExpr FieldExpr::item(std::string_view name) {
  while (name.starts_with(kAs)) {
    size_t mark = name.find('\x01', kAs.size());
    if (mark == name.npos) break;
    name.remove_prefix(mark + 1);
  }
  FieldExpr e;
  if (name.starts_with(kAgg)) return e;
  if (name.starts_with(kCase)) {
    auto c = PlainCase::deserialize(name.substr(kCase.size()));
    if (!c.ok()) {
      e.kind_ = Kind::Const;  // an unreadable CASE is null on every row
      return e;
    }
    e.kind_ = Kind::Case;
    e.case_ = std::make_unique<PlainCase>(std::move(*c));
    return e;
  }
  if (name.starts_with(kJpText)) return of_path(name.substr(kJpText.size()), true);
  if (name.starts_with(kJpObj)) return of_path(name.substr(kJpObj.size()), false);
  if (name.starts_with(kCentroid)) {
    e.kind_ = Kind::Centroid;
    return e;
  }
  if (name.starts_with(kAsGeoJson)) {
    e.kind_ = Kind::AsGeoJson;
    e.key_ = std::string(name.substr(kAsGeoJson.size()));
    return e;
  }
  if (name.starts_with(kFunc)) return of_function(name.substr(kFunc.size()));
  if (name.starts_with(kLiteral)) {
    // An unreadable literal is null on every row.
    e.kind_ = Kind::Const;
    if (auto v = Json::parse(name.substr(kLiteral.size())); v.ok()) e.value_ = std::move(*v);
    return e;
  }
  return path(name);
}

FieldExpr FieldExpr::filter(std::string_view name) {
  if (name.starts_with(kFunc)) return of_function(name.substr(kFunc.size()));
  return path(name);
}

FieldExpr FieldExpr::path(std::string_view name) {
  if (name.starts_with(kJpText)) return of_path(name.substr(kJpText.size()), true);
  if (name.starts_with(kJpObj)) return of_path(name.substr(kJpObj.size()), false);
  FieldExpr e;
  e.kind_ = Kind::Key;
  e.key_ = std::string(name);
  return e;
}

std::optional<std::string_view> FieldExpr::base_member() const {
  if (kind_ == Kind::Key) return std::string_view(key_);
  if (kind_ == Kind::Path) return std::string_view(keys_.front());
  return std::nullopt;
}

std::optional<std::span<const std::string>> FieldExpr::walk(bool& as_text) const {
  as_text = kind_ == Kind::Path && as_text_;
  if (kind_ == Kind::Key) return std::span<const std::string>(&key_, 1);
  if (kind_ == Kind::Path) return std::span<const std::string>(keys_);
  return std::nullopt;
}

bool FieldExpr::members(std::vector<std::string>& out) const {
  switch (kind_) {
    case Kind::None:
    case Kind::Const: return true;
    case Kind::Key:
    case Kind::AsGeoJson: out.push_back(key_); return true;
    case Kind::Path: out.push_back(keys_.front()); return true;
    case Kind::Case:
      for (const auto& [cond, then] : case_->branches) out.push_back(cond.field);
      return true;
    case Kind::Func:
      for (const FuncArg& a : args_) {
        if (a.field) out.push_back(a.name);
      }
      return true;
    case Kind::Centroid: return false;  // the geometry may lie in any member
  }
  return false;
}

const Json* FieldExpr::eval_ref(const Json& row, std::optional<Json>& scratch) const {
  switch (kind_) {
    case Kind::None: return nullptr;
    case Kind::Key: return row.get(key_);
    case Kind::Path: {
      const Json* cur = &row;
      for (const std::string& k : keys_) {
        cur = cur->get(k);  // nullptr unless cur is an object holding k
        if (cur == nullptr) return nullptr;
      }
      // ->> gives strings as they are, JSON null as null (not the text
      // "null"), and any other value as its compact JSON text.
      if (!as_text_ || cur->is_string() || cur->is_null()) return cur;
      scratch = Json(cur->dump());
      return &*scratch;
    }
    default: break;
  }
  scratch = eval(row);
  return scratch ? &*scratch : nullptr;
}

std::optional<Json> FieldExpr::eval_over_no_rows() const {
  if (kind_ == Kind::Case) return case_->else_val;
  static const Json kNoMembers = Json::object();
  return eval(kNoMembers);
}

std::optional<Json> FieldExpr::eval(const Json& row) const {
  switch (kind_) {
    case Kind::None: return std::nullopt;
    case Kind::Const: return value_;
    case Kind::Key:
    case Kind::Path: {
      std::optional<Json> scratch;
      const Json* v = eval_ref(row, scratch);
      if (v == nullptr) return std::nullopt;
      if (scratch) return scratch;
      return *v;
    }
    case Kind::Case: return scalar::eval_plain_case(*case_, row);
    case Kind::Func: {
      if (!row.is_object()) return std::nullopt;
      static const Json kNull;
      const Json* refs[4];  // no function takes more than three arguments
      size_t n = 0;
      for (const FuncArg& a : args_) {
        if (n == std::size(refs)) break;
        if (a.field) {
          const Json* v = row.get(a.name);
          refs[n++] = v != nullptr ? v : &kNull;
        } else {
          refs[n++] = &a.literal;
        }
      }
      return scalar::eval_scalar_func_upper(key_, std::span<const Json* const>(refs, n),
                                            millis_arg_);
    }
    case Kind::Centroid: return centroid_point(row);
    case Kind::AsGeoJson: {
      const Json* v = row.get(key_);
      if (v == nullptr) return std::nullopt;
      return Json(v->dump());
    }
  }
  return std::nullopt;
}

std::optional<Json> eval_field_expr(std::string_view name, const Json& row) {
  return FieldExpr::item(name).eval(row);
}

bool is_simple_field(std::string_view name) {
  if (name.find("__") != name.npos || name.find("->") != name.npos) return false;
  return name.find_first_of("*()") == name.npos;
}

namespace {

// A signed decimal 64-bit integer with an optional leading "+" or "-".
std::optional<int64_t> parse_i64(std::string_view t) {
  if (!t.empty() && t[0] == '+') {
    t.remove_prefix(1);
    if (!t.empty() && (t[0] == '-' || t[0] == '+')) return std::nullopt;
  }
  int64_t v;
  auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
  return v;
}

// Midnight UTC of a 10-byte "Y-M-D" whose month and day may lie outside their
// calendar ranges (they roll over), by the Fliegel and Van Flandern day number.
std::optional<int64_t> rolling_date_epoch(std::string_view t) {
  if (t.size() != 10) return std::nullopt;
  size_t d1 = t.find('-');
  if (d1 == t.npos) return std::nullopt;
  size_t d2 = t.find('-', d1 + 1);
  if (d2 == t.npos || t.find('-', d2 + 1) != t.npos) return std::nullopt;
  auto y = parse_i64(t.substr(0, d1));
  auto m = parse_i64(t.substr(d1 + 1, d2 - d1 - 1));
  auto d = parse_i64(t.substr(d2 + 1));
  if (!y || !m || !d) return std::nullopt;
  // At most six digits fit beside the two separators, so nothing overflows.
  const int64_t Y = *y, M = *m, D = *d;
  const int64_t a = (M - 14) / 12;
  const int64_t jdn = (1461 * (Y + 4800 + a)) / 4 + (367 * (M - 2 - 12 * a)) / 12 -
                      (3 * ((Y + 4900 + a) / 100)) / 4 + D - 32075;
  return (jdn - 2440588) * 86400;
}

}  // namespace

std::optional<int64_t> field_as_epoch(const Json& value) {
  if (value.is_number()) return scalar::number_to_i64_saturating(value);
  if (!value.is_string()) return std::nullopt;
  const std::string& s = value.str();
  if (auto t = scalar::parse_rfc3339(s)) return t->secs;
  if (auto t = scalar::parse_utc_seconds(s)) return t;
  return rolling_date_epoch(s);
}

bool is_millis_field(std::string_view field) {
  return field == "_created_unix" || field == "_updated_unix";
}

std::optional<int64_t> field_as_epoch_of(std::string_view field, const Json& value) {
  if (is_millis_field(field) && value.is_number()) {
    return scalar::instant_from_millis(*scalar::number_to_i64_saturating(value)).secs;
  }
  return field_as_epoch(value);
}

}  // namespace tolvane::scalar
