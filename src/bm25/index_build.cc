// Bm25Index: the sealed part's layout (build, merges, seal), puts and
// deletions.
#include <algorithm>
#include <bit>
#include <deque>
#include <numeric>

#include "bm25/index.h"
#include "bm25/step_sort.h"
#include "bm25/tokenizer.h"
#include "util/coding.h"

namespace tolvane::inline bm25 {

namespace {

// Bytes of retired memory returned per unit of a step.
constexpr size_t kReleaseBytes = 32;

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

// Calls f(term, count) for each distinct term number of `terms`, which it
// sorts, in ascending order.
template <typename F>
void for_each_count(std::vector<uint32_t>& terms, F&& f) {
  std::sort(terms.begin(), terms.end());
  for (size_t i = 0; i < terms.size();) {
    size_t j = i + 1;
    while (j < terms.size() && terms[j] == terms[i]) ++j;
    f(terms[i], uint32_t(j - i));
    i = j;
  }
}

}  // namespace

// Lays out a sealed part from its documents (ids, lens, live, doc_terms
// and their firsts) and each term number's count of postings, a bounded
// number of units at a time: the offsets of the lists, then the position
// and tf of every posting gathered list by list, then the encoded lists
// with their blocks and frontiers. Every array is reserved before it is
// filled, so no step copies what an earlier one wrote.
class Bm25Index::Layout {
 public:
  Layout(Sealed& out, std::vector<uint32_t> df) : out_(out), df_(std::move(df)) {}

  // Runs for about `budget` units; true once the part is laid out. What
  // the layout no longer needs goes to `release` when there is one.
  bool step(uint64_t& budget, PacedRelease* release) {
    release_ = release;
    while (budget > 0) {
      switch (phase_) {
        case Phase::Offsets:
          offsets(budget);
          break;
        case Phase::Grow:
          grow(budget);
          break;
        case Phase::Scatter:
          scatter(budget);
          break;
        case Phase::Encode:
          encode(budget);
          break;
        case Phase::Done:
          return true;
      }
    }
    return phase_ == Phase::Done;
  }

  // Units the layout of `postings` postings of `terms` terms costs: a
  // unit is about 10 ns of work or 16 bytes of memory first touched.
  static uint64_t cost(uint64_t postings, uint64_t terms) { return 8 * postings + 4 * terms; }

  const std::vector<uint32_t>& df() const { return df_; }

 private:
  enum class Phase { Offsets, Grow, Scatter, Encode, Done };

  // Each list's first posting, in term number order.
  void offsets(uint64_t& budget) {
    if (t_ == 0) {
      out_.terms.reserve(df_.size());
      cursor_.reserve(df_.size());
    }
    for (; t_ < df_.size() && budget > 0; ++t_) {
      budget -= std::min<uint64_t>(budget, 4);
      Term term;
      term.first = at_;
      term.df = df_[t_];
      out_.terms.push_back(term);
      cursor_.push_back(at_);
      at_ += df_[t_];
      blocks_ += (df_[t_] + kBlock - 1) / kBlock;
    }
    if (t_ < df_.size()) return;
    out_.posting_pos.reserve(at_);
    tfs_.reserve(at_);
    phase_ = Phase::Grow;
  }

  // The gathered arrays' memory, touched a piece at a time.
  void grow(uint64_t& budget) {
    const uint64_t n = std::min<uint64_t>(at_ - out_.posting_pos.size(), budget * 2);
    out_.posting_pos.resize(out_.posting_pos.size() + n);
    tfs_.resize(tfs_.size() + n);
    budget -= std::min(budget, n / 2 + 1);
    if (out_.posting_pos.size() == at_) phase_ = Phase::Scatter;
  }

  // Each document's postings to its lists' next places.
  void scatter(uint64_t& budget) {
    const size_t m = out_.ids.size();
    for (; q_ < m && budget > 0; ++q_) {
      const uint64_t end = out_.doc_terms_first[q_ + 1];
      for (uint64_t k = out_.doc_terms_first[q_]; k < end; ++k) {
        const TermCount& tc = out_.doc_terms[k];
        const uint64_t slot = cursor_[tc.term]++;
        out_.posting_pos[slot] = uint32_t(q_);
        tfs_[slot] = tc.tf;
      }
      // Each posting lands at a place of its own in a large array.
      budget -= std::min<uint64_t>(budget, 4 * (end - out_.doc_terms_first[q_]) + 1);
    }
    if (q_ < m) return;
    drop(cursor_);
    // Each posting takes at most 15 bytes, each list at most 11 more; each
    // posting gives at most one pair to its block's frontier and one to its
    // list's.
    uint64_t lists = 0;
    for (uint32_t d : df_) lists += d > 0;
    out_.postings.reserve(at_ * 15 + lists * 11);
    out_.blocks.reserve(blocks_);
    out_.frontier.reserve(2 * at_);
    phase_ = Phase::Encode;
    t_ = 0;
  }

