// DELETE of rows.
#include "exec/delete.h"

#include <string>
#include <vector>

#include "exec/execute.h"
#include "query/index_requirements.h"
#include "query/result_set.h"
#include "storage/wal_entry.h"

namespace tolvane::inline exec {

Result<uint64_t> execute_delete(CoreDB& db, StepList steps) {
  TV_TRY(db.check_owner());
  TV_TRY(query::check_runnable_steps(db, steps));
  std::vector<uint64_t> ids =
      query::Set::collect_hashes(query::Set{std::move(steps), std::nullopt, &db});
  if (ids.empty()) return uint64_t{0};
  // The slugs are the nodes' own, taken before anything is removed.
  std::vector<std::string> slugs;
  slugs.reserve(ids.size());
  for (uint64_t id : ids) {
    if (const NodeData* nd = db.node_data(id)) slugs.push_back(nd->slug);
  }
  BatchFrame frame(db, /*defer_upkeep=*/true);
  for (std::string& slug : slugs) {
    const WalEntry entry{wal::Remove{std::move(slug)}};
    if (auto st = db.wal_write(entry); !st.ok()) {
      frame.close();
      return st.error();
    }
    db.remove_raw(std::get<wal::Remove>(entry).slug);
    db.autocompact_after_write();
  }
  frame.close();
  return uint64_t(ids.size());
}

}  // namespace tolvane::exec
