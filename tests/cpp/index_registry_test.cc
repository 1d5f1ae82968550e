// The contract between the write paths and the index registry: which events
// each write reports (with old and new text and collection), how rebuild
// kinds are deferred and flushed, and that the b-tree kind follows every
// event. Also: the single and the bulk upsert store the same documents.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/core_db.h"
#include "core_access.h"
#include "util/overload.h"
#include "files/database_files.h"

using namespace tolvane;
namespace fs = std::filesystem;

namespace {

// Fixed clock value in milliseconds. The registry fixture pins its database to it. The upsert test
// starts its clock here and adds one per input.
constexpr int64_t kT = 1700000000000;

// Shorthand for node_id_of. It is applied both to slugs ("a/1") and to collection names ("a")
// wherever the registry is looked up by id.
uint64_t id(std::string_view s) { return node_id_of(s); }

// One event as plain owned text: "<kind> id=<slug or id> ..." fields.
struct Seen {
  std::string kind;
  uint64_t id = 0;
  std::optional<std::string> old_text;
  // Schema events reuse these fields: new_collection holds the table, name and new_name the
  // renamed parts, and field the numeric change kind.
  std::string old_collection, new_text, new_collection, field, name, new_name;
  size_t vector_len = 0;
};

// Records every event; as a rebuild kind it names "coll:<collection>" for
// each node event, so deferral and flushing can be watched.
class RecordingKind final : public IndexKind {
 public:
  // The log is held by pointer and not owned. It belongs to the fixture and is shared by every
  // kind the fixture adds. rebuild decides what rebuild_upkeep reports.
  RecordingKind(IndexMethod m, bool rebuild, std::vector<std::string>* rebuild_log)
      : method_(m), rebuild_(rebuild), rebuild_log_(rebuild_log) {}
  IndexMethod method() const override { return method_; }
  bool rebuild_upkeep() const override { return rebuild_; }
  // Flush order is by rank: bm25 (0), gin (1), search (2), and every other method, such as hnsw,
  // last (3). The deferral test expects the rebuild log in exactly this order.
  int flush_rank() const override {
    switch (method_) {
      case IndexMethod::Bm25: return 0;
      case IndexMethod::Gin: return 1;
      case IndexMethod::Search: return 2;
      default: return 3;
    }
  }
  // Asks for old text on every index name, so the upsert, remove and rewrite events the tests
  // inspect carry the previous stored text.
  bool needs_old_text(std::string_view) const override { return true; }
  // Logs "<method text> <index>", for example "gin coll:a". The tests compare these strings
  // directly.
  void rebuild(const StoredDocs&, std::string_view index) override {
    rebuild_log_->push_back(std::string(index_method_text(method_)) + " " + std::string(index));
  }
  // Turns each event variant into one Seen. Only an upsert with a non-empty new collection, or a
  // remove with a non-empty old collection, touches "coll:<collection>". Vector, rewrite and
  // schema events touch nothing.
  void on_event(const StoredDocs&, const IndexEvent& event,
                std::vector<std::string>& touched) override {
    Seen s;
    std::visit(
        Overload{[&](const NodeUpserted& e) {
                   s.kind = "upsert";
                   s.id = e.id;
                   // Absent when the node did not exist before. The first put of a/1 checks this.
                   if (e.old_text) s.old_text = std::string(*e.old_text);
                   s.old_collection = e.old_collection;
                   s.new_text = e.new_text;
                   s.new_collection = e.new_collection;
                   if (!e.new_collection.empty())
                     touched.push_back("coll:" + std::string(e.new_collection));
                 },
                 [&](const NodeRemoved& e) {
                   s.kind = "remove";
                   s.id = e.id;
                   if (e.old_text) s.old_text = std::string(*e.old_text);
                   s.old_collection = e.old_collection;
                   if (!e.old_collection.empty())
                     touched.push_back("coll:" + std::string(e.old_collection));
                 },
                 [&](const VectorPut& e) {
                   s.kind = "vector_put";
                   s.id = e.id;
                   s.field = e.field;
                   s.vector_len = e.vector.size();
                 },
                 [&](const VectorRemoved& e) {
                   s.kind = "vector_remove";
                   s.id = e.id;
                   s.field = e.field;
                 },
                 [&](const RecordRewritten& e) {
                   s.kind = "rewrite";
                   s.id = e.id;
                   // A rewrite always has old text, so it is copied without a presence check.
                   s.old_text = std::string(e.old_text);
                   s.new_text = e.new_text;
                   s.new_collection = e.collection;
                 },
                 [&](const SchemaChanged& e) {
                   s.kind = "schema";
                   s.new_collection = e.table;
                   s.name = e.name;
                   s.new_name = e.new_name;
                   // Stored as the integer of SchemaChangeKind, so tests compare it with
                   // std::to_string(int(kind)).
                   s.field = std::to_string(int(e.kind));
                 }},
        event);
    // Every event is recorded in arrival order, whether or not the kind is a rebuild kind.
    seen.push_back(std::move(s));
  }
  std::vector<Seen> seen;

