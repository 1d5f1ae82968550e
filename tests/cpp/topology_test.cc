// Topology files: the byte layout of small graphs, each section's header,
// round trips of built topologies through the readers, header errors, the
// dictionary-name limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "geo/spatial_meta_bytes.h"
#include "storage/topology.h"
#include "util/coding.h"
#include "util/seahash.h"
#include "hex_util.h"

using namespace tolvane;
using namespace tolvane::topology;

namespace {

// Tests the topology section writer and its readers. build() and TopologyBuilder turn node and
// edge lists into nine byte sections. TopologyView::from_slices and free readers such as blob_at,
// spatial_at, slug_in, edges_of, decode_member_list and read_string_table decode them. Most tests
// build through must_build and open through must_view, then compare raw words (read here as 8-byte
// little-endian values at a byte offset) or the decoded records with the input. Header, damage and
// name-limit tests feed altered copies of built sections and check each refusal's text or the
// empty answer. The streaming tests drive TopologyBuilder with a recording SectionSink and compare
// what it receives with build()'s sections.
uint64_t u64_at(std::string_view s, size_t at) { return load_le(s.data() + at, 8); }

// On failure this records a non-fatal test failure with the error text and returns an empty blob,
// so the calling test keeps running and fails on its later checks instead of dereferencing a bad
// result.
TopologyBlob must_build(const std::vector<TopoNode>& n, const std::vector<TopoEdge>& e) {
  auto r = build(n, e);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text);
  return r.ok() ? std::move(*r) : TopologyBlob{};
}

// Opens only the six sections from_slices takes (nodes, both adjacencies, idx, slugs, dict). Like
// must_build, it reports a failure and returns a default view rather than aborting.
TopologyView must_view(const TopologyBlob& b) {
  auto r = TopologyView::from_slices(b.nodes, b.adj_fwd, b.adj_rev, b.idx, b.slugs, b.dict);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text);
  return r.ok() ? std::move(*r) : TopologyView{};
}

// Payload fields are derived from the id so every node's record is distinct and checkable: id 5
// gives offset 50 and length 6. An empty collection means the node belongs to no collection.
TopoNode node(uint64_t id, std::string slug, std::string coll = "") {
  TopoNode n;
  n.id = id;
  n.slug = std::move(slug);
  n.collection = std::move(coll);
  n.payload_offset = id * 10;
  n.payload_len = uint32_t(id + 1);
  return n;
}

// Leaving meta empty means the edge carries no metadata, and its meta_id reads back as -1.
TopoEdge edge(uint64_t s, uint64_t d, std::string type, std::optional<std::string> meta = {}) {
  return TopoEdge{s, d, std::move(type), std::move(meta)};
}

}  // namespace

// ---- byte layout ---------------------------------------------------------------

TEST(TopologyLayout, EmptyGraph) {
  // An empty graph still yields every section with its 16-byte header. The nodes section is that
  // header plus an 8-byte count. Each blob table (slugs, edgemeta, collections) is the header, a
  // zero count and one offset pointing at the table's end, 32.
  TopologyBlob b = must_build({}, {});
  EXPECT_EQ(b.nodes.size(), 24u);
  EXPECT_EQ(b.spatial.size(), 24u);
  for (const std::string* t : {&b.slugs, &b.edgemeta, &b.collections}) {
    ASSERT_EQ(t->size(), 32u);
    EXPECT_EQ(u64_at(*t, 16), 0u);
    EXPECT_EQ(u64_at(*t, 24), 32u);
  }
  // Each adjacency section has a zero count at byte 16 and two words equal to its 40-byte size.
  // The offset table of n+1 entries starts at byte 32, so for n = 0 it holds only the end.
  for (const std::string* a : {&b.adj_fwd, &b.adj_rev}) {
    ASSERT_EQ(a->size(), 40u);
    EXPECT_EQ(u64_at(*a, 16), 0u);
    EXPECT_EQ(u64_at(*a, 24), 40u);
    EXPECT_EQ(u64_at(*a, 32), 40u);
  }
  // After its header the dict holds two zero 32-bit counts: the first for collection names, the
  // second for edge type names, as the hand-built dict further down lays out.
  EXPECT_EQ(b.dict.size(), 24u);
  EXPECT_EQ(hex(b.dict.substr(16)), "00 00 00 00 00 00 00 00");
  EXPECT_EQ(b.idx.size(), 24u);
  TopologyView v = must_view(b);
  EXPECT_EQ(v.node_count, 0u);
  EXPECT_EQ(v.nodes_version, 2u);
  EXPECT_TRUE(v.collection_names.empty());
  EXPECT_TRUE(v.edge_type_names.empty());
  // Lookups past the node count give empty optionals or lists rather than failing.
  EXPECT_FALSE(v.node_record(0));
  EXPECT_TRUE(v.out_edges(0).empty());
  EXPECT_FALSE(v.slug(0));
  EXPECT_FALSE(v.find_index(1));
  EXPECT_EQ(blob_count(b.slugs), 0u);
  EXPECT_EQ(spatial_count(b.spatial), 0u);
}

TEST(TopologyLayout, SectionHeaders) {
  TopologyBlob b = must_build({node(1, "a")}, {});
  const char* expect[9] = {
      "54 56 4E 4F 44 45 00 00 02 00 00 00 00 00 00 00",  // TVNODE
      "54 56 41 44 4A 46 00 00 02 00 00 00 00 00 00 00",  // TVADJF
      "54 56 41 44 4A 52 00 00 02 00 00 00 00 00 00 00",  // TVADJR
      "54 56 49 44 58 00 00 00 02 00 00 00 00 00 00 00",  // TVIDX
      "54 56 53 4C 55 47 00 00 02 00 00 00 00 00 00 00",  // TVSLUG
      "54 56 44 49 43 54 00 00 02 00 00 00 00 00 00 00",  // TVDICT
      "54 56 53 50 41 54 00 00 02 00 00 00 00 00 00 00",  // TVSPAT
      "54 56 45 4D 45 54 00 00 02 00 00 00 00 00 00 00",  // TVEMET
      "54 56 43 4F 4C 4C 00 00 02 00 00 00 00 00 00 00",  // TVCOLL
  };
  // sections() lists the nine sections in fixed file order. In each header the version, 2, sits at
  // byte 8, the byte HeaderErrors alters.
  auto secs = b.sections();
  ASSERT_EQ(secs.size(), 9u);
  const char* files[9] = {"nodes.bin", "adj_fwd.bin", "adj_rev.bin",  "idx.bin",        "slugs.bin",
                          "dict.bin",  "spatial.bin", "edgemeta.bin", "collections.bin"};
  for (int i = 0; i < 9; ++i) {
    EXPECT_STREQ(secs[i].first, files[i]);
    EXPECT_EQ(hex(secs[i].second->substr(0, 16)), expect[i]) << files[i];
  }
}

