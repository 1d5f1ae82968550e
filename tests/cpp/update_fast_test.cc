// The fast UPDATE path: the texts it writes (top-level members by decoded
// name), the b-trees it keeps current through the rewrite events, its log
// entries in the physical and the logical mode, the replay of a logical
// entry, and a payload batch failing after the log.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/core_db.h"
#include "core_access.h"
#include "core/index_kind.h"
#include "exec/execute.h"
#include "exec/open_database.h"
#include "exec/update_fast.h"
#include "failure_text.h"
#include "geo/geometry.h"
#include "plan/step_json.h"
#include "query/result_set.h"
#include "storage/file.h"
#include "storage/wal.h"
#include "util/json_scan.h"
#include "util/overload.h"
#include "statement_fixture.h"
#include "files/database_files.h"

using namespace tolvane;
namespace fs = std::filesystem;

namespace {

using Assignments = std::vector<std::pair<std::string, Json>>;

// A fixed value for `now`, so every rewritten row's `_updated_unix` is a known number that the
// expected documents can carry.
constexpr int64_t kNow = 1'700'000'000'123;

// A text that fails to parse records a failure that does not stop the test, and gives an empty
// Json. Any comparison against that empty value then fails as well.
Json parse(std::string_view text) {
  auto j = Json::parse(text);
  EXPECT_TRUE(j.ok()) << text;
  return j.ok() ? std::move(*j) : Json();
}

// Selects every record of one collection: a step list made only of the collection seed, keyed by
// the collection's node id.
StepList all_of(std::string_view table) { return {Step::collection(node_id_of(table))}; }

// Appends one filter step after the collection seed, for example where("t", Step::where_gte("n",
// 2.0)).
StepList where(std::string_view table, Step s) {
  StepList steps = all_of(table);
  steps.push_back(std::move(s));
  return steps;
}

// Runs the fast path and returns how many rows it rewrote. On failure it records the error text
// and returns all ones, a count no expectation uses, so the test's own comparison fails too.
uint64_t update(CoreDB& db, StepList steps, const Assignments& set, int64_t now = kNow) {
  auto r = exec::update_fast_path(db, std::move(steps), set, now);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text);
  return r.ok() ? *r : ~uint64_t{0};
}

// Counts the top-level members by walking the stored text itself. This shows a member written
// twice, which a comparison of parsed values might not. The comma expression bumps the count and
// then returns true, so the walk goes on to the next member.
size_t top_member_count(std::string_view text) {
  size_t n = 0;
  json_for_each_top_member(text, [&](std::string_view, const MemberSpan&) { return ++n, true; });
  return n;
}

TEST(UpdateFast, EditsTopLevelMembersByDecodedName) {
  struct Case {
    const char* name;
    const char* doc;
    Assignments set;
    const char* text_ends_with;  // "" when the member is replaced in place
  };
  const std::vector<Case> cases = {
      {"replaced in place", R"({"_collection":"t","a":1,"b":2})", {{"a", Json(5)}}, ""},
      {"absent member added at the end", R"({"_collection":"t","a":1})",
       {{"z", Json("new")}}, R"(,"z":"new"})"},
      {"nested member of the name untouched", R"({"_collection":"t","inner":{"a":1}})",
       {{"a", Json(2)}}, R"(,"a":2})"},
      {"text holding \"a\": inside a string", R"({"_collection":"t","s":"{\"a\": 1}"})",
       {{"a", Json(3)}}, R"(,"a":3})"},
      {"escaped stored name matched decoded", R"({"_collection":"t","\u0061b":1})",
       {{"ab", Json(2)}}, ""},
      {"new name written escaped", R"({"_collection":"t"})", {{"q\"u\\o", Json(1)}},
       R"(,"q\"u\\o":1})"},
      {"white space around the colon", R"({"_collection":"t", "a" : 1 })", {{"a", Json(9)}}, ""},
      {"assigned twice: last value", R"({"_collection":"t"})",
       {{"a", Json(1)}, {"a", Json(2)}}, R"(,"a":2})"},
      {"object and array values", R"({"_collection":"t","o":1})",
       {{"o", parse(R"({"k":[1,{"x":null}]})")}, {"arr", parse("[true,\"s\"]")}},
       R"(,"arr":[true,"s"]})"},
  };
  // Each case gets a fresh database, so no case sees the records or indexes of another.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CoreDB db;
    ASSERT_TRUE(db.put("t/1", c.doc).ok());
    // A second collection also holds a member "a"; it must come out unchanged because only
    // collection t is selected.
    ASSERT_TRUE(db.put("u/1", R"({"_collection":"u","a":0})").ok());
    const std::string before = *db.get("t/1");
    const std::string other = *db.get("u/1");
    // Only t/1 is in collection t, so exactly one row is rewritten.
    EXPECT_EQ(update(db, all_of("t"), c.set), 1u);
    const std::string after = *db.get("t/1");
    // The expected document applies the assignments in order to the parsed old one. A name
    // assigned twice therefore keeps its last value, and the stamp `_updated_unix` = kNow is added
    // as well.
    Json want = parse(before);
    for (const auto& [name, value] : c.set) want.set(name, value);
    want.set("_updated_unix", Json(kNow));
    EXPECT_EQ(parse(after), want) << after;
    EXPECT_EQ(top_member_count(after), want.obj().size()) << after;
    // An empty suffix always matches, so only the cases that append a member check where it went
    // in the text.
    EXPECT_TRUE(after.ends_with(c.text_ends_with)) << after;
    EXPECT_EQ(*db.get("u/1"), other);  // another collection is not selected
  }
}