  // The lists in term number order, a posting at a time.
  void encode(uint64_t& budget) {
    while (budget > 0) {
      while (t_ < df_.size() && df_[t_] == 0) {
        ++t_;
        budget -= std::min<uint64_t>(budget, 1);
      }
      if (t_ == df_.size()) {
        drop(tfs_);
        phase_ = Phase::Done;
        return;
      }
      Term& term = out_.terms[t_];
      const uint64_t end = term.first + term.df;
      if (!started_) {
        while (out_.postings.size() % 8 != 0) out_.postings.push_back('\0');
        term.entry.offset = out_.postings.size();
        term.first_block = out_.blocks.size();
        put_le32(out_.postings, term.df);
        s_ = term.first;
        prev_ = 0;
        list_front_.clear();
        started_ = true;
      }
      for (; s_ < end && budget > 0; ++s_) {
        if ((s_ - term.first) % kBlock == 0) {
          const uint64_t block_end = std::min<uint64_t>(s_ + kBlock, end);
          Block block{out_.posting_pos[block_end - 1], uint32_t(out_.postings.size() - term.entry.offset),
                      uint32_t(out_.frontier.size()), 0};
          pairs_.clear();
          for (uint64_t k = s_; k < block_end; ++k) pairs_.push_back({tfs_[k], out_.doc_lens[out_.posting_pos[k]]});
          append_frontier(pairs_, out_.frontier);
          block.frontier_count = uint32_t(out_.frontier.size() - block.frontier_first);
          out_.blocks.push_back(block);
          // The list's frontier so far: that of its blocks' frontiers.
          pairs_.assign(list_front_.begin(), list_front_.end());
          pairs_.insert(pairs_.end(), out_.frontier.begin() + ptrdiff_t(block.frontier_first), out_.frontier.end());
          list_front_.clear();
          append_frontier(pairs_, list_front_);
          budget -= std::min<uint64_t>(budget, block_end - s_);
        }
        const uint64_t id = out_.ids[out_.posting_pos[s_]];
        put_uv(out_.postings, id - prev_);
        put_uv(out_.postings, tfs_[s_]);
        prev_ = id;
        budget -= std::min<uint64_t>(budget, 2);
      }
      if (s_ < end) return;
      term.entry.len = uint32_t(out_.postings.size() - term.entry.offset);
      term.frontier_first = out_.frontier.size();
      out_.frontier.insert(out_.frontier.end(), list_front_.begin(), list_front_.end());
      term.frontier_count = uint32_t(list_front_.size());
      ++out_.term_count;
      started_ = false;
      ++t_;
    }
  }

  template <typename T>
  void drop(std::vector<T>& v) {
    if (release_) {
      release_->take(v);
    } else {
      std::vector<T>().swap(v);
    }
  }

  Sealed& out_;
  std::vector<uint32_t> df_;  // by term number
  PacedRelease* release_ = nullptr;
  Phase phase_ = Phase::Offsets;
  size_t t_ = 0;  // the term being laid out
  uint64_t at_ = 0;
  uint64_t blocks_ = 0;
  std::vector<uint64_t> cursor_;  // by term number: the next place of its list
  std::vector<uint32_t> tfs_;     // by place, beside posting_pos
  size_t q_ = 0;                  // the document being scattered
  bool started_ = false;          // whether term t_'s list is begun
  uint64_t s_ = 0;                // its next place
  uint64_t prev_ = 0;             // the id at the place before
  std::vector<std::pair<uint32_t, uint32_t>> pairs_;
  std::vector<std::pair<uint32_t, uint32_t>> list_front_;
};

// A merge of the sealed part and the recent part frozen at its start into
// a new sealed part: first the documents of both, in ascending id, then
// the layout.
struct Bm25Index::Merge {
  Recent frozen;
  Sealed out;
  std::vector<uint32_t> df;  // by term number: documents of `out` that hold it
  std::optional<Layout> layout;
  size_t p = 0;  // the next position of the old sealed part
  // The frozen part's (id, slot) pairs, gathered and then sorted a step at
  // a time, and the next of them to copy (a slot deleted since is skipped).
  std::vector<std::pair<uint64_t, uint32_t>> gathered;
  std::optional<StepSort<std::pair<uint64_t, uint32_t>>> order;
  bool ordered = false;
  size_t next = 0;  // the next slot to gather, then the next pair to copy
  bool renumber = false;      // number the terms by text before the layout

