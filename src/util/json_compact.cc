// json_compact_to: one recursive pass that copies what the value's dump would
// spell the same way and refuses the rest.
#include "util/json_compact.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "util/json.h"
#include "util/json_scan.h"
#include "util/utf8.h"

namespace tolvane::inline util {

namespace {

// Byte order, as the parser sorts keys; keys are short, so a loop beats a
// call to memcmp.
inline bool key_less(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  }
  return a.size() < b.size();
}

class Compactor {
 public:
  Compactor(std::string_view t, std::string& out, JsonCompactScratch& s)
      : t_(t), out_(out), s_(s) {}

  bool run() {
    p_ = json_skip_ws(t_, 0);
    const bool object = p_ < t_.size() && t_[p_] == '{';
    if (!(object ? top_object() : value(0))) return false;
    return json_skip_ws(t_, p_) == t_.size();
  }

 private:
  std::string_view t_;
  std::string& out_;
  JsonCompactScratch& s_;
  size_t p_ = 0;

  bool value(size_t depth) {
    if (p_ >= t_.size()) return false;
    switch (t_[p_]) {
      case '{': return depth < kJsonCompactDepth && object(depth + 1);
      case '[': return depth < kJsonCompactDepth && array(depth + 1);
      case '"': return string(false);
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return number();
    }
  }

  bool literal(std::string_view w) {
    if (t_.substr(p_, w.size()) != w) return false;
    out_ += w;
    p_ += w.size();
    return true;
  }

  // A string copied as it stands, quotes included.
  bool string(bool key) {
    const size_t end = string_end(t_.data(), t_.size(), p_, key);
    if (end == 0) return false;
    out_.append(t_.data() + p_, end - p_);
    p_ = end;
    return true;
  }

  // One past the closing quote of the string whose opening quote is at
  // from, when the dump spells it as it stands; 0 when refused. A key (key
  // = true) keeps to ASCII without escapes, so its bytes are its value. Runs
  // of plain bytes are skipped 16 at a time.
  static size_t string_end(const char* d, size_t n, size_t from, bool key) {
    size_t p = from + 1;
    for (;;) {
      p = plain_run_end(d, n, p);
      if (p >= n) return 0;
      const auto c = static_cast<unsigned char>(d[p]);
      if (c == '"') return p + 1;
      if (c < 0x20) return 0;
      if (c == '\\') {
        if (key || p + 1 >= n) return 0;
        switch (d[p + 1]) {
          case '"': case '\\': case 'b': case 'f': case 'n': case 'r': case 't': break;
          default: return 0;
        }
        p += 2;
        continue;
      }
      // A byte above 0x7F.
      if (key) return 0;
      const size_t len = utf8_seq_len(std::string_view(d, n), p);
      if (len == 0) return 0;
      p += len;
    }
  }

  // One past the value at p when the dump spells it as the text does (a
  // string, a literal, an integer, a float in its shortest spelling); 0 for
  // any other value, which the general path then compacts or refuses.
  size_t verbatim_end(size_t p) const {
    const char* d = t_.data();
    const size_t n = t_.size();
    switch (d[p]) {
      case '"': return string_end(d, n, p, false);
      case 't': return t_.substr(p, 4) == "true" ? p + 4 : 0;
      case 'f': return t_.substr(p, 5) == "false" ? p + 5 : 0;
      case 'n': return t_.substr(p, 4) == "null" ? p + 4 : 0;
      default: break;
    }
    size_t q = p;
    if (d[q] == '-') ++q;
    const size_t digits = q;
    while (q < n && d[q] >= '0' && d[q] <= '9') ++q;
    const size_t len = q - digits;
    // As number() takes integers: at most 18 digits, no leading zero, not -0.
    if (len == 0 || len > 18 || (d[digits] == '0' && (len > 1 || digits > p))) return 0;
    if (q < n && d[q] == '.') return shortest_float_end(d, n, digits, q);
    if (q < n && (d[q] == 'e' || d[q] == 'E')) return 0;
    return q;
  }

