// Json value, compact printer and strict recursive-descent parser.
#include "util/json.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>

#include "util/json_lex.h"

namespace tolvane::inline util {

namespace {

bool key_less(const JsonMember& m, std::string_view k) { return std::string_view(m.first) < k; }

}  // namespace

Json Json::object(JsonObject members) {
  auto less = [](const JsonMember& a, const JsonMember& b) { return a.first < b.first; };
  if (members.size() <= 16) {
    // Insertion sort: stable and allocation-free for the common small object.
    for (size_t i = 1; i < members.size(); ++i) {
      if (!less(members[i], members[i - 1])) continue;
      JsonMember m = std::move(members[i]);
      size_t k = i;
      while (k > 0 && less(m, members[k - 1])) {
        members[k] = std::move(members[k - 1]);
        --k;
      }
      members[k] = std::move(m);
    }
  } else if (!std::is_sorted(members.begin(), members.end(), less)) {
    std::stable_sort(members.begin(), members.end(), less);
  }
  // Keep the last of each run of equal keys, compacting in place.
  size_t w = 0;
  for (size_t r = 0; r < members.size(); ++r) {
    if (w > 0 && members[w - 1].first == members[r].first) {
      members[w - 1].second = std::move(members[r].second);
    } else {
      if (w != r) members[w] = std::move(members[r]);
      ++w;
    }
  }
  members.resize(w);
  return Json(SortedTag{}, std::move(members));
}

double Json::number() const {
  switch (kind()) {
    case JsonKind::UInt: return double(as_u64());
    case JsonKind::Int: return double(as_i64());
    case JsonKind::Double: return as_double_raw();
    default: return 0.0;
  }
}

std::optional<int64_t> Json::to_i64() const {
  if (is_i64()) return as_i64();
  if (is_u64() && as_u64() <= uint64_t(INT64_MAX)) return int64_t(as_u64());
  return std::nullopt;
}

std::optional<uint64_t> Json::to_u64() const {
  if (is_u64()) return as_u64();
  if (is_i64() && as_i64() >= 0) return uint64_t(as_i64());
  return std::nullopt;
}

const Json* Json::get(std::string_view key) const {
  if (!is_object()) return nullptr;
  const auto& o = obj();
  auto it = std::lower_bound(o.begin(), o.end(), key, key_less);
  if (it == o.end() || it->first != key) return nullptr;
  return &it->second;
}

Json* Json::get(std::string_view key) {
  return const_cast<Json*>(static_cast<const Json*>(this)->get(key));
}

Json& Json::set(std::string_view key, Json value) {
  if (!is_object()) *this = Json(SortedTag{}, JsonObject{});
  auto& o = obj();
  auto it = std::lower_bound(o.begin(), o.end(), key, key_less);
  if (it != o.end() && it->first == key) {
    it->second = std::move(value);
    return it->second;
  }
  it = o.insert(it, JsonMember(std::string(key), std::move(value)));
  return it->second;
}

bool Json::erase(std::string_view key) {
  if (!is_object()) return false;
  auto& o = obj();
  auto it = std::lower_bound(o.begin(), o.end(), key, key_less);
  if (it == o.end() || it->first != key) return false;
  o.erase(it);
  return true;
}

void Json::copy_heavy(const Json& o) {
  switch (o.k_) {
    case JsonKind::String: std::construct_at(&s_, o.s_); break;
    case JsonKind::Array: std::construct_at(&a_, o.a_); break;
    case JsonKind::Object: std::construct_at(&o_, o.o_); break;
    default: bits_ = o.bits_;
  }
}

void Json::destroy_heavy() noexcept {
  switch (k_) {
    case JsonKind::String: std::destroy_at(&s_); break;
    case JsonKind::Array: std::destroy_at(&a_); break;
    case JsonKind::Object: std::destroy_at(&o_); break;
    default: break;
  }
}

bool operator==(const Json& a, const Json& b) {
  if (a.k_ != b.k_) return false;
  switch (a.k_) {
    case JsonKind::Null: return true;
    case JsonKind::Double: return a.as_double_raw() == b.as_double_raw();
    case JsonKind::String: return a.s_ == b.s_;
    case JsonKind::Array: return a.a_ == b.a_;
    case JsonKind::Object: return a.o_ == b.o_;
    default: return a.bits_ == b.bits_;
  }
}

// ---------------------------------------------------------------- printing

namespace {

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHigh = 0x8080808080808080ULL;

// Flags (high bit) the bytes of w that are '"', '\\', below 0x20 or above 0x7F.
// A borrow may also flag bytes above a flagged one, never below, so the
// lowest flag is exact.
inline uint64_t special_bytes(uint64_t w) {
  uint64_t q = w ^ (kOnes * '"');
  uint64_t b = w ^ (kOnes * '\\');
  uint64_t special = ((q - kOnes) & ~q) | ((b - kOnes) & ~b) | (w - kOnes * 0x20) | w;
  return special & kHigh;
}

// The bytes json_escape_to writes for each input byte beyond the byte
// itself: 1 for a two-character escape, 5 for \u00XX, 0 for a byte kept.
struct EscapeTable {
  uint8_t extra[256] = {};
  char short_form[256] = {};
  constexpr EscapeTable() {
    for (int c = 0; c < 0x20; ++c) extra[c] = 5;
    const char pairs[][2] = {{'"', '"'}, {'\\', '\\'}, {'\b', 'b'}, {'\f', 'f'},
                             {'\n', 'n'},  {'\r', 'r'},   {'\t', 't'}};
    for (const auto& p : pairs) {
      extra[static_cast<unsigned char>(p[0])] = 1;
      short_form[static_cast<unsigned char>(p[0])] = p[1];
    }
  }
};
constexpr EscapeTable kEscape;

}  // namespace

void json_escape_to(std::string& out, std::string_view s) {
  // Texts are passed over eight bytes at a time while no byte needs a look
  // (bytes above 0x7F stop the step too: they are kept one by one); the
  // lowest flagged byte of a step is exact, so the plain bytes before it go
  // in one piece. The text is measured first and then written in one go.
  const char* const in = s.data();
  const size_t n = s.size();
  auto plain_run = [&](size_t i) -> size_t {  // plain bytes from i on, up to 8
    uint64_t w;
    std::memcpy(&w, in + i, 8);
    const uint64_t special = special_bytes(w);
    return special == 0 ? 8 : size_t(std::countr_zero(special)) / 8;
  };
  size_t extra = 0;
  for (size_t i = 0; i < n;) {
    if (n - i >= 8) {
      const size_t run = plain_run(i);
      i += run;
      if (run == 8) continue;
    }
    extra += kEscape.extra[static_cast<unsigned char>(in[i])];
    ++i;
  }
  const size_t start = out.size();
  out.resize(start + n + extra + 2);
  char* p = out.data() + start;
  *p++ = '"';
  if (extra == 0) {
    p = std::copy_n(in, n, p);
  } else {
    static constexpr char hex[] = "0123456789abcdef";
    for (size_t i = 0; i < n;) {
      if (n - i >= 8) {
        const size_t run = plain_run(i);
        p = std::copy_n(in + i, run, p);
        i += run;
        if (run == 8) continue;
      }
      const auto c = static_cast<unsigned char>(in[i++]);
      switch (kEscape.extra[c]) {
        case 0: *p++ = char(c); break;
        case 1:
          *p++ = '\\';
          *p++ = kEscape.short_form[c];
          break;
        default:
          std::memcpy(p, "\\u00", 4);
          p[4] = hex[c >> 4];
          p[5] = hex[c & 15];
          p += 6;
      }
    }
  }
  *p = '"';
}

std::string json_quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  json_escape_to(out, s);
  return out;
}