TEST(TopologyLayout, ForwardBlock) {
  // EdgeRec is {neighbour index, edge type id, meta id}, with -1 for no metadata. The neighbour
  // gaps are 3, 4 and 293, the last above 255. The expected bytes are fixed, so any change to the
  // block encoding shows up here.
  std::vector<EdgeRec> l = {{3, 0, -1}, {7, 1, 0}, {300, 0, -1}};
  EXPECT_EQ(hex(encode_block(l)),
            "03 10 03 04 25 01 "
            "00 00 00 00 01 00 00 00 00 00 00 00 "
            "FF FF FF FF 00 00 00 00 FF FF FF FF");
  // The same block out of build: node 0 with edges to indexes 3, 7 and 300.
  std::vector<TopoNode> nodes;
  // 301 nodes so that index 300 exists. Node i has id i, so ids and indexes coincide.
  for (uint64_t i = 0; i < 301; ++i) nodes.push_back(node(i, "n" + std::to_string(i)));
  TopologyBlob b = must_build(nodes, {edge(0, 3, "t0"), edge(0, 7, "t1", "{\"w\":1}"), edge(0, 300, "t0")});
  // Node 0's block spans the first two entries of the offset table at byte 32.
  uint64_t s = u64_at(b.adj_fwd, 32), e = u64_at(b.adj_fwd, 40);
  EXPECT_EQ(hex(b.adj_fwd.substr(s, e - s)), hex(encode_block(l)));
  TopologyView v = must_view(b);
  EXPECT_EQ(v.out_edges(0), l);
  // The reverse list records the source index with the same type and no metadata.
  EXPECT_EQ(v.in_edges(300), (std::vector<EdgeRec>{{0, 0, -1}}));
  // Type ids follow first use among the edges: t0 is 0 and t1 is 1.
  EXPECT_EQ(v.edge_type_names, (std::vector<std::string>{"t0", "t1"}));
  // A node without edges has the one-byte block 00.
  EXPECT_EQ(u64_at(b.adj_fwd, 48) - u64_at(b.adj_fwd, 40), 1u);
  EXPECT_EQ(b.adj_fwd[size_t(u64_at(b.adj_fwd, 40))], '\0');
}

TEST(TopologyLayout, StreamVbyteCodes) {
  // Values on both sides of each code-width boundary (255/256, 65535/65536, 2^32-1/2^32), plus the
  // largest u64 and a trailing small value.
  std::vector<uint64_t> vals = {0, 255, 256, 65535, 65536, 0xFFFFFFFFull, 0x100000000ull, ~0ull, 1};
  std::string control, data;
  svb_encode(vals, control, data);
  // Codes are two bits, four to a control byte, so nine values need three bytes and the last is
  // only partly used.
  ASSERT_EQ(control.size(), 3u);
  // codes 0 0 1 1 | 2 2 3 3 | 0
  EXPECT_EQ(hex(control), "50 FA 00");
  // Data widths are 1, 2, 4 and 8 bytes for codes 0 to 3.
  EXPECT_EQ(data.size(), 1 + 1 + 2 + 2 + 4 + 4 + 8 + 8 + 1u);
  std::vector<uint64_t> back;
  // svb_decode returns how many data bytes it consumed, here all of them.
  auto used = svb_decode(control, data, vals.size(), back);
  ASSERT_TRUE(used);
  EXPECT_EQ(*used, data.size());
  EXPECT_EQ(back, vals);
  back.clear();
  // Too little data, or too few control bytes, must make decoding fail instead of reading past the
  // strings.
  EXPECT_FALSE(svb_decode(control, data.substr(0, data.size() - 1), vals.size(), back));
  back.clear();
  EXPECT_FALSE(svb_decode(control.substr(0, 2), data, vals.size(), back));
}

TEST(TopologyLayout, DroppedEdgeLeavesNoTrace) {
  // Edges naming ids 99 and 77, which have no node, are dropped before types and metas are
  // numbered. So ghost, ghost2 and the dropped metadata never appear, and real gets type 0.
  TopologyBlob b = must_build({node(1, "a"), node(2, "b")},
                             {edge(1, 99, "ghost", "{\"x\":1}"), edge(77, 2, "ghost2"),
                              edge(1, 2, "real")});
  TopologyView v = must_view(b);
  EXPECT_EQ(v.edge_type_names, (std::vector<std::string>{"real"}));
  EXPECT_EQ(blob_count(b.edgemeta), 0u);
  EXPECT_EQ(v.out_edges(0), (std::vector<EdgeRec>{{1, 0, -1}}));
  EXPECT_EQ(v.in_edges(1), (std::vector<EdgeRec>{{0, 0, -1}}));
  EXPECT_TRUE(v.out_edges(1).empty());
  EXPECT_TRUE(v.in_edges(0).empty());
}

