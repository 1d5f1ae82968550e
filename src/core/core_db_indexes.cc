// Index declarations: the catalog records them, the registry's kinds build
// and remove what they make.
#include "core/core_db.h"
#include "core/index_methods.h"

namespace tolvane::inline core {

// Records index declarations in the catalog and lets the index registry build or remove what they
// make; during log replay only a method whose facts allow it builds. current_vectors remaps a
// field's store before handing it out.
void CoreDB::apply_index(std::string_view table, IndexMethod m,
                         std::span<const std::string> fields) {
  catalog_.add_index(table, m, fields);
  if (replaying_wal && !index_method_facts(m).builds_during_replay) return;
  indexes_.build_declared(*this, catalog_, m, table, fields);
}

bool CoreDB::drop_index_raw(std::string_view table, IndexMethod m, std::string_view field) {
  // A declaration the catalog did not hold leaves the registry untouched and reports false.
  if (!catalog_.remove_index(table, m, field)) return false;
  indexes_.declaration_removed(*this, table, m, field);
  return true;
}

const VectorStore* CoreDB::current_vectors(std::string_view field) const {
  auto it = vector_stores.find(asv(field));
  if (it == vector_stores.end()) return nullptr;
  it->second->remap();
  return it->second.get();
}

}  // namespace tolvane::core