  // One past the float whose integer digits run from `digits` to the point
  // at `point` when the dump spells its value with the same bytes, else 0.
  // It does for a fraction without an exponent that ends in a nonzero digit
  // and has at most 15 significant digits: no other spelling of as many
  // digits or fewer reads as the same double, so these are the shortest
  // digits the dump writes; and it writes them in fixed notation when the
  // integer part is not zero or the first fraction digit is not. A fraction
  // of one zero after at most five integer digits is spelt as the dump
  // spells a whole value (fixed notation is as short as the exponent form).
  static size_t shortest_float_end(const char* d, size_t n, size_t digits, size_t point) {
    const size_t int_len = point - digits;
    if (point >= n || d[point] != '.' || int_len == 0 || (int_len > 1 && d[digits] == '0')) {
      return 0;
    }
    size_t q = point + 1;
    while (q < n && d[q] >= '0' && d[q] <= '9') ++q;
    const size_t frac_len = q - point - 1;
    if (frac_len == 0 || (q < n && (d[q] == 'e' || d[q] == 'E'))) return 0;
    if (frac_len == 1 && d[point + 1] == '0') return int_len <= 5 ? q : 0;
    if (d[q - 1] == '0') return 0;
    const bool whole_zero = d[digits] == '0';
    if (whole_zero && d[point + 1] == '0') return 0;
    return (whole_zero ? 0 : int_len) + frac_len <= 15 ? q : 0;
  }

  static constexpr size_t kCopySlack = kJsonCompactSpare;

  // Copies len bytes from `from` (whose readable bytes end at from_end) to
  // `to`, which has kCopySlack bytes to spare past them; returns the end.
  static char* copy_piece(char* to, const char* from, size_t len, const char* from_end) {
#if defined(__SSE2__)
    if (len <= 16 && from_end - from >= 16) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to),
                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(from)));
      return to + len;
    }
#endif
    std::memcpy(to, from, len);
    return to + len;
  }

  // The outermost object: its members located (and their values checked or
  // compacted) first, then written once, in key order. A value the text
  // already spells compactly is copied from the text; any other value is
  // compacted into s_.values by the general path and copied from there.
  bool top_object() {
    using TopMember = JsonCompactScratch::TopMember;
    std::vector<TopMember>& top = s_.top;
    top.clear();
    s_.values.clear();
    const char* d = t_.data();
    const size_t n = t_.size();
    size_t p = json_skip_ws(t_, p_ + 1);
    if (p < n && d[p] == '}') {
      p_ = p + 1;
      out_ += "{}";
      return true;
    }
    auto key_of = [d](const TopMember& m) {
      return std::string_view(d + m.key_begin + 1, m.key_end - m.key_begin - 2);
    };
    Compactor general(t_, s_.values, s_);
    bool sorted = true;
    size_t bytes = 1;  // the braces and commas, then every member
    for (;;) {
      if (p >= n || d[p] != '"') return false;
      TopMember m;
      m.key_begin = p;
      m.key_end = string_end(d, n, p, true);
      if (m.key_end == 0) return false;
      if (!top.empty() && !key_less(key_of(top.back()), key_of(m))) sorted = false;
      p = json_skip_ws(t_, m.key_end);
      if (p >= n || d[p] != ':') return false;
      p = json_skip_ws(t_, p + 1);
      if (p >= n) return false;
      m.value_begin = p;
      m.value_end = verbatim_end(p);
      if (m.value_end != 0) {
        p = m.value_end;
      } else {
        general.p_ = p;
        m.value_begin = s_.values.size();
        if (!general.value(1)) return false;
        m.value_end = s_.values.size();
        m.in_values = true;
        p = general.p_;
      }
      bytes += (m.key_end - m.key_begin) + 1 + (m.value_end - m.value_begin) + 1;
      top.push_back(m);
      p = json_skip_ws(t_, p);
      if (p >= n) return false;
      if (d[p] == '}') break;
      if (d[p] != ',') return false;
      p = json_skip_ws(t_, p + 1);
    }
    p_ = p + 1;
    if (!sorted) {
      auto less = [&](const TopMember& a, const TopMember& b) {
        return key_less(key_of(a), key_of(b));
      };
      if (top.size() > 16) {
        std::sort(top.begin(), top.end(), less);
      } else {
        for (size_t i = 1; i < top.size(); ++i) {
          const TopMember m = top[i];
          size_t at = i;
          while (at > 0 && less(m, top[at - 1])) {
            top[at] = top[at - 1];
            --at;
          }
          top[at] = m;
        }
      }
      for (size_t i = 0; i + 1 < top.size(); ++i) {
        if (!less(top[i], top[i + 1])) return false;  // equal keys
      }
    }
    // Written with kCopySlack bytes to spare, so that a short piece is
    // copied as one 16-byte block wherever its source has 16 bytes to read.
    const size_t at = out_.size();
    out_.resize(at + bytes + kCopySlack);
    char* to = out_.data() + at;
    const char* values = s_.values.data();
    const char* values_end = values + s_.values.size();
    const char* text_end = d + n;
    *to++ = '{';
    for (const TopMember& m : top) {
      to = copy_piece(to, d + m.key_begin, m.key_end - m.key_begin, text_end);
      *to++ = ':';
      to = m.in_values ? copy_piece(to, values + m.value_begin, m.value_end - m.value_begin, values_end)
                       : copy_piece(to, d + m.value_begin, m.value_end - m.value_begin, text_end);
      *to++ = ',';
    }
    out_.resize(at + bytes);
    to[-1] = '}';
    return true;
  }

  // The first position from p holding a quote, a backslash, a control byte
  // or a byte above 0x7F; n when none.
  static size_t plain_run_end(const char* d, size_t n, size_t p) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    while (p + 16 <= n) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + p));
      // As signed bytes, those above 0x7F are negative: below 0x20 as well.
      const __m128i special = _mm_or_si128(
          _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
          _mm_cmplt_epi8(v, space));
      const unsigned mask = unsigned(_mm_movemask_epi8(special));
      if (mask) return p + size_t(__builtin_ctz(mask));
      p += 16;
    }
