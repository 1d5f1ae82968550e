// Index answers against scan answers on random data: documents with mixed
// kinds, missing members, nulls, both zeros, integers and floats of one value
// and integers past 2^53, queried by random conditions, orderings, pages,
// groupings and DISTINCT. One database keeps b-tree indexes through every
// write, a twin holds none; both must give the same rows in the same order
// (equal keys, and rows without an ordering, in member-list order), checked
// also as sequences of sort keys and as multisets within equal keys.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/core_db.h"
#include "core/node_data.h"
#include "plan/step.h"
#include "query/btree_seed.h"
#include "query/interpreter.h"
#include "query/result_set.h"
#include "sql/synthetic.h"
#include "util/value_order.h"

using namespace tolvane;

namespace {

const char* kCollection = "r";

// Member texts; nullptr leaves the member out.
const std::vector<const char*>& value_pool() {
  static const std::vector<const char*> pool = {
      nullptr, "null", "true", "false", "0", "-0.0", "0.0", "-0", "1", "1.0", "-1", "-1.0",
      "0.5", "2.5", "-2.5", "9007199254740992", "9007199254740993", "9007199254740992.0",
      "9007199254740994.0", "18446744073709551615", "-9223372036854775808", "1e300", "-1e300",
      "\"\"", "\"a\"", "\"1\"", "[1]", "[1.0]", "[]", "{\"k\":1}", "{}"};
  return pool;
}

// Scalars only, so an index holds every member and index-only grouping runs.
const std::vector<const char*>& scalar_pool() {
  static const std::vector<const char*> pool = {
      "null", "0", "-0.0", "0.0", "1", "1.0", "9007199254740992", "9007199254740993",
      "9007199254740992.0", "\"a\"", "true"};
  return pool;
}

const double kThresholds[] = {0.0, -0.0, 1.0, -1.0, 0.5, 9007199254740992.0,
                              9007199254740994.0, 18446744073709551616.0, -9223372036854775808.0,
                              1e300, 3.0};

struct Twins {
  CoreDB scan;
  CoreDB indexed;
};

std::string random_doc(std::mt19937_64& rng) {
  std::string doc = std::string("{\"_collection\":\"") + kCollection + "\"";
  for (const char* f : {"a", "b"}) {
    const char* v = value_pool()[rng() % value_pool().size()];
    if (v) doc += std::string(",\"") + f + "\":" + v;
  }
  doc += std::string(",\"g\":") + scalar_pool()[rng() % scalar_pool().size()];
  return doc + "}";
}

std::unique_ptr<Twins> make_twins(std::mt19937_64& rng) {
  auto t = std::make_unique<Twins>();
  for (const char* f : {"a", "b", "g"}) t->indexed.indexes().find<BTreeKind>()->create(t->indexed, node_id_of(kCollection), f);
  const int kDocs = 300;
  for (int i = 0; i < kDocs + 100; ++i) {
    // Later rounds rewrite and remove, so the index follows its upkeep.
    std::string slug = "d" + std::to_string(i < kDocs ? i : int(rng() % kDocs));
    if (i >= kDocs && rng() % 4 == 0) {
      t->scan.remove(slug);
      t->indexed.remove(slug);
      continue;
    }
    std::string doc = random_doc(rng);
    EXPECT_TRUE(t->scan.put(slug, doc).ok()) << doc;
    EXPECT_TRUE(t->indexed.put(slug, doc).ok()) << doc;
  }
  return t;
}

Json pool_value(std::mt19937_64& rng) {
  const char* v = nullptr;
  while (!v) v = value_pool()[rng() % value_pool().size()];
  return *Json::parse(v);
}

std::string field(std::mt19937_64& rng) { return rng() % 2 ? "a" : "b"; }

double threshold(std::mt19937_64& rng) { return kThresholds[rng() % std::size(kThresholds)]; }

Step random_test(std::mt19937_64& rng, int depth) {
  switch (rng() % (depth > 0 ? 11 : 9)) {
    case 0: return Step::where_eq(field(rng), pool_value(rng));
    case 1: return Step::where_neq(field(rng), pool_value(rng));
    case 2: return Step::where_gt(field(rng), threshold(rng));
    case 3: return Step::where_lt(field(rng), threshold(rng));
    case 4: return Step::where_gte(field(rng), threshold(rng));
    case 5: return Step::where_lte(field(rng), threshold(rng));
    case 6: return Step::where_between(field(rng), threshold(rng), threshold(rng));
    case 7: {
      std::vector<Json> values;
      for (size_t n = 1 + rng() % 3; n > 0; --n) values.push_back(pool_value(rng));
      return Step::where_in(field(rng), std::move(values));
    }
    case 8: return Step::where_is_null(field(rng), rng() % 2);
    case 9: return Step::where_not(random_test(rng, depth - 1));
    default: {
      std::vector<StepList> groups(1 + rng() % 3);
      for (auto& g : groups) {
        for (size_t n = 1 + rng() % 2; n > 0; --n) g.push_back(random_test(rng, depth - 1));
      }
      return Step::where_or(std::move(groups));
    }
  }
}

struct Query {
  StepList steps;
  std::vector<std::pair<std::string, bool>> sort;
  bool paged = false;
};

Query random_query(std::mt19937_64& rng) {
  Query q;
  q.steps.push_back(Step::collection(node_id_of(kCollection)));
  for (size_t n = rng() % 3; n > 0; --n) q.steps.push_back(random_test(rng, 2));
  if (rng() % 3 != 0) {
    q.sort.emplace_back(field(rng), rng() % 2);
    if (rng() % 4 == 0) q.sort.emplace_back(q.sort[0].first == "a" ? "b" : "a", rng() % 2);
    q.steps.push_back(Step::sort(q.sort));
    if (rng() % 2) {
      q.paged = true;
      if (rng() % 2) q.steps.push_back(Step::skip(rng() % 40));
      q.steps.push_back(Step::take(1 + rng() % 60));
    }
  }
  return q;
}

std::string describe(const StepList& steps) {
  std::string out;
  for (const Step& s : steps) out += s.field.empty() ? "." : s.field + " ";
  return out + "(" + std::to_string(steps.size()) + " steps)";
}

// A row's sort keys: the member of each sort field (none when missing).
std::vector<std::optional<Json>> keys_of(const CoreDB& db, uint64_t id, const Query& q) {
  std::vector<std::optional<Json>> out;
  auto doc = db.get_payload(id);
  for (const auto& [f, asc] : q.sort) {
    const Json* v = doc ? doc->get(f) : nullptr;
    out.push_back(v ? std::optional<Json>(*v) : std::nullopt);
  }
  return out;
}

// The order of two rows' keys under the query's directions.
int compare_keys(const Query& q, const std::vector<std::optional<Json>>& x,
                 const std::vector<std::optional<Json>>& y) {
  for (size_t i = 0; i < x.size(); ++i) {
    int c = compare_values(x[i] ? &*x[i] : nullptr, y[i] ? &*y[i] : nullptr);
    if (c != 0) return q.sort[i].second ? c : -c;
  }
  return 0;
}

// Same sort-key sequence; within each run of equal keys the same ids, except
// in runs a page boundary may cut (the first and the last).
void expect_same_rows(const CoreDB& db, const Query& q, std::vector<uint64_t> scan,
                      std::vector<uint64_t> indexed) {
  ASSERT_EQ(scan.size(), indexed.size()) << describe(q.steps);
  if (q.sort.empty()) {
    // Without an ordering both give the rows in member-list order.
    EXPECT_EQ(scan, indexed) << describe(q.steps);
    return;
  }
  std::vector<std::vector<std::optional<Json>>> keys;
  for (size_t i = 0; i < scan.size(); ++i) {
    keys.push_back(keys_of(db, scan[i], q));
    ASSERT_EQ(compare_keys(q, keys.back(), keys_of(db, indexed[i], q)), 0)
        << describe(q.steps) << " row " << i;
    // The scan itself is in the value order.
    if (i > 0) {
      EXPECT_LE(compare_keys(q, keys[i - 1], keys[i]), 0) << describe(q.steps);
    }
  }
  // Equal keys in member-list order on both paths: the same sequence.
  EXPECT_EQ(scan, indexed) << describe(q.steps);
  size_t start = 0;
  while (start < scan.size()) {
    size_t end = start + 1;
    while (end < scan.size() && compare_keys(q, keys[start], keys[end]) == 0) ++end;
    bool cut = q.paged && (start == 0 || end == scan.size());
    if (!cut) {
      std::vector<uint64_t> a(scan.begin() + start, scan.begin() + end);
      std::vector<uint64_t> b(indexed.begin() + start, indexed.begin() + end);
      std::sort(a.begin(), a.end());
      std::sort(b.begin(), b.end());
      EXPECT_EQ(a, b) << describe(q.steps) << " rows " << start << ".." << end;
    }
    start = end;
  }
}

std::vector<std::string> row_texts(const CoreDB& db, StepList steps) {
  query::Set set;
  set.steps = std::move(steps);
  set.db = &db;
  std::vector<std::string> out;
  for (const Hit& h : query::Set::collect(std::move(set))) {
    out.push_back(h.payload ? h.payload->dump() : "none");
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(IndexScanProperty, ConditionsAndOrderingsAgree) {
  std::mt19937_64 rng(1234567);
  auto twins = make_twins(rng);
  for (int i = 0; i < 600; ++i) {
    Query q = random_query(rng);
    auto scan = execute(twins->scan, q.steps);
    auto indexed = execute(twins->indexed, q.steps);
    expect_same_rows(twins->scan, q, std::move(scan), std::move(indexed));
    if (HasFatalFailure()) return;
  }
}

namespace {

Item member_item(const std::string& f) {
  Item item;
  item.keys = {f};
  return item;
}

Item aggregate_item(AggKind k, const std::string& f = "") {
  Item item;
  item.kind = Item::Kind::Aggregate;
  item.agg = k;
  if (!f.empty()) item.keys = {f};
  return item;
}

Step select_of(std::vector<Item> items) {
  std::vector<std::string> texts;
  for (const Item& item : items) texts.push_back(item_text(item));
  return Step::select(std::move(items), std::move(texts));
}

Step group_by_member(const std::string& f) { return Step::group_by({f}, {member_item(f)}); }

}  // namespace

TEST(IndexScanProperty, GroupsAndDistinctAgree) {
  std::mt19937_64 rng(7654321);
  auto twins = make_twins(rng);
  const uint64_t coll = node_id_of(kCollection);
  for (const char* f : {"a", "b", "g"}) {
    // Grouped rows: one group per value of the order's equality (null and
    // missing together), whichever path builds them.
    StepList group{Step::collection(coll), group_by_member(f),
                   select_of({member_item(f), aggregate_item(AggKind::CountStar)})};
    auto groups = row_texts(twins->indexed, group);
    EXPECT_EQ(groups, row_texts(twins->scan, group)) << f;
    // The group count equals the number of distinct keys.
    std::vector<std::string> keys;
    for (const IdList* members = twins->scan.collection_members(coll); uint64_t id : *members) {
      auto doc = twins->scan.get_payload(id);
      const Json* v = doc->get(f);
      std::string k;
      if (v) append_value_key(k, *v);
      keys.push_back(v ? k : "null");
    }
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    EXPECT_EQ(groups.size(), keys.size()) << f;
    // DISTINCT over projected members, after a filter the index may seed.
    StepList distinct{Step::collection(coll), Step::where_neq(f, Json(0)),
                      select_of({member_item(f)}), Step::distinct()};
    EXPECT_EQ(row_texts(twins->indexed, distinct), row_texts(twins->scan, distinct)) << f;
  }
  // Aggregates of other indexed fields per group, read from their indexes
  // (the group field g holds scalars only): the same numbers to the last
  // bit, sums of doubles included.
  for (const char* f : {"g", "a"}) {
    StepList group{Step::collection(coll), group_by_member(f),
                   select_of({member_item(f), aggregate_item(AggKind::Sum, "a"),
                              aggregate_item(AggKind::Avg, "b"), aggregate_item(AggKind::Min, "a"),
                              aggregate_item(AggKind::Max, "b"), aggregate_item(AggKind::Count, "a"),
                              aggregate_item(AggKind::CountStar)})};
    EXPECT_EQ(row_texts(twins->indexed, group), row_texts(twins->scan, group)) << f;
  }
}

namespace {

// A bound the index can seed on field f: an equality on a pool value, one
// range, a range with its partner, or BETWEEN.
void push_bound(std::mt19937_64& rng, const std::string& f, StepList& steps) {
  switch (rng() % 5) {
    case 0: steps.push_back(Step::where_eq(f, pool_value(rng))); break;
    case 1: steps.push_back(Step::where_between(f, threshold(rng), threshold(rng))); break;
    case 2:
      steps.push_back(rng() % 2 ? Step::where_gt(f, threshold(rng))
                                : Step::where_gte(f, threshold(rng)));
      break;
    case 3:
      steps.push_back(rng() % 2 ? Step::where_lt(f, threshold(rng))
                                : Step::where_lte(f, threshold(rng)));
      break;
    default:
      steps.push_back(rng() % 2 ? Step::where_gt(f, threshold(rng))
                                : Step::where_gte(f, threshold(rng)));
      if (rng() % 2) steps.push_back(random_test(rng, 1));  // a filter between the bounds
      steps.push_back(rng() % 2 ? Step::where_lt(f, threshold(rng))
                                : Step::where_lte(f, threshold(rng)));
      break;
  }
}

}  // namespace

// ORDER BY the field of an indexed bound (or of no bound) under a LIMIT, with
// and without OFFSET and other conditions: the indexed run walks the index in
// order and stops early; its rows and their order are exactly the scan's
// (equal keys in member-list order, missing before null ascending).
TEST(IndexScanProperty, IndexOrderedLimitsGiveTheScansRowsInItsOrder) {
  std::mt19937_64 rng(24681357);
  auto twins = make_twins(rng);
  // Members the index cannot hold (arrays, objects) or that lack the field.
  const char* extras[] = {R"({"_collection":"r","a":[2],"b":{"k":0}})",
                          R"({"_collection":"r","a":{"z":1},"b":[0]})", R"({"_collection":"r"})"};
  for (size_t e = 0; e < std::size(extras); ++e) {
    for (CoreDB* db : {&twins->scan, &twins->indexed}) {
      ASSERT_TRUE(db->put("extra" + std::to_string(e), extras[e]).ok());
    }
  }
  const uint64_t coll = node_id_of(kCollection);
  int walked = 0;
  for (int i = 0; i < 1500; ++i) {
    const std::string f = field(rng);
    StepList steps{Step::collection(coll)};
    if (rng() % 3 == 0) steps.push_back(random_test(rng, 1));
    const bool bounded = rng() % 5 != 0;
    if (bounded) push_bound(rng, f, steps);
    if (rng() % 2) steps.push_back(random_test(rng, 2));
    const bool ascending = rng() % 2;
    steps.push_back(Step::sort({{f, ascending}}));
    if (rng() % 2) steps.push_back(Step::skip(rng() % 30));
    steps.push_back(Step::take(rng() % 4 == 0 ? 400 : 1 + rng() % 25));
    auto plan = query::plan_btree_seed(twins->indexed, coll, std::span<const Step>(steps).subspan(1));
    walked += plan && plan->kind == query::SeedPlan::Kind::Walk;
    EXPECT_EQ(execute(twins->scan, steps), execute(twins->indexed, steps))
        << describe(steps) << " query " << i;
    if (HasFailure()) return;
  }
  EXPECT_GT(walked, 500);  // the walk is the plan most of these take
}
