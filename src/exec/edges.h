// The edge statements: INSERT of edges, DELETE of edges and MATCH ... INSERT
// (one edge from every matched node to a fixed target).
#pragma once
#include <cstdint>
#include <span>

#include "core/core_db.h"
#include "sql/compiled_mutation.h"
#include "util/result.h"

namespace tolvane::inline exec {

// Every metadata text and edge-type name is checked before the first edge
// is logged, so a refused statement ("invalid value: ...") writes nothing.
// Then each edge is linked (a Link or LinkMeta entry), batched. Returns the
// number of edges in the statement. Neither endpoint has to exist.
Result<uint64_t> execute_insert_edges(CoreDB& db, std::span<const sql::EdgeInsert> edges);

// Unlinks each edge (an Unlink entry, also for an edge that does not
// exist), batched. Returns the number of edges removed: every parallel edge
// of a pattern counts, a pattern that names no edge counts none.
Result<uint64_t> execute_delete_edges(CoreDB& db, std::span<const sql::EdgeDelete> edges);

// Links every node the steps select to the target, with the statement's
// type and metadata, checked first as for INSERT of edges. Returns the
// number of selected nodes.
Result<uint64_t> execute_match_insert_edges(CoreDB& db, sql::CompiledMutation::MatchInsertEdges& m);

}  // namespace tolvane::exec
