#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/core_db.h"
#include "core_access.h"
#include "storage/payload.h"
#include "storage/tvbin.h"
#include "util/huge_page_allocator.h"
#include "util/seahash.h"

using namespace tolvane;

namespace {

constexpr int64_t kT = 1700000000123;

struct DBFixture : ::testing::Test {
  CoreDB db;
  DBFixture() { CoreDBTestAccess::set_clock_override_ms(db, kT); }

  std::string get(std::string_view slug) { return db.get(slug).value_or("<none>"); }
  void put(std::string_view slug, std::string_view json) {
    auto s = db.put(slug, json);
    ASSERT_TRUE(s.ok()) << s.error().text;
  }
  std::vector<uint64_t> members(std::string_view coll) {
    auto* l = db.collection_members(seahash(coll));
    return l ? l->to_vector() : std::vector<uint64_t>{};
  }
  std::vector<uint64_t> under(std::string_view coll, std::string_view field, const FieldKey& k) {
    auto* idx = db.indexes().field_index(seahash(coll), field);
    if (!idx) return {};
    auto* l = idx->find(k);
    return l ? l->to_vector() : std::vector<uint64_t>{};
  }
};

uint64_t id(std::string_view s) { return seahash(s); }

}  // namespace

TEST_F(DBFixture, ReservedMembersAreSplicedIntoTheCallersText) {
  put("users/u7", R"({"a":1})");
  EXPECT_EQ(get("users/u7"),
            R"({"a":1,"_updated_unix":1700000000123,"_created_unix":1700000000123,)"
            R"("_id":"users/u7","_key":"u7"})");
  struct Case {
    const char* slug;
    const char* json;
    const char* want;
  };
  const Case cases[] = {
      {"lonely", "{}", R"({"_updated_unix":T,"_created_unix":T,"_id":"lonely","_key":"lonely"})"},
      {"a/b/c", "{}", R"({"_updated_unix":T,"_created_unix":T,"_id":"a/b/c","_key":"b/c"})"},
      {"", " { } ", R"( { "_updated_unix":T,"_created_unix":T,"_id":"","_key":""} )"},
      // The caller's own members stay (null included); _updated_unix is replaced.
      {"c/k", R"({"_updated_unix" : 5,"_created_unix":null,"_id":7,"_key":"mine"})",
       R"({"_updated_unix" : T,"_created_unix":null,"_id":7,"_key":"mine"})"},
      // White space before the closing brace and after the object stays.
      {"w/1", "{\"a\":{\"b\":{}} }\n",
       "{\"a\":{\"b\":{}} ,\"_updated_unix\":T,\"_created_unix\":T,\"_id\":\"w/1\",\"_key\":\"1\"}\n"},
      // An escaped reserved name is that member.
      {"e/1", R"({"\u005fid":1})",
       R"({"\u005fid":1,"_updated_unix":T,"_created_unix":T,"_key":"1"})"},
      // Nested reserved names and string contents are left alone.
      {"c/k2", R"({"ref":{"_key":"x"},"s":"\"_id\":1"})",
       R"({"ref":{"_key":"x"},"s":"\"_id\":1","_updated_unix":T,"_created_unix":T,)"
       R"("_id":"c/k2","_key":"k2"})"},
  };
  for (const auto& c : cases) {
    put(c.slug, c.json);
    std::string want = c.want;
    for (size_t p; (p = want.find('T')) != std::string::npos;) want.replace(p, 1, std::to_string(kT));
    EXPECT_EQ(get(c.slug), want) << c.slug;
  }
}

TEST_F(DBFixture, RePutKeepsAnIntegerCreatedTime) {
  put("c/a", R"({"v":1})");
  CoreDBTestAccess::set_clock_override_ms(db, kT + 10);
  put("c/a", R"({"v":2})");
  auto v = db.get_payload(id("c/a"));
  EXPECT_EQ(v->get("_created_unix")->as_u64(), uint64_t(kT));
  EXPECT_EQ(v->get("_updated_unix")->as_u64(), uint64_t(kT + 10));
  // A float or a string in the old record gives the time of this write.
  for (const char* old : {R"({"_created_unix":5.5})", R"({"_created_unix":"5"})"}) {
    put("c/b", old);
    CoreDBTestAccess::set_clock_override_ms(db, *CoreDBTestAccess::clock_override(db) + 1);
    put("c/b", "{}");
    EXPECT_EQ(db.get_payload(id("c/b"))->get("_created_unix")->as_u64(),
              uint64_t(*CoreDBTestAccess::clock_override(db)));
  }
}

