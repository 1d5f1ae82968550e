// FieldKey: the key of a b-tree field index, built from one JSON value.
// Variants in order Null < Bool < Number < Str, ordered as the value order
// of util/value_order.h orders null, booleans, numbers and strings: false <
// true; numbers by exact value whatever their form (so -0.0 and 0.0 are one
// key, 1 and 1.0 too, while integers above 2^53 stay apart), NaN after every
// other number; strings bytewise. A key keeps the number in the form it was
// built from (unsigned 64, signed 64 or double).
//
// JSON form: "Null", {"Bool":b}, {"Number":n}, {"Str":s}; n prints in the
// key's form (18 for an integer, 18.0 for a double). The reader also accepts
// {"Null":null} and reads any JSON number, keeping its form.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.h"
#include "util/result.h"
#include "util/value_order.h"

namespace tolvane::inline core {

// Sixteen bytes: a number keeps its form and bits, a string of up to 8 bytes
// sits inline and a longer one in a heap copy of its own, so that b-tree
// nodes hold many keys.
class FieldKey {
 public:
  enum class Kind : uint8_t { Null, Bool, Number, Str };

  Kind kind = Kind::Null;
  bool flag = false;  // Bool

  FieldKey() = default;
  FieldKey(const FieldKey& o) : kind(o.kind), flag(o.flag), form_(o.form_), len_(o.len_), word_(o.word_) {
    if (heap()) word_ = copy_text(o.str());
  }
  FieldKey(FieldKey&& o) noexcept
      : kind(o.kind), flag(o.flag), form_(o.form_), len_(o.len_), word_(o.word_) {
    o.kind = Kind::Null;
    o.len_ = 0;
  }
  FieldKey& operator=(const FieldKey& o) {
    if (this != &o) *this = FieldKey(o);
    return *this;
  }
  FieldKey& operator=(FieldKey&& o) noexcept {
    if (this != &o) {
      release();
      kind = o.kind;
      flag = o.flag;
      form_ = o.form_;
      len_ = o.len_;
      word_ = o.word_;
      o.kind = Kind::Null;
      o.len_ = 0;
    }
    return *this;
  }
  ~FieldKey() { release(); }

  static FieldKey null() { return {}; }
  static FieldKey boolean(bool b) {
    FieldKey k;
    k.kind = Kind::Bool;
    k.flag = b;
    return k;
  }
  static FieldKey number(double d) { return number(ExactNumber::of_double(d)); }
  static FieldKey number(ExactNumber n) {
    FieldKey k;
    k.kind = Kind::Number;
    k.form_ = n.form;
    k.word_ = n.bits;
    return k;
  }
  static FieldKey string(std::string_view s);

  // Number: the number in its own form.
  ExactNumber num() const { return {form_, word_}; }
  // Str: the bytes.
  std::string_view str() const {
    if (kind != Kind::Str) return {};
    return heap() ? std::string_view(reinterpret_cast<const char*>(static_cast<uintptr_t>(word_)), len_)
                  : std::string_view(reinterpret_cast<const char*>(&word_), len_);
  }

  // Negative, zero or positive as a is before, the same key as, or after b.
  static int compare(const FieldKey& a, const FieldKey& b) {
    // Integers of one form (the common case of an index) compare inline.
    if (a.kind == Kind::Number && b.kind == Kind::Number && a.form_ == b.form_) {
      if (a.form_ == ExactNumber::Form::UInt) return a.word_ < b.word_ ? -1 : a.word_ > b.word_ ? 1 : 0;
      if (a.form_ == ExactNumber::Form::Int) {
        const auto x = static_cast<int64_t>(a.word_), y = static_cast<int64_t>(b.word_);
        return x < y ? -1 : x > y ? 1 : 0;
      }
    }
    return compare_other(a, b);
  }
  friend bool operator<(const FieldKey& a, const FieldKey& b) { return compare(a, b) < 0; }
  friend bool operator==(const FieldKey& a, const FieldKey& b) { return compare(a, b) == 0; }

 private:
  static constexpr uint32_t kInline = sizeof(uint64_t);
  static int compare_other(const FieldKey& a, const FieldKey& b);
  bool heap() const { return kind == Kind::Str && len_ > kInline; }
  static uint64_t copy_text(std::string_view s);
  void release();

  ExactNumber::Form form_ = ExactNumber::Form::UInt;  // Number
  uint32_t len_ = 0;                                   // Str: the byte count
  uint64_t word_ = 0;  // Number: the bits; Str: the bytes, or a pointer to them
};

// Key of a JSON value: null, bool, number (in its own form), string; none
// for an array or an object (such values are not indexed).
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

}  // namespace tolvane::core
