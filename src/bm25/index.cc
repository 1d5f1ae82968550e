#include "bm25/index.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <numeric>

#include "absl/container/flat_hash_set.h"
#include "bm25/tokenizer.h"
#include "util/leb128.h"

namespace tolvane::inline bm25 {

namespace {

// Beyond this many weighed terms a query accumulates into an array over all
// positions instead of merging sorted lists term by term.
constexpr size_t kMergeTerms = 4;

// One term's share of a document's score, in this exact order of operations.
inline double term_score(double tf, double idf, double dl, double avgdl) {
  return (tf * 2.2 * idf) / ((dl * 0.75 / avgdl + 0.25) * 1.2 + tf);
}

// A term's shares by (tf, dl). Long lists read the common small values from
// a table computed once per query with the same expression, so every share
// is bit for bit the one term_score gives.
class Shares {
 public:
  static constexpr uint32_t kTf = 4;
  static constexpr uint32_t kDl = 64;
  static constexpr uint32_t kMinDf = 2048;  // shorter lists compute each share

  Shares(double idf, double avgdl, const uint32_t* lens, uint32_t df) : idf_(idf), avgdl_(avgdl), lens_(lens) {
    table_ = df >= kMinDf;
    if (!table_) return;
    for (uint32_t tf = 1; tf <= kTf; ++tf) {
      for (uint32_t dl = 0; dl < kDl; ++dl) cell_[(tf - 1) * kDl + dl] = term_score(double(tf), idf, double(dl), avgdl);
    }
  }

  double operator()(uint32_t pos, double tf) const {
    const uint32_t dl = lens_[pos];
    if (table_ && tf <= double(kTf) && dl < kDl) return cell_[(uint32_t(tf) - 1) * kDl + dl];
    return term_score(tf, idf_, double(dl), avgdl_);
  }

 private:
  double idf_;
  double avgdl_;
  const uint32_t* lens_;
  bool table_ = false;
  double cell_[kTf * kDl];
};

// Keeps the (tf, dl) pairs that no other pair beats in both (a larger or
// equal tf with a smaller or equal dl), appending them to `out`.
void append_frontier(std::vector<std::pair<uint32_t, uint32_t>>& pairs,
                     std::vector<std::pair<uint32_t, uint32_t>>& out) {
  // By tf descending, then dl ascending: a pair is kept when its dl is below
  // that of every pair with a larger tf.
  std::sort(pairs.begin(), pairs.end(),
            [](const auto& a, const auto& b) { return a.first != b.first ? a.first > b.first : a.second < b.second; });
  uint32_t least_dl = UINT32_MAX;
  for (const auto& pr : pairs) {
    if (pr.second < least_dl) {
      out.push_back(pr);
      least_dl = pr.second;
    }
  }
}

void put_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(char((v >> (8 * i)) & 0xFF));
}

struct Occurrence {
  uint32_t term;
  uint32_t pos;
  uint32_t tf;
};

}  // namespace

