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
  static const auto& collection_members(const CoreDB& db) { return db.collection_member_ids; }
  static auto& collection_names(CoreDB& db) { return db.collection_names_by_hash; }
  static const auto& collection_names(const CoreDB& db) { return db.collection_names_by_hash; }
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
  // Puts an image's nodes into the map in one pass (CoreDB::put_loaded_nodes).
  static void put_loaded_nodes(CoreDB& db, std::span<const uint64_t> ids,
                               absl::FunctionRef<void(size_t, NodeData&)> fill,
                               std::span<uint32_t> dense) {
    db.put_loaded_nodes(ids, fill, dense);
  }
  // Puts an image's nodes into an empty map as its layer, each entry made
  // from the image when first read (CoreDB::put_image_layer).
  static bool put_image_layer(CoreDB& db, NodeLayer::SharedIds ids, NodeLayer::Source source,
                              std::span<uint32_t> dense) {
    return db.put_image_layer(std::move(ids), std::move(source), dense);
  }
  // Nodes went into the maps without their records being read: the first
  // keyed lookup in a collection reads its members' keys.
  static void mark_keys_unread(CoreDB& db) { db.key_exceptions_.reset_unread(); }
  // What keyed lookups know besides the node map (core/key_exceptions.h):
  // an image carries the exceptions of the collections it covers, and its
  // load puts them back.
  static KeyExceptions& key_exceptions(CoreDB& db) { return db.key_exceptions_; }
  static const KeyExceptions& key_exceptions(const CoreDB& db) { return db.key_exceptions_; }
  // Reads the keys of every collection a load left unread (a compaction,
  // so that its image carries them all).
  static void read_stored_keys(const CoreDB& db) { db.read_stored_keys({}); }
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

  // ---- a directory database: its files, its log and its open
  // A new database object over the locked directory `path`: the file layer,
  // the two locks (kept until the object is dropped), the pool of vector
  // file descriptors, the replayer of logical UPDATE entries and the
  // handlers the core calls back with; owned by this process, compacting
  // once its log passes the threshold. Nothing is read or written.
  static std::unique_ptr<CoreDB> directory_db(std::shared_ptr<Env> env, const std::string& path,
                                              File lock_file, std::shared_ptr<const File> dir_lock,
                                              std::shared_ptr<FilePool> vector_files,
                                              UpdateReplayer replay_update,
                                              FileHandlers handlers) {
    auto db = std::make_unique<CoreDB>();
    db->env = std::move(env);
    db->replay_update_ = std::move(replay_update);
    db->file_handlers_ = handlers;
    db->dir = path;
    db->lock_file = std::move(lock_file);
    db->dir_lock = std::move(dir_lock);
    db->vector_files_pool = std::move(vector_files);
    db->owner_ = std::make_unique<ProcessOwner>();
    db->autocompact_mode = CoreDB::AutocompactMode::OnLogSize;
    return db;
  }
  // A new database object for a read-only remote image (CoreDB::is_remote).
  static std::unique_ptr<CoreDB> remote_db() {
    auto db = std::make_unique<CoreDB>();
    db->remote_ = true;
    return db;
  }
  static const std::optional<std::filesystem::path>& dir(const CoreDB& db) { return db.dir; }
  static const std::shared_ptr<FilePool>& vector_files(const CoreDB& db) {
    return db.vector_files_pool;
  }
  // Whether the directory's vector files belong to a loaded image (else a
  // field's file is emptied when its store is opened: the log holds it all).
  static bool& vector_files_from_image(CoreDB& db) { return db.vector_files_from_image; }
  // The log writer (none during the open's replay, or in memory) and the
  // format of the log a compaction starts.
  static std::unique_ptr<WalWriter>& log(CoreDB& db) { return db.wal; }
  static bool& log_binary(CoreDB& db) { return db.wal_binary; }
  // Whether the log is being replayed; set around the open's replay.
  static void set_replaying(CoreDB& db, bool on) { db.replaying_wal = on; }
  static bool replaying(const CoreDB& db) { return db.replaying_wal; }
  // Set by the replay when an entry changed what the indexes cover.
  static bool& replay_changed_indexes(CoreDB& db) { return db.replay_changed_indexes_; }
  static const UpdateReplayer& update_replayer(const CoreDB& db) { return db.replay_update_; }
  static JsonParseScratch& parse_scratch(CoreDB& db) { return db.parse_scratch_; }
  // Loads the edges an opened image left in their files (CoreDB::ensure_edges).
  static void ensure_edges(const CoreDB& db) { db.ensure_edges(); }
  // Every later logged write throws StorageFailure with `why`.
  static void refuse_writes(CoreDB& db, std::string why) { db.refuse_writes(std::move(why)); }
  // The payload store was compacted: no byte of it is dead.
  static void payloads_compacted(CoreDB& db) { db.payload_dead_ = 0; }
  // The size of the image the directory holds (written by the last
  // compaction or found by the open), which the automatic compaction's
  // threshold follows.
  static void set_image_bytes(CoreDB& db, uint64_t bytes) { db.image_bytes_ = bytes; }
};

}  // namespace tolvane::core
