// Graph MATCH enumeration and path filters over small stored graphs: start
// resolution, hop walks (single-step, level by level, labels, limits, the
// recorded edges and keys), the reverse anchor, the work budget, pattern
// conditions answered from b-tree indexes and from payloads, BM25 and
// ST_DWITHIN filters, path predicates, and the two field loaders.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/core_db.h"
#include "core/node_data.h"
#include "geo/geometry.h"
#include "plan/graph_stmt.h"
#include "query/match_budget.h"
#include "query/match_filters.h"
#include "query/match_load.h"
#include "query/match_paths.h"
#include "query/planner.h"
#include "scalar/compare.h"
#include "hop_util.h"

using namespace tolvane;

namespace {

uint64_t id(std::string_view slug) { return node_id_of(slug); }

void put(CoreDB& db, std::string_view slug, std::string_view doc) {
  ASSERT_TRUE(db.put(slug, doc).ok()) << slug << " " << doc;
}
void link(CoreDB& db, std::string_view a, std::string_view b, std::string_view t = "e") {
  ASSERT_TRUE(db.link(a, b, t).ok());
}

std::vector<RawPath> walk(const CoreDB& db, std::vector<uint64_t> starts,
                          std::vector<HopSpec> hops, CollectOptions opts = {}) {
  MatchBudget budget;
  auto r = collect_raw_paths_opts(db, starts, hops, opts, budget);
  EXPECT_TRUE(r.ok());
  return r.ok() ? std::move(r).value() : std::vector<RawPath>{};
}

// The paths of the reverse anchor the planner finds for the pattern (the
// walk back from the destinations it names), or none when it finds none.
std::optional<std::vector<RawPath>> anchored_paths(const CoreDB& db,
                                                   std::span<const uint64_t> starts,
                                                   std::span<const HopSpec> hops,
                                                   std::span<const Cond> conds) {
  const std::optional<size_t> anchor = reverse_anchor(hops, conds);
  if (!anchor) return std::nullopt;
  return reverse_anchor_paths(db, starts, hops[0], conds[*anchor]);
}

// The end node of every path's last hop, as slugs.
std::vector<std::string> ends(const CoreDB& db, const std::vector<RawPath>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(db.node_data(p.nodes.back())->slug);
  return out;
}

using Strs = std::vector<std::string>;

// ------------------------------------------------------------ enumeration

struct Triangle : ::testing::Test {
  CoreDB db;
  Triangle() {
    for (auto s : {"a", "b", "c", "d"}) put(db, s, "{}");
    link(db, "a", "b");
    link(db, "b", "c");
    link(db, "c", "a");
  }
};

TEST_F(Triangle, VariableDepthRevisitsNodesBreadthFirst) {
  auto ps = walk(db, {id("a")}, {hop("x", 1, 4)});
  EXPECT_EQ(ends(db, ps), (Strs{"b", "c", "a", "b"}));
  // Without the variable path a variable hop counts as one edge.
  for (const auto& p : ps) EXPECT_EQ(p.hop_key_index, std::vector<uint64_t>{1});
  // Depth ranges from 0: the walk ends first where it starts, without an
  // edge, then as from 1 (0..0 there alone, 0..1 there and one step on).
  EXPECT_EQ(ends(db, walk(db, {id("a")}, {hop("x", 0, 3)})), (Strs{"a", "b", "c", "a"}));
  EXPECT_EQ(ends(db, walk(db, {id("a")}, {hop("x", 0, 0)})), (Strs{"a"}));
  EXPECT_EQ(ends(db, walk(db, {id("a")}, {hop("x", 0, 1)})), (Strs{"a", "b"}));
  for (uint32_t hi : {0u, 1u, 3u}) {
    auto zero = walk(db, {id("a")}, {hop("x", 0, hi)}).front();
    EXPECT_EQ(zero.hop_key_index, std::vector<uint64_t>{0});
    EXPECT_EQ(zero.edges, std::vector<Edge>{Edge{}});
    EXPECT_TRUE(walked_no_edge(zero, 0));
  }
  EXPECT_FALSE(walked_no_edge(walk(db, {id("a")}, {hop("x", 0, 1)})[1], 0));
  // A backward hop walks incoming edges.
  EXPECT_EQ(ends(db, walk(db, {id("b")}, {hop("x", 1, 1, "", true)})), (Strs{"a"}));
}

TEST_F(Triangle, KeysAndHopIndexOfTheVariablePath) {
  db.remove("c");  // the edges into and out of c go too
  put(db, "c", "{}");
  link(db, "b", "c");
  link(db, "c", "d");
  CollectOptions keyed{.stop_after = std::nullopt, .needs_var_path = true, .with_keys = true};
  auto ps = walk(db, {id("a")}, {hop("x", 2, 3)}, keyed);
  ASSERT_EQ(ends(db, ps), (Strs{"c", "d"}));
  EXPECT_EQ(ps[1].path_keys, (Strs{"a", "b", "c", "d"}));
  EXPECT_EQ(ps[1].hop_key_index, std::vector<uint64_t>{3});
  EXPECT_EQ(ps[1].start, id("a"));
  keyed.needs_var_path = false;
  ps = walk(db, {id("a")}, {hop("x", 2, 3)}, keyed);
  EXPECT_EQ(ps[1].path_keys, (Strs{"a", "d"}));
  EXPECT_EQ(ps[1].hop_key_index, std::vector<uint64_t>{1});
  // Two hops after a variable one: indexes continue from the walked count.
  keyed.needs_var_path = true;
  ps = walk(db, {id("a")}, {hop("x", 1, 2), hop("y")}, keyed);
  ASSERT_EQ(ps.size(), 2u);
  EXPECT_EQ(ps[0].path_keys, (Strs{"a", "b", "c"}));
  EXPECT_EQ(ps[0].hop_key_index, (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(ps[1].path_keys, (Strs{"a", "b", "c", "d"}));
  EXPECT_EQ(ps[1].hop_key_index, (std::vector<uint64_t>{2, 3}));
  // A hop walked at depth 0 adds no key: its index is the one before.
  ps = walk(db, {id("a")}, {hop("x", 1, 1), hop("y", 0, 2), hop("z")}, keyed);
  ASSERT_FALSE(ps.empty());
  EXPECT_EQ(ps[0].path_keys, (Strs{"a", "b", "c"}));
  EXPECT_EQ(ps[0].hop_key_index, (std::vector<uint64_t>{1, 1, 2}));
  EXPECT_TRUE(walked_no_edge(ps[0], 1));
  EXPECT_FALSE(walked_no_edge(ps[0], 2));
  // Without keys the index is computed alike and the keys stay empty.
  ps = walk(db, {id("a")}, {hop("x", 1, 2), hop("y")}, {.stop_after = std::nullopt, .needs_var_path = true});
  EXPECT_TRUE(ps[1].path_keys.empty());
  EXPECT_EQ(ps[1].hop_key_index, (std::vector<uint64_t>{2, 3}));
}

TEST(MatchWalk, ParallelEdgesKeepTheirOwnEdgeRecords) {
  CoreDB db;
  for (auto s : {"a", "b"}) put(db, s, "{}");
  ASSERT_TRUE(db.link_meta("a", "b", "knows", R"({"weight":1,"note":"x"})").ok());
  ASSERT_TRUE(db.link_meta("a", "b", "knows", R"({"weight":2})").ok());
  ASSERT_TRUE(db.link_meta("a", "b", "likes", R"({"weight":3})").ok());
  for (bool backward : {false, true}) {
    auto from = backward ? id("b") : id("a");
    auto ps = walk(db, {from}, {hop("x", 1, 1, "", backward)});
    ASSERT_EQ(ps.size(), 3u);
    std::vector<double> weights;
    for (const auto& p : ps) {
      auto attrs = db.edge_all_attrs(p.edges[0]);
      ASSERT_TRUE(attrs);
      weights.push_back(attrs->get("weight")->number());
    }
    EXPECT_EQ(weights, (std::vector<double>{1, 2, 3}));
  }
  auto typed = walk(db, {id("a")}, {hop("x", 1, 1, "likes")});
  ASSERT_EQ(typed.size(), 1u);
  EXPECT_EQ(db.edge_all_attrs(typed[0].edges[0])->get("weight")->number(), 3);
}

TEST(MatchWalk, LabelsApplyWhereTheHopEnds) {
  CoreDB db;
  put(db, "s", "{}");
  put(db, "users/u1", R"({"_collection":"users"})");
  put(db, "items/i1", R"({"_collection":"items"})");
  put(db, "users/u2", R"({"_collection":"users"})");
  link(db, "s", "users/u1");
  link(db, "s", "items/i1");
  link(db, "items/i1", "users/u2");
  auto single = walk(db, {id("s")}, {hop("x", 1, 1, "", false, "users")});
  EXPECT_EQ(ends(db, single), (Strs{"users/u1"}));
  // A variable hop passes through items and keeps only users.
  auto var = walk(db, {id("s")}, {hop("x", 1, 2, "", false, "users")});
  EXPECT_EQ(ends(db, var), (Strs{"users/u1", "users/u2"}));
}

TEST(MatchWalk, StopAfterCutsOnlyTheLastHop) {
  CoreDB db;
  for (auto s : {"a", "b", "c", "d", "e", "f"}) put(db, s, "{}");
  for (auto t : {"b", "c", "d"}) link(db, "a", t);
  for (auto t : {"e", "f"}) link(db, "b", t);
  for (auto t : {"e", "f"}) link(db, "c", t);
  auto two = walk(db, {id("a")}, {hop("x")}, {.stop_after = 2});
  EXPECT_EQ(ends(db, two), (Strs{"b", "c"}));
  EXPECT_TRUE(walk(db, {id("a")}, {hop("x")}, {.stop_after = 0}).empty());
  // The first hop is not cut: the one path kept comes through b.
  auto deep = walk(db, {id("a")}, {hop("x"), hop("y")}, {.stop_after = 3});
  EXPECT_EQ(ends(db, deep), (Strs{"e", "f", "e"}));
  // A variable hop keeps exactly the limit and goes no deeper.
  auto var = walk(db, {id("a")}, {hop("x", 1, 3)}, {.stop_after = 2});
  EXPECT_EQ(ends(db, var), (Strs{"b", "c"}));
  EXPECT_EQ(walk(db, {id("a")}, {hop("x", 1, 3)}).size(), 7u);
}

TEST(MatchWalk, StartsAndMissingNodes) {
  CoreDB db;
  for (auto s : {"u/3", "u/1", "u/2"}) put(db, s, R"({"_collection":"u"})");
  put(db, "z", "{}");
  // Members of u stored under other slugs, found by their stored _key.
  put(db, "w/k", R"({"_collection":"u","_key":"k"})");
  put(db, "u/4", R"({"_collection":"u","_key":"k"})");
  EXPECT_EQ(resolve_match_start(db, MatchStart::one("u/1")), std::vector<uint64_t>{id("u/1")});
  EXPECT_TRUE(resolve_match_start(db, MatchStart::one("nope")).empty());
  EXPECT_EQ(resolve_match_start(db, MatchStart::collection("u")),
            (std::vector<uint64_t>{id("u/3"), id("u/1"), id("u/2"), id("w/k"), id("u/4")}));
  EXPECT_TRUE(resolve_match_start(db, MatchStart::collection("none")).empty());
  EXPECT_EQ(resolve_match_start(db, MatchStart::keyed("u", "1")), std::vector<uint64_t>{id("u/1")});
  EXPECT_EQ(resolve_match_start(db, MatchStart::keyed("u", "k")),
            (std::vector<uint64_t>{id("w/k"), id("u/4")}));
  EXPECT_TRUE(resolve_match_start(db, MatchStart::keyed("u", "4")).empty());
  EXPECT_TRUE(resolve_match_start(db, MatchStart::keyed("w", "k")).empty());
  auto all = resolve_match_start(db, MatchStart::all());
  EXPECT_EQ(all.size(), 6u);
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
  // A removed start and an edge to a removed node give nothing.
  link(db, "u/1", "u/2");
  link(db, "u/3", "u/2");
  link(db, "u/3", "z");
  db.remove("u/1");
  db.remove("z");
  auto ps = walk(db, {id("u/1"), id("u/3")}, {hop("x")});
  EXPECT_EQ(ends(db, ps), (Strs{"u/2"}));
  EXPECT_TRUE(walk(db, {}, {hop("x")}).empty());
  EXPECT_TRUE(walk(db, {id("u/3")}, {}).empty());
}

// Single-step hops come out grouped by start, in start order.
TEST(MatchWalk, SingleStepOrderFollowsStartsThenEdges) {
  CoreDB db;
  for (auto s : {"a", "b", "x", "y"}) put(db, s, "{}");
  link(db, "a", "x");
  link(db, "a", "y");
  link(db, "b", "y");
  link(db, "b", "x");
  auto ps = walk(db, {id("b"), id("a")}, {hop("t")}, {.stop_after = std::nullopt, .needs_var_path = false, .with_keys = true});
  ASSERT_EQ(ps.size(), 4u);
  Strs got;
  for (const auto& p : ps) got.push_back(p.path_keys[0] + ">" + p.path_keys[1]);
  EXPECT_EQ(got, (Strs{"b>y", "b>x", "a>x", "a>y"}));
}

TEST(MatchWalk, ReverseAnchorAgreesWithEnumeration) {
  CoreDB db;
  put(db, "users/x", R"({"_collection":"users"})");
  put(db, "x", "{}");
  put(db, "items/x", R"({"_collection":"items"})");
  for (auto s : {"p", "q", "r"}) put(db, s, "{}");
  for (auto s : {"p", "q", "r"}) ASSERT_TRUE(db.link_meta(s, "users/x", "k", R"({"w":1})").ok());
  ASSERT_TRUE(db.link_meta("p", "users/x", "k", R"({"w":2})").ok());
  link(db, "q", "x", "k");
  link(db, "r", "x", "other");
  link(db, "p", "items/x", "k");
  // Members of users by their stored _key: "misc/x" holds key x, "users/z"
  // holds key w (so neither its slug nor key z finds it).
  put(db, "misc/x", R"({"_collection":"users","_key":"x"})");
  put(db, "users/z", R"({"_collection":"users","_key":"w"})");
  ASSERT_TRUE(db.link_meta("q", "misc/x", "k", R"({"w":3})").ok());
  ASSERT_TRUE(db.link_meta("p", "users/z", "k", R"({"w":4})").ok());
  std::vector<uint64_t> starts = {id("p"), id("q")};
  auto cond = [](std::string v) {
    return Cond::pattern("b", "_key", CmpOp::Eq, Json(std::move(v)));
  };
  std::vector<Cond> conds = {cond("x")};
  auto labelled = hop("b", 1, 1, "k", false, "users");
  auto r = anchored_paths(db, starts, {&labelled, 1}, conds);
  ASSERT_TRUE(r);
  // The same paths as enumeration followed by the _key condition, order aside.
  auto enumerated = filter_raw_by_dest_where(db, walk(db, starts, {labelled}), conds,
                                             match_var_index({&labelled, 1}, std::nullopt));
  auto sig = [&](const std::vector<RawPath>& ps) {
    std::vector<std::string> out;
    for (const auto& p : ps) {
      auto attrs = db.edge_all_attrs(p.edges[0]);
      out.push_back(db.node_data(p.start)->slug + ">" + db.node_data(p.nodes[0])->slug + ":" +
                    (attrs ? attrs->dump() : "no edge"));
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(sig(*r), sig(enumerated));
  EXPECT_EQ(r->size(), 4u);
  EXPECT_EQ((*r)[0].path_keys, (Strs{"p", "users/x"}));
  EXPECT_EQ((*r)[0].hop_key_index, std::vector<uint64_t>{1});
  EXPECT_EQ((*r)[3].path_keys, (Strs{"q", "misc/x"}));
  // A key no member holds, or one held only under another slug's key: empty.
  for (const char* k : {"nope", "z"}) {
    auto r3 = anchored_paths(db, starts, {&labelled, 1}, std::vector<Cond>{cond(k)});
    ASSERT_TRUE(r3);
    EXPECT_TRUE(r3->empty()) << k;
  }
  auto by_w = anchored_paths(db, starts, {&labelled, 1}, std::vector<Cond>{cond("w")});
  ASSERT_TRUE(by_w);
  EXPECT_EQ(by_w->size(), 1u);
  put(db, "users/y", R"({"_collection":"items"})");
  auto r4 = anchored_paths(db, starts, {&labelled, 1}, std::vector<Cond>{cond("y")});
  ASSERT_TRUE(r4);
  EXPECT_TRUE(r4->empty());
  // A range from 0: a destination that is a start ends a walk there first
  // (no edge, its slug alone); 0..0 gives those alone. The same paths as
  // enumeration, order aside.
  const std::vector<uint64_t> with_dest = {id("p"), id("users/x"), id("q")};
  for (uint32_t hi : {0u, 1u}) {
    auto from_zero = hop("b", 0, hi, "k", false, "users");
    auto r0 = anchored_paths(db, with_dest, {&from_zero, 1}, conds);
    ASSERT_TRUE(r0);
    auto enumerated0 = filter_raw_by_dest_where(db, walk(db, with_dest, {from_zero}), conds,
                                                match_var_index({&from_zero, 1}, std::nullopt));
    EXPECT_EQ(sig(*r0), sig(enumerated0));
    ASSERT_EQ(r0->size(), hi == 0 ? 1u : 5u);
    EXPECT_EQ((*r0)[0].path_keys, (Strs{"users/x"}));
    EXPECT_EQ((*r0)[0].hop_key_index, std::vector<uint64_t>{0});
    EXPECT_EQ((*r0)[0].start, id("users/x"));
    EXPECT_TRUE(walked_no_edge((*r0)[0], 0));
  }
  // Forms it does not take; without a label the key may be any
  // collection's.
  std::vector<std::vector<HopSpec>> refused = {
      {labelled, labelled}, {hop("b", 1, 2)}, {hop("b", 1, 1, "", true)}, {hop("b", 1, 1, "k")}};
  for (const auto& hs : refused) EXPECT_FALSE(anchored_paths(db, starts, hs, conds));
  auto neq = conds;
  neq[0].op = CmpOp::Neq;
  EXPECT_FALSE(anchored_paths(db, starts, {&labelled, 1}, neq));
  auto num = conds;
  num[0].values = {Json(1.0)};
  EXPECT_FALSE(anchored_paths(db, starts, {&labelled, 1}, num));
}

TEST(MatchVarIndexTest, PositionsOfStartAndHopVariables) {
  // A later hop of the same name wins; the start keeps kStartVarPos unless
  // a hop reuses its name; unknown names are not found.
  struct Case {
    std::vector<std::string> dests;
    std::optional<std::string> start;
    std::vector<std::pair<std::string, size_t>> want;  // in any order
  };
  const std::vector<Case> cases = {
      {{"b"}, "a", {{"a", kStartVarPos}, {"b", 0}}},
      {{"b", "c", "b"}, std::nullopt, {{"b", 2}, {"c", 1}}},
      {{"a", "b"}, "a", {{"a", 0}, {"b", 1}}},
      {{"x1", "x2", "x3", "x4", "x5"}, "s", {{"s", kStartVarPos}, {"x1", 0}, {"x2", 1},
                                              {"x3", 2}, {"x4", 3}, {"x5", 4}}},
  };
  for (const Case& c : cases) {
    std::vector<HopSpec> hops;
    for (const std::string& d : c.dests) hops.push_back(hop(d, 1, 1, "k", false));
    const MatchVarIndex vi = match_var_index(hops, c.start);
    EXPECT_EQ(vi.size(), c.want.size());
    for (const auto& [name, pos] : c.want) {
      auto it = vi.find(name);
      ASSERT_NE(it, vi.end()) << name;
      EXPECT_EQ(it->second, pos) << name;
    }
    EXPECT_FALSE(vi.contains("nobody"));
    EXPECT_EQ(size_t(std::distance(vi.begin(), vi.end())), c.want.size());
  }
}

TEST(MatchBudgetTest, DensePatternFailsWithTheBudgetError) {
  CoreDB db;
  const int n = 30;
  for (int i = 0; i < n; ++i) put(db, "n" + std::to_string(i), "{}");
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j)
      if (i != j) link(db, "n" + std::to_string(i), "n" + std::to_string(j));
  auto starts = resolve_match_start(db, MatchStart::all());
  const std::vector<HopSpec> wide = {hop("x", 1, 6)}, two = {hop("x"), hop("y")};
  // The wide pattern needs some 30 * 29^4 walks.
  MatchBudget budget{.limit = 100000};
  auto r = collect_raw_paths_opts(db, starts, wide, {}, budget);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::Sql);
  EXPECT_EQ(r.error().text,
            "graph pattern too large: more than 100000 walks; narrow the start, the depth "
            "range or the edge type");
  EXPECT_TRUE(budget.exceeded());
  // A fresh budget answers a narrower pattern; one too small refuses it, also
  // with the variable path on (walked nodes count too).
  MatchBudget fresh{.limit = 100000};
  auto ok = collect_raw_paths_opts(db, starts, two, {}, fresh);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.value().size(), size_t(n) * (n - 1) * (n - 1));
  MatchBudget small{.limit = 1000};
  EXPECT_FALSE(collect_raw_paths_opts(db, starts, two, {}, small).ok());
  const std::vector<HopSpec> var = {hop("x", 2, 2)};
  MatchBudget plain_var{.limit = 100000};
  ASSERT_TRUE(collect_raw_paths_opts(db, starts, var, {}, plain_var).ok());
  MatchBudget walked{.limit = plain_var.used};
  EXPECT_FALSE(collect_raw_paths_opts(db, starts, var, {.stop_after = std::nullopt, .needs_var_path = true}, walked).ok());
  // Counting never wraps.
  MatchBudget big;
  big.charge(~uint64_t(0));
  EXPECT_FALSE(big.charge(5));
  EXPECT_EQ(big.used, ~uint64_t(0));
}

// ------------------------------------------------------------ conditions

const char* kMixed[] = {"2020", "2020.0", "5", "-1", "0.5", "\"a\"", "\"b\"", "\"2020\"",
                        "\"\"", "true", "false", "null", nullptr, "[1]", "[]", "{\"k\":1}"};

// A hub with an edge to every node of two collections whose member v takes
// every kind; `indexed` adds b-tree indexes on v in both.
void mixed_graph(CoreDB& db, bool indexed) {
  if (indexed) {
    db.indexes().find<BTreeKind>()->create(db, node_id_of("c1"), "v");
    db.indexes().find<BTreeKind>()->create(db, node_id_of("c2"), "v");
  }
  put(db, "hub", "{}");
  for (const char* coll : {"c1", "c2"}) {
    int k = 0;
    for (const char* v : kMixed) {
      // c2 holds every other value, so its index differs from c1's.
      if (std::string(coll) == "c2" && (k % 2)) {
        ++k;
        continue;
      }
      std::string slug = std::string(coll) + "/" + std::to_string(k++);
      std::string doc = std::string("{\"_collection\":\"") + coll + "\"";
      if (v) doc += std::string(",\"v\":") + v;
      put(db, slug, doc + "}");
      link(db, "hub", slug);
    }
  }
  // No collection, hence no index.
  put(db, "loose", R"({"v":2020})");
  link(db, "hub", "loose");
}

TEST(MatchConditions, IndexAnswersEqualPayloadAnswersForEveryOperator) {
  CoreDB indexed, plain;
  mixed_graph(indexed, true);
  mixed_graph(plain, false);
  ASSERT_TRUE(indexed.indexes().field_index(match_name_hash("c2"), "v"));
  std::vector<HopSpec> hops = {hop("b")};
  auto vi = match_var_index(hops, std::nullopt);
  const char* literals[] = {"2020", "2020.0", "5", "0.5", "\"a\"", "\"2020\"", "\"\"",
                            "true", "false", "null", "[1]", "{\"k\":1}", "\"A%\""};
  const CmpOp ops[] = {CmpOp::Eq, CmpOp::Neq, CmpOp::Lt, CmpOp::Gt,
                       CmpOp::Lte, CmpOp::Gte, CmpOp::ILike};
  for (const char* lit_text : literals) {
    Json lit = Json::parse(lit_text).value();
    for (CmpOp op : ops) {
      std::vector<Cond> conds = {Cond::pattern("b", "v", op, lit)};
      auto a = filter_raw_by_dest_where(indexed, walk(indexed, {id("hub")}, hops), conds, vi);
      auto b = filter_raw_by_dest_where(plain, walk(plain, {id("hub")}, hops), conds, vi);
      // The definition: compare in Pattern mode on the parsed payload, missing
      // as null.
      Strs expected;
      for (const auto& p : walk(plain, {id("hub")}, hops)) {
        Json doc = *plain.get_payload(p.nodes[0]);
        const Json* m = doc.get("v");
        if (compare(CmpMode::Pattern, op, m, lit)) {
          expected.push_back(plain.node_data(p.nodes[0])->slug);
        }
      }
      std::string what = std::string("v ") + cmp_op_name(op) + " " + lit_text;
      EXPECT_EQ(ends(indexed, a), expected) << what;
      EXPECT_EQ(ends(plain, b), expected) << what;
    }
  }
}

TEST(MatchConditions, VariablesStartsReferencesAndConjunctions) {
  CoreDB db;
  db.indexes().find<BTreeKind>()->create(db, node_id_of("p"), "age");
  for (int i = 0; i < 6; ++i) {
    put(db, "p/" + std::to_string(i),
        R"({"_collection":"p","age":)" + std::to_string(i * 10) + R"(,"town":")" +
            (i % 2 ? "x" : "y") + "\"}");
  }
  for (int i = 0; i < 5; ++i) link(db, "p/" + std::to_string(i), "p/" + std::to_string(i + 1));
  std::vector<HopSpec> hops = {hop("b"), hop("c")};
  auto starts = resolve_match_start(db, MatchStart::collection("p"));
  auto all = walk(db, starts, hops);
  ASSERT_EQ(all.size(), 4u);
  auto vi = match_var_index(hops, std::string("a"));
  auto run = [&](std::vector<Cond> conds) {
    return ends(db, filter_raw_by_dest_where(db, all, conds, vi));
  };
  // Indexed age on b with an unindexed town on c.
  EXPECT_EQ(run({Cond::pattern("b", "age", CmpOp::Gte, Json(20.0)),
                 Cond::pattern("c", "town", CmpOp::Eq, Json("x"))}),
            (Strs{"p/3", "p/5"}));
  // The start variable through kStartVarPos.
  EXPECT_EQ(run({Cond::pattern("a", "age", CmpOp::Eq, Json(10.0))}), (Strs{"p/3"}));
  // A variable the index does not know, and a reference, pass.
  EXPECT_EQ(run({Cond::pattern("zz", "age", CmpOp::Eq, Json(1.0))}).size(), 4u);
  EXPECT_EQ(run({Cond::pattern_column("b", "age", CmpOp::Eq, "w")}).size(), 4u);
  // An equality no node holds empties the list.
  EXPECT_TRUE(run({Cond::pattern("c", "age", CmpOp::Eq, Json(7.0))}).empty());
}

TEST(MatchConditions, MembersAreReadAtTopLevelOfLargeRecords) {
  CoreDB db;
  put(db, "s", "{}");
  std::string pad(70000, 'x');
  // A nested v before the padding, the top-level v after it, and the reverse.
  put(db, "big1", R"({"inner":{"v":5},"pad":")" + pad + R"(","v":"top"})");
  put(db, "big2", R"({"v":5,"pad":")" + pad + R"(","tail":{"v":"top"}})");
  link(db, "s", "big1");
  link(db, "s", "big2");
  std::vector<HopSpec> hops = {hop("b")};
  auto vi = match_var_index(hops, std::nullopt);
  auto run = [&](Json lit) {
    return ends(db, filter_raw_by_dest_where(
                        db, walk(db, {id("s")}, hops),
                        std::vector<Cond>{Cond::pattern("b", "v", CmpOp::Eq, std::move(lit))},
                        vi));
  };
  EXPECT_EQ(run(Json(5.0)), (Strs{"big2"}));
  EXPECT_EQ(run(Json("top")), (Strs{"big1"}));
}

// ------------------------------------------------------------ function filters

TEST(MatchFuncFilters, Bm25ScoresAndDistancesOnTheBoundNode) {
  CoreDB db;
  const char* bodies[] = {"red fox", "red red red fox jumps", "blue whale", "red"};
  for (int i = 0; i < 4; ++i) {
    // Points along the equator, one degree apart.
    put(db, "n" + std::to_string(i),
        std::string(R"({"body":")") + bodies[i] +
            R"(","geometry":{"type":"Point","coordinates":[)" + std::to_string(i) + ",0]}}");
  }
  put(db, "s", "{}");
  for (int i = 0; i < 4; ++i) {
    link(db, "s", "n" + std::to_string(i));
    link(db, "n" + std::to_string(i), "s");
  }
  db.indexes().find<Bm25Kind>()->build(db, "body");
  auto hits = db.indexes().bm25_scores("body", "red");
  ASSERT_TRUE(hits && hits->size() == 3);
  double top = 0;
  for (const auto& h : *hits) top = std::max(top, h.score);