void json_double_to(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  std::string_view t(buf, size_t(r.ptr - buf));
  out.append(t);
  if (t.find_first_of(".eEn") == std::string_view::npos) out += ".0";
}

void json_u64_to(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void json_float_to(std::string& out, float f) {
  char buf[48];
  auto r = std::to_chars(buf, buf + sizeof buf, f);
  std::string_view t(buf, size_t(r.ptr - buf));
  out.append(t);
  if (t.find_first_of(".eE") == std::string_view::npos) out += ".0";
}

void Json::dump_to(std::string& out) const {
  switch (kind()) {
    case JsonKind::Null: out += "null"; break;
    case JsonKind::Bool: out += as_bool() ? "true" : "false"; break;
    case JsonKind::UInt: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, as_u64());
      out.append(buf, r.ptr);
      break;
    }
    case JsonKind::Int: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, as_i64());
      out.append(buf, r.ptr);
      break;
    }
    case JsonKind::Double: json_double_to(out, as_double_raw()); break;
    case JsonKind::String: json_escape_to(out, str()); break;
    case JsonKind::Array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : arr()) {
        if (!first) out.push_back(',');
        first = false;
        e.dump_to(out);
      }
      out.push_back(']');
      break;
    }
    case JsonKind::Object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, v] : obj()) {
        if (!first) out.push_back(',');
        first = false;
        json_escape_to(out, k);
        out.push_back(':');
        v.dump_to(out);
      }
      out.push_back('}');
      break;
    }
  }
}

