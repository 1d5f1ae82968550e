#include <gtest/gtest.h>

#include <cstdio>

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/crc32.h"
#include "util/huge_page_allocator.h"
#include "util/json.h"
#include "util/memo_slot.h"
#include "util/json_scan.h"
#include "util/coding.h"
#include "util/seahash.h"
#include "util/sha256.h"
#include "util/utf8.h"

using namespace tolvane;

TEST(SeaHash, CheckValues) {
  EXPECT_EQ(seahash("foobar"), 5348458858952426560ULL);
  EXPECT_EQ(seahash("bar"), 15650573571726980301ULL);
  // Lengths across the 8- and 32-byte boundaries must all hash (and differ).
  std::string s;
  uint64_t prev = seahash(s);
  for (int i = 0; i < 70; ++i) {
    s.push_back(char('a' + i % 26));
    uint64_t h = seahash(s);
    EXPECT_NE(h, prev) << i;
    prev = h;
  }
}

// Each sequence at every offset in runs of ASCII on both sides, so that it
// falls before, across and after every eight-byte word the check reads.
TEST(Utf8, ValidityAtEveryOffsetAcrossWords) {
  const struct {
    const char* bytes;
    bool valid;
  } cases[] = {
      {"\xC3\xA9", true},            // two bytes
      {"\xE2\x82\xAC", true},        // three bytes
      {"\xF0\x9D\x84\x9E", true},    // four bytes
      {"\x7F", true},
      {"\xFF", false},                // never a lead byte
      {"\x80", false},                // a continuation alone
      {"\xC0\x80", false},            // overlong
      {"\xE2\x82", false},            // cut short (an ASCII byte follows)
      {"\xED\xA0\x80", false},        // a surrogate
      {"\xF4\x90\x80\x80", false},    // past U+10FFFF
  };
  for (const auto& c : cases) {
    const std::string seq = c.bytes;
    for (size_t before = 0; before < 17; ++before) {
      for (size_t after : {size_t(0), size_t(1), size_t(7), size_t(8), size_t(9)}) {
        const std::string s = std::string(before, 'a') + seq + std::string(after, 'b');
        EXPECT_EQ(is_valid_utf8(s), c.valid) << before << " " << after << " " << c.bytes;
      }
    }
  }
  // Whole ASCII texts of every length up to a few words, and the same with
  // one high bit set at each place.
  for (size_t n = 0; n < 40; ++n) {
    std::string s(n, 'x');
    EXPECT_TRUE(is_valid_utf8(s)) << n;
    for (size_t k = 0; k < n; ++k) {
      std::string t = s;
      t[k] = char(0x80);
      EXPECT_FALSE(is_valid_utf8(t)) << n << " " << k;
    }
  }
}

TEST(Sha256, KnownDigests) {
  // One block, the empty message, and a message whose padding needs a
  // second block.
  EXPECT_EQ(sha256_hex("abc"), "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
  EXPECT_EQ(sha256_hex(""), "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855");
  EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248D6A61D20638B8E5C026930C3E6039A33CE45964FF2167F6ECEDD419DB06C1");
  // Other lengths around the padding edges are compared with Python's
  // hashlib by tests/test_hashed_vector_files.py.
}

TEST(Crc32, IsoHdlcCheckValue) {
  EXPECT_EQ(crc32("123456789"), 0xCBF43926u);
  EXPECT_EQ(crc32(""), 0u);
}

// The folding path (runs of 64 bytes and more) gives zlib's value for every
// length, alignment and seed, and continues a run as zlib does.
TEST(Crc32, EqualsZlibAtEveryLengthAlignmentAndSeed) {
  std::string bytes(70000, '\0');
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (char& b : bytes) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = char(x);
  }
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 300; ++n) lengths.push_back(n);
  for (size_t n : {1023u, 1024u, 1025u, 4096u + 48u, 65536u, 69983u}) lengths.push_back(n);
  for (const uint32_t seed : {0u, 1u, 0xFFFFFFFFu, 0xCBF43926u}) {
    for (size_t offset = 0; offset < 16; offset += 5) {
      for (size_t n : lengths) {
        const char* p = bytes.data() + offset;
        ASSERT_EQ(crc32(p, n, seed), crc32_portable(p, n, seed))
            << "length " << n << " offset " << offset << " seed " << seed;
      }
    }
  }
  for (size_t cut : {0u, 1u, 63u, 64u, 100u, 5000u}) {
    const std::string_view all(bytes.data(), 10000);
    EXPECT_EQ(crc32(all.data() + cut, all.size() - cut, crc32(all.data(), cut)), crc32(all)) << cut;
  }
  // A run of zeros and one of ones, whose registers the folds must not lose.
  for (const char fill : {'\0', '\xff'}) {
    const std::string run(1000, fill);
    EXPECT_EQ(crc32(run), crc32_portable(run.data(), run.size())) << int(fill);
  }
}

