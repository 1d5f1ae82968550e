// The snapshot body: its writer, its two readers and their member rules, the
// header and version refusals of the file route.
#include <gtest/gtest.h>
#include <unistd.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "engine/snapshot.h"
#include "engine/snapshot_header.h"
#include "util/crc32c.h"
#include "vector/hnsw_json.h"
#include "vector/vector_source.h"

using namespace tolvane;
namespace fs = std::filesystem;

namespace {

// Used to show that integers at the top of u64 survive the body. A double cannot hold them:
// 18446744073709551616 is refused as a float in member_cases.
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

// Builds a graph over 30 three-component vectors with ids 1, 6, ..., 146, using the same 4 and 32
// that full_snapshot records as m and ef_construction for it.
HnswGraph small_graph() {
  MapVectorSource src;
  // The components repeat with period 28, so ids 1 and 141 (i = 0 and i = 28) share the vector {0,
  // -3, 0.5}.
  for (uint64_t i = 0; i < 30; ++i) src.map()[i * 5 + 1] = {float(i % 4), float(i % 7) - 3.0f, 0.5f};
  HnswGraph g = HnswGraph::build(src, 4, 32);
  g.remove(11);  // lists may name ids no longer in the graph
  return g;
}

// One of every record and every member, with the awkward values: u64 and u32
// at their maximum, escapes and non-ASCII text, metadata of every JSON kind,
// floats that need all their digits.
Snapshot full_snapshot(const HnswGraph& g) {
  // The three flags are set to mixed values, so a reader that swapped or defaulted one would fail
  // the round trip.
  Snapshot s;
  s.is_disk_backed = true;
  s.has_vector_files = false;
  s.topology_in_files = true;
  SnapNode a;
  a.slug = "p/a \"q\" \\ \n é";
  // The payload holds an integer at u64 maximum, 0.1, nested null and true, and non-ASCII text.
  // Each must come back equal after the writer prints it and the reader parses it.
  a.payload = *Json::parse(R"({"z":1,"a":[1.5,-2,18446744073709551615,0.1],"m":{"k":null,"t":true},"s":"Zoë"})");
  a.collection = "people";
  // -179.99999999999997 needs all 17 significant digits to come back as the same double.
  a.spatial_meta = SpatialMeta{0.1, -179.99999999999997, -90, -180, 90, 180};
  SnapNode b;
  b.slug = "p/b";
  // Node b holds no payload but an offset and length at the maximum of u64 and u32.
  b.payload_offset = kU64Max;
  b.payload_len = std::numeric_limits<uint32_t>::max();
  // An empty collection is kept apart from node c, which has none at all.
  b.collection = "";
  SnapNode c;
  c.slug = "c";
  s.nodes = {a, b, c};
  // The metas cover an object, a string, an array holding null, a negative integer and one absent
  // meta. The last edge type is a string that looks numeric and must stay a string.
  s.edges = {
      {"p/a", "p/b", "knows", *Json::parse(R"({"w":0.25,"since":2019,"tags":["x"]})")},
      {"p/b", "p/a", "knows", Json("raw text")},
      {"p/b", "c", "likes", Json::array({Json(1), Json("two"), Json()})},
      {"c", "c", "self", Json(-5)},
      {"c", "p/a", "0000000000000abc", std::nullopt},
  };
  TableSchema t;
  t.collection = "people";
  t.fields.push_back(FieldDef{"_key", FieldType::Text, true, false, false, false, std::nullopt});
  t.fields.push_back(FieldDef{"emb", FieldType::Vector, false, false, false, false, std::nullopt});
  t.fields.push_back(FieldDef{"id", FieldType::Text, false, false, false, false,
                              std::make_pair(std::string("ns"), std::string("name"))});
  t.indexes.range = {"age"};
  t.indexes.vector = {"emb"};
  t.indexes.search = {{"title", "body"}};
  t.indexes.build_versions = {{"btree:age", 1}, {"hnsw:emb", 1}};
  // A default TableSchema is listed too, so the empty schema is written and read back as well.
  s.schemas = std::vector<TableSchema>{t, TableSchema{}};
  // The first vector holds -0.0, the float extremes, the smallest denormal and 7.038531e-26.
  // 16777217.0f converts to 16777216, the nearest float. The second vector has no components.
  s.vectors = std::vector<SnapVector>{
      {"p/a", "emb", {0.1f, -0.0f, FLT_MAX, -FLT_MAX, FLT_MIN, std::numeric_limits<float>::denorm_min(),
                      7.038531e-26f, -7.038531e-26f, 1.0f, 16777217.0f, 3.14159265f}},
      {"p/b", "emb2", {}},
  };
  // h1 points at the graph instead of holding its JSON, so g must outlive s. Read back, the record
  // carries the graph as a value.
  SnapHnsw h1;
  h1.field = "emb";
  h1.version = 1;
  h1.m = 4;
  h1.ef_construction = 32;
  h1.graph = &g;
  // h2 gives its graph as a JSON value and its numbers at the extremes: version at u32 maximum, m
  // at u64 maximum, ef_construction 0.
  SnapHnsw h2;
  h2.field = "other";
  h2.version = std::numeric_limits<uint32_t>::max();
  h2.m = kU64Max;
  h2.ef_construction = 0;
  h2.graph_json = *Json::parse(R"([2,4,1.4426950408889634,{"1":[[2]],"2":[[1]]},[1,0]])");
  s.hnsw_indexes = std::vector<SnapHnsw>{h1, h2};
  SnapBtree bt;
  // The B-tree keys cover null, false, an integer, a negative fraction, text and an array. One id
  // list holds the u64 maximum and one is empty.
  bt.collection_hash = kU64Max;
  bt.field = "age";
  bt.entries = {
      {Json(), {1}},
      {Json(false), {}},
      {Json(5), {kU64Max, 2}},
      {Json(-2.5), {9}},
      {Json("x"), {3}},
      {Json::array({Json(1), Json(2)}), {4}},
  };
  bt.whole_doubles = std::vector<uint64_t>{9, kU64Max};
  s.btree_indexes = std::vector<SnapBtree>{bt};
  // The names are given out of order; reading returns them sorted, payloads.bin first.
  s.file_sizes = std::vector<std::pair<std::string, uint64_t>>{{"vectors_emb.bin", 4096}, {"payloads.bin", kU64Max}};
  return s;
}

// Compares floats by their bit patterns, so 0.0 and -0.0 count as different where == would call
// them equal.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::bit_cast<uint32_t>(a[i]) != std::bit_cast<uint32_t>(b[i])) return false;
  return true;
}

