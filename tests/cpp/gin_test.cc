// Trigrams, the GIN and GiST text indexes, the GIN record, and the checker of
// portable Roaring bitmaps.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <unicode/utf8.h>

#include "text_index/gin.h"
#include "text_index/gist.h"
#include "text_index/like.h"
#include "text_index/roaring_bitmap.h"
#include "text_index/trigram.h"

using namespace tolvane;

namespace {

using Trigrams = std::vector<std::string>;
using Docs = std::vector<std::pair<uint64_t, std::string>>;

std::vector<uint64_t> sorted(std::vector<uint64_t> v) {
  std::sort(v.begin(), v.end());
  return v;
}

}  // namespace

// ---- trigrams -------------------------------------------------------------

TEST(Trigram, TextTrigrams) {
  struct Case {
    const char* text;
    Trigrams want;
  };
  const Case cases[] = {
      {"Ab c", {" ab", "ab ", "b c", " c "}},
      {"Cat", {" ca", "cat", "at "}},
      {"ABC", {" ab", "abc", "bc "}},
      {"", {}},
      {"a", {}},
      {"ab", {}},
      {"ß", {}},                   // folds to 'ss': still two characters
      {"ßa", {" ss", "ssa", "sa "}},  // full folding: 'ß' becomes 'ss'
      {"ΟΔΟΣΑ", {" οδ", "οδο", "δοσ", "οσα", "σα "}},
      {"ΟΔΟΣ", {" οδ", "οδο", "δοσ", "οσ "}},  // no final sigma: folding is context-free
      {"Élan", {" él", "éla", "lan", "an "}},
      {"a%_", {" a%", "a%_", "%_ "}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extract_trigrams(c.text), c.want) << c.text;
    // The index's key path agrees with the trigram strings.
    std::vector<uint32_t> keys;
    text_trigram_keys(c.text, keys);
    std::vector<uint32_t> want_keys;
    for (const auto& t : c.want) want_keys.push_back(trigram_key(t));
    EXPECT_EQ(keys, want_keys) << c.text;
  }
  EXPECT_EQ(extract_trigrams("ABC def"), extract_trigrams("abc DEF"));
}

TEST(Trigram, PatternTrigrams) {
  struct Case {
    const char* pattern;
    std::optional<Trigrams> want;  // none: the index cannot answer
  };
  const Case cases[] = {
      {"%Hello%", Trigrams{"hel", "ell", "llo"}},
      {"abc%xyz", Trigrams{"abc", "xyz"}},
      {"ab%xyz", Trigrams{"xyz"}},
      {"_abc%", Trigrams{"_ab", "abc"}},  // '_' is an ordinary character
      {"abc", Trigrams{"abc"}},           // no anchoring spaces
      {"%abc%", Trigrams{"abc"}},
      {"  %abc%\u3000", Trigrams{"abc"}},  // White_Space trimmed at both ends
      {"% abc %", Trigrams{" ab", "abc", "bc "}},  // inner spaces are text
      {"abcd%%bcde", Trigrams{"abc", "bcd", "bcd", "cde"}},
      {"%ΟΔΟΣ%", Trigrams{"οδο", "δοσ"}},
      {"%ß%", std::nullopt},
      {"%aß%", Trigrams{"ass"}},
      {"", std::nullopt},
      {"%", std::nullopt},
      {"%%", std::nullopt},
      {"__", std::nullopt},
      {"   ", std::nullopt},
      {"a%b%c", std::nullopt},
      {"ab%cd", std::nullopt},
      {"ab\xff", std::nullopt},  // not UTF-8
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extract_pattern_trigrams(c.pattern), c.want) << c.pattern;
  }
}

TEST(Trigram, DedupAndKeys) {
  EXPECT_EQ(dedup_trigrams({"abc", "bcd", "abc", "xyz", "bcd"}), (Trigrams{"abc", "bcd", "xyz"}));
  EXPECT_EQ(dedup_trigrams({}), Trigrams{});
  // Published FNV-1a 32-bit test vectors.
  EXPECT_EQ(trigram_key(""), 0x811C9DC5u);
  EXPECT_EQ(trigram_key("a"), 0xE40C292Cu);
  EXPECT_EQ(trigram_key("foobar"), 0xBF9CF968u);
  auto keys = pattern_trigram_keys("abcd%%bcde");
  ASSERT_TRUE(keys);
  EXPECT_EQ(*keys, (std::vector<uint32_t>{trigram_key("abc"), trigram_key("bcd"), trigram_key("cde")}));
}

// The widening argument rests on one fact: folding the lower case of a text
// (final sigma and every other contextual rule applied) gives the folding
// of the text. Checked for every code point, alone and after a letter.
TEST(Trigram, FoldingOfLowerCaseIsFoldingForEveryCodePoint) {
  size_t checked = 0;
  for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    char buf[8] = {'a'};
    int32_t n = 1;
    UBool err = false;
    U8_APPEND(buf, n, 8, c, err);
    ASSERT_FALSE(err);
    for (std::string_view s : {std::string_view(buf + 1, size_t(n - 1)), std::string_view(buf, size_t(n))}) {
      ASSERT_EQ(case_fold(unicode_lower(s)), case_fold(s)) << "U+" << std::hex << c;
      ++checked;
    }
  }
  EXPECT_GT(checked, 2000000u);
}

