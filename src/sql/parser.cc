// Parser state and primitives: tokens, literals, points, polygons and the
// binding of $n parameters.
#include "sql/parser.h"

#include <array>
#include <chrono>
#include <cmath>
#include <limits>

#include "sql/synthetic.h"

namespace tolvane::inline sql {

// Only the bytes a to z are changed. Every other byte passes through unchanged, including those of
// multi-byte UTF-8 characters.
std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  }
  return out;
}

namespace {

// The Eof token is appended only when missing, so a list already ending in Eof is not given a
// second one. The guaranteed trailing Eof is what peek_at falls back to past the end.
std::shared_ptr<const std::vector<Tok>> ending_in_eof(std::vector<Tok> tokens) {
  if (tokens.empty() || !tokens.back().is(TokKind::Eof)) tokens.push_back(Tok::punct(TokKind::Eof));
  return std::make_shared<const std::vector<Tok>>(std::move(tokens));
}

}  // namespace

Parser::Parser(std::vector<Tok> tokens, std::vector<Json> params)
    : tokens_(ending_in_eof(std::move(tokens))), params_(std::move(params)) {}

// The shared list is taken as it is. from_sql only ever passes lists built by ending_in_eof, so
// they already end in Eof.
Parser::Parser(std::shared_ptr<const std::vector<Tok>> tokens, std::vector<Json> params)
    : tokens_(std::move(tokens)), params_(std::move(params)) {}

namespace {

// [n, n, ...]: commas optional (and may repeat or trail); "- n" negates.
// Calls add(number token, negated) for each number in order.
template <class Add>
SqlStatus read_number_list(Parser& p, Add&& add) {
  // Example: "[1,,2,-3,]" calls add(1, false), add(2, false) and add(3, true). On an error the
  // offending token is consumed before returning; after "-" both the dash and the bad token are
  // consumed.
  TV_TRY(p.expect_lbracket());
  while (true) {
    const Tok& t = p.peek();
    switch (t.kind) {
      case TokKind::Num:
        add(t, false);
        p.bump();
        continue;
      case TokKind::Comma:
        p.bump();
        continue;
      case TokKind::Dash: {
        p.bump();
        const Tok& next = p.peek();
        if (!next.is(TokKind::Num)) {
          std::string got = tok_debug(next);
          p.bump();
          return SqlError::expected_token("number after -", std::move(got));
        }
        add(next, true);
        p.bump();
        continue;
      }
      case TokKind::RBracket:
        p.bump();
        return {};
      default: {
        std::string got = tok_debug(t);
        p.bump();
        return SqlError::expected_token("number or ]", std::move(got));
      }
    }
  }
}

// An element of a number array literal at full precision: the token's exact
// integer where it carries one, else its double; null when not finite.
Json number_element(const Tok& t, bool negated) {
  // A negated u64 is accepted up to 2^63, so -9223372036854775808 becomes the smallest long long.
  // A larger magnitude falls through to the double.
  if (t.exact.is_u64()) {
    const uint64_t u = t.exact.as_u64();
    if (!negated) return t.exact;
    if (u <= (uint64_t{1} << 63)) return Json(static_cast<long long>(0 - u));
  } else if (t.exact.is_i64()) {
    if (!negated) return t.exact;
    // A negated i64 is negated in unsigned arithmetic: an exact -5 becomes the unsigned 5.
    return Json(static_cast<unsigned long long>(0 - static_cast<uint64_t>(t.exact.as_i64())));
  }
  const double d = negated ? -t.num : t.num;
  // A literal whose double is infinite or NaN becomes a JSON null here, not an error.
  return std::isfinite(d) ? Json(d) : Json();
}

// The tokens of the statements a thread ran last: an application runs the
// same few statements over and over with new parameters, and tokens do not
// depend on the parameters. A parser shares the cached list rather than
// copying it. A few statements are kept, the least recently used replaced,
// holding kTokenBudget tokens at most between them: a multi-row INSERT of a
// few thousand rows, run batch after batch, is kept too, while the tokens of
// a larger bulk load, or of a text longer than kLongestText (a large literal),
// are released as soon as it is parsed.
class TokenCache {
 public:
  // The sixteen slots are searched linearly. kLongestText is 256 KiB of statement text.
  static constexpr size_t kEntries = 16;
  static constexpr size_t kTokenBudget = 32768;
  static constexpr size_t kLongestText = size_t(256) << 10;