template <typename Pairs>
Bm25Index Bm25Index::build_from(std::string field, const Pairs& docs) {
  Bm25Index ix;
  ix.field_ = std::move(field);

  // Documents in ascending id, each id with its last text.
  std::vector<std::pair<uint64_t, size_t>> order(docs.size());
  bool ascending = true;
  for (size_t i = 0; i < docs.size(); ++i) {
    order[i] = {docs[i].first, i};
    if (i > 0 && docs[i].first <= docs[i - 1].first) ascending = false;
  }
  if (!ascending) {
    std::sort(order.begin(), order.end());
    size_t w = 0;
    for (size_t i = 0; i < order.size(); ++i) {
      if (i + 1 < order.size() && order[i + 1].first == order[i].first) continue;
      order[w++] = order[i];
    }
    order.resize(w);
  }
  const size_t m = order.size();
  ix.ids_.resize(m);
  for (size_t p = 0; p < m; ++p) ix.ids_[p] = order[p].first;
  ix.live_.assign(m, 1);
  ix.doc_lens_.resize(m);
  ix.n_docs_ = m;

  // Tokens to term numbers; each document's distinct terms with their counts.
  std::deque<std::string> texts;  // stable addresses for the map's keys
  absl::flat_hash_map<std::string_view, uint32_t> term_no;
  std::vector<uint32_t> df;
  std::vector<Occurrence> occ;
  std::vector<uint32_t> doc_terms;
  for (size_t p = 0; p < m; ++p) {
    doc_terms.clear();
    for_each_token(std::string_view(docs[order[p].second].second), [&](std::string_view t) {
      auto it = term_no.find(t);
      if (it == term_no.end()) {
        texts.emplace_back(t);
        it = term_no.emplace(texts.back(), uint32_t(df.size())).first;
        df.push_back(0);
      }
      doc_terms.push_back(it->second);
    });
    ix.doc_lens_[p] = uint32_t(doc_terms.size());
    ix.total_tokens_ += doc_terms.size();
    std::sort(doc_terms.begin(), doc_terms.end());
    for (size_t i = 0; i < doc_terms.size();) {
      size_t j = i + 1;
      while (j < doc_terms.size() && doc_terms[j] == doc_terms[i]) ++j;
      occ.push_back({doc_terms[i], uint32_t(p), uint32_t(j - i)});
      ++df[doc_terms[i]];
      i = j;
    }
  }

  // Terms in bytewise order; each list's postings gathered in position order.
  const size_t nt = df.size();
  std::vector<uint32_t> sorted(nt);
  std::iota(sorted.begin(), sorted.end(), 0u);
  std::sort(sorted.begin(), sorted.end(), [&](uint32_t a, uint32_t b) { return texts[a] < texts[b]; });
  std::vector<uint64_t> first(nt);
  uint64_t at = 0;
  for (uint32_t t : sorted) {
    first[t] = at;
    at += df[t];
  }
  ix.posting_pos_.resize(occ.size());
  std::vector<uint32_t> tfs(occ.size());
  {
    std::vector<uint64_t> cursor = first;
    for (const Occurrence& o : occ) {
      uint64_t slot = cursor[o.term]++;
      ix.posting_pos_[slot] = o.pos;
      tfs[slot] = o.tf;
    }
  }
  // Each document's distinct terms, for deletions: occ is in position order.
  ix.doc_terms_first_.assign(m + 1, 0);
  ix.doc_terms_.resize(occ.size());
  for (size_t i = 0; i < occ.size(); ++i) {
    ix.doc_terms_[i] = occ[i].term;
    ++ix.doc_terms_first_[occ[i].pos + 1];
  }
  for (size_t p = 0; p < m; ++p) ix.doc_terms_first_[p + 1] += ix.doc_terms_first_[p];
  ix.live_df_ = df;
  std::vector<Occurrence>().swap(occ);

  ix.postings_.reserve(tfs.size() * 3 + nt * 12);
  std::vector<std::pair<uint32_t, uint32_t>> pairs;
  ix.dict_.reserve(nt);
  for (uint32_t t : sorted) {
    while (ix.postings_.size() % 8 != 0) ix.postings_.push_back('\0');
    Term term;
    term.entry.offset = ix.postings_.size();
    term.first = first[t];
    term.df = df[t];
    term.no = t;
    term.first_block = ix.blocks_.size();
    put_u32(ix.postings_, df[t]);
    uint64_t prev = 0;
    for (uint64_t s = first[t]; s < first[t] + df[t]; ++s) {
      const uint32_t pos = ix.posting_pos_[s];
      if ((s - first[t]) % kBlock == 0) {
        const uint64_t block_end = std::min<uint64_t>(s + kBlock, first[t] + df[t]);
        ix.blocks_.push_back({ix.posting_pos_[block_end - 1], uint32_t(ix.postings_.size() - term.entry.offset),
                              uint32_t(ix.frontier_.size()), 0});
        pairs.clear();
        for (uint64_t k = s; k < block_end; ++k) pairs.push_back({tfs[k], ix.doc_lens_[ix.posting_pos_[k]]});
        append_frontier(pairs, ix.frontier_);
        ix.blocks_.back().frontier_count = uint32_t(ix.frontier_.size() - ix.blocks_.back().frontier_first);
      }
      const uint64_t id = ix.ids_[pos];
      put_uv(ix.postings_, id - prev);
      put_uv(ix.postings_, tfs[s]);
      prev = id;
    }
    term.entry.len = uint32_t(ix.postings_.size() - term.entry.offset);
    // The list's frontier, from those of its blocks.
    pairs.assign(ix.frontier_.begin() + ptrdiff_t(ix.blocks_[term.first_block].frontier_first), ix.frontier_.end());
    term.frontier_first = ix.frontier_.size();
    append_frontier(pairs, ix.frontier_);
    term.frontier_count = uint32_t(ix.frontier_.size() - term.frontier_first);
    ix.dict_.emplace(std::move(texts[t]), term);
  }
  return ix;
}