#endif
    while (p < n) {
      const auto c = static_cast<unsigned char>(d[p]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return p;
      ++p;
    }
    return n;
  }

  bool number() {
    const size_t from = p_;
    if (p_ < t_.size() && t_[p_] == '-') ++p_;
    const size_t digits = p_;
    while (p_ < t_.size() && t_[p_] >= '0' && t_[p_] <= '9') ++p_;
    const size_t int_len = p_ - digits;
    if (int_len == 0 || (int_len > 1 && t_[digits] == '0')) return false;
    bool is_float = false;
    if (p_ < t_.size() && t_[p_] == '.') {
      is_float = true;
      const size_t f = ++p_;
      while (p_ < t_.size() && t_[p_] >= '0' && t_[p_] <= '9') ++p_;
      if (p_ == f) return false;
    }
    if (p_ < t_.size() && (t_[p_] == 'e' || t_[p_] == 'E')) {
      is_float = true;
      ++p_;
      if (p_ < t_.size() && (t_[p_] == '+' || t_[p_] == '-')) ++p_;
      const size_t e = p_;
      while (p_ < t_.size() && t_[p_] >= '0' && t_[p_] <= '9') ++p_;
      if (p_ == e) return false;
    }
    const std::string_view num = t_.substr(from, p_ - from);
    if (is_float && shortest_float_end(t_.data(), t_.size(), digits, digits + int_len) == p_) {
      out_ += num;
      return true;
    }
    if (!is_float) {
      // An integer the parser keeps exactly, spelled as the dump spells it.
      if (int_len > 18 || num == "-0") return false;
      out_ += num;
      return true;
    }
    double d = 0;
    auto r = std::from_chars(num.data(), num.data() + num.size(), d);
    if (r.ec != std::errc() || r.ptr != num.data() + num.size() || !std::isfinite(d) ||
        (d == 0 && digits_nonzero(num))) {
      return false;
    }
    json_double_to(out_, d);
    return true;
  }

  // Whether a float's text holds a nonzero digit before its exponent (so
  // that a zero value read from it is an underflow).
  static bool digits_nonzero(std::string_view num) {
    for (char c : num) {
      if (c == 'e' || c == 'E') break;
      if (c >= '1' && c <= '9') return true;
    }
    return false;
  }

  bool array(size_t depth) {
    out_.push_back('[');
    p_ = json_skip_ws(t_, p_ + 1);
    if (p_ < t_.size() && t_[p_] == ']') {
      ++p_;
      out_.push_back(']');
      return true;
    }
    for (;;) {
      if (!value(depth)) return false;
      p_ = json_skip_ws(t_, p_);
      if (p_ >= t_.size()) return false;
      if (t_[p_] == ']') {
        ++p_;
        out_.push_back(']');
        return true;
      }
      if (t_[p_] != ',') return false;
      out_.push_back(',');
      p_ = json_skip_ws(t_, p_ + 1);
    }
  }

  bool object(size_t depth) {
    out_.push_back('{');
    const size_t start = out_.size();
    const size_t mark = s_.members.size();
    p_ = json_skip_ws(t_, p_ + 1);
    if (p_ < t_.size() && t_[p_] == '}') {
      ++p_;
      out_.push_back('}');
      return true;
    }
    bool sorted = true;
    for (;;) {
      if (p_ >= t_.size() || t_[p_] != '"') return false;
      const size_t begin = out_.size();
      if (!string(true)) return false;
      const std::string_view key(out_.data() + begin + 1, out_.size() - begin - 2);
      // Compared by the output's bytes, which a nested member may move:
      // kept as offsets until the object closes.
      if (s_.members.size() > mark) {
        const auto& prev = s_.members.back();
        const std::string_view pk(out_.data() + prev.begin + 1, prev.key_len);
        if (!key_less(pk, key)) sorted = false;
      }
      s_.members.push_back({begin, key.size(), 0});
      p_ = json_skip_ws(t_, p_);
      if (p_ >= t_.size() || t_[p_] != ':') return false;
      out_.push_back(':');
      p_ = json_skip_ws(t_, p_ + 1);
      if (!value(depth)) return false;
      s_.members[s_.members.size() - 1].end = out_.size();
      p_ = json_skip_ws(t_, p_);
      if (p_ >= t_.size()) return false;
      if (t_[p_] == '}') {
        ++p_;
        break;
      }
      if (t_[p_] != ',') return false;
      out_.push_back(',');
      p_ = json_skip_ws(t_, p_ + 1);
    }
    const bool ok = sorted || reorder(start, mark);
    s_.members.resize(mark);
    if (!ok) return false;
    out_.push_back('}');
    return true;
  }

  // Puts the members written from start in key order; false on a duplicate.
  bool reorder(size_t start, size_t mark) {
    auto first = s_.members.begin() + std::ptrdiff_t(mark);
    auto key_of = [&](const JsonCompactScratch::Member& m) {
      return std::string_view(out_.data() + m.begin + 1, m.key_len);
    };
    auto less = [&](const auto& a, const auto& b) { return key_less(key_of(a), key_of(b)); };
    // Insertion sort for the common small object, mostly in order already.
    if (s_.members.end() - first > 16) std::sort(first, s_.members.end(), less);
    for (auto it = first + 1; it < s_.members.end(); ++it) {
      const JsonCompactScratch::Member m = *it;
      auto at = it;
      while (at != first && less(m, *(at - 1))) {
        *at = *(at - 1);
        --at;
      }
      *at = m;
    }
    for (auto it = first; it + 1 < s_.members.end(); ++it) {
      if (!less(*it, *(it + 1))) return false;  // equal keys
    }
    // The members in their new order over the old bytes, from a copy: the
    // same bytes and commas, so the same length.
    s_.moved.assign(out_, start, std::string::npos);
    char* to = out_.data() + start;
    const char* moved = s_.moved.data();
    for (auto it = first; it != s_.members.end(); ++it) {
      if (it != first) *to++ = ',';
      const size_t len = it->end - it->begin;
      std::memcpy(to, moved + (it->begin - start), len);
      to += len;
    }
    return true;
  }
};

}  // namespace

bool json_compact_to(std::string_view text, std::string& out, JsonCompactScratch& scratch) {
  scratch.members.clear();
  return Compactor(text, out, scratch).run();
}

}  // namespace tolvane::util