  // Whether a live document of the merged parts with this id is in `out`.
  bool copied(uint64_t id) const { return layout || (!out.ids.empty() && id <= out.ids.back()); }
};

std::optional<size_t> Bm25Index::Sealed::position_of(uint64_t id) const {
  // Node ids are hashes, spread evenly: a few steps of interpolation narrow
  // the range to a few entries (a binary search over a large index would
  // miss the cache at every step), and a binary search finishes.
  size_t lo = 0, hi = ids.size();
  for (int step = 0; step < 4 && hi - lo > 32; ++step) {
    const uint64_t a = ids[lo], b = ids[hi - 1];
    if (id < a || id > b) return std::nullopt;
    const size_t guess = lo + size_t((long double)(id - a) / (long double)(b - a) * (long double)(hi - 1 - lo));
    if (ids[guess] < id) {
      lo = guess + 1;
    } else if (ids[guess] > id) {
      hi = guess;
    } else {
      return guess;
    }
  }
  auto it = std::lower_bound(ids.begin() + ptrdiff_t(lo), ids.begin() + ptrdiff_t(hi), id);
  if (it == ids.begin() + ptrdiff_t(hi) || *it != id) return std::nullopt;
  return size_t(it - ids.begin());
}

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
  Sealed& out = ix.sealed_;
  out.ids.resize(m);
  for (size_t p = 0; p < m; ++p) out.ids[p] = order[p].first;
  out.live.assign(m, 1);
  out.doc_lens.resize(m);
  out.doc_terms_first.resize(m + 1);
  ix.n_docs_ = m;

  // Tokens to term numbers; each document's distinct terms with their counts.
  std::vector<uint32_t> doc_terms;
  for (size_t p = 0; p < m; ++p) {
    doc_terms.clear();
    for_each_token(std::string_view(docs[order[p].second].second),
                   [&](std::string_view t) { doc_terms.push_back(ix.term_no(t, true)); });
    out.doc_lens[p] = uint32_t(doc_terms.size());
    ix.total_tokens_ += doc_terms.size();
    for_each_count(doc_terms, [&](uint32_t term, uint32_t tf) {
      out.doc_terms.push_back({term, tf});
      ++ix.live_df_[term];
    });
    out.doc_terms_first[p + 1] = out.doc_terms.size();
  }
  const std::vector<uint32_t> renumber = ix.number_by_text();
  for (TermCount& tc : out.doc_terms) tc.term = renumber[tc.term];
  Layout layout(out, ix.live_df_);
  uint64_t budget = UINT64_MAX;
  layout.step(budget, nullptr);
  ix.expect_recent(m, out.doc_terms.size() / std::max<size_t>(1, m) + 1, ix.live_df_.size());
  return ix;
}

std::vector<uint32_t> Bm25Index::number_by_text() {
  constexpr uint32_t kGone = UINT32_MAX;
  std::vector<uint32_t> kept;
  for (uint32_t no = 0; no < texts_.size(); ++no) {
    if (!texts_[no].empty() && live_df_[no] > 0) kept.push_back(no);
  }
  std::sort(kept.begin(), kept.end(), [&](uint32_t a, uint32_t b) { return texts_[a] < texts_[b]; });
  std::vector<uint32_t> renumber(live_df_.size(), kGone);
  std::vector<uint32_t> df(kept.size());
  std::deque<std::string> texts;
  for (uint32_t no = 0; no < kept.size(); ++no) {
    renumber[kept[no]] = no;
    df[no] = live_df_[kept[no]];
    texts.push_back(std::move(texts_[kept[no]]));
  }
  numbers_.clear();
  texts_ = std::move(texts);
  for (uint32_t no = 0; no < texts_.size(); ++no) numbers_.emplace(std::string_view(texts_[no]), no);
  live_df_ = std::move(df);
  free_numbers_.clear();
  return renumber;
}