  // A hit renews the entry's stamp, which keeps that entry from being the least recently used.
  // Empty slots never match, because their tokens are null.
  std::shared_ptr<const std::vector<Tok>> find(std::string_view sql) {
    for (Entry& e : entries_) {
      if (e.tokens && e.text == sql) {
        e.stamp = ++clock_;
        return e.tokens;
      }
    }
    return nullptr;
  }
  void keep(std::string_view sql, std::shared_ptr<const std::vector<Tok>> tokens) {
    const size_t count = tokens->size();
    // A list that is refused here is still used by the caller; it is just not kept after the
    // parse.
    if (count > kTokenBudget || sql.size() > kLongestText) return;
    // This frees one slot. If any slot is empty, oldest(true) returns it and drop does nothing;
    // otherwise the least recently used entry is evicted.
    drop(*oldest(true));
    while (held_ + count > kTokenBudget) drop(*oldest(false));
    // At least one slot is empty by now, because of the drop above.
    Entry& slot = *oldest(true);
    slot.text.assign(sql);
    slot.tokens = std::move(tokens);
    slot.stamp = ++clock_;
    held_ += count;
  }

 private:
  struct Entry {
    std::string text;
    std::shared_ptr<const std::vector<Tok>> tokens;  // null: empty
    uint64_t stamp = 0;
  };
  // The least recently used entry that holds tokens, or with any_empty an
  // empty entry first. When none holds tokens, held_ is 0.
  Entry* oldest(bool any_empty) {
    Entry* out = nullptr;
    for (Entry& e : entries_) {
      if (!e.tokens) {
        if (any_empty) return &e;
        continue;
      }
      if (!out || e.stamp < out->stamp) out = &e;
    }
    // The fallback to entries_[0] means the result is never null. When no slot holds tokens, that
    // slot is empty and drop ignores it.
    return out ? out : &entries_[0];
  }
  void drop(Entry& e) {
    if (!e.tokens) return;
    held_ -= e.tokens->size();
    e.tokens.reset();
    // Swapping with a fresh string frees the text's buffer, which clear would keep.
    std::string().swap(e.text);
  }
  std::array<Entry, kEntries> entries_;
  uint64_t clock_ = 0;
  size_t held_ = 0;  // tokens of the entries kept
};

}  // namespace

SqlResult<Parser> Parser::from_sql(std::string_view sql, std::vector<Json> params) {
  // thread_local gives each thread its own cache, so the cache needs no lock. A failed tokenize
  // returns its error and caches nothing.
  thread_local TokenCache cache;
  if (auto known = cache.find(sql)) return Parser(std::move(known), std::move(params));
  SqlResult<std::vector<Tok>> toks = tokenize(sql);
  if (!toks.ok()) return std::move(toks.error());
  auto shared = ending_in_eof(std::move(toks).value());
  cache.keep(sql, shared);
  return Parser(std::move(shared), std::move(params));
}

const Tok& Parser::peek_at(size_t off) const {
  size_t i = pos_ + off;
  // Past the end this returns the trailing Eof, which the constructors guarantee.
  return i < tokens_->size() ? (*tokens_)[i] : tokens_->back();
}

Tok Parser::advance() {
  // The token is returned as a copy, so that callers such as expect_word can move its text out.
  Tok t = (*tokens_)[pos_];
  bump();
  return t;
}

SqlStatus Parser::expect_punct(TokKind k, const char* text) {
  const Tok& t = peek();
  // On failure the token is not consumed. The end of input gives unexpected_end and any other
  // token gives expected_token.
  if (t.kind == k) {
    bump();
    return {};
  }
  if (t.is(TokKind::Eof)) return SqlError::unexpected_end(text);
  return SqlError::expected_token(text, tok_debug(t));
}

SqlStatus Parser::expect_kw(Kw kw, const char* name) {
  const Tok& t = peek();
  if (t.is_kw(kw)) {
    bump();
    return {};
  }
  if (t.is(TokKind::Eof)) return SqlError::unexpected_end(name);
  return SqlError::expected_token(name, tok_debug(t));
}

