// RecordReader: one strict pull reader over three sources. Literals, strings
// and numbers are scanned by the same code as Json::parse (util/json_lex.h);
// the containers follow Json::parse step for step, with the same messages at
// the same positions, so that a record reader and the plain parser agree on
// malformed text.
#include "schema/record_reader.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>

#include "util/json_lex.h"

namespace tolvane::inline schema {

namespace {

// The size of the window a stream reader holds; ensure can make at most this many bytes available
// at once.
constexpr size_t kStreamBuffer = 64 * 1024;

// e.g. expecting "struct X" with 2 members gives "struct X with 2 elements"; with 1 member, "1
// element".
std::string with_length(const RecordShape& shape) {
  size_t n = shape.members.size();
  std::string e(shape.expecting);
  e += " with ";
  e += std::to_string(n);
  e += n == 1 ? " element" : " elements";
  return e;
}

}  // namespace

// ------------------------------------------------------------------ sources

Result<size_t> IstreamSource::read(char* buf, size_t cap) {
  // A short read at the end of the stream is not an error; gcount reports what arrived, and only
  // bad() counts as a failure. A result of 0 signals the end.
  in_.read(buf, std::streamsize(cap));
  auto n = size_t(in_.gcount());
  if (in_.bad()) return Error::io("reading input: stream error");
  return n;
}

Result<size_t> FileSource::read(char* buf, size_t cap) {
  size_t n = std::fread(buf, 1, cap, f_);
  // fread returns fewer bytes at end of file too, so an error is reported only when nothing was
  // read and the error flag is set; errno may be 0, hence the generic text.
  if (n == 0 && std::ferror(f_)) {
    int err = errno;
    return Error::io(std::string("reading input: ") + (err ? std::strerror(err) : "read error"));
  }
  return n;
}

// ------------------------------------------------------------------ reader

RecordReader::RecordReader(std::string_view text)
    : buf_(text.data()), p_(text.data()), end_(text.data() + text.size()), eof_(true) {}

// A stream reader starts with an empty window and fills it on the first ensure.
RecordReader::RecordReader(ByteSource& src)
    : src_(&src), own_(new char[kStreamBuffer]), cap_(kStreamBuffer) {
  buf_ = p_ = end_ = own_.get();
}

// A reader over captured text takes its offset, line and depth from where the capture began, so
// positions and the depth limit carry on as in the input the text came from.
RecordReader::RecordReader(const Captured& c)
    : buf_(c.text.data()),
      p_(c.text.data()),
      end_(c.text.data() + c.text.size()),
      base_(c.origin.offset),
      eof_(true),
      line_(c.origin.line),
      line_start_(c.origin.line_start),
      depth_(c.depth) {}

// Makes n bytes after p_ available if the source has them. Unread bytes move to the start of the
// buffer and base_ grows by the bytes dropped, so offset() stays absolute; then the source fills
// the rest until n bytes are present or it reports end. Text readers never refill.
bool RecordReader::ensure(size_t n) {
  if (size_t(end_ - p_) >= n) return true;
  if (eof_ || src_ == nullptr) return false;
  // Capture must copy the bytes consumed so far before memmove overwrites them.
  if (capture_) capture_flush();
  char* b = own_.get();
  size_t keep = size_t(end_ - p_);
  if (p_ != b) {
    // e.g. with 100 bytes consumed since buf_, base_ grows by 100, and the next byte keeps the
    // same absolute offset.
    base_ += uint64_t(p_ - buf_);
    std::memmove(b, p_, keep);
    buf_ = p_ = b;
    end_ = b + keep;
    if (capture_) capture_from_ = p_;
  }
  while (size_t(end_ - p_) < n) {
    // New bytes go after the kept ones; a source error leaves the reader as a thrown RecordError.
    auto r = src_->read(b + keep, cap_ - keep);
    if (!r.ok()) throw RecordError(r.error());
    if (*r == 0) {
      eof_ = true;
      break;
    }
    keep += *r;
    end_ = b + keep;
  }
  return size_t(end_ - p_) >= n;
}

void RecordReader::capture_flush() {
  capture_->append(capture_from_, size_t(p_ - capture_from_));
  capture_from_ = p_;
}

// Counts lines as it skips: after a newline, line_start_ is the offset of the byte that follows
// it, and every column is measured from it.
void RecordReader::skip_ws() {
  for (;;) {
    if (p_ == end_ && !ensure(1)) return;
    char c = *p_;
    if (c == ' ' || c == '\t' || c == '\r') {
      ++p_;
    } else if (c == '\n') {
      ++p_;
      ++line_;
      line_start_ = offset();
    } else {
      return;
    }
  }
}

// Column of the last byte consumed: after consuming "ab" at the start of a line, offset() -
// line_start_ is 2, giving column 2.
ReadPos RecordReader::consumed_pos() const { return {line_, offset() - line_start_}; }

// 1-based column of the byte at off; the first byte of a line is column 1.
ReadPos RecordReader::pos_of_byte(uint64_t off) const { return {line_, off - line_start_ + 1}; }

void RecordReader::fail(std::string_view msg, const ReadPos& at) const {
  std::string t(msg);
  t += " at line ";
  t += std::to_string(at.line);
  t += " column ";
  t += std::to_string(at.column);
  throw RecordError(Error::json(std::move(t)));
}

// At end of input there is no next byte, so the position falls back to the last byte consumed.
ReadPos RecordReader::peek_pos() {
  if (peek() < 0) return consumed_pos();
  return pos_of_byte(offset());
}

ReadPos RecordReader::next_pos() {
  skip_ws();
  return peek_pos();
}

void RecordReader::fail_syntax(std::string_view msg) { fail(msg, peek_pos()); }

void RecordReader::fail_invalid_length(size_t n, std::string_view expected) const {
  std::string t = "invalid length " + std::to_string(n) + ", expected ";
  t += expected;
  fail_here(t);
}

// Each array or object entered adds one level and leave takes it back; going past kMaxDepth fails
// at the opening bracket, before it is consumed.
void RecordReader::enter() {
  if (++depth_ > kMaxDepth) fail_syntax("recursion limit exceeded");
}

// Classifies the next value by its first byte without consuming it; Other covers any byte that
// cannot start a JSON value.
NextKind RecordReader::next_kind() {
  skip_ws();
  int c = peek();
  switch (c) {
    case -1: return NextKind::End;
    case 'n': return NextKind::Null;
    case 't':
    case 'f': return NextKind::Bool;
    case '"': return NextKind::String;
    case '[': return NextKind::Array;
    case '{': return NextKind::Object;
    default: return (c == '-' || json_is_digit(c)) ? NextKind::Number : NextKind::Other;
  }
}

void RecordReader::expect_end() {
  skip_ws();
  if (peek() >= 0) fail_syntax("trailing characters");
}

// ------------------------------------------------------------------ scanning

// Reads at the reader's window, refilling it from the stream as needed; when
// `keep` is set, the bytes consumed are also appended to it (a number's text,
// which a refill may move).
struct RecordReader::Lex {
  RecordReader& r;
  std::string* keep = nullptr;