// Builds a minimal valid body. Any extra text goes just before the closing brace and must begin
// with a comma. For example, member("x", "[]") gives {"version":3,"nodes":[],"edges":[],"x":[]}.
std::string root(const std::string& extra = "") { return R"({"version":3,"nodes":[],"edges":[])" + extra + "}"; }
// Here and in edges the required members come in another order, so cases also show that member
// order does not matter.
std::string nodes(const std::string& list) { return R"({"version":3,"edges":[],"nodes":[)" + list + "]}"; }
std::string edges(const std::string& list) { return R"({"version":3,"nodes":[],"edges":[)" + list + "]}"; }
std::string member(const std::string& key, const std::string& list) { return root(",\"" + key + "\":" + list); }
// A graph object accepted by the HNSW reader, with one node and an entry point, for records that
// need any valid graph.
const std::string kGraph = R"({"m":2,"m_max0":4,"level_mult":1.4426950408889634,"nodes":{"1":[[]]},"entry_point":[1,0]})";
// Wraps the given members as the only record in hnsw_indexes.
std::string hnsw(const std::string& members) { return member("hnsw_indexes", "[{" + members + "}]"); }
// One B-tree record with hash 7 and field "f", taking its entries list from the caller.
std::string btree(const std::string& entries) {
  return member("btree_indexes", R"([{"collection_hash":7,"field":"f","entries":)" + entries + "}]");
}

// A body and what reading it gives: an error that starts with `error` and
// goes on with its position, or a snapshot that `check` accepts.
struct Case {
  // Shown by SCOPED_TRACE so a failure names its case.
  std::string name;
  std::string body;
  // An empty string means the body must read. Otherwise the reader's text must begin with this and
  // then " at line ".
  std::string error;
  // Cases that only need to parse keep the default check, which accepts anything.
  std::function<void(const Snapshot&)> check = [](const Snapshot&) {};
};

