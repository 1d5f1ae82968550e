// The search index: the Levenshtein matcher against a brute-force edit
// distance, the build's bitmaps and counts, the SEARCH filter against a
// brute-force oracle, the ranking cascade, and the saved record with its
// errors and its bitmap and string fields.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bm25/tokenizer.h"
#include "search/disk.h"
#include "search/fst.h"
#include "search/index.h"
#include "search/levenshtein.h"
#include "text_index/roaring_bitmap.h"
#include "util/utf8.h"

using namespace tolvane;

namespace {

// ---- oracles and fixtures -------------------------------------------------

std::u32string scalars(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8_seq_len(s, i);
    if (n == 0) {  // stands for an ill-formed byte
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
    char32_t c = n == 1 ? p[0] : p[0] & (0xFF >> (n + 1));
    for (size_t j = 1; j < n; ++j) c = (c << 6) | (p[j] & 0x3F);
    out.push_back(c);
    i += n;
  }
  return out;
}

// Edit distance in scalar values: insert, delete, substitute cost 1.
size_t edit_distance(std::string_view a, std::string_view b) {
  const std::u32string x = scalars(a), y = scalars(b);
  std::vector<size_t> row(y.size() + 1);
  for (size_t j = 0; j <= y.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= x.size(); ++i) {
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= y.size(); ++j) {
      const size_t up = row[j];
      row[j] = std::min({up + 1, row[j - 1] + 1, diag + (x[i - 1] != y[j - 1] ? 1 : 0)});
      diag = up;
    }
  }
  return row[y.size()];
}

// Texts per document, one per field, owning the bytes the index reads.
struct Corpus {
  std::vector<std::string> fields;
  std::vector<std::vector<std::string>> texts;
  std::vector<uint64_t> ids;

  SearchIndex build() const {
    std::vector<SearchIndex::Doc> docs;
    for (size_t d = 0; d < texts.size(); ++d) {
      SearchIndex::Doc doc;
      for (const auto& t : texts[d]) doc.texts.push_back(t);
      doc.id = ids.empty() ? 100 + d : ids[d];
      docs.push_back(std::move(doc));
    }
    return SearchIndex::build(fields, docs);
  }
};

// The documents of every term, worked out from the tokenizer directly.
std::map<std::string, std::set<uint32_t>> term_docs(const Corpus& c) {
  std::map<std::string, std::set<uint32_t>> out;
  for (uint32_t d = 0; d < c.texts.size(); ++d)
    for (const auto& text : c.texts[d])
      for (const auto& t : tokenize(text)) out[t].insert(d);
  return out;
}

std::vector<uint32_t> as_vector(const std::set<uint32_t>& s) { return {s.begin(), s.end()}; }

// Random words over a few one- to three-byte letters.
std::string random_word(std::mt19937_64& rng, size_t min_chars, size_t max_chars) {
  static const char* const kLetters[] = {"a", "b", "c", "d", "é", "ß", "σ", "中"};
  std::string w;
  const size_t n = min_chars + rng() % (max_chars - min_chars + 1);
  for (size_t i = 0; i < n; ++i) w += kLetters[rng() % 8];
  return w;
}

