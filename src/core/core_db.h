// CoreDB: the database object. One value owns the whole state of one
// database: the node map with its slug and collection maps, the edge store,
// the payload store, the vector stores, the b-tree field indexes (and, as
// they arrive, the other secondary indexes, the table schemas, the log writer
// and the open transaction), plus the flags that steer writing, replay and
// compaction. Nothing is shared between two CoreDB values; it is used by one
// thread at a time and takes no locks. A directory database is used only by
// the process that opened it (see check_owner).
//
// Invariants kept by the write paths:
// - a node's id is the SeaHash of its slug, and its NodeData holds that slug
//   (a slug is looked up by hashing it: there is no separate slug map);
// - a node with a collection is listed once in that collection's member list
//   and holds the collection's hash; `collection_names_by_hash` names every
//   hash whose list is not empty, hence every hash a node holds (a list may
//   stay behind empty; a collection whose last node moved elsewhere keeps
//   its name);
// - a NodeData's payload location addresses a complete record of `payloads`;
// - every secondary index is current with the stored nodes, or recorded in
//   the index registry (for a rebuild, or with the nodes to bring in line)
//   while upkeep is deferred.
//
// Every write goes through one path per kind of write, shared by the live
// call, the bulk upsert and log replay: checks first (a refusal changes and
// logs nothing), then the log, then the stores, then the maps, then one event
// to the index registry, which keeps every secondary index current.
//
// Views handed out by the accessors (records, edge lists, member lists,
// indexes, byte ranges) are valid only until the next write: an in-memory
// database moves its records when it reclaims the space of replaced and
// removed ones (reclaim_payloads, the last step of a node write).
#pragma once
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <absl/functional/function_ref.h>

#include "core/bfs_path.h"
#include "core/btree.h"
#include "core/catalog.h"
#include "core/change.h"
#include "core/change_codec.h"
#include "core/core_fwd.h"
#include "core/dense_graph.h"
#include "core/field_column.h"
#include "core/typed_column.h"
#include "core/index_registry.h"
#include "core/id_list.h"
#include "core/key_exceptions.h"
#include "core/node_data.h"
#include "core/node_map.h"
#include "core/payload_reclaim.h"
#include "core/stored_docs.h"
#include "core/place_column.h"
#include "core/record_locations.h"
#include "engine/snapshot.h"
#include "schema/alter_op.h"
#include "schema/schema.h"
#include "storage/edgestore.h"
#include "storage/file.h"
#include "storage/file_pool.h"
#include "storage/mmap.h"
#include "storage/payload.h"
#include "storage/topology.h"
#include "storage/vecstore.h"
#include "storage/wal.h"
#include "util/json.h"
#include "util/json_prune.h"
#include "util/process_owner.h"
#include "util/result.h"

namespace tolvane::inline engine {
class RemoteSync;  // engine/remote_sync.h
}  // namespace tolvane::engine