std::string Json::dump() const {
  std::string out;
  // A row object seldom fits the inline buffer: start past the first growths.
  if (is_object() || is_array()) out.reserve(64);
  dump_to(out);
  return out;
}

// ---------------------------------------------------------------- parsing
//
// The parser first reads the members (or items) of a container into plain
// records: a string as a span of the text, or of a side buffer when it had
// escapes; a number already in its final form; a nested container as an index
// into a stack of finished vectors. When the container closes, its records are
// put in key order and the final vector is built once, at its exact size, each
// value constructed in place. The record stacks live per thread, so a parse
// allocates little beyond the result itself.

namespace {

struct ParseFail {
  const char* reason;
  size_t pos;
};

// A parsed string: off/len into the text, or into the side buffer when in_buf.
struct StrRef {
  size_t off;
  size_t len;
  bool in_buf;
};

struct ValRec {
  JsonKind kind;
  union {
    uint64_t bits;  // a scalar, as Json keeps it
    size_t idx;     // into ParseScratch::arrays or ::objects
    StrRef s;
  };
};

struct MemberRec {
  StrRef key;
  ValRec val;
};

// Byte order of keys, as std::string compares them.
inline bool bytes_lt(const char* a, size_t na, const char* b, size_t nb) {
  size_t n = std::min(na, nb);
  auto x = reinterpret_cast<const unsigned char*>(a);
  auto y = reinterpret_cast<const unsigned char*>(b);
  size_t i = 0;
  for (size_t m = std::min<size_t>(n, 8); i < m; ++i) {
    if (x[i] != y[i]) return x[i] < y[i];
  }
  if (i < n) {
    int c = std::memcmp(x + i, y + i, n - i);
    if (c != 0) return c < 0;
  }
  return na < nb;
}

// A member's key for ordering: its first eight bytes as a big-endian number
// (zero-padded) decide most comparisons without touching the bytes again.
struct SortKey {
  uint64_t prefix;
  const char* p;
  size_t len;
  size_t rec;
};

inline bool sort_lt(const SortKey& a, const SortKey& b) {
  if (a.prefix != b.prefix) return a.prefix < b.prefix;
  return bytes_lt(a.p, a.len, b.p, b.len);
}

inline bool sort_eq(const SortKey& a, const SortKey& b) {
  return a.prefix == b.prefix && a.len == b.len && std::memcmp(a.p, b.p, a.len) == 0;
}

// end bounds the bytes that may be read from p (at least len of them).
inline uint64_t prefix_of(const char* p, size_t len, const char* end) {
  if (std::endian::native == std::endian::little && end - p >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    w = __builtin_bswap64(w);
    return len >= 8 ? w : w & ~(~uint64_t(0) >> (8 * len));
  }
  size_t n = std::min<size_t>(len, 8);
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return n == 0 ? 0 : v << (8 * (8 - n));
}

}  // namespace

struct ParseScratch {
  std::vector<MemberRec> members;
  std::vector<ValRec> items;
  std::vector<JsonArray> arrays;
  std::vector<JsonObject> objects;
  std::string buf;  // unescaped strings
  std::unique_ptr<SortKey[]> keys;  // ordering of the members of one object
  size_t keys_cap = 0;
};

