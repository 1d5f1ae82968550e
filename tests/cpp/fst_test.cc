// Term dictionary images: CRC-32C, the exact bytes the builder writes, the
// image check, lookups and ordered walks over large random dictionaries in
// every image version, and damaged nodes.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "hex_util.h"
#include "search/fst.h"
#include "search/fst_build.h"
#include "search/fst_format.h"
#include "search/fst_read.h"
#include "util/crc32c.h"

using namespace tolvane;

namespace {

using Pairs = std::vector<std::pair<std::string, uint64_t>>;

std::string unhex(std::string_view h) {
  std::string out;
  int hi = -1;
  for (char c : h) {
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(char(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

std::string le(uint64_t v, int bytes) {
  std::string s;
  for (int k = 0; k < bytes; ++k) s.push_back(char((v >> (8 * k)) & 0xff));
  return s;
}

std::string build(const Pairs& pairs) {
  FstBuilder b;
  for (const auto& [k, v] : pairs) EXPECT_TRUE(b.insert(k, v).ok()) << hex(k);
  return b.finish();
}

// The same dictionary as an older image: the version word changed and the
// checksum dropped.
std::string as_version(std::string image, uint64_t version) {
  image.resize(image.size() - 4);
  image.replace(0, 8, le(version, 8));
  return image;
}

uint32_t crc32c_bitwise(std::string_view s) {
  uint32_t c = ~0u;
  for (unsigned char ch : s) {
    c ^= ch;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
  }
  return ~c;
}

// --- automata for walks ---------------------------------------------------

struct AllKeys : FstAutomaton {
  uint32_t start() override { return 0; }
  bool is_match(uint32_t) override { return true; }
  bool can_match(uint32_t) override { return true; }
  uint32_t accept(uint32_t s, uint8_t) override { return s; }
};

// Keys of at most `max` bytes whose length is even (when `even`).
struct ShortKeys : FstAutomaton {
  uint32_t max;
  bool even;
  ShortKeys(uint32_t m, bool e) : max(m), even(e) {}
  uint32_t start() override { return 0; }
  bool is_match(uint32_t s) override { return !even || s % 2 == 0; }
  bool can_match(uint32_t s) override { return s <= max; }
  uint32_t accept(uint32_t s, uint8_t) override { return s + 1; }
};

// Keys that start with `prefix`. A walk must never feed a state it was told
// cannot match.
struct Prefix : FstAutomaton {
  std::string prefix;
  uint32_t dead;
  size_t fed_dead = 0;
  explicit Prefix(std::string p) : prefix(std::move(p)), dead(uint32_t(prefix.size() + 1)) {}
  uint32_t start() override { return 0; }
  bool is_match(uint32_t s) override { return s == prefix.size(); }
  bool can_match(uint32_t s) override { return s != dead; }
  uint32_t accept(uint32_t s, uint8_t b) override {
    if (s == dead) {
      ++fed_dead;
      return dead;
    }
    if (s == prefix.size()) return s;
    return uint8_t(prefix[s]) == b ? s + 1 : dead;
  }
};

Pairs walk(std::string_view image, FstAutomaton& a) {
  Pairs out;
  fst_walk(image, a, [&](std::string_view k, uint64_t v) { out.emplace_back(std::string(k), v); });
  return out;
}

// --- random dictionaries --------------------------------------------------

enum class Values { Zero, Small, Full, Offsets };

struct DictShape {
  const char* name;
  std::string alphabet;  // empty: UTF-8 text of several scripts
  size_t keys;
  size_t max_len;
  bool with_empty;
  Values values;
};

void put_utf8(std::string& s, uint32_t cp) {
  if (cp < 0x80) {
    s.push_back(char(cp));
  } else if (cp < 0x800) {
    s.push_back(char(0xC0 | cp >> 6));
    s.push_back(char(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    s.push_back(char(0xE0 | cp >> 12));
    s.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    s.push_back(char(0x80 | (cp & 0x3F)));
  } else {
    s.push_back(char(0xF0 | cp >> 18));
    s.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
    s.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    s.push_back(char(0x80 | (cp & 0x3F)));
  }
}

std::string random_key(const DictShape& d, std::mt19937_64& rng) {
  size_t len = 1 + rng() % d.max_len;
  std::string k;
  for (size_t i = 0; i < len; ++i) {
    if (!d.alphabet.empty()) {
      k.push_back(d.alphabet[rng() % d.alphabet.size()]);
      continue;
    }
    static const uint32_t starts[] = {'a', 0xE0, 0x3B1, 0x4E00, 0x1F600};
    static const uint32_t widths[] = {26, 32, 25, 40, 16};
    size_t script = rng() % 5;
    put_utf8(k, starts[script] + uint32_t(rng() % widths[script]));
  }
  return k;
}

Pairs random_dictionary(const DictShape& d, std::mt19937_64& rng) {
  std::vector<std::string> keys;
  for (size_t i = 0; i < d.keys; ++i) keys.push_back(random_key(d, rng));
  if (d.with_empty) keys.push_back("");
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  Pairs out;
  uint64_t offset = 0;
  for (auto& k : keys) {
    uint64_t v = 0;
    switch (d.values) {
      case Values::Zero: v = 0; break;
      case Values::Small: v = rng() % 4; break;
      case Values::Full: v = rng() >> (rng() % 64); break;
      case Values::Offsets: v = offset; offset += 1 + rng() % 300; break;
    }
    out.emplace_back(std::move(k), v);
  }
  return out;
}

std::string alphabet_of(int first, int count) {
  std::string s;
  for (int i = 0; i < count; ++i) s.push_back(char(first + i));
  return s;
}

bool has_general_node_over(std::string_view image, size_t n) {
  // Walk every node reachable from the root and look at its transition count.
  auto img = fst_open(image);
  if (!img) return false;
  std::vector<uint64_t> todo = {img->root};
  std::vector<bool> seen(image.size(), false);
  while (!todo.empty()) {
    uint64_t a = todo.back();
    todo.pop_back();
    if (a == 0 || seen[a]) continue;
    seen[a] = true;
    auto node = fst_decode_node(*img, a);
    if (!node) continue;
    if (node->count > n) return true;
    for (size_t i = 0; i < node->count; ++i)
      if (auto t = fst_transition(*img, *node, i)) todo.push_back(t->target);
  }
  return false;
}

}  // namespace

TEST(Crc32c, KnownVectors) {
  struct Case {
    std::string data;
    uint32_t crc;
  };
  std::string up, down;
  for (int i = 0; i < 32; ++i) {
    up.push_back(char(i));
    down.push_back(char(31 - i));
  }
  const Case cases[] = {
      {"", 0},
      {"123456789", 0xE3069283u},
      {std::string(32, '\0'), 0x8A9136AAu},
      {std::string(32, '\xff'), 0x62A8AB43u},
      {up, 0x46DD794Eu},
      {down, 0x113FDB5Cu},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(crc32c(c.data), c.crc) << hex(c.data);
    EXPECT_EQ(crc32c_portable(c.data.data(), c.data.size()), c.crc) << hex(c.data);
  }
}

TEST(Crc32c, MatchesBitwiseFormAndChains) {
  std::mt19937_64 rng(41);
  std::string data(300, '\0');
  for (auto& c : data) c = char(rng());
  // Every start offset and length up to a few words, so each alignment and
  // tail length of the eight-byte loop is met.
  for (size_t off = 0; off < 9; ++off)
    for (size_t len = 0; len + off <= 80; ++len) {
      std::string_view s = std::string_view(data).substr(off, len);
      ASSERT_EQ(crc32c(s), crc32c_bitwise(s)) << off << "+" << len;
      ASSERT_EQ(crc32c_portable(s.data(), s.size()), crc32c_bitwise(s)) << off << "+" << len;
      for (size_t cut = 0; cut <= len; cut += 7)
        ASSERT_EQ(crc32c(s.substr(cut), crc32c(s.substr(0, cut))), crc32c(s)) << off << "+" << len << "/" << cut;
    }
  EXPECT_EQ(crc32c(data), crc32c_bitwise(data));
}

// Inputs long enough for the three-lane loop (12 KiB steps), at lengths and
// offsets around its edges, give the bytewise form's checksum, chained or not.
TEST(Crc32c, LongInputsAgreeWithTheTables) {
  std::mt19937_64 rng(43);
  std::string data(100000, '\0');
  for (auto& c : data) c = char(rng());
  const size_t step = 3 * 4096;
  for (size_t len : {step - 1, step, step + 1, 2 * step - 8, 2 * step + 7, size_t(99990)}) {
    for (size_t off : {size_t(0), size_t(3)}) {
      std::string_view s = std::string_view(data).substr(off, len);
      const uint32_t want = crc32c_portable(s.data(), s.size());
      ASSERT_EQ(crc32c(s), want) << off << "+" << len;
      for (size_t cut : {size_t(1), step - 5, len / 2}) {
        ASSERT_EQ(crc32c(s.substr(cut), crc32c(s.substr(0, cut))), want) << off << "+" << len << "/" << cut;
      }
    }
  }
  EXPECT_EQ(crc32c(std::string_view(data).substr(0, 3 * step)),
            crc32c_bitwise(std::string_view(data).substr(0, 3 * step)));
}

TEST(FstImage, GoldenImagesAndTheirLookups) {
  const std::string empty = unhex(
      "03 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  00 00 00"
      "00 00 00 00 00 00 00 00  12 00 00 00 00 00 00 00  54 6B 2D 0F");
  const std::string abc = unhex(
      "03 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  00 10 8A DA C5"
      "01 00 00 00 00 00 00 00  14 00 00 00 00 00 00 00  F2 BB B1 81");
  ASSERT_EQ(empty.size(), 39u);
  ASSERT_EQ(abc.size(), 41u);
  EXPECT_EQ(hex(FstBuilder().finish()), hex(empty));
  EXPECT_EQ(hex(build({{"abc", 0}})), hex(abc));

  for (const std::string* image : {&empty, &abc}) {
    EXPECT_TRUE(fst_check_full(*image));
    auto info = fst_check(*image);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->version, 3u);
  }
  EXPECT_EQ(fst_check(empty)->key_count, 0u);
  EXPECT_EQ(fst_check(abc)->key_count, 1u);
  EXPECT_EQ(fst_check(abc)->root, 20u);

  struct Lookup {
    const std::string* image;
    std::string key;
    std::optional<uint64_t> value;
  };
  const Lookup lookups[] = {
      {&abc, "abc", 0},           {&abc, "ab", std::nullopt}, {&abc, "abcd", std::nullopt},
      {&abc, "", std::nullopt},   {&abc, "abd", std::nullopt}, {&abc, "b", std::nullopt},
      {&empty, "", std::nullopt}, {&empty, "abc", std::nullopt},
  };
  for (const auto& l : lookups) EXPECT_EQ(fst_get(*l.image, l.key), l.value) << hex(*l.image) << " / " << l.key;
  AllKeys all;
  EXPECT_EQ(walk(abc, all), (Pairs{{"abc", 0}}));
  EXPECT_TRUE(walk(empty, all).empty());
}

// Small dictionaries whose node bytes follow from the layout by hand: shared
// suffixes, outputs pushed down the shared prefix, final nodes with outputs
// and transitions, and inputs written out beside the state byte.
TEST(FstImage, NodeLayoutsOfSmallDictionaries) {
  struct Case {
    const char* what;
    Pairs pairs;
    const char* nodes;  // bytes between the header and the footer
    uint64_t root;
  };
  const Case cases[] = {
      {"equal suffix nodes are written once", {{"xa", 0}, {"ya", 0}},
       // 16: single 'a' to the empty final node; 19: general root, deltas 1 1, inputs y x
       "00 10 85  01 01 79 78 10 02", 24},
      {"the smaller value stays on the shared transition", {{"ab", 9}, {"ac", 4}},
       // 16: general node, outputs 0 ('c') and 5 ('b'), deltas 0 0, inputs c b, pack t=1 o=1
       // 24: single 'a' with output 4, delta 1
       "00 05 00 00 63 62 11 02  04 01 11 85", 27},
      {"a final node with a pushed final output", {{"a", 3}, {"ab", 1}},
       // 16: final general node: final output 2, output 0, delta 0, input b
       "02 00 00 62 11 41  01 01 11 85", 25},
      {"the empty key makes the root final", {{"", 7}, {"a", 0}},
       "07 00 00 61 11 41", 21},
      {"inputs outside the common list", {{"ZW", 0}},
       // single with input W written out, then a next node with input Z written out
       "00 10 57 80  5A C0", 21},
      {"only the empty key with value 0 has no root node", {{"", 0}}, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string body = le(3, 8) + le(0, 8) + unhex(c.nodes) + le(c.pairs.size(), 8) + le(c.root, 8);
    std::string expected = body + le(crc32c_mask(crc32c(body)), 4);
    std::string image = build(c.pairs);
    EXPECT_EQ(hex(image), hex(expected));
    EXPECT_TRUE(fst_check_full(image));
    for (const auto& [k, v] : c.pairs) EXPECT_EQ(fst_get(image, k), v) << k;
    AllKeys all;
    EXPECT_EQ(walk(image, all), c.pairs);
  }
}

TEST(FstRegistry, HashMixesEachFieldInOrder) {
  const uint64_t seed = 0xcbf29ce484222325ull, prime = 0x100000001b3ull;
  auto fnv = [&](std::vector<uint64_t> values) {
    uint64_t h = seed;
    for (uint64_t v : values) h = (h ^ v) * prime;
    return h;
  };
  struct Case {
    bool final;
    uint64_t final_output;
    std::vector<FstTransition> trans;
    std::vector<uint64_t> mixed;
  };
  const Case cases[] = {
      {true, 0, {}, {1, 0}},
      {false, 0, {}, {0, 0}},
      {true, 9, {{'a', 0, 0}}, {1, 9, 'a', 0, 0}},
      {false, 0, {{'a', 5, 300}, {0xff, ~0ull, 17}}, {0, 0, 'a', 5, 300, 0xff, ~0ull, 17}},
  };
  for (const auto& c : cases) EXPECT_EQ(FstRegistry::hash(c.final, c.final_output, c.trans), fnv(c.mixed));
}

// Three nodes of one bucket: a hit in the second cell moves the node first,
// a new node pushes the first cell second and drops the second.
TEST(FstRegistry, TwoCellsPerBucketWithSwapAndEviction) {
  const std::vector<FstTransition> none;
  auto h = [&](uint64_t v) { return FstRegistry::hash(true, v, none); };
  std::vector<uint64_t> same;  // final outputs whose nodes share a bucket
  for (uint64_t v = 1; same.size() < 3; ++v)
    if (h(v) % fst_format::kRegistryBuckets == h(1) % fst_format::kRegistryBuckets) same.push_back(v);
  const uint64_t A = same[0], B = same[1], C = same[2];
  FstRegistry r;
  auto find = [&](uint64_t v) { return r.find(h(v), true, v, none); };
  auto add = [&](uint64_t v, uint64_t addr) { r.add(h(v), true, v, none, addr); };
  struct Step {
    char op;  // 'f': find, expecting `addr` (0: absent); 'a': add at `addr`
    uint64_t node;
    uint64_t addr;
  };
  const Step steps[] = {
      {'f', A, 0},   {'a', A, 100}, {'f', A, 100}, {'f', B, 0},   {'a', B, 200},  // [B, A]
      {'f', A, 100},                                                             // [A, B]
      {'a', C, 300},                                                             // [C, A]
      {'f', B, 0},   {'f', A, 100},                                              // [A, C]
      {'a', B, 400},                                                             // [B, A]
      {'f', C, 0},   {'f', B, 400}, {'f', A, 100},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& s = steps[i];
    if (s.op == 'a') {
      add(s.node, s.addr);
    } else {
      EXPECT_EQ(find(s.node).value_or(0), s.addr) << "step " << i;
    }
  }
  // A node that differs in any field is a different node.
  EXPECT_FALSE(r.find(h(A), false, A, none));
  EXPECT_FALSE(r.find(h(A), true, A, {{'a', 0, 0}}));
}

TEST(FstBuilder, RefusesKeysOutOfOrderAndKeepsItsState) {
  struct Case {
    std::vector<std::string> keys;
    std::vector<bool> accepted;
  };
  const Case cases[] = {
      {{"b", "a"}, {true, false}},
      {{"a", "a"}, {true, false}},
      {{"", ""}, {true, false}},
      {{"ab", "a"}, {true, false}},
      {{"a", "ab", "b", "ba", "b"}, {true, true, true, true, false}},
      {{"\x7f", "\x80", "\xff"}, {true, true, true}},  // bytes compare unsigned
      {{"\x80", "\x7f"}, {true, false}},
      {{"a", "c", "b", "d"}, {true, true, false, true}},
  };
  for (const auto& c : cases) {
    FstBuilder b;
    Pairs kept;
    for (size_t i = 0; i < c.keys.size(); ++i) {
      Status s = b.insert(c.keys[i], i + 10);
      EXPECT_EQ(s.ok(), bool(c.accepted[i])) << hex(c.keys[i]) << " at " << i;
      if (s.ok()) kept.emplace_back(c.keys[i], i + 10);
    }
    // A refused key changes nothing: the image equals one built without it.
    EXPECT_EQ(hex(b.finish()), hex(build(kept)));
  }
  FstBuilder spent;
  ASSERT_TRUE(spent.insert("a", 1).ok());
  (void)spent.finish();
  EXPECT_FALSE(spent.insert("b", 2).ok());
}

TEST(FstImage, CheckRefusesBadImagesAndIgnoresTheChecksum) {
  const std::string good = build({{"abc", 5}, {"abd", 6}});
  auto with_version = [&](uint64_t v) {
    std::string s = good;
    s.replace(0, 8, le(v, 8));
    return s;
  };
  auto with_root = [](std::string s, uint64_t root, size_t footer) {
    s.replace(s.size() - footer + 8, 8, le(root, 8));
    return s;
  };
  std::string bad_crc = good;
  bad_crc.back() ^= 0x20;
  const std::string only_empty_key = build({{"", 0}});
  ASSERT_EQ(only_empty_key.size(), 36u);
  struct Case {
    const char* what;
    std::string image;
    bool passes;
    bool passes_full;
  };
  const Case cases[] = {
      {"35 bytes", good.substr(0, 35), false, false},
      {"nothing", "", false, false},
      {"version 0", with_version(0), false, false},
      {"version 4", with_version(4), false, false},
      {"version 2^32 + 3", with_version((1ull << 32) + 3), false, false},
      {"40 bytes with root 0", with_root(le(3, 8) + std::string(32, '\0'), 0, 20), false, false},
      {"36 bytes with root 0", only_empty_key, true, true},
      {"36 bytes of version 2 with root 0", with_root(le(2, 8) + std::string(28, '\0'), 0, 16), false, false},
      {"root in the header", with_root(good, 7, 20), false, false},
      {"root in the footer", with_root(good, good.size() - 15, 20), false, false},
      {"root far outside", with_root(good, ~0ull, 20), false, false},
      {"changed checksum", bad_crc, true, false},
      {"version 2, no checksum", as_version(good, 2), true, true},
      {"version 1, no checksum", as_version(good, 1), true, true},
      {"intact", good, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(fst_check(c.image).has_value(), c.passes);
    EXPECT_EQ(fst_check_full(c.image), c.passes_full);
    // An image that fails the check reads as empty; one that passes reads
    // its keys even with a wrong checksum.
    AllKeys all;
    Pairs keys = walk(c.image, all);
    if (!c.passes) {
      EXPECT_TRUE(keys.empty());
      EXPECT_FALSE(fst_get(c.image, "abc"));
    }
  }
  EXPECT_EQ(fst_get(bad_crc, "abd"), 6u);
  EXPECT_EQ(fst_get(only_empty_key, ""), 0u);
  EXPECT_FALSE(fst_get(only_empty_key, "a"));
}

// A root with n transitions, one per input byte, all to the empty final
// node: deltas of one byte, inputs, the index above 32, the pack sizes byte,
// the count byte from 64 on (1 for 256), the state byte.
TEST(FstImage, TransitionCountsIndexAndCountByte) {
  for (size_t n : {1, 2, 31, 32, 33, 63, 64, 65, 200, 255, 256}) {
    SCOPED_TRACE(n);
    for (bool with_values : {false, true}) {
      Pairs pairs;
      for (size_t i = 0; i < n; ++i) pairs.emplace_back(std::string(1, char(i * 256 / n)), with_values ? i * 1000 : 0);
      std::string image = build(pairs);
      auto img = fst_open(image);
      ASSERT_TRUE(img);
      auto root = fst_decode_node(*img, img->root);
      ASSERT_TRUE(root);
      EXPECT_EQ(root->count, n);
      if (n == 1) {
        EXPECT_EQ(root->kind, FstNodeKind::Single);
      } else {
        EXPECT_EQ(root->kind, FstNodeKind::General);
        EXPECT_EQ(root->has_index, n > 32);
        uint8_t state = uint8_t(image[img->root]);
        EXPECT_EQ(state, n < 64 ? n : 0);
        if (n >= 64) {
          EXPECT_EQ(uint8_t(image[img->root - 1]), n == 256 ? 1 : n);
        }
        if (!with_values) {
          size_t nodes = n + n + (n > 32 ? 256 : 0) + 1 + (n >= 64 ? 1 : 0) + 1;
          EXPECT_EQ(image.size(), 16 + nodes + 20);
        }
      }
      for (const auto& [k, v] : pairs) ASSERT_EQ(fst_get(image, k), v) << hex(k);
      // Every absent single byte, and two-byte keys through present ones.
      size_t absent = 0;
      for (int b = 0; b < 256; ++b) {
        std::string k(1, char(b));
        bool present = std::any_of(pairs.begin(), pairs.end(), [&](auto& p) { return p.first == k; });
        if (!present) {
          ++absent;
          EXPECT_FALSE(fst_get(image, k)) << b;
        }
        EXPECT_FALSE(fst_get(image, k + "a"));
      }
      EXPECT_EQ(absent, 256 - n);
      AllKeys all;
      EXPECT_EQ(walk(image, all), pairs);
      EXPECT_EQ(walk(as_version(image, 2), all), pairs);
      if (n <= 32) {
        EXPECT_EQ(walk(as_version(image, 1), all), pairs);
      }
    }
  }
}

// Version 1 images have no byte index even above 32 transitions: a root of
// n transitions to the empty final node, written as such a writer would.
TEST(FstImage, VersionOneNodesWithoutIndex) {
  for (size_t n : {33, 40, 63, 64, 200, 256}) {
    SCOPED_TRACE(n);
    std::string inputs;
    for (size_t i = n; i-- > 0;) inputs.push_back(char(i * 256 / n));  // last transition first
    std::string nodes = std::string(n, '\0') + inputs + "\x10";
    if (n < 64) {
      nodes.push_back(char(n));
    } else {
      nodes += std::string(1, char(n == 256 ? 1 : n)) + '\0';
    }
    const uint64_t root = 16 + nodes.size() - 1;
    const std::string image = le(1, 8) + le(0, 8) + nodes + le(n, 8) + le(root, 8);
    ASSERT_TRUE(fst_check(image));
    Pairs expected;
    for (size_t i = 0; i < n; ++i) expected.emplace_back(std::string(1, char(i * 256 / n)), 0);
    for (int b = 0; b < 256; ++b) {
      std::string k(1, char(b));
      bool present = std::any_of(expected.begin(), expected.end(), [&](auto& p) { return p.first == k; });
      EXPECT_EQ(fst_get(image, k).has_value(), present) << b;
    }
    AllKeys all;
    EXPECT_EQ(walk(image, all), expected);
  }
}

TEST(FstImage, RandomDictionariesInEveryVersion) {
  std::mt19937_64 rng(20261213);
  const DictShape shapes[] = {
      {"lower case words, offsets", "etaoinshrdlucmfwypvbgkjqxz", 20000, 12, false, Values::Offsets},
      {"lower case words, zero values", "etaoinshrdlucmfwypvbgkjqxz", 5000, 10, true, Values::Zero},
      {"every byte, full values", alphabet_of(0, 256), 20000, 6, true, Values::Full},
      {"UTF-8 of several scripts", "", 20000, 8, false, Values::Offsets},
      {"32 letters, small values", alphabet_of('@', 32), 20000, 9, true, Values::Small},
      {"mixed case and digits, full values", "ZWQXYzwqxy0123456789-_.AaBbCcDd", 8000, 14, false, Values::Full},
  };
  for (const auto& d : shapes) {
    SCOPED_TRACE(d.name);
    Pairs pairs = random_dictionary(d, rng);
    std::string v3 = build(pairs);
    ASSERT_TRUE(fst_check_full(v3));
    EXPECT_EQ(fst_check(v3)->key_count, pairs.size());
    std::vector<std::pair<std::string, std::string>> images = {{"v3", v3}, {"v2", as_version(v3, 2)}};
    // Version 1 images carry no byte index, so only dictionaries whose nodes
    // all have at most 32 transitions can be written as version 1.
    const bool small_nodes = !has_general_node_over(v3, 32);
    if (!d.alphabet.empty() && d.alphabet.size() <= 32) {
      EXPECT_TRUE(small_nodes);
    }
    if (d.alphabet.size() == 256) {
      EXPECT_FALSE(small_nodes);  // the byte index is exercised
    }
    if (small_nodes) images.emplace_back("v1", as_version(v3, 1));

    // Absent keys: random ones, every proper prefix, and every key extended.
    std::vector<std::string> absent;
    auto missing = [&](const std::string& k) {
      auto it = std::lower_bound(pairs.begin(), pairs.end(), k, [](auto& p, auto& key) { return p.first < key; });
      return it == pairs.end() || it->first != k;
    };
    for (int i = 0; i < 5000; ++i) {
      std::string k = random_key(d, rng);
      if (missing(k)) absent.push_back(k);
    }
    for (size_t i = 0; i < pairs.size(); i += 7) {
      const std::string& k = pairs[i].first;
      for (size_t len = 0; len < k.size(); ++len)
        if (missing(k.substr(0, len))) absent.push_back(k.substr(0, len));
      for (char extra : {'\0', 'e', '\xff'})
        if (missing(k + extra)) absent.push_back(k + extra);
    }
    ASSERT_GT(absent.size(), 1000u);

    for (const auto& [version, image] : images) {
      SCOPED_TRACE(version);
      ASSERT_TRUE(fst_check(image));
      size_t wrong = 0;
      for (const auto& [k, v] : pairs) wrong += fst_get(image, k) != std::optional<uint64_t>(v);
      EXPECT_EQ(wrong, 0u);
      size_t found = 0;
      for (const auto& k : absent) found += fst_get(image, k).has_value();
      EXPECT_EQ(found, 0u);
      AllKeys all;
      EXPECT_TRUE(walk(image, all) == pairs);
    }
  }
}

TEST(FstImage, WalksGiveWhatTheAutomatonAcceptsInOrder) {
  std::mt19937_64 rng(77);
  const DictShape d = {"words", "etaoinshrdlucm", 3000, 7, true, Values::Full};
  Pairs pairs = random_dictionary(d, rng);
  std::string image = build(pairs);
  auto expect = [&](auto pred) {
    Pairs out;
    for (const auto& p : pairs)
      if (pred(p.first)) out.push_back(p);
    return out;
  };
  for (uint32_t max : {0u, 1u, 3u}) {
    for (bool even : {false, true}) {
      ShortKeys a(max, even);
      EXPECT_EQ(walk(image, a), expect([&](const std::string& k) { return k.size() <= max && (!even || k.size() % 2 == 0); }))
          << max << " " << even;
    }
  }
  for (const std::string p : {"", "e", "ta", "hint", "zz", "etaoinsh"}) {
    Prefix a(p);
    Pairs got = walk(image, a);
    EXPECT_EQ(got, expect([&](const std::string& k) { return k.compare(0, p.size(), p) == 0; })) << p;
    EXPECT_EQ(a.fed_dead, 0u) << p;
  }
}

// A damaged node gives nothing for the keys through it, and the rest of the
// image still reads.
TEST(FstImage, DamagedNodesGiveNothingOnTheirPath) {
  const std::string good = build({{"ax", 1}, {"by", 2}});
  auto img = fst_open(good);
  ASSERT_TRUE(img);
  auto root = fst_decode_node(*img, img->root);
  ASSERT_TRUE(root);
  ASSERT_EQ(root->count, 2u);
  // The single nodes after 'a' and after 'b' ('x' and 'y' are common inputs,
  // so each is delta, pack sizes byte, state byte).
  const uint64_t after_a = fst_transition(*img, *root, 0)->target;
  const uint64_t after_b = fst_transition(*img, *root, 1)->target;
  ASSERT_EQ(fst_decode_node(*img, after_b)->kind, FstNodeKind::Single);
  struct Case {
    const char* what;
    uint64_t offset;
    uint8_t byte;
  };
  const Case cases[] = {
      {"delta size over 8", after_b - 1, 0x90},
      {"output size over 8", after_b - 1, 0x19},
      {"delta beyond the node's own offset", after_b - 2, 0xFF},
      {"delta reaching exactly offset 0", after_b - 2, uint8_t(after_b - 2)},
      {"a general node whose count runs into the header", after_b, 0x00},
      {"outputs and delta of 8 bytes each", after_b - 1, 0x88},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bad = good;
    bad[c.offset] = char(c.byte);
    ASSERT_TRUE(fst_check(bad));
    EXPECT_FALSE(fst_get(bad, "by"));
    EXPECT_EQ(fst_get(bad, "ax"), 1u);
    AllKeys all;
    EXPECT_EQ(walk(bad, all), (Pairs{{"ax", 1}}));
  }
  // An index entry naming a transition of another input.
  {
    Pairs wide;
    for (int i = 0; i < 40; ++i) wide.emplace_back(std::string(1, char('0' + i)), 7 + i);
    std::string image = build(wide);
    auto wimg = fst_open(image);
    auto wroot = fst_decode_node(*wimg, wimg->root);
    ASSERT_TRUE(wroot && wroot->has_index);
    image[wroot->index_lo + '5'] = image[wroot->index_lo + '6'];
    EXPECT_FALSE(fst_get(image, "5"));
    EXPECT_EQ(fst_get(image, "6"), 7u + 6);
    EXPECT_EQ(fst_get(image, "7"), 7u + 7);
  }
  // Inputs out of order: the walk still gives keys in increasing order.
  {
    std::string image = build({{"a", 1}, {"b", 2}, {"c", 3}});
    auto wimg = fst_open(image);
    auto wroot = fst_decode_node(*wimg, wimg->root);
    ASSERT_TRUE(wroot && wroot->kind == FstNodeKind::General);
    std::swap(image[wroot->inputs_top], image[wroot->inputs_top - 1]);  // transitions 0 and 1
    AllKeys all;
    Pairs got = walk(image, all);
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end()) &&
                std::adjacent_find(got.begin(), got.end(), [](auto& x, auto& y) { return x.first >= y.first; }) ==
                    got.end())
        << got.size();
    EXPECT_EQ(got.back(), (std::pair<std::string, uint64_t>("c", 3)));
  }
  // The same damage on the other branch.
  std::string bad = good;
  bad[after_a - 1] = char(0x90);
  EXPECT_FALSE(fst_get(bad, "ax"));
  EXPECT_EQ(fst_get(bad, "by"), 2u);
  AllKeys all;
  EXPECT_EQ(walk(bad, all), (Pairs{{"by", 2}}));
}
