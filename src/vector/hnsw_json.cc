// JSON writer and readers of the HNSW graph (see hnsw_json.h). The text
// reader walks the document itself rather than building a Json value: a
// graph's lists are millions of small integers, read straight into the lists.
#include "vector/hnsw_json.h"

#include <charconv>
#include <optional>
#include <utility>
#include <vector>

#include "util/json_scan.h"

namespace tolvane::inline vector {

namespace {

// The member names in the order the array form takes them; member() and value_member() switch on
// these indexes, and only index 4, entry_point, may be missing.
constexpr const char* kNames[5] = {"m", "m_max0", "level_mult", "nodes", "entry_point"};

// The values gathered from either form before from_parts checks them; entry stays empty for a null
// or absent entry_point.
struct Parts {
  uint64_t m = 0, m_max0 = 0;
  double level_mult = 0;
  std::vector<std::pair<uint64_t, HnswGraph::Lists>> nodes;
  std::optional<std::pair<uint64_t, uint64_t>> entry;
};

// The nodes are moved out of p, so p is spent after this call.
Result<HnswGraph> finish(Parts& p) {
  return HnswGraph::from_parts(p.m, p.m_max0, p.level_mult, std::move(p.nodes), p.entry);
}

// An integer that is negative gets "invalid value" rather than "invalid type" when a u64 was
// wanted; -3, for example, reads "invalid value: ..., expected u64".
Error wrong_value(const Json& v, std::string_view expected) {
  if (v.is_i64() && expected == "u64") {
    return Error::json("invalid value: " + json_describe(v) + ", expected u64");
  }
  return Error::json("invalid type: " + json_describe(v) + ", expected " + std::string(expected));
}

// A node key: decimal digits that fit 64 bits.
std::optional<uint64_t> decimal_id(std::string_view key) {
  uint64_t v = 0;
  if (key.empty()) return std::nullopt;
  // Keys such as "", "+5", "12a" or one past 64 bits are refused, while leading zeros pass: "007"
  // and "7" both give 7.
  auto r = std::from_chars(key.data(), key.data() + key.size(), v);
  if (r.ec != std::errc() || r.ptr != key.data() + key.size() || key[0] == '-' || key[0] == '+')
    return std::nullopt;
  return v;
}

Error bad_key(std::string_view key) {
  return Error::json("invalid value: string " + json_quote(key) + ", expected a node id in decimal");
}

// ---- from a parsed value

Result<uint64_t> value_u64(const Json& v) {
  if (v.is_u64()) return v.as_u64();
  return wrong_value(v, "u64");
}

// One entry is appended per key, in the object's own order; the first failing id, list or element
// ends the read with its error.
Status value_nodes(const Json& v, Parts& p) {
  if (!v.is_object()) return wrong_value(v, "a map");
  p.nodes.reserve(v.obj().size());
  for (const auto& [key, val] : v.obj()) {
    auto id = decimal_id(key);
    if (!id) return bad_key(key);
    if (!val.is_array()) return wrong_value(val, "a sequence");
    HnswGraph::Lists ls;
    ls.reserve(val.arr().size());
    for (const Json& l : val.arr()) {
      if (!l.is_array()) return wrong_value(l, "a sequence");
      std::vector<uint64_t> ids;
      ids.reserve(l.arr().size());
      for (const Json& x : l.arr()) {
        auto u = value_u64(x);
        if (!u) return u.error();
        ids.push_back(*u);
      }
      ls.push_back(std::move(ids));
    }
    p.nodes.emplace_back(*id, std::move(ls));
  }
  return {};
}

// Null leaves the entry empty; otherwise it must be exactly two u64 values, the id and then the
// level.
Status value_entry(const Json& v, Parts& p) {
  if (v.is_null()) return {};
  if (!v.is_array()) return wrong_value(v, "a tuple of size 2");
  if (v.arr().size() != 2)
    return Error::json("invalid length " + std::to_string(v.arr().size()) +
                       ", expected a tuple of size 2");
  auto id = value_u64(v.arr()[0]);
  if (!id) return id.error();
  auto level = value_u64(v.arr()[1]);
  if (!level) return level.error();
  p.entry = std::pair{*id, *level};
  return {};
}

// The index i follows kNames, and the default case is entry_point; level_mult accepts any JSON
// number, integers included.
Status value_member(int i, const Json& v, Parts& p) {
  switch (i) {
    case 0:
    case 1: {
      auto u = value_u64(v);
      if (!u) return u.error();
      (i == 0 ? p.m : p.m_max0) = *u;
      return {};
    }
    case 2:
      if (!v.is_number()) return wrong_value(v, "f64");
      p.level_mult = v.number();
      return {};
    case 3: return value_nodes(v, p);
    default: return value_entry(v, p);
  }
}

// ---- from text

class Reader {
 public:
  explicit Reader(std::string_view t) : t_(t) {}

