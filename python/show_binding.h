// DB.show and the introspection methods, added to the DB class once it is
// registered.
#pragma once
#include <nanobind/nanobind.h>

namespace tolvane::py {

// Adds show, schema_ddl, collection_names, edge_schema and
// edge_types_from_collection to m.DB (register_db must have run).
void register_show(nanobind::module_& m);

}  // namespace tolvane::py