// ---- GIN ------------------------------------------------------------------

namespace {

Docs fixture() {
  return {
      {10, "Hello world"}, {11, "ab"},          {12, ""},           {13, "xabcx"},     {14, "ABC"},
      {15, "ΟΔΟΣΑ"},       {16, "Straße"},      {17, "Élan vital"}, {18, "a_c abc"},   {19, "hello"},
      {20, "yellow"},      {21, " leading"},    {22, "ß"},          {23, "50% off"},   {24, "abcabc"},
  };
}

}  // namespace

TEST(Gin, BuildSkipsShortTextsAndAnswersByPattern) {
  Docs docs = fixture();
  GINIndex g = GINIndex::build(docs, "s");
  EXPECT_EQ(g.name(), "s");
  // '', 'ab' and 'ß' have no trigram and are not indexed.
  EXPECT_EQ(g.doc_ids(), (std::vector<uint64_t>{10, 13, 14, 15, 16, 17, 18, 19, 20, 21, 23, 24}));
  struct Case {
    const char* pattern;
    std::optional<std::vector<uint64_t>> want;
  };
  const Case cases[] = {
      {"abc", std::vector<uint64_t>{13, 14, 18, 24}},  // not tied to the ends
      {"%ABC%", std::vector<uint64_t>{13, 14, 18, 24}},
      {"%ello%", std::vector<uint64_t>{10, 19, 20}},
      {"hel%wor", std::vector<uint64_t>{10}},
      {"%zzz%", std::vector<uint64_t>{}},  // a trigram no document has
      {"%ΟΔΟΣ%", std::vector<uint64_t>{15}},
      {"%οδος%", std::vector<uint64_t>{15}},
      {"%STRASSE%", std::vector<uint64_t>{16}},  // folding widens: ILIKE rejects it later
      {"%éla%", std::vector<uint64_t>{17}},
      {"%ÉLA%", std::vector<uint64_t>{17}},
      {"%0% o%", std::nullopt},
      {"", std::nullopt},
      {"%", std::nullopt},
      {"ab", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(g.candidates(c.pattern, false), c.want) << c.pattern;
    EXPECT_EQ(g.candidates(c.pattern, true), c.want) << c.pattern;
  }
}

TEST(Gin, IlikeKeepsPositionOrderAndLimit) {
  Docs docs;
  for (uint64_t id : {50, 40, 30, 20, 10}) docs.push_back({id, "abcde " + std::to_string(id)});
  docs.push_back({60, "nothing"});
  GINIndex g = GINIndex::build(docs, "t");
  EXPECT_EQ(g.ilike("%bcd%", 2), (std::vector<uint64_t>{50, 40}));
  EXPECT_EQ(g.ilike("%bcd%"), (std::vector<uint64_t>{50, 40, 30, 20, 10}));
  EXPECT_EQ(g.ilike("%bcd%", 0), std::vector<uint64_t>{});
  EXPECT_EQ(g.candidates("%bcd%", false), (std::vector<uint64_t>{10, 20, 30, 40, 50}));
  EXPECT_EQ(g.ilike("%%"), std::nullopt);
}

TEST(Gin, RepeatedIdsComeOutOnce) {
  // build: a repeated id keeps its first position and gains both texts.
  Docs docs{{7, "first text"}, {3, "other"}, {7, "second"}};
  GINIndex g = GINIndex::build(docs, "f");
  EXPECT_EQ(g.doc_ids(), (std::vector<uint64_t>{7, 3}));
  EXPECT_EQ(g.candidates("%first%", false), std::vector<uint64_t>{7});
  EXPECT_EQ(g.candidates("%second%", false), std::vector<uint64_t>{7});
  // insert_doc appends a new position; answers list the id once, ascending.
  g.insert_doc(3, "first again");
  g.insert_doc(1, "xy");  // too short: not indexed
  EXPECT_EQ(g.doc_ids(), (std::vector<uint64_t>{7, 3, 3}));
  EXPECT_EQ(g.candidates("%first%", false), (std::vector<uint64_t>{3, 7}));
  EXPECT_EQ(g.ilike("%first%"), (std::vector<uint64_t>{7, 3}));
  EXPECT_EQ(g.candidates("%oth%", false), std::vector<uint64_t>{3});
  // An empty build is an empty index that answers nothing found.
  GINIndex e = GINIndex::build(Docs{}, "f");
  EXPECT_TRUE(e.doc_ids().empty());
  EXPECT_EQ(e.candidates("%abc%", false), std::vector<uint64_t>{});
}

// Documents inserted one at a time into an empty index give the index a
// build makes from them: equal bitmaps and equal record bytes. The texts
// repeat trigrams within themselves, bring new keys while the key map grows,
// and the positions cross the 65,536 boundary of a bitmap container.
TEST(Gin, InsertedOneByOneEqualsBuild) {
  std::mt19937_64 rng(0x9157);
  auto text = [&] {
    std::string s;
    for (size_t n = 1 + rng() % 6; n > 0; --n) {
      std::string w;
      for (size_t l = 3 + rng() % 6; l > 0; --l) w += char('a' + rng() % 26);
      s += (rng() % 4 == 0 ? w + w + w : w) + " ";
    }
    return s;
  };
  Docs docs;
  for (uint64_t id = 1; id <= 70'000; ++id) docs.push_back({id * 5 + rng() % 5, text()});
  docs.push_back({1, "ab"});          // no trigram: not indexed
  docs.push_back({2, "zzzzzzzzzz"});  // one trigram, many times
  GINIndex built = GINIndex::build(docs, "f");
  GINIndex grown = GINIndex::build(Docs{}, "f");
  for (const auto& [id, t] : docs) grown.insert_doc(id, t);
  EXPECT_TRUE(grown == built);
  std::string a, b;
  ASSERT_TRUE(grown.write_binary(a).ok());
  ASSERT_TRUE(built.write_binary(b).ok());
  EXPECT_EQ(a, b);
}

// Inserts wait in a buffer that goes into the bitmaps in batches. Checked
// against bitmaps that take each document's keys as it comes (the order in
// which the values of every bitmap arrive decides its container kinds, and
// so the record's bytes): before any merge and between merges, a lookup
// answers as it does once the buffer is merged, and holds every match; at
// the end every bitmap equals its reference, container kinds included,
// and the record is the same whether the buffer was merged or not. The
// base has a run container (a long stretch of one word) and the inserts
// turn arrays into bitsets (common words), cross the 65,536 boundary of a
// container and bring keys the base lacks.
TEST(Gin, BufferedInsertsEqualOneByOneAdds) {
  std::mt19937_64 rng(0xb0ffe7);
  auto random_word = [&](size_t len) {
    std::string w;
    for (; len > 0; --len) w += char('a' + rng() % 26);
    return w;
  };
  std::vector<std::string> common, rare, late;
  for (int i = 0; i < 6; ++i) common.push_back(random_word(4));
  for (int i = 0; i < 3000; ++i) rare.push_back(random_word(5 + rng() % 4));
  for (int i = 0; i < 40; ++i) late.push_back("q" + random_word(6));  // only after the build
  auto text = [&](bool with_late) {
    std::string s;
    for (size_t n = 2 + rng() % 8; n > 0; --n) {
      const auto& pool = rng() % 2 ? common : (with_late && rng() % 5 == 0 ? late : rare);
      s += pool[rng() % pool.size()] + " ";
    }
    return s;
  };
  Docs docs;
  for (uint64_t id = 1; id <= 5000; ++id) docs.push_back({id, "stretch " + std::to_string(id % 10)});
  for (uint64_t id = 5001; id <= 20000; ++id) docs.push_back({id, text(false)});
  GINIndex g = GINIndex::build(docs, "f");

  std::map<uint32_t, RoaringBitmap> want;
  std::vector<uint32_t> keys;
  auto key_set = [&](const std::string& t) {
    text_trigram_keys(t, keys);
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  };
  for (const auto& [id, t] : docs) {
    key_set(t);
    for (uint32_t k : keys) {
      const RoaringBitmap* b = g.bitmap(k);
      ASSERT_NE(b, nullptr);
      want.try_emplace(k, *b);
    }
  }
  std::vector<std::string> patterns = {"%stretch 7%", "%" + late[0] + "%", "%" + late[1] + "%" + common[0] + "%"};
  for (int i = 0; i < 3; ++i) patterns.push_back("%" + common[i] + " %");
  for (int i = 0; i < 4; ++i) patterns.push_back("%" + rare[i] + "%");

  size_t checked_with_buffer = 0;
  for (uint64_t id = 20001; id <= 75000; ++id) {
    docs.push_back({id, text(true)});
    const uint32_t pos = uint32_t(g.doc_ids().size());
    g.insert_doc(id, docs.back().second);
    key_set(docs.back().second);
    for (uint32_t k : keys) want[k].add(pos);
    if (id % 9001 != 0 && id != 20001) continue;
    ASSERT_GT(g.pending_docs(), 0u);
    GINIndex merged = g;
    merged.merge_pending();
    EXPECT_EQ(merged.pending_docs(), 0u);
    EXPECT_TRUE(merged == g);
    // Pieces of buffered documents, which match at least those.
    std::vector<std::string> now = patterns;
    for (size_t back = 1; back <= 3; ++back) {
      const std::string& t = docs[docs.size() - back * 7].second;
      now.push_back("%" + t.substr(t.size() / 3, 7) + "%");
    }
    for (size_t i = 0; i < now.size(); ++i) {
      const std::string& p = now[i];
      auto got = g.candidates(p, false);
      ASSERT_TRUE(got) << p;
      EXPECT_EQ(got, merged.candidates(p, false)) << p;
      EXPECT_EQ(g.ilike(p), merged.ilike(p)) << p;
      std::vector<uint64_t> match;
      for (const auto& [doc_id, t] : docs)
        if (like_matches(t, p)) match.push_back(doc_id);
      EXPECT_TRUE(std::includes(got->begin(), got->end(), match.begin(), match.end())) << p;
      if (i >= patterns.size()) {
        EXPECT_FALSE(match.empty()) << p;
      }
    }
    ++checked_with_buffer;
  }
  EXPECT_EQ(checked_with_buffer, 7u);

  ASSERT_GT(g.pending_docs(), 0u);
  std::string unmerged, merged_bytes;
  ASSERT_TRUE(g.write_binary(unmerged).ok());
  g.merge_pending();
  ASSERT_TRUE(g.write_binary(merged_bytes).ok());
  EXPECT_EQ(unmerged, merged_bytes);
  EXPECT_EQ(g.key_count(), want.size());
  size_t bitsets_made = 0;
  for (const auto& [k, b] : want) {
    const RoaringBitmap* got = g.bitmap(k);
    ASSERT_NE(got, nullptr) << k;
    EXPECT_TRUE(*got == b) << k;
    std::string x, y;
    got->write_portable(x);
    b.write_portable(y);
    EXPECT_EQ(x, y) << k;
    bitsets_made += b.cardinality() > 4096 * 2;
  }
  EXPECT_GT(bitsets_made, 0u);
}

// A full buffer goes into the bitmaps a bounded step at a time over the
// inserts that follow. Across two merge points: no insert adds more than
// one step's entries to the bitmaps (beside its own document's, which stay
// buffered; a batch left when the next buffer fills would go in at once),
// and at
// every insert around the merge points (and every 25th one otherwise) the
// lookups, the saved record and the index once merged agree with a fresh
// build over the same documents.
TEST(Gin, MergeGoesInBoundedSteps) {
  std::mt19937_64 rng(0x57e95);
  std::vector<std::string> words;
  for (int i = 0; i < 300; ++i) {
    std::string w;
    for (size_t len = 4 + rng() % 5; len > 0; --len) w += char('a' + rng() % 26);
    words.push_back(w);
  }
  auto text = [&] {
    std::string s;
    for (size_t n = 3 + rng() % 8; n > 0; --n) s += words[rng() % words.size()] + " ";
    return s;
  };
  // Every key of the documents, and the entries the bitmaps hold.
  std::set<uint32_t> all_keys;
  std::vector<uint32_t> keys;
  Docs docs;
  auto add_doc = [&](uint64_t id) {
    docs.push_back({id, text()});
    text_trigram_keys(docs.back().second, keys);
    all_keys.insert(keys.begin(), keys.end());
  };
  for (uint64_t id = 1; id <= 2000; ++id) add_doc(id);
  GINIndex g = GINIndex::build(docs, "f");
  auto merged_entries = [&] {
    uint64_t n = 0;
    for (uint32_t k : all_keys)
      if (const RoaringBitmap* b = g.bitmap(k)) n += b->cardinality();
    return n;
  };
  const std::vector<std::string> patterns = {"%" + words[0] + "%", "%" + words[1] + " " + words[2] + "%",
                                             "%" + words[3].substr(1) + "%" + words[4].substr(0, 3) + "%",
                                             "%zzq%"};
  auto check = [&](uint64_t id) {
    const GINIndex fresh = GINIndex::build(docs, "f");
    for (const std::string& p : patterns) {
      EXPECT_EQ(g.candidates(p, false), fresh.candidates(p, false)) << p << " after " << id;
      EXPECT_EQ(g.ilike(p), fresh.ilike(p)) << p << " after " << id;
    }
    GINIndex merged = g;
    merged.merge_pending();
    EXPECT_EQ(merged.pending_docs(), 0u);
    EXPECT_TRUE(merged == fresh) << id;
    std::string a, b;
    ASSERT_TRUE(g.write_binary(a).ok());
    ASSERT_TRUE(merged.write_binary(b).ok());
    EXPECT_EQ(a, b) << id;
  };
  uint64_t before = merged_entries();
  size_t merges = 0, steps = 0, checked_mid_merge = 0;
  size_t since_merge = 0;  // inserts since the last merge point
  for (uint64_t id = 2001; merges < 2 || g.merging_docs() > 0; ++id) {
    ASSERT_LT(id, 20000u);
    const bool was_merging = g.merging_docs() > 0;
    add_doc(id);
    g.insert_doc(id, docs.back().second);
    const uint64_t after = merged_entries();
    ASSERT_GE(after, before);
    EXPECT_LE(after - before, GINIndex::kMergeStep + 64) << id;
    steps += after > before;
    before = after;
    if (g.merging_docs() > 0 && !was_merging) {
      ++merges;
      since_merge = 0;
    }
    ++since_merge;
    if (since_merge <= 3 || (was_merging && g.merging_docs() == 0) || id % 25 == 0) {
      check(id);
      checked_mid_merge += g.merging_docs() > 0;
    }
  }
  EXPECT_GT(steps, 2 * GINIndex::kMergeEntries / GINIndex::kMergeStep - 2);
  EXPECT_GT(checked_mid_merge, 10u);
}

// Random texts and patterns over an alphabet rich in case traps: candidates
// (GIN, and GiST with its verify) must hold every id the matcher accepts.
TEST(Gin, CandidatesHoldEveryMatch) {
  std::mt19937_64 rng(0x5eed17);
  const std::vector<std::string> alphabet = {"a", "b", "A", "B", "c", " ", "_", "ß", "ẞ", "Σ", "σ", "ς",
                                             "é", "É", "İ", "i", "K", "k", "ﬁ"};
  auto word = [&](size_t max_len) {
    std::string s;
    for (size_t n = rng() % (max_len + 1); n > 0; --n) s += alphabet[rng() % alphabet.size()];
    return s;
  };
  Docs docs;
  for (uint64_t id = 1; id <= 400; ++id) docs.push_back({id * 3, word(9)});
  GINIndex gin = GINIndex::build(docs, "s");
  GiSTIndex gist = GiSTIndex::build(docs, "s");
  // Later writes: new rows inserted, some rows rewritten (GIN keeps their
  // old positions; GiST replaces them).
  for (uint64_t id = 401; id <= 450; ++id) {
    docs.push_back({id * 3, word(9)});
    gin.insert_doc(docs.back().first, docs.back().second);
    gist.upsert(docs.back().first, docs.back().second);
  }
  for (int k = 0; k < 40; ++k) {
    auto& d = docs[rng() % docs.size()];
    d.second = word(9);
    gin.insert_doc(d.first, d.second);
    gist.upsert(d.first, d.second);
  }
  size_t answered = 0, narrowed = 0;
  for (int r = 0; r < 3000; ++r) {
    std::string pattern;
    if (rng() % 3 == 0) pattern += rng() % 2 ? " " : "%";
    for (int pieces = 1 + int(rng() % 3); pieces > 0; --pieces) {
      // Pieces are mostly cut from a document so that matches exist.
      const std::string& src = docs[rng() % docs.size()].second;
      std::string piece = word(4);
      if (!src.empty() && rng() % 3) {
        size_t a = rng() % src.size(), b = rng() % src.size();
        if (a > b) std::swap(a, b);
        piece = src.substr(a, b - a + 1);
      }
      pattern += piece;
      if (pieces > 1) pattern += "%";
    }
    if (rng() % 3 == 0) pattern += rng() % 2 ? " " : "%";
    for (bool ci : {false, true}) {
      std::vector<uint64_t> want;
      for (const auto& [id, text] : docs)
        if (ci ? ilike_matches(text, pattern) : like_matches(text, pattern)) want.push_back(id);
      want = sorted(want);
      auto g = gin.candidates(pattern, ci);
      auto s = gist.candidates(pattern, ci);
      EXPECT_EQ(bool(g), bool(s)) << pattern;
      if (!g) continue;
      ++answered;
      if (g->size() < docs.size()) ++narrowed;
      EXPECT_TRUE(std::is_sorted(g->begin(), g->end()));
      EXPECT_TRUE(std::includes(g->begin(), g->end(), want.begin(), want.end()))
          << (ci ? "ILIKE '" : "LIKE '") << pattern << "'";
      EXPECT_TRUE(std::includes(s->begin(), s->end(), want.begin(), want.end()))
          << (ci ? "ILIKE '" : "LIKE '") << pattern << "'";
      // The one-walk lookup equals the two steps it combines.
      EXPECT_EQ(*s, gist.verify(*gist.ilike_candidates(pattern), pattern)) << pattern;
    }
  }
  EXPECT_GT(answered, 1000u);
  EXPECT_GT(narrowed, answered / 2);
}

// ---- the GIN record -------------------------------------------------------

namespace {

GINIndex record_fixture() {
  Docs docs = fixture();
  // Enough positions for one bitmap to become a bitset and one to become runs.
  for (uint64_t i = 0; i < 9000; ++i) docs.push_back({1000 + i, "common" + std::to_string(i % 7 ? i : 0)});
  return GINIndex::build(docs, "title.ü");
}

std::string le(uint64_t v, int bytes) {
  std::string s;
  for (int i = 0; i < bytes; ++i) s.push_back(char((v >> (8 * i)) & 0xFF));
  return s;
}

}  // namespace

TEST(GinRecord, RoundTripAndCursor) {
  GINIndex g = record_fixture();
  GINIndex small = GINIndex::build(Docs{{5, "abc"}}, "");
  std::string bytes;
  ASSERT_TRUE(g.write_binary(bytes));
  size_t first = bytes.size();
  ASSERT_TRUE(small.write_binary(bytes));
  bytes += "tail";
  std::string_view cur = bytes;
  auto a = GINIndex::read_binary(cur, 2);
  ASSERT_TRUE(a) << a.error().text;
  EXPECT_EQ(cur.size(), bytes.size() - first);
  EXPECT_EQ(a->first, "title.ü");
  EXPECT_TRUE(a->second == g);
  EXPECT_EQ(a->second.candidates("%common12%", false), g.candidates("%common12%", false));
  auto b = GINIndex::read_binary(cur, 2);
  ASSERT_TRUE(b) << b.error().text;
  EXPECT_TRUE(b->second == small);
  EXPECT_EQ(cur, "tail");
  // Equal indexes write equal bytes.
  std::string again;
  ASSERT_TRUE(a->second.write_binary(again));
  EXPECT_EQ(again, bytes.substr(0, first));
}

TEST(GinRecord, CutAtEveryByte) {
  GINIndex g = GINIndex::build(fixture(), "s");
  std::string bytes;
  ASSERT_TRUE(g.write_binary(bytes));
  for (size_t len = 0; len < bytes.size(); ++len) {
    std::string_view cur(bytes.data(), len);
    auto r = GINIndex::read_binary(cur, 2);
    ASSERT_FALSE(r) << len;
    EXPECT_EQ(r.error().text, "failed to fill whole buffer") << len;
    EXPECT_EQ(cur.size(), len);  // the cursor stays where it was
  }
}

TEST(GinRecord, DamagedHeaders) {
  const std::string head = le(1, 2) + "s";
  struct Case {
    std::string bytes;
    std::string error;
  };
  const Case cases[] = {
      {head + le(1, 4) + le(0, 8) + le(0, 4), "gin.bin version 1 != expected 2"},
      {head + le(2, 4) + le(uint64_t(1) << 40, 8) + std::string(64, '\0'), "failed to fill whole buffer"},
      {head + le(2, 4) + le(~uint64_t(0), 8) + std::string(64, '\0'), "failed to fill whole buffer"},
      {head + le(2, 4) + le(0, 8) + le(0xFFFFFFFF, 4) + std::string(64, '\0'), "failed to fill whole buffer"},
      {head + le(2, 4) + le(0, 8) + le(1, 4) + le(7, 4) + le(0xFFFFFFF0, 4), "failed to fill whole buffer"},
      {le(2, 2) + "\xC3\x28" + le(2, 4) + le(0, 8) + le(0, 4), "invalid utf-8 sequence of 1 bytes from index 0"},
      {le(2, 2) + "a\xE2" + le(2, 4) + le(0, 8) + le(0, 4), "incomplete utf-8 byte sequence from index 1"},
      {head + le(2, 4) + le(0, 8) + le(1, 4) + le(7, 4) + le(4, 4) + "\x01\x02\x03\x04",
       "invalid Roaring bitmap: unknown cookie"},
  };
  for (const auto& c : cases) {
    std::string_view cur = c.bytes;
    auto r = GINIndex::read_binary(cur, 2);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().text, c.error);
  }
  // A valid minimal record reads.
  std::string ok = head + le(2, 4) + le(0, 8) + le(0, 4);
  std::string_view cur = ok;
  EXPECT_TRUE(GINIndex::read_binary(cur, 2));
}

TEST(GinRecord, NameLimit) {
  std::string out = "keep";
  GINIndex at_limit(std::string(65535, 'n'));
  ASSERT_TRUE(at_limit.write_binary(out));
  std::string_view cur = std::string_view(out).substr(4);
  auto r = GINIndex::read_binary(cur, 2);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first.size(), 65535u);
  std::string out2 = "keep";
  GINIndex over(std::string(65536, 'n'));
  EXPECT_FALSE(over.write_binary(out2));
  EXPECT_EQ(out2, "keep");  // nothing appended
}