 private:
  IndexMethod method_;
  bool rebuild_;
  std::vector<std::string>* rebuild_log_;
};

// Adds one non-rebuild Gin kind. rec is taken with get() before the unique_ptr is moved into the
// registry, which then owns it.
struct RegistryFixture : ::testing::Test {
  RegistryFixture() {
    // Pins the database clock to kT, so stored texts do not depend on the real time.
    CoreDBTestAccess::set_clock_override_ms(db, kT);
    auto k = std::make_unique<RecordingKind>(IndexMethod::Gin, false, &rebuilds);
    rec = k.get();
    db.indexes().add_kind(std::move(k));
  }
  // Dereferences the result of get unchecked, so the slug must already be stored.
  std::string text(std::string_view slug) { return *db.get(slug); }
  CoreDB db;
  RecordingKind* rec = nullptr;
  std::vector<std::string> rebuilds;
};

// Four node events are expected: two single puts, then one per bulk row. The second put moves a/1
// from collection a to b. The bulk row for a/1 has no "_collection", so it reports an empty new
// collection.
TEST_F(RegistryFixture, NodeWritesReportOldAndNewTextAndCollection) {
  ASSERT_TRUE(db.put("a/1", R"({"_collection":"a","v":1})").ok());
  const std::string first = text("a/1");
  ASSERT_TRUE(db.put("a/1", R"({"_collection":"b","v":2})").ok());
  const std::string second = text("a/1");
  std::vector<std::pair<std::string, Json>> rows;
  rows.emplace_back("a/1", *Json::parse(R"({"v":3})"));
  rows.emplace_back("a/2", *Json::parse(R"({"_collection":"a"})"));
  ASSERT_TRUE(CoreDBTestAccess::put_value_bulk(db, std::move(rows)).ok());
  const std::string third = text("a/1");

  // Two single puts plus two bulk rows give four events.
  ASSERT_EQ(rec->seen.size(), 4u);
  const Seen& p1 = rec->seen[0];
  EXPECT_EQ(p1.kind, "upsert");
  EXPECT_EQ(p1.id, id("a/1"));
  EXPECT_FALSE(p1.old_text.has_value());
  EXPECT_EQ(p1.old_collection, "");
  EXPECT_EQ(p1.new_text, first);
  EXPECT_EQ(p1.new_collection, "a");
  const Seen& p2 = rec->seen[1];
  EXPECT_EQ(p2.old_text, first);
  EXPECT_EQ(p2.old_collection, "a");
  EXPECT_EQ(p2.new_text, second);
  EXPECT_EQ(p2.new_collection, "b");
  const Seen& b1 = rec->seen[2];
  EXPECT_EQ(b1.old_text, second);
  EXPECT_EQ(b1.old_collection, "b");
  EXPECT_EQ(b1.new_text, third);
  // The bulk document lacks "_collection", so the new collection is empty. The recorder then
  // touches nothing for it.
  EXPECT_EQ(b1.new_collection, "");
  EXPECT_EQ(rec->seen[3].id, id("a/2"));
  EXPECT_FALSE(rec->seen[3].old_text.has_value());
  EXPECT_EQ(rec->seen[3].new_collection, "a");
}

// Expected event order: upsert, vector_put, rewrite, then vector_remove before remove when a/1 is
// deleted. The second remove and the first two table creations add nothing. Four schema events
// follow.
TEST_F(RegistryFixture, RemovalVectorsRewriteAndSchemaChanges) {
  ASSERT_TRUE(db.put("a/1", R"({"_collection":"a"})").ok());
  const std::string stored = text("a/1");
  ASSERT_TRUE(CoreDBTestAccess::put_vector(db, "a/1", "emb", {1, 2, 3}).ok());
  ASSERT_TRUE(CoreDBTestAccess::rewrite_record_raw(db, id("a/1"), R"({"_collection":"a","x":1})").ok());
  db.remove("a/1");
  db.remove("a/1");  // nothing left: no event
  TableSchema t;
  t.collection = "a";
  t.indexes.range = {"x", "z"};
  t.indexes.bm25 = {"z"};
  CoreDBTestAccess::create_table_raw(db, t);  // new: no event
  CoreDBTestAccess::create_table_raw(db, t);  // the same declarations: no event
  t.indexes.range = {"z"};
  t.indexes.bm25 = {"z"};
  // The range list drops "x" and keeps "z", and bm25 is unchanged, so exactly one
  // DeclarationRemoved event naming "x" is expected (seen[5]).
  CoreDBTestAccess::create_table_raw(db, t);  // replaced: the declaration it no longer makes is removed
  CoreDBTestAccess::schema_changed(db, {SchemaChangeKind::TableRenamed, "a", {}, "c"});
  CoreDBTestAccess::schema_changed(db, {SchemaChangeKind::ColumnRenamed, "c", "x", "y"});
  CoreDBTestAccess::schema_changed(db, {SchemaChangeKind::TableDropped, "c", {}, {}});

  std::vector<std::string> kinds;
  for (const auto& s : rec->seen) kinds.push_back(s.kind);
  // Removing a node that still holds a vector reports the vector's removal before the node's.
  EXPECT_EQ(kinds, (std::vector<std::string>{"upsert", "vector_put", "rewrite", "vector_remove",
                                             "remove", "schema", "schema", "schema", "schema"}));
  EXPECT_EQ(rec->seen[1].field, "emb");
  EXPECT_EQ(rec->seen[1].vector_len, 3u);
  EXPECT_EQ(rec->seen[2].old_text, stored);
  EXPECT_EQ(rec->seen[2].new_text, R"({"_collection":"a","x":1})");
  EXPECT_EQ(rec->seen[2].new_collection, "a");
  EXPECT_EQ(rec->seen[3].field, "emb");
  EXPECT_EQ(rec->seen[4].old_text, R"({"_collection":"a","x":1})");
  EXPECT_EQ(rec->seen[4].old_collection, "a");
  EXPECT_EQ(rec->seen[5].field, std::to_string(int(SchemaChangeKind::DeclarationRemoved)));
  EXPECT_EQ(rec->seen[5].new_collection, "a");
  EXPECT_EQ(rec->seen[5].name, "x");
  EXPECT_EQ(rec->seen[6].field, std::to_string(int(SchemaChangeKind::TableRenamed)));
  EXPECT_EQ(rec->seen[6].new_name, "c");
  EXPECT_EQ(rec->seen[7].name, "x");
  EXPECT_EQ(rec->seen[7].new_name, "y");
  EXPECT_EQ(rec->seen[8].field, std::to_string(int(SchemaChangeKind::TableDropped)));
  // The rewrite refreshed the stored text and refuses what is not an object.
  EXPECT_FALSE(CoreDBTestAccess::rewrite_record_raw(db, id("a/1"), "{}").ok());  // removed node
  ASSERT_TRUE(db.put("a/2", "{}").ok());
  // An array is rejected because the record must be an object. On the next line, "{" is rejected
  // because it does not parse.
  EXPECT_FALSE(CoreDBTestAccess::rewrite_record_raw(db, id("a/2"), "[1]").ok());
  EXPECT_FALSE(CoreDBTestAccess::rewrite_record_raw(db, id("a/2"), "{").ok());
}

// The logged text already carries the metadata members. Both the event and the stored text must be
// exactly that string, not restamped with the clock.
TEST_F(RegistryFixture, ReplayedPutsReportTheLoggedText) {
  const std::string logged =
      R"({"_collection":"a","_created_unix":5,"_id":"a/1","_key":"1","_updated_unix":6})";
  // Replay runs only between setting and clearing the replaying flag.
  CoreDBTestAccess::set_replaying(db, true);
  files::replay(db, wal::Put{"a/1", logged});
  CoreDBTestAccess::set_replaying(db, false);
  ASSERT_EQ(rec->seen.size(), 1u);
  EXPECT_EQ(rec->seen[0].new_text, logged);
  EXPECT_EQ(text("a/1"), logged);
}

// Rebuild kinds of four methods: every write touches "coll:<collection>".
struct DeferFixture : ::testing::Test {
  // Four rebuild kinds write into one log. Each node write makes every kind touch
  // "coll:<collection>".
  DeferFixture() {
    for (IndexMethod m : {IndexMethod::Hnsw, IndexMethod::Search, IndexMethod::Gin,
                          IndexMethod::Bm25}) {
      db.indexes().add_kind(std::make_unique<RecordingKind>(m, true, &rebuilds));
    }
  }
  CoreDB db;
  std::vector<std::string> rebuilds;
};

TEST_F(DeferFixture, WithoutDeferralEachWriteRebuildsAtOnce) {
  ASSERT_TRUE(db.put("a/1", R"({"_collection":"a"})").ok());
  // One put makes each of the four kinds rebuild "coll:a" once, giving four log lines.
  EXPECT_EQ(rebuilds.size(), 4u);
  EXPECT_TRUE(db.indexes().pending().empty());
}

TEST_F(DeferFixture, DeferredIndexesAreRecordedOnceAndFlushedOnceInOrder) {
  CoreDBTestAccess::set_defer_index_upkeep(db, true);
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(db.put("a/" + std::to_string(i), R"({"_collection":"a"})").ok());
  }
  ASSERT_TRUE(db.put("b/1", R"({"_collection":"b"})").ok());
  db.remove("a/0");
  EXPECT_TRUE(rebuilds.empty());
  // Five puts and one remove touch coll:a, and one put touches coll:b. Pending keeps each kind and
  // index once: 4 kinds × {coll:a, coll:b} = 8.
  EXPECT_EQ(db.indexes().pending().size(), 8u);  // 4 kinds x 2 collections
  CoreDBTestAccess::flush_deferred_indexes(db);
  // The flush follows flush_rank first, then the index name within a rank.
  EXPECT_EQ(rebuilds, (std::vector<std::string>{
                          "bm25 coll:a", "bm25 coll:b", "gin coll:a", "gin coll:b",
                          "search coll:a", "search coll:b", "hnsw coll:a", "hnsw coll:b"}));
  EXPECT_TRUE(db.indexes().pending().empty());
  // The flag is clear: the next write rebuilds at once.
  rebuilds.clear();
  ASSERT_TRUE(db.put("a/9", R"({"_collection":"a"})").ok());
  EXPECT_EQ(rebuilds.size(), 4u);
}

