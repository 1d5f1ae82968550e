#include "util/json_scan.h"

#include <array>
#include <string>

#include "util/json.h"

namespace tolvane::inline util {

std::optional<size_t> json_skip_value(std::string_view t, size_t p) {
  if (p >= t.size()) return std::nullopt;
  char c = t[p];
  if (c == '"') return json_skip_string(t, p);
  if (c == '{' || c == '[') {
    size_t depth = 0;
    while (p < t.size()) {
      char d = t[p];
      if (d == '"') {
        auto e = json_skip_string(t, p);
        if (!e) return std::nullopt;
        p = *e;
        continue;
      }
      if (d == '{' || d == '[') {
        ++depth;
      } else if (d == '}' || d == ']') {
        if (depth == 0) return std::nullopt;
        if (--depth == 0) return p + 1;
      }
      ++p;
    }
    return std::nullopt;
  }
  // Scalar: number or word, up to a delimiter.
  static constexpr auto kEnds = [] {
    std::array<bool, 256> e{};
    for (unsigned char c : {',', '}', ']', ' ', '\n', '\r', '\t'}) e[c] = true;
    return e;
  }();
  size_t s = p;
  while (p < t.size() && !kEnds[static_cast<unsigned char>(t[p])]) ++p;
  if (p == s) return std::nullopt;
  return p;
}

bool json_unescape_key(std::string_view raw, std::string& out) {
  std::string quoted;
  quoted.reserve(raw.size() + 2);
  quoted.push_back('"');
  quoted.append(raw);
  quoted.push_back('"');
  auto r = Json::parse(quoted);
  if (!r.ok() || !r->is_string()) return false;
  out = r->str();
  return true;
}

std::optional<MemberSpan> json_find_top_member(std::string_view text, std::string_view key) {
  std::optional<MemberSpan> found;
  std::string decoded;
  json_for_each_top_member(text, [&](std::string_view k, const MemberSpan& s) {
    if (!json_key_has_escape(k)) {
      if (k == key) found = s;
    } else if (json_unescape_key(k, decoded) && decoded == key) {
      found = s;
    }
    return true;
  });
  return found;
}

std::optional<std::string_view> json_top_member_text(std::string_view text, std::string_view key) {
  auto s = json_find_top_member(text, key);
  if (!s) return std::nullopt;
  return text.substr(s->value_begin, s->value_end - s->value_begin);
}

}  // namespace tolvane::util
