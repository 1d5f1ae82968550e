// SEARCH_SCORE: the ranking cascade of one document for a prepared query.
// A row reads only the bitmaps of the terms its query tokens matched: their
// field entries for the best field and their block entries for closeness.
#include <algorithm>
#include <array>

#include "search/index.h"

namespace tolvane::inline search {

namespace {

constexpr double kRatioScale = 1e12;
constexpr double kTypoScale = 1e9;
constexpr double kProximityScale = 1e6;
constexpr double kNoPairProximity = 500000.0;
constexpr double kAttributeScale = 1000.0;
// Stands for a matched token whose terms have no entries.
const TermEntries* const kNoEntry = nullptr;

// The blocks at which the terms of `entries` occur in `doc`, ascending and
// distinct.
void blocks_of(std::span<const TermEntries* const> entries, uint32_t doc, std::vector<uint16_t>& out) {
  out.clear();
  size_t sources = 0;
  for (const TermEntries* e : entries) {
    if (!e) continue;
    const size_t before = out.size();
    for (const auto& [block, docs] : e->blocks)
      if (docs.contains(doc)) out.push_back(block);
    if (out.size() > before) ++sources;
  }
  if (sources > 1) {
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
  }
}

// The least |a - b| over a in `a` and b in `b`, both ascending.
uint32_t least_gap(const std::vector<uint16_t>& a, const std::vector<uint16_t>& b) {
  uint32_t best = UINT32_MAX;
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size() && best > 0) {
    const uint32_t x = a[i], y = b[j];
    best = std::min(best, x > y ? x - y : y - x);
    if (x < y)
      ++i;
    else
      ++j;
  }
  return best;
}

}  // namespace

double SearchIndex::cascade_proximity(std::span<const std::span<const TermEntries* const>> matched, uint32_t doc,
                                      std::vector<uint16_t>& scratch_a, std::vector<uint16_t>& scratch_b) const {
  if (matched.size() < 2) return kProximityScale;
  double sum = 0.0;
  uint32_t pairs = 0;
  // scratch_a holds the blocks of token `have` when have == i.
  size_t have = SIZE_MAX;
  for (size_t i = 0; i + 1 < matched.size(); ++i) {
    if (matched[i].empty() || matched[i + 1].empty()) continue;
    if (have != i) blocks_of(matched[i], doc, scratch_a);
    blocks_of(matched[i + 1], doc, scratch_b);
    std::swap(scratch_a, scratch_b);  // scratch_a: token i + 1; scratch_b: token i
    have = i + 1;
    if (scratch_a.empty() || scratch_b.empty()) continue;
    const uint32_t gap = least_gap(scratch_b, scratch_a);
    sum += 1.0 / (double(gap) + 1.0);
    ++pairs;
  }
  return pairs > 0 ? (sum / double(pairs)) * kProximityScale : kNoPairProximity;
}

std::pair<uint32_t, uint32_t> SearchIndex::match_tokens(const SearchQuery& q, uint32_t doc,
                                                      std::span<const TokenMatch> known) const {
  auto& matched = q.matched_;
  matched.clear();
  uint32_t m = 0, cost = 0;
  const auto& tokens = q.tokens();
  for (size_t i = 0; i < tokens.size(); ++i) {
    const auto& t = tokens[i];
    TokenMatch how = i < known.size() ? known[i] : TokenMatch::Unknown;
    if (how == TokenMatch::Unknown) {
      how = t.exact.contains(doc)                            ? TokenMatch::Exact
            : t.one_edit && t.one_edit->docs.contains(doc)   ? TokenMatch::OneEdit
            : t.two_edits && t.two_edits->docs.contains(doc) ? TokenMatch::TwoEdits
                                                             : TokenMatch::None;
    }
    std::span<const TermEntries* const> entries;
    switch (how) {
      case TokenMatch::Exact: entries = t.exact_entries; break;
      case TokenMatch::OneEdit:
        entries = t.one_edit_entries;
        cost += 1;
        break;
      case TokenMatch::TwoEdits:
        entries = t.two_edit_entries;
        cost += 2;
        break;
      default: matched.emplace_back(); continue;
    }
    ++m;
    // An empty span stands for an unmatched token; a matched one keeps a
    // span even when it holds no entries.
    matched.push_back(entries.empty() ? std::span<const TermEntries* const>(&kNoEntry, 1) : entries);
  }
  return {m, cost};
}

