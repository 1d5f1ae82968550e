// Json: the dynamic JSON value. Objects keep members sorted by key bytes (no
// duplicates), so they iterate and print sorted. Numbers keep three forms:
// a non-negative integer literal is unsigned 64, a negative one signed 64,
// anything else (fraction, exponent, out of range) a double.
#pragma once
#include <bit>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "util/result.h"

namespace tolvane::inline util {

class Json;
struct ParseScratch;

// Reusable working memory of the parser. An owner that parses often (the
// database object) keeps one, so repeated parses allocate no scratch.
class JsonParseScratch {
 public:
  JsonParseScratch();
  ~JsonParseScratch();
  JsonParseScratch(const JsonParseScratch&) = delete;
  JsonParseScratch& operator=(const JsonParseScratch&) = delete;
  // A moved-from scratch may only be destroyed or assigned to.
  JsonParseScratch(JsonParseScratch&&) noexcept;
  JsonParseScratch& operator=(JsonParseScratch&&) noexcept;
  ParseScratch& get() { return *impl_; }

 private:
  std::unique_ptr<ParseScratch> impl_;
};
using JsonArray = std::vector<Json>;
using JsonMember = std::pair<std::string, Json>;
using JsonObject = std::vector<JsonMember>;  // sorted by key, unique keys

enum class JsonKind : uint8_t { Null, Bool, UInt, Int, Double, String, Array, Object };

class Json {
 public:
  Json() noexcept {}
  Json(std::nullptr_t) noexcept {}
  Json(bool b) noexcept : k_(JsonKind::Bool), bits_(b ? 1 : 0) {}
  // Signed integers that are not negative take the unsigned form, as parsing does.
  Json(int v) noexcept { set_signed(v); }
  Json(unsigned v) noexcept : k_(JsonKind::UInt), bits_(v) {}
  Json(long v) noexcept { set_signed(v); }
  Json(long long v) noexcept { set_signed(v); }
  Json(unsigned long v) noexcept : k_(JsonKind::UInt), bits_(v) {}
  Json(unsigned long long v) noexcept : k_(JsonKind::UInt), bits_(v) {}
  Json(double d) noexcept : k_(JsonKind::Double), bits_(std::bit_cast<uint64_t>(d)) {}
  Json(const char* s) : k_(JsonKind::String), s_(s) {}
  Json(std::string s) noexcept : k_(JsonKind::String), s_(std::move(s)) {}
  Json(std::string_view s) : k_(JsonKind::String), s_(s) {}
  Json(JsonArray a) noexcept : k_(JsonKind::Array), a_(std::move(a)) {}
  // Members may come in any order; a later duplicate key replaces an earlier one.
  static Json object(JsonObject members = {});
  static Json array(JsonArray items = {}) { return Json(std::move(items)); }

  Json(const Json& o) : k_(o.k_), bits_(0) {
    if (o.is_heavy()) {
      copy_heavy(o);
    } else {
      bits_ = o.bits_;
    }
  }
  Json(Json&& o) noexcept : k_(o.k_), bits_(0) {
    switch (k_) {
      case JsonKind::String: std::construct_at(&s_, std::move(o.s_)); break;
      case JsonKind::Array: std::construct_at(&a_, std::move(o.a_)); break;
      case JsonKind::Object: std::construct_at(&o_, std::move(o.o_)); break;
      default: bits_ = o.bits_;
    }
  }
  // Assigning from a value nested inside this one is fine: the source is
  // taken before the old value goes.
  Json& operator=(const Json& o) {
    if (this != &o) *this = Json(o);
    return *this;
  }
  Json& operator=(Json&& o) noexcept {
    if (this != &o) {
      if (is_heavy()) {
        Json taken(std::move(o));
        destroy_heavy();
        std::construct_at(this, std::move(taken));
      } else {
        std::construct_at(this, std::move(o));
      }
    }
    return *this;
  }
  ~Json() {
    if (is_heavy()) destroy_heavy();
  }

  JsonKind kind() const { return k_; }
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

