// SearchIndex::build: tokenizes every document once and gathers, per term,
// its documents and its (field, document) and (block, document) pairs.
// Documents come in index order and positions only grow within a document,
// so every list only ever appends and a repeat is always its last entry.
// The postings are then laid out in term byte order with the dictionary over
// them, and each term's pairs are sorted into its field and block bitmaps.
#include <algorithm>

#include "bm25/tokenizer.h"
#include "search/fst.h"
#include "search/index.h"

namespace tolvane::inline search {

namespace {

// What the build gathers for one term.
struct Gathered {
  std::vector<uint32_t> docs;
  std::vector<uint64_t> fields;  // field << 32 | document
  std::vector<uint64_t> blocks;  // block << 32 | document
};

template <typename T>
void append_once(std::vector<T>& v, T x) {
  if (v.empty() || v.back() != x) v.push_back(x);
}

RoaringBitmap bitmap_of(std::span<const uint32_t> docs) {
  RoaringBitmap b;
  b.add_many(docs);
  b.optimize();
  return b;
}

// Sorts key << 32 | document pairs and makes one bitmap per key, ascending.
template <typename Key>
std::vector<std::pair<Key, RoaringBitmap>> bitmaps_by_key(std::vector<uint64_t>& pairs,
                                                          std::vector<uint32_t>& scratch) {
  std::sort(pairs.begin(), pairs.end());
  std::vector<std::pair<Key, RoaringBitmap>> out;
  for (size_t i = 0; i < pairs.size();) {
    const uint64_t key = pairs[i] >> 32;
    scratch.clear();
    for (; i < pairs.size() && pairs[i] >> 32 == key; ++i) scratch.push_back(uint32_t(pairs[i]));
    out.emplace_back(Key(key), bitmap_of(scratch));
  }
  std::vector<uint64_t>().swap(pairs);
  return out;
}

}  // namespace

SearchIndex SearchIndex::build(std::vector<std::string> fields, std::span<const Doc> docs) {
  SearchIndex ix;
  if (fields.size() > kMaxFields) fields.resize(kMaxFields);
  ix.fields_ = std::move(fields);
  const size_t nf = ix.fields_.size();
  ix.doc_ids_.reserve(docs.size());
  ix.id_to_index_.reserve(docs.size());
  ix.token_counts_.reserve(docs.size() * nf);

  absl::flat_hash_map<std::string, uint32_t> term_ids;
  std::vector<Gathered> gathered;
  for (const Doc& doc : docs) {
    const uint32_t d = uint32_t(ix.doc_ids_.size());
    ix.doc_ids_.push_back(doc.id);
    ix.id_to_index_.insert_or_assign(doc.id, d);
    uint64_t position = 0;
    for (size_t f = 0; f < nf; ++f) {
      const std::string_view text = f < doc.texts.size() ? doc.texts[f] : std::string_view();
      size_t count = 0;
      for_each_token(text, [&](std::string_view token) {
        auto it = term_ids.find(absl::string_view(token.data(), token.size()));
        if (it == term_ids.end()) {
          it = term_ids.emplace(std::string(token), uint32_t(gathered.size())).first;
          gathered.emplace_back();
        }
        Gathered& g = gathered[it->second];
        const uint64_t block = std::min<uint64_t>(position / kBlockPositions, kMaxBlock);
        append_once(g.docs, d);
        append_once(g.fields, (uint64_t(f) << 32) | d);
        append_once(g.blocks, (block << 32) | d);
        ++position;
        ++count;
      });
      ix.token_counts_.push_back(uint16_t(std::min<size_t>(count, kMaxTokenCount)));
    }
  }

  // Terms in byte order; the map is not changed any more, so views of its
  // keys stay valid.
  std::vector<std::string_view> text_of(gathered.size());
  for (const auto& [t, id] : term_ids) text_of[id] = t;
  std::vector<uint32_t> order(gathered.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return text_of[a] < text_of[b]; });

  FstBuilder dict;
  std::vector<uint32_t> scratch;
  ix.terms_.reserve(gathered.size());
  for (uint32_t id : order) {
    Gathered& g = gathered[id];
    // Distinct terms in increasing order: the insert cannot be refused.
    (void)dict.insert(text_of[id], ix.postings_.size());
    const size_t at = ix.postings_.size();
    ix.postings_.append(4, '\0');
    bitmap_of(g.docs).write_portable(ix.postings_);
    const uint32_t len = uint32_t(ix.postings_.size() - at - 4);
    for (int i = 0; i < 4; ++i) ix.postings_[at + i] = char((len >> (8 * i)) & 0xFF);
    std::vector<uint32_t>().swap(g.docs);

    TermEntries e;
    e.fields = bitmaps_by_key<uint8_t>(g.fields, scratch);
    e.blocks = bitmaps_by_key<uint16_t>(g.blocks, scratch);
    ix.field_entries_ += e.fields.size();
    ix.block_entries_ += e.blocks.size();
    ix.terms_.emplace(std::string(text_of[id]), std::move(e));
  }
  ix.dictionary_ = dict.finish();
  return ix;
}

}  // namespace tolvane::search
