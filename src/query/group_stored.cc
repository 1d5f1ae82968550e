// Grouping read from stored record text.
#include "query/group_stored.h"

#include <algorithm>

#include "query/result_set_rows.h"
#include "scalar/raw_test.h"

namespace tolvane::inline query {

namespace {

// The place of name in the sorted names; none when absent.
std::optional<size_t> slot_of(const std::vector<std::string>& names, std::string_view name) {
  auto at = std::lower_bound(names.begin(), names.end(), name);
  if (at == names.end() || *at != name) return std::nullopt;
  return size_t(at - names.begin());
}

// Whether a value text is a string whose bytes are its value and its
// compact form: no escape, no control byte.
bool plain_string(std::string_view t) {
  if (t.size() < 2 || t.front() != '"' || t.back() != '"') return false;
  for (size_t i = 1; i + 1 < t.size(); ++i) {
    const auto c = static_cast<unsigned char>(t[i]);
    if (c < 0x20 || c == '\\' || c == '"') return false;
  }
  return true;
}

// Appends the group key of a value text (none: missing) as append_group_key
// gives it for the parsed value, read as text when as_text; false when only
// the parsed value can say.
bool append_text_key(std::string& key, std::optional<std::string_view> text, bool as_text) {
  if (!text || *text == "null") {
    key += "null";
    return true;
  }
  const std::string_view t = *text;
  if (t.empty()) return false;
  if (t.front() == '"') {
    if (!plain_string(t)) return false;
    key.append(t);
    return true;
  }
  if (as_text) return false;  // read as text, a number or word becomes a string
  if (t == "true" || t == "false") {
    key.append(t);
    return true;
  }
  // An integer is its own canonical form, but for -0 (which is 0).
  if (t == "-0") return false;
  auto n = scalar::raw_number(t);
  if (!n || n->form == ExactNumber::Form::Double) return false;
  key.append(t);
  return true;
}

}  // namespace

StoredGroupReader::StoredGroupReader(const RowMembers& members,
                                     const std::vector<scalar::FieldExpr>& keys,
                                     const std::vector<const Item*>& aggs)
    : members_(members), aggs_(aggs) {
  usable_ = !members.whole;
  for (const scalar::FieldExpr& k : keys) {
    Key key;
    auto walk = k.walk(key.as_text);
    auto slot = walk ? slot_of(members.names, walk->front()) : std::nullopt;
    if (!slot) {
      usable_ = false;
      break;
    }
    key.slot = *slot;
    key.below = walk->subspan(1);
    keys_.push_back(key);
  }
  for (size_t i = 0; i < aggs.size() && usable_; ++i) {
    if (!aggs[i]) continue;
    Agg a{i, std::nullopt};
    if (const std::string_view member = agg_member(*aggs[i]); member != "*") {
      a.slot = slot_of(members.names, member);
      if (!a.slot) usable_ = false;
    }
    agg_slots_.push_back(a);
  }
  added_.resize(agg_slots_.size());
}

bool StoredGroupReader::read(std::string_view bytes, std::string& key) {
  if (!usable_ || bytes.empty() || bytes.front() != '{') return false;
  const auto& names = members_.names;
  spans_.resize(names.size());
  if (!json_locate_members(bytes, names, spans_, scratch_)) return false;
  auto member_text = [&](size_t slot) -> std::optional<std::string_view> {
    const auto& s = spans_[slot];
    if (!s) return std::nullopt;
    return bytes.substr(s->value_begin, s->value_end - s->value_begin);
  };
  key.clear();
  for (size_t k = 0; k < keys_.size(); ++k) {
    const Key& kk = keys_[k];
    std::optional<std::string_view> text = member_text(kk.slot);
    if (text && !kk.below.empty()) {
      std::optional<std::string_view> reached;
      if (!json_walk_text(*text, kk.below, reached)) return false;
      text = reached;
    }
    if (k) key.push_back('\0');
    if (!append_text_key(key, text, kk.as_text)) return false;
  }
  for (size_t i = 0; i < agg_slots_.size(); ++i) {
    const Agg& a = agg_slots_[i];
    auto& [added, number] = added_[i];
    added = Added::Nothing;
    if (!a.slot) continue;
    const std::optional<std::string_view> text = member_text(*a.slot);
    if (!text || *text == "null") continue;
    // COUNTD keys its values in the value order: the parsed value gives it.
    if (aggs_[a.pos]->agg == AggKind::CountDistinct || text->empty()) return false;
    const char c = text->front();
    if (c == '-' || (c >= '0' && c <= '9')) {
      auto n = scalar::raw_number(*text);
      if (!n) return false;
      added = Added::Number;
      number = *n;
    } else if (c == '"' || c == '{' || c == '[' || *text == "true" || *text == "false") {
      added = Added::Other;
    } else {
      return false;
    }
  }
  return true;
}

void StoredGroupReader::push(std::vector<std::optional<scalar::AggAccum>>& accs) const {
  for (size_t i = 0; i < agg_slots_.size(); ++i) {
    const size_t pos = agg_slots_[i].pos;
    auto& acc = accs[pos];
    if (!acc) acc = agg_accum(*aggs_[pos]);
    // As AggAccum::push counts a row and adds its member.
    ++acc->rows;
    switch (added_[i].first) {
      case Added::Nothing: break;
      case Added::Number: acc->push_number(added_[i].second); break;
      case Added::Other: ++acc->present; break;
    }
  }
}

}  // namespace tolvane::query
