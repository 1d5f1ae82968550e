// The columns walks test (FieldColumn) against the member scanner over each
// node's record: after every kind of write since the column was built
// (puts of each value case, rewrites of the column's field, removals, puts
// back under another dense number), each dense number's entry says what the
// record says: no node, no object, a missing member, or the member's value
// kind for kind (1 and 1.0, -0.0 and 0, integers past 2^53, strings with
// escapes, the last of duplicate keys as the scanner reads it); nested
// values are left to the record.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/core_db.h"
#include "core_access.h"

namespace tolvane {
namespace {

// Records, each holding (or not) the member "v" and the nested "n.v".
const char* const kRecords[] = {
    R"({"v":1})",
    R"({"v":1.0})",
    R"({"v":-0.0})",
    R"({"v":0})",
    R"({"v":9007199254740993})",
    R"({"v":18446744073709551615})",
    R"({"v":-9223372036854775808})",
    R"({"v":1e3})",
    R"({"v":1.5E-7})",
    R"({"v":"a\"b\\c\u00e9\n"})",
    R"({"v":""})",
    R"({"v":null})",
    R"({"w":1})",
    R"({})",
    R"({"v":true})",
    R"({"v":false})",
    R"({"v":[1,2]})",
    R"({"v":{"x":1}})",
    R"({"n":{"v":3}})",
    R"({"n":{"v":"s"},"v":2})",
    R"({"v":1,"v":"dup"})",
    R"({"v\u0031":5})",
    R"({"v1":6,"v":7})",
};

void check(const CoreDB& db, const std::vector<std::string>& slugs, std::string_view field,
           const char* when) {
  const FieldColumn* col = &db.field_column(field);
  std::vector<bool> held(db.dense_limit());
  for (const std::string& s : slugs) {
    const uint64_t id = node_id_of(s);
    const NodeData* nd = db.node_data(id);
    if (!nd) continue;
    held[nd->dense] = true;
    std::string scratch;
    const std::optional<std::string_view> bytes = db.stored_text(id, scratch);
    ASSERT_TRUE(bytes);
    const auto st = col->at(nd->dense);
    SCOPED_TRACE(std::string(when) + " " + s + " " + std::string(*bytes) + " " +
                 std::string(field));
    if (!stored_record_is_object(*bytes)) {
      EXPECT_EQ(st, FieldColumn::kNoObject);
      continue;
    }
    const std::optional<Json> want = db.extract_stored_field(*bytes, field);
    if (!want) {
      EXPECT_EQ(st, FieldColumn::kMissing);
    } else if (want->is_array() || want->is_object()) {
      EXPECT_EQ(st, FieldColumn::kRecord);
    } else {
      ASSERT_EQ(st, FieldColumn::kValue);
      const Json& got = col->value[nd->dense];
      EXPECT_EQ(got.kind(), want->kind());
      EXPECT_EQ(got.dump(), want->dump());
      if (want->is_double()) {
        EXPECT_EQ(std::signbit(got.as_double_raw()), std::signbit(want->as_double_raw()));
      }
    }
  }
  for (uint32_t d = 0; d < db.dense_limit(); ++d) {
    if (!held[d]) {
      EXPECT_EQ(col->at(d), FieldColumn::kNone) << when << " dense " << d;
    }
  }
}

TEST(FieldColumn, SameAsTheRecordAfterEveryKindOfWrite) {
  for (uint32_t seed = 1; seed <= 4; ++seed) {
    std::mt19937 rng(seed);
    CoreDB db;
    std::vector<std::string> slugs;
    for (int i = 0; i < 60; ++i) slugs.push_back("n" + std::to_string(i));
    auto put = [&](const std::string& s) {
      ASSERT_TRUE(db.put(s, kRecords[rng() % std::size(kRecords)]).ok());
    };
    for (int i = 0; i < 50; ++i) put(slugs[i]);
    for (int round = 0; round < 25; ++round) {
      // Few writes in most rounds, past the log's bound in some.
      const int writes = round % 6 == 5 ? 3000 : int(rng() % 15);
      for (int w = 0; w < writes; ++w) {
        const std::string& a = slugs[rng() % slugs.size()];
        switch (rng() % 5) {
          case 0: db.remove(a); break;
          case 1: {
            db.remove(a);
            put(slugs[rng() % slugs.size()]);
            put(a);
            break;
          }
          default: put(a);
        }
      }
      for (std::string_view f : {"v", "n.v", "v1", "_key"}) check(db, slugs, f, "kept");
    }
  }
}