  // The accessors below throw std::bad_variant_access on a value of another kind.
  bool as_bool() const { return need(JsonKind::Bool).bits_ != 0; }
  uint64_t as_u64() const { return need(JsonKind::UInt).bits_; }
  int64_t as_i64() const { return static_cast<int64_t>(need(JsonKind::Int).bits_); }
  double as_double_raw() const { return std::bit_cast<double>(need(JsonKind::Double).bits_); }
  // Any number as a double (integers converted); 0 for a non-number.
  double number() const;
  // The number as signed 64 when it is an integer form that fits.
  std::optional<int64_t> to_i64() const;
  // The number as unsigned 64 when it is an integer form that fits.
  std::optional<uint64_t> to_u64() const;

  const std::string& str() const { return need(JsonKind::String).s_; }
  std::string& str() { return need(JsonKind::String).s_; }
  const JsonArray& arr() const { return need(JsonKind::Array).a_; }
  JsonArray& arr() { return need(JsonKind::Array).a_; }
  const JsonObject& obj() const { return need(JsonKind::Object).o_; }
  JsonObject& obj() { return need(JsonKind::Object).o_; }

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
  // The same, with the caller's scratch memory.
  static Result<Json> parse(std::string_view text, JsonParseScratch& scratch,
                            size_t max_depth = 128);

  friend bool operator==(const Json& a, const Json& b);
  friend bool operator!=(const Json& a, const Json& b) { return !(a == b); }

 private:
  static Result<Json> parse_with(std::string_view text, ParseScratch& s, size_t max_depth);
  template <bool Build>
  friend class JsonParser;

  struct SortedTag {};
  // members must already be sorted by key without duplicates.
  Json(SortedTag, JsonObject members) noexcept : k_(JsonKind::Object), o_(std::move(members)) {}

  void set_signed(int64_t v) {
    if (v >= 0) {
      k_ = JsonKind::UInt;
    } else {
      k_ = JsonKind::Int;
    }
    bits_ = static_cast<uint64_t>(v);
  }
  bool is_heavy() const { return k_ >= JsonKind::String; }
  const Json& need(JsonKind k) const {
    if (k_ != k) throw std::bad_variant_access();
    return *this;
  }
  Json& need(JsonKind k) {
    if (k_ != k) throw std::bad_variant_access();
    return *this;
  }
  void copy_heavy(const Json& o);
  void destroy_heavy() noexcept;

  JsonKind k_ = JsonKind::Null;
  // The scalar kinds keep their value in bits_ (a double by its bit pattern).
  union {
    uint64_t bits_ = 0;
    std::string s_;
    JsonArray a_;
    JsonObject o_;
  };
};

// Appends s as a JSON string literal (quotes and escapes).
void json_escape_to(std::string& out, std::string_view s);
std::string json_quote(std::string_view s);
// Appends a double the way Json prints it (null when not finite).
void json_double_to(std::string& out, double d);
// Appends an unsigned integer as a JSON number.
void json_u64_to(std::string& out, uint64_t v);
// Appends the shortest text that reads back to the same float, with ".0" on a
// whole number as doubles print; the caller keeps non-finite values out.
void json_float_to(std::string& out, float f);
// How a reader's error names an unexpected value: "null", "boolean `true`",
// "integer `7`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string json_describe(const Json& v);

// Receives the top-level members of an object text from json_check: the key
// (escapes decoded; the view is valid during the call), the value's text
// and its kind.
class JsonMemberSink {
 public:
  virtual void member(std::string_view key, std::string_view value, JsonKind kind) = 0;

 protected:
  ~JsonMemberSink() = default;
};
// Checks the whole text as Json::parse does (the same refusals, with the
// same messages) without building a value, and gives the top-level value's
// kind; when it is an object and sink is given, hands it each top-level
// member in text order (a repeated key each time).
Result<JsonKind> json_check(std::string_view text, JsonParseScratch& scratch, JsonMemberSink* sink,
                            size_t max_depth = 128);

}  // namespace tolvane::util
