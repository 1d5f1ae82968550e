#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/core_db.h"
#include "core/typed_column.h"
#include "exec/execute.h"
#include "util/seahash.h"

namespace tolvane::core {
namespace {

void must(const Status& s) { ASSERT_TRUE(s.ok()) << s.error().text; }

void run(CoreDB& db, const char* sql) {
  auto r = exec::execute_params(db, sql, {});
  ASSERT_TRUE(r.ok()) << sql << ": " << r.error().text;
}

// The column of a member over the documents put as texts, in that order.
const TypedColumn& column_of(CoreDB& db, const std::string& field,
                             const std::vector<std::string>& members) {
  for (size_t i = 0; i < members.size(); ++i) {
    const std::string key = "k" + std::to_string(i);
    must(db.put("t/" + key, R"({"_collection":"t","_key":")" + key + "\"" +
                                (members[i].empty() ? "" : "," + members[i]) + "}"));
  }
  const TypedColumn* c = db.typed_column(seahash("t"), field);
  EXPECT_NE(c, nullptr);
  return *c;
}

// Equal values share a code whatever their form, distinct values never do,
// and a place the column does not hold has none.
TEST(TypedColumn, ValueCodesShareOneCodeByValue) {
  struct Case {
    const char* schema;
    const char* field;
    std::vector<std::string> members;
    std::vector<int> groups;  // by place: equal numbers share a code; -1: none
  };
  const Case cases[] = {
      {"CREATE TABLE t (i INTEGER)", "i",
       {R"("i":1)", R"("i":1.0)", R"("i":2)", R"("i":null)", "", R"("i":1e0)", R"("i":-0.0)",
        R"("i":0)", R"("i":0.0)", R"("i":"1")", R"("i":2.5)"},
       {0, 0, 1, -1, -1, 0, -1, 2, 2, -1, 3}},
      {"CREATE TABLE t (s TEXT)", "s",
       {R"("s":"a")", R"("s":"b")", R"("s":"a")", R"("s":1)", R"("s":"")", R"("s":"A")"},
       {0, 1, 0, -1, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    CoreDB db;
    run(db, c.schema);
    const TypedColumn& col = column_of(db, c.field, c.members);
    const std::vector<uint32_t>& codes = col.value_codes();
    ASSERT_EQ(codes.size(), c.groups.size());
    for (size_t a = 0; a < codes.size(); ++a) {
      EXPECT_EQ(codes[a] == TypedColumn::kNoCode, c.groups[a] < 0) << a;
      for (size_t b = 0; b < codes.size(); ++b) {
        if (c.groups[a] < 0 || c.groups[b] < 0) continue;
        EXPECT_EQ(codes[a] == codes[b], c.groups[a] == c.groups[b]) << a << " " << b;
      }
    }
  }
}

// Whether the codes of a text column match its texts: a code where a text
// is held, equal codes for equal texts only.
void expect_codes_match(const TypedColumn& c) {
  const std::vector<uint32_t>& codes = c.value_codes();
  ASSERT_EQ(codes.size(), c.size());
  for (size_t a = 0; a < codes.size(); ++a) {
    const bool held = c.kind[a] == TypedColumn::kText;
    EXPECT_EQ(codes[a] != TypedColumn::kNoCode, held) << a;
    for (size_t b = 0; held && b < codes.size(); ++b) {
      if (c.kind[b] != TypedColumn::kText) continue;
      EXPECT_EQ(codes[a] == codes[b], c.text[a] == c.text[b]) << a << " " << b;
    }
  }
}

// Codes made before a write are made again after it: a removal that
// leaves the column as long as it was, a rewrite that moves a document to a
// new place.
TEST(TypedColumn, ValueCodesFollowWrites) {
  CoreDB db;
  run(db, "CREATE TABLE t (s TEXT)");
  expect_codes_match(column_of(db, "s", {R"("s":"a")", R"("s":"b")", R"("s":"c")"}));
  const size_t size = db.typed_column(seahash("t"), "s")->size();
  run(db, "DELETE FROM t WHERE _key = 'k1'");
  const TypedColumn* c = db.typed_column(seahash("t"), "s");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->size(), size);
  expect_codes_match(*c);
  must(db.put("t/k0", R"({"_collection":"t","_key":"k0","s":"c"})"));
  c = db.typed_column(seahash("t"), "s");
  ASSERT_NE(c, nullptr);
  expect_codes_match(*c);
}

// The forms of the numbers a column holds: values it does not hold (null,
// missing, -0.0, past 2^53, a string) say nothing.
TEST(TypedColumn, NumberFormsSayWhatIsHeld) {
  struct Case {
    std::vector<std::string> members;
    bool doubles;
    bool unplain;
  };
  const std::vector<std::string> others = {R"("i":null)", "", R"("i":-0.0)",
                                           R"("i":9007199254740993)", R"("i":"1.0")"};
  const Case cases[] = {
      {{R"("i":1)", R"("i":-3)", R"("i":9007199254740991)"}, false, false},
      {{R"("i":1)", R"("i":2.5)", R"("i":1e300)"}, true, false},
      {{R"("i":1)", R"("i":1.0)"}, true, true},
      {{R"("i":1e3)"}, true, true},
      {{R"("i":9007199254740992)"}, false, true},
      {{R"("i":2)", R"("i":-9007199254740992)"}, false, true},
      {{}, false, false},
  };
  for (const Case& c : cases) {
    std::vector<std::string> members = others;
    members.insert(members.end(), c.members.begin(), c.members.end());
    SCOPED_TRACE(members.back());
    CoreDB db;
    run(db, "CREATE TABLE t (i INTEGER)");
    const TypedColumn::NumberForms forms = column_of(db, "i", members).number_forms();
    EXPECT_EQ(forms.doubles, c.doubles);
    EXPECT_EQ(forms.unplain, c.unplain);
  }
}

// Forms read before a write are read again after it.
TEST(TypedColumn, NumberFormsFollowWrites) {
  CoreDB db;
  run(db, "CREATE TABLE t (i INTEGER)");
  EXPECT_FALSE(column_of(db, "i", {R"("i":1)", R"("i":2)"}).number_forms().doubles);
  must(db.put("t/k1", R"({"_collection":"t","_key":"k1","i":2.0})"));
  const TypedColumn* c = db.typed_column(seahash("t"), "i");
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(c->number_forms().doubles);
  EXPECT_TRUE(c->number_forms().unplain);
  run(db, "DELETE FROM t WHERE _key = 'k1'");
  c = db.typed_column(seahash("t"), "i");
  ASSERT_NE(c, nullptr);
  EXPECT_FALSE(c->number_forms().doubles);
  EXPECT_FALSE(c->number_forms().unplain);
}

}  // namespace
}  // namespace tolvane::core
