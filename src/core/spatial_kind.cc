/*
 * Builds the one spatial grid from the nodes that hold spatial data and keeps it current on each
 * index event, refiling or removing nodes; a grid replaced by a rebuild is handed to the paced
 * releaser and freed in steps on later events.
 */
#include "core/spatial_kind.h"

#include "core/catalog.h"
#include "core/stored_docs.h"
#include "util/overload.h"

namespace tolvane::inline core {

void SpatialKind::build(const StoredDocs& docs) {
  std::vector<SpatialGrid::Item> items;
  docs.for_each_spatial_node([&](uint64_t id, const NodeData& nd) {
    if (nd.spatial) items.emplace_back(id, *nd.spatial);
  });
  // The old grid goes to the releaser instead of being destroyed here, so this build does not pay
  // to free it.
  if (grid_) grid_->retire(retired_);
  grid_ = SpatialGrid::build(items);
}

void SpatialKind::on_event(const StoredDocs& docs, const IndexEvent& event, std::vector<std::string>&) {
  // This runs before the grid check, so retired grids keep being freed on every event.
  if (!retired_.empty()) retired_.step(kReleaseBytesPerWrite);
  if (!grid_) return;
  // The node map holds the node's new SpatialMeta when the event arrives.
  auto refile = [&](uint64_t id, const NodeData* nd) {
    // A rewrite passes no entry, so it is looked up; a missing node or one without spatial data
    // leaves the grid.
    if (!nd) nd = docs.node_data(id);
    if (nd && nd->spatial) {
      grid_->insert(id, *nd->spatial);
    } else {
      grid_->remove(id);
    }
  };
  std::visit(Overload{[&](const NodeUpserted& e) { refile(e.id, e.node); },
                      [&](const NodeRemoved& e) { grid_->remove(e.id); },
                      [&](const RecordRewritten& e) { refile(e.id, nullptr); },
                      [&](const SchemaChanged&) {}, [&](const VectorPut&) {},
                      [&](const VectorRemoved&) {}},
             event);
}

}  // namespace tolvane::core
