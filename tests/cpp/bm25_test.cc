// The word tokenizer, the postings encoding and the BM25 index.
#include <gtest/gtest.h>

#include <unicode/uchar.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bm25/index.h"
#include "bm25/postings.h"
#include "bm25/step_sort.h"
#include "bm25/tokenizer.h"
#include "hex_util.h"

using namespace tolvane;

namespace {

using Tokens = std::vector<std::string>;
using Docs = std::vector<std::pair<uint64_t, std::string>>;

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(char(c));
  return s;
}

std::string repeat(int byte, size_t n) { return std::string(n, char(byte)); }

// The score of a query computed straight from the documents still indexed:
// tokens from the plain Unicode path, a map per term from id to count, every
// sum in the order of the query's terms.
class Oracle {
 public:
  explicit Oracle(const Docs& in) {
    std::map<uint64_t, std::string> last;
    for (const auto& [id, text] : in) last[id] = text;
    for (const auto& [id, text] : last) add(id, text);
  }

  // The document of `id` is now `text`.
  void put(uint64_t id, const std::string& text) {
    erase(id);
    add(id, text);
  }

  bool erase(uint64_t id) {
    auto it = len_.find(id);
    if (it == len_.end()) return false;
    total_ -= std::min<uint64_t>(total_, it->second);
    --n_;
    len_.erase(it);
    for (auto t = postings_.begin(); t != postings_.end();) {
      t->second.erase(id);
      t = t->second.empty() ? postings_.erase(t) : std::next(t);
    }
    return true;
  }

  std::vector<Bm25Hit> scores(const std::string& query) const {
    std::vector<std::pair<const std::map<uint64_t, uint32_t>*, double>> terms;
    std::set<std::string> seen;
    for (const auto& tok : tokenize_unicode(query)) {
      auto it = postings_.find(tok);
      if (it == postings_.end() || !seen.insert(tok).second) continue;
      double n = double(n_), df = double(it->second.size());
      double idf = std::log((n - df + 0.5) / (df + 0.5) + 1);
      terms.push_back({&it->second, idf < 0 ? 0.0 : idf});
    }
    std::map<uint64_t, double> acc;
    double avgdl = (n_ == 0 || total_ == 0) ? 1.0 : double(total_) / double(n_);
    for (const auto& [list, idf] : terms) {
      for (const auto& [id, count] : *list) {
        auto live = len_.find(id);
        if (live == len_.end()) continue;
        double tf = count, dl = double(live->second);
        acc[id] += (tf * 2.2 * idf) / ((dl * 0.75 / avgdl + 0.25) * 1.2 + tf);
      }
    }
    std::vector<Bm25Hit> out;
    for (const auto& [id, s] : acc) out.push_back({id, s});
    return out;
  }

  std::vector<Bm25Hit> search(const std::string& query, size_t limit) const {
    std::vector<Bm25Hit> all = scores(query);
    std::stable_sort(all.begin(), all.end(), [](const Bm25Hit& a, const Bm25Hit& b) { return a.score > b.score; });
    if (all.size() > limit) all.resize(limit);
    return all;
  }

  uint64_t n() const { return n_; }
  uint64_t total() const { return total_; }
  const std::map<std::string, std::map<uint64_t, uint32_t>>& postings() const { return postings_; }

 private:
  void add(uint64_t id, const std::string& text) {
    Tokens t = tokenize_unicode(text);
    len_[id] = t.size();
    total_ += t.size();
    for (const auto& tok : t) ++postings_[tok][id];
    ++n_;
  }

  std::map<std::string, std::map<uint64_t, uint32_t>> postings_;
  std::map<uint64_t, uint64_t> len_;  // documents still indexed
  uint64_t n_ = 0;
  uint64_t total_ = 0;
};

std::string describe(const std::vector<Bm25Hit>& hits) {
  std::string s;
  for (const auto& h : hits) s += std::to_string(h.id) + ":" + std::to_string(h.score) + " ";
  return s;
}

}  // namespace

// ---- tokenizer -------------------------------------------------------------