TEST_F(DBFixture, RefusalsChangeNothing) {
  put("c/a", R"({"_collection":"c"})");
  const std::string before = get("c/a");
  for (const char* bad : {"[1,2]", R"("text")", "3"}) {
    auto s = db.put("c/a", bad);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text, "payload must be a JSON object");
  }
  auto s = db.put("c/a", "{bad");
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().text.find("at line 1 column"), std::string::npos) << s.error().text;

  // A stored node under the id of another slug: the second slug is refused.
  NodeData planted = CoreDBTestAccess::nodes(db).at(id("c/a"));
  planted.slug = "other/slug";
  CoreDBTestAccess::nodes(db)[id("x/y")] = planted;
  uint64_t end_before = CoreDBTestAccess::payloads(db).backend().end();
  s = db.put("x/y", R"({"_collection":"c"})");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text, "hash collision: 'x/y' and existing 'other/slug' both hash to " +
                                std::to_string(id("x/y")) +
                                "; refusing to overwrite (rename one key)");
  EXPECT_EQ(CoreDBTestAccess::payloads(db).backend().end(), end_before);
  EXPECT_EQ(members("c"), std::vector<uint64_t>{id("c/a")});
  EXPECT_EQ(get("c/a"), before);
  // Removing by the colliding slug leaves the stored node alone.
  db.remove("x/y");
  EXPECT_TRUE(CoreDBTestAccess::nodes(db).contains(id("x/y")));
}

TEST_F(DBFixture, CollectionMembershipAndNames) {
  put("c/1", R"({"_collection":"c"})");
  put("c/2", R"({"_collection":"c"})");
  put("c/3", R"({"_collection":"c"})");
  put("free", R"({"_collection":7})");
  EXPECT_EQ(CoreDBTestAccess::nodes(db).at(id("free")).collection_hash, 0u);
  put("c/1", R"({"_collection":"c","v":2})");  // moves to the end
  EXPECT_EQ(members("c"), (std::vector<uint64_t>{id("c/2"), id("c/3"), id("c/1")}));
  put("c/2", R"({"_collection":"d"})");
  EXPECT_EQ(members("c"), (std::vector<uint64_t>{id("c/3"), id("c/1")}));
  EXPECT_EQ(members("d"), std::vector<uint64_t>{id("c/2")});
  // Moving the last node away keeps the name; removing the last node drops it.
  put("c/2", R"({"_collection":"e"})");
  EXPECT_TRUE(db.collection_name(seahash("d")).has_value());
  EXPECT_TRUE(db.collection_members(seahash("d"))->empty());
  db.remove("c/2");
  EXPECT_FALSE(db.collection_name(seahash("e")).has_value());
  ASSERT_NE(db.collection_members(seahash("e")), nullptr);
  EXPECT_TRUE(db.collection_members(seahash("e"))->empty());
  EXPECT_FALSE(db.contains("c/2"));
  EXPECT_EQ(db.node_count(), 3u);
}