// Both the byte reader and the file reader run this table, so it fixes the rules each must keep.
std::vector<Case> member_cases() {
  // Holds every spatial member but bbox_max_lon, so a case can add it for a full record or leave
  // it out for the missing-field error.
  const std::string six = R"("centroid_lat":1,"centroid_lon":2,"bbox_min_lat":0,"bbox_min_lon":1.5,"bbox_max_lat":2)";
  // Null is read as absent only for the optional lists and members. For the version, the flags,
  // slugs, m, ef_construction and graph, null is a type error. A repeated member is refused even
  // when its first value was null.
  return {
      // The root: required members, defaults, optional lists absent, null and empty.
      {"minimal", root(), "",
       [](const Snapshot& s) {
         // Absent flags default to false and absent optional lists stay empty optionals.
         EXPECT_EQ(s.version, 3u);
         EXPECT_FALSE(s.is_disk_backed || s.has_vector_files || s.topology_in_files);
         EXPECT_FALSE(s.schemas || s.vectors || s.hnsw_indexes || s.btree_indexes || s.file_sizes);
       }},
      {"flags given", R"({"topology_in_files":true,"version":0,"has_vector_files":true,"edges":[],"is_disk_backed":true,"nodes":[]})",
       "",
       [](const Snapshot& s) {
         // Version 0 reads here. Only versions above 3 are refused, as
         // BodyVersionAboveThreeRefused shows.
         EXPECT_EQ(s.version, 0u);
         EXPECT_TRUE(s.is_disk_backed && s.has_vector_files && s.topology_in_files);
       }},
      {"lists null", root(R"(,"schemas":null,"vectors":null,"hnsw_indexes":null,"btree_indexes":null,"file_sizes":null)"),
       "",
       [](const Snapshot& s) { EXPECT_FALSE(s.schemas || s.vectors || s.hnsw_indexes || s.btree_indexes || s.file_sizes); }},
      {"lists empty", root(R"(,"schemas":[],"vectors":[],"hnsw_indexes":[],"btree_indexes":[],"file_sizes":{})"), "",
       [](const Snapshot& s) {
         // Present but empty is kept apart from absent; file_sizes takes {} because it is written
         // as an object.
         ASSERT_TRUE(s.schemas && s.vectors && s.hnsw_indexes && s.btree_indexes && s.file_sizes);
         EXPECT_TRUE(s.schemas->empty() && s.vectors->empty() && s.hnsw_indexes->empty() &&
                     s.btree_indexes->empty() && s.file_sizes->empty());
       }},
      {"no version", R"({"nodes":[],"edges":[]})", "missing field `version`"},
      {"no nodes", R"({"version":3,"edges":[]})", "missing field `nodes`"},
      {"no edges", R"({"version":3,"nodes":[]})", "missing field `edges`"},
      {"null version", R"({"version":null,"nodes":[],"edges":[]})", "invalid type: null, expected u32"},
      {"null flag", root(R"(,"is_disk_backed":null)"), "invalid type: null, expected a boolean"},
      {"number flag", root(R"(,"has_vector_files":1)"), "invalid type: integer `1`, expected a boolean"},
      {"null nodes", R"({"version":3,"nodes":null,"edges":[]})", "invalid type: null, expected a sequence"},
      {"negative version", R"({"version":-1,"nodes":[],"edges":[]})", "invalid value: integer `-1`, expected u32"},
      {"version past u32", R"({"version":4294967296,"nodes":[],"edges":[]})",
       "invalid value: integer `4294967296`, expected u32"},
      {"repeated nodes", R"({"version":3,"nodes":[],"edges":[],"nodes":[]})", "duplicate field `nodes`"},
      {"repeated list, first null", root(R"(,"schemas":null,"schemas":[])"), "duplicate field `schemas`"},
      {"repeated flag", root(R"(,"is_disk_backed":true,"is_disk_backed":true)"), "duplicate field `is_disk_backed`"},
      {"array form", R"([3,false,false,false,[],[]])", "invalid type: sequence, expected struct Snapshot"},
      {"not an object", "3", "invalid type: integer `3`, expected struct Snapshot"},
      {"empty body", "", "EOF while parsing a value"},
      {"white space only", " \n ", "EOF while parsing a value"},
      {"cut short", R"({"version":3,"nodes":[],"edges":[])", "EOF while parsing an object"},
      {"trailing value", root() + " {}", "trailing characters"},
      {"trailing white space", root() + " \n\t", ""},
      // "gin_indexes": known, parsed, dropped; refused twice.
      {"gin_indexes", root(R"(,"gin_indexes":{"title":[1,{"x":null}],"y":"z"})"), ""},
      {"gin_indexes null", root(R"(,"gin_indexes":null)"), ""},
      {"gin_indexes twice", root(R"(,"gin_indexes":[],"gin_indexes":[])"), "duplicate field `gin_indexes`"},
      {"gin_indexes malformed", root(R"(,"gin_indexes":[1,])"), "trailing comma"},
      // Unknown members at every level: skipped, but must be well-formed.
      {"unknown members",
       R"({"future":{"a":[1,{"b":null}],"c":"]"},"version":3,"nodes":[{"slug":"a","x":[1]}],)"
       R"("edges":[{"from":"a","to":"a","edge_type":"t","y":{}}],)"
       R"("vectors":[{"slug":"a","field":"v","data":[1],"z":null}],)"
       R"("hnsw_indexes":[{"field":"v","graph":)" + kGraph + R"(,"w":true}],)"
       R"("btree_indexes":[{"collection_hash":1,"field":"f","entries":[],"v":-1}],"zz":9})",
       "",
       [](const Snapshot& s) {
         // Members with unknown names were present at every level, yet each record still counts
         // once. Their contents were skipped, even a "]" inside a string.
         EXPECT_EQ(s.nodes.size(), 1u);
         EXPECT_EQ(s.edges.size(), 1u);
         EXPECT_EQ(s.vectors->size(), 1u);
         EXPECT_EQ(s.hnsw_indexes->size(), 1u);
         EXPECT_EQ(s.btree_indexes->size(), 1u);
       }},
      {"unknown member malformed", root(R"(,"future":[1 2])"), "expected `,` or `]`"},
      {"unknown member cut", R"({"version":3,"nodes":[],"edges":[],"future":"ab)", "EOF while parsing a string"},
      // SnapNode.
      {"node ids at the top of their range", nodes(R"({"slug":"a","payload_offset":18446744073709551615,"payload_len":4294967295})"),
       "",
       [](const Snapshot& s) {
         // Both length fields keep their maximum with no loss through floating point.
         EXPECT_EQ(s.nodes[0].payload_offset, kU64Max);
         EXPECT_EQ(s.nodes[0].payload_len, std::numeric_limits<uint32_t>::max());
       }},
      {"node null members", nodes(R"({"slug":"a","payload":null,"payload_offset":null,"payload_len":null,"collection":null,"spatial_meta":null})"),
       "",
       [](const Snapshot& s) {
         // A null member reads as an absent one.
         const SnapNode& n = s.nodes[0];
         EXPECT_FALSE(n.payload || n.payload_offset || n.payload_len || n.collection || n.spatial_meta);
       }},
      {"node spatial object", nodes(R"({"slug":"a","spatial_meta":{)" + six + R"(,"bbox_max_lon":3}})"), "",
       [](const Snapshot& s) { EXPECT_EQ(*s.nodes[0].spatial_meta, (SpatialMeta{1, 2, 0, 1.5, 2, 3})); }},
      {"node spatial array", nodes(R"({"slug":"a","spatial_meta":[1,2,0,1.5,2,3]})"), "",
       [](const Snapshot& s) { EXPECT_EQ(*s.nodes[0].spatial_meta, (SpatialMeta{1, 2, 0, 1.5, 2, 3})); }},
      {"node spatial short", nodes(R"({"slug":"a","spatial_meta":{)" + six + "}}"), "missing field `bbox_max_lon`"},
      {"node spatial text", nodes(R"({"slug":"a","spatial_meta":[1,2,0,1.5,2,"x"]})"),
       "invalid type: string \"x\", expected f64"},
      {"node without slug", nodes(R"({"payload":{}})"), "missing field `slug`"},
      {"node null slug", nodes(R"({"slug":null})"), "invalid type: null, expected a string"},
      {"node slug twice", nodes(R"({"slug":"a","slug":"b"})"), "duplicate field `slug`"},
      {"node array form", nodes(R"(["a"])"), "invalid type: sequence, expected struct SnapNode"},
      {"node offset past u64", nodes(R"({"slug":"a","payload_offset":18446744073709551616})"),
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {"node offset negative", nodes(R"({"slug":"a","payload_offset":-1})"), "invalid value: integer `-1`, expected u64"},
      {"node offset fraction", nodes(R"({"slug":"a","payload_offset":1.0})"),
       "invalid type: floating point `1.0`, expected u64"},
      {"node length past u32", nodes(R"({"slug":"a","payload_len":4294967296})"),
       "invalid value: integer `4294967296`, expected u32"},
      // SnapEdge.
      {"edge meta null", edges(R"({"from":"a","to":"b","edge_type":"t","meta":null})"), "",
       [](const Snapshot& s) { EXPECT_FALSE(s.edges[0].meta); }},
      {"edge meta kinds", edges(R"({"from":"a","to":"b","edge_type":"t","meta":[1,"x"]},{"edge_type":"u","meta":"s","to":"a","from":"b"})"),
       "",
       [](const Snapshot& s) {
         // The second edge lists its members in another order and is still read into the right
         // fields.
         EXPECT_EQ(*s.edges[0].meta, *Json::parse(R"([1,"x"])"));
         EXPECT_EQ(s.edges[1].from, "b");
         EXPECT_EQ(*s.edges[1].meta, Json("s"));
       }},
      {"edge without type", edges(R"({"from":"a","to":"b"})"), "missing field `edge_type`"},
      {"edge twice to", edges(R"({"from":"a","to":"b","to":"c","edge_type":"t"})"), "duplicate field `to`"},
      {"edge array form", edges(R"(["a","b","t"])"), "invalid type: sequence, expected struct SnapEdge"},
      // SnapVector.
      {"vector components", member("vectors", R"([{"slug":"a","field":"v","data":[1,-0,2.5e-3,7.038531e-26,1e-50,-1e-60]}])"),
       "",
       [](const Snapshot& s) {
         // The integer -0 becomes -0.0f with its sign. 1e-50 and -1e-60 lie below the smallest
         // float and come back as zeros that keep their sign, while 1e39 further down is refused.
         EXPECT_TRUE(same_bits((*s.vectors)[0].data, {1.0f, -0.0f, 2.5e-3f, 7.038531e-26f, 0.0f, -0.0f}));
       }},
      {"vector component too large", member("vectors", R"([{"slug":"a","field":"v","data":[1e39]}])"),
       "invalid value: floating point `1e39`, expected f32"},
      {"vector component text", member("vectors", R"([{"slug":"a","field":"v","data":["x"]}])"),
       "invalid type: string \"x\", expected f32"},
      {"vector without data", member("vectors", R"([{"slug":"a","field":"v"}])"), "missing field `data`"},
      {"vector null data", member("vectors", R"([{"slug":"a","field":"v","data":null}])"),
       "invalid type: null, expected a sequence"},
      {"vector array form", member("vectors", R"([["a","v",[1]]])"), "invalid type: sequence, expected struct SnapVector"},
      // SnapHnsw.
      {"hnsw defaults", hnsw(R"("field":"v","graph":)" + kGraph), "",
       [](const Snapshot& s) {
         // An absent version, m and ef_construction default to 0, 16 and 200. The graph pointer is
         // always null after reading, and the graph is kept as a JSON value that its reader
         // accepts.
         const SnapHnsw& h = (*s.hnsw_indexes)[0];
         EXPECT_EQ(h.version, 0u);
         EXPECT_EQ(h.m, 16u);
         EXPECT_EQ(h.ef_construction, 200u);
         EXPECT_EQ(h.graph, nullptr);
         EXPECT_TRUE(hnsw_from_json_value(h.graph_json).ok());
       }},
      {"hnsw given", hnsw(R"("graph":)" + kGraph + R"(,"ef_construction":18446744073709551615,"m":5,"version":1,"field":"v")"),
       "",
       [](const Snapshot& s) {
         // A given m and ef_construction are kept, even ef_construction at the u64 maximum.
         const SnapHnsw& h = (*s.hnsw_indexes)[0];
         EXPECT_EQ(h.version, 1u);
         EXPECT_EQ(h.m, 5u);
         EXPECT_EQ(h.ef_construction, kU64Max);
       }},
      {"hnsw null m", hnsw(R"("field":"v","m":null,"graph":)" + kGraph), "invalid type: null, expected u64"},
      {"hnsw null ef_construction", hnsw(R"("field":"v","ef_construction":null,"graph":)" + kGraph),
       "invalid type: null, expected u64"},
      {"hnsw null version", hnsw(R"("field":"v","version":null,"graph":)" + kGraph), "invalid type: null, expected u32"},
      {"hnsw without graph", hnsw(R"("field":"v")"), "missing field `graph`"},
      {"hnsw null graph", hnsw(R"("field":"v","graph":null)"), "invalid type: null, expected struct HnswGraph"},
      {"hnsw graph member twice", hnsw(R"("field":"v","graph":{"m":2,"m":3})"), "duplicate field `m`"},
      {"hnsw graph as array", hnsw(R"("field":"v","graph":[2,4,1.5,{},null])"), "",
       [](const Snapshot& s) { EXPECT_TRUE((*s.hnsw_indexes)[0].graph_json.is_array()); }},
      {"hnsw array form", member("hnsw_indexes", "[[\"v\",1,16,200," + kGraph + "]]"),
       "invalid type: sequence, expected struct SnapHnsw"},
      // SnapBtree.
      {"btree entries", btree(R"([[30,[1,18446744073709551615]],[null,[]],["x",[2]],[{"a":1},[3]]])"), "",
       [](const Snapshot& s) {
         // Each entry is a two-element [key, ids] array whose key may be any JSON value, an object
         // included.
         const SnapBtree& b = (*s.btree_indexes)[0];
         ASSERT_EQ(b.entries.size(), 4u);
         EXPECT_EQ(b.entries[0].first, Json(30));
         EXPECT_EQ(b.entries[0].second, (std::vector<uint64_t>{1, kU64Max}));
         EXPECT_TRUE(b.entries[1].first.is_null());
         EXPECT_TRUE(b.entries[1].second.empty());
         EXPECT_EQ(b.entries[3].first, *Json::parse(R"({"a":1})"));
       }},
      // An older writer's record has no whole-double ids; null reads as none.
      {"btree whole doubles", member("btree_indexes",
                                     R"([{"collection_hash":1,"field":"f","entries":[],"whole_doubles":[4,2]}])"),
       "", [](const Snapshot& s) {
         // The ids keep their given order [4, 2] and are not sorted.
         EXPECT_EQ((*s.btree_indexes)[0].whole_doubles, (std::vector<uint64_t>{4, 2}));
       }},
      {"btree whole doubles absent", btree("[]"), "",
       [](const Snapshot& s) { EXPECT_FALSE((*s.btree_indexes)[0].whole_doubles); }},
      {"btree whole doubles null", member("btree_indexes",
                                          R"([{"collection_hash":1,"field":"f","entries":[],"whole_doubles":null}])"),
       "", [](const Snapshot& s) { EXPECT_FALSE((*s.btree_indexes)[0].whole_doubles); }},
      {"btree whole doubles negative", member("btree_indexes",
                                              R"([{"collection_hash":1,"field":"f","entries":[],"whole_doubles":[-1]}])"),
       "invalid value: integer `-1`, expected u64"},
      {"btree hash at the top of its range",
       member("btree_indexes", R"([{"collection_hash":18446744073709551615,"field":"f","entries":[]}])"), "",
       [](const Snapshot& s) { EXPECT_EQ((*s.btree_indexes)[0].collection_hash, kU64Max); }},
      {"btree hash negative", member("btree_indexes", R"([{"collection_hash":-7,"field":"f","entries":[]}])"),
       "invalid value: integer `-7`, expected u64"},
      {"btree short entry", btree("[[30]]"), "invalid length 1, expected a tuple of size 2"},
      {"btree long entry", btree("[[30,[1],[2]]]"), "invalid length 3, expected a tuple of size 2"},
      {"btree entry not a pair", btree("[{}]"), "invalid type: map, expected a tuple of size 2"},
      {"btree negative id", btree("[[30,[-1]]]"), "invalid value: integer `-1`, expected u64"},
      {"btree without entries", member("btree_indexes", R"([{"collection_hash":1,"field":"f"}])"),
       "missing field `entries`"},
      {"btree array form", member("btree_indexes", R"([[1,"f",[]]])"), "invalid type: sequence, expected struct SnapBtree"},
      // Schemas are read by the schema reader.
      {"schema", member("schemas", "[" + TableSchema{}.to_json() + "]"), "",
       [](const Snapshot& s) { EXPECT_EQ((*s.schemas)[0], TableSchema{}); }},
      {"schema without collection", member("schemas", R"([{"fields":[]}])"), "missing field `collection`"},
      // File sizes.
      {"file sizes", member("file_sizes", R"({"vectors_v.bin":18446744073709551615,"payloads.bin":10})"), "",
       [](const Snapshot& s) {
         // The map is read into a list sorted by name, so payloads.bin now comes before
         // vectors_v.bin.
         EXPECT_EQ(*s.file_sizes, (std::vector<std::pair<std::string, uint64_t>>{{"payloads.bin", 10},
                                                                                  {"vectors_v.bin", kU64Max}}));
       }},
      {"file named twice", member("file_sizes", R"({"payloads.bin":10,"payloads.bin":10})"),
       "duplicate file `payloads.bin` in `file_sizes`"},
      {"file sizes as a list", member("file_sizes", R"([["payloads.bin",10]])"), "invalid type: sequence, expected a map"},
      {"file size negative", member("file_sizes", R"({"payloads.bin":-1})"), "invalid value: integer `-1`, expected u64"},
      // The fields of hashed vector file names.
      {"vector file fields", member("vector_file_fields", R"({"vectors_%HB.bin":"","vectors_%HA.bin":"x\u00e9"})"), "",
       [](const Snapshot& s) {
         EXPECT_EQ(*s.vector_file_fields, (std::vector<std::pair<std::string, std::string>>{
                                              {"vectors_%HA.bin", "x\xC3\xA9"}, {"vectors_%HB.bin", ""}}));
       }},
      {"vector file named twice", member("vector_file_fields", R"({"v":"a","v":"b"})"),
       "duplicate file `v` in `vector_file_fields`"},
      {"vector file field not a string", member("vector_file_fields", R"({"v":1})"),
       "invalid type: integer `1`, expected a string"},
  };
}