namespace {

// Larger scratch is let go after a parse rather than held by the thread.
constexpr size_t kScratchKeep = 256;

}  // namespace

// The parser. With Build false it checks the text by the same grammar and
// with the same refusals, builds no value, and hands each top-level member
// of an object to the sink.
template <bool Build>
class JsonParser {
 public:
  JsonParser(std::string_view t, size_t max_depth, ParseScratch& s, JsonMemberSink* sink = nullptr)
      : b_(t.data()), p_(t.data()), e_(t.data() + t.size()), max_depth_(max_depth), s_(s),
        sink_(sink) {}

  // out holds null on entry.
  void run(Json& out) {
    const ValRec v = run_value();
    if constexpr (Build) put(out, v);
  }
  // The kind of the whole text's value.
  JsonKind run_check() { return run_value().kind; }

  // The cursor of the lexical scanners (util/json_lex.h).
  int peek() const { return p_ < e_ ? static_cast<unsigned char>(*p_) : -1; }
  void skip() { ++p_; }
  bool looking_at(std::string_view s) const {
    return size_t(e_ - p_) >= s.size() && std::memcmp(p_, s.data(), s.size()) == 0;
  }
  std::string_view window() const { return std::string_view(p_, size_t(e_ - p_)); }
  std::string_view plain_run() {
    const char* from = p_;
    skip_plain();
    return std::string_view(from, size_t(p_ - from));
  }
  [[noreturn]] void fail(const char* reason) { throw ParseFail{reason, size_t(p_ - b_)}; }
  [[noreturn]] void fail_back(const char* reason, size_t n) { fail_at(reason, p_ - n); }

 private:
  const char* b_;
  const char* p_;
  const char* e_;
  size_t max_depth_;
  ParseScratch& s_;
  JsonMemberSink* sink_;

  ValRec run_value() {
    ws();
    ValRec v;
    value(0, [&]() -> ValRec& { return v; });
    ws();
    if (p_ < e_) fail("trailing characters");
    return v;
  }

  [[noreturn]] void fail_at(const char* reason, const char* at) {
    throw ParseFail{reason, size_t(at - b_)};
  }

  void ws() {
    while (p_ < e_) {
      char c = *p_;
      if (c > ' ' || (c != ' ' && c != '\n' && c != '\r' && c != '\t')) break;
      ++p_;
    }
  }

  const char* str_data(const StrRef& s) const { return (s.in_buf ? s_.buf.data() : b_) + s.off; }

  // Constructs v into j, which holds null (nothing to destroy).
  void put(Json& j, const ValRec& v) {
    switch (v.kind) {
      case JsonKind::String:
        std::construct_at(&j.s_, str_data(v.s), v.s.len);
        break;
      case JsonKind::Array: std::construct_at(&j.a_, std::move(s_.arrays[v.idx])); break;
      case JsonKind::Object: std::construct_at(&j.o_, std::move(s_.objects[v.idx])); break;
      default: j.bits_ = v.bits; break;
    }
    j.k_ = v.kind;
  }

  // Parses one value into the record slot() names. The record sits in a
  // scratch stack that a nested container may grow, so slot is asked again
  // after one.
  template <typename Slot>
  void value(size_t depth, Slot slot) {
    if (p_ >= e_) fail("EOF while parsing a value");
    char c = *p_;
    switch (c) {
      case '"': {
        ValRec& v = slot();
        v.kind = JsonKind::String;
        string(v.s);
        return;
      }
      case '{': {
        JsonObject o = object(depth + 1);
        ValRec& v = slot();
        v.kind = JsonKind::Object;
        if constexpr (Build) {
          v.idx = s_.objects.size();
          s_.objects.push_back(std::move(o));
        }
        return;
      }
      case '[': {
        JsonArray a = array(depth + 1);
        ValRec& v = slot();
        v.kind = JsonKind::Array;
        if constexpr (Build) {
          v.idx = s_.arrays.size();
          s_.arrays.push_back(std::move(a));
        }
        return;
      }
      case 'n':
        json_lex_literal(*this, "null");
        {
          ValRec& v = slot();
          v.kind = JsonKind::Null;
          v.bits = 0;
        }
        return;
      case 't': {
        json_lex_literal(*this, "true");
        ValRec& v = slot();
        v.kind = JsonKind::Bool;
        v.bits = 1;
        return;
      }
      case 'f': {
        json_lex_literal(*this, "false");
        ValRec& v = slot();
        v.kind = JsonKind::Bool;
        v.bits = 0;
        return;
      }
      default:
        if (c == '-' || json_is_digit(c)) {
          number(slot());
          return;
        }
        fail("expected value");
    }
  }

