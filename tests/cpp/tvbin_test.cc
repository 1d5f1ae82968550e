// Binary value codec and field table: the byte layout of records and files,
// round trips, single-member reads, the decoders' refusals, the files.
#include <gtest/gtest.h>
#include <zstd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "storage/field_table.h"
#include "storage/file.h"
#include "storage/tvbin.h"
#include "util/crc32.h"
#include "util/json.h"
#include "util/coding.h"
#include "hex_util.h"

using namespace tolvane;
using namespace tolvane::tvbin;

namespace {

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s.push_back(char(x));
  return s;
}

std::string body_of(const Json& v, FieldTable& t) {
  std::string out;
  enc_value(v, t, false, out);
  return out;
}

// A binary record around a hand-made body.
std::string record(std::string_view body) {
  std::string r(1, char(0x02));
  uint32_t c = crc32(body);
  for (int i = 0; i < 4; ++i) r.push_back(char((c >> (8 * i)) & 0xff));
  r += body;
  return r;
}

Json J(std::string_view text) {
  auto r = Json::parse(text);
  EXPECT_TRUE(r.ok()) << text;
  return r.ok() ? *r : Json();
}

FieldTable table_of(std::initializer_list<const char*> names) {
  FieldTable t;
  for (auto n : names) t.intern(n);
  return t;
}

}  // namespace

// ---- byte layout -----------------------------------------------------------

TEST(TvbinLayout, RecordOfObject) {
  FieldTable t;
  std::string rec = encode(J(R"({"a":1,"b":[true,null]})"), t);
  EXPECT_EQ(hex(rec), "02 77 1C 8E 33 08 02 00 03 02 01 07 02 02 00");
  ASSERT_EQ(t.names, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(t.id_of("a"), 0u);
  EXPECT_EQ(t.id_of("b"), 1u);
  auto back = decode_record(rec, t);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->dump(), R"({"a":1,"b":[true,null]})");
  EXPECT_EQ(record_to_json_text(rec, t), R"({"a":1,"b":[true,null]})");
}

TEST(TvbinLayout, FieldTableFile) {
  FieldTable t = table_of({"a", "b"});
  std::string f = t.to_frame();
  EXPECT_EQ(f, "TVFT" + bytes({0x01, 0x3A, 0x53, 0xEC, 0xF7, 0x02, 0x01, 0x61, 0x01, 0x62}));
  auto back = FieldTable::from_frame(f);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->names, t.names);
  EXPECT_EQ(back->id_of("b"), 1u);
}

TEST(TvbinLayout, Scalars) {
  FieldTable t;
  struct Case {
    Json v;
    std::string hex;
  } cases[] = {
      {Json(-1), "03 01"},
      {Json(0), "03 00"},
      {Json(1.5), "04 00 00 00 00 00 00 F8 3F"},
      {Json(uint64_t(1) << 63), "05 80 80 80 80 80 80 80 80 80 01"},
      {Json(nullptr), "00"},
      {Json(false), "01"},
      {Json(true), "02"},
      {Json(1), "03 02"},
      {Json("hi"), "06 02 68 69"},
      {Json::array(), "07 00"},
      {Json::object(), "08 00"},
  };
  for (const auto& c : cases) {
    std::string b = body_of(c.v, t);
    EXPECT_EQ(hex(b), c.hex) << c.v.dump();
    size_t pos = 0;
    auto back = dec_value(b, pos, t);
    ASSERT_TRUE(back) << c.hex;
    EXPECT_EQ(*back, c.v) << c.hex;
    EXPECT_EQ(pos, b.size());
  }
}

TEST(TvbinDecode, UnknownIdFailsWholeDecodeButNotGetField) {
  FieldTable t = table_of({"a", "b"});
  // {id0: 1, id7: true, id1: "x"}: id 7 is not in the table.
  std::string rec = record(bytes({0x08, 0x03, 0x00, 0x03, 0x02, 0x07, 0x02, 0x01, 0x06, 0x01, 'x'}));
  EXPECT_FALSE(decode_record(rec, t));
  EXPECT_EQ(get_field(rec, "a", t), Json(1));
  EXPECT_EQ(get_field(rec, "b", t), Json("x"));
  JsonObject both = get_fields(rec, {"b", "a", "zz"}, t);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0].first, "a");
  EXPECT_EQ(both[1], JsonMember("b", Json("x")));
}