TEST_F(DBFixture, BTreeUpkeep) {
  put("c/1", R"({"_collection":"c","f":1})");
  put("c/2", R"({"_collection":"c","f":[1]})");
  put("c/3", R"({"_collection":"c"})");
  db.indexes().find<BTreeKind>()->create(db, node_id_of("c"), "f");
  db.indexes().find<BTreeKind>()->create(db, node_id_of("c"), "_key");
  db.indexes().find<BTreeKind>()->create(db, node_id_of("c"), "_updated_unix");
  EXPECT_EQ(under("c", "f", FieldKey::number(1)), std::vector<uint64_t>{id("c/1")});
  EXPECT_EQ(under("c", "f", FieldKey::null()), std::vector<uint64_t>{id("c/3")});
  EXPECT_EQ(db.indexes().field_index(seahash("c"), "f")->key_count(), 2u);  // the array is nowhere

  // New node: filed under the values written, reserved members included.
  CoreDBTestAccess::set_clock_override_ms(db, kT + 1);
  put("c/4", R"({"_collection":"c","f":1.0})");
  EXPECT_EQ(under("c", "f", FieldKey::number(1)), (std::vector<uint64_t>{id("c/1"), id("c/4")}));
  EXPECT_EQ(under("c", "_key", FieldKey::string("4")), std::vector<uint64_t>{id("c/4")});
  EXPECT_EQ(under("c", "_updated_unix", FieldKey::number(double(kT + 1))),
            std::vector<uint64_t>{id("c/4")});
  // Re-put under the same key: moves to the end of that key's list.
  put("c/1", R"({"_collection":"c","f":1})");
  EXPECT_EQ(under("c", "f", FieldKey::number(1)), (std::vector<uint64_t>{id("c/4"), id("c/1")}));
  // Changed value, then a move to another collection, then removal.
  put("c/4", R"({"_collection":"c","f":"x"})");
  EXPECT_EQ(under("c", "f", FieldKey::number(1)), std::vector<uint64_t>{id("c/1")});
  EXPECT_EQ(under("c", "f", FieldKey::string("x")), std::vector<uint64_t>{id("c/4")});
  put("c/4", R"({"_collection":"d","f":"x"})");
  EXPECT_TRUE(under("c", "f", FieldKey::string("x")).empty());
  EXPECT_TRUE(under("c", "_key", FieldKey::string("4")).empty());
  db.remove("c/1");
  EXPECT_TRUE(under("c", "f", FieldKey::number(1)).empty());
  EXPECT_EQ(db.indexes().field_index(seahash("c"), "f")->find(FieldKey::number(1)), nullptr);

  // Rebuilding from the stored documents gives the same index.
  auto keys_of = [&](std::string_view field) {
    std::vector<std::pair<std::string, std::vector<uint64_t>>> out;
    for (const auto& [k, l] : db.indexes().field_index(seahash("c"), field)->entries)
      out.emplace_back(field_key_to_json(k).dump(), l.to_vector());
    return out;
  };
  for (const char* field : {"f", "_key", "_updated_unix"}) {
    auto live = keys_of(field);
    db.indexes().find<BTreeKind>()->create(db, node_id_of("c"), field);
    EXPECT_EQ(keys_of(field), live) << field;
  }
  EXPECT_TRUE(db.indexes().find<BTreeKind>()->drop(seahash("c"), "f"));
  EXPECT_EQ(db.indexes().field_index(seahash("c"), "f"), nullptr);
}

TEST_F(DBFixture, ManyRePutsIntoOneCollectionAndOneKey) {
  db.indexes().find<BTreeKind>()->create(db, node_id_of("c"), "g");
  const int kNodes = 1000, kRounds = 100;
  for (int r = 0; r < kRounds; ++r) {
    for (int i = 0; i < kNodes; ++i) {
      put("c/" + std::to_string(i), R"({"_collection":"c","g":)" + std::to_string(i % 2) + "}");
    }
  }
  // Last round's order: members in put order, each key's list too.
  auto m = members("c");
  ASSERT_EQ(m.size(), size_t(kNodes));
  for (int i = 0; i < kNodes; ++i) EXPECT_EQ(m[i], id("c/" + std::to_string(i)));
  auto odd = under("c", "g", FieldKey::number(1));
  ASSERT_EQ(odd.size(), size_t(kNodes / 2));
  for (int i = 0; i < kNodes / 2; ++i) EXPECT_EQ(odd[i], id("c/" + std::to_string(2 * i + 1)));
}

TEST_F(DBFixture, EdgesAndCounts) {
  EXPECT_TRUE(db.link("a", "b", "knows").ok());
  EXPECT_TRUE(db.link("a", "b", "knows").ok());
  EXPECT_TRUE(db.link("a", "c", "likes").ok());
  EXPECT_TRUE(db.link("b", "a", "knows").ok());
  EXPECT_TRUE(db.link("ghost", "ghost", "self").ok());
  EXPECT_EQ(db.edge_store().edge_count(), 5u);
  db.unlink("a", "b", "knows");
  EXPECT_EQ(db.edge_store().edge_count(), 3u);
  EXPECT_EQ(db.edge_store().forward(id("a")).size(), 1u);
  EXPECT_EQ(db.edge_store().reverse(id("b")).size(), 0u);
  // Removing a node takes every edge from and to it, a loop included.
  put("ghost", "{}");
  db.remove("ghost");
  EXPECT_EQ(db.edge_store().edge_count(), 2u);
  EXPECT_FALSE(db.edge_store().has_forward(id("ghost")));
  EXPECT_FALSE(db.edge_store().has_reverse(id("ghost")));
  put("a", "{}");
  db.remove("a");
  EXPECT_EQ(db.edge_store().edge_count(), 0u);
  EXPECT_TRUE(db.edge_store().reverse(id("c")).empty());
  EXPECT_TRUE(db.edge_store().forward(id("b")).empty());
}