// A word one or two random edits away from `w` (character-wise).
std::string mutate_word(std::mt19937_64& rng, const std::string& w) {
  std::u32string s = scalars(w);
  const char32_t pool[] = {U'a', U'b', U'e', U'é', U'σ', U'中'};
  const int edits = 1 + int(rng() % 2);
  for (int e = 0; e < edits; ++e) {
    const size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (rng() % 3) {
      case 0: s.insert(s.begin() + ptrdiff_t(at), pool[rng() % 6]); break;
      case 1:
        if (at < s.size()) s.erase(s.begin() + ptrdiff_t(at));
        break;
      default:
        if (at < s.size()) s[at] = pool[rng() % 6];
    }
  }
  std::string out;
  for (char32_t c : s) {
    if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
      out += char(0xC0 | (c >> 6));
      out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += char(0xE0 | (c >> 12));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    } else {
      out += char(0xF0 | (c >> 18));
      out += char(0x80 | ((c >> 12) & 0x3F));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// One to three of `words`, each mutated by mutate_word half the time.
std::string random_query(std::mt19937_64& rng, const std::vector<std::string>& words) {
  std::string q;
  const int n = 1 + int(rng() % 3);
  for (int w = 0; w < n; ++w) {
    std::string word = words[rng() % words.size()];
    if (rng() % 2) word = mutate_word(rng, word);
    q += (w ? " " : "") + word;
  }
  return q;
}

Corpus random_corpus(std::mt19937_64& rng, size_t docs, size_t fields) {
  Corpus c;
  for (size_t f = 0; f < fields; ++f) c.fields.push_back("f" + std::to_string(f));
  std::vector<std::string> vocab;
  for (int i = 0; i < 60; ++i) vocab.push_back(random_word(rng, 1, 6));
  for (size_t d = 0; d < docs; ++d) {
    std::vector<std::string> texts;
    for (size_t f = 0; f < fields; ++f) {
      std::string t;
      const size_t words = rng() % 12;
      for (size_t w = 0; w < words; ++w) t += vocab[rng() % vocab.size()] + (rng() % 5 ? " " : ", ");
      texts.push_back(t);
    }
    c.texts.push_back(texts);
  }
  return c;
}

// The SEARCH answer worked out by brute force over the term set.
std::vector<uint32_t> oracle_search(const std::map<std::string, std::set<uint32_t>>& terms,
                                    std::string_view query) {
  std::optional<std::set<uint32_t>> acc;
  for (const auto& token : deduplicate_tokens(query)) {
    std::set<uint32_t> docs;
    if (auto it = terms.find(token); it != terms.end()) docs = it->second;
    if (docs.empty()) {
      const size_t k = token.size() < 5 ? 0 : token.size() < 9 ? 1 : 2;
      if (k > 0)
        for (const auto& [t, ds] : terms)
          if (edit_distance(t, token) <= k) docs.insert(ds.begin(), ds.end());
      if (docs.empty()) return {};
    }
    if (!acc) {
      acc = docs;
    } else {
      std::set<uint32_t> both;
      std::set_intersection(acc->begin(), acc->end(), docs.begin(), docs.end(), std::inserter(both, both.end()));
      acc = both;
    }
  }
  return acc ? as_vector(*acc) : std::vector<uint32_t>{};
}

std::string le(uint64_t v, size_t bytes) {
  std::string s;
  for (size_t i = 0; i < bytes; ++i) s += char((v >> (8 * i)) & 0xFF);
  return s;
}

std::string record_of(const SearchIndex& ix) {
  std::string out;
  EXPECT_TRUE(ix.write_binary(out).ok());
  return out;
}

Corpus fox_corpus() { return Corpus{{"title", "body"}, {{"Quick brown fox", "The lazy dog"}}, {}}; }

}  // namespace

// ---- Levenshtein matcher --------------------------------------------------

// The walk of a dictionary with the matcher yields exactly the keys within k
// edits, for keys of one- to four-byte characters and keys that are not
// UTF-8 at all.
TEST(SearchLevenshtein, WalkEqualsBruteForce) {
  std::mt19937_64 rng(11);
  std::set<std::string> keys;
  for (int i = 0; i < 400; ++i) keys.insert(random_word(rng, 0, 6));
  for (const char* odd : {"ab\xC3", "a\xED\xA0\x80", "\xC0\x80" "ab", "abc\xF4\x90\x80\x80", "ab\xF0\x9F\x98\x80",
                          "\xF0\x9F\x98\x80" "bc", "a\xE0\xA0\x80", "a\xE0\x9F\xBF", "\xF0\x8F\xBF\xBF" "a"})
    keys.insert(odd);
  FstBuilder b;
  for (const auto& k : keys) ASSERT_TRUE(b.insert(k, k.size()).ok());
  const std::string image = b.finish();

  std::vector<std::string> words = {"", "a", "abc", "中中", "ab😀", "abcd", "éßσ"};
  for (int i = 0; i < 60; ++i) words.push_back(random_word(rng, 0, 7));
  for (int i = 0; i < 60; ++i) words.push_back(mutate_word(rng, *std::next(keys.begin(), long(rng() % keys.size()))));
  for (const auto& w : words) {
    for (uint32_t k = 1; k <= LevenshteinMatcher::kMaxEdits; ++k) {
      auto m = LevenshteinMatcher::make(w, k);
      ASSERT_TRUE(m.has_value()) << w;
      std::vector<std::string> got;
      fst_walk(image, *m, [&](std::string_view key, uint64_t) { got.emplace_back(key); });
      std::vector<std::string> want;
      for (const auto& key : keys)
        if (is_valid_utf8(key) && edit_distance(key, w) <= k) want.push_back(key);
      EXPECT_EQ(got, want) << "word '" << w << "' k=" << k;
    }
  }
}

TEST(SearchLevenshtein, RefusesWhatItCannotMatch) {
  struct Case {
    std::string word;
    uint32_t k;
    bool made;
  };
  const Case cases[] = {
      {"abc", 0, false},
      {"abc", 1, true},
      {"abc", 2, true},
      {"abc", 3, false},
      {std::string(64, 'a'), 2, true},
      {std::string(65, 'a'), 1, false},
      // 64 characters of two bytes: counted in characters, not bytes.
      {[] {
         std::string s;
         for (int i = 0; i < 64; ++i) s += "é";
         return s;
       }(),
       2, true},
      {"ab\xC3", 1, false},
      {"a\xED\xA0\x80", 1, false},
  };
  for (const auto& c : cases) EXPECT_EQ(LevenshteinMatcher::make(c.word, c.k).has_value(), c.made) << c.word;
}

// Transpositions cost two, counted per character.
TEST(SearchLevenshtein, DistancesOfSpecialPairs) {
  struct Case {
    const char* word;
    const char* key;
    uint32_t k;
    bool match;
  };
  const Case cases[] = {
      {"quick", "quikc", 1, false}, {"quick", "quikc", 2, true}, {"brown", "browm", 1, true},
      {"café", "cafe", 1, true},    {"café", "cafë", 1, true},   {"中文", "中", 1, true},
      {"中文", "", 1, false},       {"ab", "ba", 1, false},      {"σσσ", "σσσσσ", 2, true},
  };
  for (const auto& c : cases) {
    auto m = LevenshteinMatcher::make(c.word, c.k);
    ASSERT_TRUE(m.has_value());
    uint32_t s = m->start();
    for (char ch : std::string_view(c.key)) s = m->accept(s, uint8_t(ch));
    EXPECT_EQ(m->is_match(s), c.match) << c.word << " / " << c.key;
  }
}

// ---- build ----------------------------------------------------------------

TEST(SearchIndexBuild, PositionsBlocksFieldsAndCounts) {
  const SearchIndex ix = fox_corpus().build();
  ASSERT_EQ(ix.num_docs(), 1u);
  EXPECT_EQ(std::vector<uint16_t>(ix.token_counts(0).begin(), ix.token_counts(0).end()),
            (std::vector<uint16_t>{3, 3}));
  for (const char* t : {"quick", "brown", "fox"}) {
    EXPECT_NE(ix.field_bitmap(t, 0), nullptr) << t;
    EXPECT_EQ(ix.field_bitmap(t, 1), nullptr) << t;
  }
  for (const char* t : {"the", "lazy", "dog"}) {
    EXPECT_NE(ix.field_bitmap(t, 1), nullptr) << t;
    EXPECT_EQ(ix.field_bitmap(t, 0), nullptr) << t;
  }
  for (const char* t : {"quick", "brown", "fox", "the", "lazy", "dog"}) {
    const TermEntries* e = ix.term_entries(t);
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(e->blocks.size(), 1u) << t;
    EXPECT_EQ(e->blocks[0].first, 0u);
  }
  EXPECT_EQ(ix.field_entry_count(), 6u);
  EXPECT_EQ(ix.block_entry_count(), 6u);
  EXPECT_EQ(ix.index_of(100), std::optional<uint32_t>(0));
  EXPECT_EQ(ix.index_of(7), std::nullopt);
}

TEST(SearchIndexBuild, BlocksAndCountsSaturate) {
  // Position 8 starts block 1; "zzz" sits at position 600000, far past the
  // last block; the first field holds 70000 tokens.
  std::string filler;
  for (int i = 0; i < 70000; ++i) filler += "abc ";
  std::string long_body;
  for (int i = 0; i < 600000 - 70000; ++i) long_body += "def ";
  long_body += "zzz";
  Corpus c{{"a", "b"}, {{"w1 one two three four five six seven eight nine", ""}, {filler, long_body}}, {}};
  const SearchIndex ix = c.build();
  EXPECT_NE(ix.block_bitmap("nine", 1), nullptr);  // position 8: "w1" is too short to be a token
  EXPECT_EQ(ix.block_bitmap("eight", 1), nullptr);
  EXPECT_NE(ix.block_bitmap("eight", 0), nullptr);
  const RoaringBitmap* last = ix.block_bitmap("zzz", kMaxBlock);
  ASSERT_NE(last, nullptr);
  EXPECT_TRUE(last->contains(1));
  EXPECT_EQ(ix.term_entries("zzz")->blocks.size(), 1u);
  EXPECT_EQ(ix.token_counts(1)[0], kMaxTokenCount);
  EXPECT_EQ(ix.token_counts(1)[1], kMaxTokenCount);
}

TEST(SearchIndexBuild, EmptyDocumentsAndRepeats) {
  // A member without texts keeps its document index; a repeated word is
  // listed once per bitmap but counted per occurrence, in several blocks.
  std::string repeated = "echo";
  for (int i = 0; i < 9; ++i) repeated += " echo";
  Corpus c{{"title", "body"}, {{}, {"", repeated}, {"!!", "ab"}}, {7, 8, 7}};
  const SearchIndex ix = c.build();
  ASSERT_EQ(ix.num_docs(), 3u);
  EXPECT_EQ(ix.doc_ids(), (std::vector<uint64_t>{7, 8, 7}));
  EXPECT_EQ(ix.index_of(7), std::optional<uint32_t>(2));  // a repeated id keeps its last position
  for (uint32_t d : {0u, 2u}) {
    auto counts = ix.token_counts(d);
    EXPECT_EQ(std::vector<uint16_t>(counts.begin(), counts.end()), (std::vector<uint16_t>{0, 0}));
  }
  EXPECT_EQ(ix.token_counts(1)[1], 10u);
  EXPECT_EQ(ix.terms().size(), 1u);
  EXPECT_EQ(ix.get_bitmap("echo")->to_vector(), std::vector<uint32_t>{1});
  EXPECT_EQ(ix.field_bitmap("echo", 1)->to_vector(), std::vector<uint32_t>{1});
  EXPECT_NE(ix.block_bitmap("echo", 0), nullptr);
  EXPECT_NE(ix.block_bitmap("echo", 1), nullptr);
  EXPECT_TRUE(ix.token_counts(3).empty());
}

TEST(SearchIndexBuild, PostingsLaidOutInTermOrder) {
  Corpus c{{"t"}, {{"abd abcd"}, {"abc abd"}}, {}};
  const SearchIndex ix = c.build();
  const std::string& p = ix.postings();
  uint64_t at = 0;
  for (const char* t : {"abc", "abcd", "abd"}) {
    EXPECT_EQ(fst_get(ix.dictionary(), t), std::optional<uint64_t>(at)) << t;
    ASSERT_LE(at + 4, p.size());
    const uint32_t n = uint32_t(uint8_t(p[at])) | uint32_t(uint8_t(p[at + 1])) << 8 |
                       uint32_t(uint8_t(p[at + 2])) << 16 | uint32_t(uint8_t(p[at + 3])) << 24;
    auto b = RoaringBitmap::read_portable(std::string_view(p).substr(at + 4, n));
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(*b, *ix.get_bitmap(t));
    at += 4 + n;
  }
  EXPECT_EQ(at, p.size());
}

TEST(SearchIndexBuild, NoDocuments) {
  Corpus c{{"title", "body"}, {}, {}};
  const SearchIndex ix = c.build();
  EXPECT_EQ(ix.num_docs(), 0u);
  EXPECT_TRUE(ix.postings().empty());
  EXPECT_TRUE(ix.terms().empty());
  EXPECT_EQ(ix.dictionary(), FstBuilder().finish());
  EXPECT_EQ(ix.dictionary().size(), 39u);
}

// Every term's field bitmaps and block bitmaps each add up to its postings,
// which hold exactly the documents whose texts contain it.
TEST(SearchIndexBuild, BitmapsAgreeWithTheTokenizer) {
  std::mt19937_64 rng(5);
  const Corpus c = random_corpus(rng, 150, 3);
  const SearchIndex ix = c.build();
  const auto want = term_docs(c);
  EXPECT_EQ(ix.terms().size(), want.size());
  for (const auto& [t, docs] : want) {
    auto b = ix.get_bitmap(t);
    ASSERT_TRUE(b.has_value()) << t;
    EXPECT_EQ(b->to_vector(), as_vector(docs)) << t;
    const TermEntries* e = ix.term_entries(t);
    ASSERT_NE(e, nullptr);
    RoaringBitmap by_field, by_block;
    for (const auto& [f, bm] : e->fields) {
      EXPECT_LT(f, 3u);
      EXPECT_FALSE(bm.empty());
      by_field.union_with(bm);
    }
    for (const auto& [blk, bm] : e->blocks) {
      EXPECT_FALSE(bm.empty());
      by_block.union_with(bm);
    }
    EXPECT_EQ(by_field, *b) << t;
    EXPECT_EQ(by_block, *b) << t;
  }
}

TEST(SearchIndexBuild, FieldLimits) {
  std::vector<std::string> many;
  for (int i = 0; i < 300; ++i) many.push_back("f" + std::to_string(i));
  struct Case {
    std::vector<std::string> fields;
    const char* error;  // null: accepted
  };
  const Case cases[] = {
      {{}, nullptr},
      {{many.begin(), many.begin() + 256}, nullptr},
      {{many.begin(), many.begin() + 257}, "search index supports at most 256 fields"},
      {{"a", std::string(65535, 'n')}, nullptr},
      {{"a", std::string(65536, 'n')}, "search index field name longer than 65535 bytes"},
  };
  for (const auto& c : cases) {
    Status st = check_search_fields(c.fields);
    if (c.error)
      EXPECT_EQ(st.ok() ? "" : st.error().text, c.error);
    else
      EXPECT_TRUE(st.ok()) << st.error().text;
  }
  // A build over more fields covers the first 256: no field index wraps, so
  // a word of field 256 is not filed under field 0.
  std::vector<std::string> texts(300);
  texts[256] = "wrapped";
  texts[255] = "last";
  Corpus c{many, {texts}, {}};
  const SearchIndex ix = c.build();
  EXPECT_EQ(ix.fields().size(), kMaxFields);
  EXPECT_EQ(ix.token_counts(0).size(), kMaxFields);
  EXPECT_EQ(ix.get_bitmap("wrapped"), std::nullopt);
  EXPECT_NE(ix.field_bitmap("last", 255), nullptr);
}

// ---- upkeep ----------------------------------------------------------------

// Random adds and removals against builds over the documents held: after
// each, every term's documents, field and block entries (by node, leaving
// out the indexes taken out), the typo-tolerant lookups, SEARCH and every
// score equal the build's; after a renumber in the order of the documents
// held, the index is the build, record bytes included. Enough removals to
// purge the indexes taken out on the way.
TEST(RoaringBitmapAddToEach, EqualsOneAddPerBitmap) {
  // Bitmaps of each container kind (empty, an array, a dense bitset, runs
  // after optimize, several containers), each given values inside, at the
  // end of and past its last container, some bitmaps listed twice: the
  // result equals plain adds.
  auto make = [](std::vector<uint32_t> values, bool optimize) {
    RoaringBitmap b;
    b.add_many(values);
    if (optimize) b.optimize();
    return b;
  };
  std::vector<uint32_t> dense, run, spread;
  for (uint32_t v = 0; v < 60000; v += 3) dense.push_back(v);
  for (uint32_t v = 100; v < 9000; ++v) run.push_back(v);
  for (uint32_t v = 0; v < 5; ++v) spread.push_back(v * 70000 + 11);
  const std::vector<RoaringBitmap> start = {make({}, false),          make({5, 9, 40}, false),
                                            make(dense, false),       make(run, true),
                                            make(spread, false),      make({65535}, true)};
  for (uint32_t v : {0u, 7u, 9u, 8999u, 9000u, 60001u, 65536u, 280011u, 4000000000u}) {
    std::vector<RoaringBitmap> each = start, plain = start;
    std::vector<RoaringBitmap*> maps;
    for (size_t i = 0; i < each.size(); ++i) maps.push_back(&each[i]);
    maps.push_back(&each[1]);
    maps.push_back(&each[3]);
    RoaringBitmap::add_to_each(maps, v);
    for (RoaringBitmap& b : plain) b.add(v);
    for (size_t i = 0; i < each.size(); ++i) {
      EXPECT_EQ(each[i].to_vector(), plain[i].to_vector()) << v << " " << i;
    }
  }
}

TEST(SearchIndexUpkeep, AddsAndRemovalsEqualABuild) {
  std::mt19937_64 rng(5);
  const Corpus pool = random_corpus(rng, 80, 3);
  size_t purges = 0;
  // Held documents in the order a build takes them: (node id, texts).
  std::vector<std::pair<uint64_t, size_t>> held;
  SearchIndex ix = Corpus{pool.fields, {}, {}}.build();
  auto views = [&](size_t t) {
    std::vector<std::string_view> v(pool.texts[t].begin(), pool.texts[t].end());
    return v;
  };
  auto built = [&] {
    Corpus c{pool.fields, {}, {}};
    for (const auto& [id, t] : held) {
      c.texts.push_back(pool.texts[t]);
      c.ids.push_back(id);
    }
    return c.build();
  };
  // Per node: its token counts and, per term, the fields and blocks holding it.
  using ByNode = std::map<std::pair<std::string, uint64_t>, std::pair<std::set<int>, std::set<int>>>;
  auto by_node = [](const SearchIndex& x) {
    ByNode out;
    for (const auto& [t, e] : x.terms()) {
      for (const auto& [f, b] : e.fields)
        for (uint32_t d : b.to_vector())
          if (!x.removed().contains(d)) out[{t, x.doc_ids().at(d)}].first.insert(f);
      for (const auto& [k, b] : e.blocks)
        for (uint32_t d : b.to_vector())
          if (!x.removed().contains(d)) out[{t, x.doc_ids().at(d)}].second.insert(k);
    }
    return out;
  };
  const std::vector<std::string> queries = {"abc", "ab cd", "中中中", "éééé", "bbb σσσ", "dddd"};
  for (int step = 0; step < 3000; ++step) {
    const uint64_t id = 1 + rng() % 40;
    auto at = std::find_if(held.begin(), held.end(), [&](const auto& h) { return h.first == id; });
    if (at != held.end()) {
      const size_t before = ix.removed().cardinality();
      ASSERT_TRUE(ix.remove(id));
      if (ix.removed().cardinality() < before) ++purges;
      held.erase(at);
    }
    if (rng() % 3 != 0) {
      const size_t t = rng() % pool.texts.size();
      ix.add(id, views(t));
      held.push_back({id, t});
    } else {
      EXPECT_FALSE(ix.remove(id));
    }
    if (step % 10 != 0) continue;
    const SearchIndex fresh = built();
    ASSERT_EQ(ix.num_docs(), fresh.num_docs());
    ASSERT_EQ(by_node(ix), by_node(fresh)) << step;
    for (const auto& [hid, t] : held) {
      const uint32_t d = *ix.index_of(hid), fd = *fresh.index_of(hid);
      auto a = ix.token_counts(d), b = fresh.token_counts(fd);
      EXPECT_TRUE(std::equal(a.begin(), a.end(), b.begin(), b.end()));
      for (const auto& q : queries) EXPECT_EQ(ix.score(q, d), fresh.score(q, fd)) << q;
    }
    for (const auto& q : queries) {
      std::set<uint64_t> got, want;
      for (uint32_t d : ix.search(q).to_vector()) got.insert(ix.doc_ids()[d]);
      for (uint32_t d : fresh.search(q).to_vector()) want.insert(fresh.doc_ids()[d]);
      EXPECT_EQ(got, want) << q;
      for (uint32_t k = 1; k <= 2; ++k) EXPECT_EQ(ix.search_fuzzy_with_terms(q, k).terms, fresh.search_fuzzy_with_terms(q, k).terms);
    }
  }
  EXPECT_GE(purges, 1u);
  EXPECT_TRUE(ix.changed());
  std::vector<uint32_t> order;
  for (const auto& [id, t] : held) order.push_back(*ix.index_of(id));
  ix.renumber(order);
  const SearchIndex fresh = built();
  EXPECT_FALSE(ix.changed());
  EXPECT_TRUE(ix == fresh);
  EXPECT_EQ(ix.field_entry_count(), fresh.field_entry_count());
  EXPECT_EQ(ix.block_entry_count(), fresh.block_entry_count());
  EXPECT_EQ(record_of(ix), record_of(fresh));
  EXPECT_EQ(ix.dictionary(), fresh.dictionary());
}

// Taking documents out one by one, or replacing them, purges the bitmaps
// only once the indexes taken out are half of all (and kMinPurge at least):
// the indexes a purge walks, summed over every purge, stay within a small
// multiple of the writes.
TEST(SearchIndexUpkeep, PurgesAreAmortised) {
  constexpr uint32_t n = 6 * kMinPurge;
  std::vector<std::string> texts;
  for (uint32_t i = 0; i < n; ++i) texts.push_back("w" + std::to_string(i % 97) + " v" + std::to_string(i % 13));
  std::vector<SearchIndex::Doc> docs;
  for (uint32_t i = 0; i < n; ++i) docs.push_back({{texts[i]}, i});
  struct Case {
    const char* name;
    bool replace;  // each id taken out is indexed again with the same text
  };
  for (const Case& c : {Case{"remove", false}, Case{"replace", true}}) {
    SCOPED_TRACE(c.name);
    SearchIndex ix = SearchIndex::build({"body"}, docs);
    size_t purges = 0, walked = 0, writes = 0;
    for (int round = 0; round < (c.replace ? 3 : 1); ++round) {
      for (uint32_t i = 0; i < n; ++i) {
        const size_t indexes = ix.doc_ids().size();
        const uint64_t taken_out = ix.removed().cardinality();
        ASSERT_TRUE(ix.remove(i));
        ++writes;
        if (ix.removed().cardinality() <= taken_out) {
          // A purge: the indexes taken out were more than half of them.
          ++purges;
          walked += indexes;
          EXPECT_GE(taken_out + 1, kMinPurge);
          EXPECT_GT(2 * (taken_out + 1), indexes);
          EXPECT_EQ(ix.doc_ids().size(), indexes - taken_out - 1);
        }
        if (c.replace) ix.add(i, std::vector<std::string_view>{texts[i]});
      }
    }
    EXPECT_GE(purges, 1u);
    EXPECT_LE(walked, 4 * writes);
    EXPECT_EQ(ix.num_docs(), c.replace ? n : 0);
  }
}

// An index with documents taken out writes the record of a build over the
// documents it holds, numbered densely in document-index order; its lookups
// leave the documents taken out, and the terms only they held, out.
TEST(SearchIndexUpkeep, DocumentsTakenOut) {
  SearchIndex ix = Corpus{{"t"}, {{"alpha"}, {"beta alphx"}, {"gamma"}}, {1, 2, 3}}.build();
  ASSERT_TRUE(ix.remove(2));
  EXPECT_FALSE(ix.remove(2));
  EXPECT_EQ(ix.num_docs(), 2u);
  EXPECT_EQ(ix.documents(), (std::vector<uint32_t>{0, 2}));
  EXPECT_EQ(ix.get_bitmap("beta"), std::nullopt);
  EXPECT_TRUE(ix.search("beta").empty());
  EXPECT_EQ(ix.search_fuzzy_with_terms("alpha", 1).terms, std::vector<std::string>{"alpha"});
  EXPECT_EQ(record_of(ix), record_of(Corpus{{"t"}, {{"alpha"}, {"gamma"}}, {1, 3}}.build()));
  // A new document takes the next index; the record is still dense.
  const std::vector<std::string_view> delta = {"delta"};
  EXPECT_EQ(ix.add(4, delta), 3u);
  EXPECT_EQ(record_of(ix), record_of(Corpus{{"t"}, {{"alpha"}, {"gamma"}, {"delta"}}, {1, 3, 4}}.build()));
}

// Whether a node id was given to two held documents: while it was not, every
// held document is its id's own (index_of gives it back).
TEST(SearchIndexUpkeep, RepeatedIds) {
  auto own = [](const SearchIndex& ix) {
    for (uint32_t d : ix.documents())
      if (ix.index_of(ix.doc_ids()[d]) != d) return false;
    return true;
  };
  SearchIndex ix = Corpus{{"t"}, {{"alpha"}, {"beta"}, {"gamma"}}, {1, 2, 3}}.build();
  EXPECT_FALSE(ix.ids_repeat());
  // Re-indexed after its removal, as writes do: still its own.
  ASSERT_TRUE(ix.remove(2));
  const std::vector<std::string_view> delta = {"delta"};
  ix.add(2, delta);
  EXPECT_FALSE(ix.ids_repeat());
  EXPECT_TRUE(own(ix));
  // Indexed again while held: the earlier document is no longer its own.
  ix.add(3, delta);
  EXPECT_TRUE(ix.ids_repeat());
  EXPECT_FALSE(own(ix));
  std::string record;
  ASSERT_TRUE(ix.write_binary(record).ok());
  std::string_view in = record;
  auto read = SearchIndex::read_binary(in);
  ASSERT_TRUE(read.ok());
  EXPECT_TRUE(read->ids_repeat());
  // Renumbered once the later one is taken out: every id once again.
  ASSERT_TRUE(ix.remove(3));
  ix.renumber({});
  EXPECT_FALSE(ix.ids_repeat());
  EXPECT_TRUE(own(ix));
  const Corpus twice{{"t"}, {{"alpha"}, {"beta"}}, {7, 7}};
  EXPECT_TRUE(twice.build().ids_repeat());
}

// Many new terms, added one document at a time: the typo-tolerant lookups
// equal a build's before, between and after the term dictionary is laid out
// again, with recent terms on both sides of settled ones.
TEST(SearchIndexUpkeep, TypoLookupsWhileNewTermsPileUp) {
  Corpus c{{"t"}, {}, {}};
  SearchIndex ix = c.build();
  const std::vector<std::string> queries = {"wabc", "wzzb", "wqqqq", "wbaa", "waa", "common"};
  for (uint64_t i = 0; i < 3000; ++i) {
    std::string word = "w";
    for (uint64_t k = i; word.size() < 4; k /= 26) word.push_back(char('a' + k % 26));
    c.texts.push_back({word + " common"});
    c.ids.push_back(i + 1);
    const std::vector<std::string_view> texts = {c.texts.back()[0]};
    ix.add(i + 1, texts);
    if (i % 250 != 249) continue;
    const SearchIndex fresh = c.build();
    for (const auto& q : queries) {
      for (uint32_t k = 1; k <= 2; ++k) {
        FuzzyMatch got = ix.search_fuzzy_with_terms(q, k), want = fresh.search_fuzzy_with_terms(q, k);
        EXPECT_EQ(got.terms, want.terms) << i << " " << q << " " << k;
        EXPECT_EQ(got.docs.to_vector(), want.docs.to_vector()) << i << " " << q << " " << k;
      }
    }
  }
}

// Documents added one at a time to an index built empty, with removals and
// re-additions meanwhile: the map from node id to document index crosses its
// capacity points on the way. Each growth goes over many adds (none moves
// every entry at once), and at its start, through it and at its end every
// document held is found once under its id and SEARCH answers as brute force
// over the held texts does.
TEST(SearchIndexUpkeep, IdGrowthsGoInStepsAndKeepEveryDocument) {
  std::mt19937_64 rng(17);
  std::vector<std::string> vocab;
  for (int i = 0; i < 40; ++i) vocab.push_back("w" + std::to_string(i) + char('a' + i % 26));
  SearchIndex ix = Corpus{{"t"}, {}, {}}.build();
  std::map<uint64_t, std::set<std::string>> held;  // node id -> its words
  std::vector<uint64_t> taken_out;
  auto check = [&](const char* when, uint64_t row) {
    SCOPED_TRACE(std::string(when) + " at row " + std::to_string(row));
    ASSERT_EQ(ix.num_docs(), held.size());
    std::set<uint32_t> seen;
    for (const auto& [id, words] : held) {
      const std::optional<uint32_t> d = ix.index_of(id);
      ASSERT_TRUE(d.has_value()) << id;
      ASSERT_EQ(ix.doc_ids().at(*d), id);
      ASSERT_TRUE(seen.insert(*d).second) << id;
    }
    for (int q = 0; q < 3; ++q) {
      const std::string& w = vocab[rng() % vocab.size()];
      std::set<uint64_t> want, got;
      for (const auto& [id, words] : held)
        if (words.count(w)) want.insert(id);
      for (uint32_t d : ix.search(w).to_vector()) got.insert(ix.doc_ids().at(d));
      ASSERT_EQ(got, want) << w;
    }
  };
  size_t growths = 0, longest = 0, run = 0;
  bool was = false;
  constexpr uint64_t kRows = 40000;
  for (uint64_t row = 0; row < kRows; ++row) {
    const uint64_t k = rng() % 20;
    uint64_t id = row;
    if (k == 0 && !held.empty()) {
      auto it = held.lower_bound(rng() % (row + 1));
      if (it == held.end()) it = held.begin();
      id = it->first;
      ASSERT_TRUE(ix.remove(id));
      held.erase(id);
      taken_out.push_back(id);
    } else {
      // Now and then an add re-indexes the id of a document taken out.
      if (k == 1 && !taken_out.empty()) {
        id = taken_out.back();
        taken_out.pop_back();
      }
      std::string text;
      std::set<std::string> words;
      for (size_t n = 1 + rng() % 4; n > 0; --n) {
        const std::string& w = vocab[rng() % vocab.size()];
        text += w + " ";
        words.insert(w);
      }
      const std::vector<std::string_view> texts = {text};
      ix.add(id, texts);
      held[id] = std::move(words);
    }
    const bool now = ix.ids_growing();
    run = now ? run + 1 : 0;
    longest = std::max(longest, run);
    if (now && !was) {
      ++growths;
      ASSERT_NO_FATAL_FAILURE(check("a growth started", row));
    } else if (was && !now) {
      ASSERT_NO_FATAL_FAILURE(check("a growth ended", row));
    } else if (now && run % 997 == 0) {
      ASSERT_NO_FATAL_FAILURE(check("mid-growth", row));
    }
    was = now;
  }
  check("at the end", kRows);
  EXPECT_FALSE(ix.ids_repeat());
  // The map doubles several times on the way to this size.
  EXPECT_GE(growths, 8u);
  EXPECT_GE(longest, 500u);
}

// ---- lookups and SEARCH ---------------------------------------------------

// Typo-tolerant term lists equal the brute-force ones for one and two edits,
// and their documents are the union of the listed terms' documents.
TEST(SearchIndexQuery, FuzzyTermsEqualBruteForce) {
  std::mt19937_64 rng(21);
  const Corpus c = random_corpus(rng, 120, 2);
  const SearchIndex ix = c.build();
  const auto terms = term_docs(c);
  std::vector<std::string> queries = {"ab", "abc", "中中中", "éééé"};
  for (int i = 0; i < 50; ++i) queries.push_back(random_word(rng, 2, 7));
  for (int i = 0; i < 80; ++i) queries.push_back(mutate_word(rng, std::next(terms.begin(), long(rng() % terms.size()))->first));
  size_t long_tokens = 0;
  for (const auto& q : queries) {
    for (uint32_t k = 1; k <= 2; ++k) {
      FuzzyMatch got = ix.search_fuzzy_with_terms(q, k);
      std::vector<std::string> want;
      std::set<uint32_t> docs;
      for (const auto& [t, ds] : terms) {
        if (edit_distance(t, q) <= k) {
          want.push_back(t);
          docs.insert(ds.begin(), ds.end());
        }
      }
      EXPECT_EQ(got.terms, want) << q << " k=" << k;
      EXPECT_EQ(got.docs.to_vector(), as_vector(docs)) << q << " k=" << k;
    }
    // A prepared query's lookups (both made by one walk for long tokens)
    // are these.
    const SearchQuery prepared = ix.prepare(q);
    for (const auto& t : prepared.tokens()) {
      const std::pair<const std::optional<FuzzyMatch>*, uint32_t> lookups[] = {{&t.one_edit, 1}, {&t.two_edits, 2}};
      for (const auto& [got, k] : lookups) {
        if (!*got) continue;
        const FuzzyMatch want = ix.search_fuzzy_with_terms(t.text, k);
        EXPECT_EQ((*got)->terms, want.terms) << t.text << " k=" << k;
        EXPECT_EQ((*got)->docs.to_vector(), want.docs.to_vector()) << t.text << " k=" << k;
        long_tokens += k == 2;
      }
    }
  }
  EXPECT_GT(long_tokens, 10u);
}

TEST(SearchIndexQuery, SearchEqualsOracle) {
  std::mt19937_64 rng(33);
  const Corpus c = random_corpus(rng, 200, 2);
  const SearchIndex ix = c.build();
  const auto terms = term_docs(c);
  std::vector<std::string> words;
  for (const auto& [t, ds] : terms) words.push_back(t);
  size_t non_empty = 0;
  for (int i = 0; i < 300; ++i) {
    const std::string q = random_query(rng, words);
    const auto want = oracle_search(terms, q);
    non_empty += !want.empty();
    EXPECT_EQ(ix.search(q).to_vector(), want) << q;
  }
  EXPECT_GT(non_empty, 30u);  // the queries exercise matches, not only misses
}

TEST(SearchIndexQuery, SearchCases) {
  Corpus c{{"title", "body"},
           {{"Quick brown fox", "The lazy dog"},
            {"brawn", "elephants everywhere"},
            {"brown browns", "elephant"},
            {"", "quick"}},
           {}};
  const SearchIndex ix = c.build();
  struct Case {
    const char* query;
    std::vector<uint32_t> docs;
  };
  const Case cases[] = {
      {"", {}},
      {"a, b!! ??", {}},        // no token
      {"fox", {0}},
      {"fox fox", {0}},
      {"FOX quick", {0}},
      {"quick", {0, 3}},
      {"brown", {0, 2}},        // present: its own postings, not 'brawn' or 'browns'
      {"browm", {0, 2}},        // one edit: brown (brawn and browns are two away)
      {"brwn", {}},             // four bytes: exact only
      {"bro", {}},              // no prefix matching
      {"quikc", {}},            // a transposition is two edits; five bytes allow one
      {"quikc brown", {}},
      {"browm dog", {0}},
      {"elxphanzs", {1}},       // nine bytes: two substitutions reach 'elephants'
      {"elephamt", {2}},        // eight bytes: one edit
      {"zzzzz fox", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ix.search(c.query).to_vector(), c.docs) << c.query;

  FuzzyMatch one = ix.search_fuzzy_with_terms("brown", 1);
  EXPECT_EQ(one.terms, (std::vector<std::string>{"brawn", "brown", "browns"}));
  // k = 0 and k above two look the token up exactly.
  for (uint32_t k : {0u, 3u, 7u}) {
    FuzzyMatch exact = ix.search_fuzzy_with_terms("brown", k);
    EXPECT_EQ(exact.terms, std::vector<std::string>{"brown"}) << k;
    EXPECT_EQ(exact.docs.to_vector(), (std::vector<uint32_t>{0, 2})) << k;
    EXPECT_TRUE(ix.search_fuzzy_with_terms("browm", k).terms.empty()) << k;
  }
}

// Tokens of more than 64 characters are looked up exactly: a one-character
// difference no longer matches, while 64 characters still allow two edits.
TEST(SearchIndexQuery, LongTokensMatchExactly) {
  const std::string w64(64, 'q'), w65(65, 'r'), long_word(100000, 'x'), huge(1 << 20, 'x');
  Corpus c{{"t"}, {{w64}, {w65}, {long_word}}, {}};
  const SearchIndex ix = c.build();
  std::string near64 = w64, near65 = w65, near_long = long_word;
  near64[10] = 'z';
  near65[10] = 'z';
  near_long[5] = 'y';
  EXPECT_EQ(ix.search(near64).to_vector(), std::vector<uint32_t>{0});
  EXPECT_TRUE(ix.search(near65).empty());
  EXPECT_EQ(ix.search(w65).to_vector(), std::vector<uint32_t>{1});
  EXPECT_EQ(ix.search(long_word).to_vector(), std::vector<uint32_t>{2});
  EXPECT_TRUE(ix.search(near_long).empty());
  EXPECT_EQ(ix.score(near_long, 2), 0.0);
  EXPECT_TRUE(ix.search(huge).empty());  // one word of 1 MiB
  EXPECT_EQ(ix.score(huge, 2), 0.0);
}

// ---- ranking --------------------------------------------------------------

TEST(SearchIndexScore, Examples) {
  const SearchIndex single = Corpus{{"title"}, {{"quick brown fox"}}, {}}.build();
  const double fox = (((1.0 * 1e9) + (1.0 * 1e12)) + 1e6) + 1000.0 + 1.0 / 3.0;
  EXPECT_EQ(single.score("fox", 0), fox);
  EXPECT_EQ(single.score("fox fox", 0), fox);
  EXPECT_EQ(single.score("quick brown fox", 0), (((1e9 + 1e12) + 1e6) + 1000.0) + 1.0);
  EXPECT_EQ(single.score("", 0), 0.0);
  EXPECT_EQ(single.score("?? a", 0), 0.0);
  EXPECT_EQ(single.score("fox", 1), 0.0);  // no such document
  EXPECT_EQ(single.score("zebra", 0), 0.0);
  // One edit: typo 1 - 1/2.
  EXPECT_EQ(single.score("browm", 0), (((0.5 * 1e9) + 1e12) + 1e6) + 1000.0 + 1.0 / 3.0);
  EXPECT_EQ(single.score("brwn", 0), 0.0);

  const SearchIndex two = fox_corpus().build();
  // Best field 1 of 2: attribute 0. q = 1 against counts [3, 3]: 1/3.
  EXPECT_EQ(two.score("dog", 0), (((1e9 + 1e12) + 1e6) + 0.0) + 1.0 / 3.0);
  EXPECT_EQ(two.score("fox", 0), (((1e9 + 1e12) + 1e6) + 1000.0) + 1.0 / 3.0);
  // Both fields: the earliest counts.
  EXPECT_EQ(two.score("dog fox", 0), (((1e9 + 1e12) + 1e6) + 1000.0) + 2.0 / 3.0);
}

TEST(SearchIndexScore, TwoEditsAndUnmatchedWords) {
  // 'elxphanzs' needs two edits: typo 1 - 2/2 = 0.
  const SearchIndex ix = Corpus{{"t"}, {{"elephants alpha gamma beta"}}, {}}.build();
  EXPECT_EQ(ix.score("elxphanzs", 0), (((0.0 * 1e9) + 1e12) + 1e6) + 1000.0 + 1.0 / 4.0);
  // 'zzzzz' matches nothing: both pairs are skipped, proximity 500,000.
  const double ratio = 2.0 / 3.0;
  EXPECT_EQ(ix.score("alpha zzzzz beta", 0), (((1e9 + ratio * 1e12) + 500000.0) + 1000.0) + 3.0 / 4.0);
  // Neighbours in the same block.
  EXPECT_EQ(ix.score("alpha beta", 0), (((1e9 + 1e12) + 1e6) + 1000.0) + 2.0 / 4.0);
}

TEST(SearchIndexScore, ProximityByBlocks) {
  // 'alpha' at position 0 (block 0), 'beta' at position 24 (block 3).
  std::string text = "alpha";
  for (int i = 1; i < 24; ++i) text += " filler";
  text += " beta";
  const SearchIndex ix = Corpus{{"t"}, {{text}}, {}}.build();
  EXPECT_EQ(ix.score("alpha beta", 0), (((1e9 + 1e12) + 250000.0) + 1000.0) + 2.0 / 25.0);
  // The least gap over all occurrences: a second 'beta' in block 1.
  const SearchIndex again = Corpus{{"t"}, {{text + " filler filler alpha"}, {"alpha xxx " + text}}, {}}.build();
  // Document 0: 'alpha' also at position 27 (block 3), gap 0.
  EXPECT_EQ(again.score("alpha beta", 0), (((1e9 + 1e12) + 1e6) + 1000.0) + 2.0 / 28.0);
  // Document 1: positions 0 and 2 for 'alpha', 26 for 'beta': blocks 0 and 3.
  EXPECT_EQ(again.score("alpha beta", 1), (((1e9 + 1e12) + 250000.0) + 1000.0) + 2.0 / 27.0);
}

TEST(SearchIndexScore, Exactness) {
  struct Case {
    const char* title;
    const char* body;
    double score;
  };
  const Case cases[] = {
      // Counts [0, 5]: 2/5; both words in the body: attribute 0.
      {"", "alpha beta ccc ddd eee", (((1e9 + 1e12) + 1e6) + 0.0) + 2.0 / 5.0},
      // [2, 7]: a field of exactly two tokens.
      {"alpha beta", "alpha ccc ddd eee fff ggg hhh", (((1e9 + 1e12) + 1e6) + 1000.0) + 1.0},
      // [1, 0]: 2 is not below 1. 'beta' is missing: half the words, no pair.
      {"alpha", "", (((1e9 + 0.5 * 1e12) + 500000.0) + 1000.0) + 0.0},
  };
  for (const auto& c : cases) {
    const SearchIndex ix = Corpus{{"title", "body"}, {{c.title, c.body}}, {}}.build();
    EXPECT_EQ(ix.score("alpha beta", 0), c.score) << c.title << " | " << c.body;
  }
}

// The criteria dominate in order: an exact match above one typo above two,
// near words above distant ones, an earlier field above a later one.
TEST(SearchIndexScore, CriteriaOrder) {
  std::string far = "alphabets";
  for (int i = 0; i < 30; ++i) far += " filler";
  far += " betatrons";
  Corpus c{{"title", "body"},
           {{"alphabets betatrons", ""},      // 0: exact, near, title
            {"", "alphabets betatrons"},      // 1: exact, near, body
            {far, ""},                        // 2: exact, far apart
            {"alphabetz betatrons", ""},      // 3: one typo
            {"alphabzzs betatrons", ""},      // 4: two typos
            {"betatrons", ""}},               // 5: one word of two
           {}};
  const SearchIndex ix = c.build();
  const SearchQuery q = ix.prepare("alphabets betatrons");
  std::vector<double> s;
  for (uint32_t d = 0; d < 6; ++d) s.push_back(ix.score(q, d));
  EXPECT_GT(s[0], s[1]);
  EXPECT_GT(s[0], s[2]);
  EXPECT_GT(s[1], s[2]);  // proximity outranks the field
  EXPECT_GT(s[2], s[3]);
  EXPECT_GT(s[3], s[4]);
  EXPECT_GT(s[4], s[5]);
  EXPECT_GT(s[5], 0.0);
  // A prepared query scores as the text does.
  for (uint32_t d = 0; d < 6; ++d) EXPECT_EQ(s[d], ix.score("alphabets betatrons", d));
}

// The best rows under a limit are the first places of a full sort by score
// (descending, ties by place), for the SEARCH matches of typo queries given
// as `within` and for arbitrary rows (misses, repeats, any order) without;
// so are the first of the rows that reach the top, sorted the same way.
TEST(SearchIndexScore, BestRowsEqualAFullSort) {
  std::mt19937_64 rng(47);
  size_t pruned_cases = 0;
  for (size_t fields : {1u, 3u}) {
    const Corpus c = random_corpus(rng, 300, fields);
    const SearchIndex ix = c.build();
    const auto terms = term_docs(c);
    std::vector<std::string> words;
    for (const auto& [t, ds] : terms) words.push_back(t);
    for (int i = 0; i < 150; ++i) {
      const std::string text = random_query(rng, words);
      const SearchQuery q = ix.prepare(text);
      const RoaringBitmap matched = ix.search(q);
      std::vector<uint32_t> rows = matched.to_vector();
      const bool arbitrary = i % 3 == 0;
      if (arbitrary) {
        rows.clear();
        for (int r = 0; r < 120; ++r) rows.push_back(uint32_t(rng() % (c.texts.size() + 5)));
      } else if (i % 3 == 1) {
        std::shuffle(rows.begin(), rows.end(), rng);
      }
      std::vector<size_t> order(rows.size());
      std::vector<double> scores;
      for (size_t r = 0; r < rows.size(); ++r) {
        order[r] = r;
        scores.push_back(ix.score(q, rows[r]));
      }
      std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return scores[a] > scores[b]; });
      for (size_t k : {size_t{1}, size_t{3}, size_t{10}, rows.size() + 1}) {
        std::vector<size_t> want(order.begin(), order.begin() + ptrdiff_t(std::min(k, order.size())));
        EXPECT_EQ(ix.best_rows(q, rows, k, arbitrary ? nullptr : &matched), want) << text << " k=" << k;
        EXPECT_EQ(ix.best_rows(q, rows, k), want) << text << " k=" << k;
        pruned_cases += k < rows.size() && !arbitrary;
        // Rows in no useful order: exactly those scoring at least the k-th
        // best come back, with their scores, so that any order of the
        // caller's picks the k best among them.
        const auto reach = ix.rows_reaching_top(q, rows, k, arbitrary ? nullptr : &matched);
        std::vector<size_t> got;
        for (const auto& r : reach) {
          EXPECT_EQ(r.score, scores[r.row]) << text;
          got.push_back(r.row);
        }
        std::vector<size_t> at_least;
        for (size_t r = 0; r < rows.size(); ++r) {
          if (want.empty() || scores[r] >= scores[want.back()]) at_least.push_back(r);
        }
        if (k < rows.size()) {
          EXPECT_EQ(got, at_least) << text << " k=" << k;
        }
        std::stable_sort(got.begin(), got.end(), [&](size_t a, size_t b) { return scores[a] > scores[b]; });
        got.resize(std::min(got.size(), want.size()));
        EXPECT_EQ(got, want) << text << " k=" << k;
      }
    }
  }
  EXPECT_GT(pruned_cases, 100u);  // limits below the match count, where rows are passed over
}

