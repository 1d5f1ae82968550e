// DELETE of rows.
#include "exec/delete.h"

#include <string>
#include <vector>

#include "core/removal_hints.h"
#include "exec/execute.h"
#include "query/index_requirements.h"
#include "query/interpreter.h"
#include "query/key_seed.h"

namespace tolvane::inline exec {

namespace {
// Up to this many rows, a DELETE asks early for what the removals read
// first (prefetch_removals); a larger one would only evict its own lines.
constexpr size_t kHintedRemovals = 4;
}  // namespace

Result<uint64_t> execute_delete(CoreDB& db, const StepList& steps) {
  // Rows named by key: their lookups' misses overlap the checks and planning.
  query::prefetch_key_seed(db, steps, /*removal=*/true);
  TV_TRY(db.check_owner());
  TV_TRY(query::prepare_selection(db, steps));
  const std::vector<uint64_t> ids = query::execute(db, steps);
  if (ids.empty()) return uint64_t{0};
  if (ids.size() <= kHintedRemovals) prefetch_removals(db, ids);
  // The slugs are the nodes' own, taken before anything is removed.
  std::vector<std::string> slugs;
  slugs.reserve(ids.size());
  for (uint64_t id : ids) {
    if (const NodeData* nd = db.node_data(id)) slugs.push_back(nd->slug);
  }
  // Every removal's entry is checked before the first is written.
  WriteGroup group(db, WriteGroup::Kind::Statement, /*defer_upkeep=*/true);
  auto removed = db.apply(change::Remove{slugs}, &group);
  group.close();
  if (!removed.ok()) return removed.error();
  return uint64_t(ids.size());
}

}  // namespace tolvane::exec