  int peek() { return r.peek(); }
  void skip() {
    // A copy is kept because a refill can move the window, so a number's text cannot be viewed in
    // place.
    if (keep) keep->push_back(*r.p_);
    ++r.p_;
  }
  bool looking_at(std::string_view s) {
    return r.ensure(s.size()) && std::memcmp(r.p_, s.data(), s.size()) == 0;
  }
  std::string_view window() {
    // Asks for up to 4 bytes ahead (refilling only when fewer remain), then returns everything
    // left in the window, which may be shorter at end of input.
    r.ensure(4);
    return std::string_view(r.p_, size_t(r.end_ - r.p_));
  }
  // The longest stretch in the current window that needs no decoding; it stops at a quote,
  // backslash, control byte or non-ASCII byte, and also at the window's end, since it does not
  // refill.
  std::string_view plain_run() {
    const char* from = r.p_;
    while (r.p_ < r.end_) {
      auto c = static_cast<unsigned char>(*r.p_);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++r.p_;
    }
    return std::string_view(from, size_t(r.p_ - from));
  }
  [[noreturn]] void fail(const char* reason) { r.fail_syntax(reason); }
  // Reports an error n bytes before the current offset, on the current line.
  [[noreturn]] void fail_back(const char* reason, size_t n) { r.fail(reason, r.pos_of_byte(r.offset() - n)); }
};

void RecordReader::scan_literal(std::string_view word) {
  Lex lex{*this};
  json_lex_literal(lex, word);
}

std::string RecordReader::scan_string() {
  // Callers have already checked that p_ is at the quote.
  ++p_;  // opening quote
  std::string out;
  Lex lex{*this};
  json_lex_string_into(lex, out);
  return out;
}

RecordReader::Number RecordReader::scan_number() {
  // The offset is recorded before scanning so that an out-of-range error points at the number's
  // first byte.
  const uint64_t start = offset();
  scratch_.clear();
  Lex lex{*this, &scratch_};
  const JsonNumberScan scan = json_lex_number(lex);
  JsonNumber v;
  if (!json_number_value(scan, scratch_, v)) fail("number out of range", pos_of_byte(start));
  Number n;
  switch (v.kind) {
    case JsonKind::Int:
      n.kind = Number::I64;
      n.i = static_cast<int64_t>(v.bits);
      break;
    case JsonKind::Double:
      n.kind = Number::F64;
      n.d = std::bit_cast<double>(v.bits);
      break;
    // The remaining kind carries its bits in u, and kind keeps Number's default.
    default: n.u = v.bits;
  }
  return n;
}

// ------------------------------------------------------------------ containers

bool RecordReader::array_begin() {
  // The depth is checked before the bracket is consumed; an empty array returns false having
  // already left its level.
  enter();
  ++p_;  // [
  skip_ws();
  if (peek() == ']') {
    ++p_;
    leave();
    return false;
  }
  return true;
}

bool RecordReader::array_next() {
  skip_ws();
  int c = peek();
  if (c < 0) fail_syntax("EOF while parsing a list");
  if (c == ',') {
    ++p_;
    skip_ws();
    // A comma followed by ']' is refused, as in [1,].
    if (peek() == ']') fail_syntax("trailing comma");
    return true;
  }
  if (c == ']') {
    ++p_;
    leave();
    return false;
  }
  fail_syntax("expected `,` or `]`");
}

bool RecordReader::object_begin() {
  enter();
  ++p_;  // {
  skip_ws();
  if (peek() == '}') {
    ++p_;
    leave();
    return false;
  }
  return true;
}

std::string RecordReader::object_key() {
  skip_ws();
  int c = peek();
  if (c < 0) fail_syntax("EOF while parsing an object");
  if (c != '"') fail_syntax("key must be a string");
  std::string key = scan_string();
  // The end of the key, kept for duplicate-field errors that are only found after the key has been
  // read.
  key_end_ = consumed_pos();
  skip_ws();
  c = peek();
  if (c < 0) fail_syntax("EOF while parsing an object");
  if (c != ':') fail_syntax("expected `:`");
  ++p_;
  skip_ws();
  // The reader is left at the first byte of the member's value.
  return key;
}

bool RecordReader::object_next() {
  skip_ws();
  int c = peek();
  if (c < 0) fail_syntax("EOF while parsing an object");
  if (c == ',') {
    ++p_;
    skip_ws();
    if (peek() == '}') fail_syntax("trailing comma");
    return true;
  }
  if (c == '}') {
    ++p_;
    leave();
    return false;
  }
  fail_syntax("expected `,` or `}`");
}

// ------------------------------------------------------------------ values

std::string RecordReader::describe_unexpected() {
  // Consumes the token it describes (a whole literal, string or number, but only the bracket of a
  // container), so the next position reported lies after it.
  skip_ws();
  int c = peek();
  switch (c) {
    case -1: fail_syntax("EOF while parsing a value");
    case 'n': scan_literal("null"); return "null";
    case 't': scan_literal("true"); return "boolean `true`";
    case 'f': scan_literal("false"); return "boolean `false`";
    case '"': return "string " + debug_quote(scan_string());
    case '[': ++p_; return "sequence";
    case '{': ++p_; return "map";
    default: break;
  }
  if (c != '-' && !json_is_digit(c)) fail_syntax("expected value");
  Number n = scan_number();
  switch (n.kind) {
    case Number::U64: return "integer `" + std::to_string(n.u) + "`";
    case Number::I64: return "integer `" + std::to_string(n.i) + "`";
    case Number::F64: break;
  }
  return "floating point `" + float_text(n.d) + "`";
}

void RecordReader::fail_invalid_type(std::string_view expected) {
  // e.g. the value 5 where a string is expected gives "invalid type: integer `5`, expected "
  // followed by what was expected.
  std::string t = "invalid type: " + describe_unexpected() + ", expected ";
  t += expected;
  fail_here(t);
}

std::string RecordReader::read_string(std::string_view expected) {
  if (next_kind() != NextKind::String) fail_invalid_type(expected);
  return scan_string();
}

bool RecordReader::read_bool(std::string_view expected) {
  skip_ws();
  int c = peek();
  if (c == 't') {
    scan_literal("true");
    return true;
  }
  if (c == 'f') {
    scan_literal("false");
    return false;
  }
  fail_invalid_type(expected);
}

uint32_t RecordReader::read_u32() {
  if (next_kind() != NextKind::Number) fail_invalid_type("u32");
  Number n = scan_number();
  // e.g. 4294967296 fails as an invalid value, -1 (an I64) as an invalid value "integer `-1`", and
  // 1.5 as an invalid type "floating point `1.5`".
  if (n.kind == Number::U64 && n.u <= UINT32_MAX) return uint32_t(n.u);
  if (n.kind == Number::U64) fail_here("invalid value: integer `" + std::to_string(n.u) + "`, expected u32");
  if (n.kind == Number::I64) fail_here("invalid value: integer `" + std::to_string(n.i) + "`, expected u32");
  fail_here("invalid type: floating point `" + float_text(n.d) + "`, expected u32");
}

uint64_t RecordReader::read_u64() {
  if (next_kind() != NextKind::Number) fail_invalid_type("u64");
  Number n = scan_number();
  if (n.kind == Number::U64) return n.u;
  if (n.kind == Number::I64) fail_here("invalid value: integer `" + std::to_string(n.i) + "`, expected u64");
  fail_here("invalid type: floating point `" + float_text(n.d) + "`, expected u64");
}

int64_t RecordReader::read_i64() {
  if (next_kind() != NextKind::Number) fail_invalid_type("i64");
  Number n = scan_number();
  if (n.kind == Number::I64) return n.i;
  // A non-negative integer read as U64 is accepted up to INT64_MAX; a larger one is refused.
  if (n.kind == Number::U64 && n.u <= uint64_t(INT64_MAX)) return int64_t(n.u);
  if (n.kind == Number::U64) fail_here("invalid value: integer `" + std::to_string(n.u) + "`, expected i64");
  fail_here("invalid type: floating point `" + float_text(n.d) + "`, expected i64");
}

double RecordReader::read_f64() {
  if (next_kind() != NextKind::Number) fail_invalid_type("f64");
  Number n = scan_number();
  switch (n.kind) {
    // Integers become doubles, rounding above 2^53 in magnitude.
    case Number::U64: return double(n.u);
    case Number::I64: return double(n.i);
    case Number::F64: break;
  }
  return n.d;
}

bool RecordReader::consume_null() {
  // Nothing is consumed unless the next value is null.
  if (next_kind() != NextKind::Null) return false;
  scan_literal("null");
  return true;
}

// Skipping still checks syntax, and nested containers pass through array_begin and object_begin,
// so the depth limit applies.
void RecordReader::skip_value() {
  skip_ws();
  int c = peek();
  switch (c) {
    case -1: fail_syntax("EOF while parsing a value");
    case 'n': scan_literal("null"); return;
    case 't': scan_literal("true"); return;
    case 'f': scan_literal("false"); return;
    case '"': scan_string(); return;
    case '[':
      if (array_begin()) {
        do {
          skip_value();
        } while (array_next());
      }
      return;
    case '{':
      if (object_begin()) {
        do {
          object_key();
          skip_value();
        } while (object_next());
      }
      return;
    default: break;
  }
  if (c != '-' && !json_is_digit(c)) fail_syntax("expected value");
  scan_number();
}

Json RecordReader::read_value() {
  skip_ws();
  int c = peek();
  switch (c) {
    case -1: fail_syntax("EOF while parsing a value");
    case 'n': scan_literal("null"); return Json();
    case 't': scan_literal("true"); return Json(true);
    case 'f': scan_literal("false"); return Json(false);
    case '"': return Json(scan_string());
    case '[': {
      JsonArray items;
      if (array_begin()) {
        do {
          items.push_back(read_value());
        } while (array_next());
      }
      return Json(std::move(items));
    }
    case '{': {
      JsonObject members;
      if (object_begin()) {
        do {
          std::string key = object_key();
          Json v = read_value();
          // Members are appended in input order.
          members.emplace_back(std::move(key), std::move(v));
        } while (object_next());
      }
      return Json::object(std::move(members));
    }
    default: break;
  }
  if (c != '-' && !json_is_digit(c)) fail_syntax("expected value");
  Number n = scan_number();
  switch (n.kind) {
    case Number::U64: return Json(n.u);
    case Number::I64: return Json(n.i);
    case Number::F64: break;
  }
  return Json(n.d);
}

Captured RecordReader::capture_value() {
  skip_ws();
  Captured c;
  // The origin is taken after the leading whitespace, at the value's first byte; a sub-reader
  // built from it reports the same positions.
  c.origin = {offset(), line_, line_start_};
  c.depth = depth_;
  struct Stop {
    RecordReader* r;
    // Clears capture_ even when skip_value throws, so later refills do not append to a Captured
    // that no longer exists.
    ~Stop() { r->capture_ = nullptr; }
  } stop{this};
  capture_ = &c.text;
  capture_from_ = p_;
  skip_value();
  // Appends the bytes since capture_from_; anything before a refill was already appended by
  // ensure.
  capture_flush();
  return c;
}

// ------------------------------------------------------------------ records

void RecordReader::record_begin(const RecordShape& shape, RecordReadState& st) {
  // Accepts the object or the array form of a record; st keeps the progress across calls to
  // record_member.
  NextKind k = next_kind();
  if (k == NextKind::Object) {
    st.is_array = false;
    st.more = object_begin();
  } else if (k == NextKind::Array) {
    st.is_array = true;
    st.more = array_begin();
  } else {
    fail_invalid_type(shape.expecting);
  }
}

bool RecordReader::record_member(const RecordShape& shape, RecordReadState& st, size_t& index) {
  const size_t n = shape.members.size();
  for (;;) {
    // Moving past a separator waits until the next call, so the caller can read the member's value
    // in between.
    if (st.need_next) {
      st.more = st.is_array ? array_next() : object_next();
      st.need_next = false;
    }
    if (!st.more) return false;
    st.need_next = true;
    if (st.is_array) {
      size_t i = st.count++;
      // Array elements beyond the shape are skipped but counted; record_end refuses them.
      if (i >= n) {
        skip_value();
        continue;
      }
      // A null given for an optional member is consumed and treated as absent; in the array form
      // it still takes its position.
      if (!shape.members[i].required && consume_null()) continue;
      index = i;
      return true;
    }
    std::string key = object_key();
    size_t i = 0;
    while (i < n && shape.members[i].name != key) ++i;
    if (i == n) {
      skip_value();
      continue;
    }
    // Bit i of seen marks member i as read; a repeated key fails at the end of that key.
    if (st.seen & (uint64_t(1) << i)) fail("duplicate field `" + key + "`", key_end_);
    st.seen |= uint64_t(1) << i;
    if (!shape.members[i].required && consume_null()) continue;
    index = i;
    return true;
  }
}

void RecordReader::record_end(const RecordShape& shape, RecordReadState& st) {
  const size_t n = shape.members.size();
  if (st.is_array) {
    bool short_of_required = false;
    // A short array is allowed only when every missing trailing member is optional; e.g. with 3
    // members where member 1 is required, a 1-element array gives "invalid length 1, expected ...
    // with 3 elements".
    for (size_t i = st.count; i < n; ++i) short_of_required |= shape.members[i].required;
    if (st.count > n || short_of_required) fail_invalid_length(st.count, with_length(shape));
    return;
  }
  for (size_t i = 0; i < n; ++i) {
    if (shape.members[i].required && !(st.seen & (uint64_t(1) << i))) {
      fail_here("missing field `" + std::string(shape.members[i].name) + "`");
    }
  }
}

// ------------------------------------------------------------------ message helpers

std::string debug_quote(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    // A sequence cut off at the end of the string is copied as its remaining bytes.
    if (i + len > s.size()) len = s.size() - i;
    unsigned cp = c;
    if (len == 2 && c >= 0xC0) cp = ((c & 0x1F) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3F);
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0)) {
          out += "\\u{";
          if (cp >= 0x10) out.push_back(hex[cp >> 4]);
          out.push_back(hex[cp & 15]);
          out += "}";
        } else {
          out.append(s.data() + i, len);
        }
    }
    i += len;
  }
  out += "\"";
  return out;
}

