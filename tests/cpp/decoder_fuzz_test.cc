// Bounded fuzz loop over every decoder of the binary codec, the field table,
// the topology files, the GIN record, the HNSW graph's JSON form, the term
// dictionary image, the search index record, the snapshot body, the vector
// records, the saved GIN and search index images and the remote manifest:
// each valid seed input is cut at every length and hit with random bit flips
// (fixed seed), and the decoders must answer none / an empty list / an error
// text without faulting. The sanitizer pass of scripts/test.sh
// (TOLVANE_TEST_SANITIZE=1) runs it under ASan and UBSan, which catch the
// out-of-bounds reads and overflows a plain build would miss.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "decoder_exercise.h"
#include "util/crc32c.h"
#include "util/json.h"

using namespace tolvane;
using namespace tolvane::fuzzing;

namespace {

// Fixed seed, so each run draws the same mutations. Each test adds its own offset, so the tests
// take different streams, and a failing input comes back when that test is run again.
constexpr uint64_t kSeed = 0x7f4a7c159e3779b9ull;
// Flipped copies made per non-empty seed, on top of the prefix pass. A 50-byte seed gives 51
// prefixes plus 2000 flipped copies.
constexpr int kFlipRounds = 2000;

// Calls f on every prefix of `in`, then on kFlipRounds copies with 1 to 4
// random bits flipped, some of them also cut at a random length.
template <typename F>
void mutate(std::string_view in, std::mt19937_64& rng, F&& f) {
  // Lengths run from 0 to in.size() inclusive, so both the empty input and the intact seed are
  // passed to f. A 3-byte seed gives 4 calls here.
  for (size_t len = 0; len <= in.size(); ++len) f(std::string(in.substr(0, len)));
  // An empty seed stops after its one empty prefix, because s.size() would be zero below and rng()
  // % 0 is undefined.
  if (in.empty()) return;
  for (int r = 0; r < kFlipRounds; ++r) {
    std::string s(in);
    int flips = 1 + int(rng() % 4);
    // Each flip picks a byte at random and xors one of its 8 bits. Two flips can hit the same bit
    // and cancel, so a copy may equal the seed.
    for (int k = 0; k < flips; ++k) s[rng() % s.size()] ^= char(1u << (rng() % 8));
    // One copy in four is also cut to a length from 0 to s.size() inclusive, so a cut can still
    // leave it whole.
    if (rng() % 4 == 0) s.resize(rng() % (s.size() + 1));
    f(s);
  }
}

// Seeds span nested objects and arrays, the uint64 maximum and the int64 minimum, a huge double,
// non-ASCII keys and strings, empty containers and scalar top-level values.
std::vector<Json> seed_values() {
  std::vector<Json> out;
  for (const char* text : {
           R"({"a":1,"b":[true,null]})",
           R"({"name":"Zoë","tags":["x","y",""],"geo":{"type":"Point","coordinates":[1.5,-2.25]},"c":-7})",
           R"([0,18446744073709551615,-9223372036854775808,1e300,"中文",{"a":{"b":{"c":[]}}}])",
           R"({"é":{"é":{"é":{"é":null}}},"a":[[[[[1]]]]],"b":false})",
           R"("plain string")",
           "3.25",
           "{}",
       }) {
    // Each literal must parse, since the result is dereferenced without a check.
    out.push_back(*Json::parse(text));
  }
  // A long compressible string (tag 11 when compress_strings is on).
  out.push_back(Json::object({{"a", Json(std::string(200, 'r'))}, {"b", Json(1)}}));
  return out;
}

// Builds nine nodes, a mix of empty and named collections, one non-ASCII slug, spatial data on odd
// ids, three edges per node and one extra edge.
topology::TopologyBlob seed_topology() {
  using namespace topology;
  std::vector<TopoNode> nodes;
  for (uint64_t i = 0; i < 9; ++i) {
    TopoNode n;
    // The unsigned multiply wraps modulo 2^64 before the modulus is taken. For i = 0 the id is 0.
    n.id = i * 0x9E3779B97F4A7C15ull % 1000003 + i;
    n.slug = "node-" + std::to_string(i) + (i == 4 ? "-ü" : "");
    n.collection = i % 3 == 0 ? "" : (i % 3 == 1 ? "people" : "places");
    n.payload_offset = i * 100;
    n.payload_len = uint32_t(50 + i);
    if (i % 2) n.spatial = SpatialMeta{double(i), double(-i), 0, 0, 1, 1};
    nodes.push_back(n);
  }
  // Nodes reach build in ascending id order.
  std::sort(nodes.begin(), nodes.end(), [](auto& a, auto& b) { return a.id < b.id; });
  std::vector<TopoEdge> edges;
  // Node i links to the nodes at positions (i+1)%9, (i+4)%9 and (i*7+300)%9: for i = 0 that is 1,
  // 4 and 3, and for i = 1 it is 2, 5 and 1, a self-edge. Odd targets get "knows", and targets
  // divisible by 3 get no metadata.
  for (size_t i = 0; i < nodes.size(); ++i)
    for (size_t j : {(i + 1) % 9, (i + 4) % 9, (i * 7 + 300) % 9})
      edges.push_back({nodes[i].id, nodes[j].id, j % 2 ? "knows" : "likes",
                       j % 3 ? std::optional<std::string>("{\"w\":" + std::to_string(j) + "}")
                             : std::nullopt});
  // Its target 12345 is written directly rather than taken from the nodes list.
  edges.push_back({nodes[0].id, 12345, "ghost", "{}"});
  // build must succeed, since its result is dereferenced unchecked.
  return *build(nodes, edges);
}

}  // namespace