TEST_F(DBFixture, LinkMetaSplitsAttributesFromTheBag) {
  const uint64_t knows = seahash("knows");
  ASSERT_TRUE(db.link_meta("p/1", "p/2", "knows", R"({"since":2019,"close":true,"note":"met at work"})").ok());
  ASSERT_TRUE(db.link_meta("p/1", "p/3", "knows", R"({"w":1})").ok());
  ASSERT_TRUE(db.link_meta("p/1", "p/4", "knows", "{}").ok());
  ASSERT_TRUE(db.link_meta("p/1", "p/5", "knows", R"("just text")").ok());
  ASSERT_TRUE(db.link_meta("p/1", "p/6", "knows", R"({"since":2.5,"close":0})").ok());
  auto bad = db.link_meta("p/1", "p/7", "knows", "{nope");
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(db.edge_store().edge_count(), 5u);

  auto e = db.edge_store().forward(id("p/1")).to_vector();
  ASSERT_EQ(e.size(), 5u);
  EXPECT_EQ(db.edge_store().edge_meta(e[0])->dump(), R"({"note":"met at work"})");
  auto cols = db.edge_store().edge_cols(e[0]);
  ASSERT_EQ(cols.size(), 2u);
  EXPECT_EQ(cols[0].first, "close");
  EXPECT_EQ(cols[0].second, Json(true));
  EXPECT_EQ(cols[1].first, "since");
  EXPECT_EQ(cols[1].second.dump(), "2019");
  EXPECT_EQ(db.edge_all_attrs(e[0])->dump(), R"({"close":true,"note":"met at work","since":2019})");
  EXPECT_TRUE(db.edge_store().edge_meta(e[1])->is_null());
  EXPECT_EQ(db.edge_all_attrs(e[1])->dump(), R"({"w":1})");
  EXPECT_TRUE(db.edge_store().edge_meta(e[2])->is_null());
  EXPECT_FALSE(db.edge_all_attrs(e[2]).has_value());
  EXPECT_EQ(db.edge_store().edge_meta(e[3])->dump(), R"("just text")");
  EXPECT_TRUE(db.edge_store().edge_cols(e[3]).empty());
  // The close column was created boolean: the number 0 stays with the JSON
  // metadata and reads back as 0, not as false; since reads 2.5.
  EXPECT_EQ(db.edge_store().edge_meta(e[4])->dump(), R"({"close":0})");
  EXPECT_EQ(db.edge_all_attrs(e[4])->dump(), R"({"close":0,"since":2.5})");
  // Columns are dense by metadata id; rows without a value read as absent.
  const EdgeColumn* w = db.edge_store().edge_column(knows, "w");
  ASSERT_NE(w, nullptr);
  EXPECT_FALSE(w->at(0).has_value());
  EXPECT_EQ(*w->at(1), Json(1));
  EXPECT_EQ(db.edge_store().columns_for_type(knows).size(), 3u);

  auto loc = CoreDBTestAccess::edge_locate(db, id("p/1"), id("p/3"), 0);
  ASSERT_TRUE(loc.has_value());
  EXPECT_EQ(loc->meta_id, 1);
  EXPECT_FALSE(CoreDBTestAccess::edge_locate(db, id("p/1"), id("p/3"), seahash("other")).has_value());
  EXPECT_FALSE(CoreDBTestAccess::edge_locate(db, id("p/2"), id("p/1"), 0).has_value());
}

TEST(EdgeColumn, ValueForms) {
  EdgeColumn num{{3.0, 2.5, 9007199254740992.0, -0.0, 1.0 / 0.0}, false};
  EXPECT_EQ(num.at(0)->dump(), "3");
  EXPECT_EQ(num.at(1)->dump(), "2.5");
  EXPECT_EQ(num.at(2)->dump(), "9007199254740992.0");
  EXPECT_EQ(num.at(3)->dump(), "0");
  EXPECT_FALSE(num.at(4).has_value());
  EXPECT_FALSE(num.at(5).has_value());
  EdgeColumn flags{{5.0, 0.0}, true};
  EXPECT_EQ(*flags.at(0), Json(true));
  EXPECT_EQ(*flags.at(1), Json(false));
}

TEST_F(DBFixture, VectorsArePerFieldAndGoWithTheirNode) {
  ASSERT_TRUE(CoreDBTestAccess::put_vector(db, "n/1", "emb", {1, 2, 3}).ok());
  ASSERT_TRUE(CoreDBTestAccess::put_vector(db, "n/2", "emb", {4, 5, 6}).ok());
  ASSERT_TRUE(CoreDBTestAccess::put_vector(db, "n/1", "other", {1}).ok());
  EXPECT_FALSE(CoreDBTestAccess::put_vector(db, "n/3", "emb", {1, 2}).ok());
  EXPECT_FALSE(CoreDBTestAccess::put_vector(db, "n/3", "emb", {}).ok());
  EXPECT_FALSE(CoreDBTestAccess::put_vector(db, "n/3", "emb", {1, 2, std::numeric_limits<float>::infinity()}).ok());
  auto& emb = *CoreDBTestAccess::vector_stores(db).at("emb");
  EXPECT_EQ(emb.size(), 2u);
  EXPECT_EQ((*emb.get(id("n/2")))[2], 6.0f);
  put("n/1", "{}");
  db.remove("n/1");
  EXPECT_FALSE(emb.get(id("n/1")).has_value());
  EXPECT_FALSE(CoreDBTestAccess::vector_stores(db).at("other")->get(id("n/1")).has_value());
}

