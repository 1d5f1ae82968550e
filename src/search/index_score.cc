// SEARCH_SCORE: the ranking cascade of one document for a prepared query.
// A row reads only the bitmaps of the terms its query tokens matched: their
// field entries for the best field and their block entries for closeness.
#include <algorithm>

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

double SearchIndex::score(const SearchQuery& q, uint32_t doc) const {
  const auto& tokens = q.tokens();
  const size_t n = tokens.size();
  if (n == 0) return 0.0;
  auto& matched = q.matched_;
  matched.clear();
  uint32_t m = 0, cost = 0;
  for (const auto& t : tokens) {
    std::span<const TermEntries* const> entries;
    if (t.exact.contains(doc)) {
      entries = t.exact_entries;
    } else if (t.one_edit && t.one_edit->docs.contains(doc)) {
      entries = t.one_edit_entries;
      cost += 1;
    } else if (t.two_edits && t.two_edits->docs.contains(doc)) {
      entries = t.two_edit_entries;
      cost += 2;
    } else {
      matched.emplace_back();
      continue;
    }
    ++m;
    // An empty span stands for an unmatched token; a matched one keeps a
    // span even when it holds no entries.
    matched.push_back(entries.empty() ? std::span<const TermEntries* const>(&kNoEntry, 1) : entries);
  }
  if (m == 0) return 0.0;

  const size_t nf = fields_.size();
  size_t best = nf;
  for (const auto& entries : matched) {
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

  const double proximity = cascade_proximity(matched, doc, q.blocks_a_, q.blocks_b_);
  const double attribute =
      nf >= 2 && best < nf ? (1.0 - double(best) / (double(nf) - 1.0)) * kAttributeScale : kAttributeScale;

  double exactness = 0.0;
  if (doc < doc_ids_.size()) {
    const uint16_t want = uint16_t(n);
    uint32_t least_nonzero = UINT32_MAX;
    bool equal = false;
    for (uint16_t c : token_counts(doc)) {
      if (c == want) equal = true;
      if (c != 0) least_nonzero = std::min<uint32_t>(least_nonzero, c);
    }
    if (equal)
      exactness = 1.0;
    else if (least_nonzero != UINT32_MAX && want < least_nonzero)
      exactness = double(want) / double(least_nonzero);
  }

  const double ratio = double(m) / double(n);
  const double typo = 1.0 - double(cost) / (2.0 * double(m));
  return ((((typo * kTypoScale) + (ratio * kRatioScale)) + proximity) + attribute) + exactness;
}

}  // namespace tolvane::search
