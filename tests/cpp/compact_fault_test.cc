// Compaction of a directory database under failures: every write, sync,
// rename, directory sync and removal of a compaction failed in turn, and the
// disk stopped at every step, leave memory answering as before, a directory
// that reopens to the same answers, and a database that compacts again. The
// recorded operations show the order that makes one commit point; automatic
// compaction runs where it should and nowhere else.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "core/core_db.h"
#include "core_access.h"
#include "engine/image_checks.h"
#include "engine/snapshot.h"
#include "engine/synced_file.h"
#include "exec/execute.h"
#include "storage/disk_stores.h"
#include "storage/vecfile.h"
#include "support/fault_env.h"
#include "files/database_files.h"
#include "files/topology_image.h"

using namespace tolvane;
namespace fs = std::filesystem;

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Every answer the database gives about its content, one sorted line each:
// documents, edges with metadata and typed attributes, vectors, member
// lists, and each declared index's answers.
std::vector<std::string> answers(CoreDB& db) {
  std::vector<std::string> out;
  auto slug_of = [&](uint64_t id) {
    const NodeData* nd = db.node_data(id);
    return nd ? nd->slug : "#" + std::to_string(id);
  };
  for (uint64_t id : db.all_hashes()) {
    const NodeData* nd = db.node_data(id);
    auto doc = db.get(nd->slug);
    out.push_back("doc " + nd->slug + " " + (doc ? *doc : std::string("<unreadable>")));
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
    if (const VectorStore* store = db.vector_store("emb")) {
      if (auto v = store->get(id)) {
        std::string line = "vec " + nd->slug;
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
  auto sorted_slugs = [&](const auto& ids) {
    std::vector<std::string> slugs;
    for (uint64_t id : ids) slugs.push_back(slug_of(id));
    std::sort(slugs.begin(), slugs.end());
    std::string line;
    for (const auto& s : slugs) line += " " + s;
    return line;
  };
  if (const BTreeIndex* idx = db.indexes().field_index(node_id_of("people"), "age")) {
    for (const auto& [key, ids] : idx->entries) {
      out.push_back("btree " + field_key_to_json(key).dump() + sorted_slugs(ids));
    }
  } else {
    out.push_back("btree: none");
  }
  for (float q : {0.f, 0.5f}) {
    std::vector<float> query{q, 1 - q, q / 2};
    auto hits = db.indexes().hnsw_search(db, "emb", query, 4, 64);
    std::string line = "hnsw " + std::to_string(q);
    if (!hits) line += " none";
    for (uint64_t id : hits.value_or(std::vector<uint64_t>{})) line += " " + slug_of(id);
    out.push_back(line);
  }
  // GIN candidates of live nodes (a removed node's id may stay a candidate
  // until the index is rebuilt; readers confirm every candidate).
  if (auto gin = db.indexes().gin_ilike(db, "name", "%son 1%", false)) {
    std::erase_if(*gin, [&](uint64_t id) { return db.node_data(id) == nullptr; });
    out.push_back("gin" + sorted_slugs(*gin));
  } else {
    out.push_back("gin none");
  }
  // The matches only: the scores of an index kept current through
  // removals drift from those of a rebuilt one (statistics keep removed
  // documents until a rebuild), whether or not a compaction ran.
  if (auto hits = db.indexes().bm25_scores("bio", "likes graphs")) {
    for (const auto& h : *hits) out.push_back("bm25 " + slug_of(h.id));
  } else {
    out.push_back("bm25 none");
  }
  if (auto m = db.indexes().search_match("people", "persn")) {
    std::vector<uint64_t> ids;
    for (uint64_t id : db.all_hashes()) {
      if (m->contains(id)) ids.push_back(id);
    }
    out.push_back("search" + sorted_slugs(ids));
  } else {
    out.push_back("search none");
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
  for (const auto& l : gone) out += "- " + l.substr(0, 160) + "\n";
  for (const auto& l : added) out += "+ " + l.substr(0, 160) + "\n";
  return out;
}

// A few collections, a cycle, parallel edges, typed edge weights, metadata
// of every JSON kind, a document over 64 KiB, replaced and removed
// documents and vectors, and a b-tree, HNSW, GIN, BM25 and search index.
void fill(CoreDB& db) {
  CoreDBTestAccess::set_clock_override_ms(db, 1700000000000);
  for (int i = 0; i < 24; ++i) {
    const std::string slug = "p/" + std::to_string(i);
    ASSERT_TRUE(db.put(slug, "{\"_collection\":\"people\",\"name\":\"person " + std::to_string(i) +
                                 "\",\"age\":" + std::to_string(20 + i % 5) + ",\"bio\":\"" +
                                 (i % 3 ? "likes graphs" : "quiet") + "\"}")
                    .ok());
    const float x = float(i) / 24;
    ASSERT_TRUE(CoreDBTestAccess::put_vector(db, slug, "emb", {x, 1 - x, x / 2}).ok());
  }
  ASSERT_TRUE(db.put("pl/0", "{\"_collection\":\"places\",\"geometry\":{\"type\":\"Point\","
                             "\"coordinates\":[10,50]}}")
                  .ok());
  ASSERT_TRUE(db.put("big", "{\"_collection\":\"places\",\"blob\":\"" + std::string(70000, 'x') +
                                "\"}")
                  .ok());
  ASSERT_TRUE(db.put("loose", "{\"n\":18446744073709551615}").ok());
  ASSERT_TRUE(db.put("p/1", "{\"_collection\":\"people\",\"name\":\"person 1b\",\"age\":99}").ok());
  ASSERT_TRUE(CoreDBTestAccess::put_vector(db, "p/2", "emb", {0.9f, 0.1f, 0.3f}).ok());
  ASSERT_TRUE(db.put("gone", "{\"_collection\":\"people\"}").ok());
  ASSERT_TRUE(CoreDBTestAccess::put_vector(db, "gone", "emb", {1, 1, 1}).ok());
  db.remove("gone");

  ASSERT_TRUE(db.link("p/0", "p/1", "knows").ok());
  ASSERT_TRUE(db.link("p/1", "p/2", "knows").ok());
  ASSERT_TRUE(db.link("p/2", "p/0", "knows").ok());
  ASSERT_TRUE(db.link_meta("p/0", "p/1", "knows", "{\"w\":1.5,\"ok\":true,\"note\":\"x\"}").ok());
  ASSERT_TRUE(db.link_meta("p/0", "p/1", "knows", "{\"w\":-3}").ok());
  ASSERT_TRUE(db.link_meta("p/3", "pl/0", "visited", "[1,\"a\",null]").ok());
  ASSERT_TRUE(db.link_meta("p/3", "loose", "visited", "42").ok());
  ASSERT_TRUE(db.link_meta("p/4", "loose", "visited", "\"text\"").ok());
  ASSERT_TRUE(db.link_meta("p/5", "loose", "visited", "false").ok());
  ASSERT_TRUE(db.link_meta("p/6", "loose", "visited", "null").ok());
  ASSERT_TRUE(db.link("p/7", "big", "owns").ok());

  db.apply_index("people", IndexMethod::Btree, std::vector<std::string>{"age"});
  db.apply_index("people", IndexMethod::Hnsw, std::vector<std::string>{"emb"});
  db.apply_index("people", IndexMethod::Gin, std::vector<std::string>{"name"});
  db.apply_index("people", IndexMethod::Bm25, std::vector<std::string>{"bio"});
  db.apply_index("people", IndexMethod::Search, std::vector<std::string>{"name"});
}

std::vector<std::string> temporaries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() == ".tmp") {
      out.push_back(e.path().filename());
    }
  }
  return out;
}

class CompactTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/compact_test_XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(std::string_view name) const { return dir_ + "/" + std::string(name); }

  std::unique_ptr<CoreDB> open(std::shared_ptr<Env> env = nullptr) {
    auto db = files::open_directory(dir_, std::move(env));
    EXPECT_TRUE(db.ok()) << (db.ok() ? "" : db.error().text);
    return db.ok() ? std::move(*db) : nullptr;
  }

  std::string dir_;
};

