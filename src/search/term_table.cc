#include "search/term_table.h"

namespace tolvane::inline search {

bool TermEntries::operator==(const TermEntries& other) const {
  return fields == other.fields && blocks == other.blocks;
}

TermTable::TermTable(const TermTable& other) : map_(other.map_) {
  for (const auto& [term, _] : map_) order_.insert(std::string_view(term));
}

TermTable& TermTable::operator=(const TermTable& other) {
  if (this != &other) *this = TermTable(other);
  return *this;
}

const TermEntries* TermTable::find(std::string_view term) const {
  auto it = map_.find(absl::string_view(term.data(), term.size()));
  return it == map_.end() ? nullptr : &it->second;
}

TermEntries& TermTable::get_or_add(std::string_view term) {
  auto it = map_.find(absl::string_view(term.data(), term.size()));
  if (it != map_.end()) return it->second;
  it = map_.try_emplace(std::string(term)).first;
  order_.insert(std::string_view(it->first));
  return it->second;
}

}  // namespace tolvane::search