Bm25Index Bm25Index::build(std::string field, std::span<const std::pair<uint64_t, std::string_view>> docs) {
  return build_from(std::move(field), docs);
}

Bm25Index Bm25Index::build(std::string field, std::span<const std::pair<uint64_t, std::string>> docs) {
  return build_from(std::move(field), docs);
}

double Bm25Index::avgdl() const {
  if (n_docs_ == 0 || total_tokens_ == 0) return 1.0;
  return double(total_tokens_) / double(n_docs_);
}

bool Bm25Index::contains(uint64_t id) const {
  auto it = std::lower_bound(ids_.begin(), ids_.end(), id);
  return it != ids_.end() && *it == id && live_[size_t(it - ids_.begin())];
}

bool Bm25Index::delete_doc(uint64_t id) {
  auto it = std::lower_bound(ids_.begin(), ids_.end(), id);
  if (it == ids_.end() || *it != id) return false;
  const size_t p = size_t(it - ids_.begin());
  if (!live_[p]) return false;
  live_[p] = 0;
  for (uint64_t k = doc_terms_first_[p]; k < doc_terms_first_[p + 1]; ++k) --live_df_[doc_terms_[k]];
  total_tokens_ -= std::min<uint64_t>(total_tokens_, doc_lens_[p]);
  if (n_docs_ > 0) --n_docs_;
  return true;
}

const TermEntry* Bm25Index::term(std::string_view token) const {
  auto it = dict_.find(absl::string_view(token.data(), token.size()));
  return it == dict_.end() ? nullptr : &it->second.entry;
}

std::vector<Posting> Bm25Index::get_postings(const TermEntry& entry) const {
  std::vector<Posting> out;
  const uint64_t size = postings_.size();
  if (entry.offset >= size || entry.offset + entry.len > size || entry.len < 4) return out;
  std::string_view list = std::string_view(postings_).substr(size_t(entry.offset), entry.len);
  uint32_t count = 0;
  for (int i = 0; i < 4; ++i) count |= uint32_t(uint8_t(list[size_t(i)])) << (8 * i);
  out.reserve(std::min<size_t>(count, list.size() / 2));
  uint64_t id = 0;
  size_t pos = 4;
  while (pos < list.size()) {
    auto delta = decode_varint(list.substr(pos));
    if (!delta) break;
    pos += delta->second;
    auto tf = decode_varint(list.substr(pos));
    if (!tf) break;
    pos += tf->second;
    id += delta->first;
    out.push_back({id, uint32_t(tf->first)});
  }
  return out;
}

std::vector<Bm25Index::Weighed> Bm25Index::weigh(std::string_view query) const {
  std::vector<Weighed> out;
  if (dict_.empty()) return out;
  const double n = double(n_docs_);
  absl::flat_hash_set<const Term*> seen;
  for_each_token(query, [&](std::string_view t) {
    auto it = dict_.find(absl::string_view(t.data(), t.size()));
    // A term no indexed document holds any more is not weighed, as after a
    // build without those documents.
    if (it == dict_.end() || live_df_[it->second.no] == 0 || !seen.insert(&it->second).second) return;
    const double df = double(live_df_[it->second.no]);
    double idf = std::log((n - df + 0.5) / (df + 0.5) + 1.0);
    if (idf < 0) idf = 0;
    out.push_back({&it->second, idf});
  });
  return out;
}