// ---- Roaring bitmaps ------------------------------------------------------

namespace {

// A container of a hand-made bitmap.
struct Cont {
  uint16_t key;
  uint16_t card_minus_1;
  std::string data;
  bool run = false;
};

std::string arr(std::initializer_list<uint16_t> v) {
  std::string s;
  for (uint16_t x : v) s += le(x, 2);
  return s;
}

// Serializes containers in the portable layout: with the run cookie when a
// container is a run container, otherwise the plain cookie and offsets.
std::string portable(const std::vector<Cont>& cs, bool force_runs = false) {
  bool runs = force_runs || std::any_of(cs.begin(), cs.end(), [](const Cont& c) { return c.run; });
  std::string s;
  if (runs) {
    s += le(12347 | ((cs.size() - 1) << 16), 4);
    std::string flags((cs.size() + 7) / 8, '\0');
    for (size_t i = 0; i < cs.size(); ++i)
      if (cs[i].run) flags[i / 8] = char(flags[i / 8] | (1 << (i % 8)));
    s += flags;
  } else {
    s += le(12346, 4) + le(cs.size(), 4);
  }
  for (const auto& c : cs) s += le(c.key, 2) + le(c.card_minus_1, 2);
  if (!runs || cs.size() >= 4) {
    size_t off = s.size() + 4 * cs.size();
    for (const auto& c : cs) {
      s += le(off, 4);
      off += c.data.size();
    }
  }
  for (const auto& c : cs) s += c.data;
  return s;
}

std::string bitset_with(size_t ones) {
  std::string s(8192, '\0');
  for (size_t i = 0; i < ones; ++i) s[i / 8] = char(s[i / 8] | (1 << (i % 8)));
  return s;
}

}  // namespace