// Checks one reader result against a case. rfind with start 0 is a starts-with test, so the case
// fixes the message and the " at line " that follows, but not the position numbers.
void expect_case(const Case& c, const Result<Snapshot>& got) {
  if (c.error.empty()) {
    // A failed ASSERT returns from this helper only, so the caller's loop goes on to the next
    // case.
    ASSERT_TRUE(got.ok()) << got.error().text;
    c.check(*got);
    return;
  }
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind, ErrorKind::Json);
  EXPECT_EQ(got.error().text.rfind(c.error + " at line ", 0), 0u) << got.error().text;
}

// Each test gets its own directory from mkdtemp, removed afterwards. The cases write bytes to the
// same snapshot.json and read them back through the POSIX Env.
class SnapshotFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/snapshot_test_XXXXXX";
    // mkdtemp fills in the template in place; assigning to dir_ copies the name before tmpl goes
    // out of scope.
    dir_ = mkdtemp(tmpl);
    env_ = make_posix_env();
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string put(const std::string& bytes) {
    std::string p = dir_ + "/snapshot.json";
    // Binary mode keeps the bytes unchanged and trunc replaces the previous case's file. The
    // temporary stream is closed at the end of this statement, before the file is read.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
    return p;
  }
  Result<Snapshot> read(const std::string& bytes) { return read_snapshot_file(*env_, put(bytes)); }
  // Builds a header for version v whose checksum word at offset 12 is set by hand, least
  // significant byte first. The default 0 gives a header that records no checksum.
  std::string header(uint32_t v, uint32_t reserved = 0) {
    std::string h = snapshot_header_bytes(v);
    for (int i = 0; i < 4; ++i) h[12 + i] = char(reserved >> (8 * i));
    return h;
  }
  std::string dir_;
  std::shared_ptr<Env> env_;
};

}  // namespace