TEST(UpdateFast, CountsSelectedRowsAndRefusesBeforeWriting) {
  CoreDB db;
  ASSERT_TRUE(db.put("t/1", R"({"_collection":"t","n":1})").ok());
  ASSERT_TRUE(db.put("t/2", R"({"_collection":"t","n":2})").ok());
  ASSERT_TRUE(db.put("t/3", R"({"_collection":"t","n":3})").ok());
  // n holds 1, 2 and 3, so n >= 2 selects t/2 and t/3: a count of 2.
  EXPECT_EQ(update(db, where("t", Step::where_gte("n", 2.0)), {{"m", Json(true)}}), 2u);
  EXPECT_EQ(update(db, where("t", Step::where_gt("n", 9.0)), {{"m", Json(false)}}), 0u);
  // A collection with no records selects nothing; the count is 0 and no error is raised.
  EXPECT_EQ(update(db, all_of("none"), {{"m", Json(false)}}), 0u);
  // t/1 had n = 1 and was not selected, so it never got member m.
  EXPECT_EQ(parse(*db.get("t/1")).get("m"), nullptr);
  EXPECT_EQ(*parse(*db.get("t/3")).get("m"), Json(true));

  // A value that does not fit the declared column: the schema's error, nothing written.
  TableSchema schema;
  schema.collection = "t";
  FieldDef n;
  n.name = "n";
  n.ty = FieldType::Integer;
  schema.fields.push_back(n);
  // Declares n an Integer column directly, without going through the statement layer. The next
  // update assigns a string to n for every row.
  CoreDBTestAccess::create_table_raw(db, schema);
  // A copy of one row's text taken beforehand, to show that the refused statement wrote no row at
  // all.
  const std::string t2 = *db.get("t/2");
  auto r = exec::update_fast_path(db, all_of("t"), Assignments{{"n", Json("x")}}, kNow);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "invalid value: field 'n': expected Integer, got \"x\"");
  EXPECT_EQ(*db.get("t/2"), t2);
}

TEST(UpdateFast, RecordThatIsNotAnObjectIsLeftAloneAndNotCounted) {
  CoreDB db;
  ASSERT_TRUE(db.put("t/1", R"({"_collection":"t"})").ok());
  ASSERT_TRUE(db.put("t/2", R"({"_collection":"t"})").ok());
  // A damaged record (cut short): neither the splice nor the parser takes it.
  const std::string damaged = R"({"_collection":"t","a":)";
  // Stores the cut-short text in the payload file and points t/2's node at it directly. This puts
  // in place a record that put itself would not store.
  const PayloadLoc loc = CoreDBTestAccess::payloads(db).append(damaged);
  NodeData& nd = CoreDBTestAccess::nodes(db).find(node_id_of("t/2"))->second;
  nd.payload_offset = loc.offset;
  nd.payload_len = loc.len;
  // Only t/1 counts. The damaged t/2 is skipped without failing the statement, and its bytes are
  // left exactly as they were.
  EXPECT_EQ(update(db, all_of("t"), {{"a", Json(1)}}), 1u);
  EXPECT_EQ(*db.get("t/2"), damaged);
  EXPECT_EQ(*parse(*db.get("t/1")).get("a"), Json(1));
}

// ---- b-trees: every key of the rewritten rows moves, `_updated_unix` included

std::vector<std::pair<FieldKey, std::vector<uint64_t>>> entries(const BTreeIndex* idx) {
  // Flattens an index into key and sorted-id pairs, so two indexes compare equal whatever order
  // their id sets keep.
  std::vector<std::pair<FieldKey, std::vector<uint64_t>>> out;
  // A missing index gives an empty list, so it compares equal to an index that has no keys.
  if (!idx) return out;
  for (const auto& [key, ids] : idx->entries) {
    std::vector<uint64_t> v = ids.to_vector();
    std::sort(v.begin(), v.end());
    out.emplace_back(key, std::move(v));
  }
  return out;
}

// Node ids of the given slugs, sorted so they can be compared with the flattened index lists.
std::vector<uint64_t> ids_of(std::initializer_list<const char*> slugs) {
  std::vector<uint64_t> out;
  for (const char* s : slugs) out.push_back(node_id_of(s));
  std::sort(out.begin(), out.end());
  return out;
}