TEST(Leb128, RoundTripAndLimits) {
  for (uint64_t v : {0ULL, 1ULL, 127ULL, 128ULL, 300ULL, (1ULL << 63) - 1, 1ULL << 63, ~0ULL}) {
    std::string b;
    put_uv(b, v);
    EXPECT_EQ(b.size(), uv_size(v));
    size_t pos = 0;
    auto r = get_uv(b, pos);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, v);
    EXPECT_EQ(pos, b.size());
  }
  std::string b = "\xe5\x8e\x26";  // 624485
  size_t pos = 0;
  EXPECT_EQ(*get_uv(b, pos), 624485u);
  // Truncated input fails.
  std::string t = "\x80\x80";
  pos = 0;
  EXPECT_FALSE(get_uv(t, pos).has_value());
  // Tenth byte: only its lowest bit counts; high bit set fails.
  std::string ten(9, '\xff');
  ten.push_back('\x7f');
  pos = 0;
  EXPECT_EQ(*get_uv(ten, pos), ~0ULL);
  std::string bad(9, '\xff');
  bad.push_back('\x81');
  pos = 0;
  EXPECT_FALSE(get_uv(bad, pos).has_value());
  EXPECT_EQ(unzigzag(zigzag(-5)), -5);
  EXPECT_EQ(zigzag(-1), 1u);
  EXPECT_EQ(zigzag(INT64_MIN), ~0ULL);
}

TEST(Json, NumberFormsAndPrinting) {
  struct Case {
    const char* in;
    const char* out;
    JsonKind kind;
  } cases[] = {
      {"0", "0", JsonKind::UInt},
      {"18446744073709551615", "18446744073709551615", JsonKind::UInt},
      {"18446744073709551616", "18446744073709551616.0", JsonKind::Double},
      {"-1", "-1", JsonKind::Int},
      {"-9223372036854775808", "-9223372036854775808", JsonKind::Int},
      {"-9223372036854775809", "-9223372036854775808.0", JsonKind::Double},
      {"18.0", "18.0", JsonKind::Double},
      {"1e2", "100.0", JsonKind::Double},
      {"0.1", "0.1", JsonKind::Double},
      {"-0.0", "-0.0", JsonKind::Double},
      {"1e400", nullptr, JsonKind::Null},
      {"1e-400", "0.0", JsonKind::Double},
      // Around the 19-digit and 64-bit edges.
      {"9999999999999999999", "9999999999999999999", JsonKind::UInt},
      {"10000000000000000000", "10000000000000000000", JsonKind::UInt},
      {"-0", "0", JsonKind::UInt},
      {"-9223372036854775807", "-9223372036854775807", JsonKind::Int},
      {"-10000000000000000000", "-1e+19", JsonKind::Double},
      // Doubles: exact short forms, rounding, and the long way round.
      {"9007199254740993.0", "9007199254740992.0", JsonKind::Double},
      {"9007199254740992.5", "9007199254740992.0", JsonKind::Double},
      {"1e22", "1e+22", JsonKind::Double},
      {"1e23", "1e+23", JsonKind::Double},
      {"123.456e-7", "1.23456e-05", JsonKind::Double},
      {"0.1e-22", "1e-23", JsonKind::Double},
      {"0.00000000000000000000000000001", "1e-29", JsonKind::Double},
      {"1.0000000000000000000000001", "1.0", JsonKind::Double},
      {"12345678901234567890.5", "12345678901234567168.0", JsonKind::Double},
      {"-0e5", "-0.0", JsonKind::Double},
      {"1E+2", "100.0", JsonKind::Double},
      {"2e-324", "0.0", JsonKind::Double},
      {"1.5e308", "1.5e+308", JsonKind::Double},
      {"-1e309", nullptr, JsonKind::Null},
  };
  for (const auto& c : cases) {
    auto r = Json::parse(c.in);
    if (!c.out) {
      EXPECT_FALSE(r.ok()) << c.in;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().text;
    EXPECT_EQ(r->kind(), c.kind) << c.in;
    EXPECT_EQ(r->dump(), c.out) << c.in;
  }
}

TEST(Json, SortedCompactPrinting) {
  auto r = Json::parse(R"( { "b" : [1, 2.5, "x\"y"], "a": {"z": null, "y": true}, "a": 3 } )");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->dump(), R"({"a":3,"b":[1,2.5,"x\"y"]})");
  auto s = Json::parse(R"("tab\there \u00e9 \ud83d\ude00 \u0001")");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->str(), "tab\there \xc3\xa9 \xf0\x9f\x98\x80 \x01");
  EXPECT_EQ(s->dump(), "\"tab\\there \xc3\xa9 \xf0\x9f\x98\x80 \\u0001\"");
  Json o = Json::object();
  o.set("m", 1);
  o.set("a", "x");
  o.set("m", 2);
  EXPECT_EQ(o.dump(), R"({"a":"x","m":2})");
  EXPECT_TRUE(o.erase("a"));
  EXPECT_FALSE(o.erase("a"));
  EXPECT_EQ(o.get("m")->as_u64(), 2u);
  EXPECT_EQ(o.get("zz"), nullptr);
}