TEST(Roaring, WrittenBitmapsReadBack) {
  std::mt19937_64 rng(99);
  std::vector<std::vector<uint32_t>> sets = {{}, {0}, {0xFFFFFFFF}, {1, 2, 3, 70000, 1u << 31}};
  std::vector<uint32_t> dense, runs, sparse;
  for (uint32_t i = 0; i < 20000; ++i) dense.push_back(i * 2);
  for (uint32_t i = 0; i < 300000; ++i) runs.push_back(i);
  for (int i = 0; i < 5000; ++i) sparse.push_back(uint32_t(rng()));
  std::sort(sparse.begin(), sparse.end());
  sets.push_back(dense);
  sets.push_back(runs);
  sets.push_back(sparse);
  for (const auto& set : sets) {
    RoaringBitmap b;
    b.add_many(set);
    b.optimize();
    std::string bytes;
    b.write_portable(bytes);
    auto n = check_portable_bitmap(bytes);
    ASSERT_TRUE(n) << n.error().text;
    EXPECT_EQ(*n, bytes.size());
    auto r = RoaringBitmap::read_portable(bytes);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_TRUE(*r == b);
    std::vector<uint32_t> want = set;
    want.erase(std::unique(want.begin(), want.end()), want.end());
    EXPECT_EQ(r->to_vector(), want);
  }
}