struct FaultKind {
  const char* name;
  uint64_t FaultEnv::*count;
  uint64_t FaultEnv::*fail_at;
};

const FaultKind kFaultKinds[] = {
    {"write", &FaultEnv::writes, &FaultEnv::fail_write_at},
    {"sync", &FaultEnv::syncs, &FaultEnv::fail_sync_at},
    {"rename", &FaultEnv::renames, &FaultEnv::fail_rename_at},
    {"directory sync", &FaultEnv::dir_syncs, &FaultEnv::fail_sync_dir_at},
    {"removal", &FaultEnv::removes, &FaultEnv::fail_remove_at},
    {"crash", &FaultEnv::mutations, &FaultEnv::crash_at},
};

}  // namespace

TEST_F(CompactTest, CompactedImageAnswersAsBeforeAndTheLogIsEmpty) {
  std::vector<std::string> before;
  {
    auto db = open();
    fill(*db);
    before = answers(*db);
    const uint64_t payload_before = fs::file_size(path("payloads.bin"));
    ASSERT_TRUE(files::compact(*db).ok());
    EXPECT_EQ(diff(before, answers(*db)), "");
    EXPECT_LT(fs::file_size(path("payloads.bin")), payload_before);
    EXPECT_EQ(temporaries(dir_), std::vector<std::string>{});
    // Writes after the compaction go to the new log.
    ASSERT_TRUE(db->put("late", "{\"_collection\":\"people\",\"name\":\"person 99\",\"age\":21}").ok());
    before = answers(*db);
  }
  auto db = open();
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(diff(before, answers(*db)), "");
  ASSERT_TRUE(files::compact(*db).ok());
  db.reset();
  // The new log: a binary header whose word is the generation the image
  // recorded (never 1, the word of a log created at open).
  const std::string log = read_file(path("wal.log"));
  ASSERT_EQ(log.size(), 8u);
  EXPECT_EQ(log.substr(0, 4), "TVWB");
  EXPECT_NE(log.substr(4), std::string("\x01\x00\x00\x00", 4));
  db = open();
  EXPECT_EQ(diff(before, answers(*db)), "");
}

