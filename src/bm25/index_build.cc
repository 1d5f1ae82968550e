// Bm25Index: the sealed part's layout (build, seal), puts and deletions.
#include <algorithm>
#include <deque>
#include <numeric>

#include "bm25/index.h"
#include "bm25/tokenizer.h"
#include "util/coding.h"

namespace tolvane::inline bm25 {

// One document's count of one term, at the document's position.
struct Bm25Index::Occurrence {
  uint32_t term;
  uint32_t pos;
  uint32_t tf;
};

namespace {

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
    for_each_count(doc_terms, [&](uint32_t term, uint32_t tf) {
      occ.push_back({term, uint32_t(p), tf});
      ++df[term];
    });
  }
  const std::vector<std::string_view> views(texts.begin(), texts.end());
  ix.lay_out(views, df, occ);
  return ix;
}

void Bm25Index::lay_out(std::span<const std::string_view> texts, const std::vector<uint32_t>& df,
                        const std::vector<Occurrence>& occ) {
  const size_t m = ids_.size();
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
  posting_pos_.resize(occ.size());
  std::vector<uint32_t> tfs(occ.size());
  {
    std::vector<uint64_t> cursor = first;
    for (const Occurrence& o : occ) {
      uint64_t slot = cursor[o.term]++;
      posting_pos_[slot] = o.pos;
      tfs[slot] = o.tf;
    }
  }
  // Each document's distinct terms, for deletions: occ is in position order.
  doc_terms_first_.assign(m + 1, 0);
  doc_terms_.resize(occ.size());
  for (size_t i = 0; i < occ.size(); ++i) {
    doc_terms_[i] = occ[i].term;
    ++doc_terms_first_[occ[i].pos + 1];
  }
  for (size_t p = 0; p < m; ++p) doc_terms_first_[p + 1] += doc_terms_first_[p];
  live_df_ = df;

  postings_.reserve(tfs.size() * 3 + nt * 12);
  std::vector<std::pair<uint32_t, uint32_t>> pairs;
  dict_.reserve(nt);
  for (uint32_t t : sorted) {
    while (postings_.size() % 8 != 0) postings_.push_back('\0');
    Term term;
    term.entry.offset = postings_.size();
    term.first = first[t];
    term.df = df[t];
    term.no = t;
    term.first_block = blocks_.size();
    put_le32(postings_, df[t]);
    uint64_t prev = 0;
    for (uint64_t s = first[t]; s < first[t] + df[t]; ++s) {
      const uint32_t pos = posting_pos_[s];
      if ((s - first[t]) % kBlock == 0) {
        const uint64_t block_end = std::min<uint64_t>(s + kBlock, first[t] + df[t]);
        blocks_.push_back({posting_pos_[block_end - 1], uint32_t(postings_.size() - term.entry.offset),
                           uint32_t(frontier_.size()), 0});
        pairs.clear();
        for (uint64_t k = s; k < block_end; ++k) pairs.push_back({tfs[k], doc_lens_[posting_pos_[k]]});
        append_frontier(pairs, frontier_);
        blocks_.back().frontier_count = uint32_t(frontier_.size() - blocks_.back().frontier_first);
      }
      const uint64_t id = ids_[pos];
      put_uv(postings_, id - prev);
      put_uv(postings_, tfs[s]);
      prev = id;
    }
    term.entry.len = uint32_t(postings_.size() - term.entry.offset);
    // The list's frontier, from those of its blocks.
    pairs.assign(frontier_.begin() + ptrdiff_t(blocks_[term.first_block].frontier_first), frontier_.end());
    term.frontier_first = frontier_.size();
    append_frontier(pairs, frontier_);
    term.frontier_count = uint32_t(frontier_.size() - term.frontier_first);
    dict_.emplace(std::string(texts[t]), term);
  }
}

Bm25Index Bm25Index::build(std::string field, std::span<const std::pair<uint64_t, std::string_view>> docs) {
  return build_from(std::move(field), docs);
}