  // Marks of the scratch stacks when a container opens; closing it drops
  // everything above them.
  struct Marks {
    size_t recs, arrays, objects, buf;
  };

  Marks marks(size_t recs) const {
    return {recs, s_.arrays.size(), s_.objects.size(), s_.buf.size()};
  }

  void release(const Marks& m) {
    s_.arrays.resize(m.arrays);
    s_.objects.resize(m.objects);
    s_.buf.resize(m.buf);
  }

  JsonArray array(size_t depth) {
    if (depth > max_depth_) fail("recursion limit exceeded");
    ++p_;  // [
    ws();
    if (p_ < e_ && *p_ == ']') {
      ++p_;
      return {};
    }
    auto& items = s_.items;
    Marks m = marks(items.size());
    for (;;) {
      // Whitespace before the item is already skipped.
      size_t i = items.size();
      items.emplace_back();
      value(depth, [&]() -> ValRec& { return items[i]; });
      ws();
      if (p_ >= e_) fail("EOF while parsing a list");
      if (*p_ == ',') {
        ++p_;
        ws();
        if (p_ < e_ && *p_ == ']') fail("trailing comma");
        continue;
      }
      if (*p_ == ']') {
        ++p_;
        break;
      }
      fail("expected `,` or `]`");
    }
    JsonArray out;
    if constexpr (Build) {
      const size_t n = items.size() - m.recs;
      out.resize(n);
      const ValRec* r = items.data() + m.recs;
      for (size_t i = 0; i < n; ++i) put(out[i], r[i]);
    }
    items.resize(m.recs);
    release(m);
    return out;
  }

  JsonObject object(size_t depth) {
    if (depth > max_depth_) fail("recursion limit exceeded");
    ++p_;  // {
    ws();
    if (p_ < e_ && *p_ == '}') {
      ++p_;
      return {};
    }
    auto& ms = s_.members;
    Marks m = marks(ms.size());
    for (;;) {
      // Whitespace before the key is already skipped.
      if (p_ >= e_) fail("EOF while parsing an object");
      if (*p_ != '"') fail("key must be a string");
      size_t i = ms.size();
      string(ms.emplace_back().key);
      ws();
      if (p_ >= e_) fail("EOF while parsing an object");
      if (*p_ != ':') fail("expected `:`");
      ++p_;
      ws();
      [[maybe_unused]] const char* value_begin = p_;
      value(depth, [&]() -> ValRec& { return ms[i].val; });
      if constexpr (!Build) {
        if (depth == 1 && sink_) {
          const StrRef& k = ms[i].key;
          sink_->member(std::string_view(str_data(k), k.len),
                        std::string_view(value_begin, size_t(p_ - value_begin)), ms[i].val.kind);
        }
      }
      ws();
      if (p_ >= e_) fail("EOF while parsing an object");
      if (*p_ == ',') {
        ++p_;
        ws();
        if (p_ < e_ && *p_ == '}') fail("trailing comma");
        continue;
      }
      if (*p_ == '}') {
        ++p_;
        break;
      }
      fail("expected `,` or `}`");
    }
    JsonObject out;
    if constexpr (Build) out = build_object(ms.data() + m.recs, ms.size() - m.recs);
    ms.resize(m.recs);
    release(m);
    return out;
  }