TEST(TvbinDecode, GetFieldOfNonObject) {
  FieldTable t = table_of({"a"});
  EXPECT_FALSE(get_field(encode(J("[1,2]"), t), "a", t));
  EXPECT_FALSE(get_field(encode(J("5"), t), "a", t));
  EXPECT_TRUE(get_fields(encode(J("[1,2]"), t), {"a"}, t).empty());
}

TEST(TvbinDecode, Leb128Limits) {
  // Ten bytes, the tenth with its high bit set: fails.
  std::string ten(9, char(0x80));
  ten.push_back(char(0x81));
  size_t pos = 0;
  EXPECT_FALSE(get_uv(ten, pos));
  // Ends at the end of the input with the high bit set: fails.
  std::string open = bytes({0x80, 0x80});
  pos = 0;
  EXPECT_FALSE(get_uv(open, pos));
  // The tenth byte supplies bit 63 only.
  std::string max(9, char(0xFF));
  max.push_back(char(0x7F));
  pos = 0;
  EXPECT_EQ(get_uv(max, pos), ~uint64_t(0));
  // In a value: tag 3 with an unterminated number.
  FieldTable t;
  std::string v = "\x03" + ten;
  pos = 0;
  EXPECT_FALSE(dec_value(v, pos, t));
  pos = 0;
  EXPECT_FALSE(skip_value(v, pos));
}

TEST(FieldTable, FromFrameRefusals) {
  FieldTable t = table_of({"a", "b"});
  std::string f = t.to_frame();
  EXPECT_FALSE(FieldTable::from_frame(f.substr(0, 8)));
  std::string v2 = f;
  v2[4] = 2;
  EXPECT_FALSE(FieldTable::from_frame(v2));
  std::string changed = f;
  changed[11] = 'c';
  EXPECT_FALSE(FieldTable::from_frame(changed));
  std::string magic = f;
  magic[0] = 'X';
  EXPECT_FALSE(FieldTable::from_frame(magic));
  // Count 0: an empty table.
  FieldTable empty;
  std::string e = empty.to_frame();
  EXPECT_EQ(hex(e), "54 56 46 54 01 8D EF 02 D2 00");
  auto back = FieldTable::from_frame(e);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->empty());
}

// ---- field table ------------------------------------------------------------

TEST(FieldTable, DuplicateNamesAndTrailingBytes) {
  // Body: 3 names "a", "b", "a", then two stray bytes.
  std::string body = bytes({0x03, 0x01, 'a', 0x01, 'b', 0x01, 'a', 0x55, 0x66});
  std::string f = "TVFT" + std::string(1, char(1));
  uint32_t c = crc32(body);
  for (int i = 0; i < 4; ++i) f.push_back(char((c >> (8 * i)) & 0xff));
  f += body;
  auto t = FieldTable::from_frame(f);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->names, (std::vector<std::string>{"a", "b", "a"}));
  EXPECT_EQ(t->id_of("a"), 2u);  // the map keeps the later id
}

TEST(FieldTable, RefusesBadUtf8AndOverlongNames) {
  auto frame = [](std::string body) {
    std::string f = "TVFT" + std::string(1, char(1));
    uint32_t c = crc32(body);
    for (int i = 0; i < 4; ++i) f.push_back(char((c >> (8 * i)) & 0xff));
    return f + body;
  };
  EXPECT_FALSE(FieldTable::from_frame(frame(bytes({0x01, 0x01, 0xFF}))));
  EXPECT_FALSE(FieldTable::from_frame(frame(bytes({0x01, 0x05, 'a'}))));
  // A count far beyond the input: refused without reserving for it.
  EXPECT_FALSE(FieldTable::from_frame(frame(bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x01, 'a'}))));
  EXPECT_FALSE(FieldTable::from_frame(frame(bytes({0x80}))));
}