TEST_F(CompactTest, EveryFailureLeavesMemoryAndDirectoryAtOneImage) {
  for (const FaultKind& k : kFaultKinds) {
    const bool crash = k.fail_at == &FaultEnv::crash_at;
    for (uint64_t n = 1;; ++n) {
      ASSERT_LT(n, 400u) << k.name;
      const std::string at = std::string(k.name) + " " + std::to_string(n);
      fs::remove_all(dir_);
      fs::create_directories(dir_);
      auto env = std::make_shared<FaultEnv>();
      auto db = open(env);
      ASSERT_NE(db, nullptr);
      fill(*db);
      // An earlier compaction, so that every image file is replaced, and
      // leftovers: a stray temporary (which the repair leaves and the next
      // compaction removes once it has marked itself under way) and a
      // "wal.old" (which the next install removes).
      ASSERT_TRUE(files::compact(*db).ok());
      ASSERT_TRUE(db->put("p/30", "{\"_collection\":\"people\",\"name\":\"person 30\",\"age\":22}").ok());
      db->remove("p/9");
      std::ofstream(path("adj_fwd.bin.tmp")) << "stray";
      std::ofstream(path("wal.old")) << "stray";
      std::vector<std::string> model = answers(*db);

      const uint64_t fail_at = (*env).*k.count + n;
      (*env).*k.fail_at = fail_at;
      (void)files::compact(*db);
      // Whether the failure was reached (the loop ends once it is not).
      const bool failed = crash ? env->crashed() : (*env).*k.count >= fail_at;
      EXPECT_EQ(diff(model, answers(*db)), "") << at;
      if (!crash) {
        (*env).*k.fail_at = 0;
        // A write after the failure is either taken (and lasts) or refused
        // with the advice to reopen.
        try {
          ASSERT_TRUE(
              db->put("late", "{\"_collection\":\"people\",\"name\":\"late\",\"age\":23}").ok());
          db->remove("p/10");
          model = answers(*db);
        } catch (const StorageFailure& e) {
          EXPECT_NE(std::string(e.what()).find("reopen"), std::string::npos) << at << e.what();
        }
        // A second compaction succeeds and changes no answer: on odd
        // rounds in this process (over the files its stores hold open),
        // on even ones after a reopen (whose repair finishes the install).
        if (n % 2) {
          const Status again = files::compact(*db);
          EXPECT_TRUE(again.ok()) << at << ": " << again.error().text;
          EXPECT_EQ(diff(model, answers(*db)), "") << at;
        }
      }
      db.reset();
      auto reopened = open();
      ASSERT_NE(reopened, nullptr) << at;
      EXPECT_EQ(diff(model, answers(*reopened)), "") << at;
      // Nothing is left but the stray, untouched, when the failure came
      // before the compaction's mark.
      if (temporaries(dir_) == std::vector<std::string>{"adj_fwd.bin.tmp"}) {
        EXPECT_EQ(read_file(path("adj_fwd.bin.tmp")), "stray") << at;
      } else {
        EXPECT_EQ(temporaries(dir_), std::vector<std::string>{}) << at;
      }
      if (crash || n % 2 == 0) {
        const Status again = files::compact(*reopened);
        ASSERT_TRUE(again.ok()) << at << ": " << again.error().text;
        EXPECT_EQ(diff(model, answers(*reopened)), "") << at;
        reopened.reset();
        reopened = open();
        EXPECT_EQ(diff(model, answers(*reopened)), "") << at;
      }
      // The last compaction removed the leftover "wal.old".
      EXPECT_FALSE(fs::exists(path("wal.old"))) << at;
      if (!failed) {
        // Every kind of operation occurs in a compaction (removals: of the
        // leftovers), so each kind failed at least once before this.
        EXPECT_GT(n, 1u) << k.name;
        std::printf("%s: %llu failing points\n", k.name, (unsigned long long)(n - 1));
        break;
      }
    }
  }
}

// The recorded operations of a compaction: each replaced file synced before
// its rename, the directory synced before the new log is created and before
// the commit, the new log created after the snapshot's temporary is synced,
// the directory synced after the commit and before the first install, and
// the new log installed last.
TEST_F(CompactTest, OperationsFollowTheCommitOrder) {
  auto env = std::make_shared<FaultEnv>();
  auto db = open(env);
  fill(*db);
  env->record = true;
  env->ops.clear();
  ASSERT_TRUE(files::compact(*db).ok());
  const auto& ops = env->ops;
  auto is = [&](size_t i, std::string_view kind, std::string_view name) {
    const std::string& p = ops[i].path;
    return ops[i].kind == kind && p.size() >= name.size() &&
           p.compare(p.size() - name.size(), name.size(), name) == 0;
  };
  auto find = [&](std::string_view kind, std::string_view name, size_t from = 0) {
    for (size_t i = from; i < ops.size(); ++i) {
      if (is(i, kind, name)) return i;
    }
    return ops.size();
  };
  const size_t commit = find("rename", "/snapshot.json.tmp");
  const size_t log_created = find("create", "/wal.log.tmp");
  const size_t snap_synced = find("sync", "/snapshot.json.tmp");
  ASSERT_LT(commit, ops.size());
  ASSERT_LT(snap_synced, log_created);
  ASSERT_LT(log_created, commit);
  // Directory synced between the snapshot's sync and the new log, and
  // between the new log's sync and the commit.
  EXPECT_LT(find("sync_dir", "", snap_synced), log_created);
  EXPECT_LT(find("sync_dir", "", find("sync", "/wal.log.tmp", log_created)), commit);
  // Every renamed temporary was synced after its last write, before the
  // commit; every install comes after a directory sync that follows the
  // commit; "wal.log.tmp" is renamed last.
  size_t first_install = ops.size(), last_rename = 0;
  std::vector<std::string> renamed;
  for (size_t i = 0; i < ops.size(); ++i) {
    if (ops[i].kind != "rename") continue;
    renamed.push_back(fs::path(ops[i].path).filename());
    last_rename = i;
    if (i > commit && first_install == ops.size()) first_install = i;
    size_t last_write = 0, last_sync = ops.size();
    for (size_t j = 0; j < i; ++j) {
      if (ops[j].path != ops[i].path) continue;
      if (ops[j].kind == "write" || ops[j].kind == "create") last_write = j;
      if (ops[j].kind == "sync") last_sync = j;
    }
    EXPECT_TRUE(last_sync < i && last_sync >= last_write) << ops[i].path;
    EXPECT_TRUE(i == commit || i > commit) << ops[i].path << " renamed before the commit";
  }
  ASSERT_LT(first_install, ops.size());
  EXPECT_LT(find("sync_dir", "", commit), first_install);
  EXPECT_TRUE(is(last_rename, "rename", "/wal.log.tmp"));
  // Every image file was replaced.
  std::sort(renamed.begin(), renamed.end());
  const std::vector<std::string> expected = {
      "adj_fwd.bin.tmp", "adj_rev.bin.tmp",  "collections.bin.tmp", "dict.bin.tmp",
      "edgemeta.bin.tmp", "gin.bin.tmp",     "idx.bin.tmp",         "nodes.bin.tmp",
      "payloads.bin.tmp", "search.bin.tmp",  "slugs.bin.tmp",       "snapshot.json.tmp",
      "spatial.bin.tmp",  "vectors_emb.bin.tmp", "wal.log.tmp"};
  EXPECT_EQ(renamed, expected);
}