TEST(DecoderFuzz, TvbinBodies) {
  std::mt19937_64 rng(kSeed);
  // Base table; each encoding below works on its own copy of it.
  FieldTable t = fuzz_table();
  size_t runs = 0;
  for (const Json& v : seed_values()) {
    for (bool compress : {false, true}) {
      // A fresh copy per encoding, and that same copy decodes every mutant of the body it
      // produced.
      FieldTable tt = t;
      std::string body;
      tvbin::enc_value(v, tt, compress, body);
      mutate(body, rng, [&](const std::string& s) {
        // Counts every decoded input, so the final check proves mutate actually called back.
        ++runs;
        std::string e = exercise_tvbin_body(s, tt);
        ASSERT_TRUE(e.empty()) << e;
      });
    }
  }
  // Eight seeds times two modes times at least 2000 flipped copies gives far more than 1000.
  EXPECT_GT(runs, 1000u);
}

TEST(DecoderFuzz, TvbinRecordsAndFieldReads) {
  std::mt19937_64 rng(kSeed + 1);
  for (const Json& v : seed_values()) {
    FieldTable t = fuzz_table();
    // Compression is chosen per value from rng, so the choice stays the same from run to run.
    std::string rec = tvbin::encode(v, t, rng() % 2 == 0);
    mutate(rec, rng, [&](const std::string& s) {
      // As damaged (CRC mostly wrong) and with the CRC made to match, so the
      // walk itself meets the damage.
      std::string e = exercise_tvbin_record(s, t);
      ASSERT_TRUE(e.empty()) << e;
      e = exercise_tvbin_record(with_crc(s), t);
      ASSERT_TRUE(e.empty()) << e;
    });
  }
}