TEST(TopologyLayout, ParallelEdgesKeepInputOrder) {
  TopologyBlob b = must_build({node(1, "a"), node(2, "b"), node(3, "c")},
                             {edge(1, 3, "z"), edge(1, 2, "likes", "{\"n\":1}"), edge(1, 2, "knows"),
                              edge(1, 2, "likes", "{\"n\":2}")});
  TopologyView v = must_view(b);
  ASSERT_EQ(v.edge_type_names, (std::vector<std::string>{"z", "likes", "knows"}));
  // Out-lists are ordered by neighbour index, and edges to the same neighbour keep input order. So
  // the three edges to b come before the earlier-input edge to c. Meta ids follow input order
  // among edges that carry metadata.
  EXPECT_EQ(v.out_edges(0), (std::vector<EdgeRec>{{1, 1, 0}, {1, 2, -1}, {1, 1, 1}, {2, 0, -1}}));
  EXPECT_EQ(v.in_edges(1), (std::vector<EdgeRec>{{0, 1, 0}, {0, 2, -1}, {0, 1, 1}}));
  EXPECT_EQ(blob_at(b.edgemeta, 0), "{\"n\":1}");
  EXPECT_EQ(blob_at(b.edgemeta, 1), "{\"n\":2}");
  EXPECT_FALSE(blob_at(b.edgemeta, 2));
}

TEST(TopologyLayout, EmptyCollectionName) {
  // Node b has no collection. Names are numbered by first appearance, and -1 marks no collection.
  TopologyBlob b = must_build({node(1, "a", "people"), node(2, "b"), node(3, "c", "people"),
                              node(4, "d", "places")},
                             {});
  TopologyView v = must_view(b);
  EXPECT_EQ(v.collection_names, (std::vector<std::string>{"people", "places"}));
  EXPECT_EQ(v.node_record(1)->collection_id, -1);
  EXPECT_EQ(v.node_record(0)->collection_id, 0);
  EXPECT_EQ(v.node_record(3)->collection_id, 1);
  ASSERT_EQ(blob_count(b.collections), 2u);
  // Each collection's blob lists its member node indexes in ascending order.
  EXPECT_EQ(decode_member_list(*blob_at(b.collections, 0)), (std::vector<uint64_t>{0, 2}));
  EXPECT_EQ(decode_member_list(*blob_at(b.collections, 1)), (std::vector<uint64_t>{3}));
  // Blob of people: count 2, one control byte, deltas 0 and 2.
  EXPECT_EQ(hex(*blob_at(b.collections, 0)), "02 00 00 02");
}

TEST(TopologyLayout, HeaderErrors) {
  TopologyBlob b = must_build({node(1, "a")}, {});
  // Byte 8 is the version. 3 is above the supported 2, so the view fails with an Io error.
  std::string v3 = b.adj_rev;
  v3[8] = 3;
  auto r = TopologyView::from_slices(b.nodes, b.adj_fwd, v3, b.idx, b.slugs, b.dict);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "topology: version 3 newer than supported 2");
  EXPECT_EQ(r.error().kind, ErrorKind::Io);
  // Fifteen bytes cannot hold the 16-byte header and are reported as a magic error.
  std::string short15 = b.idx.substr(0, 15);
  r = TopologyView::from_slices(b.nodes, b.adj_fwd, b.adj_rev, short15, b.slugs, b.dict);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "topology: bad or missing magic");
  // Wrong magic (sections swapped); the first failing section in order wins.
  r = TopologyView::from_slices(b.nodes, b.adj_rev, b.adj_fwd, b.idx, b.slugs, b.dict);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "topology: bad or missing magic");
  std::string n3 = b.nodes;
  n3[8] = 7;
  // The nodes section is checked before idx, so its version error is reported even though idx is
  // also short.
  r = TopologyView::from_slices(n3, b.adj_fwd, b.adj_rev, short15, b.slugs, b.dict);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "topology: version 7 newer than supported 2");
  // check_header compares against the magic passed in, so a valid section fails under another
  // section's magic.
  EXPECT_TRUE(check_header(b.spatial, kMagicSpatial).ok());
  EXPECT_FALSE(check_header(b.spatial, kMagicEdgeMeta).ok());
  // Versions 0 and 1 are accepted.
  std::string v1 = b.adj_fwd;
  v1[8] = 1;
  EXPECT_TRUE(check_header(v1, kMagicAdjFwd).ok());
}

TEST(TopologyLayout, InvalidSlugAndLossyDictNames) {
  // A slug that is not valid UTF-8 reads back as empty, as does an index past the node count.
  TopologyBlob b = must_build({node(1, "ok"), node(2, std::string("bad\xFF", 4))}, {});
  TopologyView v = must_view(b);
  EXPECT_EQ(v.slug(0), "ok");
  EXPECT_FALSE(v.slug(1));
  EXPECT_FALSE(v.slug(2));
  // A dict written by hand with invalid bytes in names.
  std::string dict;
  // Each dictionary table is a 32-bit count followed by its names, each a 16-bit length and its
  // bytes. Here one collection name is followed by one edge type name.
  put_header(dict, kMagicDict);
  put_le32(dict, 1);
  put_le16(dict, 4);
  dict += "a\xFF" "b\xC3";
  put_le32(dict, 1);
  put_le16(dict, 4);
  // A truncated three-byte sequence before x and a lone lead byte at the end each become one
  // U+FFFD.
  dict += "\xE2\x82" "x\xF0";
  auto r = TopologyView::from_slices(b.nodes, b.adj_fwd, b.adj_rev, b.idx, b.slugs, dict);
  // Invalid bytes in dict names are replaced, not refused, so the view still opens.
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r->collection_names, (std::vector<std::string>{"a\uFFFDb\uFFFD"}));
  EXPECT_EQ(r->edge_type_names, (std::vector<std::string>{"\uFFFDx\uFFFD"}));
}

// ---- dictionary name limit ---------------------------------------------------------

TEST(TopologyNames, CheckDictionaryName) {
  // 65535 is the largest value a 16-bit dictionary length can hold. One byte more is refused, and
  // the text names the label and both sizes.
  EXPECT_TRUE(check_dictionary_name(std::string(65535, 'c')).ok());
  Status s = check_dictionary_name(std::string(65536, 'c'), "collection name");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind, ErrorKind::Io);
  EXPECT_EQ(s.error().text, "collection name too long: 65536 bytes (limit 65535 bytes)");
}

