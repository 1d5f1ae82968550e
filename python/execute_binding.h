// DB.execute, added to the DB class once it is registered.
#pragma once
#include <nanobind/nanobind.h>

namespace tolvane::py {

// Adds execute to m.DB (register_db must have run).
void register_execute(nanobind::module_& m);

}  // namespace tolvane::py