TEST(FieldTable, InternAppendsOnlyNewNames) {
  FieldTable t;
  EXPECT_EQ(t.intern("x"), 0u);
  EXPECT_EQ(t.intern("y"), 1u);
  EXPECT_EQ(t.intern("x"), 0u);
  EXPECT_EQ(t.size(), 2u);
  EXPECT_FALSE(t.id_of("z"));
}

TEST(FieldTable, FilesLoadInOrderAndFallBack) {
  auto env = make_posix_env();
  std::string dir = std::filesystem::temp_directory_path() / ("tv_ft_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  EXPECT_TRUE(load_field_table(*env, dir).empty());  // no files: empty table

  FieldTable t = table_of({"name", "age", "city"});
  ASSERT_TRUE(save_field_table(*env, dir, t).ok());
  for (const char* n : kFieldTableFiles) {
    EXPECT_TRUE(std::filesystem::exists(dir + "/" + n)) << n;
    EXPECT_FALSE(std::filesystem::exists(dir + "/" + n + ".tmp")) << n;
  }
  EXPECT_EQ(load_field_table(*env, dir), t);

  auto write = [&](const char* name, std::string_view b) {
    FILE* f = std::fopen((dir + "/" + name).c_str(), "wb");
    ASSERT_TRUE(f);
    std::fwrite(b.data(), 1, b.size(), f);
    std::fclose(f);
  };
  // The first file damaged: the second is used.
  FieldTable t1 = table_of({"one"});
  write("field_table.bin", "garbage");
  write("field_table.bin.1", t1.to_frame());
  EXPECT_EQ(load_field_table(*env, dir), t1);
  // First two damaged: the third.
  write("field_table.bin.1", t1.to_frame().substr(0, 10));
  EXPECT_EQ(load_field_table(*env, dir), t);
  // All damaged: empty.
  write("field_table.bin.2", "");
  EXPECT_TRUE(load_field_table(*env, dir).empty());
  std::filesystem::remove_all(dir);
}

// ---- round trips -----------------------------------------------------------

TEST(TvbinRoundTrip, TableOfValues) {
  const char* texts[] = {
      "null", "true", "false", "0", "1", "-1", "127", "128", "-64", "-65",
      "9223372036854775807", "-9223372036854775808", "9223372036854775808",
      "18446744073709551615", "0.0", "-0.0", "1.5", "-2.25e-300", "1e308", "5e-324",
      R"("")", R"("plain")", R"("\u00e9\u4e2d\ud83d\ude00")", R"("a\u0000b")",
      "[]", "[[]]", "[1,[2,[3,[4]]]]", "{}", R"({"":0})",
      R"({"a":{"a":{"a":null}},"b":[{"a":1},{"c":2}],"é":"x"})",
      R"([{"k":1},{"k":2,"l":[true,false,null]}])",
  };
  FieldTable t;
  for (const char* text : texts) {
    Json v = J(text);
    std::string rec = encode(v, t);
    auto back = decode_record(rec, t);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, v) << text;
    EXPECT_EQ(back->dump(), v.dump()) << text;
    // skip_value ends where dec_value ends.
    auto body = record_body(rec);
    ASSERT_TRUE(body);
    size_t p1 = 0, p2 = 0;
    ASSERT_TRUE(dec_value(*body, p1, t));
    ASSERT_TRUE(skip_value(*body, p2));
    EXPECT_EQ(p1, body->size());
    EXPECT_EQ(p2, body->size());
  }
  // The table survives its file form.
  auto t2 = FieldTable::from_frame(t.to_frame());
  ASSERT_TRUE(t2);
  EXPECT_EQ(*t2, t);
}