// ---- the saved record -----------------------------------------------------

TEST(SearchRecord, EmptyIndexBytes) {
  const SearchIndex ix = Corpus{{"title", "body"}, {}, {}}.build();
  const std::string empty_dict = FstBuilder().finish();
  const std::string want = std::string("TVSRCH02") + le(2, 4) + le(2, 2) + le(5, 2) + "title" + le(4, 2) + "body" +
                           le(0, 4) + le(empty_dict.size(), 8) + empty_dict + le(0, 8) + le(0, 4) + le(0, 4);
  std::string out = "prefix";
  ASSERT_TRUE(ix.write_binary(out).ok());
  EXPECT_EQ(out, "prefix" + want);
  std::string_view in = want;
  auto back = SearchIndex::read_binary(in);
  ASSERT_TRUE(back.ok()) << back.error().text;
  EXPECT_TRUE(*back == ix);
  EXPECT_TRUE(in.empty());
}

TEST(SearchRecord, RoundTrip) {
  std::mt19937_64 rng(8);
  Corpus c = random_corpus(rng, 120, 3);
  for (size_t d = 0; d < c.texts.size(); ++d) c.ids.push_back(rng() % 90);  // repeats
  const SearchIndex ix = c.build();
  const std::string rec = record_of(ix);
  std::string_view in = rec;
  auto back = SearchIndex::read_binary(in);
  ASSERT_TRUE(back.ok()) << back.error().text;
  EXPECT_TRUE(in.empty());
  EXPECT_TRUE(*back == ix);
  EXPECT_EQ(back->field_entry_count(), ix.field_entry_count());
  EXPECT_EQ(back->block_entry_count(), ix.block_entry_count());
  for (uint64_t id : ix.doc_ids()) EXPECT_EQ(back->index_of(id), ix.index_of(id));
  EXPECT_EQ(record_of(*back), rec);
  // The loaded index answers as the built one.
  for (const char* q : {"abc", "éé中 ab", "σσσ"})
    for (uint32_t d = 0; d < ix.num_docs(); ++d) EXPECT_EQ(back->score(q, d), ix.score(q, d));
}