  // Sorts the records by key (stable) and builds the object; of equal keys
  // the last one parsed stays.
  JsonObject build_object(const MemberRec* r, size_t n) {
    if (s_.keys_cap < n) {
      s_.keys.reset(new SortKey[std::max<size_t>(n, 16)]);
      s_.keys_cap = std::max<size_t>(n, 16);
    }
    SortKey* k = s_.keys.get();
    for (size_t i = 0; i < n; ++i) {
      const char* p = str_data(r[i].key);
      const char* end = r[i].key.in_buf ? s_.buf.data() + s_.buf.size() : e_;
      k[i] = {prefix_of(p, r[i].key.len, end), p, r[i].key.len, i};
    }
    size_t sorted = 1;
    while (sorted < n && sort_lt(k[sorted - 1], k[sorted])) ++sorted;
    size_t unique = n;
    if (sorted < n) {
      if (n <= 16) {
        for (size_t i = sorted; i < n; ++i) {
          if (!sort_lt(k[i], k[i - 1])) continue;
          SortKey x = k[i];
          size_t j = i;
          while (j > 0 && sort_lt(x, k[j - 1])) {
            k[j] = k[j - 1];
            --j;
          }
          k[j] = x;
        }
      } else {
        std::stable_sort(k, k + n, sort_lt);
      }
      for (size_t i = 0; i + 1 < n; ++i) {
        if (sort_eq(k[i], k[i + 1])) --unique;
      }
    }
    JsonObject out;
    out.reserve(unique);
    for (size_t i = 0; i < n; ++i) {
      if (unique != n && i + 1 < n && sort_eq(k[i], k[i + 1])) continue;
      auto& m = out.emplace_back(std::piecewise_construct, std::forward_as_tuple(k[i].p, k[i].len),
                                 std::forward_as_tuple());
      put(m.second, r[k[i].rec].val);
    }
    return out;
  }

  // Skips plain printable ASCII, eight bytes at a time where it can.
  void skip_plain() {
    while (e_ - p_ >= 8) {
      uint64_t w;
      std::memcpy(&w, p_, 8);
      uint64_t m = special_bytes(w);
      if (m != 0) {
        if constexpr (std::endian::native == std::endian::little) {
          p_ += std::countr_zero(m) / 8;
          return;
        }
        break;
      }
      p_ += 8;
    }
    while (p_ < e_) {
      auto c = static_cast<unsigned char>(*p_);
      if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
      ++p_;
    }
  }

  // p_ is at the opening quote. A string without escapes stays a span of the
  // text; one with escapes is unescaped into the side buffer.
  void string(StrRef& ref) {
    ++p_;
    const char* first = p_;
    for (;;) {
      skip_plain();
      if (p_ >= e_) fail("EOF while parsing a string");
      auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ref.off = size_t(first - b_);
        ref.len = size_t(p_ - first);
        ref.in_buf = false;
        ++p_;
        return;
      }
      if (c < 0x20) fail("control character (\\u0000-\\u001F) found while parsing a string");
      if (c >= 0x80) {
        p_ += json_lex_utf8(*this);
        continue;
      }
      break;  // a backslash
    }
    // p_ is at a backslash: the rest goes through the side buffer.
    std::string& out = s_.buf;
    size_t off = out.size();
    out.append(first, size_t(p_ - first));
    ++p_;
    json_lex_escape(*this, out);
    json_lex_string_into(*this, out);
    ref.off = off;
    ref.len = out.size() - off;
    ref.in_buf = true;
  }

  void number(ValRec& out) {
    const char* start = p_;
    const JsonNumberScan n = json_lex_number(*this);
    JsonNumber v;
    if (!json_number_value(n, std::string_view(start, size_t(p_ - start)), v)) fail_at("number out of range", start);
    out.kind = v.kind;
    out.bits = v.bits;
  }
};