  std::vector<HopSpec> hops = {hop("m"), hop("z")};  // s -> n_i -> s
  auto vi = match_var_index(hops, std::string("a"));
  auto paths = walk(db, {id("s")}, hops);
  ASSERT_EQ(paths.size(), 4u);
  auto middles = [&](const std::vector<Cond>& fs) {
    Strs out;
    for (const auto& p : filter_raw_by_func_filters(db, paths, fs, vi))
      out.push_back(db.node_data(p.nodes[0])->slug);
    return out;
  };
  auto bm25 = [](std::string var, std::string field, CmpOp op, double t) {
    return Cond::bm25_score(std::move(var), std::move(field), "red", op, t);
  };
  EXPECT_EQ(middles({bm25("m", "body", CmpOp::Gt, 0)}), (Strs{"n0", "n1", "n3"}));
  EXPECT_EQ(middles({bm25("m", "body", CmpOp::Gte, top)}).size(), 1u);
  EXPECT_EQ(middles({bm25("m", "body", CmpOp::Eq, 0)}), (Strs{"n2"}));
  EXPECT_TRUE(middles({bm25("m", "body", CmpOp::ILike, 0)}).empty());
  // The last hop (s) and the start (s) match nothing.
  EXPECT_TRUE(middles({bm25("", "body", CmpOp::Gt, 0)}).empty());
  EXPECT_TRUE(middles({bm25("a", "body", CmpOp::Gt, 0)}).empty());
  // No BM25 index on the field: every score is 0.0.
  EXPECT_TRUE(middles({bm25("m", "title", CmpOp::Gt, 0)}).empty());
  EXPECT_EQ(middles({bm25("m", "title", CmpOp::Lt, 0.5)}).size(), 4u);
  // An unknown variable fails.
  EXPECT_TRUE(middles({bm25("q", "body", CmpOp::Lt, 0.5)}).empty());