TEST(Json, ParseErrors) {
  struct Case {
    const char* in;
    const char* msg;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"a\":1} x", "trailing characters at line 1 column 9"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"\n  nul", "EOF while parsing a value at line 2 column 5"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"abcdefghijklmnop\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 18"},
      {"\"abcdefghijklmnopqrstuvwxyz0123456789", "EOF while parsing a string at line 1 column 37"},
      {"\"abcdefghijklmnopqrstu\\x", "invalid escape at line 1 column 24"},
      {"\"\\", "EOF while parsing a string at line 1 column 2"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"\"\\u00g0\"", "invalid escape at line 1 column 7"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 8"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 14"},
      {"\"\\ud800\\udbff\"", "lone leading surrogate in hex escape at line 1 column 14"},
      {"\"abcdefghij\xc3\xa9klmnopqrstuv\xff\"", "invalid unicode code point at line 1 column 26"},
      {"\"\xe2\x82\"", "invalid unicode code point at line 1 column 2"},
      {"\"abcdefg\xed\xa0\x80\"", "invalid unicode code point at line 1 column 9"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"nulx", "expected ident at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1e309", "number out of range at line 1 column 1"},
      {"[]x", "trailing characters at line 1 column 3"},
  };
  // The checking scan refuses each text with the parse's message.
  JsonParseScratch scratch;
  for (const auto& c : cases) {
    auto r = Json::parse(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().text, c.msg) << c.in;
    EXPECT_EQ(r.error().kind, ErrorKind::Json);
    auto checked = json_check(c.in, scratch, nullptr);
    ASSERT_FALSE(checked.ok()) << c.in;
    EXPECT_EQ(checked.error().text, c.msg) << c.in;
    EXPECT_EQ(checked.error().kind, ErrorKind::Json);
  }
  std::string deep(200, '[');
  deep += std::string(200, ']');
  EXPECT_FALSE(Json::parse(deep).ok());
  EXPECT_TRUE(Json::parse(deep, 300).ok());
  EXPECT_FALSE(json_check(deep, scratch, nullptr).ok());
  EXPECT_TRUE(json_check(deep, scratch, nullptr, 300).ok());
}

TEST(JsonScan, FindsTopLevelMembersOnly) {
  std::string_view doc =
      R"({"ref":{"_key":"x"},"s":"\"_key\":1","_key" : "top", "arr":[{"_key":2}], "e\u0041":7})";
  auto v = json_top_member_text(doc, "_key");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, "\"top\"");
  EXPECT_EQ(*json_top_member_text(doc, "ref"), R"({"_key":"x"})");
  EXPECT_EQ(*json_top_member_text(doc, "eA"), "7");
  EXPECT_FALSE(json_top_member_text(doc, "missing").has_value());
  EXPECT_FALSE(json_top_member_text("[1,2]", "a").has_value());
  EXPECT_FALSE(json_top_member_text(R"({"a":)", "a").has_value());
  // Backslash runs before a quote: even runs end the string, odd runs escape it.
  std::string_view esc = R"({"a":"x\\","b":"q\"\\\"","c":1})";
  EXPECT_EQ(*json_top_member_text(esc, "a"), R"("x\\")");
  EXPECT_EQ(*json_top_member_text(esc, "b"), R"("q\"\\\"")");
  EXPECT_EQ(*json_top_member_text(esc, "c"), "1");
  EXPECT_FALSE(json_top_member_text(R"({"a":"open\"})", "a").has_value());
  // A member deep inside a large record is found.
  std::string big = "{\"pad\":\"" + std::string(100000, 'x') + "\",\"k\":42}";
  EXPECT_EQ(*json_top_member_text(big, "k"), "42");
}

