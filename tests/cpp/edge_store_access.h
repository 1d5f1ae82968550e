// Test-only access to EdgeStore's private state, for tests that plant what
// the public write paths never produce.
#pragma once
#include "storage/edgestore.h"

namespace tolvane::inline storage {

struct EdgeStoreTestAccess {
  // Forgets a type's name, which no write path does.
  static void forget_type_name(EdgeStore& s, uint64_t type) { s.type_names_.erase(type); }
};

}  // namespace tolvane::storage
