// Directory databases opened from an image: the topology files and
// "snapshot.json" written from a live database, then reopened without its
// log, answer every question as before; damaged images refuse the open and
// stay as they were; files cut back to the image keep their sizes across
// reopens.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "core/core_db.h"
#include "core_access.h"
#include "edge_store_access.h"
#include "engine/index_images.h"
#include "engine/snapshot.h"
#include "engine/snapshot_header.h"
#include "storage/disk_stores.h"
#include "storage/vecfile.h"
#include "vector/hnsw_json.h"
#include "support/fault_env.h"
#include "files/database_files.h"
#include "files/open_image.h"
#include "files/snapshot_image.h"
#include "files/topology_image.h"

using namespace tolvane;
namespace fs = std::filesystem;

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

void write_file(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
}

// Every answer the database gives about its content, one sorted line each.
std::vector<std::string> answers(CoreDB& db) {
  std::vector<std::string> out;
  auto slug_of = [&](uint64_t id) {
    const NodeData* nd = db.node_data(id);
    return nd ? nd->slug : "#" + std::to_string(id);
  };
  for (uint64_t id : db.all_hashes()) {
    const NodeData* nd = db.node_data(id);
    auto doc = db.get_payload(id);
    out.push_back("doc " + nd->slug + " " + (doc ? doc->dump() : "<unreadable>"));
    if (nd->spatial) {
      out.push_back("spatial " + nd->slug + " " + std::to_string(nd->spatial->centroid_lat) + " " +
                    std::to_string(nd->spatial->bbox_max_lon));
    }
    for (const Edge& e : db.edge_store().forward(id)) {
      std::string line = "edge " + nd->slug + " -> " + slug_of(e.other) + " ";
      const std::string* type = db.edge_store().type_name(e.type_id);
      line += type ? *type : "<no name>";
      auto meta = db.edge_store().edge_meta(e);
      line += " meta=" + (meta ? meta->dump() : std::string("-"));
      for (const auto& [name, value] : db.edge_store().edge_cols(e)) {
        line += " " + name + "=" + value.dump();
      }
      out.push_back(line);
    }
    for (const char* field : {"emb", "alt"}) {
      const VectorStore* store = db.vector_store(field);
      if (!store) continue;
      if (auto v = store->get(id)) {
        std::string line = std::string("vec ") + field + " " + nd->slug;
        for (float x : *v) line += " " + std::to_string(x);
        out.push_back(line);
      }
    }
  }
  for (const auto& [hash, name] : db.collection_name_map()) {
    if (const IdList* members = db.collection_members(hash)) {
      for (uint64_t id : *members) out.push_back("member " + name + " " + slug_of(id));
    }
  }
  if (const BTreeIndex* idx = db.indexes().field_index(node_id_of("people"), "age")) {
    for (const auto& [key, ids] : idx->entries) {
      // A number key in canonical form (its own form follows the order of
      // insertion), each id with its number as stored.
      const bool number = key.kind == FieldKey::Kind::Number;
      std::vector<std::string> slugs;
      for (uint64_t id : ids) {
        slugs.push_back(slug_of(id) +
                        (number ? "=" + idx->stored_number(key, id).to_json().dump() : ""));
      }
      std::sort(slugs.begin(), slugs.end());
      const Json shown = number ? Json::object({{"Number", canonical_number(key.num().to_json())}})
                                : field_key_to_json(key);
      std::string line = "btree age " + shown.dump();
      for (const auto& s : slugs) line += " " + s;
      out.push_back(line);
    }
    std::vector<std::string> whole;
    for (uint64_t id : idx->whole_doubles) whole.push_back(slug_of(id));
    std::sort(whole.begin(), whole.end());
    std::string line = "btree age whole doubles";
    for (const auto& s : whole) line += " " + s;
    out.push_back(line);
  } else {
    out.push_back("btree age: none");
  }
  for (float q : {0.f, 0.35f, 0.9f}) {
    std::vector<float> query{q, 1 - q, q / 2, 0.25f};
    auto hits = db.indexes().hnsw_search(db, "emb", query, 5, 64);
    std::string line = "hnsw emb " + std::to_string(q);
    if (!hits) line += " none";
    for (uint64_t id : hits.value_or(std::vector<uint64_t>{})) line += " " + slug_of(id);
    out.push_back(line);
  }
  if (auto n = db.indexes().hnsw_size("emb")) out.push_back("hnsw size " + std::to_string(*n));
  if (auto gin = db.indexes().gin_ilike(db, "name", "%son 1%", false)) {
    std::vector<std::string> slugs;
    for (uint64_t id : *gin) slugs.push_back(slug_of(id));
    std::sort(slugs.begin(), slugs.end());
    std::string line = "gin";
    for (const auto& s : slugs) line += " " + s;
    out.push_back(line);
  }
  if (auto hits = db.indexes().bm25_scores("bio", "likes graphs")) {
    for (const auto& h : *hits) out.push_back("bm25 " + slug_of(h.id) + " " + std::to_string(h.score));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The lines only one side has ("-" before, "+" after); empty when equal.
std::string diff(const std::vector<std::string>& before, const std::vector<std::string>& after) {
  std::vector<std::string> gone, added;
  std::set_difference(before.begin(), before.end(), after.begin(), after.end(),
                      std::back_inserter(gone));
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                      std::back_inserter(added));
  std::string out;
  for (const auto& l : gone) out += "- " + l.substr(0, 200) + "\n";
  for (const auto& l : added) out += "+ " + l.substr(0, 200) + "\n";
  return out;
}

size_t count_prefix(const std::vector<std::string>& lines, std::string_view prefix) {
  return size_t(std::count_if(lines.begin(), lines.end(),
                              [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

// A few collections, a cycle, parallel edges, typed edge weights, edge
// metadata of every JSON kind, a document over 64 KiB, vectors in two
// fields, and a b-tree, HNSW, GIN and BM25 index.
void fill(CoreDB& db) {
  CoreDBTestAccess::set_clock_override_ms(db, 1700000000000);
  for (int i = 0; i < 40; ++i) {
    std::string doc = "{\"_collection\":\"people\",\"name\":\"person " + std::to_string(i) +
                      "\",\"age\":" + std::to_string(20 + i % 7) + ",\"bio\":\"" +
                      (i % 3 ? "likes graphs and maps" : "quiet") + "\"}";
    ASSERT_TRUE(db.put("p/" + std::to_string(i), doc).ok());
    const float x = float(i) / 40;
    ASSERT_TRUE(CoreDBTestAccess::put_vector(db, "p/" + std::to_string(i), "emb", {x, 1 - x, x / 2, 0.25f}).ok());
    if (i % 4 == 0) {
      ASSERT_TRUE(CoreDBTestAccess::put_vector(db, "p/" + std::to_string(i), "alt", {x, -x}).ok());
    }
  }
  for (int i = 0; i < 5; ++i) {
    std::string doc = "{\"_collection\":\"places\",\"name\":\"place " + std::to_string(i) +
                      "\",\"geometry\":{\"type\":\"Point\",\"coordinates\":[" +
                      std::to_string(10 + i) + "," + std::to_string(50 - i) + "]}}";
    ASSERT_TRUE(db.put("pl/" + std::to_string(i), doc).ok());
  }
  ASSERT_TRUE(db.put("loose", "{\"note\":\"no collection\",\"n\":18446744073709551615}").ok());
  ASSERT_TRUE(db.put("big", "{\"_collection\":\"places\",\"blob\":\"" + std::string(70000, 'x') +
                                "\"}")
                  .ok());
  // A replaced and a removed document leave dead records behind.
  ASSERT_TRUE(db.put("p/1", "{\"_collection\":\"people\",\"name\":\"person 1b\",\"age\":99}").ok());
  // Ages held as whole doubles, one beside integers of its value.
  ASSERT_TRUE(db.put("p/2", "{\"_collection\":\"people\",\"name\":\"person 2\",\"age\":21.0}").ok());
  ASSERT_TRUE(db.put("p/3", "{\"_collection\":\"people\",\"name\":\"person 3\",\"age\":99.0}").ok());
  ASSERT_TRUE(db.put("gone", "{\"_collection\":\"people\"}").ok());
  db.remove("gone");

  // A cycle, parallel edges, typed weights and every kind of metadata.
  ASSERT_TRUE(db.link("p/0", "p/1", "knows").ok());
  ASSERT_TRUE(db.link("p/1", "p/2", "knows").ok());
  ASSERT_TRUE(db.link("p/2", "p/0", "knows").ok());
  ASSERT_TRUE(db.link_meta("p/0", "p/1", "knows", "{\"w\":1.5,\"ok\":true,\"note\":\"x\",\"l\":[1,2]}").ok());
  ASSERT_TRUE(db.link_meta("p/0", "p/1", "knows", "{\"w\":-3}").ok());
  ASSERT_TRUE(db.link_meta("p/3", "pl/0", "visited", "[1,\"a\",null]").ok());
  ASSERT_TRUE(db.link_meta("p/3", "pl/1", "visited", "42").ok());
  ASSERT_TRUE(db.link_meta("p/3", "pl/2", "visited", "\"text\"").ok());
  ASSERT_TRUE(db.link_meta("p/3", "pl/3", "visited", "false").ok());
  ASSERT_TRUE(db.link_meta("p/3", "pl/4", "visited", "null").ok());
  ASSERT_TRUE(db.link_meta("p/4", "loose", "tagged", "{\"deep\":{\"a\":[{\"b\":1}]}}").ok());
  ASSERT_TRUE(db.link("p/5", "big", "owns").ok());

  db.apply_index("people", IndexMethod::Btree, std::vector<std::string>{"age"});
  db.apply_index("people", IndexMethod::Hnsw, std::vector<std::string>{"emb"});
  db.apply_index("people", IndexMethod::Gin, std::vector<std::string>{"name"});
  db.apply_index("people", IndexMethod::Bm25, std::vector<std::string>{"bio"});
}

class ImageOpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/image_open_test_XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const char* name) const { return dir_ + "/" + name; }

  std::unique_ptr<CoreDB> open(const std::string& dir) {
    auto db = files::open_directory(dir);
    EXPECT_TRUE(db.ok()) << (db.ok() ? "" : db.error().text);
    return db.ok() ? std::move(*db) : nullptr;
  }

  // The image of a live directory database, as a compaction leaves it:
  // topology files, a file-backed snapshot with the files' lengths, and
  // (once the database is closed) a log without frames.
  static void write_image(CoreDB& db, const std::string& dir) {
    ASSERT_TRUE(files::write_topology_files(db, dir).ok());
    std::vector<std::pair<std::string, uint64_t>> sizes;
    sizes.emplace_back("payloads.bin", CoreDBTestAccess::payloads(db).backend().end());
    for (auto& [field, store] : CoreDBTestAccess::vector_stores(db)) {
      auto* file = dynamic_cast<FileVectorStore*>(store.get());
      ASSERT_NE(file, nullptr);
      sizes.emplace_back(vector_file_name(field), file->file().end());
    }
    auto snap = files::build_snapshot(db, sizes);
    ASSERT_TRUE(snap.ok()) << snap.error().text;
    EXPECT_TRUE(snap->is_disk_backed && snap->topology_in_files);
    EXPECT_TRUE(snap->nodes.empty() && snap->edges.empty());
    auto body = write_snapshot_body(*snap);
    ASSERT_TRUE(body.ok()) << body.error().text;
    write_file(dir + "/snapshot.json", snapshot_header_bytes(3) + *body);
  }

  // A database filled, its image written, closed, and its log dropped.
  std::vector<std::string> make_image() {
    std::vector<std::string> before;
    {
      auto db = open(dir_);
      fill(*db);
      before = answers(*db);
      auto snap = files::build_snapshot(*db);
      EXPECT_TRUE(snap.ok() && snap->has_vector_files && snap->btree_indexes.has_value());
      write_image(*db, dir_);
    }
    fs::remove(path("wal.log"));
    return before;
  }

  std::map<std::string, std::string> image_files() const {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) {
      std::string name = e.path().filename();
      if (name == "db.lock" || name == "edge_meta.bin" || name == "wal.log") continue;
      out[name] = read_file(e.path());
    }
    return out;
  }

  std::string dir_;
};

}  // namespace

TEST_F(ImageOpenTest, FileBackedImageAnswersAsBefore) {
  const auto before = make_image();
  // The fixture reaches every kind of answer.
  EXPECT_EQ(count_prefix(before, "doc "), 47u);
  EXPECT_EQ(count_prefix(before, "edge "), 12u);
  EXPECT_EQ(count_prefix(before, "vec alt "), 10u);
  EXPECT_EQ(count_prefix(before, "spatial "), 5u);
  EXPECT_GT(count_prefix(before, "btree age {"), 5u);
  EXPECT_EQ(count_prefix(before, "hnsw size 40"), 1u);
  EXPECT_GT(count_prefix(before, "bm25 "), 10u);
  EXPECT_EQ(count_prefix(before, "gin "), 1u);
  const uint64_t payload_size = fs::file_size(path("payloads.bin"));
  for (int round = 0; round < 3; ++round) {
    auto db = open(dir_);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(diff(before, answers(*db)), "") << "round " << round;
    EXPECT_EQ(fs::file_size(path("payloads.bin")), payload_size);
  }
}

// An image keeps which ids of a b-tree hold whole doubles; an image of an
// older writer, which does not say, has its b-trees built again at open.
TEST_F(ImageOpenTest, WholeDoublesOfBtreesComeBackFromImagesOldAndNew) {
  const auto before = make_image();
  EXPECT_EQ(count_prefix(before, "btree age whole doubles p/2 p/3"), 1u);
  std::string file = read_file(path("snapshot.json"));
  auto snap = read_snapshot_body(std::string_view(file).substr(16));
  ASSERT_TRUE(snap.ok());
  ASSERT_EQ(snap->btree_indexes->size(), 1u);
  EXPECT_EQ((*snap->btree_indexes)[0].whole_doubles,
            (std::vector<uint64_t>{std::min(node_id_of("p/2"), node_id_of("p/3")),
                                   std::max(node_id_of("p/2"), node_id_of("p/3"))}));
  {
    auto db = open(dir_);
    EXPECT_EQ(diff(before, answers(*db)), "");
  }
  (*snap->btree_indexes)[0].whole_doubles.reset();
  write_file(path("snapshot.json"), snapshot_header_bytes(3) + *write_snapshot_body(*snap));
  EXPECT_EQ(read_file(path("snapshot.json")).find("whole_doubles"), std::string::npos);
  auto db = open(dir_);
  EXPECT_EQ(diff(before, answers(*db)), "");
}

TEST_F(ImageOpenTest, LaterWritesReplayOverTheImageAndFilesStayFlat) {
  make_image();
  std::vector<std::string> expected;
  std::map<std::string, uint64_t> sizes;
  {
    auto db = open(dir_);
    ASSERT_TRUE(db->put("p/40", "{\"_collection\":\"people\",\"name\":\"person 40\",\"age\":21}").ok());
    ASSERT_TRUE(CoreDBTestAccess::put_vector(*db, "p/40", "emb", {0.5f, 0.5f, 0.25f, 0.25f}).ok());
    ASSERT_TRUE(CoreDBTestAccess::put_vector(*db, "p/40", "fresh", {1.f, 2.f, 3.f}).ok());
    ASSERT_TRUE(db->link_meta("p/40", "p/0", "knows", "[\"after\"]").ok());
    db->remove("p/7");
    ASSERT_TRUE(db->put("p/2", "{\"_collection\":\"people\",\"name\":\"person 2b\",\"age\":26}").ok());
    expected = answers(*db);
  }
  for (const auto& e : fs::directory_iterator(dir_)) sizes[e.path().filename()] = fs::file_size(e);
  for (int round = 0; round < 4; ++round) {
    auto db = open(dir_);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(diff(expected, answers(*db)), "") << "round " << round;
    auto fresh = db->vector_store("fresh");
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fresh->size(), 1u);
    db.reset();
    for (const auto& e : fs::directory_iterator(dir_)) {
      std::string name = e.path().filename();
      if (name == "edge_meta.bin") continue;
      EXPECT_EQ(fs::file_size(e), sizes[name]) << name << " round " << round;
    }
  }
}