TEST(UpdateFast, BTreesFollowTheRewrittenRows) {
  CoreDB db;
  // The puts below stamp `_updated_unix` with 1000. The unselected rows t/3 and t/4 are still
  // found under key 1000 after the first update.
  CoreDBTestAccess::set_clock_override_ms(db, 1000);
  ASSERT_TRUE(db.put("t/1", R"({"_collection":"t","n":5})").ok());
  ASSERT_TRUE(db.put("t/2", R"({"_collection":"t","n":5})").ok());
  ASSERT_TRUE(db.put("t/3", R"({"_collection":"t"})").ok());
  ASSERT_TRUE(db.put("t/4", R"({"_collection":"t","n":1})").ok());
  // The indexes are built after the puts, from the stored documents, so t/3, which lacks n, starts
  // under the Null key.
  db.indexes().find<BTreeKind>()->create(db, node_id_of("t"), "n");
  db.indexes().find<BTreeKind>()->create(db, node_id_of("t"), "_updated_unix");
  const uint64_t h = node_id_of("t");
  // The index is looked up again on every call because same_as_scan drops the index and builds it
  // anew, replacing the object.
  auto n_index = [&] { return db.indexes().field_index(h, "n"); };
  auto sorted = [](std::vector<uint64_t> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  // Index answers against scan answers: the same selection with the
  // field's index dropped (and built again afterwards).
  auto same_as_scan = [&](const Step& s) {
    // The first selection runs while the field's index exists. The second runs after the index is
    // dropped, so it has to scan, and the index is then built again from the documents.
    auto indexed = query::Set::collect_hashes(query::Set{where("t", s), std::nullopt, &db});
    ASSERT_TRUE(db.indexes().find<BTreeKind>()->drop(h, s.field));
    auto scanned = query::Set::collect_hashes(query::Set{where("t", s), std::nullopt, &db});
    db.indexes().find<BTreeKind>()->create(db, node_id_of("t"), s.field);
    // A non-empty scan keeps the comparison from passing with two empty answers.
    EXPECT_FALSE(scanned.empty());
    EXPECT_EQ(sorted(indexed), sorted(scanned)) << steps_to_json(where("t", s));
  };

  // t/1 and t/2 hold n = 5; both become 7 and are stamped 2000.
  EXPECT_EQ(update(db, where("t", Step::where_eq("n", Json(5))), {{"n", Json(7)}}, 2000), 2u);
  // Key 5 lost both of its ids and is removed, not kept with an empty set.
  EXPECT_EQ(n_index()->find(FieldKey::number(5.0)), nullptr);  // the key emptied and went
  EXPECT_EQ(sorted(n_index()->find(FieldKey::number(7.0))->to_vector()), ids_of({"t/1", "t/2"}));
  // The stamp column moves too: the rewritten rows go from key 1000 to key 2000.
  EXPECT_EQ(sorted(db.indexes().field_index(h, "_updated_unix")->find(FieldKey::number(2000.0))->to_vector()),
            ids_of({"t/1", "t/2"}));
  EXPECT_EQ(sorted(db.indexes().field_index(h, "_updated_unix")->find(FieldKey::number(1000.0))->to_vector()),
            ids_of({"t/3", "t/4"}));

  // A row that lacked the member leaves the Null key.
  ASSERT_NE(n_index()->find(FieldKey::null()), nullptr);
  // Of all the rows, only t/3, the one without member n, is selected, as the count of 1 and the
  // key checks below show.
  EXPECT_EQ(update(db, where("t", Step::where_is_null("n", false)), {{"n", Json(8)}}, 3000), 1u);
  // t/3 was the only id under the Null key, so the key goes once t/3 holds 8.
  EXPECT_EQ(n_index()->find(FieldKey::null()), nullptr);
  EXPECT_EQ(n_index()->find(FieldKey::number(8.0))->to_vector(), ids_of({"t/3"}));

  // An array leaves the index; assigned twice, the last value is the key.
  EXPECT_EQ(update(db, where("t", Step::where_eq("n", Json(1))), {{"n", parse("[1,2]")}}, 4000),
            1u);
  // t/4 now holds an array in n. It leaves key 1 and has no key of its own in the index.
  EXPECT_EQ(n_index()->find(FieldKey::number(1.0)), nullptr);
  // Two assignments to the same name: the index follows only the last one, so key 100 never
  // appears.
  EXPECT_EQ(update(db, where("t", Step::where_eq("n", Json(8))),
                   {{"n", Json(100)}, {"n", Json("last")}}, 5000),
            1u);
  EXPECT_EQ(n_index()->find(FieldKey::number(100.0)), nullptr);
  EXPECT_EQ(n_index()->find(FieldKey::string("last"))->to_vector(), ids_of({"t/3"}));

  // What the upkeep left equals a build from the stored documents.
  const auto kept_n = entries(n_index());
  // Keeps the result of the incremental upkeep, then builds both indexes again from the stored
  // documents and compares the two.
  const auto kept_t = entries(db.indexes().field_index(h, "_updated_unix"));
  db.indexes().find<BTreeKind>()->create(db, node_id_of("t"), "n");
  db.indexes().find<BTreeKind>()->create(db, node_id_of("t"), "_updated_unix");
  EXPECT_EQ(entries(n_index()), kept_n);
  EXPECT_EQ(entries(db.indexes().field_index(h, "_updated_unix")), kept_t);
  // Each selection is answered through the index and by a scan, and the two answers must match.
  // This covers equality, range, Null and stamp queries.
  for (const Step& s : {Step::where_eq("n", Json(7)), Step::where_eq("n", Json("last")),
                        Step::where_gt("n", 0.0), Step::where_is_null("n", true),
                        Step::where_eq("_updated_unix", Json(2000)),
                        Step::where_lt("_updated_unix", 4500.0)}) {
    same_as_scan(s);
  }
}

// ---- the rewrite events and the deferred upkeep

class RewriteRecorder final : public IndexKind {
 public:
  // Rebuilds are recorded in a vector owned by the caller, which must outlive the kind once the
  // kind has been handed to the database.
  explicit RewriteRecorder(std::vector<std::string>* rebuilds) : rebuilds_(rebuilds) {}
  IndexMethod method() const override { return IndexMethod::Gin; }
  // This kind says it keeps itself current by rebuilding. The names it marks as touched reach
  // rebuild when the upkeep is flushed.
  bool rebuild_upkeep() const override { return true; }
  // The kind says it needs no old text, yet the tests check that each rewrite event still carries
  // the row's previous text.
  bool needs_old_text(std::string_view) const override { return false; }
  // Only records the name it is asked to rebuild, so the tests can count flushes.
  void rebuild(const StoredDocs&, std::string_view index) override {
    rebuilds_->push_back(std::string(index));
  }
  void on_event(const StoredDocs&, const IndexEvent& event,
                std::vector<std::string>& touched) override {
    // A rewrite event is kept with copies of its texts, so it can be checked after the statement
    // is over.
    if (const auto* e = std::get_if<RecordRewritten>(&event)) {
      rewrites.push_back({e->id, std::string(e->old_text), std::string(e->new_text)});
      // Every row of collection t touches the same name, "coll:t". Three rewritten rows should
      // still give a single rebuild.
      touched.push_back("coll:" + std::string(e->collection));
    } else {
      // Any other event is counted, so a test can prove that a rewrite was the only event the
      // update raised.
      other_events++;
    }
  }
  struct Rewrite {
    uint64_t id;
    std::string old_text, new_text;
  };
  std::vector<Rewrite> rewrites;
  int other_events = 0;

 private:
  std::vector<std::string>* rebuilds_;
};

TEST(UpdateFast, OneRewriteEventPerRowAndOneFlushPerStatement) {
  // The statement runs once with deferral off and once with it already on, as a caller inside a
  // transaction would have it.
  for (bool held : {false, true}) {  // held: deferral already on, as inside COMMIT
    SCOPED_TRACE(held ? "deferral held by the caller" : "statement defers");
    CoreDB db;
    std::vector<std::string> rebuilds;
    auto kind = std::make_unique<RewriteRecorder>(&rebuilds);
    // The database owns the kind after add_kind. The raw pointer is kept only to look at what the
    // kind recorded.
    RewriteRecorder* rec = kind.get();
    db.indexes().add_kind(std::move(kind));
    for (const char* slug : {"t/1", "t/2", "t/3"}) {
      ASSERT_TRUE(db.put(slug, R"({"_collection":"t","v":0})").ok());
    }
    // The puts may have triggered rebuilds and other events of their own. These are cleared so
    // that only the update's effects are counted.
    rebuilds.clear();
    rec->other_events = 0;
    std::vector<std::string> before;
    for (const char* slug : {"t/1", "t/2", "t/3"}) before.push_back(*db.get(slug));
    CoreDBTestAccess::set_defer_index_upkeep(db, held);

    EXPECT_EQ(update(db, all_of("t"), {{"v", Json(1)}}), 3u);
    ASSERT_EQ(rec->rewrites.size(), 3u);
    for (const auto& r : rec->rewrites) {
      // The slug is worked out from the event's position in the list, so events must arrive in the
      // order t/1, t/2, t/3.
      const std::string slug = "t/" + std::to_string(&r - rec->rewrites.data() + 1);
      EXPECT_EQ(r.id, node_id_of(slug));
      EXPECT_EQ(r.old_text, before[&r - rec->rewrites.data()]);
      EXPECT_EQ(r.new_text, *db.get(slug));
    }
    EXPECT_EQ(rec->other_events, 0);
    // Deferral is back to what the caller held. It is off after a statement that turned it on
    // itself, and still on when the caller held it.
    EXPECT_EQ(CoreDBTestAccess::index_upkeep_deferred(db), held);
    // A statement that deferred for itself has flushed once by the time it returns. A statement
    // whose caller held deferral has not flushed yet.
    EXPECT_EQ(rebuilds, held ? std::vector<std::string>{} : std::vector<std::string>{"coll:t"});
    if (held) {
      // The held case flushes by hand and gets the same single rebuild.
      CoreDBTestAccess::flush_deferred_indexes(db);
      EXPECT_EQ(rebuilds, std::vector<std::string>{"coll:t"});
    }
    // No row selected: no event, no rebuild.
    rebuilds.clear();
    // No row holds v = 9, so nothing is rewritten and no flush rebuilds anything.
    EXPECT_EQ(update(db, where("t", Step::where_eq("v", Json(9))), {{"v", Json(2)}}), 0u);
    EXPECT_EQ(rec->rewrites.size(), 3u);
    EXPECT_TRUE(rebuilds.empty());
  }
}

TEST(UpdateFast, OneFlushPerCommit) {
  CoreDB db;
  std::vector<std::string> rebuilds;
  auto kind = std::make_unique<RewriteRecorder>(&rebuilds);
  RewriteRecorder* rec = kind.get();
  db.indexes().add_kind(std::move(kind));
  for (const char* slug : {"t/1", "t/2"}) {
    ASSERT_TRUE(db.put(slug, R"({"_collection":"t","v":0})").ok());
  }
  rebuilds.clear();
  // Inside BEGIN, the second UPDATE selects v = 1, which only the first UPDATE sets. COMMIT's
  // count of 4, two rows from each statement, shows that the second statement saw the first one's
  // rows.
  for (const char* sql : {"BEGIN", "UPDATE t SET v = 1", "UPDATE t SET w = 'x' WHERE v = 1"}) {
    ASSERT_TRUE(exec::execute(db, sql).ok()) << sql;
  }
  // No event has reached the index kinds before COMMIT.
  EXPECT_TRUE(rec->rewrites.empty());  // buffered
  auto r = exec::execute(db, "COMMIT");
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(*r, 4u);
  EXPECT_EQ(rec->rewrites.size(), 4u);
  // Four rewrites across two statements still lead to one rebuild, done at commit.
  EXPECT_EQ(rebuilds, std::vector<std::string>{"coll:t"});
  // Both deferral and batching are over after COMMIT.
  EXPECT_FALSE(CoreDBTestAccess::index_upkeep_deferred(db));
  EXPECT_FALSE(CoreDBTestAccess::is_batching(db));
}

TEST(UpdateFast, SpatialDataFollowsTheRewrite) {
  CoreDB db;
  ASSERT_TRUE(
      db.put("p/1", R"({"_collection":"p","geo":{"type":"Point","coordinates":[10,20]}})").ok());
  ASSERT_TRUE(db.put("p/2", R"({"_collection":"p","v":1})").ok());
  // Only the document with a GeoJSON-like object under geo starts with spatial data.
  ASSERT_TRUE(db.node_data(node_id_of("p/1"))->spatial.has_value());
  ASSERT_FALSE(db.node_data(node_id_of("p/2"))->spatial.has_value());
  // A scalar replacing the geometry drops the spatial data of the row that had it.
  EXPECT_EQ(update(db, where("p", Step::where_eq("_id", Json("p/1"))), {{"geo", Json(0)}}), 1u);
  // A scalar replacing the object clears the row's spatial data.
  EXPECT_FALSE(db.node_data(node_id_of("p/1"))->spatial.has_value());
  // An object value brings geometry in.
  EXPECT_EQ(update(db, where("p", Step::where_eq("_id", Json("p/2"))),
                   {{"geo", parse(R"({"type":"Point","coordinates":[1.5,2.5]})")}}),
            1u);
  const auto& meta = db.node_data(node_id_of("p/2"))->spatial;
  ASSERT_TRUE(meta.has_value());
  // The expected spatial data is worked out from the stored text. Comparing the JSON form of both
  // checks that the update kept the node's copy current.
  const auto want = extract_spatial_meta(parse(*db.get("p/2")));
  ASSERT_TRUE(want.has_value());
  EXPECT_EQ(spatial_meta_to_json(*meta), spatial_meta_to_json(*want));
}

TEST(UpdateFast, LogicalSelectionsAndTheSetListForm) {
  struct Case {
    const char* name;
    StepList steps;
    bool logical;
  };
  const uint64_t t = node_id_of("t");
  // Selections that count as logical here are a collection seed alone, or followed by plain
  // comparisons and by NOT or OR of them. Every other kind of step shown makes the selection not
  // logical, even inside an OR.
  std::vector<Case> cases = {
      {"seed only", {Step::collection(t)}, true},
      {"comparisons", {Step::collection(t), Step::where_eq("a", Json("x")),
                       Step::where_between("n", 1.0, 2.0), Step::where_in("k", {Json(1), Json(2)}),
                       Step::where_is_null("z", true), Step::array_contains("tags", {Json("q")})},
       true},
      {"NOT and OR of comparisons",
       {Step::collection(t), Step::where_not(Step::where_lt("n", 3.0)),
        Step::where_or({{Step::where_eq("a", Json(1))}, {Step::where_neq("b", Json(nullptr))}})},
       true},
      {"no seed", {Step::all(), Step::where_eq("a", Json(1))}, false},
      {"LIKE (trigram index)", {Step::collection(t), Step::like("a", "%x%", false)}, false},
      {"BM25", {Step::collection(t), Step::bm25_filter("body", "word", 0.0)}, false},
      {"search", {Step::collection(t), Step::search_filter("word")}, false},
      {"spatial", {Step::collection(t), Step::st_dwithin(1, 2, 3)}, false},
      {"vector", {Step::collection(t), Step::vector_near("e", {1, 2}, 3)}, false},
      {"computed item", {Step::collection(t), Step::where_eq("__FUNC__NOW__", Json(1))}, false},
      {"JSON path", {Step::collection(t), Step::where_eq("a->b", Json(1))}, false},
      {"computed item inside OR",
       {Step::collection(t),
        Step::where_or({{Step::where_eq("a", Json(1))}, {Step::where_gt("__FUNC__NOW__", 1.0)}})},
       false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(exec::logical_update_selection(c.steps), c.logical) << c.name;
  }

  // A name needing escapes is assigned twice. The round trip has to keep both pairs and their
  // order.
  const Assignments set = {
      {"a\"b", Json(-1)}, {"o", parse(R"({"k":[1.5,null]})")}, {"a\"b", Json("s")}};
  const std::string text = exec::updates_to_json(set);
  // The text form is a JSON array of [name, value] pairs.
  EXPECT_EQ(text, R"([["a\"b",-1],["o",{"k":[1.5,null]}],["a\"b","s"]])");
  auto back = exec::updates_from_json(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, set);
  // Each of these is refused: a text that is not an array, a name that is not a string, a pair
  // with one or three items, an item that is not a pair, and a text cut short.
  for (const char* bad : {"{}", "[[1,2]]", "[[\"a\"]]", "[[\"a\",1,2]]", "[\"a\"]", "[[\"a\",1]"}) {
    EXPECT_FALSE(exec::updates_from_json(bad).ok()) << bad;
  }
}

