// Bm25Index: weighing a query and scoring it over both parts.
#include "bm25/index.h"

#include <algorithm>
#include <cmath>

#include "absl/container/flat_hash_set.h"
#include "bm25/tokenizer.h"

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

}  // namespace

std::vector<Bm25Index::Weighed> Bm25Index::weigh(std::string_view query) const {
  std::vector<Weighed> out;
  if (n_docs_ == 0) return out;
  const double n = double(n_docs_);
  absl::flat_hash_set<uint32_t> seen;
  auto list = [](const Recent& r, uint32_t no) -> const RecentList* {
    auto it = r.lists.find(no);
    return it == r.lists.end() ? nullptr : &it->second;
  };
  for_each_token(query, [&](std::string_view t) {
    const uint32_t no = term_number(t);
    // A term no indexed document holds any more is not weighed, as after a
    // build without those documents.
    if (no == UINT32_MAX || live_df_[no] == 0 || !seen.insert(no).second) return;
    const double df = double(live_df_[no]);
    double idf = std::log((n - df + 0.5) / (df + 0.5) + 1.0);
    if (idf < 0) idf = 0;
    out.push_back({sealed_.find(no), list(recent_, no), frozen() ? list(*frozen(), no) : nullptr, idf});
  });
  return out;
}

std::vector<Bm25Index::Weighed> Bm25Index::sealed_terms(const std::vector<Weighed>& terms) {
  std::vector<Weighed> out;
  for (const Weighed& w : terms) {
    if (w.term) out.push_back(w);
  }
  return out;
}

std::vector<Bm25Hit> Bm25Index::recent_scores(const std::vector<Weighed>& terms, double avgdl) const {
  std::vector<Bm25Hit> hits;
  const Recent* frozen = this->frozen();
  if (recent_.slot.empty() && (!frozen || frozen->slot.empty())) return hits;
  // Shares added term after term, in the terms' order, as the sealed part
  // adds them. A document is live in at most one of the two parts.
  absl::flat_hash_map<uint64_t, double> acc;
  auto add = [&](const Recent& r, const RecentList* list, double idf) {
    if (!list) return;
    for (const auto& [slot, tf] : *list) {
      if (!r.live[slot]) continue;
      const double s = term_score(double(tf), idf, double(r.lens[slot]), avgdl);
      acc.try_emplace(r.ids[slot], 0.0).first->second += s;
    }
  };
  for (const Weighed& w : terms) {
    add(recent_, w.recent, w.idf);
    if (frozen) add(*frozen, w.frozen, w.idf);
  }
  hits.reserve(acc.size());
  for (const auto& [id, score] : acc) hits.push_back({id, score});
  std::sort(hits.begin(), hits.end(), [](const Bm25Hit& a, const Bm25Hit& b) { return a.id < b.id; });
  return hits;
}

template <typename F>
void Bm25Index::visit_scores(const std::vector<Weighed>& terms, F&& f) const {
  if (terms.empty() || n_docs_ == 0) return;
  const std::vector<Bm25Hit> recent = recent_scores(terms, avgdl());
  size_t r = 0;
  visit_sealed(sealed_terms(terms), [&](uint64_t id, double score) {
    for (; r < recent.size() && recent[r].id < id; ++r) f(recent[r].id, recent[r].score);
    f(id, score);
  });
  for (; r < recent.size(); ++r) f(recent[r].id, recent[r].score);
}