Bm25Index Bm25Index::build(std::string field, std::span<const std::pair<uint64_t, std::string>> docs) {
  return build_from(std::move(field), docs);
}

uint32_t Bm25Index::term_no(std::string_view token, bool make) {
  const absl::string_view key(token.data(), token.size());
  if (auto it = dict_.find(key); it != dict_.end()) return it->second.no;
  if (auto it = r_new_terms_.find(key); it != r_new_terms_.end()) return it->second;
  if (!make) return UINT32_MAX;
  const uint32_t no = uint32_t(live_df_.size());
  live_df_.push_back(0);
  r_new_terms_.emplace(std::string(token), no);
  return no;
}

void Bm25Index::put(uint64_t id, std::string_view text) {
  take_out(id);
  std::vector<uint32_t> terms;
  for_each_token(text, [&](std::string_view t) { terms.push_back(term_no(t, true)); });
  const uint32_t slot = uint32_t(r_ids_.size());
  r_ids_.push_back(id);
  r_lens_.push_back(uint32_t(terms.size()));
  r_live_.push_back(1);
  total_tokens_ += terms.size();
  ++n_docs_;
  for_each_count(terms, [&](uint32_t term, uint32_t tf) {
    r_terms_.push_back({term, tf});
    r_lists_[term].push_back({slot, tf});
    ++live_df_[term];
  });
  r_terms_first_.push_back(r_terms_.size());
  r_slot_.emplace(id, slot);
  seal_if_due();
}

std::optional<size_t> Bm25Index::position_of(uint64_t id) const {
  // Node ids are hashes, spread evenly: a few steps of interpolation narrow
  // the range to a few entries (a binary search over a large index would
  // miss the cache at every step), and a binary search finishes.
  size_t lo = 0, hi = ids_.size();
  for (int step = 0; step < 4 && hi - lo > 32; ++step) {
    const uint64_t a = ids_[lo], b = ids_[hi - 1];
    if (id < a || id > b) return std::nullopt;
    const size_t guess = lo + size_t((long double)(id - a) / (long double)(b - a) * (long double)(hi - 1 - lo));
    if (ids_[guess] < id) {
      lo = guess + 1;
    } else if (ids_[guess] > id) {
      hi = guess;
    } else {
      return guess;
    }
  }
  auto it = std::lower_bound(ids_.begin() + ptrdiff_t(lo), ids_.begin() + ptrdiff_t(hi), id);
  if (it == ids_.begin() + ptrdiff_t(hi) || *it != id) return std::nullopt;
  return size_t(it - ids_.begin());
}

bool Bm25Index::take_out(uint64_t id) {
  uint32_t len = 0;
  if (auto it = r_slot_.find(id); it != r_slot_.end()) {
    const uint32_t s = it->second;
    r_slot_.erase(it);
    r_live_[s] = 0;
    for (uint64_t k = r_terms_first_[s]; k < r_terms_first_[s + 1]; ++k) --live_df_[r_terms_[k].term];
    len = r_lens_[s];
  } else {
    const std::optional<size_t> pos = position_of(id);
    if (!pos) return false;
    const size_t p = *pos;
    if (!live_[p]) return false;
    live_[p] = 0;
    ++sealed_dead_;
    for (uint64_t k = doc_terms_first_[p]; k < doc_terms_first_[p + 1]; ++k) --live_df_[doc_terms_[k]];
    len = doc_lens_[p];
  }
  total_tokens_ -= std::min<uint64_t>(total_tokens_, len);
  if (n_docs_ > 0) --n_docs_;
  return true;
}

bool Bm25Index::delete_doc(uint64_t id) {
  if (!take_out(id)) return false;
  seal_if_due();
  return true;
}

void Bm25Index::seal_if_due() {
  const size_t sealed = ids_.size();
  const bool recent_due = r_ids_.size() >= kMinRecent && r_ids_.size() * 8 > sealed;
  const bool dead_due = sealed_dead_ >= kMinRecent && sealed_dead_ * 2 > sealed;
  if (recent_due || dead_due) seal();
}