TEST(Roaring, HandMadeBitmaps) {
  struct Case {
    const char* what;
    std::string bytes;
    const char* error;  // null: valid
  };
  const std::string empty_plain = le(12346, 4) + le(0, 4);
  const Case cases[] = {
      {"empty", empty_plain, nullptr},
      {"one array", portable({{1, 2, arr({1, 5, 9})}}), nullptr},
      {"one run, no offsets", portable({{0, 9, arr({1, 0, 9}), true}}), nullptr},
      {"four containers with a run and offsets",
       portable({{0, 0, arr({4})}, {1, 9, arr({1, 100, 9}), true}, {2, 0, arr({7})}, {3, 0, arr({8})}}), nullptr},
      {"bitset", portable({{0, 4999, bitset_with(5000)}}), nullptr},
      {"adjacent runs", portable({{0, 3, arr({2, 0, 1, 2, 1}), true}}), nullptr},
      {"too short for a cookie", "\x3a\x30", "shorter than its cookie"},
      {"unknown cookie", le(12345, 4) + le(0, 4), "unknown cookie"},
      {"count cut off", le(12346, 4) + "\x01", "container count past the end"},
      {"count beyond the bytes", le(12346, 4) + le(1000, 4) + std::string(16, '\0'), "container headers past the end"},
      {"more containers than keys", le(12346, 4) + le(70000, 4), "more containers than 16-bit keys"},
      {"run flags cut off", le(12347 | (15u << 16), 4) + "\x01", "run flags past the end"},
      {"keys equal", portable({{3, 0, arr({1})}, {3, 0, arr({2})}}), "container keys not strictly ascending"},
      {"keys descending", portable({{4, 0, arr({1})}, {3, 0, arr({2})}}), "container keys not strictly ascending"},
      {"array repeats a value", portable({{0, 2, arr({1, 5, 5})}}), "array values not strictly ascending"},
      {"array descending", portable({{0, 1, arr({9, 5})}}), "array values not strictly ascending"},
      {"array shorter than declared", portable({{0, 3, arr({1, 2, 3})}}), "array values past the end"},
      {"runs overlapping", portable({{0, 13, arr({2, 0, 9, 5, 3}), true}}), "runs out of order or overlapping"},
      {"runs out of order", portable({{0, 3, arr({2, 10, 1, 0, 1}), true}}), "runs out of order or overlapping"},
      {"run past 16 bits", portable({{0, 1, arr({1, 65535, 1}), true}}), "run past 16 bits"},
      {"run cardinality wrong", portable({{0, 5, arr({1, 0, 9}), true}}), "run lengths disagree with the cardinality"},
      {"no runs at all", portable({{0, 0, arr({0}), true}}), "run lengths disagree with the cardinality"},
      {"runs cut off", portable({{0, 9, arr({3, 0, 9}), true}}), "runs past the end"},
      {"bitset popcount wrong", portable({{0, 4999, bitset_with(5001)}}), "bitset popcount disagrees with the cardinality"},
      {"bitset cut off", portable({{0, 4999, bitset_with(5000).substr(0, 8000)}}), "bitset past the end"},
      {"trailing bytes", empty_plain + "x", "bytes left over after the bitmap"},
  };
  for (const auto& c : cases) {
    auto r = RoaringBitmap::read_portable(c.bytes);
    if (!c.error) {
      EXPECT_TRUE(r) << c.what << ": " << r.error().text;
      continue;
    }
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().text, std::string("invalid Roaring bitmap: ") + c.error) << c.what;
  }
  // An offset that disagrees with the layout.
  std::string b = portable({{0, 0, arr({1})}, {1, 0, arr({2})}});
  b[4 + 4 + 8 + 4] ^= 1;  // the second offset
  auto r = RoaringBitmap::read_portable(b);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "invalid Roaring bitmap: container offset disagrees with the layout");
}

