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
    if (!value(0)) return false;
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

  // A string copied as it stands, quotes included. A key (key = true) keeps
  // to ASCII without escapes, so its bytes are its value. Runs of plain
  // bytes are skipped 16 at a time; the position is kept in a local, which
  // the writes to out_ cannot alias.
  bool string(bool key) {
    const char* d = t_.data();
    const size_t n = t_.size();
    const size_t from = p_;
    size_t p = from + 1;
    for (;;) {
      p = plain_run_end(d, n, p);
      if (p >= n) return false;
      const auto c = static_cast<unsigned char>(d[p]);
      if (c == '"') {
        p_ = ++p;
        out_.append(d + from, p - from);
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (key || p + 1 >= n) return false;
        switch (d[p + 1]) {
          case '"': case '\\': case 'b': case 'f': case 'n': case 'r': case 't': break;
          default: return false;
        }
        p += 2;
        continue;
      }
      // A byte above 0x7F.
      if (key) return false;
      const size_t len = utf8_seq_len(t_, p);
      if (len == 0) return false;
      p += len;
    }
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