void Bm25Index::seal() {
  // The terms some indexed document holds, numbered afresh.
  constexpr uint32_t kGone = UINT32_MAX;
  std::vector<uint32_t> renumber(live_df_.size(), kGone);
  std::vector<std::string_view> texts;
  std::vector<uint32_t> df;
  auto keep_term = [&](std::string_view text, uint32_t no) {
    if (live_df_[no] == 0) return;
    renumber[no] = uint32_t(texts.size());
    texts.push_back(text);
    df.push_back(live_df_[no]);
  };
  for (const auto& [text, term] : dict_) keep_term(text, term.no);
  for (const auto& [text, no] : r_new_terms_) keep_term(text, no);

  // Each sealed document's terms with their counts, gathered list by list
  // into the document's run of doc_terms_first_.
  std::vector<TermCount> sealed_terms(doc_terms_.size());
  {
    std::vector<uint64_t> fill(doc_terms_first_.begin(), doc_terms_first_.end());
    for (const auto& [text, term] : dict_) {
      const uint32_t no = renumber[term.no];
      if (no == kGone) continue;
      walk(term, [&](uint32_t pos, uint32_t tf) { sealed_terms[fill[pos]++] = {no, tf}; });
    }
  }
  std::vector<uint32_t> slots;
  slots.reserve(r_slot_.size());
  for (const auto& [id, slot] : r_slot_) slots.push_back(slot);
  std::sort(slots.begin(), slots.end(), [&](uint32_t a, uint32_t b) { return r_ids_[a] < r_ids_[b]; });

  // Both parts' documents in ascending id.
  Bm25Index out;
  out.field_ = std::move(field_);
  out.ids_.reserve(n_docs_);
  out.doc_lens_.reserve(n_docs_);
  std::vector<Occurrence> occ;
  occ.reserve(sealed_terms.size() + r_terms_.size());
  auto add = [&](uint64_t id, uint32_t len, const TermCount* terms, uint64_t count, bool renumbered) {
    const uint32_t q = uint32_t(out.ids_.size());
    out.ids_.push_back(id);
    out.doc_lens_.push_back(len);
    out.total_tokens_ += len;
    for (uint64_t k = 0; k < count; ++k) {
      occ.push_back({renumbered ? terms[k].term : renumber[terms[k].term], q, terms[k].tf});
    }
  };
  size_t p = 0, k = 0;
  while (true) {
    while (p < ids_.size() && !live_[p]) ++p;
    const bool sealed_left = p < ids_.size(), recent_left = k < slots.size();
    if (!sealed_left && !recent_left) break;
    if (sealed_left && (!recent_left || ids_[p] < r_ids_[slots[k]])) {
      add(ids_[p], doc_lens_[p], sealed_terms.data() + doc_terms_first_[p],
          doc_terms_first_[p + 1] - doc_terms_first_[p], true);
      ++p;
    } else {
      const uint32_t s = slots[k++];
      add(r_ids_[s], r_lens_[s], r_terms_.data() + r_terms_first_[s], r_terms_first_[s + 1] - r_terms_first_[s],
          false);
    }
  }
  out.n_docs_ = out.ids_.size();
  out.live_.assign(out.ids_.size(), 1);
  out.lay_out(texts, df, occ);
  *this = std::move(out);
}

double Bm25Index::avgdl() const {
  if (n_docs_ == 0 || total_tokens_ == 0) return 1.0;
  return double(total_tokens_) / double(n_docs_);
}

bool Bm25Index::contains(uint64_t id) const {
  if (r_slot_.contains(id)) return true;
  const std::optional<size_t> p = position_of(id);
  return p && live_[*p];
}

std::vector<uint64_t> Bm25Index::ids() const {
  std::vector<uint64_t> out;
  out.reserve(n_docs_);
  for (size_t p = 0; p < ids_.size(); ++p) {
    if (live_[p]) out.push_back(ids_[p]);
  }
  for (const auto& [id, _] : r_slot_) out.push_back(id);
  std::sort(out.begin(), out.end());
  return out;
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
