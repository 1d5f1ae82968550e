// Condition evaluation: one condition step against one node.
#include "query/cond_eval.h"

#include "core/core_db.h"
#include "query/interpreter.h"

namespace tolvane {

namespace {

bool is_field_test(StepKind k) {
  return (k >= StepKind::WhereEq && k <= StepKind::Like);
}

bool is_spatial(StepKind k) { return k >= StepKind::StDWithin && k <= StepKind::StArea; }

bool eval_inner(const CoreDB& db, uint64_t id, const Step& step, const CondSets* sets) {
  const Step* s = &step;
  bool negate = false;
  while (s->kind == StepKind::WhereNot) {
    negate = !negate;
    if (s->steps.empty()) return negate ? false : true;
    s = &s->steps.front();
  }
  bool r = true;
  if (is_field_test(s->kind)) {
    auto payload = db.get_payload(id);
    std::optional<Json> f;
    if (payload) f = resolve_field(s->field, *payload);
    r = field_test(*s, f ? &*f : nullptr);
  } else if (s->kind == StepKind::WhereIsNull) {
    auto payload = db.get_payload(id);
    bool null_like = true;
    if (payload) {
      auto f = resolve_field(s->field, *payload);
      null_like = !f || f->is_null();
    }
    r = s->flag ? !null_like : null_like;
  } else if (s->kind == StepKind::WhereOr) {
    r = false;
    for (const auto& group : s->groups) {
      bool all = true;
      for (const auto& g : group) {
        if (!eval_inner(db, id, g, sets)) {
          all = false;
          break;
        }
      }
      if (all) {
        r = true;
        break;
      }
    }
  } else if (is_spatial(s->kind)) {
    auto payload = db.get_payload(id);
    r = payload && spatial_payload_test(*s, *payload);
  } else if (s->kind == StepKind::VectorNear || s->kind == StepKind::SearchFilter ||
             s->kind == StepKind::Bm25Filter) {
    const absl::flat_hash_set<uint64_t>* set = nullptr;
    if (sets) {
      auto it = sets->find(s);
      if (it != sets->end()) set = &it->second;
    }
    if (set) {
      r = set->contains(id);
    } else {
      auto kept = apply_step_alone(db, *s, {id}, std::nullopt);
      r = !kept.empty();
    }
  }
  return negate ? !r : r;
}

}  // namespace

bool eval_cond(const CoreDB& db, uint64_t id, const Step& step, const CondSets* sets) {
  return eval_inner(db, id, step, sets);
}

}  // namespace tolvane
