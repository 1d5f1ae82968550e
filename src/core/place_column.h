// PlaceColumn: one b-tree index's answer for every member of its collection,
// laid out by the member's place in the collection's member list, so that a
// query can test or fold a field for all members in one pass over arrays
// instead of one hash lookup per id and key.
//
// For each place: the ordinal of the index key the member sits under (keys
// counted from 0 in index order; kNone for a dead place or a member the index
// does not hold: an array or an object), and, when asked for, the number it
// holds in its stored form. The columns are built on first use and kept in a
// cache beside the indexes; a column is current while the member list and
// the index keep the stamps it was built at, and is built again otherwise.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "core/btree.h"
#include "core/id_list.h"

namespace tolvane::inline core {

struct PlaceColumn {
  static constexpr uint32_t kNone = UINT32_MAX;
  uint64_t members_stamp = 0;
  uint64_t index_stamp = 0;
  std::vector<uint32_t> ordinal;  // by place
  std::vector<const FieldKey*> keys;  // by ordinal: the index's keys, ascending
  std::vector<ExactNumber> numbers;   // by place, for Number keys; empty until asked for

  // The ordinal of a key of the index the column was built from (keys.size()
  // for the index's end).
  uint32_t ordinal_of(BTreeIndex::KeyIter it, const BTreeIndex& index) const;
};

class PlaceColumns {
 public:
  // The column of `index` over `members`, current, with the stored numbers
  // when `numbers`. Valid until the next change of either (a later call for
  // the same column may add the numbers, in place).
  const PlaceColumn& get(uint64_t collection, std::string_view field, const IdList& members,
                         const BTreeIndex& index, bool numbers);

 private:
  absl::flat_hash_map<std::pair<uint64_t, std::string>, std::unique_ptr<PlaceColumn>> columns_;
};

}  // namespace tolvane::core