TEST(Json, StringsDecodeAcrossWordBoundaries) {
  // Escapes and multi-byte characters land before, on and after each
  // eight-byte step of the plain-text scan.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"("")", ""},
      {R"("abcdefgh")", "abcdefgh"},
      {R"("abcdefghijklmnop\"qrstuvwxyz\\\/0123456789")",
       "abcdefghijklmnop\"qrstuvwxyz\\/0123456789"},
      {R"("abcdefg\n")", "abcdefg\n"},
      {R"("\t\b\f\r")", "\t\b\f\r"},
      {"\"abcdefg\xc3\xa9xyz\"", "abcdefg\xc3\xa9xyz"},
      {"\"abcdef\xf0\x9f\x98\x80\"", "abcdef\xf0\x9f\x98\x80"},
      {R"("\u00e9\u20ac\ud83d\ude00")", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {R"("\uD83D\uDE00 and more plain text")", "\xf0\x9f\x98\x80 and more plain text"},
  };
  for (const auto& c : cases) {
    auto r = Json::parse(c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().text;
    EXPECT_EQ(r->str(), c.out) << c.in;
  }
  auto nul = Json::parse(R"("x\u0000y")");
  EXPECT_EQ(nul->str(), std::string("x\0y", 3));
  // Escaped and plain strings in one document must not share decoded bytes.
  auto mix = Json::parse(R"(["a\nb", "plain", {"k\tq": "v\\w", "k": "\u0041"}, "c\"d"])");
  ASSERT_TRUE(mix.ok());
  EXPECT_EQ(mix->dump(), R"(["a\nb","plain",{"k":"A","k\tq":"v\\w"},"c\"d"])");
}

// Every byte value, at each place around the eight-byte steps of the plain
// head, appended after text already in the string: the literal is the one a
// byte-by-byte escaper writes, and it reads back as the input.
TEST(Json, EscapeEveryByteAtEveryPlace) {
  auto reference = [](std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
          } else {
            out.push_back(char(c));
          }
      }
    }
    return out + "\"";
  };
  for (int c = 0; c < 256; ++c) {
    for (size_t at : {size_t(0), size_t(3), size_t(7), size_t(8), size_t(15), size_t(16),
                      size_t(101)}) {
      for (size_t tail : {size_t(0), size_t(1), size_t(9)}) {
        std::string s = std::string(at, 'a') + char(c) + std::string(tail, 'z');
        if (c == 'q') s += "\"\\\n\x01";  // several escapes in one text
        std::string out = "prefix";
        json_escape_to(out, s);
        ASSERT_EQ(out, "prefix" + reference(s)) << "byte " << c << " at " << at;
        if (c < 0x80) {
          auto back = Json::parse(std::string_view(out).substr(6));
          ASSERT_TRUE(back.ok()) << back.error().text;
          EXPECT_EQ(back->str(), s);
        }
      }
    }
  }
  std::string empty;
  json_escape_to(empty, "");
  EXPECT_EQ(empty, "\"\"");
  // A long text of escapes, plain runs of every length and multi-byte
  // characters, grown from a full string.
  std::string many;
  for (int i = 0; i < 500; ++i) many += "\"\xc3\xa9\\\x1f" + std::string(size_t(i % 19), 'p');
  std::string out;
  out.reserve(1);
  json_escape_to(out, many);
  EXPECT_EQ(out, reference(many));
}