// Leftovers: a "snapshot.json.tmp" marks a compaction that never committed,
// and it goes at open with the temporaries beside it; temporaries without
// it are no pending compaction's and stay where they are, never installed.
TEST_F(CompactTest, LeftoversAreRolledBackOrLeftAtOpen) {
  std::vector<std::string> before;
  {
    auto db = open();
    fill(*db);
    ASSERT_TRUE(files::compact(*db).ok());
    before = answers(*db);
  }
  struct Case {
    const char* name;
    std::vector<std::string> left;
  };
  const Case cases[] = {{"adj_fwd.bin.tmp", {"adj_fwd.bin.tmp", "nodes.bin.tmp"}},
                        {"snapshot.json.tmp", {}}};
  for (const Case& c : cases) {
    const std::string nodes = read_file(path("nodes.bin"));
    const std::string snap = read_file(path("snapshot.json"));
    std::ofstream(path(c.name)) << "leftover";
    std::ofstream(path("nodes.bin.tmp")) << "leftover";
    auto db = open();
    ASSERT_NE(db, nullptr) << c.name;
    EXPECT_EQ(diff(before, answers(*db)), "") << c.name;
    std::vector<std::string> left = temporaries(dir_);
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, c.left) << c.name;
    EXPECT_EQ(read_file(path("nodes.bin")), nodes) << c.name;
    EXPECT_EQ(read_file(path("snapshot.json")), snap) << c.name;
    // A compaction writes its own files whatever lies under their names.
    ASSERT_TRUE(files::compact(*db).ok()) << c.name;
    EXPECT_EQ(temporaries(dir_), std::vector<std::string>{}) << c.name;
    EXPECT_EQ(diff(before, answers(*db)), "") << c.name;
  }
}

// A record that does not decode is copied as stored, and reads as
// unreadable as before; its neighbours read their own records.
TEST_F(CompactTest, UndecodableRecordIsCopiedAsStored) {
  std::vector<std::string> before;
  const std::string garbage = "\x02garbage that is no binary record";
  {
    auto db = open();
    fill(*db);
    const uint64_t id = node_id_of("p/5");
    auto& nd = CoreDBTestAccess::nodes(*db).find(id)->second;
    const PayloadLoc loc = CoreDBTestAccess::payloads(*db).append(garbage);
    nd.payload_offset = loc.offset;
    nd.payload_len = loc.len;
    // The text indexes as the stored records give them.
    CoreDBTestAccess::rebuild_declared(*db, IndexMethod::Bm25);
    CoreDBTestAccess::rebuild_declared(*db, IndexMethod::Gin);
    CoreDBTestAccess::rebuild_declared(*db, IndexMethod::Search);
    before = answers(*db);
    ASSERT_NE(std::find(before.begin(), before.end(), "doc p/5 <unreadable>"), before.end());
    ASSERT_TRUE(files::compact(*db).ok());
    EXPECT_EQ(diff(before, answers(*db)), "");
    const NodeData* moved = db->node_data(id);
    EXPECT_EQ(CoreDBTestAccess::payloads(*db).get_raw_at(moved->payload_offset, moved->payload_len),
              garbage);
  }
  auto db = open();
  EXPECT_EQ(diff(before, answers(*db)), "");
}

// The new payload file is every node's record as JSON text, back to back
// in the old file's order (offset, then id), each node placed at its own
// text: records mapped from the image and appended since, text and
// compressed, with dead records and a removed node between them.
TEST_F(CompactTest, PayloadFileIsEveryRecordsTextInTheOldOrder) {
  std::vector<std::string> before;
  {
    auto db = open();
    fill(*db);
    ASSERT_TRUE(files::compact(*db).ok());  // the records so far are mapped
    for (int i = 24; i < 40; ++i) {
      ASSERT_TRUE(db->put("q/" + std::to_string(i),
                          "{\"_collection\":\"q\",\"i\":" + std::to_string(i) + "}")
                      .ok());
    }
    ASSERT_TRUE(db->put("q/30", "{\"_collection\":\"q\",\"i\":\"again\"}").ok());
    db->remove("q/33");
    PayloadStore& store = CoreDBTestAccess::payloads(*db);
    for (const char* slug : {"q/26", "p/4"}) {  // appended and mapped
      auto& nd = CoreDBTestAccess::nodes(*db).find(node_id_of(slug))->second;
      const std::string text = "{\"_collection\":\"q\",\"long\":\"" + std::string(300, 'z') + "\"}";
      const std::string packed = encode_payload_record(text, true);
      ASSERT_EQ(record_form(packed), RecordForm::Compressed);
      const PayloadLoc loc = store.append(packed);
      nd.payload_offset = loc.offset;
      nd.payload_len = loc.len;
    }
    ASSERT_TRUE(db->put("q/39", "{\"_collection\":\"q\",\"i\":\"last\"}").ok());
    // The text indexes as the stored records give them.
    CoreDBTestAccess::rebuild_declared(*db, IndexMethod::Bm25);
    CoreDBTestAccess::rebuild_declared(*db, IndexMethod::Gin);
    CoreDBTestAccess::rebuild_declared(*db, IndexMethod::Search);
    // The oracle: the texts in the old order.
    std::vector<std::pair<uint64_t, uint64_t>> order;  // (offset, id)
    for (uint64_t id : db->all_hashes()) order.emplace_back(db->node_data(id)->payload_offset, id);
    std::sort(order.begin(), order.end());
    std::string expected;
    std::vector<std::pair<uint64_t, PayloadLoc>> places;
    for (const auto& [offset, id] : order) {
      const NodeData* nd = db->node_data(id);
      auto text = store.get_raw(nd->payload_offset, nd->payload_len);
      ASSERT_TRUE(text.has_value()) << nd->slug;
      places.emplace_back(id, PayloadLoc{expected.size(), uint32_t(text->size())});
      expected += *text;
    }
    before = answers(*db);
    ASSERT_TRUE(files::compact(*db).ok());
    EXPECT_EQ(read_file(path("payloads.bin")), expected);
    for (const auto& [id, loc] : places) {
      const NodeData* nd = db->node_data(id);
      EXPECT_EQ(nd->payload_offset, loc.offset) << nd->slug;
      EXPECT_EQ(nd->payload_len, loc.len) << nd->slug;
    }
    EXPECT_EQ(diff(before, answers(*db)), "");
  }
  auto db = open();
  EXPECT_EQ(diff(before, answers(*db)), "");
}

