/*
 * Splices new values into the top-level members of an object's text. The main function first folds
 * repeated names, keeping each name's first position and last value. It then walks the members
 * once, recording each wanted name's last value span and the closing brace. Finally it copies the
 * text with those spans replaced in text order and appends missing fields before the brace. More
 * than kMaxFields fields are applied group by group, each group's output feeding the next, and the
 * two wrappers only call it.
 */
#include "util/json_splice.h"

#include <algorithm>

#include "util/json.h"
#include "util/json_scan.h"

namespace tolvane::inline util {

namespace {

// Bounds the fixed-size arrays of one pass; larger requests are split into groups of this many.
constexpr size_t kMaxFields = 16;

// One past the closing quote of the string opening at p; npos when unterminated.
size_t string_end(std::string_view t, size_t p) {
  // A backslash skips the byte after it, so an escaped quote never ends the string.
  for (++p; p < t.size(); ++p) {
    if (t[p] == '\\') {
      ++p;
    } else if (t[p] == '"') {
      return p + 1;
    }
  }
  return std::string_view::npos;
}

bool key_matches(std::string_view raw_key, std::string_view want, std::string& scratch) {
  // Keys without a backslash compare raw; only escaped ones are decoded into scratch.
  if (raw_key.find('\\') == std::string_view::npos) return raw_key == want;
  return json_unescape_key(raw_key, scratch) && scratch == want;
}

struct Replacement {
  size_t begin;
  size_t end;
  std::string_view value;
};

}  // namespace

bool splice_json_fields_to(std::string_view raw, std::span<const SpliceField> given,
                           std::string& out) {
  if (given.size() > kMaxFields) {
    // Rare: apply in groups.
    std::string cur(raw);
    for (size_t i = 0; i < given.size(); i += kMaxFields) {
      if (!splice_json_fields_to(cur, given.subspan(i, std::min(kMaxFields, given.size() - i)),
                                 out)) {
        return false;
      }
      // cur must own a copy because the next call clears out before it reads raw.
      cur = out;
    }
    return true;
  }
  // A name given twice is set once, where it first appears, to its last value:
  // the same text that applying the splices one after another gives.
  SpliceField fields[kMaxFields];
  size_t nf = 0;
  for (const auto& f : given) {
    // Linear search is enough for at most 16 names; for example a=1, b=2, a=3 leaves a=3 in slot 0
    // and b=2 in slot 1.
    size_t j = 0;
    while (j < nf && fields[j].key != f.key) ++j;
    if (j < nf) {
      fields[j].value = f.value;
    } else {
      fields[nf++] = f;
    }
  }

  // One pass over the top-level members (the scanner's rules: string- and
  // depth-aware, white space allowed around the colon): the last span of each
  // wanted name, then the closing brace.
  size_t found_begin[kMaxFields], found_end[kMaxFields];
  bool found[kMaxFields] = {};
  std::string scratch;
  size_t p = json_skip_ws(raw, 0);
  if (p >= raw.size() || raw[p] != '{') return false;
  p = json_skip_ws(raw, p + 1);
  bool any_member = false;
  if (p < raw.size() && raw[p] != '}') {
    for (;;) {
      if (p >= raw.size() || raw[p] != '"') return false;
      size_t ke = string_end(raw, p);
      if (ke == std::string_view::npos) return false;
      std::string_view key = raw.substr(p + 1, ke - p - 2);
      p = json_skip_ws(raw, ke);
      if (p >= raw.size() || raw[p] != ':') return false;
      p = json_skip_ws(raw, p + 1);
      auto ve = json_skip_value(raw, p);
      if (!ve) return false;
      // A later member with the same name overwrites the earlier span, so the last one wins.
      for (size_t i = 0; i < nf; ++i) {
        if (key_matches(key, fields[i].key, scratch)) {
          found[i] = true;
          found_begin[i] = p;
          found_end[i] = *ve;
        }
      }
      any_member = true;
      p = json_skip_ws(raw, *ve);
      if (p >= raw.size()) return false;
      if (raw[p] == '}') break;
      if (raw[p] != ',') return false;
      p = json_skip_ws(raw, p + 1);
    }
  }
  if (p >= raw.size() || raw[p] != '}') return false;
  const size_t close = p;

  Replacement repl[kMaxFields];
  size_t nr = 0;
  size_t grow = 0;
  for (size_t i = 0; i < nf; ++i) {
    if (found[i]) repl[nr++] = {found_begin[i], found_end[i], fields[i].value};
    // The 4 covers the quotes, colon and comma of an appended member; this is only a reserve hint,
    // since an escaped key may need more.
    grow += fields[i].key.size() + fields[i].value.size() + 4;
  }
  // The found spans belong to distinct members, so they never overlap, and sorting them lets a
  // single forward copy replace them all.
  std::sort(repl, repl + nr,
            [](const Replacement& a, const Replacement& b) { return a.begin < b.begin; });

  out.clear();
  out.reserve(raw.size() + grow);
  size_t pos = 0;
  for (size_t r = 0; r < nr; ++r) {
    out.append(raw.substr(pos, repl[r].begin - pos));
    out.append(repl[r].value);
    pos = repl[r].end;
  }
  out.append(raw.substr(pos, close - pos));
  // Decides the comma: for example, "{}" with a and b gives {"a":1,"b":2}.
  bool empty = !any_member;
  for (size_t i = 0; i < nf; ++i) {
    if (found[i]) continue;
    if (!empty) out.push_back(',');
    json_escape_to(out, fields[i].key);
    out.push_back(':');
    out.append(fields[i].value);
    empty = false;
  }
  // Keeps the closing brace and everything after it.
  out.append(raw.substr(close));
  return true;
}

std::optional<std::string> splice_json_fields(std::string_view raw,
                                              const std::vector<SpliceField>& fields) {
  std::string out;
  if (!splice_json_fields_to(raw, fields, out)) return std::nullopt;
  return out;
}

std::optional<std::string> splice_json_field(std::string_view raw, std::string_view key,
                                             std::string_view value) {
  SpliceField f{key, value};
  std::string out;
  if (!splice_json_fields_to(raw, std::span<const SpliceField>(&f, 1), out)) return std::nullopt;
  return out;
}

}  // namespace tolvane::util