TEST_F(DeferFixture, AFlushDuringReplayWaitsForTheEndOfTheReplay) {
  CoreDBTestAccess::set_replaying(db, true);
  files::replay(db, wal::Put{"a/1", R"({"_collection":"a"})"});
  files::replay(db, wal::Put{"a/2", R"({"_collection":"a"})"});
  // While replaying, the flush leaves everything pending. Two puts into "a" give 4 kinds × 1 index
  // = 4 entries.
  CoreDBTestAccess::flush_deferred_indexes(db);  // as a replayed statement may ask
  EXPECT_TRUE(rebuilds.empty());
  EXPECT_EQ(db.indexes().pending().size(), 4u);
  CoreDBTestAccess::set_replaying(db, false);
  CoreDBTestAccess::flush_deferred_indexes(db);
  EXPECT_EQ(rebuilds.size(), 4u);
  EXPECT_TRUE(db.indexes().pending().empty());
}

TEST(RegistryOpen, ReplayEndsWithTheDeferredRebuildsAndAClearFlag) {
  char tmpl[] = "/tmp/registry_test_XXXXXX";
  // mkdtemp rewrites the template in place with the created directory name.
  std::string dir = mkdtemp(tmpl);
  {
    auto db = files::open_directory(dir);
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE((*db)->put("a/1", R"({"_collection":"a","n":1})").ok());
    ASSERT_TRUE((*db)->put("a/2", R"({"_collection":"a","n":2})").ok());
  }
  // The first database was closed by the scope above. Opening the directory again replays its log.
  auto db = files::open_directory(dir);
  ASSERT_TRUE(db.ok());
  EXPECT_TRUE((*db)->indexes().pending().empty());
  // Upkeep is not deferred after the open: a b-tree built now follows writes.
  (*db)->indexes().find<BTreeKind>()->create(*(*db), node_id_of("a"), "n");
  ASSERT_TRUE((*db)->put("a/3", R"({"_collection":"a","n":2})").ok());
  const IdList* two = (*db)->indexes().field_index(id("a"), "n")->find(FieldKey::number(2));
  ASSERT_NE(two, nullptr);
  EXPECT_EQ(two->size(), 2u);
  fs::remove_all(dir);
}

