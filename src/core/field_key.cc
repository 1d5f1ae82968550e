/*
 * Builds, orders and serialises FieldKey values. Strings choose inline or heap storage by length,
 * and the copy constructor and release() keep a heap copy owned by exactly one key. compare()
 * handles same-form integers inline and defers every other case to compare_other. Keys convert to
 * and from a tagged JSON form, either as a Json value or written straight into a string.
 */
#include "core/field_key.h"

#include <cstring>

namespace tolvane::inline core {

FieldKey FieldKey::string(std::string_view s) {
  FieldKey k;
  k.kind = Kind::Str;
  k.len_ = static_cast<uint32_t>(s.size());
  // Up to 8 bytes are copied into word_ itself: "hello" (5) sits inline, "hello world" (11) goes
  // to the heap.
  if (s.size() > kInline) {
    k.word_ = copy_text(s);
  } else if (!s.empty()) {
    std::memcpy(&k.word_, s.data(), s.size());
  }
  return k;
}

uint64_t FieldKey::copy_text(std::string_view s) {
  // Allocates exactly the byte count with no terminator, since str() pairs the pointer with len_.
  char* p = new char[s.size()];
  std::memcpy(p, s.data(), s.size());
  return reinterpret_cast<uintptr_t>(p);
}

void FieldKey::release() {
  // Only a Str longer than kInline owns heap bytes, so inline strings and numbers free nothing.
  if (heap()) delete[] reinterpret_cast<char*>(static_cast<uintptr_t>(word_));
}

int FieldKey::compare_other(const FieldKey& a, const FieldKey& b) {
  // Different kinds order by enum position: Null < Bool < Number < Str.
  if (a.kind != b.kind) return a.kind < b.kind ? -1 : 1;
  switch (a.kind) {
    case Kind::Null: return 0;
    // false minus true gives -1, so false sorts first.
    case Kind::Bool: return int(a.flag) - int(b.flag);
    // Reached for doubles or mixed forms; two UInts or two Ints were settled in compare().
    case Kind::Number: return compare_numbers(a.num(), b.num());
    case Kind::Str: return compare_bytes(a.str(), b.str());
  }
  return 0;
}

std::optional<FieldKey> field_key_from_json(const Json& v) {
  switch (v.kind()) {
    case JsonKind::Null: return FieldKey::null();
    case JsonKind::Bool: return FieldKey::boolean(v.as_bool());
    case JsonKind::UInt:
    case JsonKind::Int:
    case JsonKind::Double: return FieldKey::number(ExactNumber::of(v));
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
    case FieldKey::Kind::Number: return Json::object({{"Number", k.num().to_json()}});
    case FieldKey::Kind::Str: return Json::object({{"Str", Json(k.str())}});
  }
  return Json();
}

// Writes the same text field_key_to_json would produce, without building a Json value.
void field_key_json_to(std::string& out, const FieldKey& k) {
  switch (k.kind) {
    case FieldKey::Kind::Null: out += "\"Null\""; return;
    case FieldKey::Kind::Bool: out += k.flag ? "{\"Bool\":true}" : "{\"Bool\":false}"; return;
    case FieldKey::Kind::Number:
      out += "{\"Number\":";
      k.num().to_json().dump_to(out);
      out.push_back('}');
      return;
    case FieldKey::Kind::Str:
      out += "{\"Str\":";
      json_escape_to(out, k.str());
      out.push_back('}');
      return;
  }
}

Result<FieldKey> field_key_from_json_form(const Json& v) {
  if (v.is_string()) {
    // A bare string is valid only as "Null"; any other string is an error naming it.
    if (v.str() == "Null") return FieldKey::null();
    return Error::json("unknown field key variant \"" + v.str() + "\"");
  }
  if (!v.is_object() || v.obj().size() != 1) {
    return Error::json("field key must be \"Null\" or an object with one member");
  }
  const auto& [name, val] = v.obj().front();
  if (name == "Null" && val.is_null()) return FieldKey::null();
  if (name == "Bool" && val.is_bool()) return FieldKey::boolean(val.as_bool());
  // ExactNumber::of keeps the parsed number's form, so 18 and 18.0 read back as different forms of
  // one key.
  if (name == "Number" && val.is_number()) return FieldKey::number(ExactNumber::of(val));
  if (name == "Str" && val.is_string()) return FieldKey::string(val.str());
  return Error::json("invalid field key variant \"" + name + "\"");
}

}  // namespace tolvane::core
