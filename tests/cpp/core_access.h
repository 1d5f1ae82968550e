// Test-only access to CoreDB's private state, for tests that plant or damage
// what the public write paths never produce.
#pragma once
#include <type_traits>
#include <utility>

#include "core/core_db.h"

namespace tolvane::inline core {

struct CoreDBTestAccess {
  static auto& nodes(CoreDB& db) { return db.nodes; }
  static PayloadStore& payloads(CoreDB& db) { return db.payloads; }
  static EdgeStore& edges(CoreDB& db) { return db.edges(); }
  static auto& vector_stores(CoreDB& db) { return db.vector_stores; }
  // Marks the database as replaying its log (as the open does around replay).
  static void set_replaying(CoreDB& db, bool on) { db.replaying_wal = on; }
  static bool defer_index_upkeep(const CoreDB& db) { return db.defer_index_upkeep; }
  // Takes the log writer away, which no path of a directory database does.
  static void drop_log_writer(CoreDB& db) { db.wal.reset(); }
  // Drops the walks' adjacency: the next walk builds it afresh.
  static void drop_dense_graph(CoreDB& db) { db.graph_ = DenseGraph(); }
  static Catalog& catalog(CoreDB& db) { return db.catalog_; }
  // The open transaction of a database the caller holds read-only.
  static const TxnBuffer* open_transaction(const CoreDB& db) { return db.txn_buffer.get(); }
  // The declared rebuilds of one method, as an open runs them.
  static void rebuild_declared(CoreDB& db, IndexMethod m) { db.rebuild_declared(m); }

  // The database's own methods that only the core and its files layer call,
  // reached here with the same arguments and results (see core/core_db.h).
#define TV_CORE_TEST_CALL(name)                                               \
  template <class D, class... A>                                              \
  static decltype(auto) name(D& db, A&&... a) {                               \
    static_assert(std::is_same_v<std::remove_const_t<D>, CoreDB>);            \
    return db.name(std::forward<A>(a)...);                                    \
  }
  TV_CORE_TEST_CALL(rewrite_record_raw)
  TV_CORE_TEST_CALL(drop_table_raw)
  TV_CORE_TEST_CALL(alter_table_raw)
  TV_CORE_TEST_CALL(check_alter_table)
  TV_CORE_TEST_CALL(drop_index_raw)
  TV_CORE_TEST_CALL(set_defer_index_upkeep)
  TV_CORE_TEST_CALL(set_batching)
  TV_CORE_TEST_CALL(is_batching)
  TV_CORE_TEST_CALL(wal_flush)
  TV_CORE_TEST_CALL(log_end)
  TV_CORE_TEST_CALL(set_autocompact_wal_bytes)
  TV_CORE_TEST_CALL(edge_locate)
  TV_CORE_TEST_CALL(extract_stored_fields)
  TV_CORE_TEST_CALL(get_payload_head_tail)
  TV_CORE_TEST_CALL(payload_tail_slice)
  TV_CORE_TEST_CALL(bfs_shortest_path)
  TV_CORE_TEST_CALL(ensure_edges)
  TV_CORE_TEST_CALL(edges_pending)
  TV_CORE_TEST_CALL(wal_writer)
  TV_CORE_TEST_CALL(wal_is_binary)
  TV_CORE_TEST_CALL(clock_override)
  TV_CORE_TEST_CALL(set_clock_override_ms)
  TV_CORE_TEST_CALL(wal_sync_setting)
  TV_CORE_TEST_CALL(wal_logical_mode)
  TV_CORE_TEST_CALL(dead_payload_bytes)
  TV_CORE_TEST_CALL(index_upkeep_deferred)
  TV_CORE_TEST_CALL(replaying_log)
  TV_CORE_TEST_CALL(flush_deferred_indexes)
#undef TV_CORE_TEST_CALL
  // The same for the calls that tests make with braced lists.
  static Status put_vector(CoreDB& db, std::string_view slug, std::string_view field,
                           std::vector<float> v) {
    return db.put_vector(slug, field, std::move(v));
  }
  static Result<uint64_t> put_value_bulk(CoreDB& db, std::vector<std::pair<std::string, Json>> rows,
                                         std::span<VectorWrite> vectors = {}) {
    return db.put_value_bulk(std::move(rows), vectors);
  }
  // Logs an entry as it stands, as a write logs its change's entries: for
  // entries that no change writes (a text that does not read back).
  static Status wal_write(CoreDB& db, const WalEntry& entry) {
    if (!db.wal) return db.check_log_writer();
    TV_TRY(db.check_owner());
    auto frame = db.wal->encode_frame(entry);
    if (!frame.ok()) return frame.error();
    db.log(*frame, CoreDB::LogTexts::Single);
    return {};
  }
  static void schema_changed(CoreDB& db, const SchemaChanged& change) { db.schema_changed(change); }
  static void create_table_raw(CoreDB& db, TableSchema schema) {
    db.create_table_raw(std::move(schema));
  }
  static absl::flat_hash_map<uint64_t, std::string> read_payloads_batched(
      const CoreDB& db, std::span<const uint64_t> ids) {
    return db.read_payloads_batched(ids);
  }
  static std::optional<JsonObject> try_tvbin_node_fields(const CoreDB& db, uint64_t id,
                                                         const std::vector<std::string>& fields) {
    return db.try_tvbin_node_fields(id, fields);
  }
};

}  // namespace tolvane::core