  // The first non-space character picks the form; any other top-level value is described by
  // other(). After the graph only whitespace may follow.
  Result<HnswGraph> read() {
    Parts p;
    char c = peek();
    Status st = c == '{' ? object(p) : c == '[' ? array(p) : Status(other());
    if (!st) return st.error();
    p_ = json_skip_ws(t_, p_);
    if (p_ != t_.size()) return at("trailing characters", p_);
    return finish(p);
  }

 private:
  Error at(std::string reason, size_t pos) const {
    size_t line = 1, col = 1;
    for (size_t i = 0; i < pos && i < t_.size(); ++i) {
      if (t_[i] == '\n') {
        ++line;
        col = 1;
      } else {
        ++col;
      }
    }
    return Error::json(reason + " at line " + std::to_string(line) + " column " + std::to_string(col));
  }
  // This skips whitespace and moves p_ past it; 0 stands for the end of the text.
  char peek() {
    p_ = json_skip_ws(t_, p_);
    return p_ < t_.size() ? t_[p_] : 0;
  }
  bool eat(char c) {
    if (peek() != c) return false;
    ++p_;
    return true;
  }
  Error expected_punct(std::string_view what) {
    return at("expected " + std::string(what), p_);
  }

  // The value at p_ as a Json (for descriptions and skipped members).
  Result<Json> value_here() {
    // At the end of the text, b is the text's size, so the error reads EOF. Only the skipped slice
    // is parsed, and p_ moves past it only when that parse succeeds.
    size_t b = peek() ? p_ : t_.size();
    auto e = json_skip_value(t_, b);
    if (!e) return at(b >= t_.size() ? "EOF while parsing a value" : "expected value", b);
    auto v = Json::parse(t_.substr(b, *e - b));
    if (!v) return at("invalid value (" + v.error().text + ")", b);
    p_ = *e;
    return v;
  }
  // The offending value is consumed so that it can be described, and the error is placed at its
  // start; text that is not JSON gets its own parse error instead.
  Error unexpected(std::string_view expected) {
    size_t b = p_;
    auto v = value_here();
    if (!v) return v.error();
    Error e = wrong_value(*v, expected);
    return at(e.text, b);
  }

  // The top value is neither an object nor an array, so the whole text is parsed to describe it or
  // to report why it does not parse.
  Error other() {
    auto v = Json::parse(t_);
    if (!v) return v.error();
    return wrong_value(*v, "struct HnswGraph");
  }

  // A string key at p_, unescaped into `scratch` when it has escapes.
  Result<std::string_view> key(std::string& scratch) {
    if (peek() != '"') return at("expected a string key", p_);
    size_t b = p_;
    auto e = json_skip_string(t_, b);
    if (!e) return at("EOF while parsing a string", b);
    // b is at the opening quote and *e just past the closing one, so raw holds the key without its
    // quotes.
    std::string_view raw = t_.substr(b + 1, *e - b - 2);
    p_ = *e;
    // Plain ASCII as is; escapes, control and non-ASCII bytes through the
    // strict string reader.
    bool plain = true;
    for (char ch : raw) {
      auto u = static_cast<unsigned char>(ch);
      if (ch == '\\' || u < 0x20 || u >= 0x80) plain = false;
    }
    // A plain key points into the text; an unescaped one points into scratch, so it stays valid
    // only until the next key() call with the same scratch.
    if (plain) return raw;
    if (!json_unescape_key(raw, scratch)) return at("invalid string", b);
    return std::string_view(scratch);
  }

  // The fast path takes only digits with no leading zero (except "0" itself), not followed by '.',
  // 'e' or 'E', and fitting 64 bits. "1.0", "-1" and 2^64 all go to unexpected() to be described.
  Status u64(uint64_t& out) {
    char c = peek();
    if (c >= '0' && c <= '9') {
      size_t b = p_, e = b;
      while (e < t_.size() && t_[e] >= '0' && t_[e] <= '9') ++e;
      bool plain = e == t_.size() || (t_[e] != '.' && t_[e] != 'e' && t_[e] != 'E');
      if (plain && !(c == '0' && e - b > 1)) {
        auto r = std::from_chars(t_.data() + b, t_.data() + e, out);
        if (r.ec == std::errc()) {
          p_ = e;
          return {};
        }
      }
    }
    return unexpected("u64");
  }

