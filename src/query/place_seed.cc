#include "query/place_seed.h"

#include <algorithm>

#include "core/core_db.h"
#include "query/btree_seed.h"

namespace tolvane::inline query {

std::optional<PlaceSeed> plan_place_seed(const CoreDB& db, uint64_t collection,
                                         std::span<const Step> rest, size_t seed_pos) {
  const IdList* members = db.collection_members(collection);
  if (!members || members->empty()) return std::nullopt;
  PlaceSeed plan;
  for (size_t i = 0; i < rest.size() && is_commuting_filter(rest[i]); ++i) {
    const Step& s = rest[i];
    if (is_key_run_filter(s) && db.indexes().field_index(collection, field_member(s))) {
      plan.positions.push_back(i);
    }
  }
  // One field: the filter seed takes its bounds as one run. Settled before
  // any key is looked up, as most seeds (a lookup by one member) are.
  if (std::find(plan.positions.begin(), plan.positions.end(), seed_pos) == plan.positions.end() ||
      std::all_of(plan.positions.begin(), plan.positions.end(),
                  [&](size_t p) { return rest[p].field == rest[seed_pos].field; })) {
    return std::nullopt;
  }
  // Each filter's count is taken only as far as the bound it is held to.
  const size_t enough = std::max<size_t>(members->size() / 64, 1);
  for (size_t p : plan.positions) {
    const BTreeIndex* idx = db.indexes().field_index(collection, field_member(rest[p]));
    size_t kept = 0;
    for (auto [it, end] = seed_keys(*idx, rest[p], nullptr); it != end && kept < enough; ++it) {
      kept += it->second.size();
    }
    if (kept < enough) return std::nullopt;
  }
  return plan;
}

namespace {

// A filter as the run [lo, lo + width) of key ordinals of its field's
// column, by place. A place the index does not hold (kNone) falls outside
// every run.
struct PlaceTest {
  const uint32_t* ordinal;
  uint32_t lo, width;
  bool passes(size_t at) const { return ordinal[at] - lo < width; }
};

// The plan's filters as tests, and the number of places of their columns.
std::pair<std::vector<PlaceTest>, size_t> place_tests(const CoreDB& db, uint64_t collection,
                                                      std::span<const Step> rest, const PlaceSeed& plan) {
  std::vector<PlaceTest> tests;
  size_t places = 0;
  for (size_t p : plan.positions) {
    const Step& s = rest[p];
    const BTreeIndex& idx = *db.indexes().field_index(collection, field_member(s));
    const PlaceColumn* c = db.place_column(collection, s.field, false);
    auto [first, last] = seed_keys(idx, s, nullptr);
    const uint32_t lo = c->ordinal_of(first, idx);
    tests.push_back({c->ordinal.data(), lo, c->ordinal_of(last, idx) - lo});
    places = c->ordinal.size();  // every column has one ordinal per place
  }
  return {std::move(tests), places};
}

// Calls f(id) for each member that passes every filter of the plan, in
// member-list order.
template <class F>
void for_each_passing(const CoreDB& db, uint64_t collection, std::span<const Step> rest, const PlaceSeed& plan,
                      F&& f) {
  const auto [tests, places] = place_tests(db, collection, rest, plan);
  const IdList& members = *db.collection_members(collection);
  // The first test picks candidate places; the others confirm them.
  const PlaceTest& t0 = tests.front();
  for (size_t at = 0; at < places; ++at) {
    if (!t0.passes(at)) continue;
    bool pass = true;
    for (size_t j = 1; j < tests.size() && pass; ++j) pass = tests[j].passes(at);
    if (!pass) continue;
    if (auto id = members.at_place(at)) f(*id);
  }
}

}  // namespace

std::vector<uint64_t> run_place_seed(const CoreDB& db, uint64_t collection,
                                     std::span<const Step> rest, const PlaceSeed& plan) {
  std::vector<uint64_t> out;
  for_each_passing(db, collection, rest, plan, [&](uint64_t id) { out.push_back(id); });
  return out;
}

uint64_t count_place_seed(const CoreDB& db, uint64_t collection, std::span<const Step> rest,
                          const PlaceSeed& plan) {
  uint64_t n = 0;
  const IdList& members = *db.collection_members(collection);
  const auto [tests, places] = place_tests(db, collection, rest, plan);
  if (tests.size() != 2 || members.size() != members.place_count()) {
    for_each_passing(db, collection, rest, plan, [&](uint64_t) { ++n; });
    return n;
  }
  // Two filters and every place live (the usual case): no branch per place.
  const PlaceTest a = tests[0], b = tests[1];
  for (size_t at = 0; at < places; ++at) n += uint64_t(a.passes(at) & b.passes(at));
  return n;
}

}  // namespace tolvane::query