// Three tables: an empty one, fuzz_table(), and 40 names in which every fifth (i = 0, 5, ..., 35)
// carries a non-ASCII suffix.
TEST(DecoderFuzz, FieldTableFrames) {
  std::mt19937_64 rng(kSeed + 2);
  FieldTable big;
  for (int i = 0; i < 40; ++i) big.intern("field_" + std::to_string(i * 37) + (i % 5 ? "" : "_ß"));
  for (const FieldTable& t : {FieldTable{}, fuzz_table(), big}) {
    mutate(t.to_frame(), rng, [&](const std::string& s) {
      std::string e = exercise_field_table(s);
      ASSERT_TRUE(e.empty()) << e;
      // Frames longer than 9 bytes are tried a second time with the checksum rewritten. The crc32
      // of everything from offset 9 on is stored little-endian in bytes 5 to 8 (byte 5 gets c &
      // 0xff, byte 8 gets c >> 24), so decoding goes past the check into the damaged content.
      if (s.size() > 9) {
        std::string f = s;
        uint32_t c = crc32(std::string_view(f).substr(9));
        for (int i = 0; i < 4; ++i) f[5 + i] = char((c >> (8 * i)) & 0xff);
        e = exercise_field_table(f);
        ASSERT_TRUE(e.empty()) << e;
      }
    });
  }
}

// Damages one of the nine sections at a time while the other eight stay as built, for both a full
// blob and an empty one.
TEST(DecoderFuzz, TopologySections) {
  std::mt19937_64 rng(kSeed + 3);
  const topology::TopologyBlob good = seed_topology();
  // The intact blob must pass first, so any later failure belongs to the mutation.
  ASSERT_TRUE(exercise_topology(good).empty());
  const topology::TopologyBlob empty = *topology::build(std::vector<TopoNode>{}, {});
  for (const auto* base : {&good, &empty}) {
    for (int s = 0; s < 9; ++s) {
      topology::TopologyBlob b = *base;
      // Rebuilt for each copy b so the pointers aim at b's members; index s picks the one the
      // callback overwrites.
      std::string* secs[9] = {&b.nodes, &b.adj_fwd, &b.adj_rev, &b.idx,        &b.slugs,
                              &b.dict,  &b.spatial, &b.edgemeta, &b.collections};
      // Copied first because the callback assigns to *secs[s]; a view into that same string would
      // change while mutate still reads from it.
      const std::string original = *secs[s];
      mutate(original, rng, [&](const std::string& m) {
        *secs[s] = m;
        std::string e = exercise_topology(b);
        ASSERT_TRUE(e.empty()) << "section " << s << ": " << e;
      });
    }
  }
}

// All six seeds, three GIN records and three portable bitmaps, go through exercise_gin_record.
TEST(DecoderFuzz, GinRecordsAndBitmaps) {
  std::mt19937_64 rng(kSeed + 6);
  std::vector<std::string> seeds;
  // Small records: an empty index, a few texts, repeated and unordered ids.
  for (const auto& docs : std::vector<std::vector<std::pair<uint64_t, std::string>>>{
           {},
           {{1, "abc"}, {2, "Zoë écrit"}, {9, "ab"}},
           {{70, "hello world"}, {3, "yellow"}, {70, "again"}, {5, "ΟΔΟΣΑ"}},
       }) {
    std::string rec;
    EXPECT_TRUE(GINIndex::build(docs, "title").write_binary(rec));
    seeds.push_back(rec);
  }
  // One bitmap of each container kind: array, run, bitset.
  for (int kind = 0; kind < 3; ++kind) {
    RoaringBitmap b;
    // Kind 0 adds 40 spread values (0, 8, 16, 21, ...), kind 1 adds the consecutive run 100 to
    // 139, and kind 2 adds 6000 spread values below 42000.
    for (uint32_t i = 0; i < (kind == 2 ? 6000u : 40u); ++i) b.add(kind == 1 ? 100 + i : i * 7 + (i % 3));
    // 70000 is above 65535, so each bitmap also gets a second container holding one value.
    b.add(70000);
    b.optimize();
    std::string bytes;
    b.write_portable(bytes);
    seeds.push_back(bytes);
  }
  for (const auto& s : seeds) {
    ASSERT_TRUE(exercise_gin_record(s).empty());
    mutate(s, rng, [&](const std::string& m) {
      std::string e = exercise_gin_record(m);
      ASSERT_TRUE(e.empty()) << e;
    });
  }
}