// ILIKE is the only keyword operator. On failure the token stays current.
SqlResult<CmpOp> Parser::parse_cmp_op() {
  const Tok& t = peek();
  std::optional<CmpOp> op;
  switch (t.kind) {
    case TokKind::Eq: op = CmpOp::Eq; break;
    case TokKind::Neq: op = CmpOp::Neq; break;
    case TokKind::Lt: op = CmpOp::Lt; break;
    case TokKind::Gt: op = CmpOp::Gt; break;
    case TokKind::Lte: op = CmpOp::Lte; break;
    case TokKind::Gte: op = CmpOp::Gte; break;
    case TokKind::Kw:
      if (t.kw == Kw::ILike) op = CmpOp::ILike;
      break;
    default: break;
  }
  if (!op) {
    return SqlError::expected_token("comparison operator (=, !=, <>, <, >, <=, >=, ILIKE)",
                                    tok_debug(t));
  }
  bump();
  return *op;
}

SqlStatus check_condition_count(size_t terms) {
  // Exactly kMaxConditionList terms are still accepted.
  if (terms <= kMaxConditionList) return {};
  return SqlError::invalid_value("too many conditions joined by AND or OR (> " +
                                 std::to_string(kMaxConditionList) +
                                 "); test many values with IN (...)");
}

SqlError empty_table_name() { return SqlError::invalid_value("table name must not be empty"); }

// A quoted '' is the only way a name can be empty here.
bool at_empty_name(const Parser& p) { return p.at(TokKind::Str) && p.peek().text.empty(); }

// ALL yields an empty optional, meaning no collection is named. A quoted name that is not empty is
// not accepted here and falls through to expected_token.
SqlResult<std::optional<std::string>> Parser::parse_source() {
  const Tok& t = peek();
  if (at_empty_name(*this)) return empty_table_name();
  if (t.is(TokKind::Ident)) {
    TV_TRY(check_user_name(t.text));
    std::string name = t.text;
    bump();
    return std::optional<std::string>(std::move(name));
  }
  if (t.is_kw(Kw::All)) {
    bump();
    return std::optional<std::string>();
  }
  if (t.is(TokKind::Eof)) return SqlError::unexpected_end("collection name or ALL");
  return SqlError::expected_token("collection name or ALL", tok_debug(t));
}

// With neither ASC nor DESC present, the result is true (ascending) and nothing is consumed.
bool Parser::parse_sort_dir() {
  if (at_kw(Kw::Asc)) {
    bump();
    return true;
  }
  if (at_kw(Kw::Desc)) {
    bump();
    return false;
  }
  return true;
}

// A keyword becomes its text without check_user_name. Any other token yields an empty string and
// stays current.
SqlResult<std::string> Parser::read_path_key() {
  const Tok& t = peek();
  if (t.is(TokKind::Ident) || t.is(TokKind::Str)) {
    TV_TRY(check_user_name(t.text));
    std::string key = t.text;
    bump();
    return key;
  }
  if (t.is(TokKind::Kw)) {
    std::string key = kw_to_str(t.kw);
    bump();
    return key;
  }
  return std::string();
}

SqlResult<std::string> Parser::expect_word() {
  // The token is consumed before its kind is checked, so it is consumed even when it is refused.
  Tok t = advance();
  switch (t.kind) {
    case TokKind::Ident:
    case TokKind::Str:
      return std::move(t.text);
    case TokKind::Kw:
      return std::string(kw_to_str(t.kw));
    case TokKind::Eof:
      return SqlError::unexpected_end("identifier");
    default:
      return SqlError::expected_token("identifier", tok_debug(t));
  }
}

SqlResult<std::string> Parser::expect_ident() {
  // The token's kind is checked before expect_word consumes it. A keyword read as a word skips the
  // user-name check.
  bool checked = peek().is(TokKind::Ident) || peek().is(TokKind::Str);
  SqlResult<std::string> r = expect_word();
  if (r.ok() && checked) TV_TRY(check_user_name(*r));
  return r;
}

SqlResult<std::string> Parser::expect_table_name() {
  SQL_ASSIGN(std::string name, expect_ident());
  // The name can be empty only through a quoted ''.
  if (name.empty()) return empty_table_name();
  return name;
}