TEST_F(DBFixture, PartialAndBatchedReads) {
  put("d/1", R"({"text":"0123456789"})");
  put("d/2", R"({"n":[1,2,{"n":3}],"n2":true})");
  const std::string whole = get("d/1");
  const uint64_t len = whole.size();
  auto ht = CoreDBTestAccess::get_payload_head_tail(db, id("d/1"), 3, 4);
  EXPECT_EQ(ht->first, whole.substr(0, 3));
  EXPECT_EQ(ht->second, whole.substr(len - 4));
  ht = CoreDBTestAccess::get_payload_head_tail(db, id("d/1"), len, 5);
  EXPECT_EQ(ht->first, whole);
  EXPECT_EQ(ht->second, whole);
  EXPECT_FALSE(CoreDBTestAccess::get_payload_head_tail(db, id("none"), 1, 1).has_value());
  EXPECT_EQ(*CoreDBTestAccess::payload_tail_slice(db, id("d/1"), 2), whole.substr(len - 2));
  EXPECT_EQ(*CoreDBTestAccess::payload_tail_slice(db, id("d/1"), 1000), whole);
  EXPECT_EQ(*CoreDBTestAccess::payload_tail_slice(db, id("d/1"), 0), "");

  std::vector<uint64_t> ids = {id("d/2"), id("missing"), id("d/1"), id("d/2")};
  auto batch = CoreDBTestAccess::read_payloads_batched(db, ids);
  EXPECT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch.at(id("d/1")), whole);
  EXPECT_EQ(batch.at(id("d/2")), get("d/2"));
  EXPECT_TRUE(CoreDBTestAccess::read_payloads_batched(db, {}).empty());

  // Field extraction reads top-level members only.
  std::vector<std::string> names = {"n", "n2", "text", "absent"};
  JsonObject f = CoreDBTestAccess::extract_stored_fields(db, get("d/2"), names);
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0].first, "n");
  EXPECT_EQ(f[0].second.dump(), R"([1,2,{"n":3}])");
  EXPECT_EQ(*db.extract_stored_field(get("d/2"), "_key"), Json("2"));
  EXPECT_FALSE(db.extract_stored_field("", "n").has_value());
  // Into a reused object: what it held goes, the members come sorted and
  // each once however the names are ordered or repeated, the last of a
  // repeated member in the text wins.
  JsonObject into = {{"stale", Json(1)}};
  std::vector<std::string> unordered = {"n2", "n", "n2", "absent"};
  db.extract_stored_fields_into(get("d/2"), unordered, into);
  ASSERT_EQ(into.size(), 2u);
  EXPECT_EQ(into[0].first, "n");
  EXPECT_EQ(into[0].second.dump(), R"([1,2,{"n":3}])");
  EXPECT_EQ(into[1], (JsonMember{"n2", Json(true)}));
  std::vector<std::string> names_b = {"b", "a"};
  db.extract_stored_fields_into(R"({"b":1,"a":2,"b":[3]})", names_b, into);
  ASSERT_EQ(into.size(), 2u);
  EXPECT_EQ(into[0], (JsonMember{"a", Json(2)}));
  EXPECT_EQ(into[1].second.dump(), "[3]");
  db.extract_stored_fields_into("", names_b, into);
  EXPECT_TRUE(into.empty());
  std::vector<uint64_t> all = db.all_hashes();
  std::sort(all.begin(), all.end());
  std::vector<uint64_t> want = {id("d/1"), id("d/2")};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(all, want);
}