// Entries in another order, and repeated entries (the later one wins), read
// back into the same index.
TEST(SearchRecord, EntriesInAnyOrder) {
  const SearchIndex ix = Corpus{{"title", "body"}, {{"alpha beta", "beta gamma"}, {"gamma", "alpha"}}, {}}.build();
  std::string rec = record_of(ix);
  // Rewrite the entry sections in reverse order, with a stale first copy of
  // the first entry of each that the later copy replaces.
  std::vector<std::pair<std::string, std::pair<uint8_t, const RoaringBitmap*>>> fields;
  std::vector<std::pair<std::string, std::pair<uint16_t, const RoaringBitmap*>>> blocks;
  for (const auto& [t, e] : ix.terms()) {
    for (const auto& [f, b] : e.fields) fields.push_back({t, {f, &b}});
    for (const auto& [k, b] : e.blocks) blocks.push_back({t, {k, &b}});
  }
  std::sort(fields.rbegin(), fields.rend());
  std::sort(blocks.rbegin(), blocks.rend());
  // The part before the entries: everything up to the postings' end.
  const size_t entries_at = 8 + 4 + 2 + (2 + 5) + (2 + 4) + 4 + 2 * 8 + 2 * 2 * 2 + 8 + ix.dictionary().size() + 8 +
                            ix.postings().size();
  std::string out = rec.substr(0, entries_at);
  RoaringBitmap stale;
  stale.add(1000);
  out += le(fields.size() + 1, 4);
  out += le(fields[0].first.size(), 2) + fields[0].first + char(fields[0].second.first);
  write_bitmap(out, stale);
  for (const auto& [t, e] : fields) {
    out += le(t.size(), 2) + t + char(e.first);
    write_bitmap(out, *e.second);
  }
  out += le(blocks.size() + 1, 4);
  out += le(blocks[0].first.size(), 2) + blocks[0].first + le(blocks[0].second.first, 2);
  write_bitmap(out, stale);
  for (const auto& [t, e] : blocks) {
    out += le(t.size(), 2) + t + le(e.first, 2);
    write_bitmap(out, *e.second);
  }
  std::string_view in = out;
  auto back = SearchIndex::read_binary(in);
  ASSERT_TRUE(back.ok()) << back.error().text;
  EXPECT_TRUE(*back == ix);
  EXPECT_EQ(back->field_entry_count(), ix.field_entry_count());
  EXPECT_EQ(record_of(*back), rec);
}