template <typename F>
void Bm25Index::visit_sealed(const std::vector<Weighed>& terms, F&& f) const {
  if (terms.empty() || n_docs_ == 0) return;
  const double avg = avgdl();

  if (terms.size() == 1) {
    const Shares share(terms[0].idf, avg, sealed_.doc_lens.data(), terms[0].term->df);
    walk(*terms[0].term, [&](uint32_t pos, uint32_t tf) { f(sealed_.ids[pos], 0.0 + share(pos, double(tf))); });
    return;
  }

  if (terms.size() <= kMergeTerms) {
    // Sorted (position, score) lists merged term after term.
    std::vector<std::pair<uint32_t, double>> acc, next;
    for (const Weighed& w : terms) {
      const Shares share(w.idf, avg, sealed_.doc_lens.data(), w.term->df);
      next.clear();
      next.reserve(acc.size() + w.term->df);
      size_t a = 0;
      walk(*w.term, [&](uint32_t pos, uint32_t tf) {
        while (a < acc.size() && acc[a].first < pos) next.push_back(acc[a++]);
        double s = share(pos, double(tf));
        if (a < acc.size() && acc[a].first == pos) {
          next.push_back({pos, acc[a++].second + s});
        } else {
          next.push_back({pos, 0.0 + s});
        }
      });
      next.insert(next.end(), acc.begin() + ptrdiff_t(a), acc.end());
      acc.swap(next);
    }
    for (const auto& [pos, s] : acc) f(sealed_.ids[pos], s);
    return;
  }

  const std::vector<uint64_t>& ids = sealed_.ids;
  std::vector<double> acc(ids.size(), 0.0);
  std::vector<uint8_t> hit(ids.size(), 0);
  for (const Weighed& w : terms) {
    const Shares share(w.idf, avg, sealed_.doc_lens.data(), w.term->df);
    walk(*w.term, [&](uint32_t pos, uint32_t tf) {
      acc[pos] += share(pos, double(tf));
      hit[pos] = 1;
    });
  }
  for (size_t p = 0; p < ids.size(); ++p) {
    if (hit[p]) f(ids[p], acc[p]);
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
        share_(w.idf, avgdl, ix.sealed_.doc_lens.data(), w.term->df),
        list_(reinterpret_cast<const uint8_t*>(ix.sealed_.postings.data()) + w.term->entry.offset),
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
  const Block& block() const { return ix_->sealed_.blocks[term_->first_block + i_ / kBlock]; }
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
      p_ = list_ + ix_->sealed_.blocks[term_->first_block + b].offset;
      load();
      return;
    }
    while (pos_ != kEnd && pos_ <= last) next();
  }

 private:
  double frontier_bound(uint64_t first, uint32_t count) const {
    double best = 0;
    for (uint32_t k = 0; k < count; ++k) {
      const auto& [tf, dl] = ix_->sealed_.frontier[first + k];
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
    uint64_t tf;
    if (!skip_uv(p_, end_) || !take_uv(p_, end_, tf, 5)) {  // the id delta, then tf
      pos_ = kEnd;
      return;
    }
    tf_ = uint32_t(tf);
    pos_ = ix_->sealed_.posting_pos[term_->first + i_];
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
  // hit held, so even an equal score would not displace one. The recent
  // part's matches, scored beforehand, are offered in between, in id order.
  const double avg = avgdl();
  const std::vector<uint64_t>& ids = sealed_.ids;
  const std::vector<Bm25Hit> recent = recent_scores(terms, avg);
  const std::vector<Weighed> sealed = sealed_terms(terms);
  std::vector<Cursor> cur;
  cur.reserve(sealed.size());
  for (const Weighed& w : sealed) cur.emplace_back(*this, w, avg);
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
  size_t next_recent = 0;
  // Offers the recent matches not offered yet whose ids `before` accepts.
  auto offer_recent = [&](auto before) {
    for (; next_recent < recent.size() && before(recent[next_recent].id); ++next_recent) {
      const Bm25Hit& h = recent[next_recent];
      if (top.admits(h.score) && keep(h.id)) {
        top.offer(h.id, h.score);
        settle();
      }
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
    offer_recent([&](uint64_t id) { return id < ids[d]; });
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
      offer_recent([&](uint64_t id) { return id < ids[d]; });
      const bool live = sealed_.live[d] != 0;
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
      if (live && top.admits(score) && keep(ids[d])) {
        top.offer(ids[d], score);
        settle();
      }
    }
  }
  offer_recent([](uint64_t) { return true; });
  return top.take();
}

}  // namespace tolvane::bm25
