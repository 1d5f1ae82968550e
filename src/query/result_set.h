// Result sets: the lazy result of a read query and the operations that turn
// it into rows. A Set either holds finished rows (graph forms, executed at
// dispatch) or the compiled step list of a plain SELECT, planned and run only
// when the set is collected. Its rows are built by the collect route of the
// plan (plan/select_plan.h): whole stored texts, an index-only GROUP BY,
// grouped rows (from the documents or from typed columns), one aggregate row
// (a count, from the b-trees, from typed columns or from the documents), the
// fast projection (plain fields read from the stored text)
// or the general route (whole documents, computed items and scores).
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/core_fwd.h"
#include "plan/select_plan.h"
#include "plan/step.h"
#include "query/result_set_hit.h"

namespace tolvane::inline query {
}

namespace tolvane::inline query {

struct Set {
  StepList steps;                // the compiled plain SELECT; empty when rows are present
  std::optional<HitList> hits;   // rows produced at dispatch
  const CoreDB* db = nullptr;    // must outlive the set
  // The compiled plain SELECT when it is shared (a kept statement), in place
  // of steps.
  std::shared_ptr<const StepList> shared_steps = nullptr;

  // Computed rows produced at dispatch as their payload texts, in place of
  // hits (see TextHit).
  std::optional<std::vector<TextHit>> texts = std::nullopt;
  // The same rows (all computed) in one buffer.
  std::optional<TextRows> text_rows = std::nullopt;

  const StepList& step_list() const { return shared_steps ? *shared_steps : steps; }

  // Consumes the set: the finished rows, or the rows of the step list.
  // Never fails; missing nodes, records or indexes give fewer rows or fields.
  static HitList collect(Set set);
  // Consumes the set: the rows of collect() with their payloads as text.
  // Whole documents (SELECT * with nothing computed, grouped, made distinct
  // or put back from a vector store) are written from their stored text
  // where util/json_compact.h vouches for it, without building their values.
  static std::vector<TextHit> collect_text(Set set);
  // The same rows appended to `out`, so that a caller may reuse its memory.
  static void collect_text_into(Set set, std::vector<TextHit>& out);
  // Consumes the set: node ids only, in the order the steps give them (no
  // payload is read; no projection, grouping, score or DISTINCT stage runs).
  static std::vector<uint64_t> collect_hashes(Set set);
};

// The rows of the steps by the plan plan_select made of them (collect
// without the set).
HitList collect_planned(const CoreDB& db, const StepList& steps, const SelectPlan& plan);

// The select list, score columns, grouping and DISTINCT of a step list.
struct RowShape {
  const std::vector<Item>* select = nullptr;  // first Select step's items
  const std::vector<std::pair<ScoreExpr, std::string>>* scores = nullptr;  // first ScoreProject
  const std::vector<std::string>* group_fields = nullptr;                  // first GroupBy's names
  const std::vector<Item>* group_items = nullptr;  // what each of them groups by
  bool distinct = false;                           // any Distinct step
};

RowShape row_shape(const StepList& steps);

// The steps without their Skip and Take steps (grouping and aggregates page
// their own rows).
StepList without_paging(const StepList& steps);

// The counts of the first Skip and Take steps.
std::optional<uint64_t> first_skip(const StepList& steps);
std::optional<uint64_t> first_take(const StepList& steps);

}  // namespace tolvane::query