  // Any JSON number is taken, integers included, through a full parse of the value.
  Status f64(double& out) {
    size_t b = p_ = json_skip_ws(t_, p_);
    auto v = value_here();
    if (!v) return v.error();
    if (!v->is_number()) return at(wrong_value(*v, "f64").text, b);
    out = v->number();
    return {};
  }

  // Ids are appended to out, and [] is empty. "[1,]" fails because u64 then sees ']'.
  Status id_list(std::vector<uint64_t>& out) {
    if (peek() != '[') return unexpected("a sequence");
    ++p_;
    if (eat(']')) return {};
    for (;;) {
      uint64_t x;
      TV_TRY(u64(x));
      out.push_back(x);
      if (eat(',')) continue;
      if (eat(']')) return {};
      return expected_punct("`,` or `]`");
    }
  }

  // One id list is read per layer, layer 0 first.
  Status node_lists(HnswGraph::Lists& ls) {
    if (peek() != '[') return unexpected("a sequence");
    ++p_;
    if (eat(']')) return {};
    for (;;) {
      ls.emplace_back();
      TV_TRY(id_list(ls.back()));
      if (eat(',')) continue;
      if (eat(']')) return {};
      return expected_punct("`,` or `]`");
    }
  }

  Status nodes(Parts& p) {
    if (peek() != '{') return unexpected("a map");
    ++p_;
    if (eat('}')) return {};
    std::string scratch;
    for (;;) {
      // kb is the key's start after whitespace, where a bad node id is reported.
      size_t kb = json_skip_ws(t_, p_);
      auto k = key(scratch);
      if (!k) return k.error();
      auto id = decimal_id(*k);
      if (!id) return at(bad_key(*k).text, kb);
      if (!eat(':')) return expected_punct("`:`");
      HnswGraph::Lists ls;
      TV_TRY(node_lists(ls));
      p.nodes.emplace_back(*id, std::move(ls));
      if (eat(',')) continue;
      if (eat('}')) return {};
      return expected_punct("`,` or `}`");
    }
  }

  // A leading 'n' is parsed as a whole value, so "nul" reports a parse error and a non-null value
  // a type error.
  Status entry(Parts& p) {
    char c = peek();
    if (c == 'n') {
      size_t b = p_;
      auto v = value_here();
      if (!v) return v.error();
      if (!v->is_null()) return at(wrong_value(*v, "a tuple of size 2").text, b);
      return {};
    }
    if (c != '[') return unexpected("a tuple of size 2");
    size_t b = p_++;
    uint64_t xs[2];
    size_t n = 0;
    if (!eat(']')) {
      for (;;) {
        // A third element is refused before it is read; "[]" and "[5]" reach the length error
        // below with n equal to 0 and 1.
        if (n == 2) return at("invalid length 3, expected a tuple of size 2", b);
        TV_TRY(u64(xs[n]));
        ++n;
        if (eat(',')) continue;
        if (eat(']')) break;
        return expected_punct("`,` or `]`");
      }
    }
    if (n != 2) return at("invalid length " + std::to_string(n) + ", expected a tuple of size 2", b);
    p.entry = std::pair{xs[0], xs[1]};
    return {};
  }

  Status member(int i, Parts& p) {
    switch (i) {
      case 0: return u64(p.m);
      case 1: return u64(p.m_max0);
      case 2: return f64(p.level_mult);
      case 3: return nodes(p);
      default: return entry(p);
    }
  }