TEST(SearchRecord, BackToBack) {
  const SearchIndex a = fox_corpus().build();
  const SearchIndex b = Corpus{{"x"}, {{"other words"}}, {{42}}}.build();
  const std::string both = record_of(a) + record_of(b);
  std::string_view in = both;
  auto ra = SearchIndex::read_binary(in);
  ASSERT_TRUE(ra.ok());
  auto rb = SearchIndex::read_binary(in);
  ASSERT_TRUE(rb.ok());
  EXPECT_TRUE(*ra == a);
  EXPECT_TRUE(*rb == b);
  EXPECT_TRUE(in.empty());
}

TEST(SearchRecord, CutAnywhere) {
  const std::string rec = record_of(fox_corpus().build());
  for (size_t len = 0; len < rec.size(); ++len) {
    std::string_view in = std::string_view(rec).substr(0, len);
    auto r = SearchIndex::read_binary(in);
    ASSERT_FALSE(r.ok()) << len;
    EXPECT_EQ(r.error().text, "unexpected end of file") << len;
    EXPECT_EQ(in.size(), len);  // the cursor stays
  }
}

TEST(SearchRecord, Errors) {
  const SearchIndex ix = fox_corpus().build();
  const std::string rec = record_of(ix);
  const size_t names_end = 8 + 4 + 2 + (2 + 5) + (2 + 4);
  const size_t dict_len_at = names_end + 4 + 8 + 2 * 2;
  const size_t dict_at = dict_len_at + 8;
  const size_t postings_len_at = dict_at + ix.dictionary().size();
  const size_t entries_at = postings_len_at + 8 + ix.postings().size();
  auto patched = [&](size_t at, std::string bytes) {
    std::string r = rec;
    r.replace(at, bytes.size(), bytes);
    return r;
  };
  // The first field entry's term, its field byte and its bitmap.
  const size_t term_at = entries_at + 4;
  const size_t term_len = uint8_t(rec[term_at]);
  const size_t bitmap_at = term_at + 2 + term_len + 1;
  // A version 2 dictionary: the same image without its checksum.
  std::string v2 = ix.dictionary().substr(0, ix.dictionary().size() - 4);
  v2[0] = 2;
  std::string with_v2 = rec.substr(0, dict_len_at) + le(v2.size(), 8) + v2 + rec.substr(postings_len_at);

  struct Case {
    const char* name;
    std::string bytes;
    const char* error;  // null: reads
  };
  const Case cases[] = {
      {"container magic", patched(0, "TVSRCH01"), "bad search index magic"},
      {"version 1", patched(8, le(1, 4)), "search index version mismatch"},
      {"version 3", patched(8, le(3, 4)), "search index version mismatch"},
      {"257 fields", patched(12, le(257, 2)), "search index supports at most 256 fields"},
      {"field name not UTF-8", patched(14 + 2, "\xC3("), "invalid utf-8 sequence of 1 bytes from index 0"},
      {"more ids than bytes", patched(names_end, le(0xFFFFFFFF, 4)), "unexpected end of file"},
      {"dictionary longer than the rest", patched(dict_len_at, le(uint64_t(1) << 62, 8)), "unexpected end of file"},
      {"postings longer than the rest", patched(postings_len_at, le(rec.size(), 8)), "unexpected end of file"},
      {"checksum changed", patched(postings_len_at - 1, std::string(1, char(rec[postings_len_at - 1] ^ 1))),
       "search index dictionary damaged"},
      {"root address changed", patched(postings_len_at - 12, le(0, 8)), "search index dictionary damaged"},
      {"dictionary without checksum", with_v2, nullptr},
      {"more field entries than bytes", patched(entries_at, le(0x7FFFFFFF, 4)), "unexpected end of file"},
      {"term not UTF-8", patched(term_at + 2, "\xFF"), "invalid utf-8 sequence of 1 bytes from index 0"},
      {"bad bitmap cookie", patched(bitmap_at + 4, le(1, 4)), "invalid Roaring bitmap: unknown cookie"},
  };
  for (const auto& c : cases) {
    std::string_view in = c.bytes;
    auto r = SearchIndex::read_binary(in);
    if (!c.error) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().text;
      EXPECT_EQ(r->score("fox", 0), ix.score("fox", 0)) << c.name;
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().text, c.error) << c.name;
    EXPECT_EQ(in.size(), c.bytes.size()) << c.name;
  }
  // A block entry's term that is not UTF-8: the last entry of the record.
  const std::string tail_term = "dog";
  std::string bad_block = rec;
  const size_t last_block = bad_block.rfind(le(3, 2) + tail_term);
  ASSERT_NE(last_block, std::string::npos);
  bad_block[last_block + 2] = char(0xC0);
  std::string_view in = bad_block;
  auto r = SearchIndex::read_binary(in);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text.rfind("invalid utf-8", 0), 0u) << r.error().text;
}

