// Field expressions: typed items made ready for evaluation, the
// simple-name test and epoch reading of field values.
#include "scalar/field_expr.h"

#include <charconv>
#include <iterator>
#include <cmath>
#include <span>
#include <vector>

#include "geo/geometry.h"

#include "plan/field_names.h"
#include "plan/item.h"
#include "scalar/case_expr.h"
#include "scalar/dates.h"
#include "scalar/functions.h"

namespace tolvane::inline scalar {

namespace {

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

// A function reads its field arguments from the row (null when missing)
// and passes its literals as they are. The field of a one-field function
// and of DATE_TRUNC reads the reserved timestamps as milliseconds.
FieldExpr FieldExpr::of_function(const Item& item) {
  FieldExpr e;
  if (item.fn.empty()) return e;  // no value on any row
  e.kind_ = Kind::Func;
  e.key_ = scalar::str_upper(item.fn);
  for (const ItemArg& a : item.args) {
    switch (a.kind) {
      case ItemArg::Kind::Field: e.args_.push_back(FuncArg{true, a.text, Json()}); break;
      case ItemArg::Kind::Text: e.args_.push_back(FuncArg{false, {}, Json(a.text)}); break;
      case ItemArg::Kind::Number: e.args_.push_back(FuncArg{false, {}, Json(a.number)}); break;
    }
  }
  const size_t timed = one_field_function(e.key_)  ? 0
                       : e.key_ == "DATE_TRUNC"     ? 1
                                                    : e.args_.size();
  if (timed < e.args_.size() && e.args_[timed].field && is_millis_field(e.args_[timed].name)) {
    e.millis_arg_ = int(timed);
  }
  return e;
}

FieldExpr FieldExpr::of(const Item& item) {
  FieldExpr e;
  switch (item.kind) {
    case Item::Kind::Field:
      e.kind_ = Kind::Key;
      e.key_ = item.keys.front();
      break;
    case Item::Kind::Path:
      e.kind_ = Kind::Path;
      e.as_text_ = item.as_text;
      e.keys_ = item.keys;
      break;
    case Item::Kind::Function: return of_function(item);
    case Item::Kind::Case:
      e.kind_ = Kind::Case;
      e.case_ = std::make_unique<PlainCase>(item.case_);
      break;
    case Item::Kind::Literal:
      e.kind_ = Kind::Const;
      e.value_ = item.literal;
      break;
    case Item::Kind::Centroid: e.kind_ = Kind::Centroid; break;
    case Item::Kind::AsGeoJson:
      e.kind_ = Kind::AsGeoJson;
      e.key_ = item.keys.front();
      break;
    case Item::Kind::Aggregate:
    case Item::Kind::Score:
    case Item::Kind::Node:
    case Item::Kind::Math: break;  // graph items only
  }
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
