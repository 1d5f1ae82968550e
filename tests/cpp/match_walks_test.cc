// Graph MATCH walks left as walks: the node table of walk_paths, the paths it
// materialises, the conditions tested as the walks are made (NodeConditions)
// and binding rows made from them, each against the RawPath route or a brute
// force definition, over a random graph with two collections (one with a
// b-tree index), loose nodes, missing edge ends, parallel edges and members
// of every kind.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/core_db.h"
#include "core/node_data.h"
#include "plan/graph_stmt.h"
#include "query/match_budget.h"
#include "query/match_filters.h"
#include "query/match_finalize.h"
#include "query/match_paths.h"
#include "query/match_project.h"
#include "query/match_rows.h"
#include "query/node_conditions.h"
#include "scalar/compare.h"
#include "hop_util.h"

using namespace tolvane;

namespace {

// 60 nodes: "p/i" and "q/i" alternate, every seventh has no collection; age
// is a number, a string, null or missing; every eleventh is over 512 bytes. 240 edges of types e and f, some
// to nodes that do not exist, some parallel.
void random_graph(CoreDB& db) {
  db.indexes().find<BTreeKind>()->create(db, node_id_of("p"), "age");
  std::mt19937 rng(7);
  std::vector<std::string> slugs;
  for (int i = 0; i < 60; ++i) {
    std::string coll = i % 7 == 0 ? "" : (i % 2 ? "p" : "q");
    std::string slug = coll.empty() ? std::string("n") : coll + "/";
    slug += std::to_string(i);
    std::string doc = "{";
    if (!coll.empty()) doc += R"("_collection":")" + coll + "\",";
    switch (rng() % 5) {
      case 0: doc += R"("age":"old",)"; break;
      case 1: doc += R"("age":null,)"; break;
      case 2: break;
      default: doc += R"("age":)" + std::to_string(rng() % 90) + ","; break;
    }
    // Every eleventh record is long enough to be read once per query.
    if (i % 11 == 0) doc += R"("pad":")" + std::string(600, 'x') + "\",";
    doc += R"("k":)" + std::to_string(i) + "}";
    ASSERT_TRUE(db.put(slug, doc).ok()) << doc;
    slugs.push_back(slug);
  }
  for (int i = 0; i < 240; ++i) {
    const std::string& a = slugs[rng() % slugs.size()];
    std::string b = slugs[rng() % slugs.size()];
    if (rng() % 20 == 0) b = std::string("ghost/").append(std::to_string(i));
    ASSERT_TRUE(db.link(a, b, rng() % 3 ? "e" : "f").ok());
    if (i % 30 == 0) {
      ASSERT_TRUE(db.link(a, b, "e").ok());
    }
  }
}

void expect_same_path(const RawPath& a, const RawPath& b, const std::string& what) {
  EXPECT_EQ(a.nodes, b.nodes) << what;
  EXPECT_EQ(a.edges, b.edges) << what;
  EXPECT_EQ(a.path_keys, b.path_keys) << what;
  EXPECT_EQ(a.hop_key_index, b.hop_key_index) << what;
  EXPECT_EQ(a.start, b.start) << what;
}

// The definition of a condition on one node: compare in Pattern mode on the
// member of the node's payload, missing as null; no payload or no object
// fails.
bool holds(const CoreDB& db, uint64_t node, const Cond& c) {
  auto doc = db.get_payload(node);
  if (!doc || !doc->is_object()) return false;
  const Json* m = doc->get(c.member());
  return compare(CmpMode::Pattern, c.op, m, c.literal());
}

struct Walks : ::testing::Test {
  CoreDB db;
  std::vector<uint64_t> starts;
  void SetUp() override {
    random_graph(db);
    starts = resolve_match_start(db, MatchStart::all());
  }
};

const std::vector<std::vector<HopSpec>>& chains() {
  static const std::vector<std::vector<HopSpec>> c = {
      {hop("b", 1, 1, "e", false, "p"), hop("c")},
      {hop("b"), hop("c", 1, 3, "", false, "q"), hop("d", 1, 1, "f")},
      {hop("b", 1, 1, "", true), hop("c", 2, 2), hop("d", 1, 1, "", false, "p")},
  };
  return c;
}

