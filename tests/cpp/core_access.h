// Test-only access to CoreDB's private state, for tests that plant or damage
// what the public write paths never produce.
#pragma once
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
  // The open's rewrite of an oversized snapshot, run at any time.
  static Status rewrite_image_in_files(CoreDB& db) { return db.rewrite_image_in_files(); }
  // Drops the walks' adjacency: the next walk builds it afresh.
  static void drop_dense_graph(CoreDB& db) { db.graph_ = DenseGraph(); }
  static Catalog& catalog(CoreDB& db) { return db.catalog_; }
  // The declared rebuilds of one method, as an open runs them.
  static void rebuild_declared(CoreDB& db, IndexMethod m) { db.rebuild_declared(m); }
};

}  // namespace tolvane::core
