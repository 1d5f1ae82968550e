/*
 * Pins down the write-ahead log entry codecs: the exact binary and JSON bytes of every entry kind,
 * round trips through both decoders, and which malformed inputs each decoder refuses or reads as
 * an unknown entry. The helper one_of_each supplies one entry of each kind for the round-trip and
 * data-change tests, and same compares a decoded entry with its original by re-encoding both.
 * Expected binary output is compared as hex text from hex_util, so a mismatch prints readably.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "storage/wal_entry.h"
#include "hex_util.h"

using namespace tolvane;

namespace {

// One entry of every kind except Unknown, with values picked to stress the encoders: an escaped
// JSON payload, the largest float and a subnormal in the vector, a two-field index and a negative
// timestamp. Three tests iterate this list, so a kind added here is covered by all of them.
std::vector<WalEntry> one_of_each() {
  return {
      wal::Put{"users/u1", "{\"a\":1,\"s\":\"h\\u00e9\\\"\"}"},
      wal::Remove{"users/u1"},
      wal::Link{"a/1", "b/2", "knows"},
      wal::LinkMeta{"a/1", "b/2", "knows", "{\"since\":2019}"},
      wal::Unlink{"a/1", "b/2", "knows"},
      wal::CreateTable{"users", "{\"collection\":\"users\"}"},
      wal::PutVector{"a/1", "emb", {1.0f, -2.5f, 0.1f, 3.4028235e38f, 1e-45f}},
      wal::CreateIndex{"users", "btree", {"age", "name"}},
      wal::DropTable{"users"},
      wal::DropIndex{"users", "gin", "bio"},
      wal::AlterTable{"users", "{\"AddColumn\":{}}"},
      wal::Update{"[\"Scan\"]", "[[\"a\",1]]", -1700000000123},
      wal::TxnBegin{},
      wal::TxnEnd{},
  };
}

// Comparing encoded bytes rather than field values means a NaN vector component still counts as
// equal to itself, which float operator== would not allow.
bool same(const WalEntry& a, const WalEntry& b) {
  // Every variant compares by its binary encoding, which carries every field bit for bit.
  return a.index() == b.index() && binary_encode(a) == binary_encode(b);
}

}  // namespace

// Edge encodings: empty strings and an empty vector still produce fixed fields rather than
// nothing, each transaction marker and Unknown encode to a single byte, and only the leading tag
// of Update is checked here.
TEST(WalEntryBinary, EntryBytes) {
  EXPECT_EQ(hex(binary_encode(wal::Link{"a/1", "b/2", "knows"})),
            "02 03 00 00 00 61 2F 31 03 00 00 00 62 2F 32 05 00 00 00 6B 6E 6F 77 73");
  EXPECT_EQ(hex(binary_encode(wal::PutVector{"a/1", "v", {1.0f, -2.5f}})),
            "06 03 00 00 00 61 2F 31 01 00 00 00 76 02 00 00 00 00 00 80 3F 00 00 20 C0");
  EXPECT_EQ(hex(binary_encode(wal::PutVector{"a/1", "v", {}})),
            "06 03 00 00 00 61 2F 31 01 00 00 00 76 00 00 00 00");
  EXPECT_EQ(hex(binary_encode(wal::Put{"", ""})), "00 00 00 00 00 00 00 00 00");
  EXPECT_EQ(hex(binary_encode(wal::TxnBegin{})), "0B");
  EXPECT_EQ(hex(binary_encode(wal::TxnEnd{})), "0C");
  EXPECT_EQ(hex(binary_encode(wal::Unknown{})), "FF");
  // substr(0, 2) keeps the two hex digits of the first byte, so this pins only the Update tag and
  // not the layout of its timestamp.
  EXPECT_EQ(hex(binary_encode(wal::Update{"", "", 1})).substr(0, 2), "0D");
}

// The bytes of every kind in both encodings, escapes and an empty list
// included: what logs written before hold, so they never move.
TEST(WalEntry, BytesOfEveryKindInBothEncodings) {
  // Each case ties one entry to both its binary bytes, written as spaced upper-case hex, and its
  // exact JSON text.
  struct Case {
    WalEntry entry;
    const char* binary;  // hex
    const char* json;
  };
  // The cases cover escaping in both forms: a slug with non-ASCII and a newline, a quote inside an
  // edge type, JSON payloads that are themselves escaped again inside the JSON form, an empty
  // field list, a negative timestamp, and float components whose JSON text is fixed exactly, with
  // 1.0f printing as 1.0 and the largest float in exponent form.
  const Case cases[] = {
      {wal::Put{"users/\xC3\xA9\n", R"({"a":1,"s":"h\u00e9\""})"},
       "00 09 00 00 00 75 73 65 72 73 2F C3 A9 0A 17 00 00 00 7B 22 61 22 3A 31 2C 22 73 22 3A 22 "
       "68 5C 75 30 30 65 39 5C 22 22 7D",
       "{\"op\":\"put\",\"slug\":\"users/\xC3\xA9\\n\","
       R"("payload":"{\"a\":1,\"s\":\"h\\u00e9\\\"\"}"})"},
      {wal::Remove{"users/u1"}, "01 08 00 00 00 75 73 65 72 73 2F 75 31",
       R"({"op":"remove","slug":"users/u1"})"},
      {wal::Link{"a/1", "b/2", "knows"},
       "02 03 00 00 00 61 2F 31 03 00 00 00 62 2F 32 05 00 00 00 6B 6E 6F 77 73",
       R"({"op":"link","from":"a/1","to":"b/2","edge_type":"knows"})"},
      {wal::LinkMeta{"a/1", "b/2", "kn\"ows", R"({"since":2019})"},
       "03 03 00 00 00 61 2F 31 03 00 00 00 62 2F 32 06 00 00 00 6B 6E 22 6F 77 73 0E 00 00 00 7B "
       "22 73 69 6E 63 65 22 3A 32 30 31 39 7D",
       R"({"op":"link_meta","from":"a/1","to":"b/2","edge_type":"kn\"ows","meta":"{\"since\":2019}"})"},
      {wal::Unlink{"a/1", "b/2", "knows"},
       "04 03 00 00 00 61 2F 31 03 00 00 00 62 2F 32 05 00 00 00 6B 6E 6F 77 73",
       R"({"op":"unlink","from":"a/1","to":"b/2","edge_type":"knows"})"},
      {wal::CreateTable{"users", R"({"collection":"users"})"},
       "05 05 00 00 00 75 73 65 72 73 16 00 00 00 7B 22 63 6F 6C 6C 65 63 74 69 6F 6E 22 3A 22 75 "
       "73 65 72 73 22 7D",
       R"({"op":"create_table","collection":"users","schema_json":"{\"collection\":\"users\"}"})"},
      {wal::PutVector{"a/1", "emb", {1.0f, -2.5f, 0.1f, 3.4028235e38f, 1e-45f}},
       "06 03 00 00 00 61 2F 31 03 00 00 00 65 6D 62 05 00 00 00 00 00 80 3F 00 00 20 C0 CD CC CC "
       "3D FF FF 7F 7F 01 00 00 00",
       R"({"op":"put_vector","slug":"a/1","field":"emb","data":[1.0,-2.5,0.1,3.4028235e+38,1e-45]})"},
      {wal::CreateIndex{"users", "btree", {"age", "name"}},
       "07 05 00 00 00 75 73 65 72 73 05 00 00 00 62 74 72 65 65 02 00 00 00 03 00 00 00 61 67 65 "
       "04 00 00 00 6E 61 6D 65",
       R"({"op":"create_index","collection":"users","method":"btree","fields":["age","name"]})"},
      {wal::CreateIndex{"users", "gin", {}},
       "07 05 00 00 00 75 73 65 72 73 03 00 00 00 67 69 6E 00 00 00 00",
       R"({"op":"create_index","collection":"users","method":"gin","fields":[]})"},
      {wal::DropTable{"users"}, "08 05 00 00 00 75 73 65 72 73",
       R"({"op":"drop_table","collection":"users"})"},
      {wal::DropIndex{"users", "gin", "bio"},
       "09 05 00 00 00 75 73 65 72 73 03 00 00 00 67 69 6E 03 00 00 00 62 69 6F",
       R"({"op":"drop_index","collection":"users","method":"gin","field":"bio"})"},
      {wal::AlterTable{"users", R"({"AddColumn":{}})"},
       "0A 05 00 00 00 75 73 65 72 73 10 00 00 00 7B 22 41 64 64 43 6F 6C 75 6D 6E 22 3A 7B 7D 7D",
       R"({"op":"alter_table","collection":"users","op_json":"{\"AddColumn\":{}}"})"},
      {wal::Update{R"(["Scan"])", R"([["a",1]])", -1700000000123},
       "0D 08 00 00 00 5B 22 53 63 61 6E 22 5D 09 00 00 00 5B 5B 22 61 22 2C 31 5D 5D 85 97 1A 30 "
       "74 FE FF FF",
       R"({"op":"update","steps_json":"[\"Scan\"]","updates_json":"[[\"a\",1]]","now_ms":-1700000000123})"},
      {wal::TxnBegin{}, "0B", R"({"op":"txn_begin"})"},
      {wal::TxnEnd{}, "0C", R"({"op":"txn_end"})"},
      {wal::Unknown{}, "FF", R"({"op":"unknown"})"},
  };
  // wal_tag names the failing case in each message; the JSON encoder can refuse an entry (see the
  // NaN test below), so its status is asserted before the text is read.
  for (const Case& c : cases) {
    EXPECT_EQ(hex(binary_encode(c.entry)), c.binary) << wal_tag(c.entry);
    auto j = json_encode_entry(c.entry);
    ASSERT_TRUE(j.ok()) << wal_tag(c.entry);
    EXPECT_EQ(*j, c.json) << wal_tag(c.entry);
  }
}

// Encoding and then decoding must give back the same entry for every kind; a missing value means
// the decoder refused bytes that its own encoder produced.
TEST(WalEntryBinary, RoundTripsEveryKind) {
  for (const auto& e : one_of_each()) {
    auto d = binary_decode(binary_encode(e));
    ASSERT_TRUE(d.has_value()) << wal_tag(e);
    EXPECT_TRUE(same(e, *d)) << wal_tag(e);
  }
}

// NaN never compares equal to itself, so its bits are compared through memcpy, while the
// infinities are compared by value.
TEST(WalEntryBinary, NonFiniteComponentsSurviveBitForBit) {
  float nan = std::numeric_limits<float>::quiet_NaN();
  float inf = std::numeric_limits<float>::infinity();
  auto d = binary_decode(binary_encode(wal::PutVector{"s", "f", {nan, -inf, inf}}));
  ASSERT_TRUE(d);
  // std::get throws if the decoder returned a different kind, and that also fails the test.
  const auto& v = std::get<wal::PutVector>(*d).data;
  ASSERT_EQ(v.size(), 3u);
  uint32_t a, b;
  std::memcpy(&a, &v[0], 4);
  std::memcpy(&b, &nan, 4);
  EXPECT_EQ(a, b);
  EXPECT_EQ(v[1], -inf);
  EXPECT_EQ(v[2], inf);
}

// Each refused frame must be refused both by binary_decode and by decode_entry on its binary path,
// the latter with one fixed error text. A tag the decoder does not know gives an Unknown entry
// instead of a refusal, and a marker followed by extra bytes is still read.
TEST(WalEntryBinary, RefusalsAndUnknowns) {
  struct Case {
    std::string bytes;
    const char* expect;  // "refused", "unknown", or a tag
  };
  std::vector<Case> cases = {
      {"", "refused"},
      {std::string(1, '\0'), "refused"},                        // Put without fields
      {std::string("\x00\x05\x00\x00\x00" "ab", 7), "refused"},    // length past the end
      {std::string("\x01\x02\x00\x00\x00\xC3\x28", 7), "refused"},  // not UTF-8
      {std::string("\x06\x01\x00\x00\x00s\x01\x00\x00\x00" "f\xFF\xFF\xFF\x7F", 15),
       "refused"},  // a count far beyond the bytes
      {std::string("\x07\x01\x00\x00\x00" "c\x01\x00\x00\x00m\xFF\xFF\xFF\xFF", 15),
       "refused"},
      {std::string("\x0B\x01", 2), "txn_begin"},  // trailing bytes ignored
      {std::string("\x0E\x01\x02", 3), "unknown"},
      {std::string("\xFF", 1), "unknown"},
      {std::string("\x0D\x00\x00\x00\x00\x00\x00\x00\x00\x01\x02", 11), "refused"},  // short i64
  };
  for (const auto& c : cases) {
    auto d = binary_decode(c.bytes);
    // Every refusal gives the same text, so a caller cannot tell one kind of damage from another
    // by its message.
    if (std::string(c.expect) == "refused") {
      EXPECT_FALSE(d.has_value()) << hex(c.bytes);
      auto r = decode_entry(c.bytes, true);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text, "bad binary WAL frame");
    } else {
      ASSERT_TRUE(d.has_value()) << hex(c.bytes);
      EXPECT_EQ(wal_tag(*d), c.expect);
    }
  }
}

// Shows the JSON writer's number forms: whole floats keep a trailing .0, now_ms prints as a plain
// signed integer, and index fields become a JSON array of strings.
TEST(WalEntryJson, EntryText) {
  auto j = json_encode_entry(wal::TxnBegin{});
  ASSERT_TRUE(j.ok());
  EXPECT_EQ(*j, "{\"op\":\"txn_begin\"}");
  j = json_encode_entry(wal::Link{"a/1", "b/2", "knows"});
  EXPECT_EQ(*j, "{\"op\":\"link\",\"from\":\"a/1\",\"to\":\"b/2\",\"edge_type\":\"knows\"}");
  j = json_encode_entry(wal::PutVector{"s", "f", {1.0f, 0.1f, -2.5f}});
  EXPECT_EQ(*j, "{\"op\":\"put_vector\",\"slug\":\"s\",\"field\":\"f\",\"data\":[1.0,0.1,-2.5]}");
  j = json_encode_entry(wal::Update{"[]", "[]", -5});
  EXPECT_EQ(*j, "{\"op\":\"update\",\"steps_json\":\"[]\",\"updates_json\":\"[]\",\"now_ms\":-5}");
  j = json_encode_entry(wal::CreateIndex{"c", "hnsw", {"v"}});
  EXPECT_EQ(*j, "{\"op\":\"create_index\",\"collection\":\"c\",\"method\":\"hnsw\",\"fields\":[\"v\"]}");
}

// Every kind survives a JSON encode and decode. Because same compares binary bytes, float
// components such as 0.1f and the subnormal 1e-45f must come back with identical bits, not merely
// close values.
TEST(WalEntryJson, RoundTripsEveryKind) {
  for (const auto& e : one_of_each()) {
    auto j = json_encode_entry(e);
    ASSERT_TRUE(j.ok());
    auto d = json_decode_entry(*j);
    ASSERT_TRUE(d.ok()) << *j << ": " << d.error().text;
    EXPECT_TRUE(same(e, *d)) << *j;
  }
}

// JSON has no literal for NaN, so the writer refuses the entry outright.
TEST(WalEntryJson, NonFiniteComponentIsRefusedByTheWriter) {
  auto j = json_encode_entry(wal::PutVector{"s", "f", {std::nanf("")}});
  EXPECT_FALSE(j.ok());
}

// Pins what json_decode_entry accepts: key order and surrounding whitespace do not matter and
// extra keys are skipped, but a missing, repeated or wrongly typed field, a missing op, anything
// other than a single object, or trailing text is refused. An op it does not recognise, even one
// that differs only in case, becomes Unknown rather than an error.
TEST(WalEntryJson, ReaderRules) {
  struct Case {
    const char* text;
    const char* expect;  // a tag, or "refused"
  };
  // now_ms must be written as an integer literal: 1e3 names a whole number yet is still refused,
  // and a null inside data makes the float list fail.
  std::vector<Case> cases = {
      {"{\"op\":\"txn_end\"}", "txn_end"},
      {" {\"slug\":\"x\",\"op\":\"remove\"} ", "remove"},        // op after the fields
      {"{\"op\":\"remove\",\"slug\":\"x\",\"extra\":[1]}", "remove"},  // extra key ignored
      {"{\"op\":\"remove\"}", "refused"},                          // missing field
      {"{\"op\":\"remove\",\"slug\":\"x\",\"slug\":\"y\"}", "refused"},  // given twice
      {"{\"op\":\"Remove\",\"slug\":\"x\"}", "unknown"},           // case differs
      {"{\"op\":\"unknown\"}", "unknown"},
      {"{\"op\":\"frobnicate\",\"anything\":1}", "unknown"},
      {"{\"slug\":\"x\"}", "refused"},                             // no op
      {"{\"op\":\"remove\",\"slug\":1}", "refused"},               // wrong type
      {"{\"op\":\"update\",\"steps_json\":\"[]\",\"updates_json\":\"[]\",\"now_ms\":1.5}",
       "refused"},
      {"{\"op\":\"update\",\"steps_json\":\"[]\",\"updates_json\":\"[]\",\"now_ms\":1e3}",
       "refused"},
      {"{\"op\":\"put_vector\",\"slug\":\"s\",\"field\":\"f\",\"data\":[1,null]}", "refused"},
      {"{\"op\":\"txn_end\"} {}", "refused"},  // a second value
      {"[\"txn_end\"]", "refused"},
      {"\"txn_end\"", "refused"},
      {"{\"op\":\"txn_end\"", "refused"},
  };
  for (const auto& c : cases) {
    auto d = json_decode_entry(c.text);
    if (std::string(c.expect) == "refused") {
      EXPECT_FALSE(d.ok()) << c.text;
    } else {
      ASSERT_TRUE(d.ok()) << c.text << ": " << d.error().text;
      EXPECT_EQ(wal_tag(*d), c.expect) << c.text;
    }
  }
  // Integer literals in data are accepted and turned into floats, unlike now_ms, which refuses
  // non-integer forms.
  auto d = json_decode_entry("{\"op\":\"put_vector\",\"slug\":\"s\",\"field\":\"f\",\"data\":[1,2]}");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(std::get<wal::PutVector>(*d).data, (std::vector<float>{1.0f, 2.0f}));
  // The smallest int64 must parse exactly; its magnitude is one more than INT64_MAX, so parsing
  // the digits as a positive value and then negating would overflow. Empty steps and updates
  // strings are accepted too.
  d = json_decode_entry("{\"op\":\"update\",\"steps_json\":\"\",\"updates_json\":\"\",\"now_ms\":-9223372036854775808}");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(std::get<wal::Update>(*d).now_ms, std::numeric_limits<int64_t>::min());
}

// Of the kinds in one_of_each, only these four are flagged, and in the fixture's order; links,
// schema changes and transaction markers are not.
TEST(WalEntry, ChangesDataFlag) {
  std::vector<std::string> changing;
  for (const auto& e : one_of_each())
    if (wal_entry_changes_data(e)) changing.emplace_back(wal_tag(e));
  EXPECT_EQ(changing, (std::vector<std::string>{"put", "remove", "put_vector", "update"}));
}