// A load by multi-row INSERTs with automatic compactions partway (rows
// updated on the way): a reopen reads every row as before.
TEST_F(CompactTest, MultiRowLoadWithCompactionsPartwayReopensWithEveryRow) {
  std::map<std::string, std::string> texts;
  {
    auto db = open();
    CoreDBTestAccess::set_clock_override_ms(*db, 1700000000000);
    CoreDBTestAccess::set_autocompact_wal_bytes(*db, 20000, true);
    int images = 0;
    for (int batch = 0; batch < 40; ++batch) {
      std::string sql = "INSERT INTO r (_key, n, pad) VALUES ";
      for (int i = 0; i < 50; ++i) {
        const int n = batch * 50 + i;
        sql += (i ? ", ('k" : "('k") + std::to_string(n) + "', " + std::to_string(n) + ", '" +
               std::string(size_t(n % 40), 'p') + "')";
      }
      const uint64_t log_before = CoreDBTestAccess::wal_writer(*db)->end();
      ASSERT_TRUE(exec::execute(*db, sql).ok()) << batch;
      if (batch % 5 == 4) {
        // Dead records between live ones.
        const int from = (batch - 4) * 50 + batch % 3;
        auto updated = exec::execute(*db, "UPDATE r SET pad = 'u" + std::to_string(batch) +
                                              "' WHERE n >= " + std::to_string(from) +
                                              " AND n < " + std::to_string(from + 20));
        ASSERT_TRUE(updated.ok()) << updated.error().text;
      }
      if (CoreDBTestAccess::wal_writer(*db)->end() < log_before) ++images;
    }
    EXPECT_GE(images, 3);
    for (uint64_t id : db->all_hashes()) {
      const std::string& slug = db->node_data(id)->slug;
      auto doc = db->get(slug);
      ASSERT_TRUE(doc.has_value()) << slug;
      texts[slug] = *doc;
    }
    EXPECT_EQ(texts.size(), 40u * 50u);
  }
  auto db = open();
  ASSERT_EQ(db->node_count(), texts.size());
  for (const auto& [slug, text] : texts) EXPECT_EQ(db->get(slug), text) << slug;
}

// The topology files a compaction writes (around the page cache, sections
// of many blocks here) hold the sections built from the state it leaves,
// byte for byte, and an open reads them back to the same answers.
TEST_F(CompactTest, TopologyFilesHoldTheBuiltSections) {
  std::vector<std::string> before;
  {
    auto db = open();
    CoreDBTestAccess::set_clock_override_ms(*db, 1700000000000);
    // Three statements: two collections, then an edge from every third node.
    for (const char* coll : {"people", "places"}) {
      std::string sql = std::string("INSERT INTO ") + coll + " (_key, n) VALUES ";
      for (int i = 0; i < 1500; ++i) {
        sql += (i ? ", ('k" : "('k") + std::to_string(i) + "', " + std::to_string(i) + ")";
      }
      ASSERT_TRUE(exec::execute(*db, sql).ok()) << coll;
    }
    std::string edges = "INSERT ";
    for (int i = 0; i < 1500; i += 3) {
      edges += (i ? ", ('people/k" : "('people/k") + std::to_string(i) + "')-[:knows]->('places/k" +
               std::to_string(i + 1) + "')";
    }
    auto linked = exec::execute(*db, edges);
    ASSERT_TRUE(linked.ok()) << linked.error().text;
    ASSERT_EQ(db->edge_store().edge_count(), 500u);
    ASSERT_TRUE(files::compact(*db).ok());
    auto built = files::build_topology(*db);
    ASSERT_TRUE(built.ok()) << built.error().text;
    for (const auto& [name, bytes] : built->sections()) {
      const std::string on_disk = read_file(path(name));
      EXPECT_EQ(on_disk.size(), bytes->size()) << name;
      EXPECT_TRUE(on_disk == *bytes) << name;
    }
    EXPECT_GT(fs::file_size(path("nodes.bin")), 16 * kDirectWriteAlign);
    before = answers(*db);
  }
  auto db = open();
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(diff(before, answers(*db)), "");
}

// A record that cannot be read (its range lies beyond the payload file)
// fails the compaction before its commit, naming the node; nothing changes.
TEST_F(CompactTest, UnreadableRecordFailsBeforeTheCommit) {
  auto db = open();
  fill(*db);
  ASSERT_TRUE(files::compact(*db).ok());
  const std::string snapshot = read_file(path("snapshot.json"));
  const std::string payloads = read_file(path("payloads.bin"));
  auto& nd = CoreDBTestAccess::nodes(*db).find(node_id_of("p/6"))->second;
  const uint64_t offset = nd.payload_offset;
  nd.payload_offset = CoreDBTestAccess::payloads(*db).backend().end() + 100;
  const Status st = files::compact(*db);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().text.find("'p/6'"), std::string::npos) << st.error().text;
  EXPECT_EQ(read_file(path("snapshot.json")), snapshot);
  EXPECT_EQ(read_file(path("payloads.bin")), payloads);
  EXPECT_EQ(temporaries(dir_), std::vector<std::string>{});
  nd.payload_offset = offset;
  EXPECT_TRUE(files::compact(*db).ok());
}

