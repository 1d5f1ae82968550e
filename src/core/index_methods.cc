#include "core/index_methods.h"

#include <iterator>

#include "core/core_db.h"

namespace tolvane::inline core {

namespace {

void build_btrees(CoreDB& db, std::string_view table, std::span<const std::string> fields) {
  for (const std::string& f : fields) db.build_field_index(table, f);
}

void build_gins(CoreDB& db, std::string_view, std::span<const std::string> fields) {
  for (const std::string& f : fields) db.build_gin_index(f);
}

void build_gists(CoreDB& db, std::string_view, std::span<const std::string>) {
  db.rebuild_text_indexes();
}

void build_grid(CoreDB& db, std::string_view, std::span<const std::string>) {
  db.rebuild_spatial_grid();
}

void build_bm25s(CoreDB& db, std::string_view, std::span<const std::string> fields) {
  for (const std::string& f : fields) db.build_bm25_index(f);
}

void build_search(CoreDB& db, std::string_view table, std::span<const std::string> fields) {
  db.build_search_index(table, fields);
}

// A field without vectors stays declared without a graph; its first vector
// builds one.
void build_hnsws(CoreDB& db, std::string_view, std::span<const std::string> fields) {
  for (const std::string& f : fields) (void)db.build_hnsw_index(f, 16, 200);
}

constexpr IndexMethodFacts kFacts[] = {
    {IndexMethod::Btree, &IndexHint::range, build_btrees, true, DropEffect::DropBtree, "btree", 1},
    {IndexMethod::Hash, &IndexHint::hash, build_btrees, true, DropEffect::DropBtree, "btree", 1},
    {IndexMethod::Gin, &IndexHint::fulltext, build_gins, false, DropEffect::NarrowGin, "gin", 2},
    {IndexMethod::Gist, &IndexHint::gist, build_gists, false, DropEffect::NarrowGist, "", 0},
    {IndexMethod::Bm25, &IndexHint::bm25, build_bm25s, false, DropEffect::NarrowBm25, "bm25", 1},
    {IndexMethod::Spatial, &IndexHint::spatial, build_grid, false, DropEffect::KeepGrid, "", 0},
    {IndexMethod::Hnsw, &IndexHint::vector, build_hnsws, false, DropEffect::NarrowHnsw, "", 0},
    {IndexMethod::Search, nullptr, build_search, false, DropEffect::RebuildTable, "", 0},
};

constexpr bool facts_in_method_order() {
  for (size_t i = 0; i < std::size(kFacts); ++i) {
    if (static_cast<size_t>(kFacts[i].method) != i) return false;
  }
  return std::size(kFacts) == std::size(kAllIndexMethods);
}
static_assert(facts_in_method_order());

}  // namespace

const IndexMethodFacts& index_method_facts(IndexMethod m) { return kFacts[static_cast<size_t>(m)]; }

}  // namespace tolvane::core