double SearchIndex::attribute_of(const SearchQuery& q, uint32_t doc) const {
  // With one field every match is in the earliest field.
  const size_t nf = fields_.size();
  if (nf < 2) return kAttributeScale;
  size_t best = nf;
  for (const auto& entries : q.matched_) {
    for (const TermEntries* e : entries) {
      if (!e) continue;
      for (const auto& [f, docs] : e->fields) {
        if (f >= best) break;
        if (docs.contains(doc)) {
          best = f;
          break;
        }
      }
      if (best == 0) break;
    }
    if (best == 0) break;
  }
  return best < nf ? (1.0 - double(best) / (double(nf) - 1.0)) * kAttributeScale : kAttributeScale;
}

namespace {

// The least token count of a non-empty field of a document's nf fields
// (UINT32_MAX when none), or kExactCount when a field holds exactly n
// tokens.
constexpr uint32_t kExactCount = UINT32_MAX - 1;
inline uint32_t least_count(const uint16_t* counts, size_t nf, size_t n) {
  const uint16_t want = uint16_t(n);
  uint32_t least_nonzero = UINT32_MAX;
  for (size_t f = 0; f < nf; ++f) {
    const uint16_t c = counts[f];
    if (c == want) return kExactCount;
    if (c != 0) least_nonzero = std::min<uint32_t>(least_nonzero, c);
  }
  return least_nonzero;
}

// The exactness for what least_count gave.
inline double exactness_for(uint32_t least, size_t n) {
  if (least == kExactCount) return 1.0;
  const uint16_t want = uint16_t(n);
  return least != UINT32_MAX && want < least ? double(want) / double(least) : 0.0;
}

// The exactness criterion for a query of n tokens over the token counts of
// one document's nf fields: 1 when a field holds exactly n tokens, else n
// over the fewest tokens of a non-empty field when that is more than n.
inline double exactness_at(const uint16_t* counts, size_t nf, size_t n) {
  return exactness_for(least_count(counts, nf, n), n);
}

}  // namespace

double SearchIndex::exactness_of(size_t n, uint32_t doc) const {
  if (doc >= doc_ids_.size()) return 0.0;
  const size_t nf = fields_.size();
  return exactness_at(token_counts_.data() + size_t(doc) * nf, nf, n);
}

namespace {

// The rank of the criteria: matched tokens m of n, their typo cost, and the
// rest in order.
double combine(uint32_t m, size_t n, uint32_t cost, double proximity, double attribute, double exactness) {
  const double ratio = double(m) / double(n);
  const double typo = 1.0 - double(cost) / (2.0 * double(m));
  return ((((typo * kTypoScale) + (ratio * kRatioScale)) + proximity) + attribute) + exactness;
}

}  // namespace

double SearchIndex::score_matched(const SearchQuery& q, uint32_t doc, uint32_t m, uint32_t cost) const {
  if (m == 0) return 0.0;
  const double proximity = cascade_proximity(q.matched_, doc, q.blocks_a_, q.blocks_b_);
  return combine(m, q.tokens().size(), cost, proximity, attribute_of(q, doc), exactness_of(q.tokens().size(), doc));
}

double SearchIndex::score(const SearchQuery& q, uint32_t doc) const {
  if (q.empty()) return 0.0;
  const auto [m, cost] = match_tokens(q, doc, {});
  return score_matched(q, doc, m, cost);
}