// ---- the b-tree kind

std::vector<uint64_t> ids_under(const CoreDB& db, std::string_view coll, std::string_view field,
                                const FieldKey& key) {
  // Returns an empty list both when there is no index and when the key is absent. Tests that need
  // to tell these apart check field_index for nullptr instead.
  const BTreeIndex* idx = db.indexes().field_index(id(coll), field);
  if (!idx) return {};
  const IdList* l = idx->find(key);
  return l ? l->to_vector() : std::vector<uint64_t>{};
}

// p/1 moves from x=1 to x=2 and gains y="s". Key 1 empties, and key 2 lists p/2 then p/1 as
// to_vector returns them.
TEST(BTreeKind, FollowsRewritesAndSchemaChanges) {
  CoreDB db;
  ASSERT_TRUE(db.put("p/1", R"({"_collection":"p","x":1})").ok());
  ASSERT_TRUE(db.put("p/2", R"({"_collection":"p","x":2})").ok());
  db.indexes().find<BTreeKind>()->create(db, node_id_of("p"), "x");
  // No document has "y" yet, so this index starts empty and is filled only by the rewrite.
  db.indexes().find<BTreeKind>()->create(db, node_id_of("p"), "y");

  ASSERT_TRUE(CoreDBTestAccess::rewrite_record_raw(db, id("p/1"), R"({"_collection":"p","x":2,"y":"s"})").ok());
  EXPECT_TRUE(ids_under(db, "p", "x", FieldKey::number(1)).empty());
  EXPECT_EQ(ids_under(db, "p", "x", FieldKey::number(2)),
            (std::vector<uint64_t>{id("p/2"), id("p/1")}));
  EXPECT_EQ(ids_under(db, "p", "y", FieldKey::string("s")), std::vector<uint64_t>{id("p/1")});

  // Removing the declaration of "y" discards its index entirely.
  CoreDBTestAccess::schema_changed(db, {SchemaChangeKind::DeclarationRemoved, "p", "y", {}});
  EXPECT_EQ(db.indexes().field_index(id("p"), "y"), nullptr);
  // After a column rename the index is filed under the new name, built from
  // the stored documents.
  ASSERT_TRUE(CoreDBTestAccess::rewrite_record_raw(db, id("p/1"), R"({"_collection":"p","z":7})").ok());
  ASSERT_TRUE(CoreDBTestAccess::rewrite_record_raw(db, id("p/2"), R"({"_collection":"p","z":8})").ok());
  CoreDBTestAccess::schema_changed(db, {SchemaChangeKind::ColumnRenamed, "p", "x", "z"});
  EXPECT_EQ(db.indexes().field_index(id("p"), "x"), nullptr);
  EXPECT_EQ(ids_under(db, "p", "z", FieldKey::number(7)), std::vector<uint64_t>{id("p/1")});
  // A table rename files the index under the new collection's id, and nothing stays under the old
  // one.
  CoreDBTestAccess::schema_changed(db, {SchemaChangeKind::TableRenamed, "p", {}, "q"});
  EXPECT_EQ(db.indexes().field_index(id("p"), "z"), nullptr);
  ASSERT_NE(db.indexes().field_index(id("q"), "z"), nullptr);
  CoreDBTestAccess::schema_changed(db, {SchemaChangeKind::TableDropped, "q", {}, {}});
  EXPECT_EQ(db.indexes().field_index(id("q"), "z"), nullptr);
}

