// FieldKey: the key of a b-tree field index, built from one JSON value.
// Variants in order Null < Bool < Number < Str. Booleans: false < true.
// Numbers: IEEE 754 totalOrder of the 64-bit values (so -0.0 < +0.0 and two
// numbers are one key exactly when their bit patterns are equal). Strings:
// bytewise, a proper prefix first. The order is total, hence a strict weak
// order for every sort and ordered map.
//
// JSON form: "Null", {"Bool":b}, {"Number":n}, {"Str":s}; the reader also
// accepts {"Null":null} and reads any JSON number as the Number's float.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.h"
#include "util/result.h"

namespace tolvane {

struct FieldKey {
  enum class Kind : uint8_t { Null, Bool, Number, Str };

  Kind kind = Kind::Null;
  bool flag = false;  // Bool
  double num = 0;     // Number
  std::string str;    // Str

  static FieldKey null() { return {}; }
  static FieldKey boolean(bool b) {
    FieldKey k;
    k.kind = Kind::Bool;
    k.flag = b;
    return k;
  }
  static FieldKey number(double d) {
    FieldKey k;
    k.kind = Kind::Number;
    k.num = d;
    return k;
  }
  static FieldKey string(std::string s) {
    FieldKey k;
    k.kind = Kind::Str;
    k.str = std::move(s);
    return k;
  }

  // Negative, zero or positive as a is before, the same key as, or after b.
  static int compare(const FieldKey& a, const FieldKey& b);
  friend bool operator<(const FieldKey& a, const FieldKey& b) { return compare(a, b) < 0; }
  friend bool operator==(const FieldKey& a, const FieldKey& b) { return compare(a, b) == 0; }
};

// The totalOrder rank of a double: compare ranks as signed integers.
int64_t total_order_rank(double d);

// Key of a JSON value: null, bool, number (integers to the nearest double),
// string; none for an array or an object (such values are not indexed).
std::optional<FieldKey> field_key_from_json(const Json& v);
// Key of a missing member or of an unreadable document: Null.
inline FieldKey field_key_of_member(const Json* member) {
  if (!member) return FieldKey::null();
  auto k = field_key_from_json(*member);
  return k ? std::move(*k) : FieldKey::null();
}

// The JSON form, compact.
Json field_key_to_json(const FieldKey& k);
void field_key_json_to(std::string& out, const FieldKey& k);
// Reads the JSON form; an unknown variant or shape is an error.
Result<FieldKey> field_key_from_json_form(const Json& v);

}  // namespace tolvane
