// SearchIndex lookups: the documents of one term, the typo-tolerant walk of
// the terms, query preparation and the SEARCH filter; plus the declaration
// check and the accessors.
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

}  // namespace

Status check_search_fields(std::span<const std::string> fields) {
  if (fields.size() > kMaxFields) return Error::msg("search index supports at most 256 fields");
  for (const auto& f : fields)
    if (f.size() > kMaxNameBytes) return Error::msg("search index field name longer than 65535 bytes");
  return {};
}

std::vector<std::string> deduplicate_tokens(std::string_view text) {
  std::vector<std::string> out;
  absl::flat_hash_set<std::string> seen;
  for_each_token(text, [&](std::string_view t) {
    if (seen.insert(std::string(t)).second) out.emplace_back(t);
  });
  return out;
}

std::optional<RoaringBitmap> SearchIndex::held_docs(const TermEntries& e) const {
  if (e.fields.empty()) return std::nullopt;
  RoaringBitmap docs = e.fields.front().second;
  for (size_t i = 1; i < e.fields.size(); ++i) docs.union_with(e.fields[i].second);
  if (removed_count_ > 0) docs.subtract(removed_);
  if (docs.empty()) return std::nullopt;
  return docs;
}

std::optional<RoaringBitmap> SearchIndex::get_bitmap(std::string_view term) const {
  const TermEntries* e = term_entries(term);
  if (!e) return std::nullopt;
  return held_docs(*e);
}

namespace {

// The successor of every string that starts with `prefix`: the prefix with
// its trailing 0xFF bytes dropped and its last byte then raised by one;
// nothing when no string follows them all.
std::optional<std::string> past_prefix(std::string prefix) {
  while (!prefix.empty() && static_cast<unsigned char>(prefix.back()) == 0xFF) prefix.pop_back();
  if (prefix.empty()) return std::nullopt;
  prefix.back() = char(static_cast<unsigned char>(prefix.back()) + 1);
  return prefix;
}

// Calls out(term) for every term of `terms` the automaton accepts, in byte
// order. The automaton's states along the current term are kept per byte, so
// a term that shares a prefix with the one before is read from where they
// part; once the states say that no continuation of a prefix can match,
// every term with that prefix is skipped by one seek.
template <typename Out>
void walk_order(const TermTable::Order& order, FstAutomaton& a, Out&& out) {
  std::vector<uint32_t> states{a.start()};
  if (!a.can_match(states[0])) return;
  std::string prefix;  // the bytes the states after the first were fed
  auto it = order.begin();
  while (it != order.end()) {
    const std::string_view term = *it;
    size_t common = 0;
    while (common < prefix.size() && common < term.size() && prefix[common] == term[common]) ++common;
    prefix.resize(common);
    states.resize(common + 1);
    bool dead = false;
    while (prefix.size() < term.size()) {
      const char byte = term[prefix.size()];
      prefix.push_back(byte);
      states.push_back(a.accept(states.back(), static_cast<uint8_t>(byte)));
      if (!a.can_match(states.back())) {
        dead = true;
        break;
      }
    }
    if (dead) {
      auto next = past_prefix(prefix);
      if (!next) return;
      it = order.lower_bound(std::string_view(*next));
      continue;
    }
    if (a.is_match(states.back())) out(term);
    ++it;
  }
}

// Calls out(term, entries) for every term the automaton accepts, in byte
// order: the settled dictionary's (those still held) merged with the recent
// ones.
template <typename Out>
void walk_terms(const TermTable& terms, LevenshteinMatcher& a, Out&& out) {
  std::vector<const TermTable::Map::value_type*> settled;
  if (fst_check(terms.settled())) {
    fst_walk(terms.settled(), a, [&](std::string_view key, uint64_t) {
      if (const auto* t = terms.find_term(key)) settled.push_back(t);
    });
  }
  auto s = settled.begin();
  walk_order(terms.recent(), a, [&](std::string_view term) {
    for (; s != settled.end() && std::string_view((*s)->first) < term; ++s) out((*s)->first, (*s)->second);
    out(term, *terms.find(term));
  });
  for (; s != settled.end(); ++s) out((*s)->first, (*s)->second);
}

}  // namespace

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
  walk_terms(terms_, *matcher, [&](std::string_view term, const TermEntries& e) {
    // A term no held document holds is no term of the index.
    auto docs = held_docs(e);
    if (!docs) return;
    out.docs.union_with(*docs);
    if (is_valid_utf8(term)) out.terms.emplace_back(term);
  });
  return out;
}

std::pair<FuzzyMatch, FuzzyMatch> SearchIndex::search_fuzzy_one_and_two(std::string_view token) const {
  auto one = LevenshteinMatcher::make(token, 1);
  auto two = LevenshteinMatcher::make(token, 2);
  if (!one || !two) return {search_fuzzy_with_terms(token, 1), search_fuzzy_with_terms(token, 2)};
  // A term within two edits is within one when the one-edit matcher takes it.
  std::pair<FuzzyMatch, FuzzyMatch> out;
  walk_terms(terms_, *two, [&](std::string_view term, const TermEntries& e) {
    auto docs = held_docs(e);
    if (!docs) return;
    const bool valid = is_valid_utf8(term);
    if (one->matches(term)) {
      out.first.docs.union_with(*docs);
      if (valid) out.first.terms.emplace_back(term);
    }
    out.second.docs.union_with(*docs);
    if (valid) out.second.terms.emplace_back(term);
  });
  return out;
}

const TermEntries* SearchIndex::term_entries(std::string_view term) const { return terms_.find(term); }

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
    if (text.size() >= kTwoEditsBytes) {
      auto [one, two] = search_fuzzy_one_and_two(text);
      t.one_edit = std::move(one);
      t.two_edits = std::move(two);
    } else if (text.size() >= kOneEditBytes) {
      t.one_edit = search_fuzzy_with_terms(text, 1);
    }
    if (t.one_edit) t.one_edit_entries = entries_of(t.one_edit->terms);
    if (t.two_edits) t.two_edit_entries = entries_of(t.two_edits->terms);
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
  return id_to_index_.get(id);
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

std::vector<uint32_t> SearchIndex::documents() const {
  std::vector<uint32_t> out;
  out.reserve(num_docs());
  for (uint32_t d = 0; d < doc_ids_.size(); ++d) {
    if (removed_count_ == 0 || !removed_.contains(d)) out.push_back(d);
  }
  return out;
}

bool SearchIndex::operator==(const SearchIndex& other) const {
  if (fields_ != other.fields_ || doc_ids_.size() != other.doc_ids_.size() || documents() != other.documents() ||
      id_to_index_.size() != other.id_to_index_.size() || terms_.size() != other.terms_.size())
    return false;
  bool same_ids = true;
  id_to_index_.for_each([&](uint64_t id, uint32_t d) {
    const uint32_t* at = other.id_to_index_.find(id);
    same_ids = same_ids && at && *at == d;
  });
  if (!same_ids) return false;
  for (uint32_t d : documents()) {
    if (doc_ids_[d] != other.doc_ids_[d]) return false;
    auto a = token_counts(d), b = other.token_counts(d);
    if (!std::equal(a.begin(), a.end(), b.begin(), b.end())) return false;
  }
  for (const auto& [t, e] : terms_) {
    const TermEntries* o = other.term_entries(t);
    if (!o || !(*o == e)) return false;
  }
  return true;
}

}  // namespace tolvane::search
