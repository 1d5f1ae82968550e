#include "util/json_prune.h"

#include <algorithm>

#include "util/json_scan.h"
#include "util/utf8.h"

namespace tolvane::inline util {

void MemberTree::add(std::span<const std::string> path) {
  MemberTree* node = this;
  for (const std::string& name : path) {
    if (node->whole) return;
    auto& b = node->below;
    auto it = std::lower_bound(b.begin(), b.end(), name,
                               [](const auto& e, const std::string& n) { return e.first < n; });
    if (it == b.end() || it->first != name) it = b.insert(it, {name, MemberTree{}});
    node = &it->second;
  }
  node->whole = true;
  node->below.clear();
}

namespace {

Result<Json> parse_pruned(std::string_view text, const MemberTree& tree, JsonParseScratch& scratch) {
  const size_t p = json_skip_ws(text, 0);
  if (!tree.pruned() || p >= text.size() || text[p] != '{') return Json::parse(text, scratch);
  JsonObject members;
  members.reserve(tree.below.size());
  for (const auto& [name, sub] : tree.below) {
    auto span = json_find_top_member(text, name);
    if (!span) continue;
    auto v = parse_pruned(text.substr(span->value_begin, span->value_end - span->value_begin),
                          sub, scratch);
    if (!v.ok()) return v;
    members.emplace_back(name, std::move(v).value());
  }
  return Json::object(std::move(members));
}

}  // namespace

Result<Json> json_parse_pruned(std::string_view text, const MemberTree& tree,
                               JsonParseScratch& scratch) {
  if (!tree.pruned()) return Json::parse(text, scratch);
  // The member scanner does not check the parts it skips for what the parser
  // would reject (control bytes, invalid UTF-8): a value holding any control
  // byte, or bytes outside ASCII that are not UTF-8, is parsed whole.
  bool ascii = true;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20) return Json::parse(text, scratch);
    ascii = ascii && u < 0x80;
  }
  if (!ascii && !is_valid_utf8(text)) return Json::parse(text, scratch);
  return parse_pruned(text, tree, scratch);
}

}  // namespace tolvane::util
