/*
 * Keeps one GiSTIndex per flattened string path of the stored documents, naming each string by its
 * dotted and bracketed path. rebuild_all gathers (node id, text) pairs per path from every stored
 * payload and replaces the whole map. After that, on_event only keeps the existing indexes current
 * and never adds a path. A write moves the node, through replace, only under the paths whose
 * string came, went or changed, and unparsable text falls back to leave and enter. The indexes are
 * cleared once no table declares gist any more.
 */
#include "core/gist_kind.h"

#include <algorithm>

#include "core/catalog.h"
#include "core/stored_docs.h"
#include "util/overload.h"

namespace tolvane::inline core {

namespace {

// Calls f(path, string) for each string under value, in array index and object member order. path
// is one shared buffer: each child appends its segment and is cut back to keep afterwards, so the
// caller's path is unchanged on return.
template <class F>
void walk_strings(const Json& value, std::string& path, F& f) {
  if (value.is_string()) {
    // A bare string with nothing above it is filed under "<root>"; an array at the top gives
    // "[0]", "[1]" with no prefix.
    if (path.empty()) {
      f(std::string_view("<root>"), std::string_view(value.str()));
    } else {
      f(std::string_view(path), std::string_view(value.str()));
    }
    return;
  }
  const size_t keep = path.size();
  if (value.is_array()) {
    const JsonArray& a = value.arr();
    for (size_t i = 0; i < a.size(); ++i) {
      path.push_back('[');
      path.append(std::to_string(i));
      path.push_back(']');
      walk_strings(a[i], path, f);
      path.resize(keep);
    }
  } else if (value.is_object()) {
    for (const auto& m : value.obj()) {
      // The dot goes in only below the top, so {"a":{"b":"x"}} gives "a.b" and a top-level member
      // its key alone.
      if (keep) path.push_back('.');
      path.append(m.first);
      walk_strings(m.second, path, f);
      path.resize(keep);
    }
  }
}

}  // namespace

void extract_string_fields(const Json& value, std::string_view prefix, StringFieldMap& out,
                           uint64_t id) {
  // The walk starts from a copy of prefix; each text is copied into out, since the walk passes
  // only views.
  std::string path(prefix);
  auto file = [&](std::string_view p, std::string_view text) {
    out[asv(p)].emplace_back(id, std::string(text));
  };
  walk_strings(value, path, file);
}

void for_each_string_field(const Json& value,
                           const std::function<void(std::string_view, std::string_view)>& f) {
  std::string path;
  walk_strings(value, path, f);
}

const GiSTIndex* GistKind::find(std::string_view path) const {
  auto it = indexes_.find(asv(path));
  return it == indexes_.end() ? nullptr : &it->second;
}

std::vector<std::string> GistKind::paths() const {
  std::vector<std::string> out;
  out.reserve(indexes_.size());
  for (const auto& [p, _] : indexes_) out.push_back(p);
  std::sort(out.begin(), out.end());
  return out;
}

void GistKind::rebuild_all(const StoredDocs& docs) {
  StringFieldMap fields;
  // A hash with no payload adds nothing. The map is swapped in whole, so a path no stored document
  // holds as a string loses its index.
  for (uint64_t id : docs.all_hashes()) {
    auto doc = docs.get_payload(id);
    if (doc) extract_string_fields(*doc, "", fields, id);
  }
  absl::flat_hash_map<std::string, GiSTIndex> built;
  built.reserve(fields.size());
  for (auto& [path, docs] : fields) built.emplace(path, GiSTIndex::build(docs, path));
  indexes_ = std::move(built);
}

void GistKind::leave(uint64_t id, std::string_view old_text) {
  auto doc = Json::parse(old_text);
  // Without the old paths there is no telling which indexes held the node, so every index drops
  // it.
  if (!doc.ok()) {
    for (auto& [_, index] : indexes_) index.remove(id);
    return;
  }
  auto drop = [&](std::string_view path, std::string_view) {
    if (auto it = indexes_.find(asv(path)); it != indexes_.end()) it->second.remove(id);
  };
  std::string path;
  walk_strings(*doc, path, drop);
}

void GistKind::enter(uint64_t id, std::string_view new_text) {
  auto doc = Json::parse(new_text);
  // Unparsable new text enters nothing. A path without an index is skipped, never created.
  if (!doc.ok()) return;
  auto add = [&](std::string_view path, std::string_view text) {
    if (auto it = indexes_.find(asv(path)); it != indexes_.end()) it->second.upsert(id, text);
  };
  std::string path;
  walk_strings(*doc, path, add);
}

namespace {

// The strings of a document at the paths `has` accepts, sorted by path; of
// a path named twice, the later string (as enter leaves it).
template <class Has>
std::vector<std::pair<std::string, std::string_view>> indexed_strings(const Json& doc, Has has) {
  std::vector<std::pair<std::string, std::string_view>> out;
  auto add = [&](std::string_view path, std::string_view text) {
    if (has(path)) out.emplace_back(std::string(path), text);
  };
  std::string path;
  walk_strings(doc, path, add);
  // The stable sort keeps walk order within a path, so each run's last entry is the later string;
  // {"a.b":"x","a":{"b":"y"}} gives "a.b" twice and keeps "y".
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  size_t kept = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    if (i + 1 < out.size() && out[i + 1].first == out[i].first) continue;
    if (kept != i) out[kept] = std::move(out[i]);
    ++kept;
  }
  out.resize(kept);
  return out;
}

}  // namespace