// Writes every kind of record, reads it back and compares member by member. The version is not set
// in s but comes back as 3, the version the writer prints.
TEST(SnapshotBody, RoundTripsEveryRecord) {
  const HnswGraph g = small_graph();
  const Snapshot s = full_snapshot(g);
  auto body = write_snapshot_body(s);
  ASSERT_TRUE(body.ok()) << body.error().text;
  auto r = read_snapshot_body(*body);
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r->version, 3u);
  EXPECT_EQ(r->is_disk_backed, s.is_disk_backed);
  EXPECT_EQ(r->has_vector_files, s.has_vector_files);
  EXPECT_EQ(r->topology_in_files, s.topology_in_files);

  ASSERT_EQ(r->nodes.size(), s.nodes.size());
  for (size_t i = 0; i < s.nodes.size(); ++i) {
    const SnapNode &a = s.nodes[i], &b = r->nodes[i];
    EXPECT_EQ(a.slug, b.slug);
    EXPECT_EQ(a.payload, b.payload) << i;
    EXPECT_EQ(a.payload_offset, b.payload_offset);
    EXPECT_EQ(a.payload_len, b.payload_len);
    EXPECT_EQ(a.collection, b.collection);
    EXPECT_EQ(a.spatial_meta, b.spatial_meta);
  }
  ASSERT_EQ(r->edges.size(), s.edges.size());
  for (size_t i = 0; i < s.edges.size(); ++i) {
    EXPECT_EQ(r->edges[i].from, s.edges[i].from);
    EXPECT_EQ(r->edges[i].to, s.edges[i].to);
    EXPECT_EQ(r->edges[i].edge_type, s.edges[i].edge_type);
    EXPECT_EQ(r->edges[i].meta, s.edges[i].meta) << i;
  }
  EXPECT_EQ(r->schemas, s.schemas);
  ASSERT_TRUE(r->vectors);
  ASSERT_EQ(r->vectors->size(), s.vectors->size());
  for (size_t i = 0; i < s.vectors->size(); ++i) {
    EXPECT_EQ((*r->vectors)[i].slug, (*s.vectors)[i].slug);
    EXPECT_EQ((*r->vectors)[i].field, (*s.vectors)[i].field);
    EXPECT_TRUE(same_bits((*r->vectors)[i].data, (*s.vectors)[i].data)) << i;
  }
  ASSERT_TRUE(r->hnsw_indexes);
  ASSERT_EQ(r->hnsw_indexes->size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const SnapHnsw &a = (*s.hnsw_indexes)[i], &b = (*r->hnsw_indexes)[i];
    EXPECT_EQ(b.field, a.field);
    EXPECT_EQ(b.version, a.version);
    EXPECT_EQ(b.m, a.m);
    EXPECT_EQ(b.ef_construction, a.ef_construction);
    // Neither record comes back with a graph pointer, whether it was written from one or from a
    // value.
    EXPECT_EQ(b.graph, nullptr);
  }
  // The borrowed graph comes back as a value that its own reader takes to
  // the same graph; a graph given as a value comes back as that value.
  auto g2 = hnsw_from_json_value((*r->hnsw_indexes)[0].graph_json);
  ASSERT_TRUE(g2.ok()) << g2.error().text;
  // The graphs are compared through their printed form, which is the same for equal graphs.
  EXPECT_EQ(hnsw_to_json(*g2), hnsw_to_json(g));
  EXPECT_EQ((*r->hnsw_indexes)[1].graph_json, (*s.hnsw_indexes)[1].graph_json);
  ASSERT_TRUE(r->btree_indexes);
  ASSERT_EQ(r->btree_indexes->size(), 1u);
  EXPECT_EQ((*r->btree_indexes)[0].collection_hash, kU64Max);
  EXPECT_EQ((*r->btree_indexes)[0].field, "age");
  EXPECT_EQ((*r->btree_indexes)[0].entries, (*s.btree_indexes)[0].entries);
  EXPECT_EQ((*r->btree_indexes)[0].whole_doubles, (std::vector<uint64_t>{9, kU64Max}));
  // The names come back sorted, the reverse of the order full_snapshot gave.
  EXPECT_EQ(r->file_sizes, (std::vector<std::pair<std::string, uint64_t>>{{"payloads.bin", kU64Max},
                                                                           {"vectors_emb.bin", 4096}}));

  // What was read writes the same body again, but for the graph now printed
  // from its value (keys sorted).
  auto again = write_snapshot_body(*r);
  ASSERT_TRUE(again.ok());
  auto r2 = read_snapshot_body(*again);
  ASSERT_TRUE(r2.ok());
  // After one round every graph is held as a value, so the second rewrite must equal the first
  // exactly. That makes writing and reading a fixed point from then on.
  auto again2 = write_snapshot_body(*r2);
  ASSERT_TRUE(again2.ok());
  EXPECT_EQ(*again2, *again);
}

