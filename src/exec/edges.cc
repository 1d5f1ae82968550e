// The edge statements.
#include "exec/edges.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "exec/execute.h"
#include "query/index_requirements.h"
#include "query/result_set.h"
#include "sql/sql_error.h"

namespace tolvane::inline exec {

namespace {

// The refusals of one edge: metadata that is not JSON, an edge-type name or
// metadata the stores cannot hold. Nothing is written.
Status check_edge(const CoreDB& db, std::string_view edge_type,
                  const std::optional<std::string>& meta) {
  std::optional<Json> parsed;
  if (meta) {
    auto r = Json::parse(*meta);
    if (!r.ok()) return sql::SqlError::invalid_value(r.error().text).to_error();
    parsed = std::move(r).value();
  }
  if (auto st = db.check_link(edge_type, parsed ? &*parsed : nullptr); !st.ok()) {
    return sql::SqlError::invalid_value(st.error().text).to_error();
  }
  return {};
}

// Runs one statement's edge writes in its frame: every write is checked,
// its log entry included, before the first is written.
Result<uint64_t> run_edge_writes(CoreDB& db, std::span<const EdgeWrite> writes) {
  WriteGroup group(db, WriteGroup::Kind::Statement, /*defer_upkeep=*/false);
  auto written = db.apply(change::Edges{writes}, &group);
  group.close();
  if (!written.ok()) return write_error(std::move(written.error()));
  return written;
}

EdgeWrite link_write(std::string_view from, std::string_view to, std::string_view type,
                     const std::optional<std::string>& meta) {
  EdgeWrite w{from, to, type, std::nullopt, false};
  if (meta) w.meta = *meta;
  return w;
}

// The slugs a MATCH ... INSERT links to: for a target named by label and
// key, the rows of that table whose stored `_key` it is (a renamed table's
// rows keep their old slugs), in member order; else, or when no row holds
// the key, the target's slug.
std::vector<std::string> target_slugs(const CoreDB& db,
                                      const sql::CompiledMutation::MatchInsertEdges& m) {
  std::vector<std::string> out;
  if (m.target_key) {
    const auto& [label, key] = *m.target_key;
    const std::string_view k = key;
    for (uint64_t id : db.keyed_members(node_id_of(label), KeyMember::Key,
                                        std::span<const std::string_view>(&k, 1))) {
      if (const NodeData* nd = db.node_data(id)) out.push_back(nd->slug);
    }
  }
  if (out.empty()) out.push_back(m.target);
  return out;
}

}  // namespace

Result<uint64_t> execute_insert_edges(CoreDB& db, std::span<const sql::EdgeInsert> edges) {
  TV_TRY(db.check_owner());
  std::vector<EdgeWrite> writes;
  writes.reserve(edges.size());
  for (const sql::EdgeInsert& e : edges) {
    writes.push_back(link_write(e.from, e.to, e.edge_type, e.meta));
  }
  return run_edge_writes(db, writes);
}

Result<uint64_t> execute_delete_edges(CoreDB& db, std::span<const sql::EdgeDelete> edges) {
  TV_TRY(db.check_owner());
  std::vector<EdgeWrite> writes;
  writes.reserve(edges.size());
  for (const sql::EdgeDelete& e : edges) {
    writes.push_back(EdgeWrite{e.from, e.to, e.edge_type, std::nullopt, true});
  }
  return run_edge_writes(db, writes);
}

Result<uint64_t> execute_match_insert_edges(CoreDB& db,
                                            sql::CompiledMutation::MatchInsertEdges& m) {
  TV_TRY(db.check_owner());
  // The edge is checked before the selection runs, so that a refused one is
  // reported even when nothing matches.
  TV_TRY(check_edge(db, m.edge_type, m.meta));
  TV_TRY(query::prepare_selection(db, m.steps));
  std::vector<uint64_t> ids =
      query::Set::collect_hashes(query::Set{std::move(m.steps), std::nullopt, &db});
  if (ids.empty()) return uint64_t{0};
  std::vector<std::string> sources;
  sources.reserve(ids.size());
  for (uint64_t id : ids) {
    if (const NodeData* nd = db.node_data(id)) sources.push_back(nd->slug);
  }
  const std::vector<std::string> targets = target_slugs(db, m);
  std::vector<EdgeWrite> writes;
  writes.reserve(sources.size() * targets.size());
  for (const std::string& from : sources) {
    for (const std::string& to : targets) {
      writes.push_back(link_write(from, to, m.edge_type, m.meta));
    }
  }
  auto n = run_edge_writes(db, writes);
  if (!n.ok()) return n;
  return uint64_t(ids.size());
}

}  // namespace tolvane::exec