TEST(TopologyNames, BuildRefusesRatherThanCuts) {
  std::string longest(65535, 'x');
  // Names of exactly the limit pass through build and come back unchanged.
  TopologyBlob b = must_build({node(1, "a", longest), node(2, "b")}, {edge(1, 2, longest)});
  TopologyView v = must_view(b);
  EXPECT_EQ(v.collection_names, (std::vector<std::string>{longest}));
  EXPECT_EQ(v.edge_type_names, (std::vector<std::string>{longest}));

  std::string too_long(65536, 'y');
  // build fails rather than truncating, and the label says which dictionary the name was meant
  // for.
  auto r = build({node(1, "a", too_long)}, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "collection name too long: 65536 bytes (limit 65535 bytes)");
  r = build({node(1, "a"), node(2, "b")}, {edge(1, 2, too_long)});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "edge type name too long: 65536 bytes (limit 65535 bytes)");
  // A dropped edge does not reach the dictionary, so its name is not checked.
  EXPECT_TRUE(build({node(1, "a")}, {edge(1, 9, too_long)}).ok());
}

// ---- round trips ---------------------------------------------------------------

TEST(TopologyRoundTrip, SmallGraphThroughEveryReader) {
  SpatialMeta m1{1, 2, 0.5, 1.5, 1.5, 2.5};
  SpatialMeta m2{-33.9, 151.2, -34, 151, -33.8, 151.3};
  std::vector<TopoNode> nodes = {node(5, "alpha", "people"), node(9, "beta"), node(12, "gamma", "people"),
                                 node(40, "δέλτα", "places")};
  // Only nodes 0 and 3 get spatial records, so their spatial indexes are 0 and 1 and the others
  // read -1.
  nodes[0].spatial = m1;
  nodes[3].spatial = m2;
  // Payload fields at full width: an offset beyond 32 bits and the largest 32-bit length.
  nodes[3].payload_offset = 1ull << 40;
  nodes[3].payload_len = 0xFFFFFFFFu;
  // Ids 5, 9, 12 and 40 become indexes 0 to 3. The self-loop 12→12 appears in both node 2's
  // out-list and its in-list. Meta ids 0 and 1 go to the first and fourth edges, in input order.
  std::vector<TopoEdge> edges = {edge(5, 9, "knows", R"({"since":2020})"), edge(9, 5, "knows"),
                                 edge(12, 12, "self"), edge(40, 5, "near", "{}"), edge(5, 40, "knows")};
  TopologyBlob b = must_build(nodes, edges);
  TopologyView v = must_view(b);
  ASSERT_EQ(v.node_count, 4u);
  for (uint64_t i = 0; i < 4; ++i) {
    auto r = v.node_record(i);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->id, nodes[i].id);
    EXPECT_EQ(r->payload_offset, nodes[i].payload_offset);
    EXPECT_EQ(r->payload_len, nodes[i].payload_len);
    EXPECT_EQ(v.slug(i), nodes[i].slug);
    EXPECT_EQ(v.find_index(nodes[i].id), i);
  }
  EXPECT_FALSE(v.node_record(4));
  EXPECT_FALSE(v.find_index(6));
  EXPECT_EQ(v.node_record(0)->spatial_index, 0);
  EXPECT_EQ(v.node_record(1)->spatial_index, -1);
  EXPECT_EQ(v.node_record(3)->spatial_index, 1);
  EXPECT_EQ(spatial_count(b.spatial), 2u);
  EXPECT_EQ(spatial_at(b.spatial, 0), m1);
  EXPECT_EQ(spatial_at(b.spatial, 1), m2);
  EXPECT_FALSE(spatial_at(b.spatial, 2));
  // Header and count take 24 bytes and two records take 96, so each SpatialMeta occupies 48 bytes,
  // six doubles.
  EXPECT_EQ(b.spatial.size(), 24u + 96u);
  EXPECT_EQ(v.collection_names, (std::vector<std::string>{"people", "places"}));
  EXPECT_EQ(v.edge_type_names, (std::vector<std::string>{"knows", "self", "near"}));
  EXPECT_EQ(v.out_edges(0), (std::vector<EdgeRec>{{1, 0, 0}, {3, 0, -1}}));
  EXPECT_EQ(v.out_edges(2), (std::vector<EdgeRec>{{2, 1, -1}}));
  EXPECT_EQ(v.in_edges(2), (std::vector<EdgeRec>{{2, 1, -1}}));
  // Node 0 is reached from 9 by knows with no metadata, and from 40 by near (type 2) with meta 1.
  EXPECT_EQ(v.in_edges(0), (std::vector<EdgeRec>{{1, 0, -1}, {3, 2, 1}}));
  EXPECT_EQ(blob_at(b.edgemeta, 0), R"({"since":2020})");
  EXPECT_EQ(blob_at(b.edgemeta, 1), "{}");
  // The idx pairs are sorted by node id.
  EXPECT_EQ(u64_at(b.idx, 24), 5u);
  EXPECT_EQ(u64_at(b.idx, 24 + 16 * 3), 40u);
}

TEST(TopologyRoundTrip, IdxSortedByIdWithNodesInInputOrder) {
  // The writer passes nodes sorted by id, but build keeps whatever order it gets.
  TopologyBlob b = must_build({node(30, "c"), node(10, "a"), node(20, "b")}, {});
  TopologyView v = must_view(b);
  // Records stay in input order, so index 0 is id 30; only idx is sorted.
  EXPECT_EQ(v.node_record(0)->id, 30u);
  EXPECT_EQ(v.find_index(10), 1u);
  EXPECT_EQ(v.find_index(20), 2u);
  EXPECT_EQ(v.find_index(30), 0u);
  // The first idx pair is id 10 and its index 1.
  EXPECT_EQ(u64_at(b.idx, 24), 10u);
  EXPECT_EQ(u64_at(b.idx, 32), 1u);
}

