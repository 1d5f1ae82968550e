// CoreDB's cache of b-tree indexes laid out by member place.
#include "core/core_db.h"

namespace tolvane::inline core {

const PlaceColumn* CoreDB::place_column(uint64_t collection_hash, std::string_view field,
                                        bool numbers) const {
  const BTreeIndex* index = indexes_.field_index(collection_hash, field);
  const IdList* members = collection_members(collection_hash);
  if (!index || !members) return nullptr;
  return &place_columns_.get(collection_hash, field, *members, *index, numbers);
}

}  // namespace tolvane::core