TEST(Bm25Tokenizer, Examples) {
  struct Case {
    const char* text;
    Tokens want;
  };
  const Case cases[] = {
      {"Hello, World! a1 xy 42x", {"hello", "world", "42x"}},
      {"Straße ÉTÉ", {"straße", "été"}},
      {"an apple and a pear", {"apple", "and", "pear"}},
      {"", {}},
      {"?!, ... --- ;;", {}},
      {"a ab é xy 1 12", {}},
      {"éa 中 ab", {"éa", "中"}},
      {"foo_bar baz-QUX", {"foo", "bar", "baz", "qux"}},
      {"DON'T stop", {"don", "stop"}},
      {"x²³ Ⅻ ٣٤", {"x²³", "ⅻ", "٣٤"}},
      {"fox fox FOX", {"fox", "fox", "fox"}},
      {"東京タワー", {"東京タワー"}},
      // Capital sigma: final form at the end of a word, also before a
      // case-ignorable mark; the medial form inside a word or standing first.
      {"ΟΔΟΣ", {"οδος"}},
      {"ΟΔΟΣ. ΣΟΦΙΑ", {"οδος", "σοφια"}},
      {"ΟΔΟΣΑ", {"οδοσα"}},
      {"Σ ΣΣ", {"σς"}},
      {"tab\there\nnewline", {"tab", "here", "newline"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tokenize(c.text), c.want) << c.text;
    EXPECT_EQ(tokenize_unicode(c.text), c.want) << c.text;
  }
}

TEST(Bm25Tokenizer, PositionsCountKeptTokens) {
  struct Case {
    const char* text;
    std::vector<std::pair<std::string, uint64_t>> want;
  };
  const Case cases[] = {
      {"an apple and a pear", {{"apple", 0}, {"and", 1}, {"pear", 2}}},
      {"a b c", {}},
      {"xy Zebra, ab ZEBRA! q éa", {{"zebra", 0}, {"zebra", 1}, {"éa", 2}}},
  };
  for (const auto& c : cases) EXPECT_EQ(tokenize_with_positions(c.text), c.want) << c.text;
}

TEST(Bm25Tokenizer, LongUnbrokenWords) {
  std::string ascii, accented, ascii_lower, accented_lower;
  for (int i = 0; i < (1 << 19); ++i) {
    ascii += "xY";
    ascii_lower += "xy";
  }
  for (int i = 0; i < 300000; ++i) {
    accented += "É";
    accented_lower += "é";
  }
  struct Case {
    std::string text;
    Tokens want;
  };
  const Case cases[] = {
      {ascii, {ascii_lower}},
      {accented, {accented_lower}},
      {"ab " + ascii + " É" + accented, {ascii_lower, "é" + accented_lower}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tokenize(c.text), c.want);
    EXPECT_EQ(tokenize_unicode(c.text), c.want);
  }
}

// The pieces the fast path cuts the text into must lower-case on their own:
// a cut is allowed only at a character that is neither a token character,
// nor cased, nor case-ignorable (the final-sigma rule sees through those).
TEST(Bm25Tokenizer, PieceBreaksAreNeitherCasedNorCaseIgnorable) {
  for (int c = 0; c < 256; ++c) {
    bool want = c < 0x80 && !u_isalnum(c) && !u_hasBinaryProperty(c, UCHAR_CASED) &&
                !u_hasBinaryProperty(c, UCHAR_CASE_IGNORABLE);
    EXPECT_EQ(is_piece_break(uint8_t(c)), want) << c;
  }
}

TEST(Bm25Tokenizer, FastPathEqualsUnicodePath) {
  // Fixed texts around the cuts, then random ones drawn from an alphabet of
  // ASCII, cased and case-ignorable marks, sigmas, letters that lower-case
  // to ASCII or to longer text, numbers of every category and ill-formed
  // bytes.
  std::vector<std::string> texts = {
      "AΣ.B",  "AΣ'B",  "AΣ:b",         "aΣ^",  "Σ`A",      "ΑΣ-Β",    "AΣ b", "AΣ", "A.Σ", "ab.Σ",
      "\xff\xfe" "abc", "ab\xc3",       "\xc3(abc", std::string("abc\0def", 7), "İSTANBUL",
      "\xe2\x84\xaa" "ELVIN", "ǅemal", "x\xcc\x81yz",
  };
  const std::vector<std::string> alphabet = {
      "a", "B", "z", "Q", "0", "7", " ", ".", "'", ":", "^", "`", ",", "-", "_", "!", "\t", "(", "\"",
      "Σ", "σ", "ς", "Ο", "Δ", "é", "É", "ß", "ẞ", "İ", "\xe2\x84\xaa" /* Kelvin */, "ǅ", "中",
      "\xcc\x81" /* combining acute */, "\xc2\xad" /* soft hyphen */, "\xc2\xb7" /* middle dot */,
      "²", "Ⅻ", "٣", "\xe2\x80\x99" /* right quote */, "\xf0\x9f\x98\x80" /* emoji */, "\xff", "\xc3",
  };
  std::mt19937_64 rng(20240611);
  for (int i = 0; i < 20000; ++i) {
    std::string t;
    size_t len = rng() % 14;
    for (size_t k = 0; k < len; ++k) t += alphabet[rng() % alphabet.size()];
    texts.push_back(std::move(t));
  }
  for (const auto& t : texts) {
    Tokens want = tokenize_unicode(t);
    ASSERT_EQ(tokenize(t), want) << hex(t);
    auto with_pos = tokenize_with_positions(t);
    ASSERT_EQ(with_pos.size(), want.size()) << hex(t);
    for (size_t k = 0; k < want.size(); ++k) {
      EXPECT_EQ(with_pos[k].first, want[k]);
      EXPECT_EQ(with_pos[k].second, k);
    }
  }
}

// ---- postings --------------------------------------------------------------

TEST(Bm25Postings, EncodedBytes) {
  struct Case {
    std::vector<Posting> postings;
    std::string want;
  };
  const Case cases[] = {
      {{}, "00 00 00 00"},
      {{{5, 1}}, "01 00 00 00 05 01"},
      {{{3, 2}, {130, 1}, {130 + (uint64_t(1) << 35), 300}},
       "03 00 00 00 03 02 7F 01 80 80 80 80 80 01 AC 02"},
      {{{~uint64_t(0), 0xFFFFFFFFu}}, "01 00 00 00 FF FF FF FF FF FF FF FF FF 01 FF FF FF FF 0F"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(encode_postings_to_file(c.postings)), c.want);
}

TEST(Bm25Postings, DecodeVarint) {
  using Want = std::optional<std::pair<uint64_t, size_t>>;
  const uint64_t top = uint64_t(1) << 63;
  struct Case {
    std::string in;
    Want want;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {bytes({0x00}), Want{{0, 1}}},
      {bytes({0x7F, 0xFF}), Want{{127, 1}}},
      {bytes({0x80, 0x01}), Want{{128, 2}}},
      {bytes({0xE5, 0x8E, 0x26}), Want{{624485, 3}}},
      {bytes({0x80}), std::nullopt},
      // Nine bytes carry 63 bits.
      {repeat(0xFF, 8) + bytes({0x7F}), Want{{top - 1, 9}}},
      {repeat(0x80, 9), std::nullopt},
      // The tenth byte supplies bit 63 only.
      {repeat(0x80, 9) + bytes({0x01}), Want{{top, 10}}},
      {repeat(0xFF, 9) + bytes({0x01}), Want{{~uint64_t(0), 10}}},
      {repeat(0xFF, 9) + bytes({0x7F}), Want{{~uint64_t(0), 10}}},
      {repeat(0x80, 9) + bytes({0x7E}), Want{{0, 10}}},
      {repeat(0xFF, 9) + bytes({0x00, 0x05}), Want{{top - 1, 10}}},
      // An eleventh byte is never read: a tenth with its high bit set ends it.
      {repeat(0x80, 10) + bytes({0x01}), std::nullopt},
      {repeat(0xFF, 10) + bytes({0x00}), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_varint(c.in), c.want) << hex(c.in);
}

// ---- index -----------------------------------------------------------------

TEST(Bm25Index, TwoDocumentExampleToTheBit) {
  Docs docs = {{1, "quick brown fox"}, {2, "lazy dog"}};
  Bm25Index ix = Bm25Index::build("body", docs);
  const double idf = std::log((2.0 - 1.0 + 0.5) / (1.0 + 0.5) + 1.0);
  ASSERT_EQ(idf, std::log(2.0));
  const double want = (1 * 2.2 * idf) / ((3 * 0.75 / 2.5 + 0.25) * 1.2 + 1);
  for (const char* q : {"fox", "fox fox", "FOX, fox!"}) {
    auto hits = ix.search(q, 10);
    ASSERT_EQ(hits.size(), 1u) << q;
    EXPECT_EQ(hits[0].id, 1u);
    EXPECT_EQ(hits[0].score, want) << q;
  }
  EXPECT_EQ(ix.field(), "body");
  EXPECT_EQ(ix.n_docs(), 2u);
  EXPECT_EQ(ix.total_tokens(), 5u);
  EXPECT_EQ(ix.avgdl(), 2.5);
}

TEST(Bm25Index, BuildEdgeCases) {
  struct Case {
    const char* name;
    Docs docs;
    uint64_t n_docs;
    uint64_t total;
    double avgdl;
    std::vector<std::pair<const char*, std::vector<uint64_t>>> queries;  // query -> ids, best first
  };
  const Case cases[] = {
      {"empty", {}, 0, 0, 1.0, {{"anything", {}}, {"", {}}}},
      {"no tokens", {{1, "!!"}, {2, "a b"}, {3, ""}}, 3, 0, 1.0, {{"a b", {}}}},
      // A repeated id indexes only its last text.
      {"repeated id",
       {{7, "alpha beta"}, {8, "gamma"}, {7, "delta"}},
       2,
       2,
       1.0,
       {{"alpha", {}}, {"beta delta", {7}}, {"gamma", {8}}}},
      {"query without tokens", {{1, "some text"}}, 1, 2, 2.0, {{"?? a", {}}, {"unknown words", {}}}},
  };
  for (const auto& c : cases) {
    Bm25Index ix = Bm25Index::build("f", c.docs);
    EXPECT_EQ(ix.n_docs(), c.n_docs) << c.name;
    EXPECT_EQ(ix.total_tokens(), c.total) << c.name;
    EXPECT_EQ(ix.avgdl(), c.avgdl) << c.name;
    for (const auto& [q, want] : c.queries) {
      std::vector<uint64_t> got;
      for (const auto& h : ix.search(q, 100)) got.push_back(h.id);
      EXPECT_EQ(got, want) << c.name << ": " << q;
    }
  }
  Bm25Index repeated = Bm25Index::build("f", Docs{{7, "alpha beta"}, {7, "delta"}});
  EXPECT_EQ(repeated.term("alpha"), nullptr);
  EXPECT_EQ(repeated.term_count(), 1u);
}

TEST(Bm25Index, EqualScoresComeByAscendingId) {
  Docs docs;
  for (uint64_t id : {50, 10, 40, 20, 30}) docs.push_back({id, "same words here"});
  docs.push_back({5, "other text"});
  Bm25Index ix = Bm25Index::build("f", docs);
  struct Case {
    uint64_t limit;
    std::vector<uint64_t> want;
  };
  const Case cases[] = {{0, {}}, {1, {10}}, {3, {10, 20, 30}}, {5, {10, 20, 30, 40, 50}}, {99, {10, 20, 30, 40, 50}}};
  for (const auto& c : cases) {
    std::vector<uint64_t> got;
    for (const auto& h : ix.search("same", c.limit)) got.push_back(h.id);
    EXPECT_EQ(got, c.want) << c.limit;
  }
}

TEST(Bm25Index, DeleteSemantics) {
  Docs docs = {{1, "apple pie"}, {2, "apple tart crumble"}, {3, "plum cake"}};
  Bm25Index ix = Bm25Index::build("f", docs);
  Oracle oracle(docs);
  EXPECT_FALSE(Bm25Index().delete_doc(1));
  EXPECT_FALSE(ix.delete_doc(99));
  EXPECT_EQ(ix.n_docs(), 3u);

  ASSERT_TRUE(ix.delete_doc(3));
  oracle.erase(3);
  EXPECT_FALSE(ix.delete_doc(3));
  EXPECT_FALSE(ix.contains(3));
  EXPECT_TRUE(ix.contains(1));
  EXPECT_EQ(ix.n_docs(), 2u);
  EXPECT_EQ(ix.total_tokens(), 5u);
  EXPECT_TRUE(ix.search("plum cake", 10).empty());
  // N is now 2 and "apple" has df 2: idf = ln(0.5 / 2.5 + 1).
  auto hits = ix.search("apple", 10);
  EXPECT_EQ(hits, oracle.search("apple", 10));
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].id, 1u);

  // With one document left, "apple" has df 1 like N: idf = ln(0.5 / 1.5 + 1),
  // and dl = avgdl = 2; every score is that of a build over the one document.
  ASSERT_TRUE(ix.delete_doc(2));
  oracle.erase(2);
  EXPECT_EQ(ix.n_docs(), 1u);
  EXPECT_EQ(ix.total_tokens(), 2u);
  const double idf = std::log(0.5 / 1.5 + 1);
  EXPECT_EQ(ix.search("apple", 10), (std::vector<Bm25Hit>{{1, (1 * 2.2 * idf) / ((2 * 0.75 / 2.0 + 0.25) * 1.2 + 1)}}));
  const Bm25Index alone = Bm25Index::build("f", Docs{{1, "apple pie"}});
  for (const char* q : {"apple", "apple pie", "tart crumble apple", "plum"}) {
    EXPECT_EQ(ix.search(q, 10), alone.search(q, 10)) << q;
    EXPECT_EQ(ix.search(q, 10), oracle.search(q, 10)) << q;
  }
  // Terms only deleted documents held weigh nothing: "tart crumble" matches
  // nothing, as in the build without them.
  EXPECT_TRUE(ix.search("tart crumble", 10).empty());

  // Postings of deleted documents stay until the next build.
  const TermEntry* apple = ix.term("apple");
  ASSERT_NE(apple, nullptr);
  EXPECT_EQ(ix.get_postings(*apple), (std::vector<Posting>{{1, 1}, {2, 1}}));

  ASSERT_TRUE(ix.delete_doc(1));
  EXPECT_EQ(ix.n_docs(), 0u);
  EXPECT_EQ(ix.total_tokens(), 0u);
  EXPECT_EQ(ix.avgdl(), 1.0);
  EXPECT_TRUE(ix.search("apple pie", 10).empty());
  EXPECT_FALSE(ix.delete_doc(1));
}

TEST(Bm25Index, PostingsBlobLayout) {
  Bm25Index ix = Bm25Index::build("f", Docs{{3, "aaa ccc"}, {1, "aaa"}, {2, "AAA"}});
  EXPECT_EQ(hex(ix.postings()),
            "03 00 00 00 01 01 01 01 01 01 00 00 00 00 00 00 "
            "01 00 00 00 03 01");
  EXPECT_EQ(*ix.term("aaa"), (TermEntry{0, 10}));
  EXPECT_EQ(*ix.term("ccc"), (TermEntry{16, 6}));

  struct Case {
    TermEntry entry;
    std::vector<Posting> want;
  };
  const Case cases[] = {
      {{0, 10}, {{1, 1}, {2, 1}, {3, 1}}},
      {{16, 6}, {{3, 1}}},
      {{16, 4}, {}},   // the count alone
      {{16, 3}, {}},   // shorter than the count
      {{22, 0}, {}},   // offset at the end
      {{16, 7}, {}},   // runs past the end
      {{~uint64_t(0) - 2, 8}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ix.get_postings(c.entry), c.want) << c.entry.offset << "+" << c.entry.len;
}

// Random corpora against the oracle: every score to the bit, before and
// after deletions and puts (enough of them to seal the recent part), through
// both ways of accumulating (few and many query terms), and the blob's
// layout for every term. After deletions every answer is also that of a
// fresh build over the documents left, and after a seal the sealed part is
// laid out as a fresh build lays it out.
TEST(Bm25Index, MatchesOracle) {
  const std::vector<std::string> vocab = {
      "apple", "Apple", "APPLE", "pear", "plum", "fig", "Été", "été", "straße", "STRASSE", "ΟΔΟΣ", "οδος",
      "中文",  "2024",  "x1",    "ab",   "a",    "kiwi", "lime", "date", "grape", "melon", "berry", "nut",
  };
  const char* seps[] = {" ", ", ", ". ", "-", "'", "\n"};
  struct Config {
    uint64_t seed;
    size_t inputs;
    uint64_t id_range;
    size_t vocab;  // words drawn from the first `vocab` of the list
  };
  // The last two hold lists of many blocks, so the best hits are found while
  // skipping blocks that cannot hold better ones.
  const Config configs[] = {{1, 40, 30, 24}, {2, 200, 1000, 24}, {3, 300, 50, 24}, {4, 1, 1, 24},
                            {5, 3000, 4000, 24}, {6, 2500, 100000, 6}};
  for (const auto& cfg : configs) {
    std::mt19937_64 rng(cfg.seed);
    auto word = [&] { return vocab[rng() % cfg.vocab]; };
    Docs docs;
    for (size_t i = 0; i < cfg.inputs; ++i) {
      std::string text;
      size_t words = rng() % 12;
      for (size_t w = 0; w < words; ++w) text += word() + seps[rng() % 6];
      docs.push_back({1 + rng() % cfg.id_range, text});
    }
    std::vector<std::string> queries = {"", "zzz", "apple apple APPLE"};
    for (int q = 0; q < 60; ++q) {
      std::string text;
      size_t words = 1 + rng() % 8;
      for (size_t w = 0; w < words; ++w) text += (rng() % 7 == 0 ? std::string("unknown") : word()) + " ";
      queries.push_back(text);
    }

    Bm25Index ix = Bm25Index::build("f", docs);
    Oracle oracle(docs);
    ASSERT_EQ(ix.term_count(), oracle.postings().size());
    uint64_t prev_end = 0;
    for (const auto& [term, list] : oracle.postings()) {  // ascending bytewise
      const TermEntry* e = ix.term(term);
      ASSERT_NE(e, nullptr) << term;
      EXPECT_EQ(e->offset % 8, 0u);
      EXPECT_EQ(e->offset, (prev_end + 7) / 8 * 8) << term;
      std::vector<Posting> want;
      for (const auto& [id, tf] : list) want.push_back({id, tf});
      EXPECT_EQ(ix.get_postings(*e), want) << term;
      EXPECT_EQ(ix.postings().substr(e->offset, e->len), encode_postings_to_file(want));
      prev_end = e->offset + e->len;
    }
    EXPECT_EQ(ix.postings().size(), prev_end);

    size_t asked_total = 0, matched_total = 0;
    auto check = [&](const char* stage) {
      EXPECT_EQ(ix.n_docs(), oracle.n()) << stage;
      EXPECT_EQ(ix.total_tokens(), oracle.total()) << stage;
      for (const auto& q : queries) {
        auto got = ix.scores(q);
        auto want = oracle.scores(q);
        ASSERT_EQ(got, want) << stage << " [" << q << "]\n" << describe(got) << "\n" << describe(want);
        const std::vector<Bm25Hit> ranked = oracle.search(q, want.size());
        std::set<uint64_t> matched;
        for (const auto& h : want) matched.insert(h.id);
        for (size_t limit : {size_t(0), size_t(1), size_t(3), size_t(1000), size_t(5000)}) {
          std::vector<Bm25Hit> otop(ranked.begin(), ranked.begin() + ptrdiff_t(std::min(limit, ranked.size())));
          ASSERT_EQ(ix.search(q, limit), otop) << stage << " [" << q << "] limit " << limit;
          // Only ids that are multiples of 3.
          std::vector<uint64_t> asked;
          auto kept = ix.search_where(q, limit, [&](uint64_t id) {
            asked.push_back(id);
            return id % 3 == 0;
          });
          std::vector<Bm25Hit> want_kept;
          for (const auto& h : ranked) {
            if (h.id % 3 == 0 && want_kept.size() < limit) want_kept.push_back(h);
          }
          ASSERT_EQ(kept, want_kept) << stage << " [" << q << "] limit " << limit;
          // Asked in ascending order, each at most once, only matches.
          EXPECT_TRUE(std::adjacent_find(asked.begin(), asked.end(), std::greater_equal<>()) == asked.end());
          for (uint64_t id : asked) EXPECT_TRUE(matched.count(id)) << id;
          if (limit == 3) {
            asked_total += asked.size();
            matched_total += want.size();
          }
        }
      }
    };
    check("built");
    for (int d = 0; d < int(cfg.id_range / 3) + 2; ++d) {
      uint64_t id = 1 + rng() % (cfg.id_range + 5);
      ASSERT_EQ(ix.delete_doc(id), oracle.erase(id)) << id;
    }
    check("after deletions");
    {
      std::map<uint64_t, std::string> last;
      for (const auto& [id, text] : docs) last[id] = text;
      Docs left;
      for (const auto& [id, text] : last) {
        if (ix.contains(id)) left.push_back({id, text});
      }
      const Bm25Index fresh = Bm25Index::build("f", left);
      EXPECT_EQ(ix.n_docs(), fresh.n_docs());
      EXPECT_EQ(ix.total_tokens(), fresh.total_tokens());
      for (const auto& q : queries) {
        ASSERT_EQ(ix.scores(q), fresh.scores(q)) << "[" << q << "]";
        for (size_t limit : {size_t(1), size_t(3), size_t(5000)}) {
          ASSERT_EQ(ix.search(q, limit), fresh.search(q, limit)) << "[" << q << "] limit " << limit;
        }
      }
    }
    if (cfg.inputs >= 1000) {
      EXPECT_LT(asked_total, matched_total / 2) << "blocks that cannot hold better hits are read";
    }

    // Puts of new ids, of ids indexed in either part and of ids deleted
    // before, between deletions.
    std::map<uint64_t, std::string> live;
    for (const auto& [id, text] : docs) live[id] = text;
    std::erase_if(live, [&](const auto& e) { return !ix.contains(e.first); });
    const size_t ops = cfg.inputs >= 1000 ? 6000 : 300;
    for (size_t i = 1; i <= ops; ++i) {
      const uint64_t id = 1 + rng() % (cfg.id_range + 5);
      if (rng() % 4 == 0) {
        ASSERT_EQ(ix.delete_doc(id), oracle.erase(id)) << id;
        live.erase(id);
      } else {
        std::string text;
        for (size_t w = rng() % 12; w > 0; --w) text += word() + seps[rng() % 6];
        ix.put(id, text);
        oracle.put(id, text);
        live[id] = text;
      }
      if (i == 40 || i == ops / 2 || i == ops) check("after puts");
    }
    ix.seal();
    EXPECT_EQ(ix.recent_slots(), 0u);
    check("sealed");
    const Docs left(live.begin(), live.end());
    const Bm25Index fresh = Bm25Index::build("f", left);
    EXPECT_EQ(ix.doc_ids(), fresh.doc_ids());
    EXPECT_EQ(ix.doc_lens(), fresh.doc_lens());
    EXPECT_EQ(ix.postings(), fresh.postings());
    EXPECT_EQ(ix.term_count(), fresh.term_count());
  }
}

// Merges run a bounded step at a time among the writes. With a small pace
// every configuration starts many merges and writes between their steps:
// puts of new ids, of ids in the old sealed part, in the frozen recent part
// (copied into the merge or not yet) and in the new recent part, deletions
// of each, and a full seal in the middle of a merge. After every write the
// scores and the best hits equal the oracle's, and the index holds the
// oracle's ids; at the end a seal lays out what a fresh build lays out.
TEST(Bm25Index, MergesInStepsAnswerAsAFreshBuild) {
  const std::vector<std::string> vocab = {"apple", "pear", "plum", "fig", "kiwi", "lime", "date", "grape",
                                          "melon", "berry", "nut", "Été", "straße", "中文", "x1", "ab"};
  struct Config {
    uint64_t seed;
    size_t min_recent;
    uint64_t step_units;
    size_t docs;       // built at the start
    uint64_t id_range;
    size_t ops;
    int delete_share;  // one write in delete_share deletes
  };
  const Config configs[] = {
      {1, 8, 1, 40, 200, 1500, 4},       // steps of one unit: queries between every posting moved
      {2, 16, 40, 0, 400, 1500, 3},      // from an empty index
      {3, 32, 200, 300, 600, 2000, 2},   // deletions emptying the sealed part
      {4, 8, 5, 100, 120, 1500, 5},      // few ids: puts again of ids in every part
      {5, 64, 1000, 500, 100000, 1500, 6},
  };
  for (const auto& cfg : configs) {
    SCOPED_TRACE(cfg.seed);
    std::mt19937_64 rng(cfg.seed);
    auto text = [&] {
      std::string t;
      for (size_t w = rng() % 10; w > 0; --w) t += vocab[rng() % vocab.size()] + " ";
      // Now and then a word of its own, so terms come and go.
      if (rng() % 5 == 0) t += "w" + std::to_string(rng() % 50) + " ";
      return t;
    };
    Docs docs;
    for (size_t i = 0; i < cfg.docs; ++i) docs.push_back({1 + rng() % cfg.id_range, text()});
    auto held = std::make_unique<Bm25Index>(Bm25Index::build("f", docs));
    held->set_pace({cfg.min_recent, cfg.step_units});
    Oracle oracle(docs);
    std::map<uint64_t, std::string> live;
    for (const auto& [id, t] : docs) live[id] = t;
    const std::vector<std::string> queries = {"apple", "pear plum", "fig kiwi lime date", "w1 w2 apple",
                                              "grape melon berry nut Été x1", "w7"};
    size_t merging_writes = 0, merges = 0;
    bool sealed_mid_merge = false;
    for (size_t i = 0; i < cfg.ops; ++i) {
      if (i % 97 == 0) held = std::make_unique<Bm25Index>(std::move(*held));
      Bm25Index& ix = *held;
      const bool was_merging = ix.merging();
      uint64_t id = 1 + rng() % cfg.id_range;
      if (!live.empty() && rng() % 2 == 0) id = std::next(live.begin(), ptrdiff_t(rng() % live.size()))->first;
      if (rng() % cfg.delete_share == 0) {
        ASSERT_EQ(ix.delete_doc(id), oracle.erase(id)) << i;
        live.erase(id);
      } else {
        const std::string t = text();
        ix.put(id, t);
        oracle.put(id, t);
        live[id] = t;
      }
      merging_writes += was_merging;
      merges += was_merging && !ix.merging();
      if (ix.merging() && !sealed_mid_merge && merges >= 2) {
        ix.seal();
        sealed_mid_merge = true;
        ASSERT_FALSE(ix.merging());
      }
      ASSERT_EQ(ix.n_docs(), oracle.n()) << i;
      ASSERT_EQ(ix.total_tokens(), oracle.total()) << i;
      for (const auto& q : queries) {
        ASSERT_EQ(ix.scores(q), oracle.scores(q)) << i << " [" << q << "]";
        for (size_t limit : {size_t(1), size_t(4)}) ASSERT_EQ(ix.search(q, limit), oracle.search(q, limit)) << i << q;
      }
      if (i % 50 == 0) {
        std::vector<uint64_t> want;
        for (const auto& [k, _] : live) want.push_back(k);
        ASSERT_EQ(ix.ids(), want) << i;
        for (uint64_t k = 1; k <= std::min<uint64_t>(cfg.id_range, 200); ++k) ASSERT_EQ(ix.contains(k), live.count(k) > 0);
      }
    }
    EXPECT_GT(merges, 3u) << "merges ended among the writes";
    EXPECT_GT(merging_writes, merges * 2) << "writes ran while merges were under way";
    EXPECT_TRUE(sealed_mid_merge);
    Bm25Index& ix = *held;
    ix.seal();
    const Docs left(live.begin(), live.end());
    const Bm25Index fresh = Bm25Index::build("f", left);
    EXPECT_EQ(ix.doc_ids(), fresh.doc_ids());
    EXPECT_EQ(ix.doc_lens(), fresh.doc_lens());
    EXPECT_EQ(ix.postings(), fresh.postings());
    EXPECT_EQ(ix.term_count(), fresh.term_count());
  }
}

// The sort a merge orders its recent documents with, stopped and resumed
// after every few moves: the result is std::sort's, for lengths around the
// run length and its powers of two, and for budgets down to one move.
TEST(Bm25StepSort, EqualsOneSortWhateverTheSteps) {
  struct Case {
    size_t n, run;
    uint64_t budget;
  };
  const Case cases[] = {{0, 4, 1}, {1, 4, 1}, {4, 4, 1}, {5, 4, 1}, {8, 4, 3}, {9, 4, 2},
                        {33, 4, 1}, {100, 7, 5}, {1000, 16, 37}, {1025, 1024, 100}, {5000, 1, 1000}};
  for (const auto& c : cases) {
    std::mt19937_64 rng(c.n * 31 + c.run);
    std::vector<std::pair<uint64_t, uint32_t>> items;
    for (size_t i = 0; i < c.n; ++i) items.push_back({rng() % (c.n + 1), uint32_t(i)});
    StepSort<std::pair<uint64_t, uint32_t>> sort(items, c.run);
    size_t steps = 0;
    for (bool done = false; !done; ++steps) {
      uint64_t budget = c.budget;
      done = sort.step(budget);
      ASSERT_LT(steps, 1'000'000u) << c.n;
    }
    std::sort(items.begin(), items.end());
    EXPECT_EQ(sort.items(), items) << c.n << " " << c.run << " " << c.budget;
  }
}