  Cond near = Cond::near_node("m", 0, 0, haversine_km(0, 0, 0, 1));  // exactly n1's distance
  EXPECT_EQ(middles({near}), (Strs{"n0", "n1"}));
  near.x = std::nextafter(near.x, 0.0);
  EXPECT_EQ(middles({near}), (Strs{"n0"}));
  // The start node has no spatial data.
  near.field.var = "a";
  EXPECT_TRUE(middles({near}).empty());
  // Both filters at once.
  near.field.var = "m";
  near.x = 1000;
  EXPECT_EQ(middles({near, bm25("m", "body", CmpOp::Gt, 0)}), (Strs{"n0", "n1", "n3"}));
}

TEST(MatchPathPredicate, Quantifiers) {
  CoreDB db;
  put(db, "a", R"({"x":1})");
  put(db, "b", R"({"x":2})");
  put(db, "c", R"({"y":1})");
  auto bound = [](Strs keys) {
    JsonArray arr;
    for (auto& k : keys) arr.push_back(Json(k));
    JsonObject o;
    o.emplace_back("_path_keys", Json::array(std::move(arr)));
    return Json::object(std::move(o));
  };
  Cond p = Cond::quantified(0, "path", "x", CmpOp::Eq, Json(1.0));
  struct Case {
    Strs keys;
    bool any, all, none, single;
  };
  const Case cases[] = {
      {{"a"}, true, true, false, true},
      {{"a", "b"}, true, false, false, true},
      {{"a", "a"}, true, true, false, false},
      {{"b", "c"}, false, false, true, false},
      {{"a", "missing"}, true, false, false, true},
      {{}, false, false, true, false},
  };
  for (const Case& c : cases) {
    Json b = bound(c.keys);
    bool want[] = {c.any, c.all, c.none, c.single};
    for (uint8_t q = 0; q < 4; ++q) {
      p.k = q;
      EXPECT_EQ(eval_path_predicate(db, p, &b), want[q]) << int(q) << " " << b.dump();
    }
  }
  // Unbound: only NONE holds.
  for (uint8_t q = 0; q < 4; ++q) {
    p.k = q;
    EXPECT_EQ(eval_path_predicate(db, p, nullptr), q == 2);
  }
  // A missing member is null for the node test.
  p.values = {Json()};
  p.k = 3;
  Json b = bound({"a", "c"});
  EXPECT_TRUE(eval_path_predicate(db, p, &b));
}