template <typename F>
void Bm25Index::walk(const Term& t, F&& f) const {
  const auto* base = reinterpret_cast<const uint8_t*>(postings_.data());
  const uint8_t* p = base + t.entry.offset + 4;
  const uint8_t* end = base + t.entry.offset + t.entry.len;
  const uint32_t* pos = posting_pos_.data() + t.first;
  for (uint32_t i = 0; i < t.df; ++i) {
    // The id delta is skipped: posting_pos_ gives the position.
    while (p < end && (*p & 0x80)) ++p;
    if (p >= end || ++p >= end) return;
    uint64_t tf = *p++;
    if (tf & 0x80) {
      tf &= 0x7F;
      for (int shift = 7;; shift += 7) {
        if (p >= end || shift > 28) return;
        const uint8_t b = *p++;
        tf |= uint64_t(b & 0x7F) << shift;
        if (!(b & 0x80)) break;
      }
    }
    if (live_[pos[i]]) f(pos[i], double(tf));
  }
}

template <typename F>
void Bm25Index::visit_scores(const std::vector<Weighed>& terms, F&& f) const {
  if (terms.empty() || n_docs_ == 0) return;
  const double avg = avgdl();

  if (terms.size() == 1) {
    const Shares share(terms[0].idf, avg, doc_lens_.data(), terms[0].term->df);
    walk(*terms[0].term, [&](uint32_t pos, double tf) { f(ids_[pos], 0.0 + share(pos, tf)); });
    return;
  }

  if (terms.size() <= kMergeTerms) {
    // Sorted (position, score) lists merged term after term.
    std::vector<std::pair<uint32_t, double>> acc, next;
    for (const Weighed& w : terms) {
      const Shares share(w.idf, avg, doc_lens_.data(), w.term->df);
      next.clear();
      next.reserve(acc.size() + w.term->df);
      size_t a = 0;
      walk(*w.term, [&](uint32_t pos, double tf) {
        while (a < acc.size() && acc[a].first < pos) next.push_back(acc[a++]);
        double s = share(pos, tf);
        if (a < acc.size() && acc[a].first == pos) {
          next.push_back({pos, acc[a++].second + s});
        } else {
          next.push_back({pos, 0.0 + s});
        }
      });
      next.insert(next.end(), acc.begin() + ptrdiff_t(a), acc.end());
      acc.swap(next);
    }
    for (const auto& [pos, s] : acc) f(ids_[pos], s);
    return;
  }

  std::vector<double> acc(ids_.size(), 0.0);
  std::vector<uint8_t> hit(ids_.size(), 0);
  for (const Weighed& w : terms) {
    const Shares share(w.idf, avg, doc_lens_.data(), w.term->df);
    walk(*w.term, [&](uint32_t pos, double tf) {
      acc[pos] += share(pos, tf);
      hit[pos] = 1;
    });
  }
  for (size_t p = 0; p < ids_.size(); ++p) {
    if (hit[p]) f(ids_[p], acc[p]);
  }
}

std::vector<Bm25Hit> Bm25Index::scores(std::string_view query) const {
  std::vector<Bm25Hit> hits;
  visit_scores(weigh(query), [&](uint64_t id, double score) { hits.push_back({id, score}); });
  return hits;
}

void Bm25Index::rank(std::vector<Bm25Hit>& hits, uint64_t limit) {
  auto better = [](const Bm25Hit& a, const Bm25Hit& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.id < b.id;
  };
  if (limit < hits.size()) {
    std::partial_sort(hits.begin(), hits.begin() + ptrdiff_t(limit), hits.end(), better);
    hits.resize(size_t(limit));
  } else {
    std::sort(hits.begin(), hits.end(), better);
  }
}

namespace {

// Keeps the best `limit` of hits offered by ascending id: a later hit with an
// equal score never displaces an earlier one.
class TopHits {
 public:
  explicit TopHits(uint64_t limit) : limit_(limit) {}

  void offer(uint64_t id, double score) {
    if (hits_.size() < limit_) {
      hits_.push_back({id, score});
      std::push_heap(hits_.begin(), hits_.end(), better);
    } else if (score > hits_.front().score) {
      std::pop_heap(hits_.begin(), hits_.end(), better);
      hits_.back() = {id, score};
      std::push_heap(hits_.begin(), hits_.end(), better);
    }
  }

