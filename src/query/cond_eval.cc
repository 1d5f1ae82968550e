// Condition evaluation: one condition step against one node.
#include "query/cond_eval.h"

#include "core/core_db.h"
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

bool eval_cond(const CoreDB& db, uint64_t id, const Step& step, const CondSets* sets) {
  return CondEvaluator(db, step, sets)(id);
}

}  // namespace tolvane::query
