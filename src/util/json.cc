// Json value, compact printer and strict recursive-descent parser.
#include "util/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace tolvane {

namespace {

bool key_less(const JsonMember& m, std::string_view k) { return std::string_view(m.first) < k; }

}  // namespace

Json Json::object(JsonObject members) {
  Json j;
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
  j.v_ = std::move(members);
  return j;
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
  if (!is_object()) v_ = JsonObject{};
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

bool operator==(const Json& a, const Json& b) { return a.v_ == b.v_; }

// ---------------------------------------------------------------- printing

void json_escape_to(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out.push_back('"');
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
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
  dump_to(out);
  return out;
}

// ---------------------------------------------------------------- parsing

namespace {

struct ParseFail {
  const char* reason;
  size_t pos;
};

class Parser {
 public:
  Parser(std::string_view t, size_t max_depth) : t_(t), max_depth_(max_depth) {}

  Json run() {
    skip_ws();
    Json v = value(0);
    skip_ws();
    if (p_ < t_.size()) fail("trailing characters");
    return v;
  }

  [[noreturn]] void fail(const char* reason) { throw ParseFail{reason, p_}; }
  [[noreturn]] void fail_at(const char* reason, size_t pos) { throw ParseFail{reason, pos}; }

 private:
  std::string_view t_;
  size_t p_ = 0;
  size_t max_depth_;

  void skip_ws() {
    while (p_ < t_.size()) {
      char c = t_[p_];
      if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
        ++p_;
      } else {
        break;
      }
    }
  }

  void expect_word(const char* w) {
    size_t n = std::strlen(w);
    for (size_t i = 0; i < n; ++i) {
      if (p_ >= t_.size()) fail("EOF while parsing a value");
      if (t_[p_] != w[i]) fail("expected ident");
      ++p_;
    }
  }

  Json value(size_t depth) {
    if (p_ >= t_.size()) fail("EOF while parsing a value");
    char c = t_[p_];
    switch (c) {
      case 'n': expect_word("null"); return Json();
      case 't': expect_word("true"); return Json(true);
      case 'f': expect_word("false"); return Json(false);
      case '"': return Json(string());
      case '[': return array(depth + 1);
      case '{': return object(depth + 1);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return number();
        fail("expected value");
    }
  }

  Json array(size_t depth) {
    if (depth > max_depth_) fail("recursion limit exceeded");
    ++p_;  // [
    JsonArray items;
    skip_ws();
    if (p_ < t_.size() && t_[p_] == ']') {
      ++p_;
      return Json(std::move(items));
    }
    for (;;) {
      skip_ws();
      items.push_back(value(depth));
      skip_ws();
      if (p_ >= t_.size()) fail("EOF while parsing a list");
      if (t_[p_] == ',') {
        ++p_;
        skip_ws();
        if (p_ < t_.size() && t_[p_] == ']') fail("trailing comma");
        continue;
      }
      if (t_[p_] == ']') {
        ++p_;
        return Json(std::move(items));
      }
      fail("expected `,` or `]`");
    }
  }

  Json object(size_t depth) {
    if (depth > max_depth_) fail("recursion limit exceeded");
    ++p_;  // {
    JsonObject members;
    skip_ws();
    if (p_ < t_.size() && t_[p_] == '}') {
      ++p_;
      return Json::object();
    }
    for (;;) {
      skip_ws();
      if (p_ >= t_.size()) fail("EOF while parsing an object");
      if (t_[p_] != '"') fail("key must be a string");
      std::string key = string();
      skip_ws();
      if (p_ >= t_.size()) fail("EOF while parsing an object");
      if (t_[p_] != ':') fail("expected `:`");
      ++p_;
      skip_ws();
      Json v = value(depth);
      members.emplace_back(std::move(key), std::move(v));
      skip_ws();
      if (p_ >= t_.size()) fail("EOF while parsing an object");
      if (t_[p_] == ',') {
        ++p_;
        skip_ws();
        if (p_ < t_.size() && t_[p_] == '}') fail("trailing comma");
        continue;
      }
      if (t_[p_] == '}') {
        ++p_;
        return Json::object(std::move(members));
      }
      fail("expected `,` or `}`");
    }
  }

  unsigned hex4() {
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      if (p_ >= t_.size()) fail("EOF while parsing a string");
      char c = t_[p_++];
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= unsigned(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v |= unsigned(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        v |= unsigned(c - 'A' + 10);
      } else {
        fail("invalid escape");
      }
    }
    return v;
  }

  static void put_utf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out.push_back(char(cp));
    } else if (cp < 0x800) {
      out.push_back(char(0xC0 | (cp >> 6)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(char(0xE0 | (cp >> 12)));
      out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(char(0xF0 | (cp >> 18)));
      out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    }
  }

  // Checks one UTF-8 sequence starting at p_ (a lead byte >= 0x80); returns its length.
  size_t utf8_len() {
    auto b = [&](size_t i) -> unsigned {
      if (p_ + i >= t_.size()) fail("invalid unicode code point");
      return static_cast<unsigned char>(t_[p_ + i]);
    };
    unsigned c = b(0);
    size_t n;
    unsigned cp;
    if (c >= 0xC2 && c <= 0xDF) {
      n = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 4;
      cp = c & 0x07;
    } else {
      fail("invalid unicode code point");
    }
    for (size_t i = 1; i < n; ++i) {
      unsigned d = b(i);
      if ((d & 0xC0) != 0x80) fail("invalid unicode code point");
      cp = (cp << 6) | (d & 0x3F);
    }
    if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
      fail("invalid unicode code point");
    return n;
  }

  std::string string() {
    ++p_;  // opening quote
    std::string out;
    size_t run = p_;
    for (;;) {
      if (p_ >= t_.size()) fail("EOF while parsing a string");
      auto c = static_cast<unsigned char>(t_[p_]);
      if (c == '"') {
        out.append(t_.data() + run, p_ - run);
        ++p_;
        return out;
      }
      if (c < 0x20) fail("control character (\\u0000-\\u001F) found while parsing a string");
      if (c >= 0x80) {
        p_ += utf8_len();
        continue;
      }
      if (c != '\\') {
        ++p_;
        continue;
      }
      out.append(t_.data() + run, p_ - run);
      ++p_;
      if (p_ >= t_.size()) fail("EOF while parsing a string");
      char e = t_[p_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          unsigned cp = hex4();
          if (cp >= 0xDC00 && cp <= 0xDFFF) fail("lone leading surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (p_ + 1 >= t_.size() || t_[p_] != '\\' || t_[p_ + 1] != 'u')
              fail("unexpected end of hex escape");
            p_ += 2;
            unsigned lo = hex4();
            if (lo < 0xDC00 || lo > 0xDFFF) fail("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          put_utf8(out, cp);
          break;
        }
        default: fail_at("invalid escape", p_ - 1);
      }
      run = p_;
    }
  }

  Json number() {
    size_t start = p_;
    bool neg = false;
    if (t_[p_] == '-') {
      neg = true;
      ++p_;
    }
    if (p_ >= t_.size()) fail("EOF while parsing a value");
    if (t_[p_] == '0') {
      ++p_;
      if (p_ < t_.size() && t_[p_] >= '0' && t_[p_] <= '9') fail("invalid number");
    } else if (t_[p_] >= '1' && t_[p_] <= '9') {
      while (p_ < t_.size() && t_[p_] >= '0' && t_[p_] <= '9') ++p_;
    } else {
      fail("invalid number");
    }
    bool is_float = false;
    if (p_ < t_.size() && t_[p_] == '.') {
      is_float = true;
      ++p_;
      if (p_ >= t_.size()) fail("EOF while parsing a value");
      if (!(t_[p_] >= '0' && t_[p_] <= '9')) fail("invalid number");
      while (p_ < t_.size() && t_[p_] >= '0' && t_[p_] <= '9') ++p_;
    }
    if (p_ < t_.size() && (t_[p_] == 'e' || t_[p_] == 'E')) {
      is_float = true;
      ++p_;
      if (p_ < t_.size() && (t_[p_] == '+' || t_[p_] == '-')) ++p_;
      if (p_ >= t_.size()) fail("EOF while parsing a value");
      if (!(t_[p_] >= '0' && t_[p_] <= '9')) fail("invalid number");
      while (p_ < t_.size() && t_[p_] >= '0' && t_[p_] <= '9') ++p_;
    }
    const char* b = t_.data() + start;
    const char* e = t_.data() + p_;
    if (!is_float) {
      if (neg) {
        int64_t v;
        auto r = std::from_chars(b, e, v);
        if (r.ec == std::errc() && r.ptr == e) return Json(v);
      } else {
        uint64_t v;
        auto r = std::from_chars(b, e, v);
        if (r.ec == std::errc() && r.ptr == e) return Json(v);
      }
    }
    double d;
    auto r = std::from_chars(b, e, d);
    if (r.ec == std::errc::result_out_of_range) {
      // Underflow reads as zero; overflow is refused.
      bool tiny = false;
      for (const char* q = b; q < e; ++q) {
        if (*q == 'e' || *q == 'E') {
          tiny = q + 1 < e && q[1] == '-';
          break;
        }
      }
      if (!tiny) fail_at("number out of range", start);
      return Json(neg ? -0.0 : 0.0);
    }
    if (r.ec != std::errc() || !std::isfinite(d)) fail_at("number out of range", start);
    return Json(d);
  }
};

}  // namespace

Result<Json> Json::parse(std::string_view text, size_t max_depth) {
  Parser p(text, max_depth);
  try {
    return p.run();
  } catch (const ParseFail& f) {
    size_t line = 1, col = 0;
    size_t end = std::min(f.pos, text.size());
    for (size_t i = 0; i < end; ++i) {
      if (text[i] == '\n') {
        ++line;
        col = 0;
      } else {
        ++col;
      }
    }
    if (f.pos < text.size()) ++col;
    return Error::json(std::string(f.reason) + " at line " + std::to_string(line) + " column " +
                       std::to_string(col));
  }
}

}  // namespace tolvane