TEST(TopologyRoundTrip, RandomGraphs) {
  // A fixed seed makes failures reproducible.
  std::mt19937_64 rng(20240605);
  for (int round = 0; round < 40; ++round) {
    // Up to 59 nodes, possibly none.
    size_t n = rng() % 60;
    std::vector<TopoNode> nodes;
    std::vector<uint64_t> ids;
    for (size_t i = 0; i < n; ++i) {
      // A quarter of the ids are random 64-bit values and the rest are i*1000+7. Random ids can
      // collide, hence the dedup below.
      uint64_t id = (rng() % 4 == 0) ? rng() : i * 1000 + 7;
      ids.push_back(id);
      TopoNode x = node(id, "slug-" + std::to_string(round) + "-" + std::to_string(i),
                        rng() % 3 ? "c" + std::to_string(rng() % 4) : "");
      x.payload_offset = rng();
      x.payload_len = uint32_t(rng());
      if (rng() % 2) x.spatial = SpatialMeta{double(i), -double(i), 1, 2, 3, 4};
      nodes.push_back(x);
    }
    // Sorting by id matches what the writer passes in. Removing duplicate ids keeps each id naming
    // one node, so find_index has a single answer.
    std::sort(nodes.begin(), nodes.end(), [](auto& a, auto& b) { return a.id < b.id; });
    nodes.erase(std::unique(nodes.begin(), nodes.end(), [](auto& a, auto& b) { return a.id == b.id; }),
                nodes.end());
    n = nodes.size();
    std::vector<TopoEdge> edges;
    // Up to 4n edges. With no nodes there are none, which also avoids taking rng() % 0 below.
    size_t m = n ? rng() % (4 * n + 1) : 0;
    for (size_t j = 0; j < m; ++j) {
      uint64_t s = nodes[rng() % n].id, d = nodes[rng() % n].id;
      std::optional<std::string> meta;
      if (rng() % 2) meta = "{\"j\":" + std::to_string(j) + "}";
      edges.push_back(edge(s, d, "t" + std::to_string(rng() % 5), meta));
    }
    TopologyBlob b = must_build(nodes, edges);
    TopologyView v = must_view(b);
    ASSERT_EQ(v.node_count, n);
    // Expected lists, computed independently.
    std::vector<std::vector<std::tuple<uint64_t, std::string, std::optional<std::string>>>> fwd(n), rev(n);
    // The position in the sorted, deduplicated list is the node index the builder assigns.
    auto index_of = [&](uint64_t id) {
      return uint64_t(std::find_if(nodes.begin(), nodes.end(), [&](auto& x) { return x.id == id; }) -
                      nodes.begin());
    };
    for (auto& e : edges) {
      fwd[index_of(e.src)].emplace_back(index_of(e.dst), e.edge_type, e.meta);
      rev[index_of(e.dst)].emplace_back(index_of(e.src), e.edge_type, e.meta);
    }
    // The stable sort by neighbour mirrors the builder's order: by neighbour index, with ties in
    // input order.
    auto check = [&](const std::vector<EdgeRec>& got, auto want) {
      std::stable_sort(want.begin(), want.end(),
                       [](auto& a, auto& b) { return std::get<0>(a) < std::get<0>(b); });
      ASSERT_EQ(got.size(), want.size());
      for (size_t j = 0; j < got.size(); ++j) {
        EXPECT_EQ(got[j].neighbour, std::get<0>(want[j]));
        EXPECT_EQ(v.edge_type_names.at(got[j].edge_type), std::get<1>(want[j]));
        if (std::get<2>(want[j])) {
          ASSERT_GE(got[j].meta_id, 0);
          EXPECT_EQ(blob_at(b.edgemeta, uint64_t(got[j].meta_id)), *std::get<2>(want[j]));
        } else {
          EXPECT_EQ(got[j].meta_id, -1);
        }
      }
    };
    // Spatial indexes are handed out densely in node order, so a running counter predicts each
    // one.
    int64_t sp = 0;
    for (uint64_t i = 0; i < n; ++i) {
      auto r = v.node_record(i);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->id, nodes[i].id);
      EXPECT_EQ(r->payload_offset, nodes[i].payload_offset);
      EXPECT_EQ(r->payload_len, nodes[i].payload_len);
      EXPECT_EQ(v.slug(i), nodes[i].slug);
      EXPECT_EQ(v.find_index(nodes[i].id), i);
      if (nodes[i].collection.empty()) {
        EXPECT_EQ(r->collection_id, -1);
      } else {
        EXPECT_EQ(v.collection_names.at(size_t(r->collection_id)), nodes[i].collection);
        auto members = decode_member_list(*blob_at(b.collections, uint64_t(r->collection_id)));
        ASSERT_TRUE(members);
        // The member list must be ascending for binary_search to find node i.
        EXPECT_TRUE(std::binary_search(members->begin(), members->end(), i));
      }
      if (nodes[i].spatial) {
        EXPECT_EQ(r->spatial_index, sp);
        EXPECT_EQ(spatial_at(b.spatial, uint64_t(sp)), nodes[i].spatial);
        ++sp;
      } else {
        EXPECT_EQ(r->spatial_index, -1);
      }
      check(v.out_edges(i), fwd[i]);
      check(v.in_edges(i), rev[i]);
    }
    EXPECT_EQ(spatial_count(b.spatial), uint64_t(sp));
  }
}

TEST(TopologyRoundTrip, VersionOneNodesSection) {
  // 24-byte records without the node id: the id is the SeaHash of the slug.
  TopologyBlob b = must_build({node(1, "first"), node(2, std::string("\xFF", 1))}, {});
  // A version 1 nodes section built by hand: the header, a count of 2, then for each node an
  // offset, a length and three 32-bit words.
  std::string v1;
  put_header(v1, kMagicNodes);
  v1[8] = 1;
  put_le64(v1, 2);
  for (int i = 0; i < 2; ++i) {
    put_le64(v1, 100 + i);  // payload offset
    put_le32(v1, 7);        // payload length
    put_le32(v1, uint32_t(-1));
    // The first two 32-bit words reappear as the record's fourth and fifth fields. Node 1 gets -1
    // in the second word.
    put_le32(v1, uint32_t(i == 0 ? 0 : -1));
    put_le32(v1, 0);
  }
  // The id comes from the slugs section of the built blob, so node 0's id is the SeaHash of first.
  auto r = TopologyView::from_slices(v1, b.adj_fwd, b.adj_rev, b.idx, b.slugs, b.dict);
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r->nodes_version, 1u);
  EXPECT_EQ(r->node_record(0), (NodeRecord{seahash("first"), 100, 7, -1, 0}));
  EXPECT_EQ(r->node_record(1), (NodeRecord{0, 101, 7, -1, -1}));  // unreadable slug
  EXPECT_FALSE(r->node_record(2));
  // Version 0 reads the same way.
  v1[8] = 0;
  r = TopologyView::from_slices(v1, b.adj_fwd, b.adj_rev, b.idx, b.slugs, b.dict);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->node_record(0)->id, seahash("first"));
}