// ---- GiST -----------------------------------------------------------------

TEST(Gist, SignatureBits) {
  GiSTIndex g = GiSTIndex::build(Docs{{1, "abc"}, {2, "ab"}}, "p");
  GistSignature want;
  for (const auto& t : extract_trigrams("abc")) {
    uint32_t bit = trigram_key(t) % 96;
    (bit < 64 ? want.lo : want.hi) |= uint64_t(1) << (bit % 64);
  }
  EXPECT_EQ(g.signature(1), want);
  EXPECT_FALSE(g.contains(2));  // fewer than three characters
  EXPECT_EQ(g.size(), 1u);
}

TEST(Gist, CandidatesVerifyAndUpkeep) {
  Docs docs;
  for (uint64_t id = 0; id < 10001; ++id) docs.push_back({id, "xx abc " + std::to_string(id)});
  docs.push_back({20000, "ABC---XYZ"});
  docs.push_back({20001, "xyz abc"});
  GiSTIndex g = GiSTIndex::build(docs, "p");
  auto all = g.ilike_candidates("%abc%");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 10003u);  // no cap
  EXPECT_EQ(g.ilike_candidates("%a%"), std::nullopt);
  // verify keeps list order, folds case, honours inner '%' and piece order.
  std::vector<uint64_t> ids{20001, 20000, 5, 99999};
  EXPECT_EQ(g.verify(ids, "%abc%xyz%"), std::vector<uint64_t>{20000});
  EXPECT_EQ(g.verify(ids, " %ABC% "), (std::vector<uint64_t>{20001, 20000, 5}));
  EXPECT_EQ(g.verify(ids, "%a%"), ids);  // no trigram: nothing can be dropped
  EXPECT_EQ(g.candidates("%abc%xyz%", true), std::vector<uint64_t>{20000});
  // Writes: replaced text, too-short text, removal.
  g.upsert(20000, "nothing");
  g.upsert(20001, "xy");
  g.remove(5);
  EXPECT_EQ(g.candidates("%xyz%", false), std::vector<uint64_t>{});
  EXPECT_FALSE(g.contains(20001));
  std::vector<uint64_t> want;
  for (const auto& [id, text] : docs)
    if (id != 5 && id < 20000 && like_matches(text, "%abc 5%")) want.push_back(id);
  EXPECT_EQ(g.candidates("%abc 5%", false), want);
}