  // A known name seen twice is refused before its value is read; unknown members must still be
  // valid JSON and are dropped.
  Status object(Parts& p) {
    ++p_;  // '{'
    bool seen[5] = {};
    std::string scratch;
    if (!eat('}')) {
      for (;;) {
        size_t kb = json_skip_ws(t_, p_);
        auto k = key(scratch);
        if (!k) return k.error();
        int idx = -1;
        for (int i = 0; i < 5; ++i)
          if (*k == kNames[i]) idx = i;
        if (idx >= 0 && seen[idx])
          return at("duplicate field `" + std::string(kNames[idx]) + "`", kb);
        if (!eat(':')) return expected_punct("`:`");
        if (idx >= 0) {
          seen[idx] = true;
          TV_TRY(member(idx, p));
        } else {
          auto v = value_here();  // skipped, but it must be JSON
          if (!v) return v.error();
        }
        if (eat(',')) continue;
        if (eat('}')) break;
        return expected_punct("`,` or `}`");
      }
    }
    // Only the first four members are required, and a missing one is reported just after the
    // closing brace.
    for (int i = 0; i < 4; ++i)
      if (!seen[i]) return at("missing field `" + std::string(kNames[i]) + "`", p_);
    return {};
  }

  Status array(Parts& p) {
    size_t b = p_++;  // '['
    size_t n = 0;
    if (!eat(']')) {
      for (;;) {
        // Elements beyond the fifth are still parsed before the length check, so a malformed sixth
        // element reports its own error first.
        if (n < 5) {
          TV_TRY(member(int(n), p));
        } else {
          auto v = value_here();
          if (!v) return v.error();
        }
        ++n;
        if (eat(',')) continue;
        if (eat(']')) break;
        return expected_punct("`,` or `]`");
      }
    }
    if (n < 5)
      return at("invalid length " + std::to_string(n) + ", expected struct HnswGraph with 5 elements", b);
    if (n > 5) return at("invalid length " + std::to_string(n) + ", expected fewer elements in array", b);
    return {};
  }

  std::string_view t_;
  size_t p_ = 0;
};

}  // namespace

// Writes the compact object form that the reader takes back: ids as decimal string keys in
// node_ids() order, and each node's lists with layer 0 first.
void hnsw_to_json(const HnswGraph& g, std::string& out) {
  out += "{\"m\":";
  json_u64_to(out, g.m());
  out += ",\"m_max0\":";
  json_u64_to(out, g.m_max0());
  out += ",\"level_mult\":";
  json_double_to(out, g.level_mult());
  out += ",\"nodes\":{";
  bool first = true;
  for (uint64_t id : g.node_ids()) {
    if (!first) out.push_back(',');
    first = false;
    out.push_back('"');
    json_u64_to(out, id);
    out += "\":[";
    const auto ls = *g.lists(id);
    for (size_t l = 0; l < ls.size(); ++l) {
      if (l) out.push_back(',');
      out.push_back('[');
      for (size_t j = 0; j < ls[l].size(); ++j) {
        if (j) out.push_back(',');
        json_u64_to(out, ls[l][j]);
      }
      out.push_back(']');
    }
    out.push_back(']');
  }
  out += "},\"entry_point\":";
  // With no entry point the graph is written as null, which the reader maps back to an empty
  // entry.
  if (auto e = g.entry_point()) {
    out.push_back('[');
    json_u64_to(out, e->first);
    out.push_back(',');
    json_u64_to(out, e->second);
    out.push_back(']');
  } else {
    out += "null";
  }
  out.push_back('}');
}

std::string hnsw_to_json(const HnswGraph& g) {
  std::string out;
  hnsw_to_json(g, out);
  return out;
}

Result<HnswGraph> hnsw_from_json(std::string_view text) { return Reader(text).read(); }

// The array form must hold exactly five values in kNames order. The object form looks members up
// by name and ignores any others.
Result<HnswGraph> hnsw_from_json_value(const Json& v) {
  Parts p;
  if (v.is_array()) {
    const auto& a = v.arr();
    if (a.size() < 5)
      return Error::json("invalid length " + std::to_string(a.size()) +
                         ", expected struct HnswGraph with 5 elements");
    if (a.size() > 5)
      return Error::json("invalid length " + std::to_string(a.size()) +
                         ", expected fewer elements in array");
    for (int i = 0; i < 5; ++i) TV_TRY(value_member(i, a[size_t(i)], p));
    return finish(p);
  }
  if (!v.is_object()) return wrong_value(v, "struct HnswGraph");
  for (int i = 0; i < 5; ++i) {
    const Json* f = v.get(kNames[i]);
    if (!f) {
      // Only entry_point may be absent; it is the last name, so the loop ends here with entry left
      // empty.
      if (i == 4) break;
      return Error::json("missing field `" + std::string(kNames[i]) + "`");
    }
    TV_TRY(value_member(i, *f, p));
  }
  return finish(p);
}

}  // namespace tolvane::vector
