// Condition evaluation: one condition step against one node.
#include "query/cond_eval.h"

#include <algorithm>

#include "core/core_db.h"
#include "query/interpreter.h"

namespace tolvane::inline query {

namespace {

// Counts as spatial every StepKind declared from StDWithin through StArea, so those kinds must
// stay contiguous in the enum.
bool is_spatial(StepKind k) { return k >= StepKind::StDWithin && k <= StepKind::StArea; }

bool is_index_dependent(StepKind k) {
  // other_leaf settles only these kinds by set membership or by running the step alone; any other
  // non-spatial, non-field kind it counts as true.
  return k == StepKind::VectorNear || k == StepKind::SearchFilter || k == StepKind::Bm25Filter;
}

}  // namespace

CondEvaluator::CondEvaluator(const CoreDB& db, const Step& step, const CondSets* sets)
    : db_(db), sets_(sets), program_(step, false), members_(program_.row_members()) {
  // A spatial leaf reads the whole document.
  program_.for_each_other_leaf([&](const Step& s) {
    // A spatial leaf reads the whole payload, so members_ is dropped: on_row then needs the full
    // document and on_stored cannot be used.
    if (is_spatial(s.kind)) members_.reset();
  });
  // Without members, leaves_, sources_ and values_ stay empty.
  if (!members_) return;
  leaves_.resize(program_.leaf_count());
  program_.for_each_leaf([&](size_t i, const Step& s, const scalar::FieldExpr& field) {
    StoredLeaf& leaf = leaves_[i];
    leaf.test = scalar::RawTest::of(s);
    bool as_text = false;
    auto keys = field.walk(as_text);
    if (!keys) return;
    const auto& names = *members_;
    // members_ is sorted, so a binary search finds the member the walk starts from; a field naming
    // no member keeps no source and is settled from the parsed row.
    auto at = std::lower_bound(names.begin(), names.end(), keys->front());
    if (at == names.end() || *at != keys->front()) return;
    const Source src{size_t(at - names.begin()), keys->subspan(1), as_text};
    // Reuses an equal source (same slot, text mode and keys below), so that two tests on the same
    // path read its value once per record.
    for (size_t k = 0; k < sources_.size() && !leaf.source; ++k) {
      const Source& o = sources_[k];
      if (o.slot == src.slot && o.as_text == src.as_text &&
          std::equal(o.below.begin(), o.below.end(), src.below.begin(), src.below.end())) {
        leaf.source = k;
      }
    }
    if (!leaf.source) {
      leaf.source = sources_.size();
      sources_.push_back(src);
    }
  });
  values_.resize(sources_.size());
}

bool CondEvaluator::other_leaf(uint64_t id, const Step& s, const Json* payload) const {
  if (is_spatial(s.kind)) return payload && spatial_payload_test(s, *payload);
  if (!is_index_dependent(s.kind)) return true;
  // A given set decides membership; without one the step runs alone on just this id.
  if (sets_) {
    auto it = sets_->find(&s);
    if (it != sets_->end()) return it->second.contains(id);
  }
  return !apply_step_alone(db_, s, {id}, std::nullopt).empty();
}

bool CondEvaluator::operator()(uint64_t id) const {
  std::optional<Json> payload;
  bool loaded = false;
  // Fetches the payload lazily, at most once per call even when it is absent, so conditions that
  // need no row never fetch it.
  auto row = [&]() -> const Json* {
    if (!loaded) {
      payload = db_.get_payload(id);
      loaded = true;
    }
    return payload ? &*payload : nullptr;
  };
  return program_.eval(row, [&](const Step& s) {
    return other_leaf(id, s, is_spatial(s.kind) ? row() : nullptr);
  });
}

bool CondEvaluator::on_row(uint64_t id, const Json* row) const {
  return program_.eval([row] { return row; },
                       [&](const Step& s) { return other_leaf(id, s, row); });
}

bool CondEvaluator::walk_text(std::string_view bytes, const Source& source,
                              std::optional<std::string_view>& text) const {
  const auto& span = spans_[source.slot];
  text.reset();
  // A member not located in the record means a missing value, not an unsettled one.
  if (!span) return true;
  std::string_view t = bytes.substr(span->value_begin, span->value_end - span->value_begin);
  if (!source.below.empty()) {
    std::optional<std::string_view> reached;
    // A false result from the nested walk leaves the answer to the parsed row.
    if (!json_walk_text(t, source.below, reached)) return false;
    if (!reached) return true;
    t = *reached;
  }
  // Read as text, a value other than a string or null becomes its compact
  // form: the parser gives it.
  if (source.as_text && !t.empty() && t.front() != '"' && t != "null") return false;
  text = t;
  return true;
}

const scalar::RawValue* CondEvaluator::value_of(std::string_view bytes, size_t source) const {
  auto& [read_at, value] = values_[source];
  // Stale entries are recognised by record number instead of clearing values_; record_ is bumped
  // before any read, so a fresh entry's 0 never matches.
  if (read_at != record_) {
    read_at = record_;
    value.reset();
    std::optional<std::string_view> text;
    // A failed walk leaves value empty, and the nullptr return sends the test to the parsed row.
    if (walk_text(bytes, sources_[source], text)) value = scalar::RawValue::of(text);
  }
  return value ? &*value : nullptr;
}

bool CondEvaluator::on_stored(uint64_t id, std::string_view bytes) const {
  const auto& names = *members_;
  bool row_read = false;
  auto row = [&]() -> const Json* {
    if (!row_read) {
      // Refills the one reused row_ object; only the listed members are extracted.
      db_.extract_stored_fields_into(bytes, names, row_.obj());
      row_read = true;
    }
    return &row_;
  };
  auto other = [&](const Step& s) { return other_leaf(id, s, nullptr); };
  // Only a plain JSON object is scanned in place.
  if (bytes.empty() || bytes.front() != '{') {
    return program_.eval(row, other);
  }
  // One pass locates every member; the last of each name wins, as in the
  // row the fallback reads.
  spans_.resize(names.size());
  json_locate_members(bytes, names, spans_, key_scratch_);
  // Bumping record_ marks every cached source value stale for this record.
  ++record_;
  auto leaf = [&](size_t i, const Step& s, const scalar::FieldExpr& field) {
    const StoredLeaf& l = leaves_[i];
    if (const scalar::RawValue* value = l.source ? value_of(bytes, *l.source) : nullptr) {
      auto quick = s.kind == StepKind::WhereIsNull ? scalar::raw_is_null(*value)
                                                    : scalar::raw_field_test(l.test, *value);
      // No quick answer means the raw text cannot decide; with s.flag set, a WhereIsNull outcome
      // is inverted.
      if (quick) return s.kind == StepKind::WhereIsNull && s.flag ? !*quick : *quick;
    }
    std::optional<Json> scratch;
    // Falls back to testing the field on the parsed row, as on_row would.
    return scalar::CondProgram::leaf_test(s, field.eval_ref(*row(), scratch));
  };
  return program_.eval_leaves(leaf, other);
}

bool eval_cond(const CoreDB& db, uint64_t id, const Step& step, const CondSets* sets) {
  // Prepares the program anew on every call.
  return CondEvaluator(db, step, sets)(id);
}

}  // namespace tolvane::query
