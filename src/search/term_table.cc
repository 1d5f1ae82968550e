/*
 * Implements the term table: lookups go by hash over the node map, get_or_add records each new
 * term in both the byte order and the recent set, and settle lays out the dictionary again from
 * the whole order. A copy rebuilds its own order and dictionary.
 */
#include "search/term_table.h"

#include "search/fst.h"

namespace tolvane::inline search {

bool TermEntries::operator==(const TermEntries& other) const {
  return fields == other.fields && blocks == other.blocks;
}

// The order must hold views of this table's own keys, not of other's, so it is built afresh.
// settle then lays out the dictionary and leaves recent empty.
TermTable::TermTable(const TermTable& other) : map_(other.map_) {
  for (const auto& [term, _] : map_) order_.insert(std::string_view(term));
  settle();
}

TermTable& TermTable::operator=(const TermTable& other) {
  // The temporary builds its order from its own keys and is then moved in, so no view points into
  // other.
  if (this != &other) *this = TermTable(other);
  return *this;
}

const TermEntries* TermTable::find(std::string_view term) const {
  auto it = map_.find(absl::string_view(term.data(), term.size()));
  return it == map_.end() ? nullptr : &it->second;
}

const TermTable::Map::value_type* TermTable::find_term(std::string_view term) const {
  auto it = map_.find(absl::string_view(term.data(), term.size()));
  return it == map_.end() ? nullptr : &*it;
}

TermEntries& TermTable::get_or_add(std::string_view term) {
  auto it = map_.find(absl::string_view(term.data(), term.size()));
  if (it != map_.end()) return it->second;
  it = map_.try_emplace(std::string(term)).first;
  order_.insert(std::string_view(it->first));
  // A new term also goes into recent, so it is found before the next settle puts it in the
  // dictionary.
  recent_.insert(std::string_view(it->first));
  return it->second;
}

void TermTable::settle() {
  FstBuilder dict;
  // Terms in increasing byte order: no insert is refused.
  for (std::string_view t : order_) (void)dict.insert(t, 0);
  settled_ = dict.finish();
  recent_.clear();
}

void TermTable::settle_if_due() {
  // For example, 1024 recent terms among 8000 give 8 * 1024 = 8192 > 8000, so a settle runs. Among
  // 9000 terms it waits.
  if (recent_.size() >= kMinRecent && 8 * recent_.size() > map_.size()) settle();
}

}  // namespace tolvane::search
