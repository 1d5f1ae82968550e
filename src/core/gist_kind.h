// The GiST kind: one GiSTIndex per flattened string path ("title",
// "a.b[0]", "items[2].name", "<root>"), built over every node by a gist
// declaration and kept in memory only (no image: built again at open while
// a gist declaration stands). The indexes go when the last gist declaration
// of any table does.
//
// Every write path keeps the existing path indexes current: the node leaves
// the path indexes of its old document and enters those of its new one that
// exist, touching only the paths whose string changed. A path without an
// index stays without one.
#pragma once
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "core/index_kind.h"
#include "text_index/gist.h"
#include "util/json.h"

namespace tolvane::inline core {

// Path -> (node id, text) pairs, as GistKind::rebuild_all gathers them.
using StringFieldMap =
    absl::flat_hash_map<std::string, std::vector<std::pair<uint64_t, std::string>>>;

// Files every string of `value` under its path: a string under `prefix`
// ("<root>" when empty); array elements under "{prefix}[{i}]"; object
// members, in key order, under "{prefix}.{key}" (the key alone at the top).
// Null, booleans and numbers give nothing.
void extract_string_fields(const Json& value, std::string_view prefix, StringFieldMap& out,
                           uint64_t id);
// The same walk, calling f(path, text) for each string.
void for_each_string_field(const Json& value,
                           const std::function<void(std::string_view, std::string_view)>& f);

class GistKind final : public IndexKind {
 public:
  static constexpr IndexMethod kMethod = IndexMethod::Gist;
  IndexMethod method() const override { return kMethod; }
  void on_event(const StoredDocs& docs, const IndexEvent& event,
                std::vector<std::string>& touched) override;
  bool needs_old_text(std::string_view) const override { return !indexes_.empty(); }
  // The slot entries of the first few path indexes: a document's strings
  // are usually under a handful of paths.
  void prefetch_removal(uint64_t id) const override;
  // Every path index is built again (a gist declaration names no path).
  void rebuild(const StoredDocs& docs, std::string_view) override { rebuild_all(docs); }
  void build_declared(const StoredDocs& docs, std::string_view,
                      std::span<const std::string>) override {
    rebuild_all(docs);
  }
  // The path indexes serve every gist declaration at once: they go with
  // the last one.
  void declaration_removed(const StoredDocs& docs, std::string_view, IndexMethod,
                           std::string_view) override {
    if (!declared(docs)) indexes_.clear();
  }

  // Replaces every path index with those of the stored nodes' string paths.
  void rebuild_all(const StoredDocs& docs);
  const GiSTIndex* find(std::string_view path) const;
  size_t size() const { return indexes_.size(); }
  // The paths that have an index, sorted.
  std::vector<std::string> paths() const;
  // Whether some table schema declares a gist index.
  static bool declared(const StoredDocs& docs);

 private:
  // The node leaves the indexes of the old document's paths.
  void leave(uint64_t id, std::string_view old_text);
  void enter(uint64_t id, std::string_view new_text);
  // The node's document changed from old_text to new_text: the indexes of
  // the paths whose string changed, came or went follow.
  void replace(uint64_t id, std::string_view old_text, std::string_view new_text);

  absl::flat_hash_map<std::string, GiSTIndex> indexes_;
};

}  // namespace tolvane::core
