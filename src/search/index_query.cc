// SearchIndex lookups: the postings of one term, the typo-tolerant walk of
// the dictionary, query preparation and the SEARCH filter; plus the
// declaration check and the accessors.
#include <algorithm>

#include "absl/container/flat_hash_set.h"
#include "bm25/tokenizer.h"
#include "search/fst.h"
#include "search/index.h"
#include "search/levenshtein.h"
#include "util/utf8.h"

namespace tolvane::inline search {

namespace {

constexpr size_t kOneEditBytes = 5;   // shorter tokens match only exactly
constexpr size_t kTwoEditsBytes = 9;  // shorter tokens allow at most one edit

uint32_t le32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return uint32_t(u[0]) | (uint32_t(u[1]) << 8) | (uint32_t(u[2]) << 16) | (uint32_t(u[3]) << 24);
}

}  // namespace

Status check_search_fields(std::span<const std::string> fields) {
  if (fields.size() > kMaxFields) return Error::msg("search index supports at most 256 fields");
  for (const auto& f : fields)
    if (f.size() > kMaxNameBytes) return Error::msg("search index field name longer than 65535 bytes");
  return {};
}

bool TermEntries::operator==(const TermEntries& other) const { return fields == other.fields && blocks == other.blocks; }

std::vector<std::string> deduplicate_tokens(std::string_view text) {
  std::vector<std::string> out;
  absl::flat_hash_set<std::string> seen;
  for_each_token(text, [&](std::string_view t) {
    if (seen.insert(std::string(t)).second) out.emplace_back(t);
  });
  return out;
}

std::optional<RoaringBitmap> SearchIndex::postings_at(uint64_t offset) const {
  if (offset > postings_.size() || postings_.size() - offset < 4) return std::nullopt;
  const uint32_t n = le32(postings_.data() + offset);
  if (postings_.size() - offset - 4 < n) return std::nullopt;
  auto b = RoaringBitmap::read_portable(std::string_view(postings_).substr(size_t(offset) + 4, n));
  if (!b) return std::nullopt;
  return std::move(*b);
}

std::optional<RoaringBitmap> SearchIndex::get_bitmap(std::string_view term) const {
  auto offset = fst_get(dictionary_, term);
  if (!offset) return std::nullopt;
  return postings_at(*offset);
}

FuzzyMatch SearchIndex::search_fuzzy_with_terms(std::string_view token, uint32_t max_edits) const {
  FuzzyMatch out;
  std::optional<LevenshteinMatcher> matcher;
  if (max_edits > 0) matcher = LevenshteinMatcher::make(token, max_edits);
  if (!matcher) {
    if (auto b = get_bitmap(token)) {
      out.docs = std::move(*b);
      out.terms.emplace_back(token);
    }
    return out;
  }
  if (!fst_check(dictionary_)) return out;
  fst_walk(dictionary_, *matcher, [&](std::string_view term, uint64_t offset) {
    if (auto b = postings_at(offset)) out.docs.union_with(*b);
    if (is_valid_utf8(term)) out.terms.emplace_back(term);
  });
  return out;
}

const TermEntries* SearchIndex::term_entries(std::string_view term) const {
  auto it = terms_.find(absl::string_view(term.data(), term.size()));
  return it == terms_.end() ? nullptr : &it->second;
}

std::vector<const TermEntries*> SearchIndex::entries_of(std::span<const std::string> terms) const {
  std::vector<const TermEntries*> out;
  out.reserve(terms.size());
  for (const auto& t : terms) out.push_back(term_entries(t));
  return out;
}

SearchQuery SearchIndex::prepare(std::string_view query) const {
  SearchQuery q;
  for (std::string& text : deduplicate_tokens(query)) {
    SearchQuery::Token t;
    if (auto b = get_bitmap(text)) t.exact = std::move(*b);
    t.exact_entries.push_back(term_entries(text));
    if (text.size() >= kOneEditBytes) {
      t.one_edit = search_fuzzy_with_terms(text, 1);
      t.one_edit_entries = entries_of(t.one_edit->terms);
    }
    if (text.size() >= kTwoEditsBytes) {
      t.two_edits = search_fuzzy_with_terms(text, 2);
      t.two_edit_entries = entries_of(t.two_edits->terms);
    }
    t.text = std::move(text);
    q.tokens_.push_back(std::move(t));
  }
  q.matched_.reserve(q.tokens_.size());
  return q;
}

RoaringBitmap SearchIndex::search(const SearchQuery& q) const {
  std::optional<RoaringBitmap> acc;
  for (const auto& t : q.tokens()) {
    const RoaringBitmap* docs = &t.exact;
    if (docs->empty()) {
      // A token without documents of its own: the edits its length allows.
      if (t.two_edits)
        docs = &t.two_edits->docs;
      else if (t.one_edit)
        docs = &t.one_edit->docs;
      if (docs->empty()) return {};
    }
    if (!acc)
      acc = *docs;
    else
      acc->intersect_with(*docs);
  }
  return acc ? std::move(*acc) : RoaringBitmap();
}

std::optional<uint32_t> SearchIndex::index_of(uint64_t id) const {
  auto it = id_to_index_.find(id);
  if (it == id_to_index_.end()) return std::nullopt;
  return it->second;
}

std::span<const uint16_t> SearchIndex::token_counts(uint32_t doc) const {
  const size_t nf = fields_.size();
  if (doc >= doc_ids_.size()) return {};
  return std::span<const uint16_t>(token_counts_).subspan(size_t(doc) * nf, nf);
}

const RoaringBitmap* SearchIndex::field_bitmap(std::string_view term, uint8_t field) const {
  const TermEntries* e = term_entries(term);
  if (!e) return nullptr;
  auto it = std::lower_bound(e->fields.begin(), e->fields.end(), field,
                             [](const auto& entry, uint8_t f) { return entry.first < f; });
  return it != e->fields.end() && it->first == field ? &it->second : nullptr;
}

const RoaringBitmap* SearchIndex::block_bitmap(std::string_view term, uint16_t block) const {
  const TermEntries* e = term_entries(term);
  if (!e) return nullptr;
  auto it = std::lower_bound(e->blocks.begin(), e->blocks.end(), block,
                             [](const auto& entry, uint16_t b) { return entry.first < b; });
  return it != e->blocks.end() && it->first == block ? &it->second : nullptr;
}

bool SearchIndex::operator==(const SearchIndex& other) const {
  if (fields_ != other.fields_ || doc_ids_ != other.doc_ids_ || token_counts_ != other.token_counts_ ||
      dictionary_ != other.dictionary_ || postings_ != other.postings_ || terms_.size() != other.terms_.size() ||
      id_to_index_ != other.id_to_index_)
    return false;
  for (const auto& [t, e] : terms_) {
    const TermEntries* o = other.term_entries(t);
    if (!o || !(*o == e)) return false;
  }
  return true;
}

}  // namespace tolvane::search