// A vector file damaged under the store: the compaction fails before its
// commit, naming field and slug; nothing changes.
TEST_F(CompactTest, NonFiniteVectorInADamagedFileFailsBeforeTheCommit) {
  auto db = open();
  fill(*db);
  ASSERT_TRUE(files::compact(*db).ok());
  const std::string snapshot = read_file(path("snapshot.json"));
  const std::vector<std::string> before = answers(*db);
  auto& store = dynamic_cast<FileVectorStore&>(*CoreDBTestAccess::vector_stores(*db).at("emb"));
  // The first record's first component becomes NaN, on disk and in the map.
  uint64_t first_id = 0;
  {
    std::fstream f(path("vectors_emb.bin"), std::ios::in | std::ios::out | std::ios::binary);
    char head[8];
    f.read(head, 8);
    std::memcpy(&first_id, head, 8);
    const float nan = std::nanf("");
    f.seekp(12);
    f.write(reinterpret_cast<const char*>(&nan), 4);
  }
  store.remap();
  const Status st = files::compact(*db);
  ASSERT_FALSE(st.ok());
  const std::string slug = db->node_data(first_id)->slug;
  EXPECT_NE(st.error().text.find("'emb'"), std::string::npos) << st.error().text;
  EXPECT_NE(st.error().text.find("'" + slug + "'"), std::string::npos) << st.error().text;
  EXPECT_EQ(read_file(path("snapshot.json")), snapshot);
  EXPECT_EQ(temporaries(dir_), std::vector<std::string>{});
  ASSERT_TRUE(db->put("after", "{\"x\":1}").ok());
  EXPECT_EQ(db->get("after").has_value(), true);
}

// An automatic compaction that meets a damaged image (a payload block whose
// checksum no longer matches) fails, but the write that ran it was logged
// and applied: the write reports success, the image stays, and a later
// write or an explicit COMPACT meets the same damage again.
TEST_F(CompactTest, AutomaticCompactionOverADamagedImageLeavesTheWriteStanding) {
  {
    auto db = open();
    // Records enough for several 64 KiB blocks, and no index: opening reads
    // no record, so the damage below is first met by the compaction.
    const std::string pad(200, 'x');
    for (int i = 0; i < 2000; ++i) {
      ASSERT_TRUE(db->put("bulk/" + std::to_string(i), "{\"pad\":\"" + pad + "\"}").ok());
    }
    ASSERT_TRUE(files::compact(*db).ok());
  }
  {
    const auto size = fs::file_size(path("payloads.bin"));
    ASSERT_GT(size, 3u * 65536);
    std::fstream f(path("payloads.bin"), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(std::streamoff(size - 10));
    f.put('\x7f');
  }
  const std::string snapshot = read_file(path("snapshot.json"));
  auto db = open();
  CoreDBTestAccess::set_autocompact_wal_bytes(*db, 100);
  for (int i = 0; i < 64; ++i) {
    const std::string slug = "new/" + std::to_string(i);
    Status st;
    ASSERT_NO_THROW(st = db->put(slug, "{\"_collection\":\"new\",\"i\":" + std::to_string(i) + "}"));
    ASSERT_TRUE(st.ok()) << i;
  }
  ASSERT_NO_THROW({
    auto r = exec::execute(*db, "INSERT INTO new (_key, i) VALUES ('x', 1)");
    ASSERT_TRUE(r.ok());
  });
  ASSERT_NO_THROW(exec::execute(*db, "BEGIN"));
  ASSERT_TRUE(exec::execute(*db, "INSERT INTO new (_key, i) VALUES ('y', 2)").ok());
  ASSERT_NO_THROW({
    auto r = exec::execute(*db, "COMMIT");
    ASSERT_TRUE(r.ok());
  });
  EXPECT_EQ(read_file(path("snapshot.json")), snapshot);
  EXPECT_EQ(temporaries(dir_), std::vector<std::string>{});
  EXPECT_TRUE(db->contains("new/63"));
  EXPECT_TRUE(db->contains("new/y"));
  // Asked for, the compaction reports the damage.
  Status st;
  try {
    st = files::compact(*db);
  } catch (const StorageFailure& e) {
    st = Error::io(e.what());
  }
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().text.find("payloads.bin"), std::string::npos) << st.error().text;
  db.reset();
  db = open();
  EXPECT_TRUE(db->contains("new/63"));
  EXPECT_TRUE(db->contains("new/x"));
  EXPECT_TRUE(db->contains("new/y"));
}

// A directory database without a log writer applies nothing unlogged: each
// write is refused with an I/O error and changes nothing.
TEST_F(CompactTest, WritesWithoutALogWriterAreRefused) {
  auto db = open();
  fill(*db);
  const auto before = answers(*db);
  CoreDBTestAccess::drop_log_writer(*db);
  auto refused = [](const Status& st) {
    return !st.ok() && st.error().kind == ErrorKind::Io &&
           st.error().text.find("no open log") != std::string::npos;
  };
  EXPECT_TRUE(refused(db->put("new", "{\"a\":1}")));
  EXPECT_TRUE(refused(db->link("p/0", "p/3", "knows")));
  EXPECT_TRUE(refused(db->link_meta("p/0", "p/3", "knows", "{\"w\":1}")));
  EXPECT_TRUE(refused(CoreDBTestAccess::put_vector(*db, "p/0", "emb", {1, 2, 3})));
  std::vector<std::pair<std::string, Json>> rows;
  rows.emplace_back("bulk", Json::parse("{\"a\":1}").value());
  auto bulk = CoreDBTestAccess::put_value_bulk(*db, std::move(rows));
  EXPECT_TRUE(!bulk.ok() && bulk.error().text.find("no open log") != std::string::npos);
  EXPECT_THROW(db->remove("p/0"), StorageFailure);
  EXPECT_EQ(diff(before, answers(*db)), "");
}

TEST_F(CompactTest, InMemoryDatabaseHasNothingToCompact) {
  CoreDB db;
  fill(db);
  const auto before = answers(db);
  EXPECT_TRUE(files::compact(db).ok());
  EXPECT_EQ(diff(before, answers(db)), "");
}

