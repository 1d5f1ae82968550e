// The extension module `tolvane`: the classes DB, Hit and EdgeHit, and
// StorageError for unrecoverable storage failures ("tolvane: ...").
#include <nanobind/nanobind.h>

#include "db.h"
#include "hit.h"
#include "query_binding.h"
#include "util/result.h"

namespace nb = nanobind;

NB_MODULE(tolvane, m) {
  m.doc() =
      "Embedded multi-model database: JSON documents under slugs, typed edges, "
      "float32 vectors, in your process.";
  tolvane::py::register_db(m);
  tolvane::py::register_hit(m);
  tolvane::py::register_edge_hit(m);
  tolvane::py::register_query(m);
  nb::exception<tolvane::StorageFailure>(m, "StorageError", PyExc_Exception);
}
