/*
 * Spells the slug a keyed lookup would probe, then prefetches that node's map slot, and also its
 * member-list slot when a removal follows; an unknown collection name ends the hint.
 */
#include "core/key_hint.h"

#include "core/core_db.h"

namespace tolvane::inline core {

void prefetch_keyed_member(const CoreDB& db, uint64_t collection_hash, KeyMember member,
                           std::string_view value, bool removal) {
  // The slug "<collection>/<key>", spelled as the lookup spells it.
  std::optional<std::string_view> name;
  if (member == KeyMember::Key) {
    name = db.collection_name(collection_hash);
    if (!name) return;
  }
  SlugBuffer spelled;
  // For `_id` the slug is the value itself, so the empty name is never spelled into it.
  const std::string_view slug = implied_slug(member, name.value_or(""), value, spelled);
  const uint64_t id = node_id_of(slug);
  db.prefetch_node_data(id);
  if (!removal) return;
  if (const IdList* members = db.collection_members(collection_hash)) members->prefetch(id);
}

}  // namespace tolvane::core
