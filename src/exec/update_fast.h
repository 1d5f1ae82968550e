// The fast UPDATE path: every selected row's stored text is edited in place
// (its top-level members spliced), without parsing or re-serialising the
// document.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/core_db.h"
#include "plan/step.h"
#include "util/json.h"
#include "util/result.h"

namespace tolvane::inline exec {

// Selects the rows of `steps`, checks the SET list against the statement's
// table schema, and rewrites each row with the assignments and
// `_updated_unix` = now_ms. Returns the number of rows rewritten.
//
// Each assignment sets the row's last top-level member of that (decoded)
// name in place, or appends the member (its name JSON-escaped) before the
// closing brace; nested members and text inside strings are never touched.
// The assignments must not name a reserved member (`_id`, `_key`,
// `_collection`, `_created_unix`, `_updated_unix`): those go the slow way.
//
// Checks and new texts come first (a refusal changes and logs nothing), then
// the log: one Update entry in the logical log mode when
// logical_update_selection holds and both texts read back unchanged, else one
// Put of each row's new text; one append, synced unless batching. Then one
// payload batch, and each row reported to the indexes as rewritten, with
// index upkeep deferred for the statement (flushed at its end) when it was
// not deferred already. Storage failures throw StorageFailure.
Result<uint64_t> update_fast_path(CoreDB& db, const StepList& steps,
                                  std::span<const std::pair<std::string, Json>> assignments,
                                  int64_t now_ms);

// Whether replay can select the same rows again from a logical Update entry:
// the collection seed followed only by comparisons of plain stored members
// with literals (NOT and OR of such included), which need no index but a
// b-tree, no computed item and nothing that depends on the time.
bool logical_update_selection(const StepList& steps);

// The SET list as the log carries it: a compact JSON array of [name, value]
// pairs in statement order, and its reader.
std::string updates_to_json(std::span<const std::pair<std::string, Json>> assignments);
Result<std::vector<std::pair<std::string, Json>>> updates_from_json(std::string_view text);

// Replays a logical Update entry: both texts read back, then the fast path
// with the logged time. An entry that does not read back, and the
// statement's own error, are dropped (it changed nothing when it ran).
void replay_update_entry(CoreDB& db, const LogicalUpdate& entry);

}  // namespace tolvane::exec