TEST_F(DBFixture, PayloadRunsCoalesceNeighboursButNotScatteredRecords) {
  // 400 records of about 300 bytes, back to back.
  const std::string pad(280, 'x');
  std::vector<PayloadLoc> all;
  for (int i = 0; i < 400; ++i) {
    const std::string slug = "r/" + std::to_string(i);
    put(slug, R"({"p":")" + pad + R"(","i":)" + std::to_string(i) + "}");
    all.push_back(*db.payload_loc(id(slug)));
  }
  auto check = [&](const std::vector<PayloadLoc>& locs,
                   std::vector<std::string>& buffers) -> std::pair<uint64_t, uint64_t> {
    std::vector<std::optional<std::string_view>> out(locs.size());
    db.read_payload_runs(locs, buffers, out);
    uint64_t wanted = 0, read = 0;
    for (size_t i = 0; i < locs.size(); ++i) {
      if (!out[i]) {
        ADD_FAILURE() << "record " << i << " not read";
        continue;
      }
      EXPECT_EQ(*out[i], *db.payload_store().get_raw(locs[i].offset, locs[i].len));
      wanted += locs[i].len;
    }
    for (const std::string& b : buffers) read += b.size();
    return std::make_pair(wanted, read);
  };
  std::vector<std::string> buffers;
  // Neighbours (given in any order) are read as one run, exactly their bytes.
  std::vector<PayloadLoc> dense(all.rbegin(), all.rend());
  auto [w1, r1] = check(dense, buffers);
  EXPECT_EQ(buffers.size(), 1u);
  EXPECT_EQ(r1, w1);
  // Every 20th record: the gaps (about 6 KB) are under the gap limit, but a
  // run over all of them would read twenty times the bytes wanted.
  std::vector<PayloadLoc> sparse;
  for (size_t i = 0; i < all.size(); i += 20) sparse.push_back(all[i]);
  auto [w2, r2] = check(sparse, buffers);
  EXPECT_GT(buffers.size(), 1u);
  EXPECT_LE(r2, 2 * w2 + 4096 * buffers.size());
}

// Records of every size read back whole across the heap chunks of a small
// store and the huge-page chunks of a large one (a record larger than a
// chunk gets one of its own); no range read crosses two chunks.
TEST(MemoryPayloads, RecordsReadBackAcrossHeapAndHugePageChunks) {
  MemoryPayloads mem;
  std::vector<std::pair<uint64_t, std::string>> stored;
  uint64_t seed = 5;
  auto next = [&] {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return seed >> 33;
  };
  while (mem.end() < 4 * kHugePage + 3 * MemoryPayloads::kChunk) {
    size_t len = 1 + next() % 5000;
    if (stored.size() == 300) len = 3 * kHugePage + 17;  // above any chunk
    std::string rec(len, char('a' + stored.size() % 26));
    rec.front() = '{';
    rec.back() = char('0' + stored.size() % 10);
    const uint64_t at = mem.append(rec);
    ASSERT_EQ(at + len, mem.end());
    stored.emplace_back(at, std::move(rec));
  }
  for (const auto& [at, rec] : stored) {
    auto v = mem.view(at, uint32_t(rec.size()));
    ASSERT_TRUE(v.has_value()) << at;
    ASSERT_EQ(*v, rec) << at;
    EXPECT_EQ(mem.read(at, uint32_t(rec.size())), rec);
  }
  // A range over the end of one record and the start of the next lies in
  // one chunk or reads as none, never as bytes of two chunks glued together.
  for (size_t i = 0; i + 1 < stored.size(); ++i) {
    const auto& [at, rec] = stored[i];
    auto v = mem.view(at, uint32_t(rec.size() + 1));
    if (v) {
      EXPECT_EQ(v->back(), stored[i + 1].second.front());
    }
  }
  EXPECT_FALSE(mem.view(mem.end() - 1, 2).has_value());
}

// Records of a given length, told apart by their first bytes.
static std::string payload_record(size_t i, size_t len) {
  std::string r(len, char('a' + i % 26));
  const std::string tag = std::to_string(i);
  r.replace(0, std::min(tag.size(), len), tag.substr(0, len));
  return r;
}