// Automatic compaction: checked at every 64th counted write, when the log
// is over the threshold; never while batching or inside a COMMIT; its error
// is dropped.
TEST_F(CompactTest, AutomaticCompactionRunsAtThe64thWriteOnly) {
  auto env = std::make_shared<FaultEnv>();
  auto db = open(env);
  CoreDBTestAccess::set_autocompact_wal_bytes(*db, 1000);
  auto put = [&](int i) {
    return db->put("a/" + std::to_string(i), "{\"_collection\":\"a\",\"i\":" + std::to_string(i) + "}");
  };
  const bool snapshot_exists = fs::exists(path("snapshot.json"));
  ASSERT_FALSE(snapshot_exists);
  for (int i = 0; i < 63; ++i) ASSERT_TRUE(put(i).ok());
  EXPECT_FALSE(fs::exists(path("snapshot.json")));
  ASSERT_TRUE(put(63).ok());
  ASSERT_TRUE(fs::exists(path("snapshot.json")));
  EXPECT_EQ(fs::file_size(path("wal.log")) >= 8, true);
  EXPECT_EQ(CoreDBTestAccess::wal_writer(*db)->end(), 8u);

  // In batch mode nothing is counted.
  CoreDBTestAccess::set_batching(*db, true);
  for (int i = 100; i < 300; ++i) ASSERT_TRUE(put(i).ok());
  CoreDBTestAccess::wal_flush(*db);
  CoreDBTestAccess::set_batching(*db, false);
  EXPECT_GT(CoreDBTestAccess::wal_writer(*db)->end(), 1000u);

  // A COMMIT applies its statements between TxnBegin and TxnEnd uncounted,
  // and checks the log once it is written: over the threshold, it compacts.
  ASSERT_TRUE(exec::execute(*db, "BEGIN").ok());
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(exec::execute(*db, "INSERT INTO c (_key, i) VALUES ('k" + std::to_string(i) +
                                       "', " + std::to_string(i) + ")")
                    .ok());
  }
  ASSERT_TRUE(exec::execute(*db, "COMMIT").ok());
  EXPECT_EQ(CoreDBTestAccess::wal_writer(*db)->end(), 8u);
  EXPECT_TRUE(db->contains("c/k99"));

  // The 64th counted write since the compaction compacts; a failing one is
  // dropped and the next 64th write compacts.
  for (int i = 0; i < 63; ++i) ASSERT_TRUE(put(1000 + i).ok());
  EXPECT_GT(CoreDBTestAccess::wal_writer(*db)->end(), 1000u);
  env->fail_rename_at = env->renames + 1;
  ASSERT_TRUE(put(1063).ok());
  EXPECT_GT(CoreDBTestAccess::wal_writer(*db)->end(), 1000u);
  EXPECT_EQ(temporaries(dir_), std::vector<std::string>{});
  for (int i = 0; i < 63; ++i) ASSERT_TRUE(put(2000 + i).ok());
  EXPECT_GT(CoreDBTestAccess::wal_writer(*db)->end(), 1000u);
  ASSERT_TRUE(put(2063).ok());
  EXPECT_EQ(CoreDBTestAccess::wal_writer(*db)->end(), 8u);
  const auto before = answers(*db);
  db.reset();
  db = open();
  EXPECT_EQ(diff(before, answers(*db)), "");
  EXPECT_EQ(db->node_count(), 64u + 200u + 100u + 64u + 64u);
}

namespace {

// Rows i in [from, to) of table "a" by one multi-row INSERT (one log sync).
void insert_rows(CoreDB& db, int from, int to) {
  std::string sql = "INSERT INTO a (_key, i, pad) VALUES ";
  for (int i = from; i < to; ++i) {
    sql += (i > from ? ", ('k" : "('k") + std::to_string(i) + "', " + std::to_string(i) + ", '" +
           std::string(size_t(i % 50), 'p') + "')";
  }
  auto done = exec::execute(db, sql);
  ASSERT_TRUE(done.ok()) << done.error().text;
}

// Each node's slug and record location.
std::map<std::string, std::pair<uint64_t, uint32_t>> locations(const CoreDB& db) {
  std::map<std::string, std::pair<uint64_t, uint32_t>> out;
  for (uint64_t id : db.all_hashes()) {
    const NodeData* nd = db.node_data(id);
    out[nd->slug] = {nd->payload_offset, nd->payload_len};
  }
  return out;
}

}  // namespace