// Every id with its number as stored ("p/1=3.0"), keys ascending, and the
// whole-double ids.
std::string stored_numbers(const CoreDB& db, std::string_view coll, std::string_view field) {
  const BTreeIndex* idx = db.indexes().field_index(id(coll), field);
  // Returns "none" when there is no index. Otherwise only number keys are listed, sorted by their
  // text.
  if (!idx) return "none";
  std::vector<std::string> out;
  for (const auto& [key, ids] : idx->entries) {
    if (key.kind != FieldKey::Kind::Number) continue;
    for (uint64_t i : ids) {
      out.push_back(db.node_data(i)->slug + "=" + idx->stored_number(key, i).to_json().dump());
    }
  }
  std::sort(out.begin(), out.end());
  std::string text;
  for (const auto& o : out) text += o + " ";
  // For example, "p/1=3.0 p/2=3 p/3=-0.0 p/4=1e+20 p/5=2.5 whole 3". The count comes from
  // whole_doubles.
  return text + "whole " + std::to_string(idx->whole_doubles.size());
}

// One key stands for 3 and 3.0; the index still gives each id its own form
// through every kind of write, as a fresh build does.
TEST(BTreeKind, NumbersKeepTheirFormThroughEveryWrite) {
  CoreDB db;
  db.indexes().find<BTreeKind>()->create(db, node_id_of("p"), "x");
  struct Step {
    const char* what;
    std::function<void()> write;
    const char* want;
  };
  // Whole count through the steps: 3 (3.0, -0.0, 1e20). Then 4 when p/2 becomes 3.0. Then 3 when
  // p/1 becomes 3. Then 1 when p/2 is removed and p/4 becomes text. Then 3 after the bulk adds 7.0
  // and p/1 returns to 3.0.
  const std::vector<Step> steps = {
      {"puts", [&] {
         ASSERT_TRUE(db.put("p/1", R"({"_collection":"p","x":3.0})").ok());
         ASSERT_TRUE(db.put("p/2", R"({"_collection":"p","x":3})").ok());
         ASSERT_TRUE(db.put("p/3", R"({"_collection":"p","x":-0.0})").ok());
         ASSERT_TRUE(db.put("p/4", R"({"_collection":"p","x":1e20})").ok());
         ASSERT_TRUE(db.put("p/5", R"({"_collection":"p","x":2.5})").ok());
       },
       "p/1=3.0 p/2=3 p/3=-0.0 p/4=1e+20 p/5=2.5 whole 3"},
      {"integer to double of one value", [&] {
         ASSERT_TRUE(db.put("p/2", R"({"_collection":"p","x":3.0})").ok());
       },
       "p/1=3.0 p/2=3.0 p/3=-0.0 p/4=1e+20 p/5=2.5 whole 4"},
      {"double to integer of one value by a rewrite", [&] {
         ASSERT_TRUE(CoreDBTestAccess::rewrite_record_raw(db, id("p/1"), R"({"_collection":"p","x":3})").ok());
       },
       "p/1=3 p/2=3.0 p/3=-0.0 p/4=1e+20 p/5=2.5 whole 3"},
      {"removal and a text", [&] {
         db.remove("p/2");
         ASSERT_TRUE(db.put("p/4", R"({"_collection":"p","x":"t"})").ok());
       },
       "p/1=3 p/3=-0.0 p/5=2.5 whole 1"},
      {"bulk", [&] {
         std::vector<std::pair<std::string, Json>> rows;
         rows.emplace_back("p/6", *Json::parse(R"({"_collection":"p","x":7.0})"));
         rows.emplace_back("p/1", *Json::parse(R"({"_collection":"p","x":3.0})"));
         ASSERT_TRUE(CoreDBTestAccess::put_value_bulk(db, std::move(rows)).ok());
       },
       "p/1=3.0 p/3=-0.0 p/5=2.5 p/6=7.0 whole 3"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.write();
    EXPECT_EQ(stored_numbers(db, "p", "x"), step.want);
    const std::string live = stored_numbers(db, "p", "x");
    // Recreating the index from the stored documents must give the same text as the index kept by
    // upkeep.
    db.indexes().find<BTreeKind>()->create(db, node_id_of("p"), "x");
    EXPECT_EQ(stored_numbers(db, "p", "x"), live);
  }
}

TEST(BTreeKind, IndexNamesRoundTrip) {
  // The name joins the collection id and the field with ':'. Parsing keeps everything after the
  // first colon as the field, so "a:b" survives.
  auto name = BTreeKind::index_name(42, "a:b");
  EXPECT_EQ(name, "42:a:b");
  auto back = BTreeKind::parse_name(name);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->first, 42u);
  EXPECT_EQ(back->second, "a:b");
  // Rejected because the part before the colon is not a number. "12" below is rejected because it
  // has no separator.
  EXPECT_FALSE(BTreeKind::parse_name("x:y").has_value());
  EXPECT_FALSE(BTreeKind::parse_name("12").has_value());
}

