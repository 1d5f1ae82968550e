// The extension module `tolvane`: the classes DB, Hit and EdgeHit, and
// StorageError for unrecoverable storage failures ("tolvane: ...").
#include <nanobind/nanobind.h>

#include "db.h"
#include "hit.h"
#include "execute_binding.h"
#include "query_binding.h"
#include "show_binding.h"
#include "util/result.h"

namespace nb = nanobind;

// register_db runs first because register_query and register_execute add their methods by looking
// up m.DB. register_hit also runs before the bindings whose methods build Hit objects.
NB_MODULE(tolvane, m) {
  m.doc() =
      "Embedded multi-model database: JSON documents under slugs, typed edges\n"
      "between them and SQL queries over the documents, inside your process.\n\n"
      "DB            a database, in memory or in a directory\n"
      "Hit           one result row of DB.query, DB.explain or DB.show\n"
      "EdgeHit       a resolved edge (no method returns one yet)\n"
      "StorageError  an unrecoverable storage failure\n\n"
      "Errors: the database's refusals raise OSError (IOError) with its own\n"
      "message, a badly typed argument raises TypeError naming the argument,\n"
      "and an unrecoverable storage failure raises tolvane.StorageError.";
  tolvane::py::register_db(m);
  tolvane::py::register_hit(m);
  tolvane::py::register_edge_hit(m);
  tolvane::py::register_query(m);
  tolvane::py::register_execute(m);
  tolvane::py::register_show(m);
  // StorageError derives from Exception directly rather than from OSError, so an except OSError
  // around a call does not catch it. nb::exception turns a thrown tolvane::StorageFailure into
  // this class.
  nb::exception<tolvane::StorageFailure> storage_error(m, "StorageError", PyExc_Exception);
  // The docstring is set on the exception class's __doc__ after it is created, since nb::exception
  // takes no doc argument here.
  storage_error.attr("__doc__") =
      "An unrecoverable storage failure: a write to a directory database's files\n"
      "failed and could not be completed.\n\n"
      "The message starts with \"tolvane: \". Errors the database can report and\n"
      "recover from raise OSError instead.";
}