// ---- directory databases: log entries, replay, failures

class UpdateFastDir : public test_support::StatementDirTest {
 protected:
  // Syncs and failures on every file, not only the log.
  void SetUp() override {
    StatementDirTest::SetUp();
    env_->match.clear();
  }
  // Four rows with n = 1 through 4, so n >= 2 selects three of them.
  void fill(CoreDB& db) {
    for (int i = 1; i <= 4; ++i) {
      const std::string slug = "t/" + std::to_string(i);
      ASSERT_TRUE(db.put(slug, R"({"_collection":"t","n":)" + std::to_string(i) + "}").ok());
    }
  }
  std::vector<std::string> texts(const CoreDB& db) {
    std::vector<std::string> out;
    // A missing record shows as "-", so a row lost on reopen changes the list.
    for (int i = 1; i <= 4; ++i) out.push_back(db.get("t/" + std::to_string(i)).value_or("-"));
    return out;
  }
};

TEST_F(UpdateFastDir, LogEntriesOfPhysicalAndLogicalUpdates) {
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    bool logical;
    bool batching;
    StepList steps;
    V entries;  // appended by the statement
    uint64_t syncs;
  };
  const std::vector<Case> cases = {
      {"physical: one Put per row, one sync", false, false, where("t", Step::where_gte("n", 2.0)),
       V{"Put", "Put", "Put"}, 1},
      {"logical: one Update, one sync", true, false, where("t", Step::where_gte("n", 2.0)),
       V{"Update"}, 1},
      {"logical inside a batch: no sync", true, true, where("t", Step::where_gte("n", 2.0)),
       V{"Update"}, 0},
      {"physical inside a batch: no sync", false, true, where("t", Step::where_gte("n", 2.0)),
       V{"Put", "Put", "Put"}, 0},
      {"logical mode, selection needing a rebuilt index: Puts", true, false,
       where("t", Step::like("_id", "t/%", false)), V{"Put", "Put", "Put", "Put"}, 1},
      {"no row: nothing", true, false, where("t", Step::where_gt("n", 99.0)), V{}, 0},
      // A NaN step value is written as null, which replay would read as null.
      {"logical mode, step list that does not read back: Puts", true, false,
       where("t", Step::where_neq("n", Json(std::nan("")))), V{"Put", "Put", "Put", "Put"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty directory, so every case has its own log.
    fs::remove_all(dir_);
    auto db = open_db();
    fill(*db);
    // Only the entries added after this point are compared, leaving out those the puts logged.
    const size_t logged = log_kinds().size();
    db->set_wal_logical(c.logical);
    CoreDBTestAccess::set_batching(*db, c.batching);
    const uint64_t syncs = env_->syncs;
    const uint64_t n = update(*db, c.steps, {{"m", Json("x")}});
    EXPECT_EQ(env_->syncs - syncs, c.syncs);
    // Inside a batch the entries reach the log only when it is flushed, so the log is flushed
    // before it is read.
    if (c.batching) CoreDBTestAccess::wal_flush(*db);
    V all = log_kinds();
    EXPECT_EQ(V(all.begin() + logged, all.end()), c.entries);
    // The expected count follows from the entries. There is none for no row, and 3 for the one
    // logical entry, which uses the n >= 2 selection. Otherwise there is one Put per row.
    EXPECT_EQ(n, c.entries.empty() ? 0u : c.entries[0] == "Update" ? 3u : c.entries.size());
    // Checked only where the statement logged a single Update without a batch, and only when rows
    // were selected.
    if (c.logical && !c.batching && n > 0) {
      // A SET value that does not read back (NaN, written as null): Puts too.
      const size_t at = log_kinds().size();
      EXPECT_EQ(update(*db, c.steps, {{"m", Json(std::nan(""))}}), n);
      // One Put for each selected row, instead of one Update.
      EXPECT_EQ(log_kinds().size() - at, n);
      EXPECT_EQ(log_kinds().back(), "Put");
    }
  }
}

TEST_F(UpdateFastDir, CommitLogsItsUpdatesInOneGroupWithOneSync) {
  for (bool logical : {false, true}) {
    SCOPED_TRACE(logical ? "logical" : "physical");
    fs::remove_all(dir_);
    auto db = open_db();
    fill(*db);
    db->set_wal_logical(logical);
    const size_t logged = log_kinds().size();
    for (const char* sql :
         {"BEGIN", "UPDATE t SET m = 1 WHERE n <= 2", "UPDATE t SET k = 'x' WHERE n = 4"}) {
      ASSERT_TRUE(exec::execute(*db, sql).ok()) << sql;
    }
    const uint64_t syncs = env_->syncs;
    auto r = exec::execute(*db, "COMMIT");
    ASSERT_TRUE(r.ok()) << r.error().text;
    // Two rows with n <= 2 and one with n = 4 make 3 rows in all.
    EXPECT_EQ(*r, 3u);
    // The whole commit, whichever log mode it uses, syncs once.
    EXPECT_EQ(env_->syncs - syncs, 1u);
    const std::vector<std::string> all = log_kinds();
    using V = std::vector<std::string>;
    const V want = logical ? V{"TxnBegin", "Update", "Update", "TxnEnd"}
                           : V{"TxnBegin", "Put", "Put", "Put", "TxnEnd"};
    EXPECT_EQ(V(all.begin() + logged, all.end()), want);
    const std::vector<std::string> memory = texts(*db);
    // Reopening replays the log and must give back the same texts held in memory.
    db.reset();
    db = open_db();
    EXPECT_EQ(texts(*db), memory);
  }
}

TEST_F(UpdateFastDir, ReopenReplaysBothLogModes) {
  std::vector<std::string> memory;
  {
    auto db = open_db();
    fill(*db);
    // Physical entries for t/1 and t/2, stamped 111.
    EXPECT_EQ(update(*db, where("t", Step::where_lte("n", 2.0)), {{"p", Json("phys")}}, 111), 2u);
    db->set_wal_logical(true);
    // The logical entry rewrites t/2, t/3 and t/4 and stamps them 222. The next update selects by
    // that stamp, so replay must stamp the same value.
    EXPECT_EQ(update(*db, where("t", Step::where_gte("n", 2.0)), {{"q", parse("[1,2]")}}, 222), 3u);
    // A selection made on the rows the logical entry rewrote.
    EXPECT_EQ(update(*db, where("t", Step::where_eq("_updated_unix", Json(222))),
                     {{"r", Json(true)}}, 333),
              3u);
    memory = texts(*db);
  }
  const std::vector<std::string> kinds = log_kinds();
  ASSERT_GE(kinds.size(), 3u);
  // The last three entries are the final physical Put and the two logical Updates.
  EXPECT_EQ((std::vector<std::string>(kinds.end() - 3, kinds.end())),
            (std::vector<std::string>{"Put", "Update", "Update"}));
  auto db = open_db();
  EXPECT_EQ(texts(*db), memory);
  // t/2 passed through all three updates, and replay leaves it with the last stamp.
  EXPECT_EQ(*parse(*db->get("t/2")).get("_updated_unix"), Json(333));
}

TEST_F(UpdateFastDir, OpenWithoutTheReplayerRefusesALogicalEntry) {
  {
    auto db = open_db();
    fill(*db);
    db->set_wal_logical(true);
    EXPECT_EQ(update(*db, all_of("t"), {{"m", Json(1)}}), 4u);
  }
  const auto log_size = fs::file_size(dir_ + "/wal.log");
  // Opened directly rather than through open_db, so no replayer for logical entries is given.
  auto refused = files::open_directory(dir_, env_);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text,
            "cannot open " + dir_ +
                ": its log holds a logical UPDATE entry and this open has no replayer for it (open "
                "the database through the statement layer); nothing was changed");
  // The refused open leaves the log exactly as long as it was.
  EXPECT_EQ(fs::file_size(dir_ + "/wal.log"), log_size);
  auto db = open_db();
  // An open through the statement layer replays the logical entry, so every row holds m = 1.
  EXPECT_EQ(*parse(*db->get("t/4")).get("m"), Json(1));
}