namespace {

// The most a row with m of n tokens matched at typo cost `cost` and
// exactness e can score: closeness at most kProximityScale and the best
// field's share at most kAttributeScale. The sum before exactness is kept
// per (m, cost), which take few values; adding e last, as combine() does,
// keeps the bound above the score under rounding.
class ScoreBound {
 public:
  explicit ScoreBound(size_t n) : n_(n), partial_((n + 1) * (2 * n + 1), -1.0) {}
  // The bound less its exactness term (which is at most 1: a row whose
  // bound with 1 falls short needs no exactness worked out).
  double before_exactness(uint32_t m, uint32_t cost) {
    double& b = partial_[size_t(m) * (2 * n_ + 1) + cost];
    if (b < 0.0) b = combine(m, n_, cost, kProximityScale, kAttributeScale, 0.0);
    return b;
  }

 private:
  size_t n_;
  std::vector<double> partial_;
};

}  // namespace

namespace {

// The exactness criterion of a row's document, read straight from the token
// counts (documents past the end have none). Rows share few counts: the
// value for each count below kKept is worked out once.
class RowExactness {
 public:
  RowExactness(const uint16_t* counts, size_t docs, size_t fields, size_t n)
      : counts_(counts), docs_(docs), fields_(fields), n_(n) {
    kept_.fill(kUnset);
  }
  double operator()(uint32_t doc) {
    if (doc >= docs_) return 0.0;
    const uint32_t least = least_count(counts_ + size_t(doc) * fields_, fields_, n_);
    if (least >= kKept) return exactness_for(least, n_);
    double& e = kept_[least];
    if (e == kUnset) e = exactness_for(least, n_);
    return e;
  }

 private:
  static constexpr uint32_t kKept = 512;
  static constexpr double kUnset = -1.0;
  const uint16_t* counts_;
  size_t docs_, fields_, n_;
  std::array<double, kKept> kept_;
};

}  // namespace

// How each query token matches the whole of `within` (each way of matching
// tried in score()'s order: a token matches all of it one way when every
// earlier way misses all of it), Unknown where rows differ; all Unknown
// without `within`.
std::vector<SearchIndex::TokenMatch> SearchIndex::known_matches(const SearchQuery& q, const RoaringBitmap* within) {
  const auto& tokens = q.tokens();
  std::vector<TokenMatch> known(tokens.size(), TokenMatch::Unknown);
  if (!within) return known;
  for (size_t i = 0; i < tokens.size(); ++i) {
    const auto& t = tokens[i];
    const RoaringBitmap* ways[] = {&t.exact, t.one_edit ? &t.one_edit->docs : nullptr,
                                   t.two_edits ? &t.two_edits->docs : nullptr};
    const TokenMatch kinds[] = {TokenMatch::Exact, TokenMatch::OneEdit, TokenMatch::TwoEdits};
    TokenMatch how = TokenMatch::None;
    for (size_t w = 0; w < 3 && how == TokenMatch::None; ++w) {
      if (!ways[w] || !within->intersects(*ways[w])) continue;
      how = within->is_subset_of(*ways[w]) ? kinds[w] : TokenMatch::Unknown;
    }
    known[i] = how;
  }
  return known;
}

SearchIndex::RowShared SearchIndex::row_shared(const SearchQuery& q, std::span<const TokenMatch> known) const {
  RowShared out;
  out.all_known = !q.empty() && std::none_of(known.begin(), known.end(),
                                             [](TokenMatch how) { return how == TokenMatch::Unknown; });
  // Every token's match is known: the same for every row, and q.matched_
  // stays as it leaves it.
  if (out.all_known) out.match = match_tokens(q, 0, known);
  return out;
}