Bm25Index Bm25Index::build(std::string field, std::span<const std::pair<uint64_t, std::string_view>> docs) {
  return build_from(std::move(field), docs);
}

Bm25Index Bm25Index::build(std::string field, std::span<const std::pair<uint64_t, std::string>> docs) {
  return build_from(std::move(field), docs);
}

Bm25Index::Bm25Index() = default;
Bm25Index::Bm25Index(Bm25Index&&) noexcept = default;
Bm25Index& Bm25Index::operator=(Bm25Index&&) noexcept = default;
Bm25Index::~Bm25Index() = default;

uint32_t Bm25Index::term_no(std::string_view token, bool make) {
  if (auto it = numbers_.find(token); it != numbers_.end()) return it->second;
  if (!make) return UINT32_MAX;
  uint32_t no;
  if (!free_numbers_.empty()) {
    no = free_numbers_.back();
    free_numbers_.pop_back();
    texts_[no] = token;
  } else {
    no = uint32_t(live_df_.size());
    live_df_.push_back(0);
    texts_.emplace_back(token);
  }
  numbers_.emplace(std::string_view(texts_[no]), no);
  return no;
}

void Bm25Index::put(uint64_t id, std::string_view text) {
  take_out(id);
  std::vector<uint32_t> terms;
  for_each_token(text, [&](std::string_view t) { terms.push_back(term_no(t, true)); });
  Recent& r = recent_;
  const uint32_t slot = uint32_t(r.ids.size());
  r.ids.push_back(id);
  r.lens.push_back(uint32_t(terms.size()));
  r.live.push_back(1);
  total_tokens_ += terms.size();
  ++n_docs_;
  const size_t before = r.terms.size();
  for_each_count(terms, [&](uint32_t term, uint32_t tf) {
    r.terms.push_back({term, tf});
    r.lists[term].push_back({slot, tf});
    ++live_df_[term];
  });
  r.terms_first.push_back(r.terms.size());
  r.slot.emplace(id, slot);
  upkeep(r.terms.size() - before + 1);
}

bool Bm25Index::take_out(uint64_t id) {
  uint32_t len = 0;
  // Marks the copy a merge made of the document deleted too.
  auto in_copy = [&] {
    if (!merge_ || !merge_->copied(id)) return;
    Sealed& out = merge_->out;
    if (const std::optional<size_t> q = out.position_of(id); q && out.live[*q]) {
      out.live[*q] = 0;
      ++out.dead;
    }
  };
  auto from_recent = [&](Recent& r) {
    auto it = r.slot.find(id);
    if (it == r.slot.end()) return false;
    const uint32_t s = it->second;
    r.slot.erase(it);
    r.live[s] = 0;
    for (uint64_t k = r.terms_first[s]; k < r.terms_first[s + 1]; ++k) --live_df_[r.terms[k].term];
    len = r.lens[s];
    return true;
  };
  bool found = from_recent(recent_);
  if (!found && merge_ && from_recent(merge_->frozen)) {
    in_copy();
    found = true;
  }
  if (!found) {
    Sealed& sealed = sealed_;
    const std::optional<size_t> pos = sealed.position_of(id);
    if (!pos) return false;
    const size_t p = *pos;
    if (!sealed.live[p]) return false;
    sealed.live[p] = 0;
    ++sealed.dead;
    for (uint64_t k = sealed.doc_terms_first[p]; k < sealed.doc_terms_first[p + 1]; ++k) {
      --live_df_[sealed.doc_terms[k].term];
    }
    len = sealed.doc_lens[p];
    in_copy();
  }
  total_tokens_ -= std::min<uint64_t>(total_tokens_, len);
  if (n_docs_ > 0) --n_docs_;
  return true;
}

bool Bm25Index::delete_doc(uint64_t id) {
  if (!take_out(id)) return false;
  upkeep(1);
  return true;
}

void Bm25Index::upkeep(uint64_t units) {
  if (!merge_ && retired_.empty()) {
    const size_t sealed = sealed_.ids.size();
    const size_t recent = recent_.ids.size();
    const bool recent_due = recent >= pace_.min_recent && recent * 8 > sealed;
    const bool dead_due = sealed_.dead >= pace_.min_recent && sealed_.dead * 2 > sealed;
    if (!recent_due && !dead_due) return;
    start_merge();
    earned_ = 0;
  }
  earned_ += units * per_write_;
  if (earned_ < pace_.step_units) return;
  const uint64_t budget = earned_;
  earned_ = 0;
  if (!merge_) {
    retired_.step(size_t(budget) * kReleaseBytes);
  } else if (merge_step(budget)) {
    finish_merge();
  }
}