TEST(Json, ObjectKeyOrderAndDuplicates) {
  struct Case {
    std::string in;
    const char* out;
  } cases[] = {
      {R"({"b":1,"a":2,"b":3,"a":4})", R"({"a":4,"b":3})"},
      // Keys that agree in their first eight bytes, and keys with NUL bytes.
      {R"({"longer_key_2":1,"longer_key_10":2,"longer_k":3,"longer_ke":4})",
       R"({"longer_k":3,"longer_ke":4,"longer_key_10":2,"longer_key_2":1})"},
      {R"({"a\u0000":1,"a":2,"a\u0000b":3,"":4})", R"({"":4,"a":2,"a\u0000":1,"a\u0000b":3})"},
      // An escaped key equal to a plain one is the same key.
      {R"({"a":1,"\u0061":2})", R"({"a":2})"},
      {R"({"\u00e9":1,"z":2,"é":3})", "{\"z\":2,\"\xc3\xa9\":3}"},
  };
  for (const auto& c : cases) {
    auto r = Json::parse(c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().text;
    EXPECT_EQ(r->dump(), c.out) << c.in;
  }
  // More members than the small-object path takes, in descending order, each
  // key twice; the second value of each key stays.
  std::string big = "{";
  std::string want = "{";
  for (int pass = 0; pass < 2; ++pass) {
    for (int i = 39; i >= 0; --i) {
      if (big.size() > 1) big += ",";
      big += "\"k" + std::to_string(100 + i) + "\":" + std::to_string(pass * 1000 + i);
    }
  }
  for (int i = 0; i < 40; ++i) {
    if (i) want += ",";
    want += "\"k" + std::to_string(100 + i) + "\":" + std::to_string(1000 + i);
  }
  big += "}";
  want += "}";
  auto r = Json::parse(big);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->obj().size(), 40u);
  EXPECT_EQ(r->dump(), want);
}

TEST(Json, NestingLimitIsExact) {
  for (const char* open : {"[", "{\"a\":"}) {
    char close = open[0] == '[' ? ']' : '}';
    for (size_t depth : {size_t(127), size_t(128), size_t(129)}) {
      std::string doc;
      for (size_t i = 0; i < depth; ++i) doc += open;
      doc += "1";
      doc += std::string(depth, close);
      auto r = Json::parse(doc);
      if (depth <= 128) {
        ASSERT_TRUE(r.ok()) << open << depth << ": " << r.error().text;
        // Walk back down to the innermost value.
        const Json* j = &*r;
        for (size_t i = 0; i < depth; ++i) j = j->is_array() ? &j->arr()[0] : j->get("a");
        EXPECT_EQ(j->as_u64(), 1u);
      } else {
        ASSERT_FALSE(r.ok());
        size_t col = 128 * std::string_view(open).size() + 1;
        EXPECT_EQ(r.error().text,
                  "recursion limit exceeded at line 1 column " + std::to_string(col));
      }
    }
  }
  EXPECT_FALSE(Json::parse("[]", 0).ok());
  EXPECT_TRUE(Json::parse("1", 0).ok());
}

TEST(Json, ValueCopyMoveAndAssign) {
  const Json samples[] = {
      Json(),
      Json(true),
      Json(7),
      Json(-7),
      Json(2.5),
      Json("a string long enough to live on the heap"),
      Json::array({Json(1), Json("x"), Json::array({Json(nullptr)})}),
      *Json::parse(R"({"k":[1,{"n":"v"}],"z":false})"),
  };
  for (const auto& a : samples) {
    Json copy(a);
    EXPECT_EQ(copy, a) << a.dump();
    Json moved(std::move(copy));
    EXPECT_EQ(moved, a) << a.dump();
    for (const auto& b : samples) {
      Json x(a);
      x = b;
      EXPECT_EQ(x, b) << a.dump() << " = " << b.dump();
      Json y(a);
      Json t(b);
      y = std::move(t);
      EXPECT_EQ(y, b) << a.dump() << " = move " << b.dump();
      EXPECT_EQ(a == b, &a == &b) << a.dump() << " vs " << b.dump();
    }
    Json self(a);
    const Json& alias = self;
    self = alias;
    EXPECT_EQ(self, a);
  }
  // A value nested inside the target may be assigned to it.
  Json nested = *Json::parse(R"({"k":[1,{"n":"v"}]})");
  nested = nested.obj()[0].second;
  EXPECT_EQ(nested.dump(), R"([1,{"n":"v"}])");
  nested = std::move(nested.arr()[1]);
  EXPECT_EQ(nested.dump(), R"({"n":"v"})");
  nested = std::move(nested.obj()[0].second);
  EXPECT_EQ(nested.str(), "v");
  // Numbers compare by form and value; doubles as doubles.
  EXPECT_NE(Json(1), Json(1.0));
  EXPECT_EQ(Json(0.0), Json(-0.0));
  EXPECT_EQ(Json(-1).as_i64(), -1);
  EXPECT_TRUE(Json(5L).is_u64());
  // An accessor of the wrong kind throws.
  EXPECT_THROW((void)Json(1).str(), std::bad_variant_access);
  EXPECT_THROW((void)Json("s").as_u64(), std::bad_variant_access);
  EXPECT_THROW((void)Json().obj(), std::bad_variant_access);
}

