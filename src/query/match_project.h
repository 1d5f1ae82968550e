// Rows of MATCH selects whose RETURN items are all members of nodes (v.f),
// one row per path, built straight from the walks: each item's value is the
// member of the stored record of the node its variable is bound to, found
// by the member scanner, without binding whole payloads first. The rows are
// those the binding-row route builds for such a statement: a missing
// member, an unreadable record, a record that holds no object or a name
// that no pattern variable binds gives null.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/core_db.h"
#include "query/match_budget.h"
#include "query/match_filters.h"
#include "query/match_paths.h"
#include "query/one_hop.h"
#include "query/result_set_hit.h"
#include "sql/match_parse.h"
#include "util/json.h"
#include "util/result.h"

namespace tolvane::inline query {

// Whether every item is a plain member v.f (not v, v.* or an aggregate).
bool only_node_members(std::span<const MatchReturnItem> items);

// One row per path of walks at the positions `which`, in that order, for
// items that only_node_members accepts; var_index places each variable.
// Each row is charged to budget; past it, budget.error().
Result<std::vector<Json>> project_walk_rows(const CoreDB& db, const PathWalks& walks,
                                            std::span<const uint32_t> which,
                                            std::span<const MatchReturnItem> items,
                                            const MatchVarIndex& var_index, MatchBudget& budget);
// The same rows as computed rows holding their compact text (Json::dump of
// each row object), written straight from the members without building the
// objects.
Result<std::vector<TextHit>> project_walk_texts(const CoreDB& db, const PathWalks& walks,
                                               std::span<const uint32_t> which,
                                               std::span<const MatchReturnItem> items,
                                               const MatchVarIndex& var_index,
                                               MatchBudget& budget);

// The rows project_walk_texts gives for the walks walk_paths makes from
// `starts` over one single-step hop as `how` says (walk_one_hop).
Result<std::vector<TextHit>> one_hop_texts(const CoreDB& db, std::span<const uint64_t> starts,
                                           const HopSpec& hop, const OneHopWalk& how,
                                           std::span<const MatchReturnItem> items,
                                           const MatchVarIndex& var_index, MatchBudget& budget);

// The compact text (Json::dump) of the row object whose every item holds
// `value`, such as a row of COUNT(*) items, written without the object.
std::string uniform_row_text(std::span<const MatchReturnItem> items, const Json& value);

}  // namespace tolvane::query