// Each huge chunk is made ready while the one before it fills, so that the
// append that starts it finds all its pages ready; every record reads back
// as written through those starts, a seal and a drop of the front.
TEST(MemoryPayloads, EachHugeChunkIsReadyBeforeTheAppendThatStartsIt) {
  MemoryPayloads m;
  struct Written {
    uint64_t at;
    std::string bytes;
  };
  std::vector<Written> written;
  auto check_from = [&](uint64_t from) {
    for (const Written& w : written) {
      if (w.at < from) continue;
      auto v = m.view(w.at, uint32_t(w.bytes.size()));
      ASSERT_TRUE(v.has_value()) << w.at;
      ASSERT_EQ(*v, w.bytes) << w.at;
    }
  };
  size_t huge_starts = 0;
  for (size_t i = 0; m.end() < 6 * kHugePage; ++i) {
    // One record larger than a huge chunk takes a chunk of its own.
    const size_t len = i == 6000 ? kHugePage + 100 : 200 + (i * 37) % 900;
    const std::string r = payload_record(i, len);
    const bool huge = m.end() - m.begin() >= kHugePage && len <= kHugePage;
    const size_t ready = m.prepared(), chunks = m.chunk_count();
    const uint64_t at = m.append(r);
    ASSERT_EQ(at + len, m.end());
    written.push_back({at, r});
    if (m.chunk_count() > chunks && huge) {
      ++huge_starts;
      // Right after the oversized record (which filled its chunk at once)
      // the next chunk has only begun to be made ready: its other pages
      // come a small page at a time.
      if (i == 6001) {
        EXPECT_GT(ready, 0u);
      } else {
        EXPECT_EQ(ready, kHugePage) << i;
      }
    }
  }
  EXPECT_GE(huge_starts, 4u);
  ASSERT_NO_FATAL_FAILURE(check_from(0));
  // A seal starts a chunk at once; dropping the chunks before it keeps the
  // records after it readable and the ones before it gone.
  const uint64_t before = written[written.size() / 2].at;
  m.seal();
  const std::string r = payload_record(1, 300);
  const uint64_t at = m.append(r);
  written.push_back({at, r});
  for (size_t i = 0; i < 4000; ++i) {
    const std::string more = payload_record(i, 500);
    written.push_back({m.append(more), more});
  }
  m.drop_before(at);
  while (!m.release_step(1)) {
  }
  EXPECT_EQ(m.begin(), at);
  ASSERT_NO_FATAL_FAILURE(check_from(at));
  EXPECT_FALSE(m.view(before, 10).has_value());
}

TEST(PayloadStore, RecordForms) {
  PayloadStore s;
  auto a = s.append(R"({"a":1})");
  auto b = s.append("");
  EXPECT_EQ(a.offset, 0u);
  EXPECT_EQ(b.offset, a.len);
  EXPECT_EQ(*s.get_raw_at(b.offset, 0), "");
  EXPECT_EQ(*s.get_raw(b.offset, 0), "");
  EXPECT_FALSE(s.get(b.offset, 0).has_value());
  EXPECT_FALSE(s.get_raw_at(a.offset, a.len + 1).has_value());
  EXPECT_FALSE(s.get_raw_at(~uint64_t(0), 5).has_value());
  // A compressed record reads back as its text; one over the bound reads as none.
  std::string doc = R"({"k":")" + std::string(1000, 'x') + R"("})";
  std::string rec = encode_payload_record(doc, true);
  ASSERT_EQ(rec[0], '\x01');
  auto c = s.append_batch({rec, R"({"b":2})"});
  EXPECT_EQ(c[1].offset, c[0].offset + c[0].len);
  EXPECT_EQ(*s.get_raw(c[0].offset, c[0].len), doc);
  EXPECT_EQ(s.get(c[0].offset, c[0].len)->get("k")->str().size(), 1000u);
  std::string big = R"({"k":")" + std::string(300000, 'x') + R"("})";
  EXPECT_EQ(encode_payload_record(big, true), big);  // too long to compress
  EXPECT_FALSE(zstd_decompress_bounded(encode_payload_record(doc, true).substr(1), 10).has_value());
}

TEST_F(DBFixture, GeometryIsSummarisedInTheNodeRecord) {
  put("g/1", R"({"geometry":{"type":"Point","coordinates":[10.5,59.9]}})");
  put("g/2", R"({"name":"no shape"})");
  const NodeData* a = db.node_data(id("g/1"));
  ASSERT_TRUE(a->spatial.has_value());
  EXPECT_DOUBLE_EQ(a->spatial->centroid_lat, 59.9);
  EXPECT_DOUBLE_EQ(a->spatial->centroid_lon, 10.5);
  EXPECT_FALSE(db.node_data(id("g/2"))->spatial.has_value());
  put("g/1", R"({"name":"moved off the map"})");
  EXPECT_FALSE(db.node_data(id("g/1"))->spatial.has_value());
}

namespace {

// A payload backend whose appends fail once armed, as a full disk would.
class FailingPayloads final : public PayloadBackend {
 public:
  bool fail = false;
  std::optional<std::string> read(uint64_t o, uint32_t l) const override { return mem.read(o, l); }
  std::optional<std::string_view> view(uint64_t o, uint32_t l) const override {
    return mem.view(o, l);
  }
  uint64_t append(std::string_view r) override {
    if (fail) throw StorageFailure("tolvane: payload disk write failed: No space left on device");
    return mem.append(r);
  }
  uint64_t append_batch(std::string_view r) override { return append(r); }
  uint64_t end() const override { return mem.end(); }
  MemoryPayloads mem;
};

}  // namespace