TEST(TvbinRoundTrip, NumberKinds) {
  FieldTable t;
  auto rt = [&](const Json& v) {
    std::string b = body_of(v, t);
    size_t pos = 0;
    return *dec_value(b, pos, t);
  };
  EXPECT_TRUE(rt(Json(uint64_t(5))).is_u64());
  EXPECT_TRUE(rt(Json(int64_t(-5))).is_i64());
  EXPECT_TRUE(rt(Json(2.0)).is_double());
  EXPECT_TRUE(rt(Json(~uint64_t(0))).is_u64());
  EXPECT_EQ(rt(Json(std::numeric_limits<int64_t>::min())).as_i64(),
            std::numeric_limits<int64_t>::min());
  EXPECT_TRUE(std::signbit(rt(Json(-0.0)).as_double_raw()));
}

TEST(TvbinRoundTrip, EmptyTableAndEmptyValues) {
  FieldTable t;
  for (const char* text : {"{}", "[]", R"("")"}) {
    std::string rec = encode(J(text), t);
    EXPECT_EQ(decode_record(rec, t), J(text));
  }
  EXPECT_TRUE(t.empty());
  EXPECT_FALSE(get_field(encode(J("{}"), t), "a", t));
}

TEST(TvbinRoundTrip, TableGrowsAcrossRecords) {
  FieldTable t;
  std::string r1 = encode(J(R"({"b":1,"a":2})"), t);
  std::string r2 = encode(J(R"({"c":3,"a":4})"), t);
  EXPECT_EQ(t.names, (std::vector<std::string>{"a", "b", "c"}));  // key order within a record
  EXPECT_EQ(decode_record(r1, t), J(R"({"a":2,"b":1})"));
  EXPECT_EQ(decode_record(r2, t), J(R"({"a":4,"c":3})"));
}

// ---- decoding rules ---------------------------------------------------------

TEST(TvbinDecode, RefusesInvalidTagsNonFiniteAndBadUtf8) {
  FieldTable t = table_of({"a"});
  auto fails = [&](const std::string& b) {
    size_t pos = 0;
    return !dec_value(b, pos, t);
  };
  for (int tag : {9, 10, 12, 13, 100, 255}) {
    EXPECT_TRUE(fails(bytes({tag}))) << tag;
    size_t pos = 0;
    EXPECT_FALSE(skip_value(bytes({tag}), pos)) << tag;
  }
  EXPECT_TRUE(fails(""));
  // NaN and infinity: framing is fine (skip passes), decoding fails.
  for (double d : {std::nan(""), double(INFINITY), -double(INFINITY)}) {
    std::string b;
    enc_value(Json(d), t, false, b);
    EXPECT_TRUE(fails(b));
    size_t pos = 0;
    EXPECT_TRUE(skip_value(b, pos));
  }
  EXPECT_TRUE(fails(bytes({0x06, 0x02, 0xC3, 0x28})));  // bad UTF-8
  EXPECT_TRUE(fails(bytes({0x06, 0x01, 0xED})));        // truncated sequence
  EXPECT_TRUE(fails(bytes({0x06, 0x03, 0xED, 0xA0, 0x80})));  // surrogate
  EXPECT_TRUE(fails(bytes({0x06, 0x05, 'a'})));         // length past the input
  EXPECT_TRUE(fails(bytes({0x04, 0, 0, 0, 0, 0, 0, 0})));  // 7 of 8 bytes
  EXPECT_TRUE(fails(bytes({0x07, 0x02, 0x00})));        // one element missing
  EXPECT_TRUE(fails(bytes({0x08, 0x01, 0x00})));        // member value missing
  EXPECT_TRUE(fails(bytes({0x08, 0x01, 0x01, 0x00})));  // id 1 not in a 1-name table
}

TEST(TvbinDecode, HugeCountsFailWithoutReserving) {
  FieldTable t = table_of({"a"});
  for (int tag : {0x07, 0x08}) {
    std::string b(1, char(tag));
    put_uv(b, uint64_t(1) << 60);
    b += bytes({0x00, 0x00, 0x00});
    size_t pos = 0;
    EXPECT_FALSE(dec_value(b, pos, t));
    pos = 0;
    EXPECT_FALSE(skip_value(b, pos));
  }
  std::string s(1, char(0x06));
  put_uv(s, ~uint64_t(0));
  size_t pos = 0;
  EXPECT_FALSE(dec_value(s, pos, t));
  pos = 0;
  EXPECT_FALSE(skip_value(s, pos));
}

