#include "core/key_hint.h"

#include <algorithm>

#include <absl/container/inlined_vector.h>

#include "core/core_db.h"

namespace tolvane::inline core {

void prefetch_keyed_member(const CoreDB& db, uint64_t collection_hash, KeyMember member,
                           std::string_view value, bool removal) {
  std::string_view slug = value;
  // The slug "<collection>/<key>", spelled as the lookup spells it.
  absl::InlinedVector<char, 128> spelled;
  if (member == KeyMember::Key) {
    const std::optional<std::string_view> name = db.collection_name(collection_hash);
    if (!name) return;
    spelled.resize(name->size() + 1 + value.size());
    std::copy(name->begin(), name->end(), spelled.begin());
    spelled[name->size()] = '/';
    std::copy(value.begin(), value.end(), spelled.begin() + ptrdiff_t(name->size()) + 1);
    slug = std::string_view(spelled.data(), spelled.size());
  }
  const uint64_t id = node_id_of(slug);
  db.prefetch_node_data(id);
  if (!removal) return;
  if (const IdList* members = db.collection_members(collection_hash)) members->prefetch(id);
}

}  // namespace tolvane::core