void Bm25Index::expect_recent(size_t sealed_docs, size_t terms_per_doc, size_t lists) {
  // Room for the documents put until a merge is due again, so that the
  // recent part's arrays are not copied to larger ones as they grow.
  const size_t docs = std::max(pace_.min_recent, sealed_docs / 8) + 16;
  Recent& r = recent_;
  r.ids.reserve(docs);
  r.slot.reserve(docs);
  r.lens.reserve(docs);
  r.live.reserve(docs);
  r.terms_first.reserve(docs + 1);
  r.terms.reserve(docs * terms_per_doc * 5 / 4);
  r.lists.reserve(lists);
}

void Bm25Index::start_merge() {
  merge_ = std::make_unique<Merge>();
  Merge& g = *merge_;
  g.frozen = std::move(recent_);
  recent_ = Recent();
  const size_t docs = (sealed_.ids.size() - sealed_.dead) + g.frozen.slot.size();
  expect_recent(docs, g.frozen.terms.size() / std::max<size_t>(1, g.frozen.ids.size()) + 1, g.frozen.lists.size());
  g.out.ids.reserve(docs);
  g.out.doc_lens.reserve(docs);
  g.out.live.reserve(docs);
  g.out.doc_terms_first.reserve(docs + 1);
  g.out.doc_terms.reserve(sealed_.doc_terms.size() + g.frozen.terms.size());
  g.df.assign(live_df_.size(), 0);
  g.gathered.reserve(g.frozen.slot.size());
  // The work of the merge, spread over the writes before the recent part
  // could next be due (three quarters of them), counting a write as one
  // unit and a put as one more per distinct term of its document.
  const uint64_t postings = sealed_.doc_terms.size() + g.frozen.terms.size();
  const uint64_t frozen = g.frozen.ids.size();
  const uint64_t work = sealed_.ids.size() + frozen * (11 + std::bit_width(frozen)) + postings +
                        Layout::cost(postings, live_df_.size());
  const uint64_t writes = std::max<uint64_t>(pace_.min_recent, docs / 8) * 3 / 4;
  const uint64_t write_units = std::max<uint64_t>(1, g.frozen.terms.size() / std::max<size_t>(1, g.frozen.ids.size()));
  per_write_ = work / (writes * (write_units + 1)) + 1;
}

bool Bm25Index::merge_step(uint64_t budget) {
  Merge& g = *merge_;
  if (!g.layout) {
    Sealed& out = g.out;
    auto copy = [&](uint64_t id, uint32_t len, const TermCount* terms, uint64_t count) {
      out.ids.push_back(id);
      out.doc_lens.push_back(len);
      out.live.push_back(1);
      out.doc_terms.insert(out.doc_terms.end(), terms, terms + count);
      out.doc_terms_first.push_back(out.doc_terms.size());
      for (uint64_t k = 0; k < count; ++k) ++g.df[terms[k].term];
      budget -= std::min(budget, count + 1);
    };
    if (!g.order) {
      const Recent& f = g.frozen;
      for (; g.next < f.ids.size() && budget > 0; ++g.next) {
        if (f.live[g.next]) g.gathered.push_back({f.ids[g.next], uint32_t(g.next)});
        --budget;
      }
      if (g.next < f.ids.size()) return false;
      g.order.emplace(std::move(g.gathered));
      g.next = 0;
    }
    if (!g.ordered) {
      if (!g.order->step(budget)) return false;
      g.ordered = true;
    }
    const Sealed& old = sealed_;
    const Recent& f = g.frozen;
    const std::vector<std::pair<uint64_t, uint32_t>>& order = g.order->items();
    while (budget > 0) {
      while (g.p < old.ids.size() && !old.live[g.p]) {
        ++g.p;
        budget -= std::min<uint64_t>(budget, 1);
      }
      while (g.next < order.size() && !f.live[order[g.next].second]) ++g.next;
      const bool sealed_left = g.p < old.ids.size(), frozen_left = g.next < order.size();
      if (!sealed_left && !frozen_left) break;
      if (sealed_left && (!frozen_left || old.ids[g.p] < order[g.next].first)) {
        const size_t p = g.p++;
        copy(old.ids[p], old.doc_lens[p], old.doc_terms.data() + old.doc_terms_first[p],
             old.doc_terms_first[p + 1] - old.doc_terms_first[p]);
      } else {
        const uint32_t s = order[g.next++].second;
        copy(f.ids[s], f.lens[s], f.terms.data() + f.terms_first[s], f.terms_first[s + 1] - f.terms_first[s]);
      }
    }
    if (g.p < old.ids.size() || g.next < order.size()) return false;
    if (g.renumber) {
      const std::vector<uint32_t> renumber = number_by_text();
      for (TermCount& tc : out.doc_terms) tc.term = renumber[tc.term];
      g.df = live_df_;
    }
    g.layout.emplace(out, std::move(g.df));
  }
  return g.layout->step(budget, &retired_);
}

