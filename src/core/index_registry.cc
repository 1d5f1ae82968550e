#include "core/index_registry.h"

#include <algorithm>
#include <tuple>

namespace tolvane::inline core {

IndexRegistry::IndexRegistry() {
  auto btree = std::make_unique<BTreeKind>();
  btree_ = btree.get();
  kinds_.push_back(std::move(btree));
  auto gin = std::make_unique<GinKind>();
  gin_ = gin.get();
  kinds_.push_back(std::move(gin));
  auto gist = std::make_unique<GistKind>();
  gist_ = gist.get();
  kinds_.push_back(std::move(gist));
  auto spatial = std::make_unique<SpatialKind>();
  spatial_ = spatial.get();
  kinds_.push_back(std::move(spatial));
}

Status IndexRegistry::check_declaration(const CoreDB& db, IndexMethod m, std::string_view table,
                                        std::span<const std::string> fields) const {
  const IndexKind* k = kind(m);
  return k ? k->check_declaration(db, table, fields) : Status{};
}

void IndexRegistry::add_kind(std::unique_ptr<IndexKind> kind) { kinds_.push_back(std::move(kind)); }

IndexKind* IndexRegistry::kind(IndexMethod m) const {
  for (const auto& k : kinds_) {
    if (k->method() == m) return k.get();
  }
  return nullptr;
}

void IndexRegistry::notify(const CoreDB& db, const IndexEvent& event, bool deferred) {
  for (size_t i = 0; i < kinds_.size(); ++i) {
    IndexKind* k = kinds_[i].get();
    touched_.clear();
    k->on_event(db, event, touched_);
    if (touched_.empty() || !k->rebuild_upkeep()) continue;
    for (std::string& name : touched_) {
      if (deferred) {
        dirty_.emplace(i, std::move(name));
      } else {
        k->rebuild(db, name);
      }
    }
  }
}

bool IndexRegistry::needs_old_text(std::string_view collection) const {
  for (const auto& k : kinds_) {
    if (k->needs_old_text(collection)) return true;
  }
  return false;
}

std::vector<std::pair<IndexMethod, std::string>> IndexRegistry::pending() const {
  std::vector<std::pair<IndexMethod, std::string>> out;
  out.reserve(dirty_.size());
  for (const auto& [i, name] : dirty_) out.emplace_back(kinds_[i]->method(), name);
  std::sort(out.begin(), out.end());
  return out;
}

void IndexRegistry::flush(const CoreDB& db) {
  if (dirty_.empty()) return;
  std::vector<std::pair<size_t, std::string>> work(dirty_.begin(), dirty_.end());
  dirty_.clear();
  // By rank, then by method and name, so that the order is fixed.
  auto order = [&](const auto& e) {
    const IndexKind& k = *kinds_[e.first];
    return std::make_tuple(k.flush_rank(), k.method(), std::string_view(e.second), e.first);
  };
  std::sort(work.begin(), work.end(),
            [&](const auto& a, const auto& b) { return order(a) < order(b); });
  for (const auto& [i, name] : work) kinds_[i]->rebuild(db, name);
}

bool IndexRegistry::rebuild(const CoreDB& db, IndexMethod m, std::string_view index) {
  IndexKind* k = kind(m);
  if (!k) return false;
  k->rebuild(db, index);
  return true;
}

void IndexRegistry::rebuild_declared(const CoreDB& db) {
  for (const auto& k : kinds_) k->rebuild_declared(db);
}

// ---- candidate-index lookups. The GIN, GiST and grid kinds hold their
// indexes, but the query engine does not confirm index candidates yet: each
// lookup says "no index" and the engine scans, with the same answers.

std::optional<std::vector<uint64_t>> IndexRegistry::gin_ilike(const CoreDB&, std::string_view,
                                                              std::string_view,
                                                              std::optional<uint64_t>) const {
  return std::nullopt;
}

std::optional<std::vector<uint64_t>> IndexRegistry::gist_candidates(
    const CoreDB&, std::string_view, std::string_view, std::optional<uint64_t>) const {
  return std::nullopt;
}

std::vector<uint64_t> IndexRegistry::gist_verify(const CoreDB&, std::string_view,
                                                 std::span<const uint64_t>, std::string_view,
                                                 std::optional<uint64_t>) const {
  return {};
}

bool IndexRegistry::has_spatial_grid() const { return false; }

std::vector<uint64_t> IndexRegistry::grid_bbox(double, double, double, double) const { return {}; }

std::vector<uint64_t> IndexRegistry::grid_point(double, double) const { return {}; }

std::optional<SpatialMeta> IndexRegistry::grid_meta(uint64_t) const { return std::nullopt; }

std::optional<std::vector<uint64_t>> IndexRegistry::hnsw_search(std::string_view,
                                                                std::span<const float>, uint64_t,
                                                                uint64_t) const {
  return std::nullopt;
}

std::optional<std::vector<std::pair<uint64_t, double>>> IndexRegistry::bm25_search(
    std::string_view, std::string_view, uint64_t) const {
  return std::nullopt;
}

std::optional<std::vector<uint64_t>> IndexRegistry::search_ids(std::string_view,
                                                               std::string_view) const {
  return std::nullopt;
}

std::optional<double> IndexRegistry::search_score(uint64_t, std::string_view) const {
  return std::nullopt;
}

}  // namespace tolvane::core