TEST(SnapshotBody, VectorComponentsComeBackBitForBit) {
  // Every class of float, and random bit patterns; 7.038531e-26 is one of
  // the floats whose shortest text comes back wrong through a double.
  std::vector<float> data = {0.0f, -0.0f, 1.0f, -1.0f, 0.1f, 1e-8f, 7.038531e-26f, -7.038531e-26f,
                             FLT_MAX, -FLT_MAX, FLT_MIN, std::numeric_limits<float>::denorm_min(),
                             16777216.0f, 16777218.0f, 123456789.0f, 1e30f};
  // A fixed seed keeps the random bit patterns the same on every run.
  std::mt19937 rng(42);
  // NaN and infinite patterns are skipped because the writer refuses non-finite components. The
  // list grows to 20000 floats.
  while (data.size() < 20000) {
    float f = std::bit_cast<float>(uint32_t(rng()));
    if (std::isfinite(f)) data.push_back(f);
  }
  Snapshot s;
  s.vectors = std::vector<SnapVector>{{"n", "v", data}};
  auto body = write_snapshot_body(s);
  ASSERT_TRUE(body.ok());
  auto r = read_snapshot_body(*body);
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_TRUE(same_bits((*r->vectors)[0].data, data));
}

// Pins the exact bytes written: no white space, a fixed member order, object keys sorted, and
// optional members absent when unset.
TEST(SnapshotBody, WriterIsCompactInTableOrder) {
  Snapshot empty;
  // An empty snapshot still writes version 3, all three flags and the two required lists, and
  // nothing else.
  EXPECT_EQ(*write_snapshot_body(empty),
            R"({"version":3,"is_disk_backed":false,"has_vector_files":false,"topology_in_files":false,"nodes":[],"edges":[]})");

  // In the expected text the payload and meta keys come out sorted. 2.0 keeps its ".0", and floats
  // print in their shortest form (0.1, -2.5e-08). An empty B-tree list is written as [], while
  // unset lists are left out.
  Snapshot s;
  s.is_disk_backed = true;
  SnapNode n;
  n.slug = "n";
  n.payload = Json::object({{"b", Json(1)}, {"a", Json(2.0)}});
  n.payload_offset = 7;
  n.payload_len = 3;
  n.collection = "c";
  n.spatial_meta = SpatialMeta{1, 2, 0.5, 1.5, 1.5, 2.5};
  s.nodes = {n};
  s.edges = {{"n", "n", "t", Json::object({{"w", Json(0.5)}, {"a", Json()}})}};
  s.vectors = std::vector<SnapVector>{{"n", "v", {1.0f, 0.1f, -2.5e-8f}}};
  s.btree_indexes = std::vector<SnapBtree>{};
  s.file_sizes = std::vector<std::pair<std::string, uint64_t>>{{"z", 1}, {"a", 2}};
  s.vector_file_fields = std::vector<std::pair<std::string, std::string>>{{"vectors_%HB.bin", "\""},
                                                                         {"vectors_%HA.bin", ""}};
  EXPECT_EQ(*write_snapshot_body(s),
            R"({"version":3,"is_disk_backed":true,"has_vector_files":false,"topology_in_files":false,)"
            R"("nodes":[{"slug":"n","payload":{"a":2.0,"b":1},"payload_offset":7,"payload_len":3,"collection":"c",)"
            R"("spatial_meta":{"centroid_lat":1.0,"centroid_lon":2.0,"bbox_min_lat":0.5,"bbox_min_lon":1.5,)"
            R"("bbox_max_lat":1.5,"bbox_max_lon":2.5}}],)"
            R"("edges":[{"from":"n","to":"n","edge_type":"t","meta":{"a":null,"w":0.5}}],)"
            R"("vectors":[{"slug":"n","field":"v","data":[1.0,0.1,-2.5e-08]}],"btree_indexes":[],)"
            R"("file_sizes":{"a":2,"z":1},"vector_file_fields":{"vectors_%HA.bin":"","vectors_%HB.bin":"\""}})");
}

