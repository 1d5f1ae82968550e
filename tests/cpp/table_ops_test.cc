// Whole-table changes of CoreDB: drop_table_raw and alter_table_raw (each
// operation and each refusal), what they report to the index registry, how
// a failing payload store leaves them, and their replay from the log.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/btree_kind.h"
#include "core/core_db.h"
#include "core_access.h"
#include "util/overload.h"
#include "support/fault_env.h"
#include "files/database_files.h"

using namespace tolvane;
namespace fs = std::filesystem;

namespace {

// Fixed clock value, in milliseconds, that the fixture installs before any write, so that
// time-dependent stored data is the same in every run and every case.
constexpr int64_t kT = 1700000000000;

// Maps a slug or a collection name to its node id. Collections are looked up by the id of their
// bare name, as in collection_members(id("t")).
uint64_t id(std::string_view s) { return node_id_of(s); }

// Builds a column definition that is Text unless a type is given. The fixture and the add helper
// declare their columns through it.
FieldDef col(std::string name, FieldType ty = FieldType::Text) {
  FieldDef f;
  f.name = std::move(name);
  f.ty = ty;
  return f;
}

// The following helpers wrap each alter-table variant into an AlterTableOp, so the test tables can
// list operations inline. drop's if_exists only excuses a missing column, not a missing table.
AlterTableOp add(std::string name) { return {AlterTableOp::AddColumn{col(name)}}; }
AlterTableOp drop(std::string name, bool if_exists = false) {
  return {AlterTableOp::DropColumn{std::move(name), if_exists}};
}
AlterTableOp rename(std::string from, std::string to) {
  return {AlterTableOp::RenameColumn{std::move(from), std::move(to)}};
}
AlterTableOp rename_table(std::string to) { return {AlterTableOp::RenameTable{std::move(to)}}; }
AlterTableOp retype(std::string name, FieldType ty) {
  return {AlterTableOp::AlterColumnType{std::move(name), ty}};
}

// Everything a table operation may change, in comparable form.
struct State {
  // nullopt when get finds no row, so a deleted row differs from one holding any text.
  std::map<std::string, std::optional<std::string>> docs;  // slug -> stored text
  std::map<std::string, std::string> schemas;              // name -> JSON form
  // A collection with no member list is stored as an empty vector, so "absent" and "empty" compare
  // equal.
  std::map<std::string, std::vector<uint64_t>> members;    // collection -> ids, sorted
  size_t nodes = 0;
  uint64_t edges = 0;
  friend bool operator==(const State&, const State&) = default;
};

// Snapshots the given rows, every table's schema JSON, the given collections' members, and the
// node and edge counts. Member ids are sorted, so two states compare equal whatever order the
// member list keeps.
State state_of(const CoreDB& db, const std::vector<std::string>& slugs,
               const std::vector<std::string>& collections) {
  State s;
  for (const auto& slug : slugs) s.docs[slug] = db.get(slug);
  for (const auto& [name, schema] : db.catalog().tables()) s.schemas[name] = schema.to_json();
  for (const auto& c : collections) {
    std::vector<uint64_t> ids;
    if (const IdList* m = db.collection_members(id(c))) ids = m->to_vector();
    std::sort(ids.begin(), ids.end());
    s.members[c] = ids;
  }
  s.nodes = db.node_count();
  s.edges = db.edge_store().edge_count();
  return s;
}

// The fields of a collection that have a b-tree index, among `fields`.
std::set<std::string> btree_fields(const CoreDB& db, std::string_view collection,
                                   const std::vector<std::string>& fields) {
  std::set<std::string> out;
  for (const auto& f : fields) {
    // A field counts as indexed whenever field_index returns non-null, whether or not the schema
    // declares it.
    if (db.indexes().field_index(id(collection), f)) out.insert(f);
  }
  return out;
}

// A b-tree index equals the one built afresh from the collection's stored rows.
void expect_btree_current(const CoreDB& db, std::string_view collection, std::string_view field) {
  // Stops the test, with collection.field in the message, when no b-tree exists.
  const BTreeIndex* idx = db.indexes().field_index(id(collection), field);
  ASSERT_NE(idx, nullptr) << collection << "." << field;
  std::vector<std::pair<FieldKey, std::set<uint64_t>>> expected;
  if (const IdList* members = db.collection_members(id(collection))) {
    std::string scratch;
    // Rebuilds the expected key-to-ids map by reading each member's stored text. Rows whose text
    // yields no key for the field (member_key returns nothing) are skipped, as the index should
    // skip them.
    for (uint64_t n : *members) {
      auto key = BTreeKind::member_key(db.stored_text(n, scratch), field);
      if (!key) continue;
      // Keys are matched by equality with a linear search; the expected list is small.
      auto it = std::find_if(expected.begin(), expected.end(),
                             [&](const auto& e) { return e.first == *key; });
      if (it == expected.end()) {
        expected.push_back({*key, {n}});
      } else {
        it->second.insert(n);
      }
    }
  }
  // Equal key counts plus every expected key found with the same id set means the index holds
  // nothing extra or stale.
  ASSERT_EQ(idx->key_count(), expected.size()) << collection << "." << field;
  for (const auto& [key, ids] : expected) {
    const IdList* got = idx->find(key);
    ASSERT_NE(got, nullptr) << collection << "." << field;
    auto v = got->to_vector();
    EXPECT_EQ(std::set<uint64_t>(v.begin(), v.end()), ids) << collection << "." << field;
  }
}

// Table "t": declared columns _key, a, b, d, emb (VECTOR), v (declared in
// `vector`), w (a vector is stored under it), r (declared btree, no index
// built), h (hash only); b-trees on a, b, c, d. Rows t/1..t/4 (one with
// spaces and unsorted members, one holding "c" but neither a nor b), an
// unrelated row o/1, a collection "loose" with a member and no schema, and
// an empty table "u".
struct TableFixture {
  TableFixture() {
    // The clock is set before the first write, so every stored timestamp uses kT.
    CoreDBTestAccess::set_clock_override_ms(db, kT);
    TableSchema t;
    t.collection = "t";
    // Column order matters: the AlterCase table below edits fields[1] (a), fields[7] (r) and
    // fields[8] (h) by position.
    for (auto [name, ty] : std::initializer_list<std::pair<const char*, FieldType>>{
             {"_key", FieldType::Text},
             {"a", FieldType::Integer},
             {"b", FieldType::Text},
             {"d", FieldType::Text},
             {"emb", FieldType::Vector},
             {"v", FieldType::Text},
             {"w", FieldType::Text},
             {"r", FieldType::Integer},
             {"h", FieldType::Text}}) {
      t.fields.push_back(col(name, ty));
    }
    t.indexes.hash = {"_key", "b", "h"};
    // r is declared in range but no b-tree is created for it below. c has a b-tree but is not a
    // declared column.
    t.indexes.range = {"a", "b", "r"};
    t.indexes.fulltext = {"b"};
    t.indexes.vector = {"v"};
    t.indexes.search = {{"a", "b"}};
    t.indexes.build_versions = {{"btree:a", 1}};
    CoreDBTestAccess::create_table_raw(db, t);
    TableSchema u;
    u.collection = "u";
    CoreDBTestAccess::create_table_raw(db, u);
    put("t/1", R"({"_collection":"t","a":1,"b":"x"})");
    // Spaces and unsorted keys let the tests tell an untouched row (text kept byte for byte) from
    // a rewritten one (compact, keys sorted).
    put("t/2", R"({ "b" : "y",  "_collection" : "t", "a" : 2 })");
    put("t/3", R"({"_collection":"t","c":5})");
    // t/4 holds both a and c, so renaming a to c must choose between them.
    put("t/4", R"({"_collection":"t","a":3,"c":"old"})");
    put("o/1", R"({"_collection":"o","a":1,"b":"z"})");
    put("loose/1", R"({"_collection":"loose"})");
    // This stored vector is what makes w a vector column for the rename refusal, though w is
    // declared Text.
    EXPECT_TRUE(CoreDBTestAccess::put_vector(db, "t/1", "w", {1, 2}).ok());
    // B-trees on t.a, t.b, t.c and t.d, plus o.a. o.a is checked later to prove operations on t
    // leave other collections' indexes alone.
    for (const char* f : {"a", "b", "c", "d"}) db.indexes().find<BTreeKind>()->create(db, node_id_of("t"), f);
    db.indexes().find<BTreeKind>()->create(db, node_id_of("o"), "a");
  }
  // ASSERT inside a helper only leaves the helper, but it still fails the test with the slug.
  void put(const char* slug, const char* json) { ASSERT_TRUE(db.put(slug, json).ok()) << slug; }
  State state() const {
    // people and t2 are included so that the targets of the rename-table cases are part of every
    // comparison.
    return state_of(db, slugs, {"t", "o", "loose", "u", "people", "t2"});
  }
  CoreDB db;
  const std::vector<std::string> slugs = {"t/1", "t/2", "t/3", "t/4", "o/1", "loose/1"};
  const std::vector<std::string> t_rows = {"t/1", "t/2", "t/3", "t/4"};
  // Covers undeclared c, unindexed r and hash-only h, so a b-tree built or dropped by mistake
  // shows up in btree_fields.
  const std::vector<std::string> fields = {"_key", "a", "b", "c", "d", "r", "h"};
};

// ---------------------------------------------------------------- refusals

struct RefusalCase {
  const char* table;
  AlterTableOp op;
  const char* message;
};

// Every case runs on a fresh fixture. Both the check and the raw apply must refuse with
// ErrorKind::Sql and the same text, and neither may change any stored row, schema, member list,
// count or b-tree.
TEST(AlterTableRefusals, EachRefusalHasItsTextAndChangesNothing) {
  // loose is refused as a rename target though it has no schema, so a collection that only has
  // members counts as an existing table. emb (VECTOR type), v (in indexes.vector) and w (holds a
  // stored vector) are each refused as vector columns.
  const RefusalCase cases[] = {
      {"x", add("q"), "invalid value: table 'x' does not exist"},
      {"t", add("a"), "invalid value: column 'a' already exists in 't'"},
      {"x", drop("a", true), "invalid value: table 'x' does not exist"},
      {"t", drop("zz"), "invalid value: column 'zz' does not exist in 't'"},
      {"x", rename("a", "q"), "invalid value: table 'x' does not exist"},
      {"t", rename("zz", "q"), "invalid value: column 'zz' does not exist in 't'"},
      {"t", rename("a", "a"), "invalid value: column 'a' already exists in 't'"},
      {"t", rename("a", "b"), "invalid value: column 'b' already exists in 't'"},
      {"t", rename("emb", "e2"), "invalid value: cannot rename vector column 'emb'"},
      {"t", rename("v", "v2"), "invalid value: cannot rename vector column 'v'"},
      {"t", rename("w", "w2"), "invalid value: cannot rename vector column 'w'"},
      {"t", rename_table("t"), "invalid value: table 't' already exists"},
      {"t", rename_table("u"), "invalid value: table 'u' already exists"},
      {"t", rename_table("loose"), "invalid value: table 'loose' already exists"},
      {"x", rename_table("y"), "invalid value: table 'x' does not exist"},
      {"x", retype("a", FieldType::Real), "invalid value: table 'x' does not exist"},
      {"t", retype("zz", FieldType::Real), "invalid value: column 'zz' does not exist in 't'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.table) + " " + c.op.to_json());
    TableFixture f;
    const State before = f.state();
    const auto btrees = btree_fields(f.db, "t", f.fields);
    // check_alter_table and alter_table_raw are expected to agree case by case on the refusal
    // text.
    Status checked = CoreDBTestAccess::check_alter_table(f.db, c.table, c.op);
    ASSERT_FALSE(checked.ok());
    EXPECT_EQ(checked.error().kind, ErrorKind::Sql);
    EXPECT_EQ(checked.error().text, c.message);
    auto applied = CoreDBTestAccess::alter_table_raw(f.db, c.table, c.op);
    ASSERT_FALSE(applied.ok());
    EXPECT_EQ(applied.error().kind, ErrorKind::Sql);
    EXPECT_EQ(applied.error().text, c.message);
    EXPECT_EQ(f.state(), before);
    EXPECT_EQ(btree_fields(f.db, "t", f.fields), btrees);
  }
}

// ---------------------------------------------------------------- operations

struct AlterCase {
  const char* name;
  AlterTableOp op;
  // The value alter_table_raw returns.
  uint64_t count;
  const char* table_after;
  // The expected document of a row of t (false: the row is not rewritten).
  std::function<bool(Json&)> edit_row;
  std::function<void(TableSchema&)> edit_schema;
  // The fields of the table that must have a b-tree afterwards, among the fixture's field list.
  std::set<std::string> btrees_after;
};

// For each case, the expected schema is the current one edited by edit_schema. Each row of t must
// equal its original parsed and edited by edit_row, or be untouched when edit_row returns false.
// Other collections, the table u, o's index and the node count must stay as they were.
TEST(AlterTable, EachOperationRewritesRowsSchemaAndIndexes) {
  auto no_rows = [](Json&) { return false; };
  // Expected counts come from the fixture rows. Dropping b rewrites t/1 and t/2, the only rows
  // holding b. Renaming a touches t/1, t/2 and t/4. Retyping and adding rewrite no row.
  const AlterCase cases[] = {
      {"add column", add("q"), 0, "t", no_rows,
       [](TableSchema& s) { s.fields.push_back(col("q")); },
       {"a", "b", "c", "d"}},
      {"drop column", drop("b"), 2, "t", [](Json& d) { return d.erase("b"); },
       [](TableSchema& s) {
         std::erase_if(s.fields, [](const FieldDef& f) { return f.name == "b"; });
         s.indexes.hash = {"_key", "h"};
         s.indexes.range = {"a", "r"};
         s.indexes.fulltext = {};
       },
       {"a", "c", "d"}},
      {"drop missing column if exists", drop("zz", true), 0, "t", no_rows, [](TableSchema&) {},
       {"a", "b", "c", "d"}},
      {"drop column no row holds", drop("d"), 0, "t", no_rows,
       [](TableSchema& s) {
         std::erase_if(s.fields, [](const FieldDef& f) { return f.name == "d"; });
       },
       {"a", "b", "c"}},
      {"drop _key", drop("_key"), 4, "t", [](Json& d) { return d.erase("_key"); },
       [](TableSchema& s) {
         s.fields.erase(s.fields.begin());
         s.indexes.hash = {"b", "h"};
       },
       {"a", "b", "c", "d"}},
      // t/4 holds both: the value of a wins.
      {"rename column", rename("a", "c"), 3, "t",
       [](Json& d) {
         const Json* a = d.get("a");
         if (!a) return false;
         Json v = *a;
         d.erase("a");
         d.set("c", std::move(v));
         return true;
       },
       [](TableSchema& s) {
         s.fields[1].name = "c";
         s.indexes.range = {"c", "b", "r"};
         s.indexes.search = {{"c", "b"}};
       },
       {"b", "c", "d"}},
      {"rename table", rename_table("people"), 4, "people",
       [](Json& d) {
         d.set("_collection", Json("people"));
         return true;
       },
       [](TableSchema& s) { s.collection = "people"; }, {"a", "b", "c", "d"}},
      {"retype range column", retype("a", FieldType::Real), 0, "t", no_rows,
       [](TableSchema& s) { s.fields[1].ty = FieldType::Real; }, {"a", "b", "c", "d"}},
      // Declared in range without an index: the retype builds it.
      {"retype unbuilt range column", retype("r", FieldType::Text), 0, "t", no_rows,
       [](TableSchema& s) { s.fields[7].ty = FieldType::Text; }, {"a", "b", "c", "d", "r"}},
      {"retype hash column", retype("h", FieldType::Integer), 0, "t", no_rows,
       [](TableSchema& s) { s.fields[8].ty = FieldType::Integer; }, {"a", "b", "c", "d"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TableFixture f;
    const State before = f.state();
    // Copied before the alteration, so the expected schema is built from the pre-alter state.
    TableSchema schema = f.db.catalog().tables().at("t");
    c.edit_schema(schema);
    ASSERT_TRUE(CoreDBTestAccess::check_alter_table(f.db, "t", c.op).ok());
    auto r = CoreDBTestAccess::alter_table_raw(f.db, "t", c.op);
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(*r, c.count);

    uint64_t rewritten = 0;
    for (const auto& slug : f.t_rows) {
      // Every expected document starts from the row's text before the operation.
      Json doc = *Json::parse(*before.docs.at(slug));
      if (c.edit_row(doc)) {
        ++rewritten;
        // Rewritten rows come back compact, keys sorted.
        EXPECT_EQ(f.db.get(slug), doc.dump()) << slug;
      } else {
        // Rows that are not rewritten keep their exact original text, including t/2's spacing.
        EXPECT_EQ(f.db.get(slug), before.docs.at(slug)) << slug;
      }
      const NodeData* nd = f.db.node_data(id(slug));
      ASSERT_NE(nd, nullptr);
      EXPECT_EQ(nd->slug, slug);
      // For a table rename, every row of t must now report people as its collection, while its
      // slug stays.
      EXPECT_EQ(f.db.collection_of(*nd), c.table_after);
    }
    // For the table rename, only the returned count at the earlier EXPECT checks the number; the
    // per-row documents were checked above.
    if (!std::holds_alternative<AlterTableOp::RenameTable>(c.op.op)) {
      EXPECT_EQ(rewritten, c.count);
    }
    // Other collections and tables are left alone.
    for (const char* other : {"o/1", "loose/1"}) EXPECT_EQ(f.db.get(other), before.docs.at(other));
    EXPECT_TRUE(f.db.catalog().tables().contains("u"));
    EXPECT_NE(f.db.indexes().field_index(id("o"), "a"), nullptr);

    ASSERT_TRUE(f.db.catalog().tables().contains(c.table_after));
    EXPECT_EQ(f.db.catalog().tables().at(c.table_after), schema);
    // t (or its new name) and u are the only tables; loose and o never had schemas.
    EXPECT_EQ(f.db.catalog().tables().size(), 2u);
    EXPECT_EQ(btree_fields(f.db, c.table_after, f.fields), c.btrees_after);
    // Each remaining b-tree must match a fresh build from the rewritten rows. For a column rename
    // this means keys moved to the new field.
    for (const auto& field : c.btrees_after) expect_btree_current(f.db, c.table_after, field);
    const IdList* members = f.db.collection_members(id(c.table_after));
    ASSERT_NE(members, nullptr);
    EXPECT_EQ(members->size(), 4u);
    EXPECT_EQ(f.db.collection_name(id(c.table_after)), c.table_after);
    EXPECT_EQ(f.db.node_count(), before.nodes);
  }
}

TEST(AlterTable, RenameTableMovesMembersAndIndexesAway) {
  TableFixture f;
  ASSERT_TRUE(CoreDBTestAccess::alter_table_raw(f.db, "t", rename_table("people")).ok());
  // After the rename the old name has no members, no registered name, no b-trees and no schema.
  EXPECT_EQ(f.db.collection_members(id("t")), nullptr);
  EXPECT_FALSE(f.db.collection_name(id("t")).has_value());
  EXPECT_EQ(btree_fields(f.db, "t", f.fields), std::set<std::string>{});
  EXPECT_FALSE(f.db.catalog().tables().contains("t"));
  // Slugs and ids stay; so do vectors.
  EXPECT_TRUE(f.db.vector_store("w")->get(id("t/1")).has_value());
  // A later write to the renamed collection lands among its members.
  f.put("people/9", R"({"_collection":"people","a":7})");
  // Four moved rows plus the new people/9, and the people.a b-tree picks up the new row as well.
  EXPECT_EQ(f.db.collection_members(id("people"))->size(), 5u);
  expect_btree_current(f.db, "people", "a");

  // A table without rows: 0, and its new name is registered with an empty list.
  auto r = CoreDBTestAccess::alter_table_raw(f.db, "u", rename_table("u2"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 0u);
  EXPECT_EQ(f.db.collection_name(id("u2")), "u2");
  ASSERT_NE(f.db.collection_members(id("u2")), nullptr);
  EXPECT_TRUE(f.db.collection_members(id("u2"))->empty());
  EXPECT_EQ(f.db.catalog().tables().at("u2").collection, "u2");
}

// Dropping the geo column rewrites g/1, and the rewrite must clear the spatial data derived from
// the old geo value.
TEST(AlterTable, RewritesRefreshSpatialData) {
  CoreDB db;
  TableSchema t;
  t.collection = "g";
  t.fields.push_back(col("geo", FieldType::Geo));
  CoreDBTestAccess::create_table_raw(db, t);
  ASSERT_TRUE(
      db.put("g/1", R"({"_collection":"g","geo":{"type":"Point","coordinates":[10,20]}})").ok());
  ASSERT_TRUE(db.node_data(id("g/1"))->spatial.has_value());
  ASSERT_EQ(*CoreDBTestAccess::alter_table_raw(db, "g", drop("geo")), 1u);
  EXPECT_FALSE(db.node_data(id("g/1"))->spatial.has_value());
}

// ---------------------------------------------------------------- drop table

TEST(DropTable, RemovesExactlyTheMembersWithEdgesVectorsIndexesAndSchema) {
  // The edges leave from, arrive at and avoid the dropped table. A vector on o/1 shares the w
  // store with t/1.
  TableFixture f;
  ASSERT_TRUE(f.db.link("t/1", "o/1", "e").ok());
  ASSERT_TRUE(f.db.link("o/1", "t/2", "e").ok());
  ASSERT_TRUE(f.db.link("o/1", "loose/1", "e").ok());
  ASSERT_TRUE(CoreDBTestAccess::put_vector(f.db, "o/1", "w", {3, 4}).ok());
  const State before = f.state();

  // Returns the number of rows removed: the four members of t, not o/1 or loose/1.
  EXPECT_EQ(CoreDBTestAccess::drop_table_raw(f.db, "t"), 4u);
  for (const auto& slug : f.t_rows) {
    EXPECT_FALSE(f.db.get(slug).has_value()) << slug;
    EXPECT_EQ(f.db.node_data(id(slug)), nullptr) << slug;
  }
  EXPECT_EQ(f.db.node_count(), before.nodes - 4);
  // Both edges touching a row of t go from the edge store and from o/1's forward list. Only o/1 ->
  // loose/1 is left.
  EXPECT_EQ(f.db.edge_store().edge_count(), 1u);  // o/1 -> loose/1
  EXPECT_EQ(f.db.edge_store().forward(id("o/1")).to_vector().size(), 1u);
  EXPECT_FALSE(f.db.vector_store("w")->get(id("t/1")).has_value());
  EXPECT_TRUE(f.db.vector_store("w")->get(id("o/1")).has_value());
  EXPECT_FALSE(f.db.catalog().tables().contains("t"));
  EXPECT_EQ(btree_fields(f.db, "t", f.fields), std::set<std::string>{});
  const IdList* members = f.db.collection_members(id("t"));
  // Either form of an empty membership is accepted after a drop.
  EXPECT_TRUE(members == nullptr || members->empty());
  EXPECT_FALSE(f.db.collection_name(id("t")).has_value());
  // The rest is untouched.
  for (const char* other : {"o/1", "loose/1"}) EXPECT_EQ(f.db.get(other), before.docs.at(other));
  EXPECT_TRUE(f.db.catalog().tables().contains("u"));
  expect_btree_current(f.db, "o", "a");

  // A table with a schema and no rows, and a name that is nothing at all.
  EXPECT_EQ(CoreDBTestAccess::drop_table_raw(f.db, "u"), 0u);
  EXPECT_TRUE(f.db.catalog().tables().empty());
  EXPECT_EQ(CoreDBTestAccess::drop_table_raw(f.db, "nothing"), 0u);
  // Only o/1 and loose/1 remain.
  EXPECT_EQ(f.db.node_count(), 2u);
}

// ---------------------------------------------------------------- index events

// Records the events it sees as short texts; as a rebuild kind it names
// "coll:<collection>" for each removal, so deferral can be watched.
class EventLog final : public IndexKind {
 public:
  // With rebuild set, the registry treats this kind as one kept up by rebuilds, which sends the
  // names pushed into touched to rebuild().
  explicit EventLog(bool rebuild) : rebuild_(rebuild) {}
  IndexMethod method() const override { return IndexMethod::Gin; }
  bool rebuild_upkeep() const override { return rebuild_; }
  bool needs_old_text(std::string_view) const override { return false; }
  void rebuild(const StoredDocs&, std::string_view index) override {
    rebuilt.push_back(std::string(index));
  }
  void on_event(const StoredDocs&, const IndexEvent& event,
                std::vector<std::string>& touched) override {
    std::visit(Overload{[&](const RecordRewritten& e) {
                          seen.push_back("rewrite " + std::string(e.collection) + " " +
                                         std::string(e.new_text));
                        },
                        [&](const NodeRemoved& e) {
                          seen.push_back("remove " + std::to_string(e.id));
                          // Every removal reports the same name for rows of one collection.
                          touched.push_back("coll:" + std::string(e.old_collection));
                        },
                        [&](const SchemaChanged& e) {
                          seen.push_back("schema " + std::to_string(int(e.kind)) + " " +
                                         std::string(e.table) + " " + std::string(e.name) + " " +
                                         std::string(e.new_name));
                        },
                        [&](const auto&) {}},
               event);
  }
  std::vector<std::string> seen, rebuilt;

 private:
  bool rebuild_;
};

// Builds the same text that on_event records for a SchemaChanged, for use as an expected value.
std::string schema_event(SchemaChangeKind k, std::string_view table, std::string_view name,
                         std::string_view new_name) {
  return "schema " + std::to_string(int(k)) + " " + std::string(table) + " " +
         std::string(name) + " " + std::string(new_name);
}

TEST(TableEvents, EachOperationReportsItsRewritesAndSchemaChange) {
  struct Case {
    const char* name;
    std::function<void(CoreDB&)> run;
    // Expected rewrites use the text the row holds after the operation, read back from the
    // database.
    std::vector<std::string> rewritten;  // slugs, in member order
    std::string schema;                  // the schema event, "" for none
  };
  const Case cases[] = {
      {"add column", [](CoreDB& db) { ASSERT_TRUE(CoreDBTestAccess::alter_table_raw(db, "t", add("q")).ok()); },
       {}, ""},
      {"drop column", [](CoreDB& db) { ASSERT_TRUE(CoreDBTestAccess::alter_table_raw(db, "t", drop("b")).ok()); },
       {"t/1", "t/2"}, schema_event(SchemaChangeKind::DeclarationRemoved, "t", "b", "")},
      {"rename column",
       [](CoreDB& db) { ASSERT_TRUE(CoreDBTestAccess::alter_table_raw(db, "t", rename("a", "c")).ok()); },
       {"t/1", "t/2", "t/4"}, schema_event(SchemaChangeKind::ColumnRenamed, "t", "a", "c")},
      {"rename table",
       [](CoreDB& db) { ASSERT_TRUE(CoreDBTestAccess::alter_table_raw(db, "t", rename_table("t2")).ok()); },
       {"t/1", "t/2", "t/3", "t/4"}, schema_event(SchemaChangeKind::TableRenamed, "t", "", "t2")},
      {"retype",
       [](CoreDB& db) {
         ASSERT_TRUE(CoreDBTestAccess::alter_table_raw(db, "t", retype("a", FieldType::Real)).ok());
       },
       {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TableFixture f;
    // The kind is added after the fixture is built, so the fixture's own puts are not logged.
    auto k = std::make_unique<EventLog>(false);
    EventLog* log = k.get();
    f.db.indexes().add_kind(std::move(k));
    c.run(f.db);
    std::vector<std::string> expected;
    // One rewrite call per rewritten row, with the row's stored text and
    // its collection at the time, then the operation's schema change.
    for (const auto& slug : c.rewritten) expected.push_back("rewrite t " + *f.db.get(slug));
    if (!c.schema.empty()) expected.push_back(c.schema);
    EXPECT_EQ(log->seen, expected);
  }
}

TEST(TableEvents, DropTableReportsTheDropThenEachRemoval) {
  TableFixture f;
  auto k = std::make_unique<EventLog>(false);
  EventLog* log = k.get();
  f.db.indexes().add_kind(std::move(k));
  CoreDBTestAccess::drop_table_raw(f.db, "t");
  // The drop's schema event comes first, then one removal per row, in the order of t_rows.
  std::vector<std::string> expected = {schema_event(SchemaChangeKind::TableDropped, "t", "", "")};
  for (const auto& slug : f.t_rows) expected.push_back("remove " + std::to_string(id(slug)));
  // t/1's vector goes too; it is not one of the events listed here.
  EXPECT_EQ(log->seen, expected);
}

// A rebuild kind gets "coll:t" from each of the four removals. Without deferral it is rebuilt once
// during the drop. With deferral it waits in pending, listed once, until flush_deferred_indexes.
TEST(TableEvents, DropTableFlushesOnlyWhenUpkeepWasNotDeferred) {
  for (bool deferred : {false, true}) {
    SCOPED_TRACE(deferred);
    TableFixture f;
    auto k = std::make_unique<EventLog>(true);
    EventLog* log = k.get();
    f.db.indexes().add_kind(std::move(k));
    CoreDBTestAccess::set_defer_index_upkeep(f.db, deferred);
    CoreDBTestAccess::drop_table_raw(f.db, "t");
    // drop_table_raw leaves the caller's deferral setting as it found it.
    EXPECT_EQ(CoreDBTestAccess::defer_index_upkeep(f.db), deferred);
    if (deferred) {
      // Recorded once for the statement's own flush.
      EXPECT_TRUE(log->rebuilt.empty());
      EXPECT_EQ(f.db.indexes().pending(),
                (std::vector<std::pair<IndexMethod, std::string>>{{IndexMethod::Gin, "coll:t"}}));
      CoreDBTestAccess::flush_deferred_indexes(f.db);
    } else {
      EXPECT_TRUE(f.db.indexes().pending().empty());
    }
    EXPECT_EQ(log->rebuilt, std::vector<std::string>{"coll:t"});
    // In the deferred round, the flush also clears the deferral flag.
    EXPECT_FALSE(CoreDBTestAccess::defer_index_upkeep(f.db));
  }
}

// ---------------------------------------------------------------- directory databases

class TableDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX and creates the directory, so each test gets its own.
    char tmpl[] = "/tmp/table_ops_test_XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::unique_ptr<CoreDB> open(std::shared_ptr<Env> env = nullptr) {
    auto db = files::open_directory(dir_, std::move(env));
    EXPECT_TRUE(db.ok()) << (db.ok() ? "" : db.error().text);
    // On failure the EXPECT above records the error text, and callers then get nullptr.
    return db.ok() ? std::move(*db) : nullptr;
  }
  // As the statement executor does: log the entry, then run the raw operation.
  static void create(CoreDB& db, TableSchema s) {
    // The log entry is written before the in-memory change, so a reopen replays what was
    // acknowledged.
    ASSERT_TRUE(CoreDBTestAccess::wal_write(db, wal::CreateTable{s.collection, s.to_json()}).ok());
    CoreDBTestAccess::create_table_raw(db, std::move(s));
  }
  static Result<uint64_t> alter(CoreDB& db, const std::string& table, const AlterTableOp& op) {
    EXPECT_TRUE(CoreDBTestAccess::wal_write(db, wal::AlterTable{table, op.to_json()}).ok());
    return CoreDBTestAccess::alter_table_raw(db, table, op);
  }
  static uint64_t drop_table(CoreDB& db, const std::string& table) {
    EXPECT_TRUE(CoreDBTestAccess::wal_write(db, wal::DropTable{table}).ok());
    return CoreDBTestAccess::drop_table_raw(db, table);
  }
  State state(const CoreDB& db) const {
    return state_of(db, {"t/1", "t/2", "t/3", "g/1", "g/2", "o/1", "people/4"},
                    {"t", "people", "g", "o"});
  }
  std::string dir_;
};

// Operations are applied through the log, then the directory is reopened. The state rebuilt by
// replay must equal what the writer saw at the end.
TEST_F(TableDirTest, ReplayRestoresWhatTheOperationsAcknowledged) {
  State acknowledged;
  {
    auto db = open();
    TableSchema t;
    t.collection = "t";
    for (const char* c : {"a", "b", "n"}) t.fields.push_back(col(c));
    create(*db, t);
    TableSchema g;
    g.collection = "g";
    create(*db, g);
    ASSERT_TRUE(db->put("t/1", R"({"_collection":"t","a":1,"b":"x","n":{"a":0}})").ok());
    ASSERT_TRUE(db->put("t/2", R"({"_collection":"t","a":2})").ok());
    ASSERT_TRUE(db->put("t/3", R"({"_collection":"t","b":"z"})").ok());
    ASSERT_TRUE(db->put("g/1", R"({"_collection":"g"})").ok());
    ASSERT_TRUE(db->put("g/2", R"({"_collection":"g"})").ok());
    ASSERT_TRUE(db->put("o/1", R"({"_collection":"o","a":5})").ok());
    ASSERT_TRUE(db->link("t/1", "g/1", "e").ok());
    ASSERT_TRUE(db->link("o/1", "t/2", "e").ok());
    ASSERT_TRUE(CoreDBTestAccess::put_vector(*db, "g/2", "emb", {1, 2}).ok());

    // Counts follow the rows. a is held by t/1 and t/2, so 2. b is held by t/1 and t/3, so 2. The
    // rename to people moves all three rows, so 3. Dropping g removes g/1 and g/2, so 2.
    EXPECT_EQ(*alter(*db, "t", rename("a", "c")), 2u);
    EXPECT_EQ(*alter(*db, "t", add("d")), 0u);
    EXPECT_EQ(*alter(*db, "t", drop("b")), 2u);
    EXPECT_EQ(*alter(*db, "t", retype("c", FieldType::Real)), 0u);
    // A refusal logged by an older writer: replay refuses it again.
    EXPECT_FALSE(alter(*db, "t", drop("zz")).ok());
    // An operation replay cannot read is skipped.
    ASSERT_TRUE(CoreDBTestAccess::wal_write(*db, wal::AlterTable{"t", "{\"op\":\"explode\"}"}).ok());
    EXPECT_EQ(*alter(*db, "t", rename_table("people")), 3u);
    // Writes after the rename see the renamed table.
    ASSERT_TRUE(db->put("people/4", R"({"_collection":"people","c":4})").ok());
    EXPECT_EQ(drop_table(*db, "g"), 2u);
    acknowledged = state(*db);
  }
  // The renamed column moved inside documents, the nested member stayed.
  const Json t1 = *Json::parse(*acknowledged.docs.at("t/1"));
  EXPECT_EQ(t1.get("c")->dump(), "1");
  EXPECT_EQ(t1.get("a"), nullptr);
  EXPECT_EQ(t1.get("b"), nullptr);
  EXPECT_EQ(t1.get("n")->dump(), R"({"a":0})");
  EXPECT_EQ(t1.get("_collection")->str(), "people");
  // Members of people are t/1, t/2, t/3 and people/4.
  EXPECT_EQ(acknowledged.members.at("people").size(), 4u);
  EXPECT_TRUE(acknowledged.members.at("g").empty());
  // t/1 -> g/1 went with g/1; o/1 -> t/2 survives because t/2 was only renamed.
  EXPECT_EQ(acknowledged.edges, 1u);
  // people is the one schema left, since g was dropped.
  EXPECT_EQ(acknowledged.schemas.size(), 1u);

  // Opening twice checks that a second replay over the same directory gives the same state.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto db = open();
    EXPECT_EQ(state(*db), acknowledged);
    EXPECT_EQ(db->collection_of(*db->node_data(id("t/1"))), "people");
    const VectorStore* emb = db->vector_store("emb");
    // g/2's vector must be gone, whether or not the emb store exists after replay.
    EXPECT_TRUE(emb == nullptr || !emb->get(id("g/2")).has_value());
  }
}

TEST_F(TableDirTest, RenameColumnMovesTheBTreeAndSurvivesReopen) {
  {
    auto db = open();
    TableSchema t;
    t.collection = "t";
    t.fields.push_back(col("a", FieldType::Integer));
    create(*db, t);
    // Values cycle 0,1,2,0,1, so key 2 is held only by t/2, which the find below checks with a
    // size of 1.
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(db->put("t/" + std::to_string(i),
                          R"({"_collection":"t","a":)" + std::to_string(i % 3) + "}")
                      .ok());
    }
    db->indexes().find<BTreeKind>()->create(*db, node_id_of("t"), "a");
    // All five rows hold a, so all five are rewritten. The b-tree must move from a to score rather
    // than be dropped.
    EXPECT_EQ(*alter(*db, "t", rename("a", "score")), 5u);
    EXPECT_EQ(db->indexes().field_index(id("t"), "a"), nullptr);
    expect_btree_current(*db, "t", "score");
    EXPECT_EQ(db->indexes().field_index(id("t"), "score")->find(FieldKey::number(2.0))->size(), 1u);
  }
  auto db = open();
  for (int i = 0; i < 5; ++i) {
    const Json doc = *Json::parse(*db->get("t/" + std::to_string(i)));
    EXPECT_EQ(doc.get("a"), nullptr);
    EXPECT_EQ(doc.get("score")->dump(), std::to_string(i % 3));
  }
  EXPECT_EQ(db->catalog().tables().at("t").fields[0].name, "score");
}

// The next write to payloads.bin is made to fail during each operation. The operation must throw
// StorageFailure and leave rows, members, schema and the b-tree as they were.
TEST_F(TableDirTest, FailingPayloadBatchLeavesTheTableAsItWas) {
  auto env = std::make_shared<FaultEnv>();
  auto db = open(env);
  TableSchema t;
  t.collection = "t";
  t.fields.push_back(col("a"));
  create(*db, t);
  for (const char* s : {"t/1", "t/2", "t/3"}) {
    ASSERT_TRUE(db->put(s, R"({"_collection":"t","a":1})").ok());
  }
  db->indexes().find<BTreeKind>()->create(*db, node_id_of("t"), "a");
  const State before = state(*db);
  const std::vector<AlterTableOp> ops = {rename("a", "b"), drop("a"), rename_table("people")};
  for (const auto& op : ops) {
    SCOPED_TRACE(op.to_json());
    env->match = "payloads.bin";
    // writes counts only matching write calls, so writes + 1 is the very next write to
    // payloads.bin.
    env->fail_write_at = env->writes + 1;
    EXPECT_THROW((void)CoreDBTestAccess::alter_table_raw(*db, "t", op), StorageFailure);
    EXPECT_EQ(state(*db), before);
    // The schema must equal the one created, not merely match the before-state snapshot.
    EXPECT_EQ(db->catalog().tables().at("t"), t);
    expect_btree_current(*db, "t", "a");
  }
  // With failures off, the same rename succeeds and rewrites all three rows, so the earlier
  // failures left the table usable.
  env->fail_write_at = 0;
  EXPECT_EQ(*CoreDBTestAccess::alter_table_raw(*db, "t", rename("a", "b")), 3u);
}

}  // namespace