// Seeds: an object form, an array form, an object with unknown keys and a null entry point, and a
// built graph after removals.
TEST(DecoderFuzz, HnswGraphJson) {
  std::mt19937_64 rng(kSeed + 7);
  std::vector<std::string> seeds = {
      R"({"m":16,"m_max0":32,"level_mult":0.36067376022224085,"nodes":{"7":[[9]],"9":[[7],[]]},"entry_point":[9,1]})",
      R"([2,4,1.4426950408889634,{"1":[[2,3],[2]],"2":[[1],[1]],"3":[[1,2,4,5]]},[1,1]])",
      R"({"nodes":{},"m":16,"x":[{"y":"\"]"}],"m_max0":32,"level_mult":0.36067376022224085,"entry_point":null})",
  };
  // A built graph with removals: lists that name ids no longer in it.
  MapVectorSource src;
  // 40 three-dimensional vectors at ids 0, 3, ..., 117. Since i % 5 and i % 7 repeat every 35, ids
  // 0 and 105 hold equal vectors.
  for (uint64_t i = 0; i < 40; ++i) src.map()[i * 3] = {float(i % 5), float(i % 7) - 3.0f, 1.0f};
  HnswGraph g = HnswGraph::build(src, 2, 16);
  // Removes ids 0, 18, 36, 54, 72, 90 and 108, seven nodes.
  for (uint64_t i = 0; i < 40; i += 6) g.remove(i * 3);
  seeds.push_back(hnsw_to_json(g));
  size_t read = 0;
  for (const auto& s : seeds) {
    // Each seed must load and pass the exercise before it is mutated.
    ASSERT_TRUE(hnsw_from_json(s).ok()) << s;
    ASSERT_TRUE(exercise_hnsw_json(s).empty());
    mutate(s, rng, [&](const std::string& m) {
      // ok() adds 0 or 1. The final check shows the reader accepts some altered input rather than
      // rejecting all of it.
      read += hnsw_from_json(m).ok();
      std::string e = exercise_hnsw_json(m);
      ASSERT_TRUE(e.empty()) << e << ": " << m;
    });
  }
  // Some damaged inputs still read (a digit changed in a list, say).
  EXPECT_GT(read, 0u);
}

