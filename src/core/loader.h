// The way in for the layer of files above the core (src/files): the open of
// a directory database, the read-only open of a remote image, the images
// and compaction work on the database object through these operations, not
// through its public methods, which are what the statements and the binding
// use. Each is a part of the in-memory model or one step of loading it:
// nothing here is logged or reported to the index registry unless it says so.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/core_db.h"

namespace tolvane::inline core {

class Loader {
 public:
  // ---- the parts of the model a load fills and an image reads
  static auto& nodes(CoreDB& db) { return db.nodes; }
  static const auto& nodes(const CoreDB& db) { return db.nodes; }
  // Members of each collection in the order they were added, and the
  // collections' names by hash (see CoreDB's invariants).
  static auto& collection_members(CoreDB& db) { return db.collection_member_ids; }
  static auto& collection_names(CoreDB& db) { return db.collection_names_by_hash; }
  static auto& vector_stores(CoreDB& db) { return db.vector_stores; }
  static const auto& vector_stores(const CoreDB& db) { return db.vector_stores; }
  static Catalog& catalog(CoreDB& db) { return db.catalog_; }
  static PayloadStore& payloads(CoreDB& db) { return db.payloads; }
  // The edge store as it stands, its pending edges not loaded
  // (CoreDB::ensure_edges loads them; the load itself writes here).
  static EdgeStore& unloaded_edges(CoreDB& db) { return db.edges_; }
  // The walks' adjacency, for the load that builds it from an image.
  static DenseGraph& graph(CoreDB& db) { return db.graph_; }
  // The edge sections an opened image left in their files (none: loaded).
  static std::unique_ptr<PendingEdges>& pending_edges(CoreDB& db) { return db.pending_edges_; }
  // What the core calls back into the files layer with (see FileHandlers).
  static FileHandlers& handlers(CoreDB& db) { return db.file_handlers_; }
  // The file layer of a directory database; none in memory.
  static const std::shared_ptr<Env>& env(const CoreDB& db) { return db.env; }

  // ---- the steps of a load
  // Puts a node read from an image into the map: a node already there keeps
  // its dense number, a new one takes one. Returns the dense number.
  static uint32_t put_loaded_node(CoreDB& db, uint64_t id, NodeData nd) {
    return db.put_loaded_node(id, std::move(nd));
  }
  // Nodes went into the maps without their records being read: the first
  // keyed lookup in a collection reads its members' keys.
  static void mark_keys_unread(CoreDB& db) { db.key_exceptions_.reset_unread(); }
  // The unlogged upsert of an inline image's node, stamped `now_ms`.
  static Result<uint64_t> put_raw(CoreDB& db, std::string_view slug, std::string_view raw,
                                  const Json& payload, int64_t now_ms) {
    return db.put_raw_inner(slug, raw, payload, now_ms);
  }
  // The unlogged edge writes of an image's edge list.
  static void link_raw(CoreDB& db, std::string_view from, std::string_view to,
                       std::string_view edge_type) {
    db.link_raw(from, to, edge_type);
  }
  static void link_meta_value(CoreDB& db, std::string_view from, std::string_view to,
                              std::string_view edge_type, Json meta) {
    db.link_meta_value(from, to, edge_type, std::move(meta));
  }
  // An edge's metadata stored as CoreDB::link_meta_value stores it: its id.
  static int32_t store_edge_meta(CoreDB& db, uint64_t type, Json meta) {
    return db.store_edge_meta(type, std::move(meta));
  }
  // The slug of an edge end: the node's, else the one recorded when the edge
  // was linked; nullptr when neither is known.
  static const std::string* edge_end_slug(const CoreDB& db, uint64_t id) {
    return db.edge_end_slug(id);
  }
  // Index upkeep around a load: deferred while the nodes go in, then done
  // once (CoreDB::flush_deferred_indexes), and the declared rebuilds of one
  // method.
  static bool upkeep_deferred(const CoreDB& db) { return db.defer_index_upkeep; }
  static void defer_upkeep(CoreDB& db, bool on) { db.defer_index_upkeep = on; }
  static void flush_deferred_indexes(CoreDB& db) { db.flush_deferred_indexes(); }
  static void rebuild_declared(CoreDB& db, IndexMethod m) { db.rebuild_declared(m); }

  // ---- until the open and compaction are the files layer's own
  // CoreDB::open: the directory database at `path`.
  static Result<std::unique_ptr<CoreDB>> open(const std::string& path, std::shared_ptr<Env> env,
                                              UpdateReplayer replay_update) {
    return CoreDB::open(path, std::move(env), std::move(replay_update));
  }
  // CoreDB::open_s3: the compacted image that `remote` addresses, read-only.
  static Result<std::unique_ptr<CoreDB>> open_s3(RemoteSync& remote, uint64_t cache_budget_bytes,
                                                 std::optional<std::string> cache_dir) {
    return CoreDB::open_s3(remote, cache_budget_bytes, std::move(cache_dir));
  }
  // CoreDB::compact: a fresh image of a directory database.
  static Status compact(CoreDB& db) { return db.compact(); }
};

}  // namespace tolvane::core