TEST_F(UpdateFastDir, FailedPayloadBatchAfterTheLogChangesNothing) {
  auto db = open_db();
  fill(*db);
  db->indexes().find<BTreeKind>()->create(*db, node_id_of("t"), "n");
  std::vector<std::string> rebuilds;
  auto kind = std::make_unique<RewriteRecorder>(&rebuilds);
  RewriteRecorder* rec = kind.get();
  db->indexes().add_kind(std::move(kind));
  const std::vector<std::string> before = texts(*db);
  // The index keys before the failure, compared after each failed statement.
  const auto keys = entries(db->indexes().field_index(node_id_of("t"), "n"));
  for (bool logical : {false, true}) {
    SCOPED_TRACE(logical ? "logical" : "physical");
    db->set_wal_logical(logical);
    // The log's end before the statement. Entries logged before the failure must be taken back so
    // the log ends here again.
    const uint64_t log_end = CoreDBTestAccess::wal_writer(*db)->end();
    // Only writes to the payload file fail from now on. The log's own writes go through, so the
    // failure comes after logging.
    env_->match = "payloads.bin";
    env_->fail_write_at = env_->writes + 1;
    // The result is discarded, and the expected text is what failure_text captures while the call
    // runs.
    EXPECT_EQ(failure_text([&] {
                (void)exec::update_fast_path(*db, all_of("t"), Assignments{{"n", Json(0)}}, kNow);
              }),
              "tolvane: payload batch write failed: Input/output error");
    // No row text, no index key, no event and no deferral is left behind by the failed statement.
    EXPECT_EQ(texts(*db), before);
    EXPECT_EQ(entries(db->indexes().field_index(node_id_of("t"), "n")), keys);
    EXPECT_TRUE(rec->rewrites.empty());
    EXPECT_FALSE(CoreDBTestAccess::index_upkeep_deferred(*db));
    // The entries logged before the payloads failed were taken back out.
    EXPECT_EQ(CoreDBTestAccess::wal_writer(*db)->end(), log_end);
  }
  // Later writes land and survive, and a reopen agrees with memory.
  EXPECT_EQ(update(*db, where("t", Step::where_eq("n", Json(1))), {{"n", Json(10)}}), 1u);
  // After both failures, a plain update is logged and stored, and a reopen gives back the same
  // texts.
  const std::vector<std::string> memory = texts(*db);
  db.reset();
  db = open_db();
  EXPECT_EQ(texts(*db), memory);
}