  bool full() const { return hits_.size() >= limit_; }
  double worst() const { return hits_.front().score; }
  // Whether a hit with this score, later in id order than every hit held,
  // would be kept.
  bool admits(double score) const { return !full() || score > worst(); }

  std::vector<Bm25Hit> take() {
    std::sort_heap(hits_.begin(), hits_.end(), better);
    return std::move(hits_);
  }

  // The heap's front is its worst hit.
  static bool better(const Bm25Hit& a, const Bm25Hit& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.id < b.id;
  }

 private:
  uint64_t limit_;
  std::vector<Bm25Hit> hits_;
};

// Above this limit the matches are collected and ranked once.
constexpr uint64_t kHeapLimit = 1024;

}  // namespace

std::vector<Bm25Hit> Bm25Index::search(std::string_view query, uint64_t limit) const {
  return search_where(query, limit, [](uint64_t) { return true; });
}


// One weighed term's list read posting by posting, with jumps to the start
// of a later block.
class Bm25Index::Cursor {
 public:
  static constexpr uint32_t kEnd = UINT32_MAX;

  Cursor(const Bm25Index& ix, const Weighed& w, double avgdl)
      : ix_(&ix),
        term_(w.term),
        idf_(w.idf),
        avgdl_(avgdl),
        share_(w.idf, avgdl, ix.doc_lens_.data(), w.term->df),
        list_(reinterpret_cast<const uint8_t*>(ix.postings_.data()) + w.term->entry.offset),
        end_(list_ + w.term->entry.len),
        p_(list_ + 4) {
    load();
  }

  uint32_t pos() const { return pos_; }
  double share() const { return share_(pos_, double(tf_)); }
  void next() {
    ++i_;
    load();
  }
  const Block& block() const { return ix_->blocks_[term_->first_block + i_ / kBlock]; }
  // A bound on the share of every posting of the current block, with room
  // for the rounding of sums.
  double block_bound() {
    const uint32_t b = i_ / kBlock;
    if (b != bound_block_) {
      const Block& blk = block();
      bound_block_ = b;
      bound_ = frontier_bound(blk.frontier_first, blk.frontier_count);
    }
    return bound_;
  }
  // A bound on the share of every posting of the list.
  double list_bound() const { return frontier_bound(term_->frontier_first, term_->frontier_count); }
  // Moves to the first posting at position `d` or later.
  void seek(uint32_t d) {
    while (pos_ != kEnd && pos_ < d) {
      const uint32_t last = block().last_pos;
      if (last < d) {
        skip_through(last);
      } else {
        next();
      }
    }
  }
  // Moves to the first posting past position `last`, which is within the
  // current block.
  void skip_through(uint32_t last) {
    if (block().last_pos == last) {
      const uint32_t b = i_ / kBlock + 1;
      i_ = b * kBlock;
      if (i_ >= term_->df) {
        pos_ = kEnd;
        return;
      }
      p_ = list_ + ix_->blocks_[term_->first_block + b].offset;
      load();
      return;
    }
    while (pos_ != kEnd && pos_ <= last) next();
  }

 private:
  double frontier_bound(uint64_t first, uint32_t count) const {
    double best = 0;
    for (uint32_t k = 0; k < count; ++k) {
      const auto& [tf, dl] = ix_->frontier_[first + k];
      best = std::max(best, term_score(double(tf), idf_, double(dl), avgdl_));
    }
    return best * (1 + 1e-9);
  }

  // Reads posting i_ at p_.
  void load() {
    if (i_ >= term_->df) {
      pos_ = kEnd;
      return;
    }
    while (p_ < end_ && (*p_ & 0x80)) ++p_;  // the id delta
    if (p_ >= end_ || ++p_ >= end_) {
      pos_ = kEnd;
      return;
    }
    uint64_t tf = *p_++;
    if (tf & 0x80) {
      tf &= 0x7F;
      for (int shift = 7;; shift += 7) {
        if (p_ >= end_ || shift > 28) {
          pos_ = kEnd;
          return;
        }
        const uint8_t b = *p_++;
        tf |= uint64_t(b & 0x7F) << shift;
        if (!(b & 0x80)) break;
      }
    }
    tf_ = uint32_t(tf);
    pos_ = ix_->posting_pos_[term_->first + i_];
  }