// Without "snapshot.json" the topology files would open without the schemas
// and indexes it holds: refused, nothing changed.
TEST_F(ImageOpenTest, TopologyFilesWithoutTheirSnapshotAreRefused) {
  make_image();
  fs::remove(path("snapshot.json"));
  std::map<std::string, std::string> files;
  for (const auto& e : fs::directory_iterator(dir_)) files[e.path().filename()] = read_file(e.path());
  auto db = files::open_directory(dir_);
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().text, "cannot open " + dir_ +
                                 ": it holds nodes.bin of a compacted image but no snapshot.json, "
                                 "which holds the image's schemas and indexes; nothing was changed");
  for (const auto& [name, bytes] : files) EXPECT_EQ(read_file(path(name.c_str())), bytes) << name;
}

TEST_F(ImageOpenTest, MissingOrDamagedSpatialSectionIsDerivedFromThePayloads) {
  const auto before = make_image();
  std::string spatial = read_file(path("spatial.bin"));
  ASSERT_GT(spatial.size(), 24u);
  // A longitude far off the globe, then a section too short to hold its count.
  std::string off_globe = spatial;
  const double bad = 500;
  std::memcpy(off_globe.data() + 24 + 8, &bad, 8);
  for (const std::string& damaged : {off_globe, spatial.substr(0, 20), std::string()}) {
    if (damaged.empty()) {
      fs::remove(path("spatial.bin"));
    } else {
      write_file(path("spatial.bin"), damaged);
    }
    auto db = open(dir_);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(diff(before, answers(*db)), "");
  }
}