TEST_F(Walks, TableAndMaterialisedPathsAreTheEnumeratedPaths) {
  const CollectOptions options[] = {
      {},
      {.stop_after = std::nullopt, .needs_var_path = false, .with_keys = true},
      {.stop_after = std::nullopt, .needs_var_path = true, .with_keys = true},
                                    {.stop_after = 25, .needs_var_path = true, .with_keys = false}};
  for (size_t c = 0; c < chains().size(); ++c) {
    for (size_t o = 0; o < std::size(options); ++o) {
      const std::string what = "chain " + std::to_string(c) + " options " + std::to_string(o);
      MatchBudget b1, b2;
      auto raw = collect_raw_paths_opts(db, starts, chains()[c], options[o], b1);
      auto walks = walk_paths(db, starts, chains()[c], options[o], b2);
      ASSERT_TRUE(raw.ok() && walks.ok()) << what;
      EXPECT_EQ(b1.used, b2.used) << what;
      const std::vector<RawPath>& paths = raw.value();
      const PathWalks& w = walks.value();
      ASSERT_EQ(w.size(), paths.size()) << what;
      ASSERT_GT(paths.size(), 0u) << what;
      for (size_t i = 0; i < paths.size(); ++i) {
        EXPECT_EQ(w.start(i), paths[i].start) << what;
        for (size_t h = 0; h < w.hops(); ++h) EXPECT_EQ(w.node(i, h), paths[i].nodes[h]) << what;
      }
      // Any selection, in any order, with repeats.
      std::vector<uint32_t> which;
      for (size_t i = paths.size(); i-- > 0;) {
        if (i % 3 != 1) which.push_back(uint32_t(i));
      }
      which.push_back(0);
      auto some = w.materialise(db, which);
      ASSERT_EQ(some.size(), which.size());
      for (size_t k = 0; k < which.size(); ++k) expect_same_path(some[k], paths[which[k]], what);
    }
  }
  // A budget too small fails both ways alike.
  MatchBudget s1{.limit = 50}, s2{.limit = 50};
  EXPECT_FALSE(collect_raw_paths_opts(db, starts, chains()[1], {}, s1).ok());
  auto failed = walk_paths(db, starts, chains()[1], {}, s2);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text, s1.error().text);
}

TEST_F(Walks, ConditionsOnTheTableKeepThePathsTheDefinitionKeeps) {
  const std::vector<std::vector<Cond>> condition_sets = {
      {Cond::pattern("c", "age", CmpOp::Gt, Json(40.0))},
      {Cond::pattern("a", "age", CmpOp::Lt, Json(50.0)),
       Cond::pattern("b", "age", CmpOp::Neq, Json())},
      {Cond::pattern("b", "age", CmpOp::Eq, Json("old")),
       Cond::pattern("c", "k", CmpOp::Gte, Json(30.0))},
      {Cond::pattern("d", "age", CmpOp::Eq, Json()),
       Cond::pattern("zz", "age", CmpOp::Eq, Json(1.0)),
       Cond::pattern_column("b", "age", CmpOp::Eq, "w")},
  };
  size_t cut = 0, kept_some = 0;  // condition sets that drop, and keep, paths
  for (size_t c = 0; c < chains().size(); ++c) {
    const auto& hops = chains()[c];
    const MatchVarIndex vi = match_var_index(hops, std::string("a"));
    MatchBudget budget;
    auto walked = walk_paths(db, starts, hops, {}, budget);
    ASSERT_TRUE(walked.ok());
    const PathWalks& w = walked.value();
    const std::vector<RawPath> all = w.materialise_all(db);
    for (size_t s = 0; s < condition_sets.size(); ++s) {
      const auto& conds = condition_sets[s];
      const std::string what = "chain " + std::to_string(c) + " conditions " + std::to_string(s);
      std::vector<uint32_t> expected;
      for (size_t i = 0; i < all.size(); ++i) {
        bool ok = true;
        for (const Cond& d : conds) {
          auto it = vi.find(d.var());
          if (it == vi.end() || d.on_column()) continue;
          if (it->second != kStartVarPos && it->second >= hops.size()) continue;
          const uint64_t node =
              it->second == kStartVarPos ? all[i].start : all[i].nodes[it->second];
          ok = ok && holds(db, node, d);
        }
        if (ok) expected.push_back(uint32_t(i));
      }
      // Walks that test the conditions as they go make exactly those paths,
      // and with a stop the first of them.
      PatternConditions tests = pattern_conditions(db, hops, std::string("a"), conds);
      for (std::optional<uint64_t> stop : {std::optional<uint64_t>(), std::optional<uint64_t>(3)}) {
        CollectOptions topts;
        topts.tests = tests.at;
        topts.stop_after = stop;
        MatchBudget tb;
        auto tested = walk_paths(db, starts, hops, topts, tb);
        ASSERT_TRUE(tested.ok()) << what;
        const std::vector<RawPath> got = tested.value().materialise_all(db);
        ASSERT_EQ(got.size(), std::min<size_t>(expected.size(), stop.value_or(SIZE_MAX))) << what;
        for (size_t k = 0; k < got.size(); ++k) expect_same_path(got[k], all[expected[k]], what);
      }
      CollectOptions topts;
      topts.tests = tests.at;
      MatchBudget tb;
      auto tested = walk_paths(db, starts, hops, topts, tb);
      ASSERT_TRUE(tested.ok()) << what;
      const PathWalks& tw = tested.value();
      std::vector<uint32_t> kept(tw.size());
      for (size_t k = 0; k < kept.size(); ++k) kept[k] = uint32_t(k);
      cut += expected.size() < all.size();
      kept_some += !expected.empty();
      // The RawPath route keeps the same paths.
      auto filtered = filter_raw_by_dest_where(db, all, conds, vi);
      ASSERT_EQ(filtered.size(), expected.size()) << what;
      for (size_t k = 0; k < expected.size(); ++k) {
        expect_same_path(filtered[k], all[expected[k]], what);
      }
      // Rows made from the table equal rows made from the RawPaths.
      absl::flat_hash_set<std::string> needed = {"c", "d"};
      MatchBudget rb1, rb2;
      auto from_raw = build_path_rows_from_raw(db, filtered, hops, std::string("a"), false,
                                               &needed, rb1);
      auto from_walks = build_path_rows_from_walks(db, tw, kept, hops, std::string("a"), &needed,
                                                   rb2);
      ASSERT_TRUE(from_raw.ok() && from_walks.ok()) << what;
      const BindingRows& r1 = from_raw.value();
      const BindingRows& r2 = from_walks.value();
      ASSERT_EQ(r1.size(), r2.size()) << what;
      ASSERT_EQ(r1.layout().width(), r2.layout().width()) << what;
      EXPECT_EQ(rb1.used, rb2.used) << what;
      for (uint32_t r = 0; r < r1.size(); ++r) {
        for (size_t slot = 0; slot < r1.layout().width(); ++slot) {
          EXPECT_EQ(r1.layout().name(slot), r2.layout().name(slot)) << what;
          const Json* x = r1.at(r, slot);
          const Json* y = r2.at(r, slot);
          ASSERT_EQ(x == nullptr, y == nullptr) << what;
          if (x) {
            EXPECT_EQ(x->dump(), y->dump()) << what << " row " << r;
          }
        }
      }
    }
  }
  EXPECT_GE(cut, 8u);
  EXPECT_GE(kept_some, 8u);
}