TEST(UpdateFastReplay, TableStatementsCountAsIndexChanges) {
  char tmpl[] = "/tmp/update_fast_wal_XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  auto env = make_posix_env();
  struct Case {
    const char* name;
    std::vector<WalEntry> entries;
    bool data_changed, indexes_changed;
  };
  const std::vector<Case> cases = {
      {"table created", {wal::CreateTable{"t", "{}"}}, false, true},
      {"table dropped", {wal::DropTable{"t"}}, false, true},
      {"table altered", {wal::AlterTable{"t", "{}"}}, false, true},
      {"index dropped", {wal::DropIndex{"t", "btree", "a"}}, false, true},
      {"put", {wal::Put{"a", "{}"}}, true, true},
      {"logical update", {wal::Update{"[]", "[]", 1}}, true, true},
      {"links only", {wal::Link{"a", "b", "t"}}, false, false},
  };
  for (const Case& c : cases) {
    // Each case writes its own log file, named by its position in the list.
    const std::string path = dir + "/" + std::to_string(&c - cases.data()) + ".log";
    {
      auto w = WalWriter::open_with_format(env, path, true);
      ASSERT_TRUE(w.ok());
      for (const auto& e : c.entries) ASSERT_TRUE((*w)->append(e).ok());
      ASSERT_TRUE((*w)->sync().ok());
    }
    auto r = WalReader::open(env, path);
    ASSERT_TRUE(r.ok());
    // The callback drops every entry; only the two flags the replay returns are checked.
    WalReplayResult res = wal_replay_grouped(*r, [](WalEntry&&) {});
    // Creating, dropping or altering a table and dropping an index mark the indexes changed but
    // not the data. Puts and logical updates mark both, and links mark neither.
    EXPECT_EQ(res.data_changed, c.data_changed) << c.name;
    EXPECT_EQ(res.indexes_changed, c.indexes_changed) << c.name;
  }
  fs::remove_all(dir);
}

}  // namespace
