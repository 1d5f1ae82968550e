// A hint ahead of a lookup of one member by its key or id (a statement that
// names its row): it asks the memory for the node map's slot of the node the
// value implies (and, ahead of its removal, its member list's slot) while the
// statement still plans its selection, so that those cache misses overlap
// that work instead of stalling the lookup. It reads only and has no effect
// on any answer.
#pragma once
#include <cstdint>
#include <string_view>

#include "core/key_exceptions.h"

namespace tolvane::inline core {

class CoreDB;

// For a lookup of the member of the collection `collection_hash` whose
// stored `member` is `value` (CoreDB::keyed_members_into) that follows soon;
// `removal`: the member is then removed (its member list's slot is erased).
void prefetch_keyed_member(const CoreDB& db, uint64_t collection_hash, KeyMember member,
                           std::string_view value, bool removal);

}  // namespace tolvane::core
