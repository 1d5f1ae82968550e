/*
 * Holds one HnswGraph per vector field, built over the field's VectorStore, with the (m,
 * ef_construction) recorded per field and the ids of deferred puts awaiting a flush. on_event does
 * nothing while the log replays. Otherwise a put inserts the node, or builds a graph over the
 * whole store for a declared field without one, and removals take the node out. Under deferred
 * upkeep a put only appends to pending_ and names the field in touched; rebuild later drains that
 * list by insertions or a full build. Schema changes narrow or drop graphs whose field no table
 * declares.
 */
#include "core/hnsw_kind.h"

#include <algorithm>

#include "core/catalog.h"
#include "core/stored_docs.h"
#include "storage/vecstore.h"
#include "util/overload.h"

namespace tolvane::inline core {

bool HnswKind::declared(const StoredDocs& docs, std::string_view field) {
  return docs.catalog().declares(&IndexHint::vector, field);
}

void HnswKind::build(std::string_view field, const VectorSource& source, HnswParams params) {
  graphs_.insert_or_assign(std::string(field),
                           HnswGraph::build(source, params.first, params.second));
  // Recording the parameters makes later params_or_default calls for the field return these.
  set_params(field, params);
}

void HnswKind::build_over_store(std::string_view field, const VectorStore& store,
                                HnswParams params) {
  // The store stays the field's for the database's life, so the graph keeps
  // the view the build took: the next write reads only its own vectors.
  graphs_.insert_or_assign(std::string(field),
                           HnswGraph::build(store, params.first, params.second,
                                            HnswGraph::ViewAfterBuild::Keep));
  set_params(field, params);
}

void HnswKind::install(std::string_view field, HnswGraph graph, HnswParams params) {
  graphs_.insert_or_assign(std::string(field), std::move(graph));
  set_params(field, params);
}

// params_ is untouched, so a graph built again later reuses the recorded parameters.
bool HnswKind::remove(std::string_view field) { return graphs_.erase(asv(field)) > 0; }

const HnswGraph* HnswKind::find(std::string_view field) const {
  auto it = graphs_.find(asv(field));
  return it == graphs_.end() ? nullptr : &it->second;
}

std::optional<HnswParams> HnswKind::params(std::string_view field) const {
  auto it = params_.find(asv(field));
  if (it == params_.end()) return std::nullopt;
  return it->second;
}

void HnswKind::set_params(std::string_view field, HnswParams p) {
  params_.insert_or_assign(std::string(field), p);
}

std::vector<std::string> HnswKind::fields() const {
  std::vector<std::string> out;
  out.reserve(graphs_.size());
  for (const auto& [f, _] : graphs_) out.push_back(f);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<uint64_t> HnswKind::pending_ids(std::string_view field) const {
  auto it = pending_.find(asv(field));
  if (it == pending_.end()) return {};
  std::vector<uint64_t> ids = it->second;
  // Deferred puts can repeat an id: [7, 3, 7] gives [3, 7].
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

Status HnswKind::build_field(const StoredDocs& docs, std::string_view field, HnswParams params) {
  const VectorStore* store = docs.vector_store(field);
  // The check reads vector_store while the build reads current_vectors; on error neither the graph
  // nor the parameters change.
  if (!store || store->size() == 0) {
    return Error::msg("no vectors stored for field '" + std::string(field) + "'");
  }
  build_over_store(field, *docs.current_vectors(field), params);
  return {};
}

void HnswKind::rebuild_declared(const StoredDocs& docs) {
  for (const std::string& f : docs.catalog().declared_fields(&IndexHint::vector)) {
    (void)build_field(docs, f, params_or_default(f));
  }
}

void HnswKind::build_missing_declared(const StoredDocs& docs) {
  for (const std::string& f : docs.catalog().declared_fields(&IndexHint::vector)) {
    // A field that already has a graph, such as one an image installed, is left as it is.
    if (!find(f)) (void)build_field(docs, f, params_or_default(f));
  }
}

void HnswKind::drop_undeclared(const StoredDocs& docs) {
  for (const std::string& f : fields()) {
    if (!declared(docs, f)) remove(f);
  }
}

void HnswKind::build_declared(const StoredDocs& docs, std::string_view,
                              std::span<const std::string> fields) {
  // Always the defaults, and build_field records them, replacing any parameters recorded earlier.
  for (const std::string& f : fields) (void)build_field(docs, f, kDefaultHnswParams);
}

void HnswKind::declaration_removed(const StoredDocs& docs, std::string_view, IndexMethod,
                                   std::string_view field) {
  // A field without a graph has nothing to narrow and stays without one.
  if (!find(field)) return;
  (void)docs.current_vectors(field);  // every put visible to the build
  rebuild_for_remaining(docs, field);
}

void HnswKind::build_from_store(const StoredDocs& docs, std::string_view field, HnswParams params) {
  const VectorStore* store = docs.vector_store(field);
  // No store or an empty one leaves no graph, rather than an empty graph.
  if (!store || store->size() == 0) {
    remove(field);
    return;
  }
  build_over_store(field, *store, params);
}

void HnswKind::rebuild_for_remaining(const StoredDocs& docs, std::string_view field) {
  if (!declared(docs, field)) {
    remove(field);
    return;
  }
  // Over every vector of the field, whichever tables still declare it: a
  // graph over their members only would hide the other tables' vectors from
  // a search over all nodes. The recorded parameters are not touched.
  const VectorStore* store = docs.vector_store(field);
  if (!store || store->size() == 0) {
    remove(field);
    return;
  }
  graphs_.insert_or_assign(std::string(field),
                           HnswGraph::build(*store, kDefaultHnswParams.first,
                                            kDefaultHnswParams.second,
                                            HnswGraph::ViewAfterBuild::Keep));
}

void HnswKind::rebuild(const StoredDocs& docs, std::string_view field) {
  // The ids are taken and cleared first, so each deferred put is flushed once whichever branch
  // follows.
  std::vector<uint64_t> ids = pending_ids(field);
  pending_.erase(asv(field));
  const VectorStore* store = docs.vector_store(field);
  auto it = graphs_.find(asv(field));
  if (it == graphs_.end()) {
    // Without a graph only a declared field is built; otherwise the recorded ids are just dropped.
    if (declared(docs, field)) build_from_store(docs, field, params_or_default(field));
    return;
  }
  if (!store) {
    graphs_.erase(it);
    return;
  }
  HnswGraph& graph = it->second;
  // Many recorded ids: one build costs less than the insertions.
  if (ids.empty() || 2 * ids.size() > graph.size()) {
    build_from_store(docs, field, params_or_default(field));
    return;
  }
  const uint64_t ef = params_or_default(field).second;
  // Ascending ids, each inserted with the recorded or default ef_construction.
  for (uint64_t id : ids) graph.insert_node(id, *store, ef);
}

void HnswKind::on_event(const StoredDocs& docs, const IndexEvent& event,
                        std::vector<std::string>& touched) {
  // Replay leaves the graphs alone: the declared ones are built after it.
  if (docs.replaying_log()) return;
  // A node removal leaves every graph that holds the node, whatever the field.
  auto take_out = [&](uint64_t id) {
    for (auto& [field, graph] : graphs_) {
      if (graph.contains(id)) graph.remove(id);
    }
  };
  std::visit(
      Overload{
          [&](const VectorPut& e) {
            auto it = graphs_.find(asv(e.field));
            // A field with neither a graph nor a declaration is not indexed.
            if (it == graphs_.end() && !declared(docs, e.field)) return;
            if (docs.index_upkeep_deferred()) {
              // Only recorded: touched names the field so the flush calls rebuild for it.
              pending_[std::string(e.field)].push_back(e.id);
              touched.emplace_back(e.field);
              return;
            }
            const VectorStore* store = docs.vector_store(e.field);
            if (!store) return;
            if (it == graphs_.end()) {
              // The first put of a declared field builds the graph over the whole store with the
              // recorded or default parameters.
              build_over_store(e.field, *store, params_or_default(e.field));
            } else {
              it->second.insert_node(e.id, *store, params_or_default(e.field).second);
            }
          },
          [&](const VectorRemoved& e) {
            auto it = graphs_.find(asv(e.field));
            // Only the named field's graph, and only when it holds the node.
            if (it != graphs_.end() && it->second.contains(e.id)) it->second.remove(e.id);
          },
          [&](const NodeRemoved& e) { take_out(e.id); },
          [&](const SchemaChanged& e) {
            switch (e.kind) {
              case SchemaChangeKind::DeclarationRemoved:
                // An unset method counts as hnsw, and e.name is taken as the field.
                if ((!e.method || *e.method == IndexMethod::Hnsw) && find(e.name)) {
                  rebuild_for_remaining(docs, e.name);
                }
                break;
              case SchemaChangeKind::TableDropped:
                // Fields no other table declares lose their graph.
                for (const std::string& field : fields()) {
                  if (!declared(docs, field)) remove(field);
                }
                break;
              // Renames leave the graphs as they are.
              case SchemaChangeKind::ColumnRenamed:  // refused for vector columns
              case SchemaChangeKind::TableRenamed: break;
            }
          },
          [&](const NodeUpserted&) {}, [&](const RecordRewritten&) {}},
      event);
}

}  // namespace tolvane::core