TEST_F(DBFixture, FailedPayloadAppendLeavesNoHalfAppliedState) {
  auto backend = std::make_unique<FailingPayloads>();
  FailingPayloads* fp = backend.get();
  CoreDBTestAccess::payloads(db).set_backend(std::move(backend));
  db.indexes().find<BTreeKind>()->create(db, node_id_of("c"), "f");
  put("c/1", R"({"_collection":"c","f":1})");
  put("c/2", R"({"_collection":"c","f":2})");
  const std::string before = get("c/1");
  fp->fail = true;
  for (const char* doc : {R"({"_collection":"c","f":9})", R"({"_collection":"d","f":1})"}) {
    EXPECT_THROW((void)db.put("c/1", doc), StorageFailure);
    EXPECT_THROW((void)db.put("c/3", doc), StorageFailure);
  }
  EXPECT_EQ(get("c/1"), before);
  EXPECT_FALSE(db.contains("c/3"));
  EXPECT_EQ(db.node_count(), 2u);
  EXPECT_EQ(members("c"), (std::vector<uint64_t>{id("c/1"), id("c/2")}));
  EXPECT_EQ(db.collection_members(seahash("d")), nullptr);
  EXPECT_EQ(under("c", "f", FieldKey::number(1)), std::vector<uint64_t>{id("c/1")});
  EXPECT_TRUE(under("c", "f", FieldKey::number(9)).empty());
  fp->fail = false;
  put("c/1", R"({"_collection":"c","f":9})");
  EXPECT_EQ(under("c", "f", FieldKey::number(9)), std::vector<uint64_t>{id("c/1")});
}

TEST_F(DBFixture, BinaryRecordsReadThroughTheFieldTable) {
  // A node whose record is in the binary form, as an older compacted image holds it.
  put("b/1", R"({"_collection":"b","x":1,"s":"hi"})");
  Json doc = *db.get_payload(id("b/1"));
  std::string rec = tvbin::encode(doc, CoreDBTestAccess::payloads(db).field_table);
  PayloadLoc loc = CoreDBTestAccess::payloads(db).append(rec);
  CoreDBTestAccess::nodes(db).at(id("b/1")).payload_offset = loc.offset;
  CoreDBTestAccess::nodes(db).at(id("b/1")).payload_len = loc.len;

  EXPECT_EQ(*db.get("b/1"), doc.dump());
  EXPECT_EQ(*db.get_payload(id("b/1")), doc);
  auto f = CoreDBTestAccess::try_tvbin_node_fields(db, id("b/1"), {"s", "nope"});
  ASSERT_TRUE(f.has_value());
  ASSERT_EQ(f->size(), 1u);
  EXPECT_EQ(f->front().second, Json("hi"));
  put("b/2", R"({"x":2})");
  EXPECT_FALSE(CoreDBTestAccess::try_tvbin_node_fields(db, id("b/2"), {"x"}).has_value());
  std::vector<std::string> names = {"x", "_key"};
  JsonObject fields = CoreDBTestAccess::extract_stored_fields(db, rec, names);
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields[0].second, Json("1"));  // _key
  EXPECT_EQ(fields[1].second, Json(1));
  // A damaged binary record reads as nothing.
  rec[6] ^= 0x40;
  PayloadLoc bad = CoreDBTestAccess::payloads(db).append(rec);
  EXPECT_FALSE(CoreDBTestAccess::payloads(db).get(bad.offset, bad.len).has_value());
  EXPECT_FALSE(CoreDBTestAccess::payloads(db).get_raw(bad.offset, bad.len).has_value());
  // A re-put over a binary record keeps its created time and index keys.
  db.indexes().find<BTreeKind>()->create(db, node_id_of("b"), "x");
  EXPECT_EQ(under("b", "x", FieldKey::number(1)), std::vector<uint64_t>{id("b/1")});
  CoreDBTestAccess::set_clock_override_ms(db, kT + 5);
  put("b/1", R"({"_collection":"b","x":3})");
  EXPECT_EQ(db.get_payload(id("b/1"))->get("_created_unix")->as_u64(), uint64_t(kT));
  EXPECT_TRUE(under("b", "x", FieldKey::number(1)).empty());
  EXPECT_EQ(under("b", "x", FieldKey::number(3)), std::vector<uint64_t>{id("b/1")});
}
