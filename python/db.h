// The Python class DB: one optional CoreDB, present until close().
#pragma once
#include <nanobind/nanobind.h>

#include <memory>

#include "core/core_db.h"

namespace tolvane::py {

namespace nb = nanobind;

struct PyDB {
  std::unique_ptr<CoreDB> db;  // null once closed

  // The open database, or OSError "DB is closed" (or the database's own
  // refusal of every call, CoreDB::check_usable).
  CoreDB& open();
};

void register_db(nb::module_& m);

}  // namespace tolvane::py