// A read record answers from its field entries: the postings, which the
// writer makes from them, are not read, and a damaged postings entry changes
// no answer.
TEST(SearchRecord, DamagedPostingsAreNotRead) {
  const SearchIndex ix = Corpus{{"t"}, {{"alpha beta"}, {"alpha"}}, {}}.build();
  const std::string intact = record_of(ix);
  std::string rec = intact;
  const size_t postings_at = rec.find(ix.postings());
  ASSERT_NE(postings_at, std::string::npos);
  // The entry of 'alpha' comes first: break its bitmap's cookie.
  rec[postings_at + 4] ^= 0x40;
  std::string_view in = rec;
  auto back = SearchIndex::read_binary(in);
  ASSERT_TRUE(back.ok()) << back.error().text;
  EXPECT_TRUE(*back == ix);
  EXPECT_EQ(back->get_bitmap("alpha")->to_vector(), (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(back->search("alpha beta").to_vector(), std::vector<uint32_t>{0});
  EXPECT_EQ(back->score("alpha", 0), ix.score("alpha", 0));
  FuzzyMatch f = back->search_fuzzy_with_terms("alphx", 1);
  EXPECT_EQ(f.terms, std::vector<std::string>{"alpha"});
  EXPECT_EQ(f.docs.to_vector(), (std::vector<uint32_t>{0, 1}));
  // Written again, it is the intact record.
  EXPECT_EQ(record_of(*back), intact);
}

TEST(SearchRecord, TooLongToWrite) {
  struct Case {
    Corpus corpus;
    const char* error;
  };
  const Case cases[] = {
      {Corpus{{"t"}, {{std::string(65535, 'a')}}, {}}, nullptr},
      {Corpus{{"t"}, {{"ok " + std::string(65536, 'a')}}, {}}, "search index term longer than 65535 bytes"},
      {Corpus{{"t", std::string(65536, 'n')}, {{"abc"}}, {}}, "search index field name longer than 65535 bytes"},
  };
  for (const auto& c : cases) {
    const SearchIndex ix = c.corpus.build();
    std::string out = "keep";
    Status st = ix.write_binary(out);
    if (!c.error) {
      ASSERT_TRUE(st.ok()) << st.error().text;
      std::string_view in = std::string_view(out).substr(4);
      auto back = SearchIndex::read_binary(in);
      ASSERT_TRUE(back.ok()) << back.error().text;
      EXPECT_TRUE(*back == ix);
      continue;
    }
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text, c.error);
    EXPECT_EQ(out, "keep");
  }
}

TEST(SearchRecord, BitmapsAndStrings) {
  RoaringBitmap b;
  for (uint32_t v : {3u, 9u, 70000u}) b.add(v);
  std::string good;
  write_bitmap(good, b);
  std::string bytes = good.substr(4);
  struct Case {
    const char* name;
    std::string in;
    const char* error;  // null: reads b
    size_t left = 0;    // bytes left after a good read
  };
  const Case cases[] = {
      {"whole", good + "xy", nullptr, 2},
      {"spare bytes inside the length", le(bytes.size() + 3, 4) + bytes + "abc" + "z", nullptr, 1},
      {"short length", good.substr(0, 3), "unexpected end of file"},
      {"length past the end", le(bytes.size() + 1, 4) + bytes, "unexpected end of file"},
      {"unknown cookie", le(4, 4) + "\x01\x02\x03\x04", "invalid Roaring bitmap: unknown cookie"},
      {"values out of order", [&] {
         RoaringBitmap one;
         one.add(5);
         one.add(6);
         std::string s;
         write_bitmap(s, one);
         std::swap(s[s.size() - 1], s[s.size() - 3]);
         std::swap(s[s.size() - 2], s[s.size() - 4]);
         return s;
       }(),
       "invalid Roaring bitmap: array values not strictly ascending"},
  };
  for (const auto& c : cases) {
    std::string_view in = c.in;
    auto r = read_bitmap(in);
    if (!c.error) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().text;
      EXPECT_EQ(*r, b) << c.name;
      EXPECT_EQ(in.size(), c.left) << c.name;
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().text, c.error) << c.name;
    EXPECT_EQ(in.size(), c.in.size()) << c.name;
  }

  struct StrCase {
    std::string in;
    const char* want;   // null: fails
    const char* error;
  };
  const StrCase strings[] = {
      {le(3, 2) + "abcd", "abc", nullptr},
      {le(0, 2), "", nullptr},
      {le(2, 2) + "é", "é", nullptr},
      {le(4, 2) + "abc", nullptr, "unexpected end of file"},
      {"\x01", nullptr, "unexpected end of file"},
      {le(2, 2) + "a\xC3", nullptr, "incomplete utf-8 byte sequence from index 1"},
      {le(1, 2) + "\x80", nullptr, "invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const auto& c : strings) {
    std::string_view in = c.in;
    auto r = read_string(in);
    if (c.want) {
      ASSERT_TRUE(r.ok()) << r.error().text;
      EXPECT_EQ(*r, c.want);
      EXPECT_EQ(in.size(), c.in.size() - 2 - r->size());
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text, c.error);
      EXPECT_EQ(in.size(), c.in.size());
    }
  }
}