namespace tolvane::inline core {

// A view of an optional owned text.
inline std::optional<std::string_view> view_of(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

// The outcome of a write whose count the caller does not report.
inline Status status_of(const Result<uint64_t>& r) {
  if (!r.ok()) return r.error();
  return {};
}

// Where the first matching edge was found (edge_locate).
struct EdgeLocation {
  std::optional<int32_t> meta_id;
  std::optional<Json> meta;
};

// What replay needs from the layers above the core: a logical UPDATE entry
// re-runs its selection through the query engine. An open without one
// refuses a log that holds such an entry (skipping it would lose the rows
// it rewrote).
using UpdateReplayer = std::function<void(CoreDB&, const LogicalUpdate&)>;

// What the core needs from the layer of files above it (src/files), which
// installs these at open: the compaction that automatic compaction runs,
// and the open that reads a directory back in after a failed group of log
// entries (abandon_log_group). A database without them (in memory, or
// remote) never compacts on its own and cannot read itself back.
// The open of an image that leaves its edges in their files (ensure_edges)
// installs the two that read them: `load_edges` checks them and loads them
// into the edge store, `build_graph` builds the walks' tables from them
// with the same checks and leaves them pending; both throw StorageFailure
// on damage.
struct FileHandlers {
  Status (*compact)(CoreDB& db) = nullptr;
  Result<std::unique_ptr<CoreDB>> (*open)(const std::string& path, std::shared_ptr<Env> env,
                                          UpdateReplayer replay_update) = nullptr;
  void (*load_edges)(CoreDB& db) = nullptr;
  void (*build_graph)(CoreDB& db) = nullptr;
};

// How the log is made durable (SET WAL_SYNC). Every logged write reaches the
// operating system before it applies (a killed process loses nothing); the
// modes differ in when fdatasync follows:
// - Full: after every logged write outside a batch, and once at the end of
//   each COMMIT and batched statement;
// - Barrier: only at the end of each COMMIT and batched statement; single
//   writes in between are made durable by the next of these (or by
//   close or COMPACT), so a power loss can take the single writes since the
//   last one;
// - Os: never on a write; close and COMPACT still sync, otherwise the
//   operating system writes the log back when it chooses.
enum class WalSyncMode : uint8_t { Full = 0, Barrier = 1, Os = 2 };

// The open transaction: the statements buffered between BEGIN and COMMIT.
// Its content belongs to the statement executor, which derives from this;
// the database only keeps it (in memory: dropping the database discards it
// without logging anything).
struct TxnBuffer {
  virtual ~TxnBuffer() = default;
};

// The nine topology sections of a directory as views over read-only maps of
// the files (a file that cannot be mapped is read whole instead), kept while
// this lives: the open's load reads them without copying them first
// (map_topology_sections, files/image_files.h).
struct MappedTopology {
  TopologyBytes bytes;
  std::vector<MmapView> maps;
  std::vector<std::string> copies;  // reserved: views into them stay valid
};

// The edge sections of an opened image not loaded yet: the mapped sections,
// the ids and dense numbers of the nodes by their place in "nodes.bin" (the
// ends of the adjacency), and what the image recorded of each edge section's
// checksum, to compare before the first read (once: `sums_checked`).
struct PendingEdges {
  struct Check {
    std::string path;        // the file, for the refusal
    std::string_view bytes;  // its section in `image`
    FileCheck want;
  };
  // Shared with the node map's layer, whose entries are made from it.
  std::shared_ptr<const MappedTopology> image;
  // The nodes' ids by place, shared with the node map's layer.
  NodeLayer::SharedIds ids;
  std::vector<uint32_t> dense;
  // Each place's collection id in "dict.bin" (-1: none), noted by the open.
  std::vector<int32_t> collection_ids;
  std::vector<Check> checks;
  bool sums_checked = false;
};

// Where each member of a collection has its record, by member place
// (member_locations).
struct MemberLocations {
  static constexpr uint64_t kNoRecord = UINT64_MAX;
  const IdList* members;
  std::span<const PayloadLoc> locs;
};

class CoreDB final : public StoredDocs {
 public:
  // An empty in-memory database: memory payload and edge stores, nothing
  // logged or written to disk, automatic compaction off.
  CoreDB();
  // Closing: a log that the sync mode left with unsynced writes is synced
  // (failures ignored; nothing in a process other than the owner), then
  // everything is released.
  ~CoreDB();
  CoreDB(const CoreDB&) = delete;
  CoreDB& operator=(const CoreDB&) = delete;

  // Whether this database was opened from a remote image (read-only; its
  // payload reads may wait on the network).
  bool is_remote() const { return remote_; }

  // ------------------------------------------------------------ durable changes
  // The one way to change what the database holds (change.h). Each change
  // of the batch in turn is checked (a refusal returns its error and
  // changes and logs nothing of it; the batch's earlier changes stay),
  // logged with one append of all its entries (nothing for an in-memory
  // database or while the log is replayed), applied to the stores and maps,
  // and reported to the index registry. When the log cannot be written or
  // synced, or a store cannot be written, StorageFailure propagates and the
  // change leaves nothing behind: its entries from the failing item on are
  // taken back out of the log (wal_take_back, which may refuse later
  // writes), and the items it applied before are undone by the group around
  // it (write_group.h), or, outside a group, here, as a failed group is
  // (abandon_log_group). Outside a group each change is synced as
  // the sync mode says, and a batch that wrote nodes or edges counts as one
  // write for automatic compaction; a group syncs and checks once, at its
  // end, never inside it (nor does the replay). Returns the sum of the
  // changes' counts: documents written or slugs removed, edges added or removed,
  // vectors, rows rewritten, the nodes a DROP TABLE removed, ALTER TABLE's
  // count, 1 for each table or index declaration.
  Result<uint64_t> apply(std::span<Change> batch, WriteGroup* group = nullptr);
  Result<uint64_t> apply(Change change, WriteGroup* group = nullptr) {
    return apply(std::span<Change>(&change, 1), group);
  }

  // ------------------------------------------------------------ node and edge writes
  // Logged upsert of one document: parse (a parse error changes nothing),
  // check, log, upsert, compaction check.
  Status put(std::string_view slug, std::string_view json);
  // Logged removal of a node with its edges, vectors and index entries.
  void remove(std::string_view slug);
  // Refuses (before logging) an edge-type name longer than the name dictionary holds.
  Status link(std::string_view from, std::string_view to, std::string_view edge_type);
  void unlink(std::string_view from, std::string_view to, std::string_view edge_type);
  // meta: JSON text; its parse error is returned and nothing is logged. An
  // object splits into typed attributes (bools, numbers) and a JSON bag (the
  // rest); any other value is stored whole.
  Status link_meta(std::string_view from, std::string_view to, std::string_view edge_type,
                   std::string_view meta);
  // The refusals of link and link_meta after the metadata parsed, checked
  // without changing anything: an edge-type name too long for the name
  // dictionary; in a directory database, metadata too large for one record.
  // `meta` is none for an edge without metadata.
  Status check_link(std::string_view edge_type, const Json* meta) const;
  // The refusals of the upsert (check_upsert) without the text's size, for a
  // document not printed yet (the write checks the size of the text it
  // prints).
  Status check_upsert_value(std::string_view slug, const Json& payload) const;
  // The refusals of put_vector, checked without changing anything: an empty
  // vector, more than 65535 values, a non-finite value, or a length other
  // than the field's dimension.
  Status check_vector(std::string_view field, std::span<const float> v) const;
  // A directory database belongs to the process that opened it: in any other
  // (a child forked from it) this is the I/O error "database was opened by
  // another process", and every logged write refuses with it before
  // anything is written; dropping the database there touches no file.
  // In-memory databases pass everywhere.
  Status check_owner() const;
  // check_owner, then whether the object can still be used: after a failed
  // COMMIT or batched statement that could not be undone
  // (abandon_log_group), every call is refused with the I/O error
  // "tolvane: ... close the database and open it again" until the object is
  // dropped. (A database whose log a failed sync left unproven refuses only
  // writes: wal_take_back.)
  Status check_usable() const;
  using RecordRewrite = core::RecordRewrite;

  // ------------------------------------------------------------ index declarations
  // Records the declaration in the catalog and builds what it makes
  // (IndexRegistry::build_declared). While the log is replayed only b-tree
  // and hash declarations build; the others are built after the replay by
  // the declared rebuilds. Not logged.
  void apply_index(std::string_view table, IndexMethod m, std::span<const std::string> fields);
  // The table schemas and their index declarations.
  const Catalog& catalog() const override { return catalog_; }
  IndexRegistry& indexes() { return indexes_; }
  const IndexRegistry& indexes() const { return indexes_; }

  // ------------------------------------------------------------ statement state
  // The open transaction; nullptr when none is open.
  std::unique_ptr<TxnBuffer>& transaction() { return txn_buffer; }
  // The log format of the log the next compaction starts (SET WAL_FORMAT
  // sets it, then compacts).
  void set_wal_format(bool binary) { wal_binary = binary; }
  // Logical log mode: one Update entry per fast UPDATE instead of its rows.
  void set_wal_logical(bool on) { wal_logical = on; }
  // Whether a fast UPDATE is logged as one logical entry: a log is open
  // and the logical log mode is on.
  bool logs_updates_logically() const { return wal && wal_logical; }
  // The sync mode (SET WAL_SYNC; Full in a new object): see WalSyncMode.
  void set_wal_sync_mode(WalSyncMode mode) { wal_sync_mode = mode; }
  // clock_override_ms, or the current UTC time in milliseconds.
  int64_t write_time_ms() const;
  // An in-memory database compacts its payload store once the bytes of
  // replaced and removed records exceed both this floor and the live bytes.
  static constexpr uint64_t kPayloadReclaimFloor = uint64_t(4) << 20;

  // ------------------------------------------------------------ storage access
  // None of these changes anything or reports an error.
  const NodeData* node_data(uint64_t id) const override;
  // The name of the node's collection; empty when it has none. A view into
  // the names kept per collection: valid until the next write.
  std::string_view collection_of(const NodeData& nd) const override;
  // Asks the CPU to start fetching what node_data(id) will read; a hint that
  // lets walks overlap their lookups, with no effect on any answer.
  void prefetch_node_data(uint64_t id) const { nodes.prefetch(id); }
  // Room in the node map for `more` nodes beyond those it holds: a write of
  // many new nodes then grows it once.
  void reserve_nodes(size_t more) { nodes.reserve(nodes.size() + more); }
  // Room in a collection's member list for `more` members, making the list
  // when there is none; release_member_room undoes what is left unused.
  void reserve_members(uint64_t collection_hash, size_t more);
  // Drops the collection's member list when it is empty and gives back its
  // spare room: for a write that reserved room and then added fewer rows.
  void release_member_room(uint64_t collection_hash);
  std::optional<PayloadLoc> payload_loc(uint64_t id) const;
  bool contains(std::string_view slug) const;
  // The node's JSON text (bytes as stored for raw records; may hold invalid UTF-8).
  std::optional<std::string> get(std::string_view slug) const;
  std::optional<Json> get_payload(uint64_t id) const override;
  // The node's stored JSON text: a view into the store when it holds the raw
  // record in memory, else decoded into `scratch`. Valid until the next write
  // or the next use of scratch.
  std::optional<std::string_view> stored_text(uint64_t id, std::string& scratch) const override;
  std::vector<uint64_t> all_hashes() const override;
  const IdList* collection_members(uint64_t collection_hash) const override;
  std::optional<std::string_view> collection_name(uint64_t collection_hash) const;
  // The b-tree index of the field laid out by member place (PlaceColumn),
  // with the stored numbers when `numbers`; nullptr without the index or a
  // member list. Valid until the next write.
  const PlaceColumn* place_column(uint64_t collection_hash, std::string_view field,
                                  bool numbers) const;
  // The field of every node's record by dense number (FieldColumn), brought
  // current; the first use of a field builds its column (one pass over the
  // stored nodes, FieldColumns::get). Valid until the next write.
  const FieldColumn& field_column(std::string_view field) const {
    return field_columns_.get(*this, field);
  }
  // The same for a read of `rows` nodes that may read their records
  // instead: none while building the column would cost more than the rows
  // asked for so far (FieldColumns::get_if_worth).
  const FieldColumn* field_column_if_worth(std::string_view field, uint64_t rows) const {
    return field_columns_.get_if_worth(*this, field, rows, nodes.size());
  }
  // Unchanged while every column field_column gave is current as it stands.
  FieldColumnsStamp field_columns_stamp() const { return field_columns_.stamp(); }
  // The type the collection's table declares `field` with, when it declares
  // it INTEGER, REAL or TEXT (typed_column_type).
  std::optional<FieldType> typed_field(uint64_t collection_hash, std::string_view field) const;
  // That field of every member by member place (TypedColumn), brought
  // current; nullptr when typed_field gives none or without a member list.
  // Valid until the next write.
  const TypedColumn* typed_column(uint64_t collection_hash, std::string_view field) const;
  // The members of the collection whose stored `_key` (or `_id`) is one of
  // `values`, each once, in member-list order: exactly the members a scan
  // comparing that member with each string finds, in constant time per
  // value (the canonical slug, checked, plus the collection's exceptions).
  // After an image load the first lookup in a collection reads its members'
  // records once (KeyExceptions::reset_unread).
  std::vector<uint64_t> keyed_members(uint64_t collection_hash, KeyMember member,
                                      std::span<const std::string_view> values) const;
  // The same into `out` (cleared first), whose memory a caller may reuse.
  void keyed_members_into(uint64_t collection_hash, KeyMember member,
                          std::span<const std::string_view> values,
                          std::vector<uint64_t>& out) const;
  // Whether no member of the collection is a keyed lookup's exception (each
  // stores the `_key` and `_id` its slug implies), its members read first
  // when a load left them unread: then keyed_members finds exactly the
  // member at each value's implied slug, if any.
  bool keys_implied_by_slugs(uint64_t collection_hash) const;
  // The stored bytes of the records at `locs`, read with one read per run of
  // neighbouring records into `buffers` (cleared first): out[i] views the
  // bytes of locs[i] (valid while `buffers` lives), or is none when its run
  // could not be read. out has the size of locs.
  void read_payload_runs(std::span<const PayloadLoc> locs, std::vector<std::string>& buffers,
                         std::span<std::optional<std::string_view>> out) const;
  // Top-level members of stored bytes or JSON text (found with the member scanner).
  std::optional<Json> extract_stored_field(std::string_view bytes, std::string_view field) const;
  // The fields found (keys sorted, each once) into `out` (cleared first),
  // reusing its storage: a caller scanning many records passes one object
  // for all of them. With `trees` (one per field), an object member keeps
  // only the nested members its tree names (json_parse_pruned), so paths of
  // the trees read as on the whole.
  void extract_stored_fields_into(std::string_view bytes, std::span<const std::string> fields,
                                  JsonObject& out,
                                  std::span<const MemberTree> trees = {}) const;
  // Metadata members and typed attributes of the edge as one object; none when empty.
  std::optional<Json> edge_all_attrs(const Edge& e) const;
  // The metadata as the edge was linked with it: edge_all_attrs, or the
  // value stored whole when it is not an object; none when there is neither.
  std::optional<Json> edge_linked_meta(const Edge& e) const;
  size_t node_count() const override { return nodes.size(); }
  void for_each_node(absl::FunctionRef<void(uint64_t, const NodeData&)> f) const override {
    for (const auto& [id, nd] : nodes) f(id, nd);
  }
  void for_each_spatial_node(absl::FunctionRef<void(uint64_t, const NodeData&)> f) const override {
    nodes.for_each_spatial([&](const NodeMap::value_type& e) { f(e.first, e.second); });
  }
  // Every stored node's dense number (NodeData::dense) is below this bound,
  // and no two stored nodes share one. A removed node's number goes to the
  // next new node, so the bound stays within the most nodes stored at once.
  uint32_t dense_limit() const { return dense_next_; }
  // The adjacency by dense number that walks read, brought in line with
  // every write made since its last use (built on the first call). Valid,
  // like every view, until the next write. The first use on an image whose
  // edges wait in their files (ensure_edges) builds it straight from them,
  // with the same checks, and leaves the edge store unloaded.
  const DenseGraph& dense_graph() const {
    if (pending_edges_ && graph_.needs_copy()) {
      file_handlers_.build_graph(const_cast<CoreDB&>(*this));
    }
    // While the edges wait, nothing has changed them: the tables hold them.
    graph_.refresh(nodes, pending_edges_ ? edges_ : edges(), dense_next_);
    return graph_;
  }
  // DenseGraph::for_each and degree over this database's maps; the graph
  // must have been refreshed (dense_graph) since the last write.
  template <class F>
  bool for_each_dense_edge(uint32_t d, bool backward, uint64_t type, F&& f) const {
    return graph_.for_each(d, backward, type, nodes, edges_, std::forward<F>(f));
  }
  uint64_t dense_degree(uint32_t d, bool backward, uint64_t type) const {
    return graph_.degree(d, backward, type, nodes, edges_);
  }

  // A path with the fewest edges from node `from` to node `to`, following
  // edges in their own direction, of every type; none when either node is
  // not in the node map or no path joins them. Edges into ids that hold no
  // node are followed. Among equally short paths it is the one a
  // breadth-first search from `from` finds first: each node reached first
  // wins, nodes taken in queue order, each node's edges in the order they
  // were added. Reads payloads and metadata only for the path returned.
  // With `rules`, over the edges and nodes the rules allow, with as few edges as
  // their bounds permit; the same choice among equally short paths (a walk
  // that must pass a node again keeps to that order too).
  std::optional<BfsPath> bfs_shortest_path(uint64_t from, uint64_t to,
                                           const PathRules& rules) const;
  // The same path as its ids and edges alone, nothing of them read (the
  // rules' inner_payloads does not matter).
  std::optional<PathWalk> bfs_shortest_walk(uint64_t from, uint64_t to,
                                            const PathRules& rules) const;

  // The stores, read-only.
  // The edge store, its edges loaded first (ensure_edges).
  const EdgeStore& edge_store() const { return edges(); }
  const PayloadStore& payload_store() const { return payloads; }
  // The field's vector store; nullptr when the field has none.
  const VectorStore* vector_store(std::string_view field) const override;
  // Whether any field has a vector store (else vector_store gives nullptr).
  bool has_vector_stores() const { return !vector_stores.empty(); }
  // Collection hash -> name, for every collection that ever had members (its
  // member list may be empty now).
  const absl::flat_hash_map<uint64_t, std::string>& collection_name_map() const {
    return collection_names_by_hash;
  }

 private:
  friend struct CoreDBTestAccess;
  friend class WriteGroup;
  friend class FieldColumns;
  friend class Loader;
  friend class DeferIndexUpkeep;
  friend std::optional<MemberLocations> member_locations(const CoreDB& db,
                                                         uint64_t collection_hash, bool build);
  friend std::optional<std::string_view> implied_stored_key(const CoreDB& db, uint64_t id,
                                                            const NodeData& nd);

  // Does the recorded upkeep once (each recorded index rebuilt, each
  // recorded node brought in line) and clears the deferral. While the log
  // is being replayed, the upkeep waits for the end of the replay.
  void flush_deferred_indexes();

  // ---- inside the core, and by tests (CoreDBTestAccess, tests/cpp/core_access.h)
  // Logs the entries of `change` (change_codec.h: a change or a group
  // marker) before its write applies, as log does with a single call's
  // failure texts: nothing for in-memory databases. A refusal (an entry that
  // replay could not read back) is returned before anything is written.
  template <typename C>
  Status log_change(const C& change) {
    if (!wal) return check_log_writer();
    TV_TRY(check_owner());
    LogFrames frames;
    TV_TRY(encode_change(change, wal.get(), frames));
    log(frames.bytes, LogTexts::Single);
    return {};
  }
  // The end of a batch (a COMMIT or batched statement): fdatasync of the log
  // when it holds unsynced bytes, unless the sync mode is Os; throws
  // StorageFailure on failure. Nothing once writes are refused.
  void wal_flush();
  // The end of the log (frames written and buffered); none without a log.
  std::optional<uint64_t> log_end() const;
  // Automatic compaction runs once "wal.log" is longer than the larger of
  // `floor` (64 MiB by default) and, when `follow_image`, the size of the
  // image the last compaction wrote or the open found (see
  // autocompact_threshold). Tests lower the floor; the image's size is
  // left out unless they ask for it.
  void set_autocompact_wal_bytes(uint64_t floor, bool follow_image = false) {
    autocompact_wal_bytes = floor;
    autocompact_follows_image = follow_image;
  }
  // Writes many documents at once: every row is checked before anything is
  // logged; one log batch, one payload batch, one index event per row. The
  // stored text (and the logged one) is the compact JSON of the completed
  // value; its members are the ones `put` stores for the same input.
  // Returns the number of rows (change::PutRows through apply).
  Result<uint64_t> put_value_bulk(std::vector<std::pair<std::string, Json>> rows,
                                  std::span<VectorWrite> vectors = {});
  // The stored document of node id becomes `text` (a record rewritten outside
  // the upsert: its collection stays). Not logged: the statement that does it
  // logs itself. Refreshes the node's spatial data and reports the change to
  // the indexes. Refuses a text that is not a JSON object or too long.
  Status rewrite_record_raw(uint64_t id, std::string_view text);
  // Logged; refuses (before logging) an empty vector, more than 65535 values,
  // a non-finite value, or a length other than the field's dimension.
  Status put_vector(std::string_view slug, std::string_view field, std::vector<float> v);

  // ------------------------------------------------------------ schemas
  // Declares (or replaces) a table schema without logging it (replay of a
  // CREATE TABLE entry). Replacing a schema reports its old declarations as
  // removed.
  void create_table_raw(TableSchema schema);
  // Reports a schema change of a table or index statement to the indexes.
  void schema_changed(const SchemaChanged& change);
  // Removes the table without logging: its member nodes (with their edges,
  // vectors and index entries), its indexes and its schema. Walks the
  // table's member list, not the node map. Never refuses; returns the number
  // of nodes removed. Leaves `defer_index_upkeep` as it found it: when it was
  // clear, the upkeep the removals deferred is flushed before returning.
  uint64_t drop_table_raw(std::string_view table);
  // The refusals of alter_table_raw, checked without changing anything
  // (a statement checks before it logs). Each is an SQL error "invalid
  // value: ...": the table has no schema; RENAME TABLE onto a declared table
  // or onto a collection that has members; ADD or RENAME COLUMN onto a
  // declared column; DROP (without IF EXISTS), RENAME or ALTER TYPE of an
  // undeclared column; RENAME COLUMN of a vector column (declared VECTOR or
  // in the `vector` declarations, or holding a stored vector of a row).
  // RENAME TABLE onto a name too long for a collection is the upsert's
  // refusal of such a name.
  Status check_alter_table(std::string_view table, const AlterTableOp& op) const;
  // Applies one ALTER TABLE operation without logging. Returns 0 for ADD
  // COLUMN and ALTER TYPE, the number of rewritten rows for DROP and RENAME
  // COLUMN, the number of members for RENAME TABLE. A refusal changes
  // nothing. Rewritten rows are stored as compact JSON in one payload batch
  // before anything else changes (a failing store throws StorageFailure and
  // leaves everything as it was); each is reported as a record rewrite, and
  // the operation as its schema change.
  Result<uint64_t> alter_table_raw(std::string_view table, const AlterTableOp& op);
  // Removes the declaration of `field` from the catalog (for search: every
  // declaration whose list names it) and what belongs to it, unless another
  // declaration still needs it (IndexRegistry::declaration_removed; see
  // index_methods.h). The spatial grid stays. build_versions stay. Returns
  // whether a declaration was removed. Not logged.
  bool drop_index_raw(std::string_view table, IndexMethod m, std::string_view field);
  // While set, writes only record the upkeep of the indexes that are not
  // kept current at once (the indexes to rebuild, the nodes to bring in line).
  void set_defer_index_upkeep(bool on) { defer_index_upkeep = on; }
  // While set, logged writes are not synced one by one (the caller syncs the
  // batch with wal_flush) and no compaction check runs.
  void set_batching(bool on) { batching = on; }
  bool is_batching() const { return batching; }
  // While set (a COMMIT group is open), logged frames may wait in the log
  // writer's buffer, and appended records in the payload store's: the group
  // reaches the files by its end (wal_flush). Turning it off writes the
  // records out (throws StorageFailure when that fails).
  void set_log_held(bool on) {
    log_held = on;
    payloads.backend().hold_appends(on);
  }
  bool index_upkeep_deferred() const override { return defer_index_upkeep; }
  // Whether the log is being replayed (an open in progress).
  bool replaying_log() const override { return replaying_wal; }
  bool wal_logical_mode() const { return wal_logical; }
  WalSyncMode wal_sync_setting() const { return wal_sync_mode; }
  // Fixes the time every later write is stamped with (none: the clock).
  void set_clock_override_ms(std::optional<int64_t> ms) { clock_override_ms = ms; }
  // Bytes of the payload store that no node addresses any more.
  uint64_t dead_payload_bytes() const { return payload_dead_; }
  // (head, tail) stored bytes; the whole JSON text twice when they would meet.
  std::optional<std::pair<std::string, std::string>> get_payload_head_tail(uint64_t id, size_t head,
                                                                           size_t tail) const;
  // The last min(n, length) stored bytes, without copying; none when the
  // backend does not hold the record in memory.
  std::optional<std::string_view> payload_tail_slice(uint64_t id, size_t n) const;
  // id -> stored bytes (or JSON text), reading neighbouring records in runs.
  absl::flat_hash_map<uint64_t, std::string> read_payloads_batched(
      std::span<const uint64_t> ids) const;
  // Fields found, keys sorted, each once.
  JsonObject extract_stored_fields(std::string_view bytes,
                                   std::span<const std::string> fields) const;

  // The fields of a binary record without decoding the rest; none for any
  // other record form (callers then read the JSON text).
  std::optional<JsonObject> try_tvbin_node_fields(uint64_t id,
                                                  const std::vector<std::string>& fields) const;

  // First edge from -> to whose type is type_id (0: any type).
  std::optional<EdgeLocation> edge_locate(uint64_t from, uint64_t to, uint64_t type_id) const;
  std::optional<BfsPath> bfs_shortest_path(uint64_t from, uint64_t to) const;
  // The edges of an opened image wait in their files until this first
  // reads them (a walk, an edge read or write, a node removal, COMPACT):
  // every check the open used to make on the adjacency and edge metadata
  // sections runs then, and damage throws StorageFailure with the text the
  // open gives for it (naming the file), leaving the edges unloaded, so
  // that every later use refuses alike. Nothing happens once loaded.
  void ensure_edges() const {
    if (pending_edges_) file_handlers_.load_edges(const_cast<CoreDB&>(*this));
  }
  // Whether the image's edges still wait in their files.
  bool edges_pending() const { return pending_edges_ != nullptr; }
  // The log writer of a directory database; nullptr in memory.
  const WalWriter* wal_writer() const { return wal.get(); }
  bool wal_is_binary() const { return wal_binary; }
  std::optional<int64_t> clock_override() const { return clock_override_ms; }

  // ---- used inside the core and by the files layer (src/files)
  // For writes without an error result: a refused log entry (which only a
  // text of more than 64 MiB can give) abandons the write as StorageFailure.
  static void log_or_fail(Status logged);
  // After a failure inside a group of log entries that began at `mark` (the
  // end of the log before the group's first entry, log_end()): the log is
  // cut back to `mark` and synced (wal_take_back, which may refuse later
  // writes), so that nothing of the group comes back, and memory is brought
  // back to what the log holds by opening the directory again; the settings
  // of this object (WAL_SYNC, WAL_MODE, the log format setting, the
  // compaction threshold, the clock) and a refusal of writes stay. When the
  // cut or the open fails, every later call is refused (check_usable;
  // logged writes throw StorageFailure). Does nothing for a database
  // without a log, one that refuses every call, or one whose writes were
  // refused before the group logged anything.
  void abandon_log_group(uint64_t mark);
  // The slug of an edge end: the node's, else the one recorded when the edge
  // was linked; nullptr when neither is known.
  const std::string* edge_end_slug(uint64_t id) const;
  // Records the slug of an edge end that is not a node (see loose_end_slugs).
  void note_edge_end(uint64_t id, std::string_view slug);
  // The same for a document the caller has parsed already: `json` and
  // `payload` must be the same document (the text is stored, spliced).
  Status put_parsed(std::string_view slug, std::string_view json, const Json& payload);
  // The upsert without logging (replay calls it). `raw` and `payload` must
  // be the same document: the text is spliced, the value decides. Stamps the
  // write with `now_ms` (default: write_time_ms()). Refusals change nothing;
  // otherwise every check runs first, then the payload append, then the
  // maps, so a write failing part way leaves no half-applied state.
  Result<uint64_t> put_raw_inner(std::string_view slug, std::string_view raw, const Json& payload);
  Result<uint64_t> put_raw_inner(std::string_view slug, std::string_view raw, const Json& payload,
                                 int64_t now_ms);
  // The upsert's refusals, checked without changing anything: a payload that
  // is not an object, a collection name too long, a slug whose id a different
  // stored slug holds, a text too long for one record (4 GiB).
  Status check_upsert(std::string_view slug, std::string_view raw, const Json& payload) const;
  // The unlogged forms of remove, put_vector, link, unlink and link_meta
  // (the changes apply them; replay through them).
  void remove_raw(std::string_view slug);
  // remove_raw of a slug that holds no node: the edges from and to its id go.
  void remove_loose_end(uint64_t id);
  void put_vector_raw(std::string_view slug, std::string_view field, std::vector<float> v);
  void link_raw(std::string_view from, std::string_view to, std::string_view edge_type);
  // Returns the number of edges removed (0 when there was none).
  uint64_t unlink_raw(std::string_view from, std::string_view to, std::string_view edge_type);
  Status link_meta_raw(std::string_view from, std::string_view to, std::string_view edge_type,
                       std::string_view meta);
  // The same with the metadata already parsed.
  void link_meta_value(std::string_view from, std::string_view to, std::string_view edge_type,
                       Json meta);
  // An edge's metadata stored for an edge of the type, as link_meta_value
  // stores it (of an object, numbers and booleans in the typed columns, the
  // rest in the record, null when none is left): its metadata id.
  int32_t store_edge_meta(uint64_t type, Json meta);
  // After a log group that could not be closed: every later logged write
  // throws StorageFailure with `why`, so that nothing is acknowledged that
  // the next open would discard inside the open group.
  void refuse_writes(std::string why) { write_refusal_ = std::move(why); }
  // Counts a write; every 64th counted write of a directory database checks
  // whether to compact, and compacts when the log holds more than the
  // threshold (errors dropped). Writes while batching are not counted (a
  // COMMIT batches from before its TxnBegin to after its TxnEnd), and
  // nothing runs while such a compaction does. Off for in-memory databases.
  void autocompact_after_write();
  // The same check at once, after a COMMIT or a batched statement has
  // written its entries (nothing while batching: inside a COMMIT).
  void autocompact_after_batch();

  // ---- the kinds of change, each checked, logged and applied (see apply)
  // The upsert of one document followed by vectors of the node (each
  // checked by the caller with check_vector): every entry is checked before
  // the first is written, and all go to the log with one append. When
  // storing a vector throws, the log is cut back to the entries applied
  // before it.
  Result<uint64_t> apply_one(change::Put& c);
  // Many documents: every row is checked before anything is logged; one log
  // batch, one payload batch, one index event per row. `vectors` are stored
  // after the rows (each checked by the caller with check_vector); their
  // entries are checked and logged with the rows'. When storing a vector
  // throws, the log is cut back to the entries applied before it.
  Result<uint64_t> apply_one(change::PutRows& c);
  // Every entry is checked before the first is written (a refusal changes
  // nothing), then one log append, then the removals in order.
  Result<uint64_t> apply_one(change::Remove& c);
  // Every write is checked (metadata that is not JSON, the refusals of
  // check_link, an entry the log could not replay) before the first entry
  // is written; then one log append, then the writes in order. When a store
  // throws, the log is cut back to the writes applied before it.
  Result<uint64_t> apply_one(change::Edges& c);
  // Refuses (before logging) what check_vector refuses.
  Result<uint64_t> apply_one(change::PutVector& c);
  // change::Rewrite: stored documents rewritten outside the upsert (each
  // node keeps its slug and collection), logged first: `logical` when the
  // statement logs itself as one entry, otherwise one Put of each row's slug
  // and new text. Every refusal comes before anything is written: a node
  // that does not exist, a text too long for one record, a frame that replay
  // could not read back. Then one log append of all frames (synced unless batching; failures
  // throw StorageFailure "tolvane: WAL batch write failed: ..." or "tolvane:
  // WAL fsync failed: ..." and change nothing), one payload batch, and per
  // row, in order, the node repointed and one RecordRewritten event. A
  // payload batch that fails throws with memory unchanged and the frames
  // taken back out of the log. A row's spatial data is recomputed from its
  // parsed text only when it can have changed: the node had spatial data, or
  // `may_add_geometry` says the edit wrote an object or an array; its stored
  // `_key` and `_id` are read again only when `may_change_keys` says the
  // edit wrote one of them.
  Result<uint64_t> apply_one(change::Rewrite& c);
  // Table and index statements: checked, logged, then applied by their
  // unlogged forms (create_table_raw, drop_table_raw, alter_table_raw,
  // apply_index, drop_index_raw). When one throws (a store that cannot be
  // written), its entry is taken back out of the log.
  Result<uint64_t> apply_one(change::CreateTable& c);
  Result<uint64_t> apply_one(change::DropTable& c);
  Result<uint64_t> apply_one(change::AlterTable& c);
  Result<uint64_t> apply_one(change::CreateIndex& c);
  Result<uint64_t> apply_one(change::DropIndex& c);
  // Which texts a failed append or sync of a change's frames reports: a
  // single call's, a statement's batch, or a statement's rewritten records.
  enum class LogTexts : uint8_t { Single, Batch, Rewrite };
  // Logs the entry of a table or index statement and runs `apply` (when it
  // throws, the entry is taken back).
  template <typename C, typename F>
  Result<uint64_t> log_entry_and(const C& change, F&& apply);

  // ---- the shared halves of the write paths
  // The upsert with a hook that sees the stored text after every check and
  // before anything changes (put logs it there); an error it returns is
  // returned unchanged, with nothing changed. With `print_value` the stored
  // text is printed from `payload` as the bulk upsert prints it (`raw` unused).
  // `facts` are the document's (see document_facts.h); `payload`, its
  // parsed value, may be null unless `print_value` or facts.value_needed;
  // `id` is the slug's node id.
  Result<uint64_t> put_document(uint64_t id, std::string_view slug, std::string_view raw,
                                const DocumentFacts& facts, const Json* payload, int64_t now_ms,
                                const std::function<Status(std::string_view)>& before_write,
                                bool print_value = false);
  // The maps and index upkeep of an upsert whose record is stored at loc.
  // `nd` is the node's entry in the node map, new (empty) unless `existed`.
  // `key_added` and `id_added` say which of `_key` and `_id` the write added
  // to the document (the others are read from `stored` when needed, or from
  // `value`, the document `stored` was printed from, when given).
  // `collection_hash` is the hash of `collection` (0 when it is empty).
  void apply_upsert(uint64_t id, NodeData& nd, bool existed, std::string_view slug,
                    std::string_view collection, uint64_t collection_hash, PayloadLoc loc,
                    std::optional<SpatialMeta> spatial, std::string_view stored,
                    bool key_added, bool id_added, const Json* value = nullptr);
  // The node's keys read from its stored text `text`, recorded.
  void note_keys_of_text(uint64_t id, const NodeData& nd, std::string_view text);
  // Reads the keys of the collection's members when a load left them unread.
  void ensure_keys_read(uint64_t collection_hash) const;
  // Reads the keys of the members of every collection a load left unread
  // (all collections with members when `collections` is empty), in one
  // pass over the node map and the records in file order.
  void read_stored_keys(std::span<const uint64_t> collections) const;
  // The stored JSON text at loc; see stored_text.
  std::optional<std::string_view> stored_text_at(PayloadLoc loc, std::string& scratch) const;
  // The one appender of the log: appends encoded frames (change_codec.h)
  // as one write, held while a COMMIT holds (log_held), synced in the Full
  // sync mode unless batching. A failure throws StorageFailure with the
  // failure text of `texts` before the system's message and leaves none of
  // the frames behind; a failed sync takes them back (wal_take_back).
  void log(std::string_view frames, LogTexts texts);
  // Cuts the log back to `mark` (the end of the log before a write that
  // failed) and syncs the cut. Every later write is refused until reopen
  // (refuse_until_reopen) when the cut fails (its error is returned: the
  // log may still hold what lies past the mark), when its sync fails, or
  // when a failed sync left bytes before the mark unproven
  // (WalWriter::unproven_from): writes acknowledged unsynced before it.
  Status wal_take_back(uint64_t mark);
  // Every later write throws StorageFailure with "tolvane: <why>; close the
  // database and open it again" (the first refusal's text stays).
  void refuse_until_reopen(const std::string& why);
  static constexpr char kReopenAdvice[] = "; close the database and open it again";
  // Appends one statement's frames (as log does) and runs apply(i) for
  // each of its items in order, item i's frames ending at `frames.ends[i]`.
  // When apply(i) throws, the log is cut back to the end of item i-1, so
  // that it holds exactly what memory applied.
  template <typename F>
  void log_and_apply(const LogFrames& frames, F&& apply, LogTexts texts = LogTexts::Batch) {
    const uint64_t mark = wal ? wal->end() : 0;
    if (wal) log(frames.bytes, texts);
    apply_logged(mark, frames.ends, apply);
  }
  // The apply half: the items' frames are in the log from `start` on.
  template <typename F>
  void apply_logged(uint64_t start, std::span<const size_t> ends, F&& apply) {
    for (size_t i = 0; i < ends.size(); ++i) {
      try {
        apply(i);
      } catch (...) {
        if (wal) (void)wal_take_back(start + (i ? ends[i - 1] : 0));
        throw;
      }
    }
  }
  // Takes over every member of `other`: abandon_log_group replaces the whole
  // state with a freshly opened one.
  CoreDB& operator=(CoreDB&& other);
  // Opens the directory again in place of the current state (see
  // abandon_log_group); on failure the state is an empty one that refuses
  // writes, and the open's error is returned.
  Status reload();
  // Every later call is refused with `why` (see check_usable).
  void make_unusable(const std::string& why);
  // The compaction run of both checks, once the log holds more than the threshold.
  void autocompact_now();
  // The log length above which autocompact_now compacts: the larger of the
  // floor and the image's size, so that the bytes compactions rewrite stay
  // in proportion to the bytes logged.
  uint64_t autocompact_threshold() const {
    return autocompact_follows_image ? std::max(autocompact_wal_bytes, image_bytes_)
                                     : autocompact_wal_bytes;
  }
  // Runs `write`, a logged write from its log append on: when it throws (a
  // store that cannot be written), the frames appended since the call are
  // taken back before the failure propagates, as after a failed fdatasync,
  // so that memory, the log and the next open agree that it did not happen.
  template <typename F>
  decltype(auto) undo_log_if_throws(F&& write) {
    const uint64_t mark = wal ? wal->end() : 0;
    try {
      return write();
    } catch (...) {
      if (wal) (void)wal_take_back(mark);
      throw;
    }
  }
  // A directory database logs every write: without a log writer (outside
  // the open's replay) a write is refused with this I/O error before it
  // changes anything. An unusable database (check_usable), or one that
  // refuses writes (refuse_writes, refuse_until_reopen), throws
  // StorageFailure with its refusal instead.
  Status check_log_writer() const;
  // Delivers an event to the index registry, deferred while upkeep is.
  void index_event(const IndexEvent& event);
  // One stored document replaced outside the upsert: the node (which must
  // exist), its new JSON text (a checked JSON object) and that text's
  // spatial data.
  struct StagedRewrite {
    uint64_t id = 0;
    std::string_view text;
    std::optional<SpatialMeta> spatial;
    // Nothing to note for keyed lookups: the text keeps the old one's `_key`
    // and `_id`, or the caller notes them itself.
    bool keys_kept = false;
  };
  // Appends every text with one payload batch (a failing store throws and
  // nothing has changed), then repoints each node to its new record and
  // reports it as rewritten, in order.
  void store_rewrites(std::span<const StagedRewrite> rows);
  // The node's record is no longer addressed (replaced or removed): its
  // bytes are counted as dead.
  void payload_record_dropped(const NodeData& nd) {
    payload_dead_ += nd.payload_len;
    payload_reclaim_.dropped(nd.payload_offset, nd.payload_len);
  }
  // The last step of a node write, after its index events: an in-memory
  // database whose dead payload bytes exceed kPayloadReclaimFloor and the
  // live bytes starts a run that copies every live record to the store's
  // end and then drops the bytes before them (PayloadReclaim); each call
  // does a bounded step of the run under way. A run costs time in
  // proportion to the live bytes (every record holds at least "{}"), which
  // the bytes dropped since the last run exceed: amortised constant time
  // per byte replaced or removed, spread over the writes. Every view into
  // the store is invalid after it. A directory database's file is left to
  // compaction.
  void reclaim_payloads();
  bool upkeep_deferred() const { return defer_index_upkeep || replaying_wal; }
  // A dense number for a new node (a released one first), and the return of
  // a removed node's number.
  uint32_t take_dense();
  void release_dense(uint32_t n) { dense_free_.push_back(n); }
  // Puts a node read from an image into the map: a node already there keeps
  // its dense number, a new one takes one. Returns the dense number.
  uint32_t put_loaded_node(uint64_t id, NodeData nd);
  // Puts the nodes of an image (distinct `ids`) into the map in one pass:
  // fill(i, entry) writes the entry of ids[i] (its dense number aside), and
  // dense[i] receives the node's dense number (a node already there keeps
  // its own; into an empty map they are numbered by place, and ascending
  // ids go into its layer, NodeMap::adopt_layer).
  // Puts the nodes of an image (strictly ascending `ids`) into an empty map
  // as its layer, numbered by place into `dense`: each entry is made by
  // `source` (its dense number aside) when first read (NodeMap::adopt_layer).
  // False, and nothing done, when the map is not empty or the ids are not
  // ascending.
  // The layer shares `ids` (no copy is made).
  bool put_image_layer(NodeLayer::SharedIds ids, NodeLayer::Source source,
                       std::span<uint32_t> dense);
  void put_loaded_nodes(std::span<const uint64_t> ids,
                        absl::FunctionRef<void(size_t, NodeData&)> fill,
                        std::span<uint32_t> dense);
  // The field's vector store, created on first use.
  VectorStore& ensure_vector_store(std::string_view field);
  // Every index the catalog declares of method m's kind, built once.
  void rebuild_declared(IndexMethod m) { indexes_.rebuild_declared(*this, catalog_, m); }
  // The field's vector store with every put made visible (remapped).
  const VectorStore* current_vectors(std::string_view field) const override;

  // ------------------------------------------------------------ state
  // The file layer, the lock on "db.lock" and the lock on the directory
  // itself (both held until the database is dropped; declared first so that
  // they are released last), and the log writer. The directory's lock holds
  // when "db.lock" is deleted behind the database's back.
  std::shared_ptr<Env> env;
  File lock_file;
  std::shared_ptr<const File> dir_lock;
  // The descriptors of the vector files: a few, however many fields there
  // are (the directory's descriptor is dir_lock's).
  std::shared_ptr<FilePool> vector_files_pool;
  std::unique_ptr<ProcessOwner> owner_;  // the process that opened the directory; none in memory
  std::optional<int64_t> clock_override_ms;  // unset: writes use the current time
  // The edge store: read through edges(), which loads an image's edges
  // first (ensure_edges); only the open and that load touch it directly.
  EdgeStore edges_;
  const EdgeStore& edges() const {
    ensure_edges();
    return edges_;
  }
  EdgeStore& edges() {
    ensure_edges();
    return edges_;
  }
  // The topology sections whose edges the open left for ensure_edges
  // (none once loaded, or when nothing waits); the open that sets them
  // installs file_handlers_.load_edges and .build_graph, which read them.
  std::unique_ptr<PendingEdges> pending_edges_;
  // The slug of each edge end that was not a node when the edge was linked
  // (an edge may be linked before its nodes exist). The edge store knows
  // ends only by id; images name them by slug. Entries of ends that became
  // nodes since, or lost their edges, are stale and never read.
  absl::flat_hash_map<uint64_t, std::string> loose_end_slugs;
  PayloadStore payloads;
  std::optional<std::filesystem::path> dir;  // directory databases only
  NodeMap nodes;
  uint32_t dense_next_ = 0;            // dense numbers handed out so far
  // The walks' adjacency (dense_graph): a copy brought up to date on use.
  mutable DenseGraph graph_;
  std::vector<uint32_t> dense_free_;  // those of removed nodes, for reuse
  // Members of each collection in the order they were (last) added.
  absl::flat_hash_map<uint64_t, IdList> collection_member_ids;
  absl::flat_hash_map<uint64_t, std::string> collection_names_by_hash;
  absl::flat_hash_map<std::string, std::unique_ptr<VectorStore>> vector_stores;
  // The members whose slug does not imply their stored `_key` or `_id`
  // (keyed_members). Kept by every write; a load that puts nodes into the
  // maps without reading their records leaves it unread, and the first
  // keyed lookup in a collection reads that collection (a lookup is a read:
  // the record is a cache of the stored documents, hence mutable).
  mutable KeyExceptions key_exceptions_;
  // Declared tables by name (CREATE TABLE; replay of its log entry) with
  // their index declarations.
  Catalog catalog_;
  IndexRegistry indexes_;
  std::unique_ptr<WalWriter> wal;
  UpdateReplayer replay_update_;
  FileHandlers file_handlers_;  // installed by the open (src/files)
  std::unique_ptr<TxnBuffer> txn_buffer;  // the open transaction, if any
  std::optional<std::string> write_refusal_;  // see refuse_writes
  std::optional<std::string> unusable_;       // see check_usable
  // Whether the vector files of the directory belong to a loaded image. When
  // not, a field's file is emptied when its store is opened: the log holds
  // every vector, and replay writes them again.
  bool vector_files_from_image = false;
  // Set by replay when an entry changed what the indexes cover: a node,
  // vector or update entry, or a table or index statement.
  bool replay_changed_indexes_ = false;
  bool remote_ = false;  // opened from a remote image (files::open_remote)

  uint64_t autocompact_wal_bytes = 67108864;
  bool autocompact_follows_image = true;
  uint64_t image_bytes_ = 0;  // see Loader::set_image_bytes
  // After a failed automatic compaction, the log length the next attempt
  // waits for (0: none failed since the last one that ran).
  uint64_t autocompact_retry_at_ = 0;
  uint32_t write_count = 0;
  uint64_t payload_dead_ = 0;  // see payload_record_dropped
  PayloadReclaim payload_reclaim_;  // the run of reclaim_payloads under way
  bool compacting = false;
  bool wal_binary = false;
  bool replaying_wal = false;
  bool batching = false;
  bool log_held = false;
  bool defer_index_upkeep = false;
  bool wal_logical = false;
  // Off for an in-memory database; a directory's compacts once its log
  // passes autocompact_wal_bytes (see autocompact_now).
  enum class AutocompactMode : uint8_t { Off, OnLogSize };
  AutocompactMode autocompact_mode = AutocompactMode::Off;
  WalSyncMode wal_sync_mode = WalSyncMode::Full;

  std::string splice_buf_;  // the upsert's stored text, reused between writes
  mutable JsonParseScratch parse_scratch_;  // parser working memory, reused between parses
  mutable PlaceColumns place_columns_;  // a cache of the b-tree indexes (place_column)
  mutable RecordLocations record_locations_;  // a cache of member locations (member_locations)
  uint64_t records_written_ = 0;              // record writes so far (note_record)
  // Columns of fields that walks test (field_column), and the log of record
  // writes that keeps them current.
  mutable FieldColumns field_columns_;
  // Columns of declared members that scans test (typed_column), kept
  // current by the same writes.
  mutable TypedColumns typed_columns_;
  void note_record(uint64_t id, uint32_t dense) {
    ++records_written_;
    field_columns_.note(id, dense, nodes.size());
    typed_columns_.note(id, nodes.size());
  }
};

// Where each member of the collection has its record, by member place
// (RecordLocations), with the member list it follows: built when not
// current only when `build`; none without a member list (or when not
// current and not `build`). A place whose id has no node holds
// kNoRecord as its offset. Valid until the next write.
std::optional<MemberLocations> member_locations(const CoreDB& db, uint64_t collection_hash,
                                                bool build);
// The node's stored `_key` when its slug implies it ("<collection>/<key>"
// for a member of a collection the key exceptions cover, the node no
// exception): the stored string without reading the record. None: read it.
std::optional<std::string_view> implied_stored_key(const CoreDB& db, uint64_t id,
                                                   const NodeData& nd);

}  // namespace tolvane::core