std::vector<size_t> SearchIndex::best_rows(const SearchQuery& q, std::span<const uint32_t> docs, size_t k,
                                           const RoaringBitmap* within) const {
  std::vector<size_t> out;
  if (k == 0 || docs.empty()) return out;
  const size_t n = q.tokens().size();
  const std::vector<TokenMatch> known = known_matches(q, within);
  const RowShared shared = row_shared(q, known);
  RowExactness exactness(token_counts_.data(), doc_ids_.size(), fields_.size(), n);
  ScoreBound bound(n);
  // The rows kept, worst first on top of the heap: a lower score, or an
  // equal one at a later place.
  struct Kept {
    double score;
    size_t place;
  };
  auto better = [](const Kept& a, const Kept& b) { return a.score > b.score || (a.score == b.score && a.place < b.place); };
  std::vector<Kept> heap;
  heap.reserve(k + 1);
  for (size_t place = 0; place < docs.size(); ++place) {
    const uint32_t doc = docs[place];
    double s = 0.0;
    if (n > 0) {
      const auto [m, cost] = shared.all_known ? shared.match : match_tokens(q, doc, known);
      // Rows come in place order, so an equal score loses to every kept one.
      if (heap.size() == k && m == 0) continue;  // scores 0, as the worst kept at best
      if (heap.size() == k) {
        const double before = bound.before_exactness(m, cost), least = heap.front().score;
        if (!(before + 1.0 > least) || !(before + exactness(doc) > least)) continue;
      }
      s = score_matched(q, doc, m, cost);
    }
    const Kept row{s, place};
    if (heap.size() < k) {
      heap.push_back(row);
      std::push_heap(heap.begin(), heap.end(), better);
    } else if (better(row, heap.front())) {
      std::pop_heap(heap.begin(), heap.end(), better);
      heap.back() = row;
      std::push_heap(heap.begin(), heap.end(), better);
    }
  }
  std::sort_heap(heap.begin(), heap.end(), better);
  out.reserve(heap.size());
  for (const Kept& r : heap) out.push_back(r.place);
  return out;
}

std::vector<SearchIndex::ScoredRow> SearchIndex::rows_reaching_top(const SearchQuery& q,
                                                                   std::span<const uint32_t> docs, size_t k,
                                                                   const RoaringBitmap* within) const {
  std::vector<ScoredRow> out;
  if (k == 0 || docs.empty()) return out;
  const size_t n = q.tokens().size();
  const std::vector<TokenMatch> known = known_matches(q, within);
  const RowShared shared = row_shared(q, known);
  RowExactness exactness(token_counts_.data(), doc_ids_.size(), fields_.size(), n);
  ScoreBound bound(n);
  // The k best scores so far, the least on top: rows scoring below it can
  // no longer reach the top k.
  std::vector<double> best;
  best.reserve(k + 1);
  auto floor = [&] { return best.size() == k ? best.front() : -1.0; };
  size_t compact_at = 2 * k + 64;
  for (size_t row = 0; row < docs.size(); ++row) {
    const uint32_t doc = docs[row];
    double s = 0.0;
    if (n > 0) {
      const auto [m, cost] = shared.all_known ? shared.match : match_tokens(q, doc, known);
      // Rows come in any order: an equal score may still win on place.
      if (m == 0) {
        if (0.0 < floor()) continue;
      } else {
        const double before = bound.before_exactness(m, cost);
        if (before + 1.0 < floor() || before + exactness(doc) < floor()) continue;
      }
      s = score_matched(q, doc, m, cost);
    }
    if (s < floor()) continue;
    out.push_back(ScoredRow{s, row});
    if (best.size() < k) {
      best.push_back(s);
      std::push_heap(best.begin(), best.end(), std::greater<>());
    } else if (s > best.front()) {
      std::pop_heap(best.begin(), best.end(), std::greater<>());
      best.back() = s;
      std::push_heap(best.begin(), best.end(), std::greater<>());
    }
    if (out.size() >= compact_at) {
      std::erase_if(out, [f = floor()](const ScoredRow& r) { return r.score < f; });
      compact_at = std::max(compact_at, 2 * out.size());
    }
  }
  std::erase_if(out, [f = floor()](const ScoredRow& r) { return r.score < f; });
  return out;
}

}  // namespace tolvane::search