TEST(TopologyRoundTrip, SpatialMetaBytes) {
  SpatialMeta m{1.25, -2.5, -90, -180, 90, 180};
  std::string b;
  // put_spatial_meta appends exactly kSpatialMetaBytes, and read_spatial_meta reads them back from
  // a raw pointer.
  put_spatial_meta(b, m);
  ASSERT_EQ(b.size(), kSpatialMetaBytes);
  EXPECT_EQ(hex(b.substr(0, 8)), "00 00 00 00 00 00 F4 3F");  // 1.25
  EXPECT_EQ(read_spatial_meta(b.data()), m);
}

// ---- structural damage beyond the headers -------------------------------------------

TEST(TopologyDamage, RefusedSectionsAndEmptyAnswers) {
  TopologyBlob b = must_build({node(1, "a"), node(2, "b")}, {edge(1, 2, "t")});
  // Node count larger than the records present: refused.
  std::string nodes = b.nodes;
  // The count at byte 16 is raised past the two records present. The view refuses it rather than
  // reading beyond the section.
  store_le64(nodes.data() + 16, 3);
  auto r = TopologyView::from_slices(nodes, b.adj_fwd, b.adj_rev, b.idx, b.slugs, b.dict);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "topology: nodes.bin damaged (node count beyond its records)");
  // The largest possible count, whose records could fit in no section, is refused too.
  store_le64(nodes.data() + 16, ~0ull);
  EXPECT_FALSE(TopologyView::from_slices(nodes, b.adj_fwd, b.adj_rev, b.idx, b.slugs, b.dict).ok());
  // A nodes section with a header but no count.
  EXPECT_FALSE(
      TopologyView::from_slices(b.nodes.substr(0, 20), b.adj_fwd, b.adj_rev, b.idx, b.slugs, b.dict).ok());
  // A dict table that runs past its section: refused.
  std::string dict = b.dict;
  // Dropping the last byte cuts the final edge type name, t, short of its 16-bit length.
  dict.pop_back();
  r = TopologyView::from_slices(b.nodes, b.adj_fwd, b.adj_rev, b.idx, b.slugs, dict);
  ASSERT_FALSE(r.ok());
  // Only the start of the message is fixed, and rfind at position 0 tests for that prefix.
  EXPECT_EQ(r.error().text.rfind("topology: dict.bin damaged", 0), 0u);

  // Adjacency offsets out of order or past the end: an empty list.
  std::string adj = b.adj_fwd;
  // Node 0's end offset at byte 40 is set past the section.
  store_le64(adj.data() + 40, adj.size() + 1);
  EXPECT_TRUE(TopologyView::edges_of(adj, 0, 2).empty());
  adj = b.adj_fwd;
  // Node 0's start offset is set past its end offset.
  store_le64(adj.data() + 32, u64_at(adj, 40) + 1);
  EXPECT_TRUE(TopologyView::edges_of(adj, 0, 2).empty());
  // A neighbour at or beyond the node count: an empty list.
  EXPECT_EQ(TopologyView::edges_of(b.adj_fwd, 0, 2).size(), 1u);
  EXPECT_TRUE(TopologyView::edges_of(b.adj_fwd, 0, 1).empty());
  // A huge count in a short block.
  std::string blk;
  // A block claiming 2^63-1 edges with no data after the count. The reader must give up rather
  // than reserve that many records.
  put_uv(blk, ~0ull >> 1);
  // A one-node section whose single one-byte empty block is replaced by the huge count, with node
  // 0's end offset moved to the new size.
  adj = serialize_csr(kMagicAdjFwd, {{}});
  adj.resize(adj.size() - 1);
  adj += blk;
  store_le64(adj.data() + 40, adj.size());
  EXPECT_TRUE(TopologyView::edges_of(adj, 0, 1).empty());
  // Slug offsets past the section.
  std::string slugs = b.slugs;
  // Slug offsets start at byte 24. The one at 32 ends slug 0 and starts slug 1, so both lookups
  // fail.
  store_le64(slugs.data() + 32, slugs.size() + 5);
  EXPECT_FALSE(slug_in(slugs, 2, 0));
  EXPECT_FALSE(slug_in(slugs, 2, 1));
  // Blob table with a count beyond its offsets.
  std::string meta = b.edgemeta;
  // blob_count and blob_at return empty optionals when the count outruns the offset table.
  store_le64(meta.data() + 16, 1000);
  EXPECT_FALSE(blob_count(meta));
  EXPECT_FALSE(blob_at(meta, 0));
  // Spatial count beyond the records present is clamped.
  std::string sp = b.spatial;
  // The spatial count is clamped to the whole records present, zero here, rather than refused.
  store_le64(sp.data() + 16, 5);
  EXPECT_EQ(spatial_count(sp), 0u);
  EXPECT_FALSE(spatial_at(sp, 0));
  // Member lists.
  EXPECT_FALSE(decode_member_list(""));
  // A count of 5 with too little data after it fails, while a lone zero count gives an empty list.
  EXPECT_FALSE(decode_member_list("\x05\x00\x01"));
  EXPECT_EQ(decode_member_list(std::string(1, '\0')), std::vector<uint64_t>{});
  // String tables.
  EXPECT_FALSE(read_string_table("", 0));
  // A count of 2^32-1 names with one byte left fails, as does a start position past the end.
  EXPECT_FALSE(read_string_table(std::string("\xFF\xFF\xFF\xFF\x00", 5), 0));
  EXPECT_FALSE(read_string_table(b.dict, b.dict.size() + 3));
}