// ---- the single and the bulk upsert store the same documents

TEST(UpsertForms, PutAndBulkStoreEqualDocumentsAndReplayKeepsThem) {
  // The repeated slugs test an update of an existing document. The second "t/recreated" also
  // supplies its own creation time.
  const std::vector<std::pair<std::string, std::string>> inputs = {
      {"t/plain", R"({"a":1})"},
      {"t/coll", R"({"_collection":"t","a":[1,{"b":null}]})"},
      {"t/created", R"({"_created_unix":7,"a":1})"},
      {"t/created_str", R"({"_created_unix":"yesterday"})"},
      {"t/updated", R"({"_updated_unix":1})"},
      {"t/id", R"({"_id":"other","_key":"k"})"},
      {"nested", R"({"inner":{"_id":"x","_key":"y"}})"},
      {"t/again", R"({"v":1})"},
      {"t/again", R"({"v":2})"},
      {"t/recreated", R"({"v":1})"},
      {"t/recreated", R"({"v":2,"_created_unix":3})"},
  };
  char tmpl_a[] = "/tmp/upsert_forms_a_XXXXXX";
  char tmpl_b[] = "/tmp/upsert_forms_b_XXXXXX";
  std::string dir_a = mkdtemp(tmpl_a), dir_b = mkdtemp(tmpl_b);
  // Both texts are parsed before comparing, so member order and number formatting in the stored
  // text do not matter.
  auto compare = [&](CoreDB& a, CoreDB& b) {
    for (const auto& [slug, _] : inputs) {
      auto ta = a.get(slug), tb = b.get(slug);
      ASSERT_TRUE(ta && tb) << slug;
      EXPECT_EQ(*Json::parse(*ta), *Json::parse(*tb)) << slug << ": " << *ta << " vs " << *tb;
    }
  };
  {
    auto a = std::move(files::open_directory(dir_a).value());
    auto b = std::move(files::open_directory(dir_b).value());
    int64_t t = kT;
    for (const auto& [slug, doc] : inputs) {
      // Both databases see the same clock for each input, and every input gets a different
      // millisecond.
      CoreDBTestAccess::set_clock_override_ms(*a, t);
      CoreDBTestAccess::set_clock_override_ms(*b, t);
      ++t;
      ASSERT_TRUE(a->put(slug, doc).ok());
      std::vector<std::pair<std::string, Json>> rows;
      rows.emplace_back(slug, *Json::parse(doc));
      ASSERT_TRUE(CoreDBTestAccess::put_value_bulk(*b, std::move(rows)).ok());
    }
    compare(*a, *b);
    // The first "t/again" put ran at index 7 with clock kT+7. The update at kT+8 kept that
    // creation time.
    EXPECT_EQ(*Json::parse(*a->get("t/again"))->get("_created_unix"), Json(int64_t(kT + 7)));
    // An explicit "_created_unix" in the update replaces the stored creation time.
    EXPECT_EQ(*Json::parse(*a->get("t/recreated"))->get("_created_unix"), Json(int64_t(3)));
  }
  // Replay reproduces both.
  auto a = std::move(files::open_directory(dir_a).value());
  auto b = std::move(files::open_directory(dir_b).value());
  compare(*a, *b);
  fs::remove_all(dir_a);
  fs::remove_all(dir_b);
}

}  // namespace