// A payload file that holds exactly the live records as JSON text, back to
// back (records mapped from an image and appended since), is what a copy
// would write: the compaction syncs it before the commit and keeps it in
// place, no temporary, the nodes at their locations, and the image reopens
// with its blocks checked. One record in another form makes it copy.
TEST_F(CompactTest, PayloadFileOfLiveTextRecordsIsKeptInPlace) {
  for (const bool compressed : {false, true}) {
    const std::string at = compressed ? "one compressed record" : "text records";
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto env = std::make_shared<FaultEnv>();
    std::vector<std::string> before;
    {
      auto db = open(env);
      insert_rows(*db, 0, 300);
      ASSERT_TRUE(files::compact(*db).ok()) << at;
      insert_rows(*db, 300, 600);
      if (compressed) {
        CoreDBTestAccess::payloads(*db).compress = true;
        ASSERT_TRUE(db->put("a/z", "{\"_collection\":\"a\",\"long\":\"" + std::string(300, 'z') +
                                       "\"}")
                        .ok());
        CoreDBTestAccess::payloads(*db).compress = false;
        const NodeData* z = db->node_data(node_id_of("a/z"));
        auto stored = CoreDBTestAccess::payloads(*db).get_raw_at(z->payload_offset, z->payload_len);
        ASSERT_TRUE(stored.has_value());
        ASSERT_EQ(record_form(*stored), RecordForm::Compressed);
      }
      before = answers(*db);
      const auto places = locations(*db);
      const std::string file_before = read_file(path("payloads.bin"));
      env->record = true;
      env->ops.clear();
      ASSERT_TRUE(files::compact(*db).ok()) << at;
      env->record = false;
      const auto& ops = env->ops;
      auto find = [&](std::string_view kind, std::string_view name) {
        for (size_t i = 0; i < ops.size(); ++i) {
          const std::string& p = ops[i].path;
          if (ops[i].kind == kind && p.size() >= name.size() &&
              p.compare(p.size() - name.size(), name.size(), name) == 0) {
            return i;
          }
        }
        return ops.size();
      };
      const size_t commit = find("rename", "/snapshot.json.tmp");
      ASSERT_LT(commit, ops.size()) << at;
      if (!compressed) {
        EXPECT_EQ(read_file(path("payloads.bin")), file_before) << at;
        EXPECT_EQ(locations(*db), places) << at;
        EXPECT_LT(find("sync", "/payloads.bin"), commit) << at;
        EXPECT_EQ(find("create", "/payloads.bin.tmp"), ops.size()) << at;
        EXPECT_EQ(find("rename", "/payloads.bin.tmp"), ops.size()) << at;
      } else {
        EXPECT_GT(find("rename", "/payloads.bin.tmp"), commit) << at;
        EXPECT_LT(find("rename", "/payloads.bin.tmp"), ops.size()) << at;
        const std::string file_after = read_file(path("payloads.bin"));
        EXPECT_NE(file_after.find(*db->get("a/z")), std::string::npos) << at;
      }
      EXPECT_EQ(temporaries(dir_), std::vector<std::string>{}) << at;
      EXPECT_EQ(diff(before, answers(*db)), "") << at;
      // Writes after it append to the kept file.
      insert_rows(*db, 600, 620);
      before = answers(*db);
    }
    auto db = open();
    ASSERT_NE(db, nullptr) << at;
    EXPECT_EQ(diff(before, answers(*db)), "") << at;
  }
}

// Compactions in a row that keep the payload file, the rows between them
// ending inside a 64 KiB block (or none at all): each image records the
// block checksums a full read of the file gives, and a reopen reads every
// row against them.
TEST_F(CompactTest, KeptPayloadFileRecordsTheChecksumsOfAFullRead) {
  auto env = make_posix_env();
  auto db = open();
  ASSERT_NE(db, nullptr);
  auto inode = [&] {
    struct stat st {};
    return ::stat(path("payloads.bin").c_str(), &st) == 0 ? uint64_t(st.st_ino) : 0;
  };
  int rows = 0;
  for (const int more : {1500, 700, 0, 1, 0}) {
    const std::string at = "after " + std::to_string(rows) + " rows and " + std::to_string(more);
    if (more > 0) insert_rows(*db, rows, rows + more);
    rows += more;
    const uint64_t file = inode();
    ASSERT_TRUE(files::compact(*db).ok()) << at;
    EXPECT_EQ(inode(), file) << at << ": the payload file was not kept";
    auto snap = read_snapshot_file(*env, path("snapshot.json"));
    ASSERT_TRUE(snap.ok()) << at << ": " << snap.error().text;
    ASSERT_TRUE(snap->checks && snap->checks->payload) << at;
    const BlockCrcs& recorded = *snap->checks->payload;
    ASSERT_EQ(recorded.size, fs::file_size(path("payloads.bin"))) << at;
    ASSERT_NE(recorded.size % kCheckBlockSize, 0u) << at;
    ASSERT_GT(recorded.size, 2 * kCheckBlockSize) << at;
    auto full = file_block_crcs(*env, path("payloads.bin"), recorded.size);
    ASSERT_TRUE(full.ok()) << at;
    EXPECT_EQ(*full, recorded) << at;
  }
  const std::vector<std::string> model = answers(*db);
  db.reset();
  db = open();
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(diff(model, answers(*db)), "");
  EXPECT_EQ(db->node_count(), size_t(rows));
}

// A compaction that keeps the payload file, failed at every write, sync,
// rename, directory sync and removal in turn, or stopped by a crash at every
// step: memory answers as before, and the directory reopens to the same
// answers and compacts again.
TEST_F(CompactTest, KeptPayloadFileSurvivesEveryFailure) {
  for (const FaultKind& k : kFaultKinds) {
    const bool crash = k.fail_at == &FaultEnv::crash_at;
    for (uint64_t n = 1;; ++n) {
      ASSERT_LT(n, 400u) << k.name;
      const std::string at = std::string(k.name) + " " + std::to_string(n);
      fs::remove_all(dir_);
      fs::create_directories(dir_);
      auto env = std::make_shared<FaultEnv>();
      auto db = open(env);
      ASSERT_NE(db, nullptr);
      insert_rows(*db, 0, 100);
      ASSERT_TRUE(files::compact(*db).ok());
      insert_rows(*db, 100, 200);
      std::vector<std::string> model = answers(*db);

      const uint64_t fail_at = (*env).*k.count + n;
      (*env).*k.fail_at = fail_at;
      (void)files::compact(*db);
      const bool failed = crash ? env->crashed() : (*env).*k.count >= fail_at;
      EXPECT_EQ(diff(model, answers(*db)), "") << at;
      if (!crash) {
        (*env).*k.fail_at = 0;
        try {
          insert_rows(*db, 200, 210);
          model = answers(*db);
        } catch (const StorageFailure& e) {
          EXPECT_NE(std::string(e.what()).find("reopen"), std::string::npos) << at << e.what();
        }
      }
      db.reset();
      auto reopened = open();
      ASSERT_NE(reopened, nullptr) << at;
      EXPECT_EQ(diff(model, answers(*reopened)), "") << at;
      const Status again = files::compact(*reopened);
      ASSERT_TRUE(again.ok()) << at << ": " << again.error().text;
      reopened.reset();
      reopened = open();
      EXPECT_EQ(diff(model, answers(*reopened)), "") << at;
      if (!failed) break;
    }
  }
}
