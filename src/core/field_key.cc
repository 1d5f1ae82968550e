#include "core/field_key.h"

#include <bit>

namespace tolvane {

int64_t total_order_rank(double d) {
  auto bits = std::bit_cast<int64_t>(d);
  // Negative values: flip the magnitude bits so that more negative ranks lower.
  return bits ^ int64_t(uint64_t(bits >> 63) >> 1);
}

int FieldKey::compare(const FieldKey& a, const FieldKey& b) {
  if (a.kind != b.kind) return a.kind < b.kind ? -1 : 1;
  switch (a.kind) {
    case Kind::Null: return 0;
    case Kind::Bool: return int(a.flag) - int(b.flag);
    case Kind::Number: {
      int64_t x = total_order_rank(a.num), y = total_order_rank(b.num);
      return x < y ? -1 : (x > y ? 1 : 0);
    }
    case Kind::Str: {
      int c = std::string_view(a.str).compare(std::string_view(b.str));
      return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
  }
  return 0;
}

std::optional<FieldKey> field_key_from_json(const Json& v) {
  switch (v.kind()) {
    case JsonKind::Null: return FieldKey::null();
    case JsonKind::Bool: return FieldKey::boolean(v.as_bool());
    case JsonKind::UInt:
    case JsonKind::Int:
    case JsonKind::Double: return FieldKey::number(v.number());
    case JsonKind::String: return FieldKey::string(v.str());
    case JsonKind::Array:
    case JsonKind::Object: return std::nullopt;
  }
  return std::nullopt;
}

Json field_key_to_json(const FieldKey& k) {
  switch (k.kind) {
    case FieldKey::Kind::Null: return Json("Null");
    case FieldKey::Kind::Bool: return Json::object({{"Bool", Json(k.flag)}});
    case FieldKey::Kind::Number: return Json::object({{"Number", Json(k.num)}});
    case FieldKey::Kind::Str: return Json::object({{"Str", Json(k.str)}});
  }
  return Json();
}

void field_key_json_to(std::string& out, const FieldKey& k) {
  switch (k.kind) {
    case FieldKey::Kind::Null: out += "\"Null\""; return;
    case FieldKey::Kind::Bool: out += k.flag ? "{\"Bool\":true}" : "{\"Bool\":false}"; return;
    case FieldKey::Kind::Number:
      out += "{\"Number\":";
      json_double_to(out, k.num);
      out.push_back('}');
      return;
    case FieldKey::Kind::Str:
      out += "{\"Str\":";
      json_escape_to(out, k.str);
      out.push_back('}');
      return;
  }
}

Result<FieldKey> field_key_from_json_form(const Json& v) {
  if (v.is_string()) {
    if (v.str() == "Null") return FieldKey::null();
    return Error::json("unknown field key variant \"" + v.str() + "\"");
  }
  if (!v.is_object() || v.obj().size() != 1) {
    return Error::json("field key must be \"Null\" or an object with one member");
  }
  const auto& [name, val] = v.obj().front();
  if (name == "Null" && val.is_null()) return FieldKey::null();
  if (name == "Bool" && val.is_bool()) return FieldKey::boolean(val.as_bool());
  if (name == "Number" && val.is_number()) return FieldKey::number(val.number());
  if (name == "Str" && val.is_string()) return FieldKey::string(val.str());
  return Error::json("invalid field key variant \"" + name + "\"");
}

}  // namespace tolvane