TEST_F(ImageOpenTest, InlineImageOpensWithItsTimestampsAndAHeaderlessBodyToo) {
  CoreDB mem;
  fill(mem);
  auto before = answers(mem);
  // A null in the snapshot's "meta" reads as no metadata: the edge whose
  // metadata was null comes back without.
  for (auto& line : before) {
    if (line == "edge p/3 -> pl/4 visited meta=null") line = "edge p/3 -> pl/4 visited meta=-";
  }
  std::sort(before.begin(), before.end());
  auto snap = files::build_snapshot(mem);
  ASSERT_TRUE(snap.ok());
  EXPECT_FALSE(snap->is_disk_backed || snap->topology_in_files || snap->has_vector_files);
  EXPECT_EQ(snap->nodes.size(), 47u);
  ASSERT_TRUE(snap->vectors.has_value());
  auto body = write_snapshot_body(*snap);
  ASSERT_TRUE(body.ok());
  for (bool header : {true, false}) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    write_file(path("snapshot.json"), (header ? snapshot_header_bytes(3) : "") + *body);
    auto db = open(dir_);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(diff(before, answers(*db)), "") << (header ? "with header" : "headerless");
    // Stamped with the write time of the fixture, not of the load.
    auto doc = db->get_payload(node_id_of("p/3"));
    ASSERT_TRUE(doc.has_value());
    EXPECT_EQ(doc->get("_updated_unix")->dump(), "1700000000000");
  }
}

TEST_F(ImageOpenTest, InlineVectorThatIsNotFiniteIsRefusedNamingFieldAndSlug) {
  CoreDB mem;
  ASSERT_TRUE(mem.put("a", "{}").ok());
  CoreDBTestAccess::vector_stores(mem).emplace("emb", std::make_unique<MemoryVectorStore>());
  CoreDBTestAccess::vector_stores(mem)["emb"]->put(node_id_of("a"), {1.f, NAN});
  auto snap = files::build_snapshot(mem);
  ASSERT_FALSE(snap.ok());
  EXPECT_NE(snap.error().text.find("'emb'"), std::string::npos) << snap.error().text;
  EXPECT_NE(snap.error().text.find("'a'"), std::string::npos) << snap.error().text;
}