TEST(TvbinDecode, NestedLargeCountsDoNotMultiplyReservations) {
  // 200 levels, each claiming as many elements as bytes remain, around
  // 100000 nulls: the innermost array decodes, the next level runs out.
  // Reserving each level's count up front would hold 200 large buffers at once.
  FieldTable t;
  const uint64_t nulls = 100000;
  std::string b;
  for (int i = 0; i < 200; ++i) {
    b.push_back(char(kArray));
    put_uv(b, nulls);
  }
  b.append(nulls, char(kNull));
  size_t pos = 0;
  EXPECT_FALSE(dec_value(b, pos, t));
  pos = 0;
  EXPECT_FALSE(skip_value(b, pos));
  // The innermost level alone is fine.
  std::string one(1, char(kArray));
  put_uv(one, nulls);
  one.append(nulls, char(kNull));
  pos = 0;
  auto v = dec_value(one, pos, t);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->arr().size(), nulls);
}

TEST(TvbinDecode, FieldIdBeyond32BitsIsDamage) {
  // Each id's low 32 bits name a field of the table, the id itself does not:
  // the record is refused, not read as the field the low bits name.
  FieldTable t = table_of({"a", "b"});
  const uint64_t ids[] = {(uint64_t(1) << 32) | 1, uint64_t(1) << 32,
                          (uint64_t(1) << 33) | 1, ~uint64_t(0) << 32};
  for (uint64_t id : ids) {
    SCOPED_TRACE(id);
    // {<id>: false}
    std::string one = bytes({0x08, 0x01});
    put_uv(one, id);
    one += bytes({0x01});
    size_t pos = 0;
    EXPECT_FALSE(dec_value(one, pos, t));
    EXPECT_FALSE(decode_record(record(one), t));
    EXPECT_FALSE(record_to_json_text(record(one), t));
    EXPECT_FALSE(get_field(record(one), "a", t));
    EXPECT_FALSE(get_field(record(one), "b", t));
    EXPECT_TRUE(get_fields(record(one), {"a", "b"}, t).empty());
    // The same id nested one level down fails the whole value.
    std::string nested = bytes({0x07, 0x01}) + one;
    pos = 0;
    EXPECT_FALSE(dec_value(nested, pos, t));
    // {a: 1, <id>: false, b: true}: a member before the damage is still
    // read by the single-member readers; nothing after it is.
    std::string mid = bytes({0x08, 0x03, 0x00, 0x03, 0x02});
    put_uv(mid, id);
    mid += bytes({0x01, 0x01, 0x02});
    EXPECT_FALSE(decode_record(record(mid), t));
    EXPECT_EQ(get_field(record(mid), "a", t), Json(1));
    EXPECT_FALSE(get_field(record(mid), "b", t));
    EXPECT_EQ(get_fields(record(mid), {"a", "b"}, t), (JsonObject{{"a", Json(1)}}));
  }
  // The largest 32-bit id is only unknown to this table: the whole decode
  // fails, the single-member readers skip it.
  std::string known = bytes({0x08, 0x02});
  put_uv(known, std::numeric_limits<uint32_t>::max());
  known += bytes({0x01, 0x01, 0x02});
  EXPECT_FALSE(decode_record(record(known), t));
  EXPECT_EQ(get_field(record(known), "b", t), Json(true));
  EXPECT_EQ(get_fields(record(known), {"b"}, t), (JsonObject{{"b", Json(true)}}));
}