// Nodes handed over one at a time, each from texts that are gone once it
// is added (runs of one collection, a spatial record, ids out of order),
// give the bytes build() gives over the whole list; a node count other
// than the one announced is refused.
TEST(TopologyBuilderTest, NodesAddedOneAtATimeGiveTheListsBytes) {
  std::vector<TopoNode> nodes;
  for (uint64_t i = 0; i < 40; ++i) {
    // 7919 is not a multiple of the prime 101, so the first 40 products are distinct mod 101 and
    // the ids arrive out of order. The first 25 nodes are in first and the rest in second.
    nodes.push_back(node(i * 7919 % 101, "slug/" + std::to_string(i), i < 25 ? "first" : "second"));
  }
  nodes[3].spatial = SpatialMeta{1, 2, 1, 2, 3, 4};
  // Node 30 leaves the run of second, putting a gap in that run.
  nodes[30].collection.clear();
  const std::vector<TopoEdge> edges = {{nodes[0].id, nodes[5].id, "t", std::nullopt},
                                       {nodes[5].id, nodes[0].id, "u", "{\"w\":1}"}};
  const TopologyBlob want = must_build(nodes, edges);
  // ResolvedEdges hold index-space endpoints, type ids and meta ids, matching what build() derives
  // from the id edges. Here t and u are types 0 and 1, and the only metadata is meta 0.
  ResolvedEdges resolved;
  resolved.edges = {{0, 5, 0, -1}, {5, 0, 1, 0}};
  resolved.type_names = {"t", "u"};
  resolved.metas = {"{\"w\":1}"};

  TopologyBuilder builder(nodes.size());
  for (const TopoNode& n : nodes) {
    // Copies that die after the add.
    auto slug = std::make_unique<std::string>(n.slug);
    auto coll = std::make_unique<std::string>(n.collection);
    std::optional<SpatialMeta> spatial = n.spatial;
    ASSERT_TRUE(builder
                    .add({n.id, *slug, *coll, n.payload_offset, n.payload_len,
                          spatial ? &*spatial : nullptr})
                    .ok());
    // Overwriting the texts after add, with the bytes still matching later, shows the builder
    // keeps what it needs from them.
    std::fill(slug->begin(), slug->end(), '#');
    std::fill(coll->begin(), coll->end(), '#');
  }
  auto got = builder.finish(resolved);
  ASSERT_TRUE(got.ok()) << got.error().text;
  // All nine sections must match byte for byte.
  for (size_t i = 0; i < 9; ++i) {
    EXPECT_EQ(hex(*got->sections()[i].second), hex(*want.sections()[i].second))
        << got->sections()[i].first;
  }

  // Adding fewer nodes than announced fails at finish, and adding more fails at the extra add.
  TopologyBuilder short_of_one(2);
  ASSERT_TRUE(short_of_one.add({1, "a", "", 0, 0, nullptr}).ok());
  EXPECT_FALSE(short_of_one.finish({}).ok());
  TopologyBuilder one(1);
  ASSERT_TRUE(one.add({1, "a", "", 0, 0, nullptr}).ok());
  EXPECT_FALSE(one.add({2, "b", "", 0, 0, nullptr}).ok());
}

// ---- sections streamed to a sink --------------------------------------------------

namespace {

// Keeps what a builder streams, checking the order of calls: sections begun
// in file order, each ended before the next, bytes only inside a section.
// Refuses its `fail_at`-th call (begin, append or end; 0: none).
struct RecordingSink : SectionSink {
  // One string per section begun, in begin order.
  std::vector<std::string> sections;
  std::vector<size_t> largest_append;  // per section
  bool open = false;
  // A note for each out-of-order call; it stays empty when the builder behaves.
  std::string misuse;
  size_t calls = 0;
  // The 1-based index of the call to refuse. 0 never matches, because calls is at least 1 when
  // compared.
  size_t fail_at = 0;

  // calls also counts the refused call, so after a refusal it equals fail_at.
  Status refuse_now() { return ++calls == fail_at ? Error::io("sink refused") : Status{}; }
  Status begin(size_t k) override {
    TV_TRY(refuse_now());
    // Sections must begin in order 0 to 8 with none open. A misuse is noted, but the call still
    // records so the later checks can run.
    if (open || k != sections.size()) misuse += "begin " + std::to_string(k) + "; ";
    sections.emplace_back();
    largest_append.push_back(0);
    open = true;
    return {};
  }
  Status append(std::string_view bytes) override {
    TV_TRY(refuse_now());
    if (!open) {
      misuse += "append outside a section; ";
      return {};
    }
    sections.back() += bytes;
    largest_append.back() = std::max(largest_append.back(), bytes.size());
    return {};
  }
  Status end() override {
    TV_TRY(refuse_now());
    if (!open) misuse += "end outside a section; ";
    open = false;
    return {};
  }
};

struct StreamGraph {
  std::vector<TopoNode> nodes;
  ResolvedEdges edges;
};

// n nodes (ids ascending or scrambled, runs of collections, some spatial
// records) and edges at random between them, one node linked to all.
StreamGraph stream_graph(uint64_t n, bool scrambled, size_t random_edges, bool hub) {
  StreamGraph g;
  // Seeding from n and the edge count makes each case reproducible.
  std::mt19937_64 rng(n * 31 + random_edges);
  for (uint64_t i = 0; i < n; ++i) {
    // Scrambled ids fall in 1..3n+1 in multiplicative order; otherwise the ids 1, 6, 11, ...
    // ascend.
    const uint64_t id = scrambled ? (i * 7919 + 13) % (n * 3 + 1) + 1 : 5 * i + 1;
    // In each block of 1000 indexes, the first 600 are in a and the rest in b, except every
    // seventh index, which has no collection.
    g.nodes.push_back(node(id, "s/" + std::to_string(i), i % 1000 < 600 ? "a" : i % 7 ? "b" : ""));
    // Spatial records go on indexes 5, 102, 199 and so on.
    if (i % 97 == 5) g.nodes.back().spatial = SpatialMeta{1, 2, 1, 2, double(i), 4};
  }
  // With no nodes there are no types or edges; rng() % n would divide by zero.
  if (n == 0) return g;
  g.edges.type_names = {"t", "u", "v"};
  for (size_t k = 0; k < random_edges; ++k) {
    int32_t meta = -1;
    // Every third edge, starting at k = 0, carries a new meta whose id is its position in metas.
    if (k % 3 == 0) {
      meta = int32_t(g.edges.metas.size());
      g.edges.metas.push_back("{\"k\":" + std::to_string(k) + "}");
    }
    g.edges.edges.push_back({rng() % n, rng() % n, uint32_t(k % 3), meta});
  }
  if (hub) {
    // The hub adds an edge of type 1 from node 0 to every node, in descending index order. Its
    // block is large and its input order is the reverse of the sorted one.
    for (uint64_t i = 0; i < n; ++i) g.edges.edges.push_back({0, n - 1 - i, 1, -1});
  }
  return g;
}

// The spatial pointer points into nodes, so nodes must outlive the refs and must not be resized
// while they are used.
std::vector<TopoNodeRef> refs_of(const std::vector<TopoNode>& nodes) {
  std::vector<TopoNodeRef> refs;
  for (const TopoNode& n : nodes) {
    refs.push_back({n.id, n.slug, n.collection, n.payload_offset, n.payload_len,
                    n.spatial ? &*n.spatial : nullptr});
  }
  return refs;
}

}  // namespace