TEST_F(Walks, ProjectedRowsEqualRowsFromBindings) {
  auto item = [](std::string var, std::string field, std::string alias) {
    Item r;
    r.kind = Item::Kind::Field;
    r.var = std::move(var);
    r.keys.push_back(std::move(field));
    return MatchReturnItem{std::move(r), std::move(alias)};
  };
  // Members of every kind, a missing member, a variable no pattern binds,
  // two items on one node and an alias given twice (the later wins).
  const std::vector<MatchReturnItem> items = {
      item("a", "age", "x1"), item("c", "k", "x2"),     item("c", "age", "x3"),
      item("d", "k", "x4"),   item("zz", "age", "x5"),  item("b", "nope", "x6"),
      item("b", "pad", "x7"), item("a", "k", "x1"),
  };
  ASSERT_TRUE(only_node_members(items));
  for (size_t c = 0; c < chains().size(); ++c) {
    const auto& hops = chains()[c];
    const std::string what = "chain " + std::to_string(c);
    const MatchVarIndex vi = match_var_index(hops, std::string("a"));
    MatchBudget budget;
    auto walked = walk_paths(db, starts, hops, {}, budget);
    ASSERT_TRUE(walked.ok());
    const PathWalks& w = walked.value();
    std::vector<uint32_t> which;
    for (uint32_t k = 0; k < w.size(); k += 2) which.push_back(k);
    which.push_back(0);  // a path given twice
    MatchBudget b1, b2;
    const MemberRowPlan plan(items, vi, hops.size());
    auto projected = project_walk_rows(db, w, which, items, plan, b1);
    auto bound = build_path_rows_from_walks(db, w, which, hops, std::string("a"), nullptr, b2);
    ASSERT_TRUE(projected.ok() && bound.ok()) << what;
    EXPECT_EQ(b1.used, b2.used) << what;
    ASSERT_EQ(projected.value().size(), which.size()) << what;
    for (uint32_t r = 0; r < which.size(); ++r) {
      const Json want = build_return_row(items, bound.value(), RowIds(&r, 1), 0);
      EXPECT_EQ(projected.value()[r].dump(), want.dump()) << what << " row " << r;
    }
  }
  // Plain members only.
  Item whole;
  whole.kind = Item::Kind::Field;
  whole.var = "a";
  whole.keys.push_back("*");
  EXPECT_FALSE(only_node_members(std::vector<MatchReturnItem>{{whole, "a"}}));
  EXPECT_FALSE(only_node_members({}));
}

}  // namespace