void Bm25Index::finish_merge() {
  std::unique_ptr<Merge> g = std::move(merge_);
  // Numbers no document holds any more, that the new sealed part has no
  // list for, are free for new terms. The recent part may still list one
  // for documents deleted since: those entries are skipped as deleted
  // whatever term takes the number.
  const std::vector<uint32_t>& df = g->layout->df();
  for (uint32_t no = 0; no < df.size(); ++no) {
    if (df[no] != 0 || live_df_[no] != 0 || texts_[no].empty()) continue;
    numbers_.erase(std::string_view(texts_[no]));
    std::string().swap(texts_[no]);
    free_numbers_.push_back(no);
  }
  Sealed old = std::move(sealed_);
  sealed_ = std::move(g->out);
  for (auto* v : {&old.doc_lens, &old.posting_pos}) retired_.take(*v);
  for (auto* v : {&old.ids, &old.doc_terms_first}) retired_.take(*v);
  retired_.take(old.live);
  retired_.take(old.doc_terms);
  retired_.take(old.terms);
  retired_.take(old.postings);
  retired_.take(old.blocks);
  retired_.take(old.frontier);
  Recent& f = g->frozen;
  retired_.take(f.ids);
  retired_.take(f.lens);
  retired_.take(f.live);
  retired_.take(f.terms_first);
  retired_.take(f.terms);
  retired_.take_map(f.lists);
}

void Bm25Index::seal() {
  if (merge_) {
    merge_step(UINT64_MAX);
    finish_merge();
  }
  start_merge();
  merge_->renumber = true;
  merge_step(UINT64_MAX);
  finish_merge();
  retired_.step(SIZE_MAX);
}

const Bm25Index::Recent* Bm25Index::frozen() const { return merge_ ? &merge_->frozen : nullptr; }

size_t Bm25Index::recent_slots() const { return recent_.ids.size() + (merge_ ? merge_->frozen.ids.size() : 0); }

double Bm25Index::avgdl() const {
  if (n_docs_ == 0 || total_tokens_ == 0) return 1.0;
  return double(total_tokens_) / double(n_docs_);
}

bool Bm25Index::contains(uint64_t id) const {
  if (recent_.slot.contains(id) || (merge_ && merge_->frozen.slot.contains(id))) return true;
  const std::optional<size_t> p = sealed_.position_of(id);
  return p && sealed_.live[*p];
}

std::vector<uint64_t> Bm25Index::ids() const {
  std::vector<uint64_t> out;
  out.reserve(n_docs_);
  for (size_t p = 0; p < sealed_.ids.size(); ++p) {
    if (sealed_.live[p]) out.push_back(sealed_.ids[p]);
  }
  for (const auto& [id, _] : recent_.slot) out.push_back(id);
  if (merge_) {
    for (const auto& [id, _] : merge_->frozen.slot) out.push_back(id);
  }
  std::sort(out.begin(), out.end());
  return out;
}

const TermEntry* Bm25Index::term(std::string_view token) const {
  const uint32_t no = term_number(token);
  const Term* t = no == UINT32_MAX ? nullptr : sealed_.find(no);
  return t ? &t->entry : nullptr;
}

std::vector<Posting> Bm25Index::get_postings(const TermEntry& entry) const {
  std::vector<Posting> out;
  const std::string& postings = sealed_.postings;
  const uint64_t size = postings.size();
  if (entry.offset >= size || entry.offset + entry.len > size || entry.len < 4) return out;
  std::string_view list = std::string_view(postings).substr(size_t(entry.offset), entry.len);
  const uint32_t count = load_le32(list.data());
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

}  // namespace tolvane::bm25