TEST(Json, ReusedScratchGivesTheSameAnswers) {
  // One scratch across successes and failures, large and small inputs: every
  // answer must match a parse with fresh working memory.
  std::string big = "[";
  for (int i = 0; i < 2000; ++i) big += (i ? ",{\"k" : "{\"k") + std::to_string(i) + "\":\"v\\n\"}";
  big += "]";
  const std::string inputs[] = {R"({"b":1,"a":[true,null,"x"]})", "{\"a\":", big, "[1,2,]",
                                R"({"z":{"y":{"x":-5}},"a":2.5})", "\"\\ud83d\\ude00\"", "{}"};
  JsonParseScratch scratch;
  for (int round = 0; round < 3; ++round) {
    for (const auto& in : inputs) {
      auto fresh = Json::parse(in);
      auto reused = Json::parse(in, scratch);
      ASSERT_EQ(fresh.ok(), reused.ok()) << in.substr(0, 40);
      if (fresh.ok()) {
        EXPECT_EQ(*fresh, *reused);
      } else {
        EXPECT_EQ(fresh.error().text, reused.error().text);
      }
    }
  }
}

TEST(HugePages, AlignedZeroedWholePagesAndAnAllocatorOverThem) {
  for (size_t bytes : {size_t(1), kHugePage, kHugePage + 1, 3 * kHugePage}) {
    auto* p = static_cast<unsigned char*>(huge_page_alloc(bytes));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % kHugePage, 0u) << bytes;
    const size_t whole = huge_page_bytes(bytes);
    EXPECT_EQ(whole % kHugePage, 0u);
    EXPECT_GE(whole, bytes);
    EXPECT_EQ(p[0], 0);
    EXPECT_EQ(p[whole - 1], 0);
    p[0] = 1;
    p[whole - 1] = 2;
    huge_page_free(p, bytes);
  }
  // Small and large arrays alike, through growth and copies.
  std::vector<uint32_t, HugePageAllocator<uint32_t>> v;
  for (uint32_t i = 0; i < 3u << 20; ++i) v.push_back(i);
  auto copy = v;
  EXPECT_EQ(copy.size(), size_t(3) << 20);
  EXPECT_EQ(copy[12345], 12345u);
  EXPECT_EQ(copy.back(), (3u << 20) - 1);
}

namespace {

struct MemoRecord {
  int shape = 0;
  MemoSlot memo;
  friend bool operator==(const MemoRecord&, const MemoRecord&) = default;
};

}  // namespace

TEST(MemoSlot, MadeOnceAndNeverCarriedByACopy) {
  using Record = MemoRecord;
  int made = 0;
  auto memo_of = [&](const Record& r) -> const int& {
    return r.memo.get<int>([&] {
      ++made;
      return r.shape * 10;
    });
  };
  Record a{1, {}};
  EXPECT_EQ(memo_of(a), 10);
  EXPECT_EQ(memo_of(a), 10);
  EXPECT_EQ(made, 1);
  // A copy, a move and an assignment each start empty: changed, they give
  // their own memo and leave the original's alone.
  Record b = a;
  b.shape = 2;
  EXPECT_EQ(memo_of(b), 20);
  Record c = std::move(b);
  c.shape = 3;
  EXPECT_EQ(memo_of(c), 30);
  memo_of(a);
  a = c;
  a.shape = 4;
  EXPECT_EQ(memo_of(a), 40);
  EXPECT_EQ(made, 4);
  // Another type asked of the same slot is made afresh.
  EXPECT_EQ(a.memo.get<long>([] { return 7L; }), 7L);
  EXPECT_EQ(memo_of(a), 40);
  EXPECT_EQ(made, 5);
  // Slots never make records unequal.
  Record d{4, {}};
  EXPECT_TRUE(a == d);
}