TEST(TvbinDecode, RepeatedIdLaterWinsInDecodeFirstInGetField) {
  FieldTable t = table_of({"a"});
  std::string b = bytes({0x08, 0x02, 0x00, 0x03, 0x02, 0x00, 0x03, 0x04});
  EXPECT_EQ(decode_record(record(b), t), J(R"({"a":2})"));
  EXPECT_EQ(get_field(record(b), "a", t), Json(1));
  EXPECT_EQ(get_fields(record(b), {"a"}, t), (JsonObject{{"a", Json(1)}}));
}

TEST(TvbinDecode, TrailingBytesIgnored) {
  FieldTable t;
  std::string rec = record(bytes({0x02, 0xFF, 0xFF}));
  EXPECT_EQ(decode_record(rec, t), Json(true));
}

TEST(TvbinDecode, RecordChecks) {
  FieldTable t = table_of({"a"});
  std::string rec = encode(J(R"({"a":1})"), t);
  EXPECT_FALSE(decode_record(rec.substr(0, 4), t));
  EXPECT_FALSE(decode_record(rec.substr(0, 5), t));  // empty body
  std::string bad_crc = rec;
  bad_crc[1] ^= 1;
  EXPECT_FALSE(decode_record(bad_crc, t));
  EXPECT_FALSE(get_field(bad_crc, "a", t));
  EXPECT_FALSE(record_to_json_text(bad_crc, t));
  std::string bad_lead = rec;
  bad_lead[0] = 0x01;
  EXPECT_FALSE(decode_record(bad_lead, t));
  EXPECT_FALSE(decode_record("{\"a\":1}", t));
  EXPECT_FALSE(get_field(record(""), "a", t));
}

TEST(TvbinDecode, GetFieldKeyMustBeInTable) {
  FieldTable t = table_of({"a"});
  std::string rec = encode(J(R"({"a":1})"), t);
  EXPECT_FALSE(get_field(rec, "nope", t));
  EXPECT_EQ(get_field(rec, "a", t), Json(1));
}

TEST(TvbinDecode, GetFieldReadsNothingAfterTheMember) {
  FieldTable t = table_of({"a", "b"});
  // {"a": 7} then a member with invalid tag 9: a is still read, b is not.
  std::string b = bytes({0x08, 0x02, 0x00, 0x03, 0x0E, 0x01, 0x09});
  EXPECT_EQ(get_field(record(b), "a", t), Json(7));
  EXPECT_FALSE(get_field(record(b), "b", t));
  EXPECT_EQ(get_fields(record(b), {"a", "b"}, t), (JsonObject{{"a", Json(7)}}));
}

TEST(TvbinDecode, GetFieldsMatchesGetField) {
  FieldTable t;
  std::string rec = encode(J(R"({"a":1,"b":"two","c":[3],"d":{"e":null},"f":1.5})"), t);
  // A member that fails to decode (bad UTF-8) but frames fine: absent, and
  // the walk goes on past it.
  FieldTable t2 = table_of({"a", "b", "c"});
  std::string b = bytes({0x08, 0x03, 0x00, 0x03, 0x02, 0x01, 0x06, 0x01, 0xFF, 0x02, 0x02});
  std::string rec2 = record(b);
  for (auto [r, tab] : {std::pair{&rec, &t}, std::pair{&rec2, &t2}}) {
    std::vector<std::string> keys = {"f", "a", "x", "b", "c", "d", "a"};
    JsonObject m = get_fields(*r, keys, *tab);
    for (const auto& k : keys) {
      auto one = get_field(*r, k, *tab);
      auto it = std::find_if(m.begin(), m.end(), [&](const JsonMember& x) { return x.first == k; });
      if (one) {
        ASSERT_NE(it, m.end()) << k;
        EXPECT_EQ(it->second, *one) << k;
      } else {
        EXPECT_EQ(it, m.end()) << k;
      }
    }
    EXPECT_TRUE(std::is_sorted(m.begin(), m.end(),
                               [](const auto& x, const auto& y) { return x.first < y.first; }));
  }
  EXPECT_EQ(get_field(rec2, "c", t2), Json(true));
  EXPECT_FALSE(get_field(rec2, "b", t2));
}