std::string float_text(double d) {
  if (!std::isfinite(d)) return std::isnan(d) ? "NaN" : (d < 0 ? "-inf" : "inf");
  if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
  char buf[64];
  // Scientific form gives the shortest digits that read back exactly, e.g. 1.5 gives "1.5e+00";
  // they are then laid out in the branches below.
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view t(buf, size_t(r.ptr - buf));
  std::string out;
  if (t.front() == '-') {
    out.push_back('-');
    t.remove_prefix(1);
  }
  size_t epos = t.find('e');
  std::string digits;
  for (char ch : t.substr(0, epos)) {
    if (ch != '.') digits.push_back(ch);
  }
  int exp10 = 0;
  std::string_view es = t.substr(epos + 1);
  if (!es.empty() && es.front() == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp10);
  // digits * 10^k, with the decimal point kk digits from the left.
  int length = int(digits.size());
  int kk = exp10 + 1;
  int k = kk - length;
  // e.g. 100.0 gives digits "1" and kk = 3, so "100.0"; 1.5 gives "15" and kk = 1, so "1.5"; 0.001
  // gives kk = -2, so "0.001"; 1e-7 gives kk = -6 and 1e20 gives kk = 21, both in exponent form,
  // "1e-7" and "1e20".
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(size_t(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, size_t(kk));
    out += '.';
    out += digits.substr(size_t(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(size_t(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

}  // namespace tolvane::schema
