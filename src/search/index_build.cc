// SearchIndex::build, add, remove and renumber. The build tokenizes every
// document once and gathers, per term, its (field, document) and (block,
// document) pairs. Documents come in index order and positions only grow
// within a document, so every list only ever appends and a repeat is always
// its last entry; each term's pairs are then sorted into its field and block
// bitmaps. add appends one document's index to the bitmaps of its tokens.
#include <algorithm>

#include "bm25/tokenizer.h"
#include "search/index.h"

namespace tolvane::inline search {

namespace {

// What the build gathers for one term.
struct Gathered {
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

uint16_t block_of(uint64_t position) { return uint16_t(std::min<uint64_t>(position / kBlockPositions, kMaxBlock)); }

// The place of `key` in a list ascending by key, making the entry (and
// counting it in `entries`) when new.
template <typename Key>
size_t entry_at(std::vector<std::pair<Key, RoaringBitmap>>& list, Key key, size_t& entries) {
  auto it = std::lower_bound(list.begin(), list.end(), key, [](const auto& e, Key k) { return e.first < k; });
  if (it == list.end() || it->first != key) {
    it = list.emplace(it, key, RoaringBitmap());
    ++entries;
  }
  return size_t(it - list.begin());
}

// The bitmaps of `list` with their documents renumbered by `to` (kNone:
// dropped), laid out as a build lays them out; entries left empty go.
constexpr uint32_t kNone = UINT32_MAX;
template <typename Key>
void renumber_list(std::vector<std::pair<Key, RoaringBitmap>>& list, std::span<const uint32_t> to,
                   std::vector<uint32_t>& scratch) {
  size_t kept = 0;
  for (auto& [key, docs] : list) {
    scratch.clear();
    for (uint32_t d : docs.to_vector()) {
      if (d < to.size() && to[d] != kNone) scratch.push_back(to[d]);
    }
    if (scratch.empty()) continue;
    std::sort(scratch.begin(), scratch.end());
    list[kept].first = key;
    list[kept].second = bitmap_of(scratch);
    ++kept;
  }
  list.erase(list.begin() + ptrdiff_t(kept), list.end());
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
    ix.map_id(doc.id, d);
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
        append_once(g.fields, (uint64_t(f) << 32) | d);
        append_once(g.blocks, (uint64_t(block_of(position)) << 32) | d);
        ++position;
        ++count;
      });
      ix.token_counts_.push_back(uint16_t(std::min<size_t>(count, kMaxTokenCount)));
    }
  }

  std::vector<uint32_t> scratch;
  for (auto& [text, id] : term_ids) {
    Gathered& g = gathered[id];
    TermEntries e;
    e.fields = bitmaps_by_key<uint8_t>(g.fields, scratch);
    e.blocks = bitmaps_by_key<uint16_t>(g.blocks, scratch);
    ix.field_entries_ += e.fields.size();
    ix.block_entries_ += e.blocks.size();
    ix.terms_.get_or_add(text) = std::move(e);
  }
  ix.terms_.settle();
  return ix;
}