// Each case damages an empty snapshot so the writer must refuse it with a Json-kind error. The
// error must quote each listed name, such as the field and slug of a bad vector.
TEST(SnapshotBody, WriterRefusesWhatCouldNotBeReadBack) {
  struct Refusal {
    std::string name;
    std::function<void(Snapshot&)> damage;
    std::vector<std::string> named;  // texts the error must hold
  };
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  const std::vector<Refusal> refusals = {
      {"NaN component", [&](Snapshot& s) { s.vectors = std::vector<SnapVector>{{"node-7", "emb", {1, nan}}}; },
       {"\"emb\"", "\"node-7\"", "non-finite"}},
      {"infinite component", [&](Snapshot& s) { s.vectors = std::vector<SnapVector>{{"a", "b", {-inf}}}; },
       {"\"b\"", "\"a\"", "non-finite"}},
      {"infinite spatial summary",
       [](Snapshot& s) {
         SnapNode n;
         n.slug = "geo-1";
         n.spatial_meta = SpatialMeta{0, std::numeric_limits<double>::infinity(), 0, 0, 0, 0};
         s.nodes = {n};
       },
       {"\"geo-1\""}},
      {"HNSW record without a graph",
       [](Snapshot& s) {
         SnapHnsw h;
         h.field = "emb";
         s.hnsw_indexes = std::vector<SnapHnsw>{h};
       },
       {"\"emb\""}},
      {"file named twice",
       [](Snapshot& s) { s.file_sizes = std::vector<std::pair<std::string, uint64_t>>{{"p", 1}, {"q", 2}, {"p", 3}}; },
       {"\"p\""}},
      {"vector file named twice",
       [](Snapshot& s) {
         s.vector_file_fields = std::vector<std::pair<std::string, std::string>>{{"v", "a"}, {"v", "b"}};
       },
       {"\"v\""}},
  };
  // Each refusal starts from a fresh snapshot, so one case's damage cannot reach the next.
  for (const auto& r : refusals) {
    Snapshot s;
    r.damage(s);
    auto body = write_snapshot_body(s);
    ASSERT_FALSE(body.ok()) << r.name;
    EXPECT_EQ(body.error().kind, ErrorKind::Json) << r.name;
    for (const auto& t : r.named) EXPECT_NE(body.error().text.find(t), std::string::npos) << r.name << ": " << body.error().text;
  }
}

// Runs every member case against the reader of a body held in memory.
TEST(SnapshotBody, MemberRules) {
  for (const Case& c : member_cases()) {
    SCOPED_TRACE(c.name);
    expect_case(c, read_snapshot_body(c.body));
  }
}

// A body that parses but states version 4 or higher is refused with an Io error and the exact text
// newer_format_msg gives for it.
TEST(SnapshotBody, BodyVersionAboveThreeRefused) {
  for (uint32_t v : {4u, 0xFFFFFFFFu}) {
    auto r = read_snapshot_body(R"({"version":)" + std::to_string(v) + R"(,"nodes":[],"edges":[]})");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::Io);
    EXPECT_EQ(r.error().text, newer_format_msg("snapshot", v, 3));
  }
  // A body that does not read is reported as such, whatever its version.
  auto bad = read_snapshot_body(R"({"version":4,"nodes":[]})");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind, ErrorKind::Json);
}

TEST_F(SnapshotFileTest, HeaderProbeAndVersions) {
  // Successful cases check that vectors is present and empty, which shows this body was the one
  // actually read.
  const std::string body = root(R"(,"vectors":[])");
  const std::string newer = newer_format_msg("snapshot", 4, 3);
  struct FileCase {
    std::string name;
    std::string bytes;
    std::string error;  // exact text for Io errors, a prefix for Json ones
    ErrorKind kind = ErrorKind::Json;
  };
  // Header versions 0 to 3 are accepted. A zero checksum word means none, and a nonzero one must
  // equal the body's crc32c. Version 4 is refused before the body is read, even over nothing. A
  // body stating version 4 is refused with or without a header. Input shorter than 16 bytes is
  // read as bare JSON.
  const std::vector<FileCase> cases = {
      {"header v3", header(3) + body, ""},
      {"header v0", header(0) + body, ""},
      {"header v1", header(1) + body, ""},
      {"header v2 with the body's checksum", header(2, crc32c(body)) + body, ""},
      {"header v3 with another checksum", header(3, crc32c(body) ^ 4) + body,
       "/snapshot.json is damaged: its body does not match the checksum in its header", ErrorKind::Io},
      {"headerless", body, ""},
      {"headerless with white space first", "\n  " + body, ""},
      {"header v4", header(4) + body, newer, ErrorKind::Io},
      {"header v4 over nothing", header(4), newer, ErrorKind::Io},
      {"header v3, body version 4", header(3) + R"({"version":4,"nodes":[],"edges":[]})", newer, ErrorKind::Io},
      {"headerless, body version 4", R"({"version":4,"nodes":[],"edges":[]})", newer, ErrorKind::Io},
      {"header with an empty body", header(3), "EOF while parsing a value"},
      {"empty file", "", "EOF while parsing a value"},
      // Shorter than a header: headerless, so the magic is parsed as JSON.
      {"short file with the magic", header(3).substr(0, 12), "expected value"},
      {"header over a damaged body", header(3) + R"({"version":3,"nodes":[}])", "expected value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read(c.bytes);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().text;
      EXPECT_TRUE(r->vectors && r->vectors->empty());
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, c.kind);
    // A damaged-file text names the full path, so the expected text is given from the test
    // directory onward.
    if (c.kind == ErrorKind::Io && c.error.starts_with("/")) {
      EXPECT_EQ(r.error().text, dir_ + c.error);
    } else if (c.kind == ErrorKind::Io) {
      EXPECT_EQ(r.error().text, c.error);
    } else {
      // Json errors are checked as a prefix and not as the full text.
      EXPECT_EQ(r.error().text.rfind(c.error + " at line ", 0), 0u) << r.error().text;
    }
  }
}