// ------------------------------------------------------------ field loaders

TEST(MatchLoad, IndexRouteAndPayloadRouteGiveEqualMaps) {
  CoreDB db;
  db.indexes().find<BTreeKind>()->create(db, node_id_of("g"), "year");
  db.indexes().find<BTreeKind>()->create(db, node_id_of("g"), "name");
  const char* years[] = {"2020", "2020.0", "1999.5", "-3", "null", nullptr, "\"2020\"", "true"};
  std::vector<uint64_t> ids;
  for (int i = 0; i < 8; ++i) {
    std::string doc = R"({"_collection":"g","name":"n)" + std::to_string(i % 3) +
                      R"(","pad":{"year":0})";
    if (years[i]) doc += std::string(",\"year\":") + years[i];
    std::string slug = "g/" + std::to_string(i);
    put(db, slug, doc + "}");
    ids.push_back(id(slug));
  }
  const uint64_t g = match_name_hash("g");
  for (std::vector<std::string> fields :
       {std::vector<std::string>{"year"}, {"name", "year"}, {"year", "name", "year"}}) {
    NodeValueMap from_index, from_payload;
    ASSERT_TRUE(try_resolve_from_btree_index(db, g, ids, fields, from_index));
    batch_load_payloads(db, ids, from_payload, fields, true);
    ASSERT_EQ(from_index.size(), ids.size());
    for (uint64_t i : ids) {
      // Missing stays missing on the payload route; the index files it as null.
      Json want = from_payload.at(i);
      if (!want.get("year")) want.set("year", Json());
      EXPECT_EQ(from_index.at(i).dump(), want.dump());
    }
  }
  // 2020 stays 2020 on both routes.
  NodeValueMap m;
  ASSERT_TRUE(try_resolve_from_btree_index(db, g, ids, std::vector<std::string>{"year"}, m));
  EXPECT_EQ(m.at(ids[1]).dump(), R"({"year":2020})");
  // Whole payloads without the projection.
  NodeValueMap whole;
  batch_load_payloads(db, ids, whole, std::vector<std::string>{"year"}, false);
  EXPECT_EQ(whole.at(ids[0]).dump(), db.get_payload(ids[0])->dump());
}