TEST_F(ImageOpenTest, HnswRecordsThatCannotBeTakenAreBuiltAgain) {
  make_image();
  Snapshot base;
  {
    std::string file = read_file(path("snapshot.json"));
    auto parsed = read_snapshot_body(std::string_view(file).substr(16));
    ASSERT_TRUE(parsed.ok()) << parsed.error().text;
    base = std::move(*parsed);
  }
  ASSERT_TRUE(base.hnsw_indexes && base.hnsw_indexes->size() == 1u);
  struct Case {
    const char* name;
    void (*damage)(SnapHnsw&);
  };
  const Case cases[] = {
      {"m above the bound", [](SnapHnsw& h) { h.m = kHnswMaxM + 1; }},
      {"ef_construction 0", [](SnapHnsw& h) { h.ef_construction = 0; }},
      {"graph that does not read", [](SnapHnsw& h) { h.graph_json = *Json::parse("{\"m\":3}"); }},
      {"another version", [](SnapHnsw& h) { h.version = 2; }},
  };
  for (const Case& c : cases) {
    Snapshot s = base;
    SnapHnsw& h = (*s.hnsw_indexes)[0];
    h.m = 8;
    h.ef_construction = 50;
    c.damage(h);
    auto body = write_snapshot_body(s);
    ASSERT_TRUE(body.ok()) << c.name;
    write_file(path("snapshot.json"), snapshot_header_bytes(3) + *body);
    auto db = open(dir_);
    ASSERT_NE(db, nullptr) << c.name;
    EXPECT_EQ(db->indexes().hnsw_size("emb"), 40u) << c.name;
    const HnswParams want = std::string_view(c.name) == "another version" ? HnswParams{8, 50}
                                                                         : kDefaultHnswParams;
    EXPECT_EQ(db->indexes().find<HnswKind>()->params_or_default("emb"), want) << c.name;
  }
}

TEST_F(ImageOpenTest, DamagedImagesAreRefusedAndLeftAsTheyWere) {
  make_image();
  const std::string good = dir_ + ".good";
  fs::copy(dir_, good, fs::copy_options::recursive);
  struct Case {
    const char* name;
    std::function<void(const std::string&)> damage;
    std::string message;  // the error starts with it (or holds it, when it does not start "^")
  };
  auto cut = [](const char* file, size_t keep) {
    return [=](const std::string& d) {
      std::string bytes = read_file(d + "/" + file);
      write_file(d + "/" + file, bytes.substr(0, std::min(keep, bytes.size())));
    };
  };
  auto cut_half = [](const char* file) {
    return [=](const std::string& d) {
      std::string bytes = read_file(d + "/" + file);
      write_file(d + "/" + file, bytes.substr(0, bytes.size() / 2));
    };
  };
  const Case cases[] = {
      {"garbled snapshot",
       [](const std::string& d) {
         std::string b = read_file(d + "/snapshot.json");
         b[20] = '#';
         write_file(d + "/snapshot.json", b);
       },
       "^parsing snapshot: "},
      {"truncated snapshot", cut_half("snapshot.json"), "^parsing snapshot: "},
      {"header version 4",
       [](const std::string& d) {
         std::string b = read_file(d + "/snapshot.json");
         write_file(d + "/snapshot.json", snapshot_header_bytes(4) + b.substr(16));
       },
       "^" + newer_format_msg("snapshot", 4, 3)},
      {"cut nodes.bin", cut_half("nodes.bin"), "nodes.bin"},
      {"cut slugs.bin", cut_half("slugs.bin"), "slugs.bin"},
      {"cut dict.bin", cut("dict.bin", 18), "dict.bin"},
      {"missing adj_rev.bin", [](const std::string& d) { fs::remove(d + "/adj_rev.bin"); },
       "adj_rev.bin"},
      {"payloads.bin shorter than its image", cut_half("payloads.bin"), "payloads.bin"},
      {"vector file shorter than its image", cut_half("vectors_emb.bin"), "vectors_emb.bin"},
  };
  // Damaged edge sections are found when the edges are first used: the open
  // succeeds, every use of the edges refuses with the open's text.
  const Case at_first_use[] = {
      {"cut adj_fwd.bin", cut_half("adj_fwd.bin"), "adj_fwd.bin"},
      {"headerless idx.bin", cut("idx.bin", 4), "idx.bin"},
      {"cut edgemeta.bin", cut_half("edgemeta.bin"), "edgemeta.bin"},
      {"missing edgemeta.bin", [](const std::string& d) { fs::remove(d + "/edgemeta.bin"); },
       "edgemeta.bin"},
  };
  auto check_text = [](const Case& c, const std::string& text) {
    if (c.message[0] == '^') {
      EXPECT_EQ(text.rfind(c.message.substr(1), 0), 0u) << c.name << ": " << text;
    } else {
      EXPECT_NE(text.find(c.message), std::string::npos) << c.name << ": " << text;
    }
  };
  for (const Case& c : cases) {
    fs::remove_all(dir_);
    fs::copy(good, dir_, fs::copy_options::recursive);
    c.damage(dir_);
    const auto files = image_files();
    auto r = files::open_directory(dir_);
    ASSERT_FALSE(r.ok()) << c.name;
    check_text(c, r.error().text);
    EXPECT_EQ(image_files(), files) << c.name;
  }
  for (const Case& c : at_first_use) {
    fs::remove_all(dir_);
    fs::copy(good, dir_, fs::copy_options::recursive);
    c.damage(dir_);
    const auto files = image_files();
    {
      auto r = files::open_directory(dir_);
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().text;
      CoreDB& db = **r;
      EXPECT_GT(db.node_count(), 0u) << c.name;
      for (int twice = 0; twice < 2; ++twice) {
        try {
          (void)db.edge_store().edge_count();
          ADD_FAILURE() << c.name << ": the edges loaded";
        } catch (const StorageFailure& e) {
          check_text(c, e.what());
        }
      }
      EXPECT_THROW((void)files::compact(db), StorageFailure) << c.name;
    }
    EXPECT_EQ(image_files(), files) << c.name;
  }
  fs::remove_all(good);
}

TEST_F(ImageOpenTest, PayloadRangeBeyondThePayloadFileIsRefused) {
  make_image();
  // The image says the payload file is shorter than the records need.
  std::string file = read_file(path("snapshot.json"));
  auto snap = read_snapshot_body(std::string_view(file).substr(16));
  ASSERT_TRUE(snap.ok());
  for (auto& [name, len] : *snap->file_sizes) {
    if (name == "payloads.bin") len /= 2;
  }
  write_file(path("snapshot.json"), snapshot_header_bytes(3) + *write_snapshot_body(*snap));
  const auto files = image_files();
  auto r = files::open_directory(dir_);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text.find("nodes.bin"), std::string::npos) << r.error().text;
  EXPECT_NE(r.error().text.find("beyond payloads.bin"), std::string::npos) << r.error().text;
  EXPECT_EQ(image_files(), files);
}

