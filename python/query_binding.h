// DB.query and DB.explain, added to the DB class once it is registered.
#pragma once
#include <nanobind/nanobind.h>

namespace tolvane::py {

// Adds query and explain to m.DB (register_db must have run).
void register_query(nanobind::module_& m);

}  // namespace tolvane::py