void GistKind::replace(uint64_t id, std::string_view old_text, std::string_view new_text) {
  auto before = Json::parse(old_text);
  auto after = Json::parse(new_text);
  if (!before.ok() || !after.ok()) {
    leave(id, old_text);
    enter(id, new_text);
    return;
  }
  // Only the paths whose string changed, came or went: a write that keeps
  // every string leaves the indexes alone.
  auto has = [&](std::string_view path) { return indexes_.contains(asv(path)); };
  const auto old_strings = indexed_strings(*before, has);
  const auto new_strings = indexed_strings(*after, has);
  // A merge of two path-sorted lists. Example: old [tag:x, title:a], new [title:b]: "tag" sorts
  // first and is only old, so its index drops the node; "title" is on both sides with another
  // string, so its index upserts "b".
  size_t i = 0, j = 0;
  while (i < old_strings.size() || j < new_strings.size()) {
    const bool old_first = j == new_strings.size() ||
                           (i < old_strings.size() && old_strings[i].first < new_strings[j].first);
    if (old_first) {
      // The find cannot miss: indexed_strings kept only paths that have an index.
      indexes_.find(asv(old_strings[i].first))->second.remove(id);
      ++i;
      continue;
    }
    const bool same_path = i < old_strings.size() && old_strings[i].first == new_strings[j].first;
    if (!same_path || old_strings[i].second != new_strings[j].second) {
      // A path only in the new document, or one whose string differs; an unchanged string is left
      // alone.
      indexes_.find(asv(new_strings[j].first))->second.upsert(id, new_strings[j].second);
    }
    if (same_path) ++i;
    ++j;
  }
}

bool GistKind::declared(const StoredDocs& docs) {
  return docs.catalog().declares_any(&IndexHint::gist);
}

void GistKind::prefetch_removal(uint64_t id) const {
  // More would only evict the lines asked for first.
  constexpr size_t kMostPaths = 4;
  // At most kMostPaths indexes are prefetched, the first ones in the map's iteration order.
  size_t n = 0;
  for (const auto& [path, index] : indexes_) {
    if (n++ == kMostPaths) break;
    index.prefetch(id);
  }
}

void GistKind::on_event(const StoredDocs& docs, const IndexEvent& event, std::vector<std::string>&) {
  // No index exists, so nothing needs upkeep and no schema change can need a clear.
  if (indexes_.empty()) return;
  auto refile = [&](uint64_t id, std::optional<std::string_view> old_text,
                    std::string_view new_text) {
    if (old_text && *old_text == new_text) return;
    // No old text: a new node (the write path reads the old text of an
    // existing one while any path index exists).
    if (old_text) {
      replace(id, *old_text, new_text);
    } else {
      enter(id, new_text);
    }
  };
  std::visit(Overload{[&](const NodeUpserted& e) { refile(e.id, e.old_text, e.new_text); },
                      [&](const NodeRemoved& e) {
                        if (e.old_text) {
                          leave(e.id, *e.old_text);
                        } else {
                          // Old text unknown: every index drops the node, as leave does for
                          // unparsable text.
                          for (auto& [_, index] : indexes_) index.remove(e.id);
                        }
                      },
                      [&](const RecordRewritten& e) { refile(e.id, e.old_text, e.new_text); },
                      [&](const SchemaChanged& e) {
                        // The path indexes serve every gist declaration at
                        // once: they go with the last one.
                        const bool removed =
                            e.kind == SchemaChangeKind::TableDropped ||
                            (e.kind == SchemaChangeKind::DeclarationRemoved &&
                             (!e.method || *e.method == IndexMethod::Gist));
                        if (removed && !declared(docs)) indexes_.clear();
                      },
                      [&](const VectorPut&) {}, [&](const VectorRemoved&) {}},
             event);
}

}  // namespace tolvane::core