  const Bm25Index* ix_;
  const Term* term_;
  double idf_;
  double avgdl_;
  Shares share_;
  const uint8_t* list_;
  const uint8_t* end_;
  const uint8_t* p_;
  uint32_t i_ = 0;
  uint32_t pos_ = kEnd;
  uint32_t tf_ = 0;
  uint32_t bound_block_ = UINT32_MAX;
  double bound_ = 0;
};

std::vector<Bm25Hit> Bm25Index::search_where(std::string_view query, uint64_t limit,
                                             absl::FunctionRef<bool(uint64_t)> keep) const {
  if (limit == 0) return {};
  const std::vector<Weighed> terms = weigh(query);
  if (terms.empty() || n_docs_ == 0) return {};
  if (limit > kHeapLimit || terms.size() > kMergeTerms * 4) {
    std::vector<Bm25Hit> hits;
    visit_scores(terms, [&](uint64_t id, double score) {
      if (keep(id)) hits.push_back({id, score});
    });
    rank(hits, limit);
    return hits;
  }

  // Documents in ascending position. Once `limit` hits are held, a list
  // whose bound, with those of the lists bounded lower, sums to no more than
  // the worst hit held cannot bring a document in by itself: such lists
  // ("optional") are only looked up at the documents of the others
  // ("required"). A window that ends with the first block to end among the
  // required lists is skipped whole when the bounds of those blocks with
  // postings in it, plus the optional lists' bounds, sum to no more than the
  // worst hit held. A skipped document comes later in id order than every
  // hit held, so even an equal score would not displace one.
  const double avg = avgdl();
  std::vector<Cursor> cur;
  cur.reserve(terms.size());
  for (const Weighed& w : terms) cur.emplace_back(*this, w, avg);
  std::vector<double> list_bound(cur.size());
  std::vector<size_t> by_bound(cur.size());
  for (size_t i = 0; i < cur.size(); ++i) {
    list_bound[i] = cur[i].list_bound();
    by_bound[i] = i;
  }
  std::sort(by_bound.begin(), by_bound.end(), [&](size_t a, size_t b) { return list_bound[a] < list_bound[b]; });
  TopHits top(limit);
  std::vector<uint8_t> optional(cur.size(), 0);
  double optional_bound = 0;
  // Moves lists from required to optional as the worst hit held rises.
  auto settle = [&] {
    if (!top.full()) return;
    double sum = 0;
    for (size_t i : by_bound) {
      sum += list_bound[i];
      if (sum > top.worst()) break;
      optional[i] = 1;
      optional_bound = sum;
    }
  };
  auto least = [&] {
    uint32_t d = Cursor::kEnd;
    for (size_t i = 0; i < cur.size(); ++i) {
      if (!optional[i]) d = std::min(d, cur[i].pos());
    }
    return d;
  };
  for (uint32_t d = least(); d != Cursor::kEnd; d = least()) {
    uint32_t last = d;
    if (top.full()) {
      last = Cursor::kEnd;
      for (size_t i = 0; i < cur.size(); ++i) {
        if (!optional[i] && cur[i].pos() != Cursor::kEnd) last = std::min(last, cur[i].block().last_pos);
      }
      double bound = optional_bound;
      for (size_t i = 0; i < cur.size(); ++i) {
        if (!optional[i] && cur[i].pos() <= last) bound += cur[i].block_bound();
      }
      if (bound <= top.worst()) {
        for (size_t i = 0; i < cur.size(); ++i) {
          if (!optional[i] && cur[i].pos() <= last) cur[i].skip_through(last);
        }
        continue;
      }
    }
    for (; d != Cursor::kEnd && d <= last; d = least()) {
      const bool live = live_[d] != 0;
      double score = 0.0;
      for (size_t i = 0; i < cur.size(); ++i) {
        Cursor& c = cur[i];
        if (optional[i]) {
          if (!live) continue;
          c.seek(d);
        }
        if (c.pos() != d) continue;
        if (live) score += c.share();
        c.next();
      }
      if (live && top.admits(score) && keep(ids_[d])) {
        top.offer(ids_[d], score);
        settle();
      }
    }
  }
  return top.take();
}

}  // namespace tolvane::bm25