SqlResult<const Json*> Parser::param_value(uint64_t n) const {
  // Parameters are numbered from 1: $0, and any number above the count, is out of range. Each read
  // adds one to that parameter's copy count; copies grows to the parameter count on first use.
  // Example: $2 read twice gives copies[1] == 2.
  if (n == 0 || n > params_.size()) return SqlError::param_out_of_range(n, params_.size());
  if (use_) {
    if (use_->copies.size() < params_.size()) use_->copies.resize(params_.size());
    ++use_->copies[n - 1];
  }
  return &params_[n - 1];
}

SqlResult<const Json*> Parser::param(uint64_t n) const {
  // Parameter n marks bit n - 1 as inspected, and every parameter from $64 on shares bit 63: $3
  // sets bit 2 and $70 sets bit 63. The read is then also counted as a copy by param_value.
  if (use_ && n > 0) use_->inspected |= uint64_t{1} << (n < 64 ? n - 1 : 63);
  return param_value(n);
}

SqlResult<std::string> Parser::expect_text(std::optional<uint32_t>& param) {
  // When value_param yields a number, it is stored in param and the string is read as a copy
  // rather than marked as inspected.
  param = value_param();
  return expect_str(param.has_value());
}

SqlResult<std::string> Parser::expect_str(bool copied) {
  Tok t = advance();
  switch (t.kind) {
    case TokKind::Str:
      return std::move(t.text);
    case TokKind::Param: {
      // A parameter must hold a JSON string, otherwise param_type is returned.
      SQL_ASSIGN(const Json* v, copied ? param_value(t.param) : param(t.param));
      if (!v->is_string()) return SqlError::param_type(t.param, "string");
      return v->str();
    }
    case TokKind::Eof:
      return SqlError::unexpected_end("string literal");
    default:
      return SqlError::expected_token("string literal", tok_debug(t));
  }
}

SqlResult<double> Parser::expect_num(bool copied) {
  // At the end of input nothing is consumed. Any other wrong token is consumed before the error is
  // returned.
  const Tok& t = peek();
  switch (t.kind) {
    case TokKind::Num: {
      double v = t.num;
      bump();
      return v;
    }
    case TokKind::Param: {
      uint64_t n = t.param;
      bump();
      SQL_ASSIGN(const Json* v, copied ? param_value(n) : param(n));
      if (!v->is_number()) return SqlError::param_type(n, "number");
      return v->number();
    }
    case TokKind::Eof:
      return SqlError::unexpected_end("number");
    default: {
      std::string got = tok_debug(t);
      bump();
      return SqlError::expected_token("number", std::move(got));
    }
  }
}

SqlResult<double> Parser::expect_number(std::optional<CheckedSlot>& slot) {
  const std::optional<uint32_t> param = value_param();
  slot.reset();
  // The slot records the parameter number and the position of the token about to be read. It is
  // cleared when there is no parameter.
  if (param) slot = CheckedSlot{*param, uint32_t(pos_)};
  return expect_num(param.has_value());
}

SqlResult<Json> Parser::expect_exact_num(std::optional<CheckedSlot>* slot) {
  const std::optional<uint32_t> copied = slot ? value_param() : std::nullopt;
  if (slot) slot->reset();
  if (copied) *slot = CheckedSlot{*copied, uint32_t(pos_)};
  const Tok& t = peek();
  if (t.is(TokKind::Num)) {
    // The tokenizer's exact integer is preferred over the double when the token has one.
    Json v = t.exact.is_number() ? t.exact : Json(t.num);
    bump();
    return v;
  }
  if (t.is(TokKind::Param)) {
    uint64_t n = t.param;
    bump();
    SQL_ASSIGN(const Json* v, copied ? param_value(n) : param(n));
    if (!v->is_number()) return SqlError::param_type(n, "number");
    return *v;
  }
  // Reached only for tokens that are neither a number nor a parameter, so only expect_num's error
  // paths run.
  SQL_ASSIGN(double v, expect_num());  // the errors of expect_num
  return Json(v);
}

SqlResult<uint64_t> Parser::expect_usize(bool copied) {
  SQL_ASSIGN(double v, expect_num(copied));
  return usize_of(v);
}

SqlResult<uint64_t> Parser::expect_count(std::optional<CheckedSlot>& slot) {
  SQL_ASSIGN(double v, expect_number(slot));
  return usize_of(v);
}