// A stamp stands while the columns given out are current as they are: reads
// and new columns keep it, every kind of write changes it, and another
// database never shares it.
TEST(FieldColumn, StampChangesWithEveryWriteOnly) {
  CoreDB db, other;
  ASSERT_TRUE(db.put("a", R"({"v":1})").ok());
  ASSERT_TRUE(db.put("b", R"({"v":2})").ok());
  ASSERT_TRUE(other.put("a", R"({"v":1})").ok());
  const FieldColumn* v = &db.field_column("v");
  EXPECT_FALSE(db.field_columns_stamp() == other.field_columns_stamp());
  const std::vector<std::pair<const char*, std::function<void()>>> writes = {
      {"put new", [&] { ASSERT_TRUE(db.put("c", R"({"v":3})").ok()); }},
      {"rewrite", [&] { ASSERT_TRUE(db.put("a", R"({"v":4})").ok()); }},
      {"remove", [&] { db.remove("b"); }},
      {"put back", [&] { ASSERT_TRUE(db.put("b", R"({"w":5})").ok()); }},
  };
  for (const auto& [what, write] : writes) {
    const FieldColumnsStamp before = db.field_columns_stamp();
    // Reads, and a column built now, keep the stamp and the columns.
    EXPECT_EQ(&db.field_column("v"), v) << what;
    db.field_column(std::string("w") + what);
    EXPECT_TRUE(db.field_columns_stamp() == before) << what;
    write();
    EXPECT_FALSE(db.field_columns_stamp() == before) << what;
    check(db, {"a", "b", "c"}, "v", what);
  }
}

// A column asked for by a read of a few rows (field_column_if_worth) is
// built only once the rows asked for add up to the nodes, each field
// counted apart; built, it is handed out for any read and kept current by
// the writes; dropped with the log of writes, it is built again only once
// the rows add up again.
TEST(FieldColumn, BuiltForFewRowsOnceTheyAddUpToTheNodes) {
  CoreDB db;
  auto put = [&](int i, int v) {
    ASSERT_TRUE(db.put("c/n" + std::to_string(i), R"({"v":)" + std::to_string(v) + "}").ok());
  };
  for (int i = 0; i < 100; ++i) put(i, i);
  auto value_of = [&](const FieldColumn* c, int i) {
    const uint32_t d = db.node_data(node_id_of("c/n" + std::to_string(i)))->dense;
    return c->at(d) == FieldColumn::kValue ? c->value[d].dump() : std::string("(none)");
  };
  for (int ask = 0; ask < 3; ++ask) EXPECT_EQ(db.field_column_if_worth("v", 30), nullptr) << ask;
  const FieldColumn* c = db.field_column_if_worth("v", 30);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(value_of(c, 5), "5");
  put(5, 50);
  c = db.field_column_if_worth("v", 0);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(value_of(c, 5), "50");
  EXPECT_EQ(db.field_column_if_worth("w", 99), nullptr);
  EXPECT_NE(db.field_column_if_worth("w", 1), nullptr);
  // More rewrites than the log keeps: the columns are dropped.
  for (int k = 0; k < 1100; ++k) put(k % 100, k);
  EXPECT_EQ(db.field_column_if_worth("v", 60), nullptr);
  c = db.field_column_if_worth("v", 60);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(value_of(c, 99), "1099");
  EXPECT_EQ(value_of(c, 5), "1005");
}

}  // namespace
}  // namespace tolvane
