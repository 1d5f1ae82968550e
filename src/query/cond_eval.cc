// Condition evaluation: one condition step against one node.
#include "query/cond_eval.h"

#include <algorithm>

#include "core/core_db.h"
#include "scalar/raw_test.h"
#include "query/interpreter.h"

namespace tolvane::inline query {

namespace {

bool is_spatial(StepKind k) { return k >= StepKind::StDWithin && k <= StepKind::StArea; }

bool is_index_dependent(StepKind k) {
  return k == StepKind::VectorNear || k == StepKind::SearchFilter || k == StepKind::Bm25Filter;
}

}  // namespace

CondEvaluator::CondEvaluator(const CoreDB& db, const Step& step, const CondSets* sets)
    : db_(db), sets_(sets), program_(step, false), members_(program_.row_members()) {
  // A spatial leaf reads the whole document.
  program_.for_each_other_leaf([&](const Step& s) {
    if (is_spatial(s.kind)) members_.reset();
  });
}

bool CondEvaluator::other_leaf(uint64_t id, const Step& s, const Json* payload) const {
  if (is_spatial(s.kind)) return payload && spatial_payload_test(s, *payload);
  if (!is_index_dependent(s.kind)) return true;
  if (sets_) {
    auto it = sets_->find(&s);
    if (it != sets_->end()) return it->second.contains(id);
  }
  return !apply_step_alone(db_, s, {id}, std::nullopt).empty();
}

bool CondEvaluator::operator()(uint64_t id) const {
  std::optional<Json> payload;
  bool loaded = false;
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

std::optional<size_t> CondEvaluator::slot_of(const scalar::FieldExpr& field) const {
  for (const auto& [f, slot] : slots_) {
    if (f == &field) return slot;
  }
  std::optional<size_t> slot;
  bool as_text = false;
  if (auto keys = field.walk(as_text)) {
    const auto& names = *members_;
    auto at = std::lower_bound(names.begin(), names.end(), keys->front());
    if (at != names.end() && *at == keys->front()) slot = size_t(at - names.begin());
  }
  slots_.emplace_back(&field, slot);
  return slot;
}

bool CondEvaluator::walk_text(std::string_view bytes, const scalar::FieldExpr& field,
                              std::optional<std::string_view>& text) const {
  const std::optional<size_t> slot = slot_of(field);
  if (!slot) return false;
  bool as_text = false;
  auto keys = field.walk(as_text);
  const auto& span = spans_[*slot];
  text.reset();
  if (!span) return true;
  std::string_view t = bytes.substr(span->value_begin, span->value_end - span->value_begin);
  std::optional<std::string_view> reached;
  if (!json_walk_text(t, keys->subspan(1), reached)) return false;
  if (!reached) return true;
  t = *reached;
  // Read as text, a value other than a string or null becomes its compact
  // form: the parser gives it.
  if (as_text && !t.empty() && t.front() != '"' && t != "null") return false;
  text = t;
  return true;
}

bool CondEvaluator::on_stored(uint64_t id, std::string_view bytes) const {
  const auto& names = *members_;
  bool row_read = false;
  auto row = [&]() -> const Json* {
    if (!row_read) {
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
  auto leaf = [&](const Step& s, const scalar::FieldExpr& field) {
    std::optional<std::string_view> text;
    if (walk_text(bytes, field, text)) {
      auto quick = s.kind == StepKind::WhereIsNull ? scalar::raw_is_null(text)
                                                    : scalar::raw_field_test(s, text);
      if (quick) return s.kind == StepKind::WhereIsNull && s.flag ? !*quick : *quick;
    }
    std::optional<Json> scratch;
    return scalar::CondProgram::leaf_test(s, field.eval_ref(*row(), scratch));
  };
  return program_.eval_leaves(leaf, other);
}

bool eval_cond(const CoreDB& db, uint64_t id, const Step& step, const CondSets* sets) {
  return CondEvaluator(db, step, sets)(id);
}

}  // namespace tolvane::query