TEST_F(ImageOpenTest, EdgeTypeWithoutANameComesBackUnderItsHexText) {
  const uint64_t lost = node_id_of("lost");
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(lost));
  {
    auto db = open(dir_);
    ASSERT_TRUE(db->put("a", "{}").ok());
    ASSERT_TRUE(db->put("b", "{}").ok());
    ASSERT_TRUE(db->link("a", "b", "lost").ok());
    ASSERT_TRUE(db->link("b", "a", "kept").ok());
    // Damaged data only: an edge whose type id has no recorded name.
    EdgeStoreTestAccess::forget_type_name(CoreDBTestAccess::edges(*db), lost);
    EXPECT_EQ(files::edge_type_image_name(*db, lost), hex);
    EXPECT_EQ(files::edge_type_image_name(*db, node_id_of("kept")), "kept");
    write_image(*db, dir_);
  }
  fs::remove(path("wal.log"));
  auto db = open(dir_);
  ASSERT_NE(db, nullptr);
  auto e = db->edge_store().forward(node_id_of("a")).to_vector();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].type_id, node_id_of(hex));
  EXPECT_EQ(*db->edge_store().type_name(e[0].type_id), hex);
  auto back = db->edge_store().forward(node_id_of("b")).to_vector();
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(*db->edge_store().type_name(back[0].type_id), "kept");
}

// The image's graph stands unless the replay changed data: an image whose
// graph holds only part of the vectors keeps it over a log of edge
// changes, and has it built again over every vector after a document write.
TEST_F(ImageOpenTest, ImageGraphIsKeptUnlessTheReplayChangedData) {
  make_image();
  std::string file = read_file(path("snapshot.json"));
  auto snap = read_snapshot_body(std::string_view(file).substr(16));
  ASSERT_TRUE(snap.ok());
  MemoryVectorStore part;
  for (int i = 0; i < 20; ++i) {
    const float x = float(i) / 40;
    part.put(node_id_of("p/" + std::to_string(i)), {x, 1 - x, x / 2, 0.25f});
  }
  (*snap->hnsw_indexes)[0].graph_json = *Json::parse(hnsw_to_json(HnswGraph::build(part, 16, 200)));
  write_file(path("snapshot.json"), snapshot_header_bytes(3) + *write_snapshot_body(*snap));
  {
    auto db = open(dir_);
    EXPECT_EQ(db->indexes().hnsw_size("emb"), 20u);
    ASSERT_TRUE(db->link("p/0", "p/9", "knows").ok());  // an edge change only
  }
  {
    auto db = open(dir_);
    EXPECT_EQ(db->indexes().hnsw_size("emb"), 20u);
    ASSERT_TRUE(db->put("p/0", "{\"_collection\":\"people\",\"age\":1}").ok());
  }
  auto db = open(dir_);
  EXPECT_EQ(db->indexes().hnsw_size("emb"), 40u);
}

// GIN indexes come from "gin.bin" when it holds every declared one and the
// replay changed nothing they cover; only declared indexes are taken.
TEST_F(ImageOpenTest, SavedGinImageIsLoadedOnlyWhenCompleteAndCurrent) {
  make_image();
  auto env = make_posix_env();
  // An image whose "name" index knows one document only, so that answers
  // tell it apart from a rebuilt index.
  std::vector<std::pair<uint64_t, std::string>> docs{{node_id_of("p/12"), "person 12"}};
  GINIndex name = GINIndex::build(docs, "name");
  GINIndex other = GINIndex::build(docs, "undeclared");
  auto gin_answer = [&](CoreDB& db) {
    auto ids = db.indexes().gin_ilike(db, "name", "%son 1%", false);
    return ids ? ids->size() : size_t(0);
  };
  {
    const ImageEntry<GINIndex> entries[] = {{"name", &name}, {"undeclared", &other}};
    ASSERT_TRUE(write_gin_image(*env, path("gin.bin"), entries).ok());
    auto db = open(dir_);
    EXPECT_EQ(gin_answer(*db), 1u);
    EXPECT_EQ(db->indexes().find<GinKind>()->find("undeclared"), nullptr);
  }
  {
    // Without the declared index the image is refused and the kind rebuilt.
    const ImageEntry<GINIndex> entries[] = {{"undeclared", &other}};
    ASSERT_TRUE(write_gin_image(*env, path("gin.bin"), entries).ok());
    auto db = open(dir_);
    EXPECT_GT(gin_answer(*db), 1u);
  }
  {
    const ImageEntry<GINIndex> entries[] = {{"name", &name}};
    ASSERT_TRUE(write_gin_image(*env, path("gin.bin"), entries).ok());
    auto db = open(dir_);
    EXPECT_EQ(gin_answer(*db), 1u);
    // A replayed table or index statement counts as a change.
    db->apply_index("people", IndexMethod::Btree, std::vector<std::string>{"name"});
    ASSERT_TRUE(CoreDBTestAccess::wal_write(*db, wal::CreateIndex{"people", "btree", {"name"}}).ok());
  }
  auto db = open(dir_);
  EXPECT_GT(gin_answer(*db), 1u);
}

// The rewrite an open gives an oversized (inline) snapshot: topology files
// and a small file-backed snapshot that the next open reads instead, with
// the same answers and no temporary left behind.
TEST_F(ImageOpenTest, InlineImageRewrittenAsTopologyFiles) {
  CoreDB mem;
  fill(mem);
  auto snap = files::build_snapshot(mem);
  ASSERT_TRUE(snap.ok());
  write_file(path("snapshot.json"), snapshot_header_bytes(3) + *write_snapshot_body(*snap));
  std::vector<std::string> before;
  {
    auto db = open(dir_);
    ASSERT_NE(db, nullptr);
    before = answers(*db);
    ASSERT_TRUE(files::rewrite_image_in_files(*db).ok());
  }
  auto rewritten = read_snapshot_body(std::string_view(read_file(path("snapshot.json"))).substr(16));
  ASSERT_TRUE(rewritten.ok());
  EXPECT_TRUE(rewritten->topology_in_files && rewritten->nodes.empty());
  ASSERT_TRUE(rewritten->file_sizes.has_value());
  for (const auto& e : fs::directory_iterator(dir_)) {
    EXPECT_NE(e.path().extension(), ".tmp") << e.path();
  }
  fs::remove(path("wal.log"));
  auto db = open(dir_);
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(diff(before, answers(*db)), "");
}