TEST(MatchLoad, IndexRouteRefusesWhatItCannotAnswerWhole) {
  CoreDB db;
  db.indexes().find<BTreeKind>()->create(db, node_id_of("g"), "v");
  put(db, "g/1", R"({"_collection":"g","v":1})");
  put(db, "g/2", R"({"_collection":"g","v":[1]})");
  put(db, "h/1", R"({"_collection":"h","v":1})");
  const uint64_t g = match_name_hash("g");
  const std::vector<std::string> v = {"v"};
  NodeValueMap out;
  out[id("g/1")] = Json("before");
  struct Case {
    uint64_t coll;
    std::vector<uint64_t> ids;
    std::vector<std::string> fields;
  };
  const Case refused[] = {
      {g, {id("g/1"), id("g/2")}, v},      // an array is not listed
      {g, {id("g/1"), id("h/1")}, v},      // not a member
      {0, {id("g/1")}, v},                 // no collection
      {g, {id("g/1")}, {}},                // no fields
      {g, {id("g/1")}, {"v", "w"}},        // a field without an index
  };
  for (const Case& c : refused) {
    EXPECT_FALSE(try_resolve_from_btree_index(db, c.coll, c.ids, c.fields, out));
    EXPECT_EQ(out.size(), 1u);
    EXPECT_EQ(out.at(id("g/1")), Json("before"));
  }
  // The payload route answers them, arrays included.
  const std::vector<uint64_t> others = {id("g/2"), id("h/1")};
  batch_load_payloads(db, others, out, v, true);
  EXPECT_EQ(out.at(id("g/2")).dump(), R"({"v":[1]})");
  EXPECT_EQ(out.at(id("h/1")).dump(), R"({"v":1})");
}

}  // namespace
