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

Status link_one(CoreDB& db, std::string_view from, std::string_view to, std::string_view type,
                const std::optional<std::string>& meta) {
  return meta ? db.link_meta(from, to, type, *meta) : db.link(from, to, type);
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
  for (const sql::EdgeInsert& e : edges) TV_TRY(check_edge(db, e.edge_type, e.meta));
  BatchFrame frame(db, /*defer_upkeep=*/false);
  for (const sql::EdgeInsert& e : edges) {
    if (auto st = link_one(db, e.from, e.to, e.edge_type, e.meta); !st.ok()) {
      frame.close();
      return st.error();
    }
  }
  frame.close();
  return uint64_t(edges.size());
}

Result<uint64_t> execute_delete_edges(CoreDB& db, std::span<const sql::EdgeDelete> edges) {
  TV_TRY(db.check_owner());
  BatchFrame frame(db, /*defer_upkeep=*/false);
  for (const sql::EdgeDelete& e : edges) db.unlink(e.from, e.to, e.edge_type);
  frame.close();
  return uint64_t(edges.size());
}

Result<uint64_t> execute_match_insert_edges(CoreDB& db,
                                            sql::CompiledMutation::MatchInsertEdges& m) {
  TV_TRY(db.check_owner());
  TV_TRY(check_edge(db, m.edge_type, m.meta));
  TV_TRY(query::check_runnable_steps(db, m.steps));
  std::vector<uint64_t> ids =
      query::Set::collect_hashes(query::Set{std::move(m.steps), std::nullopt, &db});
  if (ids.empty()) return uint64_t{0};
  std::vector<std::string> sources;
  sources.reserve(ids.size());
  for (uint64_t id : ids) {
    if (const NodeData* nd = db.node_data(id)) sources.push_back(nd->slug);
  }
  const std::vector<std::string> targets = target_slugs(db, m);
  BatchFrame frame(db, /*defer_upkeep=*/false);
  for (const std::string& from : sources) {
    for (const std::string& to : targets) {
      if (auto st = link_one(db, from, to, m.edge_type, m.meta); !st.ok()) {
        frame.close();
        return st.error();
      }
    }
  }
  frame.close();
  return uint64_t(ids.size());
}

}  // namespace tolvane::exec
