/*
 * Builds and caches, per collection and field, a column that maps each member place to the ordinal
 * of the index key holding that member, and optionally to the member's stored number. get rebuilds
 * the column when either stamp has changed. When only the numbers are missing, it fills them in
 * place by walking the index entries again in order. ordinal_of maps an index key iterator back to
 * its ordinal by binary search over the cached key pointers.
 */
#include "core/place_column.h"

#include <algorithm>

namespace tolvane::inline core {

uint32_t PlaceColumn::ordinal_of(BTreeIndex::KeyIter it, const BTreeIndex& index) const {
  if (it == index.entries.end()) return uint32_t(keys.size());
  // The keys are ascending pointers into the same index, so lower_bound on the values they point
  // to gives the key's ordinal.
  auto at = std::lower_bound(keys.begin(), keys.end(), &it->first,
                             [](const FieldKey* a, const FieldKey* b) { return *a < *b; });
  return uint32_t(at - keys.begin());
}

const PlaceColumn& PlaceColumns::get(uint64_t collection, std::string_view field,
                                     const IdList& members, const BTreeIndex& index,
                                     bool numbers) {
  auto& slot = columns_[std::make_pair(collection, std::string(field))];
  if (!slot) slot = std::make_unique<PlaceColumn>();
  PlaceColumn& c = *slot;
  const bool current = c.members_stamp == members.stamp() && c.index_stamp == index.stamp;
  // A current column is returned as is unless numbers are asked for, none are filled yet and there
  // are places to fill.
  if (current && (!numbers || !c.numbers.empty() || members.place_count() == 0)) return c;
  if (!current) {
    c.members_stamp = members.stamp();
    c.index_stamp = index.stamp;
    c.numbers.clear();
    c.keys.clear();
    c.keys.reserve(index.entries.size());
    c.ordinal.assign(members.place_count(), PlaceColumn::kNone);
  }
  std::vector<uint64_t> ids;
  uint32_t ord = 0;
  if (numbers) c.numbers.assign(members.place_count(), ExactNumber{});
  for (const auto& [key, list] : index.entries) {
    if (!current) c.keys.push_back(&key);
    const bool number = numbers && key.kind == FieldKey::Kind::Number;
    // On a numbers-only pass, only Number keys are walked again, but ord still counts every key so
    // ordinals stay as first built.
    if (current && !number) {
      ++ord;
      continue;
    }
    ids.assign(list.begin(), list.end());
    members.for_each_place(ids, [&](size_t i, size_t at) {
      c.ordinal[at] = ord;
      if (number) c.numbers[at] = index.stored_number(key, ids[i]);
    });
    ++ord;
  }
  return c;
}

}  // namespace tolvane::core