// Every section a sink is given holds the bytes of the built section, at
// sizes on both sides of the streaming buffer's bounds (nodes.bin, idx.bin
// and the adjacency offsets each cross it at other node counts), with ids
// in and out of order, blocks larger than the buffer and neighbour gaps
// needing every code width; the large sections come in pieces no larger
// than the buffer and a record.
TEST(TopologyStreamTest, SinkGetsTheBuiltSectionsInPieces) {
  // The builder's streaming buffer size.
  constexpr size_t kBuf = TopologyBuilder::kStreamBytes;
  struct Case {
    uint64_t n;
    bool scrambled;
    size_t random_edges;
    bool hub;
  };
  // The divisors and head sizes in these counts put nodes.bin, idx.bin and the adjacency offset
  // table just at or just past kBuf. The last case is large, with scrambled ids and a hub.
  const Case cases[] = {
      {0, false, 0, false},     {1, false, 0, false},        {1, false, 3, false},
      {(kBuf - 24) / 32, false, 0, false},                   {(kBuf - 24) / 32 + 1, false, 50, false},
      {(kBuf - 24) / 16 + 1, true, 500, false},              {(kBuf - 40) / 8 + 1, false, 0, true},
      {70000, true, 20000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("n=" + std::to_string(c.n) + (c.scrambled ? " scrambled" : "") +
                 " edges=" + std::to_string(c.random_edges) + (c.hub ? " hub" : ""));
    const StreamGraph g = stream_graph(c.n, c.scrambled, c.random_edges, c.hub);
    const std::vector<TopoNodeRef> refs = refs_of(g.nodes);
    // The reference result is build() over the same refs and resolved edges.
    auto want = build(std::span<const TopoNodeRef>(refs), g.edges);
    ASSERT_TRUE(want.ok()) << want.error().text;

    RecordingSink sink;
    // Given a sink, the builder streams each section to it.
    TopologyBuilder builder(c.n, &sink);
    for (const TopoNodeRef& r : refs) ASSERT_TRUE(builder.add(r).ok());
    auto got = builder.finish(g.edges);
    ASSERT_TRUE(got.ok()) << got.error().text;
    EXPECT_EQ(sink.misuse, "");
    EXPECT_FALSE(sink.open);
    ASSERT_EQ(sink.sections.size(), 9u);
    for (size_t k = 0; k < 9; ++k) {
      const std::string& built = *want->sections()[k].second;
      EXPECT_EQ(sink.sections[k].size(), built.size()) << kSectionFiles[k];
      EXPECT_TRUE(sink.sections[k] == built) << kSectionFiles[k];
      // Streamed sections are not also kept in the returned blob.
      EXPECT_TRUE(got->sections()[k].second->empty()) << kSectionFiles[k];
    }
    // nodes.bin and idx.bin are never staged whole.
    EXPECT_LE(sink.largest_append[0], kBuf + kNodeRecordSize);
    EXPECT_LE(sink.largest_append[3], kBuf + 16);
  }
}

// A sink's refusal stops the builder where it comes, from add or finish,
// and nothing more is asked of the sink.
TEST(TopologyStreamTest, SinkErrorStopsTheBuilder) {
  const StreamGraph g = stream_graph(5000, false, 100, false);
  const std::vector<TopoNodeRef> refs = refs_of(g.nodes);
  RecordingSink counting;
  {
    // A first run with a sink that never refuses counts every call.
    TopologyBuilder builder(refs.size(), &counting);
    for (const TopoNodeRef& r : refs) ASSERT_TRUE(builder.add(r).ok());
    ASSERT_TRUE(builder.finish(g.edges).ok());
  }
  const size_t all = counting.calls;
  // The run must make more calls than one begin, one append and one end for each of the nine
  // sections.
  ASSERT_GT(all, 27u);
  // Refuse at the first, second and third call, the middle one, the one before last, and the last.
  for (size_t fail_at : {size_t(1), size_t(2), size_t(3), all / 2, all - 1, all}) {
    SCOPED_TRACE(fail_at);
    RecordingSink sink;
    sink.fail_at = fail_at;
    TopologyBuilder builder(refs.size(), &sink);
    Status st;
    // A refusal may surface from add, since sections can be streamed while nodes are added, or
    // else from finish.
    for (const TopoNodeRef& r : refs) {
      st = builder.add(r);
      if (!st.ok()) break;
    }
    if (st.ok()) {
      auto done = builder.finish(g.edges);
      ASSERT_FALSE(done.ok());
      st = done.error();
    }
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text, "sink refused");
    // The call count stopping exactly at fail_at is what shows the sink was asked for nothing
    // after refusing.
    EXPECT_EQ(sink.calls, fail_at);
  }
}
