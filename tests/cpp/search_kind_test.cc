// The search kind on the index registry: after every kind of write, table
// statement, deferral and flush, each table's search index must hold what a
// fresh build over the table's members holds (the order of documents aside),
// and tables that declare none must have no index.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/core_db.h"
#include "core/search_kind.h"
#include "exec/execute.h"
#include "statement_fixture.h"
#include "core_access.h"

namespace tolvane {
namespace {

using test_support::error_of;
using test_support::run;

// ASSERT_TRUE in a void helper returns only from this helper, so a failed write is reported with
// the database's error text but the calling test goes on.
void put(CoreDB& db, std::string_view slug, std::string_view json) {
  auto s = db.put(slug, json);
  ASSERT_TRUE(s.ok()) << s.error().text;
}

// What an index answers, independent of the order of its documents and of
// the documents taken out and not purged yet: per node, its token counts;
// per term, the nodes holding it, per field and per block.
struct Contents {
  std::vector<std::string> fields;
  // Keyed by node id, not document position, so two indexes holding the same nodes in different
  // document order still compare equal.
  std::map<uint64_t, std::vector<uint16_t>> counts;
  std::map<std::string, std::set<uint64_t>> postings;
  // Keyed by term and field or block number; a pair whose nodes are all removed documents is left
  // out, so an index still holding unpurged removals matches a fresh build.
  std::map<std::pair<std::string, int>, std::set<uint64_t>> in_field, in_block;
  bool operator==(const Contents&) const = default;
};

// Maps each document position set in the bitmap to its node id through doc_ids, dropping positions
// in removed(); `at` throws if a position lies past doc_ids.
std::set<uint64_t> nodes_of(const SearchIndex& idx, const RoaringBitmap& docs) {
  std::set<uint64_t> out;
  for (uint32_t d : docs.to_vector()) {
    if (!idx.removed().contains(d)) out.insert(idx.doc_ids().at(d));
  }
  return out;
}

Contents contents(const SearchIndex& idx) {
  Contents c;
  c.fields = idx.fields();
  for (uint32_t d : idx.documents()) {
    auto counts = idx.token_counts(d);
    c.counts[idx.doc_ids()[d]].assign(counts.begin(), counts.end());
  }
  for (const auto& [term, entries] : idx.terms()) {
    auto docs = idx.get_bitmap(term);
    // A term gets a postings entry whenever get_bitmap returns a bitmap, even if every document in
    // it has been removed.
    if (docs) c.postings[term] = nodes_of(idx, *docs);
    for (const auto& [f, bm] : entries.fields) {
      if (auto nodes = nodes_of(idx, bm); !nodes.empty()) c.in_field[{term, f}] = nodes;
    }
    for (const auto& [b, bm] : entries.blocks) {
      if (auto nodes = nodes_of(idx, bm); !nodes.empty()) c.in_block[{term, b}] = nodes;
    }
  }
  return c;
}

// The table's index, as a fresh build over its members reads them: the
// string members of the fields, empty otherwise.
SearchIndex fresh(const CoreDB& db, std::string_view table,
                  const std::vector<std::string>& fields) {
  std::vector<std::vector<std::string>> texts;
  std::vector<SearchIndex::Doc> docs;
  // A table with no member list yields no documents, so the build has the fields but is empty.
  if (const IdList* members = db.collection_members(node_id_of(table))) {
    for (uint64_t id : *members) {
      auto doc = db.get_payload(id);
      if (!doc) continue;
      auto& t = texts.emplace_back();
      for (const auto& f : fields) {
        const Json* v = doc->get(f);
        // A missing or non-string member reads as the empty string; for example, a/3 after its "t"
        // becomes 5 contributes "" for t.
        t.push_back(v && v->is_string() ? v->str() : "");
      }
    }
    // The second pass skips exactly the ids the first pass skipped, so i stays on the matching row
    // of texts. With members {1, 2, 3} and no payload for 2, id 1 takes row 0 and id 3 takes row
    // 1. texts is complete before any Doc is built from it.
    size_t i = 0;
    for (uint64_t id : *members) {
      if (!db.get_payload(id)) continue;
      docs.push_back({{texts[i].begin(), texts[i].end()}, id});
      ++i;
    }
  }
  return SearchIndex::build(fields, docs);
}

// Every table of `declared` has an index equal to a fresh build over its
// fields; no other table has one.
void expect_current(const CoreDB& db,
                    const std::map<std::string, std::vector<std::string>>& declared) {
  std::vector<std::string> tables;
  for (const auto& [t, _] : declared) tables.push_back(t);
  // declared iterates in key order, so tables() must list the declared names in sorted order with
  // nothing extra.
  EXPECT_EQ(db.indexes().find<SearchKind>()->tables(), tables);
  for (const auto& [table, fields] : declared) {
    const SearchIndex* kept = db.indexes().find<SearchKind>()->find(table);
    // ASSERT_NE returns from expect_current, so a missing index skips the content checks for the
    // remaining tables.
    ASSERT_NE(kept, nullptr) << table;
    const Contents a = contents(*kept), b = contents(fresh(db, table, fields));
    EXPECT_EQ(a.fields, b.fields) << table;
    EXPECT_EQ(a.counts, b.counts) << table;
    EXPECT_EQ(a.postings, b.postings) << table;
    EXPECT_EQ(a.in_field, b.in_field) << table;
    EXPECT_EQ(a.in_block, b.in_block) << table;
  }
}

class SearchUpkeep : public ::testing::Test {
 protected:
  // The rows are written before the indexes are declared, so CREATE INDEX has to build from
  // members that already exist. c/1 belongs to a table with no declaration, and b/1's "t" lies
  // outside b's only field.
  void SetUp() override {
    run(db, "CREATE TABLE a (t TEXT, b TEXT, n INTEGER)");
    run(db, "CREATE TABLE b (b TEXT)");
    put(db, "a/1", R"({"_collection":"a","t":"Quick brown fox","b":"lazy dog"})");
    put(db, "a/2", R"({"_collection":"a","t":"brown bears","n":1})");
    put(db, "b/1", R"({"_collection":"b","t":"other fox","b":"tokyo"})");
    put(db, "c/1", R"({"_collection":"c","t":"no index here"})");
    run(db, "CREATE INDEX ON a USING search (t, b)");
    run(db, "CREATE INDEX ON b USING search (b)");
  }
  CoreDB db;
  // This is the expected state of declarations. TableStatementsFollowTheDeclarations edits it as
  // each statement runs.
  std::map<std::string, std::vector<std::string>> declared = {{"a", {"t", "b"}}, {"b", {"b"}}};
};

TEST_F(SearchUpkeep, WritesKeepEveryTableCurrent) {
  struct Step {
    const char* what;
    std::function<void(CoreDB&)> write;
  };
  // The steps share one database and run in order, each on the state the earlier ones left. For
  // example, the retyping step rewrites a/3 from the first step, and "node coming back" restores
  // b/1 after it moved to c.
  const std::vector<Step> steps = {
      {"new node", [](CoreDB& d) { put(d, "a/3", R"({"_collection":"a","t":"fresh fox"})"); }},
      {"update of an indexed field", [](CoreDB& d) {
         put(d, "a/1", R"({"_collection":"a","t":"slow grey wolf","b":"lazy dog"})");
       }},
      {"update of another member only", [](CoreDB& d) {
         put(d, "a/2", R"({"_collection":"a","t":"brown bears","n":2})");
       }},
      {"update retyping a field", [](CoreDB& d) { put(d, "a/3", R"({"_collection":"a","t":5})"); }},
      {"node moving to another indexed table", [](CoreDB& d) {
         // a/2 leaves a and joins b, so both declared indexes must change from this one write.
         put(d, "a/2", R"({"_collection":"b","b":"brown bears"})");
       }},
      {"node moving to a table without an index", [](CoreDB& d) {
         // b/1 moves into c, which has no declaration, so it must leave b's index and go into no
         // other.
         put(d, "b/1", R"({"_collection":"c","b":"tokyo"})");
       }},
      {"node leaving every collection", [](CoreDB& d) { put(d, "a/3", R"({"t":"loose"})"); }},
      {"node coming back", [](CoreDB& d) { put(d, "b/1", R"({"_collection":"b","b":"osaka"})"); }},
      {"removal", [](CoreDB& d) { d.remove("a/1"); }},
      {"record rewrite", [](CoreDB& d) {
         // This writes the record through the test access hook instead of put; the index must
         // still follow.
         ASSERT_TRUE(CoreDBTestAccess::rewrite_record_raw(d, node_id_of("b/1"),
                                          R"({"_collection":"b","b":"rewritten text"})")
                         .ok());
       }},
      {"UPDATE statement", [](CoreDB& d) { run(d, "UPDATE b SET b = 'updated fox'"); }},
      {"bulk", [](CoreDB& d) {
         std::vector<std::pair<std::string, Json>> rows;
         for (int i = 0; i < 4; ++i) {
           rows.emplace_back("a/bulk" + std::to_string(i),
                             *Json::parse(R"({"_collection":"a","b":"bulk fox )" +
                                          std::to_string(i) + "\"}"));
         }
         // b/1 moves from b into a inside the same batch as the new a rows, so one bulk write
         // touches both tables.
         rows.emplace_back("b/1", *Json::parse(R"({"_collection":"a","t":"moved in bulk"})"));
         ASSERT_TRUE(CoreDBTestAccess::put_value_bulk(d, std::move(rows)).ok());
       }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.write(db);
    expect_current(db, declared);
    // With upkeep not deferred, every write must bring the indexes up to date at once and leave
    // nothing pending.
    EXPECT_TRUE(db.indexes().pending().empty());
  }
}

TEST_F(SearchUpkeep, DeferredWritesAreRecordedOnceAndFlushed) {
  CoreDBTestAccess::set_defer_index_upkeep(db, true);
  for (int i = 0; i < 5; ++i) {
    // Five writes to one table while upkeep is deferred must leave a single pending entry for it,
    // not five.
    put(db, "a/1", R"({"_collection":"a","t":"text )" + std::to_string(i) + "\"}");
  }
  put(db, "a/2", R"({"_collection":"b","b":"moved"})");
  db.remove("c/1");  // no index: nothing recorded
  // a/2 moving from a to b records both tables, and the pending list shows them in the order a, b.
  EXPECT_EQ(db.indexes().pending(), (std::vector<std::pair<IndexMethod, std::string>>{
                                        {IndexMethod::Search, "a"}, {IndexMethod::Search, "b"}}));
  CoreDBTestAccess::flush_deferred_indexes(db);
  EXPECT_TRUE(db.indexes().pending().empty());
  expect_current(db, declared);
  // A write while upkeep is deferred records its table's index; nothing for
  // a table without a declaration or a node without a collection.
  CoreDBTestAccess::set_defer_index_upkeep(db, true);
  put(db, "c/9", R"({"_collection":"c","t":"late"})");
  // A node with no _collection belongs to no table, so nothing may be recorded for it.
  put(db, "loose", R"({"t":"late"})");
  put(db, "a/9", R"({"_collection":"a","t":"late"})");
  EXPECT_EQ(db.indexes().pending(),
            (std::vector<std::pair<IndexMethod, std::string>>{{IndexMethod::Search, "a"}}));
  CoreDBTestAccess::flush_deferred_indexes(db);
  expect_current(db, declared);
}

TEST_F(SearchUpkeep, TableStatementsFollowTheDeclarations) {
  struct Step {
    const char* sql;
    std::function<void(std::map<std::string, std::vector<std::string>>&)> declares;
  };
  const std::vector<Step> steps = {
      {"ALTER TABLE a RENAME COLUMN t TO title", [](auto& d) { d["a"] = {"title", "b"}; }},
      {"ALTER TABLE a DROP COLUMN b", [](auto&) {}},  // the declaration stays
      {"ALTER TABLE b RENAME TO bee", [](auto& d) { d.erase("b"), d["bee"] = {"b"}; }},
      {"CREATE INDEX ON a USING search (n)", [](auto& d) { d["a"] = {"n"}; }},
      // The table keeps the index of its last remaining declaration.
      {"DROP INDEX ON a USING search (n)", [](auto& d) { d["a"] = {"title", "b"}; }},
      {"DROP INDEX ON a USING search (title)", [](auto& d) { d.erase("a"); }},
      {"REINDEX ON a USING search (n)", [](auto& d) { d["a"] = {"n"}; }},
      {"DROP TABLE bee", [](auto& d) { d.erase("bee"); }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.sql);
    run(db, step.sql);
    step.declares(declared);
    // After each statement the live indexes must match a fresh build over the changed
    // declarations, with nothing left pending.
    expect_current(db, declared);
    EXPECT_TRUE(db.indexes().pending().empty());
  }
}

TEST(SearchKind, CollectionWithoutMembersGetsAnEmptyIndex) {
  CoreDB db;
  // The declaration names a collection with no members, and it must still produce an index, one
  // with zero documents.
  run(db, "CREATE INDEX ON ghost USING search (t)");
  const SearchIndex* idx = db.indexes().find<SearchKind>()->find("ghost");
  ASSERT_NE(idx, nullptr);
  EXPECT_EQ(idx->num_docs(), 0u);
  put(db, "ghost/1", R"({"_collection":"ghost","t":"boo"})");
  EXPECT_EQ(db.indexes().find<SearchKind>()->find("ghost")->num_docs(), 1u);
  // Built again by name, over no member list: empty, not the index before.
  db.indexes().find<SearchKind>()->build(db, "nobody", std::vector<std::string>{"t"});
  EXPECT_EQ(db.indexes().find<SearchKind>()->find("nobody")->num_docs(), 0u);
}

TEST(SearchKind, DeclarationsAnIndexCannotHoldAreRefused) {
  std::vector<std::string> many;
  // 257 names is one past the limit, and the third case takes the first 256 to show the limit
  // itself passes.
  for (int i = 0; i < 257; ++i) many.push_back("f" + std::to_string(i));
  const std::string at_most = "search index supports at most 256 fields";
  const std::string too_long = "search index field name longer than 65535 bytes";
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {many, at_most},
      {{"a", std::string(65536, 'x')}, too_long},
      {{many.begin(), many.begin() + 256}, ""},
      {{std::string(65535, 'x')}, ""},
  };
  CoreDB db;
  auto declarations = [&] {
    // Counts the search declarations kept for table t, or 0 while t is not in the catalog.
    auto it = db.catalog().tables().find("t");
    return it == db.catalog().tables().end() ? 0 : it->second.indexes.search.size();
  };
  for (const auto& [fields, refusal] : cases) {
    SCOPED_TRACE(refusal);
    // check_declaration is called directly, without running a statement, and must agree with what
    // the statements below do.
    Status st = db.indexes().check_declaration(db, IndexMethod::Search, "t", fields);
    EXPECT_EQ(st.ok(), refusal.empty());
    if (!st.ok()) {
      EXPECT_EQ(st.error().text, refusal);
    }
    std::string list;
    for (const auto& f : fields) list += (list.empty() ? "" : ", ") + f;
    // The cases run in order on one database, so each accepted declaration builds on t as the
    // earlier cases left it.
    for (const char* verb : {"CREATE INDEX", "REINDEX"}) {
      const std::string sql = std::string(verb) + " ON t USING search (" + list + ")";
      const size_t before = declarations();
      if (refusal.empty()) {
        // Success is checked as run returning 1, and the table must then have a search index.
        EXPECT_EQ(run(db, sql), 1u);
        EXPECT_NE(db.indexes().find<SearchKind>()->find("t"), nullptr);
      } else {
        EXPECT_EQ(error_of(db, sql), "invalid value: " + refusal);
        // A refused statement must leave the number of declarations on t as it was.
        EXPECT_EQ(declarations(), before);
      }
    }
  }
}

}  // namespace
}  // namespace tolvane