uint32_t SearchIndex::add(uint64_t id, std::span<const std::string_view> texts) {
  const size_t nf = fields_.size();
  const uint32_t d = uint32_t(doc_ids_.size());
  doc_ids_.push_back(id);
  token_counts_.resize(token_counts_.size() + nf);
  map_id(id, d);
  uint16_t* counts = token_counts_.data() + size_t(d) * nf;
  // The document's tokens are gathered first; then each stage of the work
  // runs over all of them before the next (the terms' slots asked for, the
  // terms found or made and their lists asked for, the entries found or
  // made, d put into all their bitmaps at once), so that the cache misses of
  // the tokens overlap instead of following one another. A bitmap's place
  // stays put once no entry is made any more.
  struct Token {
    uint32_t begin, size;  // in `text`
    uint8_t field;
    uint16_t block;
  };
  std::string text;
  std::vector<Token> tokens;
  uint64_t position = 0;
  for (size_t f = 0; f < nf; ++f) {
    const std::string_view field_text = f < texts.size() ? texts[f] : std::string_view();
    for_each_token(field_text, [&](std::string_view token) {
      tokens.push_back({uint32_t(text.size()), uint32_t(token.size()), uint8_t(f), block_of(position++)});
      text.append(token);
      if (counts[f] < kMaxTokenCount) ++counts[f];
    });
  }
  auto token_text = [&](const Token& t) { return std::string_view(text).substr(t.begin, t.size); };
  for (const Token& t : tokens) terms_.prefetch(token_text(t));
  std::vector<TermEntries*> entries;
  entries.reserve(tokens.size());
  for (const Token& t : tokens) {
    TermEntries& e = terms_.get_or_add(token_text(t));
    __builtin_prefetch(e.fields.data());
    __builtin_prefetch(e.blocks.data());
    entries.push_back(&e);
  }
  for (size_t i = 0; i < tokens.size(); ++i) {
    entry_at(entries[i]->fields, tokens[i].field, field_entries_);
    entry_at(entries[i]->blocks, tokens[i].block, block_entries_);
  }
  std::vector<RoaringBitmap*> maps;
  maps.reserve(2 * tokens.size());
  for (size_t i = 0; i < tokens.size(); ++i) {
    TermEntries& e = *entries[i];
    maps.push_back(&e.fields[entry_at(e.fields, tokens[i].field, field_entries_)].second);
    maps.push_back(&e.blocks[entry_at(e.blocks, tokens[i].block, block_entries_)].second);
  }
  RoaringBitmap::add_to_each(maps, d);
  terms_.settle_if_due();
  changed_ = true;
  return d;
}

bool SearchIndex::remove(uint64_t id) {
  const std::optional<uint32_t> at = id_to_index_.get(id);
  if (!at) return false;
  removed_.add(*at);
  ++removed_count_;
  id_to_index_.erase(id);
  changed_ = true;
  // Purged once half the indexes are taken out: the bitmaps then shed them.
  if (removed_count_ >= kMinPurge && 2 * size_t(removed_count_) > doc_ids_.size()) renumber({});
  return true;
}

void SearchIndex::renumber(std::span<const uint32_t> order) {
  const size_t held_before = doc_ids_.size();
  std::vector<uint8_t> held(held_before, 1);
  for (uint32_t d : removed_.to_vector()) {
    if (d < held_before) held[d] = 0;
  }
  std::vector<uint32_t> to(held_before, kNone);
  uint32_t next = 0;
  for (uint32_t d : order) {
    if (d < held_before && held[d] && to[d] == kNone) to[d] = next++;
  }
  for (uint32_t d = 0; d < held_before; ++d) {
    if (held[d] && to[d] == kNone) to[d] = next++;
  }

  const size_t nf = fields_.size();
  std::vector<uint64_t> ids(next);
  std::vector<uint16_t> counts(size_t(next) * nf);
  for (uint32_t d = 0; d < held_before; ++d) {
    if (to[d] == kNone) continue;
    ids[to[d]] = doc_ids_[d];
    std::copy_n(token_counts_.begin() + ptrdiff_t(size_t(d) * nf), nf, counts.begin() + ptrdiff_t(size_t(to[d]) * nf));
  }
  doc_ids_ = std::move(ids);
  token_counts_ = std::move(counts);
  removed_ = RoaringBitmap();
  removed_count_ = 0;
  id_to_index_.clear();
  id_to_index_.reserve(doc_ids_.size());
  ids_repeat_ = false;
  for (uint32_t d = 0; d < doc_ids_.size(); ++d) map_id(doc_ids_[d], d);

  std::vector<uint32_t> scratch;
  field_entries_ = block_entries_ = 0;
  terms_.erase_if([&](TermEntries& e) {
    renumber_list(e.fields, to, scratch);
    renumber_list(e.blocks, to, scratch);
    field_entries_ += e.fields.size();
    block_entries_ += e.blocks.size();
    return e.fields.empty() && e.blocks.empty();
  });
  changed_ = false;
}

}  // namespace tolvane::search