// The rewrite fails or the disk stops at every step in turn: the directory
// still opens with the same answers (the old image or the new one), and
// the next open leaves no temporary behind.
TEST_F(ImageOpenTest, RewriteFailingAtAnyStepLeavesAnImageThatOpens) {
  CoreDB mem;
  fill(mem);
  auto snap = files::build_snapshot(mem);
  ASSERT_TRUE(snap.ok());
  const std::string image = snapshot_header_bytes(3) + *write_snapshot_body(*snap);
  struct Kind {
    const char* name;
    uint64_t FaultEnv::*count;  // nullptr: the disk stops
    uint64_t FaultEnv::*fail_at;
  };
  const Kind kinds[] = {
      {"write", &FaultEnv::writes, &FaultEnv::fail_write_at},
      {"sync", &FaultEnv::syncs, &FaultEnv::fail_sync_at},
      {"rename", &FaultEnv::renames, &FaultEnv::fail_rename_at},
      {"directory sync", &FaultEnv::dir_syncs, &FaultEnv::fail_sync_dir_at},
      {"crash", &FaultEnv::mutations, &FaultEnv::crash_at},
  };
  std::vector<std::string> before;
  for (const Kind& k : kinds) {
    for (uint64_t n = 1;; ++n) {
      ASSERT_LT(n, 200u) << k.name;
      fs::remove_all(dir_);
      fs::create_directories(dir_);
      write_file(path("snapshot.json"), image);
      auto env = std::make_shared<FaultEnv>();
      bool failed = false;
      {
        auto db = files::open_directory(dir_, env);
        ASSERT_TRUE(db.ok()) << db.error().text;
        if (before.empty()) before = answers(**db);
        (*env).*k.fail_at = (*env).*k.count + n;
        failed = !files::rewrite_image_in_files(**db).ok() || env->crashed();
      }
      auto db = open(dir_);
      ASSERT_NE(db, nullptr) << k.name << " " << n;
      EXPECT_EQ(diff(before, answers(*db)), "") << k.name << " " << n;
      for (const auto& e : fs::directory_iterator(dir_)) {
        EXPECT_NE(e.path().extension(), ".tmp") << k.name << " " << n << " " << e.path();
      }
      if (!failed) break;
    }
  }
}

// The form a compaction uses: the sections with every node at its new
// record location, in ascending node id; a node without one is an error.
TEST_F(ImageOpenTest, TopologyBuiltWithNewPayloadLocations) {
  auto db = open(dir_);
  fill(*db);
  absl::flat_hash_map<uint64_t, PayloadLoc> moved;
  uint64_t at = 0;
  for (uint64_t id : db->all_hashes()) {
    moved[id] = PayloadLoc{at, db->node_data(id)->payload_len};
    at += db->node_data(id)->payload_len;
  }
  // The places by id, with places of ids that are no nodes among them.
  auto places_of = [](const absl::flat_hash_map<uint64_t, PayloadLoc>& m) {
    std::vector<files::NewRecordPlace> v;
    for (const auto& [id, loc] : m) v.push_back({id, loc});
    v.push_back({0, PayloadLoc{1, 1}});
    v.push_back({~uint64_t(0), PayloadLoc{2, 2}});
    std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    return v;
  };
  const std::vector<files::NewRecordPlace> places = places_of(moved);
  auto blob = files::build_topology(*db, &places);
  ASSERT_TRUE(blob.ok()) << blob.error().text;
  auto view = TopologyView::from_slices(blob->nodes, blob->adj_fwd, blob->adj_rev, blob->idx,
                                        blob->slugs, blob->dict);
  ASSERT_TRUE(view.ok());
  ASSERT_EQ(view->node_count, db->node_count());
  uint64_t last = 0;
  for (uint64_t i = 0; i < view->node_count; ++i) {
    auto rec = view->node_record(i);
    ASSERT_TRUE(rec.has_value());
    EXPECT_TRUE(i == 0 || rec->id > last);
    last = rec->id;
    EXPECT_EQ(rec->payload_offset, moved[rec->id].offset);
    EXPECT_EQ(rec->payload_len, moved[rec->id].len);
  }
  moved.erase(node_id_of("p/3"));
  const std::vector<files::NewRecordPlace> short_of_one = places_of(moved);
  auto refused = files::build_topology(*db, &short_of_one);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().text.find("\"p/3\""), std::string::npos) << refused.error().text;
}

// Sections that disagree with each other refuse the whole load, naming the
// file, and change nothing.
TEST(TopologyLoadTest, InconsistentSectionsAreRefusedBeforeAnythingChanges) {
  auto blob_of = [](std::vector<TopoNode> nodes, std::vector<TopoEdge> edges) {
    auto b = topology::build(nodes, edges);
    EXPECT_TRUE(b.ok());
    return *b;
  };
  auto node = [](std::string slug, std::string coll = "") {
    TopoNode n;
    n.id = node_id_of(slug);
    n.slug = std::move(slug);
    n.collection = std::move(coll);
    return n;
  };
  auto sorted = [&](std::vector<TopoNode> v) {
    std::sort(v.begin(), v.end(), [](const TopoNode& a, const TopoNode& b) { return a.id < b.id; });
    return v;
  };
  auto set_u32 = [](std::string& s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = char((v >> (8 * i)) & 0xff);
  };
  const TopoEdge with_meta{node_id_of("a"), node_id_of("b"), "t", std::string("{\"k\":[1]}")};
  const auto two = sorted({node("a", "c"), node("b", "c")});
  struct Case {
    const char* name;
    std::function<TopologyBlob()> make;
    std::vector<std::string> words;  // the error holds each
  };
  const Case cases[] = {
      {"slug given twice",
       [&] {
         TopoNode x = node("a"), y = node("a");
         y.id = x.id + 1;
         return blob_of({x, y}, {});
       },
       {"slugs.bin", "\"a\" is given twice"}},
      {"payload beyond the store",
       [&] {
         TopoNode n = node("a");
         n.payload_offset = 10;
         n.payload_len = 5;
         return blob_of({n}, {});
       },
       {"nodes.bin", "beyond payloads.bin"}},
      {"collection id outside dict.bin",
       [&] {
         auto b = blob_of(two, {});
         set_u32(b.nodes, 24 + 20, 7);
         return b;
       },
       {"nodes.bin", "outside dict.bin"}},
      {"edge type outside dict.bin",
       [&] {
         auto b = blob_of(two, {with_meta});
         // The collection table holds "c"; the edge-type count follows it.
         set_u32(b.dict, 16 + 4 + 2 + 1, 0);
         return b;
       },
       {"adj_fwd.bin", "type id 0 outside dict.bin"}},
      {"metadata id outside edgemeta.bin",
       [&] {
         auto b = blob_of(two, {with_meta});
         b.edgemeta = blob_of(two, {}).edgemeta;
         return b;
       },
       {"adj_fwd.bin", "metadata id 0 outside edgemeta.bin"}},
      {"metadata ids without edgemeta.bin",
       [&] {
         auto b = blob_of(two, {with_meta});
         b.edgemeta.clear();
         return b;
       },
       {"edgemeta.bin", "missing"}},
      {"metadata that is not JSON",
       [&] {
         auto b = blob_of(two, {with_meta});
         b.edgemeta.back() = '#';
         return b;
       },
       {"edgemeta.bin", "not JSON"}},
      {"damaged adjacency block",
       [&] {
         auto b = blob_of(two, {with_meta});
         b.adj_fwd.resize(b.adj_fwd.size() - 3);
         return b;
       },
       {"adj_fwd.bin", "damaged"}},
  };
  for (const Case& c : cases) {
    CoreDB db;
    auto st = files::load_topology_blob(db, c.make());
    ASSERT_FALSE(st.ok()) << c.name;
    for (const auto& w : c.words) {
      EXPECT_NE(st.error().text.find(w), std::string::npos) << c.name << ": " << st.error().text;
    }
    EXPECT_EQ(db.node_count(), 0u) << c.name;
    EXPECT_EQ(db.edge_store().edge_count(), 0u) << c.name;
  }
  // The same sections, unharmed, load with the metadata as stored.
  CoreDB db;
  ASSERT_TRUE(files::load_topology_blob(db, blob_of(two, {with_meta})).ok());
  EXPECT_EQ(db.node_count(), 2u);
  auto e = db.edge_store().forward(node_id_of("a")).to_vector();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(db.edge_store().edge_meta(e[0])->dump(), "{\"k\":[1]}");
  ASSERT_NE(db.collection_members(node_id_of("c")), nullptr);
  EXPECT_EQ(db.collection_members(node_id_of("c"))->size(), 2u);
}