// The checksums an image records: written last, read back equal; the file
// form carries the body's checksum in its header (never 0), and every
// damage to the body or to that word is refused, as is a body that records
// checksums under a header that holds none.
TEST_F(SnapshotFileTest, ChecksumsOfTheImageAndOfItsBody) {
  Snapshot s;
  ImageChecks c;
  // Each file entry takes a size and a crc32c and is written as such a pair.
  c.set("nodes.bin", {6776, 2111533056});
  c.set("adj_fwd.bin", {12, 0});
  c.set("vectors_a%2Fb.bin", {0, 0});
  BlockCrcBuilder blocks;
  // 70000 bytes span two blocks, so the payload record holds exactly two block checksums, as the
  // expected text requires.
  blocks.add(std::string(70000, 'x'));
  c.payload = blocks.finish();
  c.log = LogCheck{134938, 100950229, 4096238695u};
  s.checks = c;
  const std::string body = *write_snapshot_body(s);
  // The checks member is written after every other member. Its file names come out sorted and are
  // printed as they are, "%2F" included.
  EXPECT_TRUE(body.ends_with(
      R"(,"checks":{"files":{"adj_fwd.bin":{"size":12,"crc32c":0},"nodes.bin":{"size":6776,)"
      R"("crc32c":2111533056},"vectors_a%2Fb.bin":{"size":0,"crc32c":0}},"payload":{"size":70000,)"
      R"("block_crc32c":[)" + std::to_string(c.payload->crc32c[0]) + "," +
      std::to_string(c.payload->crc32c[1]) +
      R"(]},"log":{"folded_size":134938,"folded_crc32c":100950229,"generation":4096238695}}})"))
      << body;
  // The file form puts a header before the body, and its checksum word holds the body's crc32c.
  const std::string file = snapshot_file_bytes(body);
  EXPECT_EQ(snapshot_probe(file).body_crc32c, crc32c(body));
  auto back = read(file);
  ASSERT_TRUE(back.ok()) << back.error().text;
  ASSERT_TRUE(back->checks);
  EXPECT_EQ(*back->checks, c);
  EXPECT_EQ(read_snapshot_body(body)->checks, c);

  // One bit flipped anywhere past the version: refused as damaged (or, where
  // the flip breaks the JSON first, as not parsing).
  for (size_t at = 12; at < file.size(); at += 7) {
    std::string bad = file;
    bad[at] ^= 0x10;
    auto r = read(bad);
    EXPECT_FALSE(r.ok()) << at;
  }
  // The word zeroed under a body with checksums.
  auto r = read(header(3) + body);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text,
            dir_ + "/snapshot.json is damaged: its body records checksums but its header holds none");
  // A body whose checksum would be 0 gets a trailing space instead.
  EXPECT_NE(snapshot_probe(snapshot_file_bytes("{}")).body_crc32c, 0u);

  // Malformed records of the member are refused.
  const std::pair<const char*, const char*> bad_members[] = {
      {R"({"files":{"a":{"size":1}}})", "missing field `crc32c`"},
      {R"({"files":{"a":{"size":1,"crc32c":4294967296}}})", "invalid value"},
      {R"({"payload":{"size":65537,"block_crc32c":[1]}})", "the payload checksums number 1 for 2 blocks"},
      {R"({"log":{"folded_size":1,"folded_crc32c":2}})", "missing field `generation`"},
      {R"({"files":{"a":{"size":1,"crc32c":1},"a":{"size":1,"crc32c":1}}})", "duplicate file `a` in `checks`"},
  };
  // The message is searched for anywhere in the text, so the position that follows does not
  // matter.
  for (const auto& [member, error] : bad_members) {
    auto m = read_snapshot_body(std::string(R"({"version":3,"nodes":[],"edges":[],"checks":)") + member + "}");
    ASSERT_FALSE(m.ok()) << member;
    EXPECT_NE(m.error().text.find(error), std::string::npos) << m.error().text;
  }
}

TEST_F(SnapshotFileTest, AgreesWithTheBodyReader) {
  // The mapped file and the byte slice take the same bodies and refuse the
  // same ones with the same texts (positions count from the body's start).
  for (const Case& c : member_cases()) {
    SCOPED_TRACE(c.name);
    // header(3) carries a zero checksum word, and no member case records checks, so the file route
    // reads them as it reads bare bodies.
    auto from_file = read(header(3) + c.body);
    expect_case(c, from_file);
    auto from_bytes = read_snapshot_body(c.body);
    // Texts are compared only when both readers refuse. Both count positions from the body's
    // start, so the 16-byte header never shifts them.
    if (!from_file.ok() && !from_bytes.ok()) {
      EXPECT_EQ(from_file.error().text, from_bytes.error().text);
    }
  }
  const HnswGraph g = small_graph();
  auto body = write_snapshot_body(full_snapshot(g));
  ASSERT_TRUE(body.ok());
  // The full snapshot read through the file must rewrite to the same bytes as one read from
  // memory.
  auto r = read(header(3) + *body);
  ASSERT_TRUE(r.ok()) << r.error().text;
  auto again = write_snapshot_body(*r);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *write_snapshot_body(*read_snapshot_body(*body)));
}

// A path whose parent directory does not exist must give an Io error whose text holds that path.
TEST_F(SnapshotFileTest, UnopenableFileNamesIt) {
  const std::string path = dir_ + "/none/snapshot.json";
  auto r = read_snapshot_file(*env_, path);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::Io);
  EXPECT_NE(r.error().text.find(path), std::string::npos) << r.error().text;
  // A directory in its place is not a snapshot either.
  fs::create_directory(dir_ + "/snapshot.json");
  auto d = read_snapshot_file(*env_, dir_ + "/snapshot.json");
  ASSERT_FALSE(d.ok());
  EXPECT_NE(d.error().text.find(dir_ + "/snapshot.json"), std::string::npos) << d.error().text;
}