// Long runs of removals, rewrites (some too short to index) and re-inserts
// of removed ids, interleaved, with many slots emptied and texts replaced
// between lookups: after each phase the index answers every lookup exactly
// as one built fresh from the surviving documents, holds exactly them with
// their signatures, and never yields a removed id or a stale text.
TEST(Gist, ChurnMatchesAFreshBuild) {
  std::mt19937_64 rng(0x9157de1);
  // Words whose folding changes their length (ß, ﬁ, İ), so folded texts
  // differ in size from the written ones.
  const std::vector<std::string> words = {"alpha", "Beta",   "gamma", "STRASSE", "straße", "ﬁne",
                                          "İzmir", "delta",  "Omega", "omEGA",   "xyz",    "ab",
                                          "zeta",  "kappa",  "ÉCOLE", "école",   "q",      "lambda"};
  auto text = [&] {
    std::string s;
    for (size_t n = 1 + rng() % 8; n > 0; --n) {
      if (!s.empty()) s += ' ';
      s += words[rng() % words.size()];
    }
    return s;
  };
  const std::vector<std::string> patterns = {"%alpha%",   "%BETA%",      "%strasse%", "%STRASSE%gam%",
                                             "%ﬁne%",     "%fine%",      "%izmir%",   "%omega%omega%",
                                             "%xyz ab%",  "%école%ÉCOLE%", "%lamb%",    "alpha%",
                                             "%ta %ta %", "%zeta kappa%"};
  std::map<uint64_t, std::string> model;
  GiSTIndex g("p");
  constexpr uint64_t kIds = 6000;
  auto write = [&](uint64_t id) {
    // One write in twenty is too short for a trigram and takes the id out.
    std::string t = rng() % 20 == 0 ? std::string("ab") : text();
    g.upsert(id, t);
    if (t.size() < 3)
      model.erase(id);
    else
      model[id] = t;
  };
  auto check = [&](const std::string& phase) {
    SCOPED_TRACE(phase);
    Docs survivors(model.begin(), model.end());
    std::shuffle(survivors.begin(), survivors.end(), rng);
    const GiSTIndex fresh = GiSTIndex::build(survivors, "p");
    ASSERT_EQ(g.size(), model.size());
    for (uint64_t id = 0; id < kIds; ++id) {
      ASSERT_EQ(g.contains(id), model.contains(id)) << id;
      ASSERT_EQ(g.signature(id), fresh.signature(id)) << id;
    }
    std::vector<uint64_t> asked;
    for (uint64_t id = 0; id < kIds; id += 7) asked.push_back(id);
    std::shuffle(asked.begin(), asked.end(), rng);
    for (const std::string& p : patterns) {
      SCOPED_TRACE(p);
      EXPECT_EQ(g.ilike_candidates(p), fresh.ilike_candidates(p));
      EXPECT_EQ(g.verify(asked, p), fresh.verify(asked, p));
      const auto got = g.candidates(p, true);
      ASSERT_TRUE(got);
      EXPECT_EQ(got, fresh.candidates(p, true));
      // The prefilter keeps every match and no id the model lacks.
      std::vector<uint64_t> want;
      for (const auto& [id, t] : model)
        if (ilike_matches(t, p)) want.push_back(id);
      EXPECT_TRUE(std::includes(got->begin(), got->end(), want.begin(), want.end()));
      for (uint64_t id : *got) EXPECT_TRUE(model.contains(id)) << id;
    }
  };

  for (uint64_t id = 0; id < kIds; ++id) write(id);
  check("loaded");
  // Rewrites only: the replaced texts outgrow the live ones many times over.
  for (int k = 0; k < 40000; ++k) write(rng() % kIds);
  check("rewritten");
  // Removals of most documents, then re-inserts of removed ids.
  std::vector<uint64_t> order;
  for (const auto& [id, _] : model) order.push_back(id);
  std::shuffle(order.begin(), order.end(), rng);
  for (size_t i = 0; i < order.size() * 9 / 10; ++i) {
    g.remove(order[i]);
    g.remove(order[i]);  // a second removal is a no-op
    model.erase(order[i]);
  }
  check("mostly removed");
  for (size_t i = 0; i < order.size() / 2; ++i) write(order[i]);
  check("re-inserted");
  // Everything at once.
  for (int k = 0; k < 60000; ++k) {
    const uint64_t id = rng() % kIds;
    if (rng() % 3 == 0) {
      g.remove(id);
      model.erase(id);
    } else {
      write(id);
    }
  }
  check("mixed");
  for (uint64_t id = 0; id < kIds; ++id) g.remove(id);
  model.clear();
  check("emptied");
  for (uint64_t id = 0; id < 100; ++id) write(id);
  check("refilled");
}