TEST(DecoderFuzz, TermDictionaryImages) {
  std::mt19937_64 rng(kSeed + 8);
  std::vector<std::vector<std::pair<std::string, uint64_t>>> dicts = {
      {},
      {{"abc", 0}},
      {{"", 3}, {"a", 1}, {"ab", 9}, {"ac", 4}, {"b", 0}, {"te", 70000}, {"ten", 2}, {"\xc3\xa9", ~0ull}},
  };
  // Words over a few letters with growing offsets, and two wide nodes (one
  // with the byte index, one of 256 transitions with the count byte).
  std::vector<std::string> words;
  for (int i = 0; i < 60; ++i) {
    std::string w;
    // Each word is 1 to 6 characters drawn from seven bytes, including uppercase Z and the high
    // byte \x80; the % 7 never reaches the literal's terminating NUL.
    for (int k = 0, n = 1 + int(rng() % 6); k < n; ++k) w.push_back("etaonZ\x80"[rng() % 7]);
    words.push_back(w);
  }
  std::sort(words.begin(), words.end());
  // Sorting and dedup make the keys ascending and distinct. Offsets then grow with position, so
  // the third word gets 74.
  words.erase(std::unique(words.begin(), words.end()), words.end());
  dicts.emplace_back();
  for (size_t i = 0; i < words.size(); ++i) dicts.back().emplace_back(words[i], i * 37);
  dicts.emplace_back();
  // The keys "m0" to "mW" give the node after "m" 40 transitions. Values repeat as 0, 1, 2.
  for (int i = 0; i < 40; ++i) dicts.back().emplace_back(std::string("m") + char('0' + i), i % 3);
  dicts.emplace_back();
  // 256 one-byte keys, 0 to 255, ascending because std::string compares chars as unsigned.
  for (int i = 0; i < 256; ++i) dicts.back().emplace_back(std::string(1, char(i)), i);
  // Overwrites the last four bytes with the masked crc32c of all bytes before them, little-endian.
  // Inputs shorter than four bytes come back unchanged.
  auto with_fst_crc = [](std::string s) {
    if (s.size() >= 4) {
      uint32_t c = crc32c_mask(crc32c(std::string_view(s).substr(0, s.size() - 4)));
      for (int i = 0; i < 4; ++i) s[s.size() - 4 + i] = char((c >> (8 * i)) & 0xff);
    }
    return s;
  };
  for (const auto& d : dicts) {
    FstBuilder b;
    // Lookups cover every key plus "" and "zz". After sort and dedup, "" appears once even where
    // it is itself a key.
    std::vector<std::string> probes = {"", "zz"};
    for (const auto& [k, v] : d) {
      ASSERT_TRUE(b.insert(k, v).ok());
      probes.push_back(k);
    }
    std::sort(probes.begin(), probes.end());
    probes.erase(std::unique(probes.begin(), probes.end()), probes.end());
    const std::string v3 = b.finish();
    // A round trip of the intact image, before any damage.
    for (const auto& [k, v] : d) ASSERT_EQ(fst_get(v3, k), v);
    std::vector<std::string> seeds = {v3};
    for (uint64_t version : {1, 2}) {  // older images: no checksum
      std::string old = v3.substr(0, v3.size() - 4);
      // Besides dropping the four checksum bytes, byte 0 is overwritten with 1 or 2.
      old[0] = char(version);
      seeds.push_back(old);
    }
    for (const auto& s : seeds) {
      ASSERT_TRUE(exercise_fst(s, probes).empty());
      mutate(s, rng, [&](const std::string& m) {
        std::string e = exercise_fst(m, probes);
        ASSERT_TRUE(e.empty()) << e;
        // With the checksum made to match, decoding reaches the damage. For version 1 and 2
        // mutants this overwrites their last four content bytes instead.
        e = exercise_fst(with_fst_crc(m), probes);
        ASSERT_TRUE(e.empty()) << e;
      });
    }
  }
}

TEST(DecoderFuzz, SearchIndexRecords) {
  std::mt19937_64 rng(kSeed + 9);
  struct Index {
    std::vector<std::string> fields;
    std::vector<std::vector<std::string>> texts;
  };
  std::string long_text;
  // Twenty words: "beta" at i = 0, 3, ..., 18 (seven times) and "alpha" the other 13 times.
  for (int i = 0; i < 20; ++i) long_text += (i % 3 ? "alpha " : "beta ");
  const std::vector<Index> indexes = {
      {{"title", "body"}, {}},
      {{"title", "body"}, {{"Quick brown fox", "The lazy dog"}, {"", "brown éléphant"}, {"ΟΔΟΣ 中文字", "123"}}},
      {{"t"}, {{long_text}, {"alpha"}, {"gamma beta"}}},
  };
  size_t read = 0;
  for (const auto& ix : indexes) {
    std::vector<SearchIndex::Doc> docs;
    for (size_t d = 0; d < ix.texts.size(); ++d) {
      SearchIndex::Doc doc;
      // Documents get ids 10, 11 and 12.
      doc.id = 10 + d;
      for (const auto& t : ix.texts[d]) doc.texts.push_back(t);
      docs.push_back(doc);
    }
    std::string rec;
    // Each index must build and write, and its intact record must pass before mutation.
    ASSERT_TRUE(SearchIndex::build(ix.fields, docs).write_binary(rec).ok());
    ASSERT_TRUE(exercise_search_record(rec).empty());
    mutate(rec, rng, [&](const std::string& m) {
      std::string_view in = m;
      read += SearchIndex::read_binary(in).ok();
      std::string e = exercise_search_record(m);
      ASSERT_TRUE(e.empty()) << e;
    });
  }
  // Some damaged records still read (an id or a count changed, say).
  EXPECT_GT(read, 0u);
}

