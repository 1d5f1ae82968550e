// Condition evaluation: one condition step (WhereIsNull, WhereNot, WhereOr
// and the field tests nested in them) against one node's payload. The value
// comparisons it builds on live in scalar/compare.h.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "core/core_fwd.h"
#include "plan/step.h"
#include "scalar/compare.h"
#include "scalar/cond_program.h"
#include "util/json.h"
#include "util/json_scan.h"

namespace tolvane::inline query {


// Sets precomputed by the interpreter for the index-dependent steps nested in
// WhereNot / WhereOr (VectorNear, SearchFilter, Bm25Filter): the ids that step
// keeps when run alone on the working set at that point.
using CondSets = absl::flat_hash_map<const Step*, absl::flat_hash_set<uint64_t>>;

// A condition step prepared once for many nodes. Field tests read the node's
// payload, parsed at most once per node however many tests the tree holds;
// spatial steps are evaluated on that payload; the index-dependent steps test
// membership in `sets` (when a set is missing, the step is run alone on this
// one id). Seeds, expansions, set operations and ordering steps count as
// true. step, db and sets must outlive the evaluator.
class CondEvaluator {
 public:
  CondEvaluator(const CoreDB& db, const Step& step, const CondSets* sets = nullptr);

  // The outcome for one node, reading its payload when a test needs it.
  bool operator()(uint64_t id) const;
  // The outcome for one node whose row is given (nullptr: no document). The
  // row may hold only the members of row_members().
  bool on_row(uint64_t id, const Json* row) const;
  // The members a partial row must hold for on_row, sorted; none when the
  // condition needs the whole document.
  const std::optional<std::vector<std::string>>& row_members() const { return members_; }
  // The outcome for one node from its stored record, when row_members() is
  // set. The members are located in one pass over a plain JSON record and
  // each test reads its member's text in place (nested path keys found
  // inside it); a test the text cannot settle, and any other record form,
  // reads the members as on_row does, at most once per record.
  bool on_stored(uint64_t id, std::string_view bytes) const;

 private:
  bool other_leaf(uint64_t id, const Step& s, const Json* payload) const;
  // The value text a field's walk reaches in the located members: the text
  // when found, none when missing; false when only the parsed row can say.
  bool walk_text(std::string_view bytes, const scalar::FieldExpr& field,
                 std::optional<std::string_view>& text) const;

  const CoreDB& db_;
  const CondSets* sets_;
  scalar::CondProgram program_;
  std::optional<std::vector<std::string>> members_;
  // The place in members_ of the top-level member a field's walk starts
  // from (none when the field is no walk or names no member), found at the
  // field's first test and kept.
  std::optional<size_t> slot_of(const scalar::FieldExpr& field) const;

  // on_stored's working memory: the span of each member, the slot of each
  // field met so far, the row of the fallback and a key scratch.
  mutable std::vector<std::optional<MemberSpan>> spans_;
  mutable std::vector<std::pair<const scalar::FieldExpr*, std::optional<size_t>>> slots_;
  mutable Json row_ = Json::object();
  mutable std::string key_scratch_;
};

// Evaluates a condition step for one node (CondEvaluator for a single use).
bool eval_cond(const CoreDB& db, uint64_t id, const Step& step, const CondSets* sets = nullptr);

}  // namespace tolvane::query
