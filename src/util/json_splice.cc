#include "util/json_splice.h"

#include <algorithm>

#include "util/json.h"
#include "util/json_scan.h"

namespace tolvane {

namespace {

bool key_matches(std::string_view raw_key, std::string_view want, std::string& scratch) {
  if (raw_key.find('\\') == std::string_view::npos) return raw_key == want;
  return json_unescape_key(raw_key, scratch) && scratch == want;
}

struct Replacement {
  size_t begin;
  size_t end;
  std::string_view value;
};

}  // namespace

std::optional<std::string> splice_json_fields(std::string_view raw,
                                              const std::vector<SpliceField>& given) {
  // A name given twice is set once, where it first appears, to its last value:
  // the same text that applying the splices one after another gives.
  std::vector<SpliceField> fields;
  fields.reserve(given.size());
  for (const auto& f : given) {
    auto same = std::find_if(fields.begin(), fields.end(),
                             [&](const SpliceField& g) { return g.key == f.key; });
    if (same != fields.end()) {
      same->value = f.value;
    } else {
      fields.push_back(f);
    }
  }

  // One pass over the top-level members: the last span of each wanted name,
  // and the end of the last member (to find the closing brace).
  std::vector<std::optional<MemberSpan>> found(fields.size());
  std::string scratch;
  size_t last_value_end = 0;
  bool any_member = false;
  bool ok = json_for_each_top_member(raw, [&](std::string_view key, const MemberSpan& span) {
    any_member = true;
    last_value_end = span.value_end;
    for (size_t i = 0; i < fields.size(); ++i) {
      if (key_matches(key, fields[i].key, scratch)) found[i] = span;
    }
    return true;
  });
  if (!ok) return std::nullopt;

  size_t close;
  if (any_member) {
    close = json_skip_ws(raw, last_value_end);
  } else {
    close = json_skip_ws(raw, json_skip_ws(raw, 0) + 1);
  }
  if (close >= raw.size() || raw[close] != '}') return std::nullopt;

  std::vector<Replacement> repl;
  std::string appended;
  bool empty = !any_member;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (found[i]) {
      repl.push_back({found[i]->value_begin, found[i]->value_end, fields[i].value});
      continue;
    }
    if (!empty) appended.push_back(',');
    json_escape_to(appended, fields[i].key);
    appended.push_back(':');
    appended.append(fields[i].value);
    empty = false;
  }
  std::sort(repl.begin(), repl.end(),
            [](const Replacement& a, const Replacement& b) { return a.begin < b.begin; });

  std::string out;
  size_t grow = appended.size();
  for (const auto& r : repl) grow += r.value.size();
  out.reserve(raw.size() + grow);
  size_t pos = 0;
  for (const auto& r : repl) {
    out.append(raw.substr(pos, r.begin - pos));
    out.append(r.value);
    pos = r.end;
  }
  out.append(raw.substr(pos, close - pos));
  out.append(appended);
  out.append(raw.substr(close));
  return out;
}

std::optional<std::string> splice_json_field(std::string_view raw, std::string_view key,
                                             std::string_view value) {
  return splice_json_fields(raw, {SpliceField{key, value}});
}

}  // namespace tolvane