TEST(DecoderFuzz, SnapshotBodies) {
  std::mt19937_64 rng(kSeed + 10);
  MapVectorSource src;
  // Six two-dimensional vectors at ids 2, 11, 20, 29, 38 and 47.
  for (uint64_t i = 0; i < 6; ++i) src.map()[i * 9 + 2] = {float(i % 3), 0.5f - float(i)};
  const HnswGraph g = HnswGraph::build(src, 2, 8);
  Snapshot s;
  s.is_disk_backed = true;
  SnapNode a;
  a.slug = "p/a";
  a.payload = *Json::parse(R"({"n":"Zoë","v":[1.5,-2,18446744073709551615],"o":{"k":null}})");
  a.collection = "p";
  a.spatial_meta = SpatialMeta{1.5, -2.25, 1, -3, 2, -1};
  SnapNode b;
  b.slug = "p/b";
  // Node b has no payload and the largest offset and length its fields hold.
  b.payload_offset = 18446744073709551615ull;
  b.payload_len = 4294967295u;
  s.nodes = {a, b};
  s.edges = {{"p/a", "p/b", "knows", *Json::parse(R"({"w":0.25})")}, {"p/b", "p/a", "tag", Json("raw")},
             {"p/b", "p/b", "self", std::nullopt}};
  s.schemas = std::vector<TableSchema>{TableSchema{}};
  // The values include negative zero and 3.4028235e38, the largest finite float.
  s.vectors = std::vector<SnapVector>{{"p/a", "v", {0.1f, -0.0f, 7.038531e-26f, 3.4028235e38f}}};
  SnapHnsw h;
  h.field = "v";
  h.version = 1;
  // Points at g, which lives to the end of the test, past the write below.
  h.graph = &g;
  s.hnsw_indexes = std::vector<SnapHnsw>{h};
  SnapBtree bt;
  bt.collection_hash = 18446744073709551615ull;
  bt.field = "age";
  // Keys cover null, a number with two ids and a string with an empty id list.
  bt.entries = {{Json(), {1}}, {Json(30), {2, 3}}, {Json("x"), {}}};
  s.btree_indexes = std::vector<SnapBtree>{bt};
  s.file_sizes = std::vector<std::pair<std::string, uint64_t>>{{"payloads.bin", 123}};
  std::vector<std::string> seeds = {
      *write_snapshot_body(s),
      *write_snapshot_body(Snapshot{}),
      R"({"gin_indexes":{"t":[1]},"x":[{"y":"\"]"}],"version":2,"edges":[],"nodes":[{"slug":"a","payload":null}],"vectors":null})",
  };
  size_t read = 0;
  for (const auto& seed : seeds) {
    // Each seed, the hand-written one with its unknown keys included, must read before it is
    // mutated.
    ASSERT_TRUE(read_snapshot_body(seed).ok()) << seed;
    mutate(seed, rng, [&](const std::string& m) {
      read += read_snapshot_body(m).ok();
      std::string e = exercise_snapshot_body(m);
      ASSERT_TRUE(e.empty()) << e << ": " << m;
    });
  }
  // Some damaged bodies still read (a digit changed, say).
  EXPECT_GT(read, 0u);
}