bool json_number_slow(const JsonNumberScan& n, std::string_view text, JsonNumber& out) {
  const char* b = text.data();
  const char* e = text.data() + text.size();
  if (!n.is_float) {
    if (n.neg) {
      int64_t v;
      auto r = std::from_chars(b, e, v);
      if (r.ec == std::errc() && r.ptr == e) {
        // Longer literals reach here only with leading zeros, which the
        // grammar refuses, so v is negative.
        out = {JsonKind::Int, static_cast<uint64_t>(v)};
        return true;
      }
    } else {
      uint64_t v;
      auto r = std::from_chars(b, e, v);
      if (r.ec == std::errc() && r.ptr == e) {
        out = {JsonKind::UInt, v};
        return true;
      }
    }
  }
  double d;
  auto r = std::from_chars(b, e, d);
  if (r.ec == std::errc::result_out_of_range) {
    // Underflow reads as zero; overflow is refused.
    const size_t epos = text.find_first_of("eE");
    const bool tiny = epos != std::string_view::npos && epos + 1 < text.size() && text[epos + 1] == '-';
    if (!tiny) return false;
    out = {JsonKind::Double, std::bit_cast<uint64_t>(n.neg ? -0.0 : 0.0)};
    return true;
  }
  if (r.ec != std::errc() || !std::isfinite(d)) return false;
  out = {JsonKind::Double, std::bit_cast<uint64_t>(d)};
  return true;
}

JsonParseScratch::JsonParseScratch() : impl_(std::make_unique<ParseScratch>()) {}
JsonParseScratch::~JsonParseScratch() = default;
JsonParseScratch::JsonParseScratch(JsonParseScratch&&) noexcept = default;
JsonParseScratch& JsonParseScratch::operator=(JsonParseScratch&&) noexcept = default;

Result<Json> Json::parse(std::string_view text, size_t max_depth) {
  ParseScratch s;
  return parse_with(text, s, max_depth);
}

Result<Json> Json::parse(std::string_view text, JsonParseScratch& scratch, size_t max_depth) {
  return parse_with(text, scratch.get(), max_depth);
}

namespace {

// Runs f (a parse) over the text with the scratch, which is left tidy
// whichever way the parse ends; a refusal becomes the error that names its
// line and column.
template <class F>
auto run_parser(std::string_view text, ParseScratch& s, F&& f) -> Result<decltype(f())> {
  auto tidy = [&]() {
    s.members.clear();
    s.items.clear();
    s.arrays.clear();
    s.objects.clear();
    s.buf.clear();
    if (s.keys_cap > kScratchKeep) {
      s.keys.reset();
      s.keys_cap = 0;
    }
    if (s.members.capacity() > kScratchKeep) s.members = {};
    if (s.items.capacity() > kScratchKeep) s.items = {};
    if (s.arrays.capacity() > kScratchKeep) s.arrays = {};
    if (s.objects.capacity() > kScratchKeep) s.objects = {};
    if (s.buf.capacity() > 64 * kScratchKeep) s.buf = {};
  };
  try {
    auto out = f();
    tidy();
    return out;
  } catch (const ParseFail& fail) {
    tidy();
    size_t line = 1, col = 0;
    size_t end = std::min(fail.pos, text.size());
    for (size_t i = 0; i < end; ++i) {
      if (text[i] == '\n') {
        ++line;
        col = 0;
      } else {
        ++col;
      }
    }
    if (fail.pos < text.size()) ++col;
    return Error::json(std::string(fail.reason) + " at line " + std::to_string(line) + " column " +
                       std::to_string(col));
  }
}

}  // namespace

Result<Json> Json::parse_with(std::string_view text, ParseScratch& s, size_t max_depth) {
  return run_parser(text, s, [&] {
    Json out;
    JsonParser<true>(text, max_depth, s).run(out);
    return out;
  });
}

Result<JsonKind> json_check(std::string_view text, JsonParseScratch& scratch, JsonMemberSink* sink,
                            size_t max_depth) {
  return run_parser(text, scratch.get(),
                    [&] { return JsonParser<false>(text, max_depth, scratch.get(), sink).run_check(); });
}

std::string json_describe(const Json& v) {
  switch (v.kind()) {
    case JsonKind::Null: return "null";
    case JsonKind::Bool: return std::string("boolean `") + (v.as_bool() ? "true" : "false") + "`";
    case JsonKind::UInt:
    case JsonKind::Int: return "integer `" + v.dump() + "`";
    case JsonKind::Double: return "floating point `" + v.dump() + "`";
    case JsonKind::String: return "string " + json_quote(v.str());
    case JsonKind::Array: return "sequence";
    case JsonKind::Object: return "map";
  }
  return "value";
}

}  // namespace tolvane::util
