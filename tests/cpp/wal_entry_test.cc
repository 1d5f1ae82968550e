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

bool same(const WalEntry& a, const WalEntry& b) {
  // Every variant compares by its binary encoding, which carries every field bit for bit.
  return a.index() == b.index() && binary_encode(a) == binary_encode(b);
}

}  // namespace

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
  EXPECT_EQ(hex(binary_encode(wal::Update{"", "", 1})).substr(0, 2), "0D");
}

TEST(WalEntryBinary, RoundTripsEveryKind) {
  for (const auto& e : one_of_each()) {
    auto d = binary_decode(binary_encode(e));
    ASSERT_TRUE(d.has_value()) << wal_tag(e);
    EXPECT_TRUE(same(e, *d)) << wal_tag(e);
  }
}

TEST(WalEntryBinary, NonFiniteComponentsSurviveBitForBit) {
  float nan = std::numeric_limits<float>::quiet_NaN();
  float inf = std::numeric_limits<float>::infinity();
  auto d = binary_decode(binary_encode(wal::PutVector{"s", "f", {nan, -inf, inf}}));
  ASSERT_TRUE(d);
  const auto& v = std::get<wal::PutVector>(*d).data;
  ASSERT_EQ(v.size(), 3u);
  uint32_t a, b;
  std::memcpy(&a, &v[0], 4);
  std::memcpy(&b, &nan, 4);
  EXPECT_EQ(a, b);
  EXPECT_EQ(v[1], -inf);
  EXPECT_EQ(v[2], inf);
}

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

TEST(WalEntryJson, RoundTripsEveryKind) {
  for (const auto& e : one_of_each()) {
    auto j = json_encode_entry(e);
    ASSERT_TRUE(j.ok());
    auto d = json_decode_entry(*j);
    ASSERT_TRUE(d.ok()) << *j << ": " << d.error().text;
    EXPECT_TRUE(same(e, *d)) << *j;
  }
}

TEST(WalEntryJson, NonFiniteComponentIsRefusedByTheWriter) {
  auto j = json_encode_entry(wal::PutVector{"s", "f", {std::nanf("")}});
  EXPECT_FALSE(j.ok());
}

TEST(WalEntryJson, ReaderRules) {
  struct Case {
    const char* text;
    const char* expect;  // a tag, or "refused"
  };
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
  auto d = json_decode_entry("{\"op\":\"put_vector\",\"slug\":\"s\",\"field\":\"f\",\"data\":[1,2]}");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(std::get<wal::PutVector>(*d).data, (std::vector<float>{1.0f, 2.0f}));
  d = json_decode_entry("{\"op\":\"update\",\"steps_json\":\"\",\"updates_json\":\"\",\"now_ms\":-9223372036854775808}");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(std::get<wal::Update>(*d).now_ms, std::numeric_limits<int64_t>::min());
}

TEST(WalEntry, ChangesDataFlag) {
  std::vector<std::string> changing;
  for (const auto& e : one_of_each())
    if (wal_entry_changes_data(e)) changing.emplace_back(wal_tag(e));
  EXPECT_EQ(changing, (std::vector<std::string>{"put", "remove", "put_vector", "update"}));
}
