// Json: the dynamic JSON value. Objects keep members sorted by key bytes (no
// duplicates), so they iterate and print sorted. Numbers keep three forms:
// a non-negative integer literal is unsigned 64, a negative one signed 64,
// anything else (fraction, exponent, out of range) a double.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "util/result.h"

namespace tolvane {

class Json;
using JsonArray = std::vector<Json>;
using JsonMember = std::pair<std::string, Json>;
using JsonObject = std::vector<JsonMember>;  // sorted by key, unique keys

enum class JsonKind : uint8_t { Null, Bool, UInt, Int, Double, String, Array, Object };

class Json {
 public:
  Json() = default;
  Json(std::nullptr_t) {}
  Json(bool b) : v_(b) {}
  // Signed integers that are not negative take the unsigned form, as parsing does.
  Json(int v) { set_signed(v); }
  Json(unsigned v) : v_(uint64_t(v)) {}
  Json(long v) { set_signed(v); }
  Json(long long v) { set_signed(v); }
  Json(unsigned long v) : v_(uint64_t(v)) {}
  Json(unsigned long long v) : v_(uint64_t(v)) {}
  Json(double d) : v_(d) {}
  Json(const char* s) : v_(std::string(s)) {}
  Json(std::string s) : v_(std::move(s)) {}
  Json(std::string_view s) : v_(std::string(s)) {}
  Json(JsonArray a) : v_(std::move(a)) {}
  // Members may come in any order; a later duplicate key replaces an earlier one.
  static Json object(JsonObject members = {});
  static Json array(JsonArray items = {}) { return Json(std::move(items)); }

  JsonKind kind() const { return static_cast<JsonKind>(v_.index()); }
  bool is_null() const { return kind() == JsonKind::Null; }
  bool is_bool() const { return kind() == JsonKind::Bool; }
  bool is_number() const {
    auto k = kind();
    return k == JsonKind::UInt || k == JsonKind::Int || k == JsonKind::Double;
  }
  bool is_u64() const { return kind() == JsonKind::UInt; }
  bool is_i64() const { return kind() == JsonKind::Int; }
  bool is_double() const { return kind() == JsonKind::Double; }
  bool is_string() const { return kind() == JsonKind::String; }
  bool is_array() const { return kind() == JsonKind::Array; }
  bool is_object() const { return kind() == JsonKind::Object; }

  bool as_bool() const { return std::get<bool>(v_); }
  uint64_t as_u64() const { return std::get<uint64_t>(v_); }
  int64_t as_i64() const { return std::get<int64_t>(v_); }
  double as_double_raw() const { return std::get<double>(v_); }
  // Any number as a double (integers converted); 0 for a non-number.
  double number() const;
  // The number as signed 64 when it is an integer form that fits.
  std::optional<int64_t> to_i64() const;
  // The number as unsigned 64 when it is an integer form that fits.
  std::optional<uint64_t> to_u64() const;

  const std::string& str() const { return std::get<std::string>(v_); }
  std::string& str() { return std::get<std::string>(v_); }
  const JsonArray& arr() const { return std::get<JsonArray>(v_); }
  JsonArray& arr() { return std::get<JsonArray>(v_); }
  const JsonObject& obj() const { return std::get<JsonObject>(v_); }
  JsonObject& obj() { return std::get<JsonObject>(v_); }

  // Object member lookup; nullptr when absent or not an object.
  const Json* get(std::string_view key) const;
  Json* get(std::string_view key);
  // Insert or replace a member (the value must be an object).
  Json& set(std::string_view key, Json value);
  bool erase(std::string_view key);

  // Compact text, sorted keys, doubles in shortest round-trip form.
  std::string dump() const;
  void dump_to(std::string& out) const;

  // Strict parser over the whole text. Errors read "<reason> at line L column C".
  static Result<Json> parse(std::string_view text, size_t max_depth = 128);

  friend bool operator==(const Json& a, const Json& b);
  friend bool operator!=(const Json& a, const Json& b) { return !(a == b); }

 private:
  friend class JsonParser;
  void set_signed(int64_t v) {
    if (v >= 0) {
      v_ = uint64_t(v);
    } else {
      v_ = v;
    }
  }
  std::variant<std::monostate, bool, uint64_t, int64_t, double, std::string, JsonArray,
               JsonObject>
      v_;
};

// Appends s as a JSON string literal (quotes and escapes).
void json_escape_to(std::string& out, std::string_view s);
std::string json_quote(std::string_view s);
// Appends a double the way Json prints it (null when not finite).
void json_double_to(std::string& out, double d);

}  // namespace tolvane