// NaN, infinities and negative values are refused. Values from 2^64 up become the largest
// uint64_t, and fractions are truncated: 3.7 gives 3.
SqlResult<uint64_t> usize_of(double v) {
  if (!std::isfinite(v) || v < 0) {
    return SqlError::invalid_value("expected non-negative integer, got " + f64_display(v));
  }
  if (v >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}

SqlResult<Json> Parser::parse_value() {
  const Tok& t = peek();
  if (t.is(TokKind::Ident)) {
    std::string upper = ascii_upper(t.text);
    if (upper == "NOW") {
      // use_->clock records that the statement's value depends on the time of the parse. The
      // result is the whole milliseconds since the system clock's epoch.
      if (use_) use_->clock = true;
      bump();
      TV_TRY(expect_lparen());
      TV_TRY(expect_rparen());
      auto now = std::chrono::system_clock::now().time_since_epoch();
      int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
      return Json(static_cast<long long>(ms));
    }
    if (upper == "ST_GEOMFROMGEOJSON") {
      bump();
      TV_TRY(expect_lparen());
      // The argument may be a literal or a string parameter.
      SQL_ASSIGN(std::string text, expect_str());
      TV_TRY(expect_rparen());
      Result<Json> parsed = Json::parse(text);
      if (!parsed.ok()) {
        return SqlError::invalid_value("ST_GeomFromGeoJSON: invalid JSON: " +
                                       parsed.error().text);
      }
      const Json& g = parsed.value();
      // Only the presence of the members is checked: "type", plus either "coordinates" or
      // "geometries".
      if (!g.is_object() || g.get("type") == nullptr ||
          (g.get("coordinates") == nullptr && g.get("geometries") == nullptr)) {
        return SqlError::invalid_value(
            "ST_GeomFromGeoJSON: not a valid GeoJSON geometry (must have \"type\" and "
            "\"coordinates\" or \"geometries\")");
      }
      return std::move(parsed).value();
    }
  }
  if (t.is(TokKind::LBracket)) {
    // As written: a vector is narrowed to 32-bit floats where it is stored.
    JsonArray arr;
    TV_TRY(read_number_list(*this, [&](const Tok& n, bool negated) {
      arr.push_back(number_element(n, negated));
    }));
    return Json(std::move(arr));
  }
  // The token is read where it stands (the list outlives the parser's
  // position): a value copies only what it keeps.
  const Tok& tok = t;
  bump();
  switch (tok.kind) {
    case TokKind::Str:
      return Json(tok.text);
    case TokKind::Num:
      if (tok.exact.is_number()) return tok.exact;
      // A literal with no exact value whose double is not finite is refused as an invalid number.
      if (!std::isfinite(tok.num)) return SqlError::invalid_number(f64_display(tok.num));
      return Json(tok.num);
    case TokKind::Kw:
      if (tok.kw == Kw::Null) return Json(nullptr);
      if (tok.kw == Kw::True) return Json(true);
      if (tok.kw == Kw::False) return Json(false);
      return SqlError::expected_token("value", tok_debug(tok));
    case TokKind::Param: {
      // A parameter's value is copied whole, whatever its JSON type, and counted as a copy.
      SQL_ASSIGN(const Json* v, param_value(tok.param));
      return *v;
    }
    case TokKind::Eof:
      return SqlError::unexpected_end("value");
    default:
      return SqlError::expected_token("value", tok_debug(tok));
  }
}

SqlResult<Json> Parser::parse_stored_value() {
  const Tok& t = peek();
  // Only an integral number with no exact value gets the special path; everything else is read as
  // parse_value reads it.
  if (!t.is(TokKind::Num) || !t.integral) return parse_value();
  if (t.exact.is_number()) return parse_value();  // the exact integer already
  // Otherwise num holds the literal's integer exactly (within the 64-bit
  // range, so the casts are defined).
  const double v = t.num;
  // Negative values become long long and the rest become unsigned long long: 4096.0 is stored as
  // the integer 4096.
  Json integer = v < 0 ? Json(static_cast<long long>(v)) : Json(static_cast<unsigned long long>(v));
  bump();
  return integer;
}

SqlResult<std::vector<float>> Parser::parse_f32_array() {
  std::vector<float> out;
  TV_TRY(read_number_list(*this, [&](const Tok& n, bool negated) {
    // The literal is negated before it is narrowed to float.
    out.push_back(static_cast<float>(negated ? -n.num : n.num));
  }));
  return out;
}

SqlResult<std::vector<float>> Parser::parse_f32_array_or_param(std::optional<CheckedSlot>* slot) {
  if (slot) slot->reset();
  if (!at(TokKind::Param)) return parse_f32_array();
  uint64_t n = peek().param;
  const std::optional<uint32_t> copied = slot ? value_param() : std::nullopt;
  // The slot position is taken before bump, so it is that of the parameter token.
  if (copied) *slot = CheckedSlot{*copied, uint32_t(pos_)};
  bump();
  SQL_ASSIGN(const Json* v, copied ? param_value(n) : param(n));
  // Every element is checked before any conversion, so a failing parameter leaves no partial
  // output.
  TV_TRY(check_f32_array(*v, n));
  std::vector<float> out;
  f32_array_into(*v, out);
  return out;
}

SqlStatus check_f32_array(const Json& v, uint64_t n) {
  // An empty array passes the check.
  if (!v.is_array()) return SqlError::param_type(n, "array of numbers");
  for (const Json& x : v.arr()) {
    if (!x.is_number()) return SqlError::param_type(n, "array of numbers");
  }
  return {};
}

void f32_array_into(const Json& v, std::vector<float>& out) {
  // out is cleared first, so a reused buffer keeps no earlier elements.
  out.clear();
  out.reserve(v.arr().size());
  for (const Json& x : v.arr()) out.push_back(static_cast<float>(x.number()));
}

SqlResult<std::pair<double, double>> Parser::parse_point_literal(
    std::optional<CheckedSlot>* slots) {
  // The word is consumed even when it is not POINT; the match ignores case.
  SQL_ASSIGN(std::string word, expect_word());
  if (ascii_upper(word) != "POINT") return SqlError::expected_token("POINT", std::move(word));
  TV_TRY(expect_lparen());
  // The two numbers are separated only by whitespace, with no comma, and are returned in written
  // order.
  SQL_ASSIGN(double a, slots ? expect_number(slots[0]) : expect_num());
  SQL_ASSIGN(double b, slots ? expect_number(slots[1]) : expect_num());
  TV_TRY(expect_rparen());
  return std::make_pair(a, b);
}

// The syntax is ((lon lat, lon lat, ...)) with at least one vertex. Each vertex is stored as
// LatLon(lat, lon): "((1 2, 3 4))" gives {(2,1), (4,3)}. The ring is not closed or checked here.
SqlResult<std::vector<LatLon>> Parser::parse_polygon_literal(std::vector<NumberSlot>* slots) {
  TV_TRY(expect_lparen());
  TV_TRY(expect_lparen());
  std::vector<LatLon> ring;
  // A coordinate of the vertex the ring reaches next.
  auto coordinate = [&](NumberSlot::Of of) -> SqlResult<double> {
    if (!slots) return expect_num();
    std::optional<CheckedSlot> slot;
    SQL_ASSIGN(double v, expect_number(slot));
    // ring.size() is the index of the vertex being read, since that vertex is added only after
    // both of its coordinates.
    if (slot) slots->push_back({of, *slot, uint32_t(ring.size())});
    return v;
  };
  while (true) {
    SQL_ASSIGN(double lon, coordinate(NumberSlot::Of::VertexLon));
    SQL_ASSIGN(double lat, coordinate(NumberSlot::Of::VertexLat));
    ring.emplace_back(lat, lon);
    if (at(TokKind::Comma)) {
      bump();
      continue;
    }
    TV_TRY(expect_rparen());
    TV_TRY(expect_rparen());
    return ring;
  }
}

SqlResult<std::vector<LatLon>> Parser::parse_polygon_with_keyword(
    std::vector<NumberSlot>* slots) {
  SQL_ASSIGN(std::string word, expect_word());
  if (ascii_upper(word) != "POLYGON") {
    return SqlError::expected_token("POLYGON", std::move(word));
  }
  return parse_polygon_literal(slots);
}

SqlStatus Parser::enter_nested() {
  // The depth is refused once it has already reached kMaxGrammarDepth, and raised by one
  // otherwise.
  if (depth_ >= kMaxGrammarDepth) {
    return SqlError::invalid_value("query nesting too deep (> " +
                                   std::to_string(kMaxGrammarDepth) +
                                   " levels of nested conditions or expressions)");
  }
  ++depth_;
  return {};
}

}  // namespace tolvane::sql
