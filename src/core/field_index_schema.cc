/*
 * Tells whether any table schema declares a field in the index list chosen by the member pointer
 * `list`.
 */
#include "core/field_index_schema.h"

#include <algorithm>

#include "core/core_db.h"

namespace tolvane::inline core {

bool field_declared(const CoreDB& db, DeclarationList list, std::string_view field) {
  for (const auto& [name, schema] : db.table_schemas()) {
    const auto& fields = schema.indexes.*list;
    if (std::find(fields.begin(), fields.end(), field) != fields.end()) return true;
  }
  return false;
}

}  // namespace tolvane::core
