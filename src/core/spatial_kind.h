// The spatial-grid kind: the database's one SpatialGrid over the nodes'
// SpatialMeta, absent until it is built (by a spatial declaration, or by the
// open of a directory database). Once built, every write keeps it current at
// once: an upserted or rewritten node is refiled under its new SpatialMeta
// (or taken out when it has none), a removed node is taken out. A grid
// that a build replaces is freed a piece per later write, so that no write
// (the build's own, or the next ones, whose allocations would otherwise
// work off every small block it held) waits for all of it.
#pragma once
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/index_kind.h"
#include "geo/spatial_grid.h"
#include "util/paced_release.h"

namespace tolvane::inline core {

class SpatialKind final : public IndexKind {
 public:
  static constexpr IndexMethod kMethod = IndexMethod::Spatial;
  IndexMethod method() const override { return kMethod; }
  void on_event(const StoredDocs& docs, const IndexEvent& event,
                std::vector<std::string>& touched) override;
  bool needs_old_text(std::string_view) const override { return false; }
  void prefetch_removal(uint64_t id) const override {
    if (grid_) grid_->prefetch(id);
  }
  void rebuild(const StoredDocs& docs, std::string_view) override { build(docs); }
  // The one grid, whatever the declaration; a removed declaration leaves it.
  void build_declared(const StoredDocs& docs, std::string_view,
                      std::span<const std::string>) override {
    build(docs);
  }

  // Builds the grid over every node with spatial data, replacing any grid.
  void build(const StoredDocs& docs);
  const SpatialGrid* grid() const { return grid_ ? &*grid_ : nullptr; }
  // Whether a replaced grid is still being freed.
  bool releasing() const { return !retired_.empty(); }

  // Bytes of a replaced grid freed per write.
  static constexpr size_t kReleaseBytesPerWrite = size_t(64) << 10;

 private:
  std::optional<SpatialGrid> grid_;
  PacedRelease retired_;  // grids a build replaced, being freed
};

}  // namespace tolvane::core