TEST(TvbinDecode, DepthLimit) {
  FieldTable t;
  auto nested = [](size_t depth) {
    std::string b;
    for (size_t i = 0; i < depth; ++i) b += bytes({0x07, 0x01});
    b += bytes({0x00});
    return b;
  };
  std::string ok = nested(kMaxDecodeDepth);
  size_t pos = 0;
  EXPECT_TRUE(dec_value(ok, pos, t));
  std::string deep = nested(kMaxDecodeDepth + 1);
  pos = 0;
  EXPECT_FALSE(dec_value(deep, pos, t));
  // skip_value is iterative: any depth the input holds.
  std::string very = nested(200000);
  pos = 0;
  EXPECT_TRUE(skip_value(very, pos));
  EXPECT_EQ(pos, very.size());
}

// ---- compressed strings (tag 11: read, never written by this system) --------

TEST(TvbinZstd, CompressStringsFlagWritesTag11AndReadsBack) {
  FieldTable t;
  std::string long_text(300, 'q');
  Json v = Json::object({{"s", Json(long_text)}, {"short", Json("abc")}});
  std::string off = encode(v, t, false);
  std::string on = encode(v, t, true);
  EXPECT_LT(on.size(), off.size());
  EXPECT_NE(on.find(char(kZstdString)), std::string::npos);
  EXPECT_EQ(decode_record(on, t), v);
  EXPECT_EQ(get_field(on, "s", t), Json(long_text));
  EXPECT_EQ(get_field(on, "short", t), Json("abc"));
  // Incompressible long strings stay tag 6.
  std::string noise;
  uint32_t x = 1;
  for (int i = 0; i < 80; ++i) {
    x = x * 1103515245 + 12345;
    noise.push_back(char('!' + (x >> 16) % 90));
  }
  std::string b;
  enc_value(Json(noise), t, true, b);
  EXPECT_EQ(uint8_t(b[0]), kString);
}

TEST(TvbinZstd, OutputLimitIsTheStoredLength) {
  FieldTable t;
  std::string text(1000, 'z');
  std::string frame(ZSTD_compressBound(text.size()), '\0');
  frame.resize(ZSTD_compress(frame.data(), frame.size(), text.data(), text.size(), 3));
  auto make = [&](uint64_t len, std::string_view fr) {
    std::string b(1, char(kZstdString));
    put_uv(b, len);
    put_uv(b, fr.size());
    b += fr;
    return b;
  };
  size_t pos = 0;
  std::string exact = make(1000, frame);
  EXPECT_EQ(dec_value(exact, pos, t), Json(text));
  EXPECT_EQ(pos, exact.size());
  pos = 0;
  EXPECT_EQ(dec_value(make(5000, frame), pos, t), Json(text));  // less is accepted
  pos = 0;
  EXPECT_FALSE(dec_value(make(999, frame), pos, t));  // more output fails
  pos = 0;
  EXPECT_FALSE(dec_value(make(1000, frame.substr(0, frame.size() - 1)), pos, t));
  pos = 0;
  EXPECT_FALSE(dec_value(make(1000, "not a frame"), pos, t));
  // A frame without a declared size is bounded while streaming.
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
  std::string big(1 << 20, 'y');
  std::string f2(ZSTD_compressBound(big.size()), '\0');
  f2.resize(ZSTD_compress2(cctx, f2.data(), f2.size(), big.data(), big.size()));
  ZSTD_freeCCtx(cctx);
  pos = 0;
  EXPECT_FALSE(dec_value(make(1000, f2), pos, t));
  pos = 0;
  EXPECT_EQ(dec_value(make(big.size(), f2), pos, t), Json(big));
  // Decompressed bytes must be valid UTF-8.
  std::string bad = "\xFF\xFE";
  std::string f3(ZSTD_compressBound(2), '\0');
  f3.resize(ZSTD_compress(f3.data(), f3.size(), bad.data(), 2, 3));
  pos = 0;
  EXPECT_FALSE(dec_value(make(2, f3), pos, t));
}