namespace {

// Slugs the loose-edge test names ends by.
const std::vector<std::string> kLooseSlugs = {"p/0", "p/2", "p/5", "p/6", "pl/1", "later",
                                              "nowhere", "ghost", "soon"};

// Edges linked before or without their nodes: to a slug that is no node,
// from one, between two, with and without metadata (object, typed
// attributes only, and a non-object).
void link_loose_edges(CoreDB& db) {
  ASSERT_TRUE(db.link("p/5", "later", "knows").ok());
  ASSERT_TRUE(db.link_meta("p/5", "later", "knows", "{\"w\":4,\"since\":\"spring\"}").ok());
  ASSERT_TRUE(db.link_meta("p/6", "nowhere", "visited", "\"postcard\"").ok());
  ASSERT_TRUE(db.link("ghost", "p/0", "knows").ok());
  ASSERT_TRUE(db.link_meta("ghost", "pl/1", "visited", "{\"w\":0.5}").ok());
  ASSERT_TRUE(db.link_meta("soon", "p/2", "knows", "[1,2]").ok());
  ASSERT_TRUE(db.link("ghost", "nowhere", "haunts").ok());
}

// Every edge of the store from both of its lists, ends named by slug where
// the test knows it: one sorted line each, and the edge count.
std::vector<std::string> edge_lines(const CoreDB& db) {
  absl::flat_hash_map<uint64_t, std::string> names;
  for (const std::string& s : kLooseSlugs) names[node_id_of(s)] = s;
  for (uint64_t id : db.all_hashes()) names[id] = db.node_data(id)->slug;
  auto name = [&](uint64_t id) {
    auto it = names.find(id);
    return it == names.end() ? "#" + std::to_string(id) : it->second;
  };
  std::vector<std::string> out;
  const EdgeStore& store = db.edge_store();
  for (const char* side : {"fwd", "rev"}) {
    const auto& map = side[0] == 'f' ? store.forward_map() : store.reverse_map();
    for (const auto& [id, list] : map) {
      for (const Edge& e : list) {
        std::string line = std::string(side) + " " + name(id) + " " + name(e.other) + " ";
        const std::string* type = store.type_name(e.type_id);
        line += type ? *type : "<no name>";
        auto meta = db.edge_store().edge_meta(e);
        line += " meta=" + (meta ? meta->dump() : std::string("-"));
        for (const auto& [attr, value] : store.edge_cols(e)) line += " " + attr + "=" + value.dump();
        out.push_back(line);
      }
    }
  }
  out.push_back("count " + std::to_string(store.edge_count()));
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// The topology of a database with loose edges (from and to slugs that are
// no nodes, metadata on either side of them) is what topology::build gives
// for the nodes by id and every edge by source id, then in the order it was
// added, each end looked up by id; the edges left out are counted. With
// two entries under one dense number (the places are then found by id)
// the bytes are the same.
TEST_F(ImageOpenTest, TopologyEdgesResolveAsLookupsByIdDo) {
  auto db = open(dir_);
  fill(*db);
  link_loose_edges(*db);
  std::vector<uint64_t> ids = db->all_hashes();
  std::sort(ids.begin(), ids.end());
  std::vector<TopoNode> nodes;
  for (uint64_t id : ids) {
    const NodeData* nd = db->node_data(id);
    nodes.push_back({id, nd->slug, std::string(db->collection_of(*nd)), nd->payload_offset,
                     nd->payload_len, nd->spatial});
  }
  std::vector<TopoEdge> edges;
  uint64_t between_nodes = 0;
  for (uint64_t src : db->edge_store().forward_ids_ascending()) {
    for (const Edge& e : db->edge_store().forward(src)) {
      TopoEdge te{src, e.other, files::edge_type_image_name(*db, e.type_id), std::nullopt};
      if (auto meta = files::edge_image_meta(*db, e)) te.meta = meta->dump();
      edges.push_back(std::move(te));
      if (db->node_data(src) && db->node_data(e.other)) ++between_nodes;
    }
  }
  auto want = topology::build(nodes, edges);
  ASSERT_TRUE(want.ok());
  auto same = [&](const char* at) {
    uint64_t left_out = 0;
    auto got = files::build_topology(*db, nullptr, &left_out);
    ASSERT_TRUE(got.ok()) << at;
    const auto want_sections = want->sections();
    const auto got_sections = got->sections();
    for (size_t i = 0; i < want_sections.size(); ++i) {
      EXPECT_EQ(*got_sections[i].second, *want_sections[i].second) << at << " " << got_sections[i].first;
    }
    EXPECT_EQ(left_out, db->edge_store().edge_count() - between_nodes) << at;
  };
  ASSERT_GT(db->edge_store().edge_count(), between_nodes);
  same("dense numbers");
  auto& map = CoreDBTestAccess::nodes(*db);
  NodeData& p1 = map.find(node_id_of("p/1"))->second;
  const uint32_t kept = p1.dense;
  p1.dense = map.find(node_id_of("p/2"))->second.dense;
  same("a dense number twice");
  p1.dense = kept;
}

// Edges whose source or target is no node ride in the snapshot's "edges"
// list beside the topology files, which index edges by node: compaction,
// reopening, replay over the image, the oversized-image rewrite and an
// inline image all keep them, and a loose end that becomes a node later
// joins its edges.
TEST_F(ImageOpenTest, EdgesWithAnEndThatIsNoNodeSurviveEveryImage) {
  std::vector<std::string> before;
  {
    auto db = open(dir_);
    fill(*db);
    link_loose_edges(*db);
    before = edge_lines(*db);
    EXPECT_EQ(before.front(), "count 19");
    ASSERT_TRUE(files::compact(*db).ok());
    EXPECT_EQ(diff(before, edge_lines(*db)), "");
    auto snap = files::build_snapshot(*db);
    ASSERT_TRUE(snap.ok());
    // Exactly the loose ones: the rest are in the topology files.
    EXPECT_EQ(snap->edges.size(), 7u);
  }
  std::vector<std::string> later;
  {
    auto db = open(dir_);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(diff(before, edge_lines(*db)), "");
    // Written after the image: replayed over it at the next open.
    ASSERT_TRUE(db->put("later", "{\"_collection\":\"people\",\"name\":\"later\"}").ok());
    ASSERT_TRUE(db->link("p/7", "elsewhere", "visited").ok());
    db->unlink("ghost", "nowhere", "haunts");
    later = edge_lines(*db);
    EXPECT_EQ(later.front(), "count 19");
  }
  for (int round = 0; round < 2; ++round) {
    auto db = open(dir_);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(diff(later, edge_lines(*db)), "") << "round " << round;
    // Compacted again: "later" is a node now, its edges go to the topology files.
    ASSERT_TRUE(files::compact(*db).ok());
  }

  // An inline image (memory) carries every edge, loose ones by their slugs,
  // opened as a directory, rewritten as topology files, and reopened.
  CoreDB mem;
  fill(mem);
  link_loose_edges(mem);
  auto inline_before = edge_lines(mem);
  // A null in the snapshot's "meta" reads as no metadata.
  for (auto& line : inline_before) {
    if (line.ends_with(" visited meta=null")) line.replace(line.size() - 4, 4, "-");
  }
  std::sort(inline_before.begin(), inline_before.end());
  auto snap = files::build_snapshot(mem);
  ASSERT_TRUE(snap.ok());
  EXPECT_EQ(snap->edges.size(), 19u);
  CoreDB loaded;
  files::load_snapshot(loaded, *read_snapshot_body(*write_snapshot_body(*snap)));
  EXPECT_EQ(diff(inline_before, edge_lines(loaded)), "");
  fs::remove_all(dir_);
  fs::create_directories(dir_);
  write_file(path("snapshot.json"), snapshot_header_bytes(3) + *write_snapshot_body(*snap));
  {
    auto db = open(dir_);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(diff(inline_before, edge_lines(*db)), "");
    ASSERT_TRUE(files::rewrite_image_in_files(*db).ok());
  }
  fs::remove(path("wal.log"));
  auto db = open(dir_);
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(diff(inline_before, edge_lines(*db)), "");
}

// Images large enough that the load checks and builds nodes and edges side
// by side: every node, both lists of every edge and each edge's metadata
// arrive as the sections hold them, and a refusal is the one the files
// give first, whichever pass meets its fault first.
TEST(TopologyLoadTest, LargeImagesLoadWholeAndRefuseInFileOrder) {
  constexpr int kNodes = 70000;
  std::vector<TopoNode> nodes;
  nodes.reserve(kNodes);
  for (int i = 0; i < kNodes; ++i) {
    TopoNode n;
    n.slug = (i % 3 ? "u/" : "p/") + std::to_string(i);
    n.id = node_id_of(n.slug);
    n.collection = i % 3 ? "u" : "p";
    nodes.push_back(std::move(n));
  }
  std::sort(nodes.begin(), nodes.end(),
            [](const TopoNode& a, const TopoNode& b) { return a.id < b.id; });
  std::vector<TopoEdge> edges;
  for (int i = 0; i < kNodes; ++i) {
    for (int k : {1, 7}) {
      TopoEdge e;
      e.src = nodes[size_t(i)].id;
      e.dst = nodes[size_t((i + k) % kNodes)].id;
      e.edge_type = k == 1 ? "next" : "skip";
      if (i % 5 == 0) e.meta = "{\"i\":\"" + std::to_string(i) + "\"}";
      edges.push_back(std::move(e));
    }
  }
  auto blob = topology::build(nodes, edges);
  ASSERT_TRUE(blob.ok());

  CoreDB db;
  ASSERT_TRUE(files::load_topology_blob(db, *blob).ok());
  ASSERT_EQ(db.node_count(), uint64_t(kNodes));
  ASSERT_EQ(db.edge_store().edge_count(), edges.size());
  ASSERT_NE(db.collection_members(node_id_of("u")), nullptr);
  EXPECT_EQ(db.collection_members(node_id_of("u"))->size() +
                db.collection_members(node_id_of("p"))->size(),
            size_t(kNodes));
  for (int i = 0; i < kNodes; i += 997) {
    const TopoNode& n = nodes[size_t(i)];
    ASSERT_NE(db.node_data(n.id), nullptr);
    EXPECT_EQ(db.node_data(n.id)->slug, n.slug);
    EXPECT_EQ(db.collection_of(*db.node_data(n.id)), n.collection);
    auto out = db.edge_store().forward(n.id).to_vector();
    ASSERT_EQ(out.size(), 2u) << n.slug;
    for (const Edge& e : out) {
      const std::string type = *db.edge_store().type_name(e.type_id);
      const int k = type == "next" ? 1 : 7;
      EXPECT_EQ(e.other, nodes[size_t((i + k) % kNodes)].id);
      auto meta = db.edge_store().edge_meta(e);
      if (i % 5 == 0) {
        ASSERT_TRUE(meta.has_value());
        EXPECT_EQ(meta->dump(), "{\"i\":\"" + std::to_string(i) + "\"}");
      } else {
        EXPECT_FALSE(meta.has_value() && !meta->is_null()) << meta->dump();
      }
    }
    auto in = db.edge_store().reverse(n.id).to_vector();
    ASSERT_EQ(in.size(), 2u) << n.slug;
    for (const Edge& e : in) {
      const int k = *db.edge_store().type_name(e.type_id) == "next" ? 1 : 7;
      EXPECT_EQ(e.other, nodes[size_t((i - k + kNodes) % kNodes)].id);
    }
  }

  // A slug repeated far from its first place (the list is then out of
  // order) together with damaged metadata: the node section speaks first.
  std::vector<TopoNode> twice = nodes;
  TopoNode copy = twice[10];
  copy.id = twice.back().id + 1;
  twice.push_back(copy);
  auto both = topology::build(twice, edges);
  ASSERT_TRUE(both.ok());
  both->edgemeta.back() = '#';
  CoreDB refused;
  auto st = files::load_topology_blob(refused, *both);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().text.find("is given twice"), std::string::npos) << st.error().text;
  EXPECT_EQ(refused.node_count(), 0u);
  EXPECT_EQ(refused.edge_store().edge_count(), 0u);
  // The metadata fault alone is found too.
  auto meta_only = topology::build(nodes, edges);
  meta_only->edgemeta.back() = '#';
  auto st2 = files::load_topology_blob(refused, *meta_only);
  ASSERT_FALSE(st2.ok());
  EXPECT_NE(st2.error().text.find("edgemeta.bin"), std::string::npos) << st2.error().text;
  EXPECT_EQ(refused.node_count(), 0u);
}