TEST(DecoderFuzz, IndexImages) {
  std::mt19937_64 rng(kSeed + 11);
  auto u32le = [](uint32_t v) {
    std::string s;
    for (int i = 0; i < 4; ++i) s.push_back(char((v >> (8 * i)) & 0xFF));
    return s;
  };
  // The count 3 matches the three records appended right after it.
  std::string gin = std::string(kGinImageMagic) + u32le(3);
  for (const auto& [name, docs] : std::vector<std::pair<std::string, std::vector<std::pair<uint64_t, std::string>>>>{
           {"title", {{1, "abc"}, {2, "Zoë écrit"}}}, {"body", {}}, {"title", {{7, "hello world"}}}}) {
    ASSERT_TRUE(GINIndex::build(docs, name).write_binary(gin).ok());
  }
  std::string search = std::string(kSearchImageMagic) + u32le(2);
  for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{
           {"docs", "Quick brown fox"}, {"", "ΟΔΟΣ 中文字 alpha"}}) {
    SearchIndex::Doc doc;
    doc.id = 5;
    doc.texts = {text};
    // Each search record is preceded by a one-byte name length, a zero byte and the name bytes;
    // the names here are 4 and 0 bytes long.
    search.push_back(char(name.size()));
    search.push_back('\0');
    search.append(name);
    ASSERT_TRUE(SearchIndex::build({"t"}, std::vector<SearchIndex::Doc>{doc}).write_binary(search).ok());
  }
  // The last two seeds are images that declare zero records.
  const std::vector<std::string> seeds = {gin, search, std::string(kGinImageMagic) + u32le(0),
                                          std::string(kSearchImageMagic) + u32le(0)};
  size_t read = 0;
  for (const auto& seed : seeds) {
    // Each seed must be accepted by at least one of the two readers. Mutants go to both, and each
    // acceptance adds one to read.
    ASSERT_TRUE(read_gin_image(seed).ok() || read_search_image(seed).ok());
    mutate(seed, rng, [&](const std::string& m) {
      read += read_gin_image(m).ok() + read_search_image(m).ok();
      std::string e = exercise_index_images(m);
      ASSERT_TRUE(e.empty()) << e;
    });
  }
  // Some damaged images still read (an id changed, bytes cut after the last record).
  EXPECT_GT(read, 0u);
}

TEST(DecoderFuzz, Manifests) {
  std::mt19937_64 rng(kSeed + 31);
  Manifest m;
  m.version = 1;
  // generation is set to the uint64 maximum.
  m.generation = 18446744073709551615ull;
  m.created_unix = 1700000000;
  // One segment has zero size and checksum. The %-escapes are ordinary name text.
  m.segments = {{"snapshot.json", 812, 0xdeadbeef}, {"payloads.bin", 65537, 7}, {"vectors_%C3%A9.bin", 0, 0}};
  const std::vector<std::string> seeds = {
      write_manifest(m),
      write_manifest(Manifest{}),
      R"({"created_unix":1,"x":[{"name":"\"]"}],"segments":[{"crc32":1,"size":2,"name":"a\u00e9"}],"generation":0,"version":4294967295})",
  };
  size_t read = 0;
  for (const auto& seed : seeds) {
    // Each seed, the hand-written one included, must read before it is mutated.
    ASSERT_TRUE(read_manifest(seed).ok()) << seed;
    mutate(seed, rng, [&](const std::string& in) {
      read += read_manifest(in).ok();
      std::string e = exercise_manifest(in);
      ASSERT_TRUE(e.empty()) << e << ": " << in;
    });
  }
  // Some damaged manifests still read (a digit changed, say).
  EXPECT_GT(read, 0u);
}

TEST(DecoderFuzz, RandomBytesEverywhere) {
  std::mt19937_64 rng(kSeed + 4);
  for (int r = 0; r < 20000; ++r) {
    // Lengths run from 0 to 63, so empty input is included.
    std::string s(rng() % 64, '\0');
    // These draws happen on every round, even when the loop below replaces the bytes.
    for (auto& c : s) c = char(rng());
    // Bias some inputs towards plausible tags and small numbers.
    if (r % 3 == 0)
      for (auto& c : s) c = char(rng() % 12);
    std::string e = exercise_all(s);
    ASSERT_TRUE(e.empty()) << e;
  }
}

TEST(DecoderFuzz, Utf8) {
  std::mt19937_64 rng(kSeed + 5);
  // Mixes valid text, including 2-, 3- and 4-byte characters, with short escaped byte sequences.
  const char* seeds[] = {"plain", "Zoë 中文 😀", "\xC3\x28", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82"};
  for (const char* s : seeds) {
    // The prefix pass cuts the multibyte characters of the second seed partway through.
    mutate(s, rng, [&](const std::string& m) {
      std::string e = exercise_utf8(m);
      ASSERT_TRUE(e.empty()) << e;
    });
  }
}
