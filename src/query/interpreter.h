// The step interpreter: runs a compiled step list against the database by
// its plan (query/planner.h) and returns the selected node ids in the order
// the steps leave them. It takes the seeds, indexes and sort routes the plan
// names and chooses none itself. Reads only; infallible (a missing index,
// node or payload makes a step scan or yield fewer ids, never fail).
//
// State of one call: the working set (ordered ids, repeats allowed), the set
// of step positions already answered by an index seed, and the collection
// context left by a Collection step (kept to the end of the list). Nested
// lists of Intersect / Union / Subtract run as fresh calls, planned then.
#pragma once
#include <cstdint>
#include <optional>
#include <vector>

#include "core/core_fwd.h"
#include "plan/plan_options.h"
#include "plan/select_plan.h"
#include "plan/step.h"
#include "query/score.h"

namespace tolvane::inline query {


// What one run took from the b-tree indexes and the key lookup, by position
// in its step list (nested lists of set operations are not traced): the
// steps a seed answered (a key or b-tree seed), and the filter and sort
// steps run through a b-tree (the BTree and IndexOrder routes).
struct ExecTrace {
  std::vector<size_t> seeded;
  std::vector<size_t> index_filters;
};

// Plans the steps (plan_select) and runs the plan. bm25: where the BM25
// steps find and keep the scores of each (field, query) pair, so that a
// caller's score columns share them; none: the run keeps its own.
std::vector<uint64_t> execute(const CoreDB& db, const StepList& steps,
                              ExecTrace* trace = nullptr, Bm25ScoreMaps* bm25 = nullptr);
// Runs a given plan of the steps (one StepPlan per step); bm25 as above.
std::vector<uint64_t> execute_plan(const CoreDB& db, const StepList& steps,
                                   const SelectPlan& plan, ExecTrace* trace = nullptr,
                                   Bm25ScoreMaps* bm25 = nullptr);
// The same ids into `ids` (its contents replaced), whose memory a caller may
// reuse between runs.
void execute_plan_into(const CoreDB& db, const StepList& steps, const SelectPlan& plan,
                       std::vector<uint64_t>& ids);

// The number of ids execute(db, steps) returns (planned with `opts`); built
// only when the plan does not count them by member place.
uint64_t count(const CoreDB& db, const StepList& steps, PlanOptions opts = {});

// Runs one step on the given working set with the given collection context,
// as the walk would at that point (no index seed, no look-ahead beyond it;
// planned by plan_step_alone with `opts`).
std::vector<uint64_t> apply_step_alone(const CoreDB& db, const Step& step,
                                       std::vector<uint64_t> working_set,
                                       std::optional<uint64_t> collection,
                                       PlanOptions opts = {});

}  // namespace tolvane::query
