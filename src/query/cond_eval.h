// Condition evaluation: one condition step (WhereIsNull, WhereNot, WhereOr
// and the field tests nested in them) against one node's payload. The value
// comparisons it builds on live in scalar/compare.h.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "core/core_fwd.h"
#include "plan/step.h"
#include "scalar/compare.h"
#include "scalar/cond_program.h"
#include "scalar/raw_test.h"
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
  // The prepared tests point into the program.
  CondEvaluator(const CondEvaluator&) = delete;
  CondEvaluator& operator=(const CondEvaluator&) = delete;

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
  // Where a field or null test's value comes from in a stored record: the
  // place in members_ of the top-level member its walk starts from, the
  // keys the walk takes below that member, and whether the path reads its
  // value as text. Tests of the same value share one source.
  struct Source {
    size_t slot = 0;
    std::span<const std::string> below;
    bool as_text = false;
  };
  // A field or null test prepared for on_stored: its constants read once,
  // and its source (none when the field is no walk or names no member).
  struct StoredLeaf {
    scalar::RawTest test;
    std::optional<size_t> source;
  };

  bool other_leaf(uint64_t id, const Step& s, const Json* payload) const;
  // The value text a source's walk reaches in the located members: the
  // text when found, none when missing; false when only the parsed row can
  // say.
  bool walk_text(std::string_view bytes, const Source& source,
                 std::optional<std::string_view>& text) const;
  // The value of a source in the record on_stored reads, read at its first
  // test in the record; nullptr when only the parsed row can say.
  const scalar::RawValue* value_of(std::string_view bytes, size_t source) const;

  const CoreDB& db_;
  const CondSets* sets_;
  scalar::CondProgram program_;
  std::optional<std::vector<std::string>> members_;
  std::vector<StoredLeaf> leaves_;  // by leaf index; empty without members_
  std::vector<Source> sources_;

  // on_stored's working memory: the span of each member; the value of each
  // source with the record number it was read for (none: unsettled); the
  // row of the fallback and a key scratch.
  mutable std::vector<std::optional<MemberSpan>> spans_;
  mutable std::vector<std::pair<uint64_t, std::optional<scalar::RawValue>>> values_;
  mutable uint64_t record_ = 0;
  mutable Json row_ = Json::object();
  mutable std::string key_scratch_;
};

// Evaluates a condition step for one node (CondEvaluator for a single use).
bool eval_cond(const CoreDB& db, uint64_t id, const Step& step, const CondSets* sets = nullptr);

}  // namespace tolvane::query
