/*
 * Plans a query's seed from the first `_key` or `_id` filter, compared for equality or IN with
 * string values only, that follows the Collection step with only commuting filters before it.
 * run_key_seed turns that plan into ids through CoreDB::keyed_members_into, and prefetch_key_seed
 * repeats the planning to hint the same lookups early.
 */
#include "query/key_seed.h"

#include <string_view>

#include "core/core_db.h"
#include "core/key_hint.h"
#include "query/btree_seed.h"

namespace tolvane::inline query {

namespace {

// The member a filter names its rows by (`_key` or `_id`, compared for
// equality with strings only); none for any other step.
std::optional<KeyMember> key_filter_member(const Step& s) {
  std::optional<KeyMember> member;
  if (s.field == "_key") member = KeyMember::Key;
  if (s.field == "_id") member = KeyMember::Id;
  if (!member) return std::nullopt;
  if (s.kind == StepKind::WhereEq) {
    if (!s.value.is_string()) return std::nullopt;
    return member;
  }
  // An empty IN list still qualifies, since no value fails the string test.
  if (s.kind == StepKind::WhereIn) {
    for (const Json& v : s.values) {
      if (!v.is_string()) return std::nullopt;
    }
    return member;
  }
  return std::nullopt;
}

}  // namespace

std::optional<KeySeedPlan> plan_key_seed(std::span<const Step> rest) {
  for (size_t i = 0; i < rest.size(); ++i) {
    if (auto m = key_filter_member(rest[i])) return KeySeedPlan{i, *m};
    // A non-commuting step met before any key filter ends the search, since filtering first could
    // then change the answer.
    if (!is_commuting_filter(rest[i])) return std::nullopt;
  }
  return std::nullopt;
}

void run_key_seed(const CoreDB& db, uint64_t collection, std::span<const Step> rest,
                  const KeySeedPlan& plan, std::vector<uint64_t>& out) {
  const Step& s = rest[plan.pos];
  if (s.kind == StepKind::WhereEq) {
    const std::string_view value = s.value.str();
    // The single value goes as a one-element span over this local view.
    db.keyed_members_into(collection, plan.member, std::span(&value, 1), out);
    return;
  }
  std::vector<std::string_view> values;
  values.reserve(s.values.size());
  // These views point into the step's Json strings, so the step must outlive the lookup.
  for (const Json& v : s.values) values.push_back(v.str());
  db.keyed_members_into(collection, plan.member, values, out);
}

void prefetch_key_seed(const CoreDB& db, std::span<const Step> steps, bool removal) {
  // More keys than this would only evict the first ones' lines before use.
  constexpr size_t kHinted = 4;
  if (steps.empty() || steps[0].kind != StepKind::Collection) return;
  const std::span<const Step> rest = steps.subspan(1);
  const std::optional<KeySeedPlan> plan = plan_key_seed(rest);
  if (!plan) return;
  const Step& s = rest[plan->pos];
  if (s.kind == StepKind::WhereEq) {
    prefetch_keyed_member(db, steps[0].id, plan->member, s.value.str(), removal);
    return;
  }
  // A list longer than kHinted gets no hints at all, rather than hints for its first values.
  if (s.values.size() > kHinted) return;
  for (const Json& v : s.values) {
    prefetch_keyed_member(db, steps[0].id, plan->member, v.str(), removal);
  }
}

}  // namespace tolvane::query
