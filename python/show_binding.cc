// DB.show, DB.schema_ddl, DB.collection_names, DB.edge_schema and
// DB.edge_types_from_collection: what a database holds, from Python.
#include "show_binding.h"

#include <nanobind/nanobind.h>

#include "convert.h"
#include "db.h"
#include "hit.h"
#include "core/describe.h"
#include "exec/show.h"

namespace tolvane::py {

namespace {

using namespace nb::literals;

// Docstring attached to DB.show in register_show; it documents row shapes per SHOW form, which
// must stay in step with what exec::show returns.
const char* kShowDoc = R"doc(Execute a SHOW introspection statement and return its rows as :class:`Hit`.

Each row has an empty slug and a JSON object as payload (keys sorted):

- ``SHOW TABLES``: ``{"count", "name", "size_bytes"}`` per collection and
  per declared table, by name: the number of documents and the bytes of
  their stored JSON (0 and 0 for a declared table without documents).
- ``SHOW users``: for a declared table, ``{"field", "primary_key",
  "source": "declared", "type"}`` per column in declaration order;
  otherwise ``{"field", "source": "inferred", "type"}`` per member of the
  documents but the reserved ones (``_key`` excepted), by name, typed
  INTEGER, REAL, TEXT, BOOLEAN, VECTOR (an array of numbers) or JSON by the
  first document holding a non-null value.
- ``SHOW CREATE TABLE users`` (or ``SHOW TABLE users``): one ``{"ddl"}``
  row, the CREATE TABLE text or ``-- no CREATE TABLE declared for 'users'``.
- ``SHOW EDGES``: ``{"count", "from", "to", "type"}`` per source
  collection, edge type and target collection; ``SHOW EDGES FROM people``:
  ``{"count", "from", "type"}`` per type leaving people; ``SHOW EDGES FROM
  people TO groups`` and ``SHOW EDGES TO groups`` add ``to``.

TABLES and EDGES may be written in any case. With ``params``, ``$1``,
``$2``, ... stand for names, which must be str (another value raises
OSError "parameter $1: expected string")::

    db.show("SHOW EDGES FROM $1 TO $2", ["people", "groups"])

Raises OSError with the database's message when the statement cannot be
parsed, TypeError when ``sql`` is not a str or ``params`` or one of its
items has another type. An exception that an item's own ``__float__`` or
``__index__`` raises (KeyboardInterrupt included) passes through unchanged.)doc";

// Docstring for DB.edge_schema; py_edge_schema turns each EdgePattern into one (from, edge_type,
// to) tuple in the order edge_schema yields them.
const char* kEdgeSchemaDoc = R"doc(Return the distinct (from_collection, edge_type, to_collection) triples.

One per pattern of the edges between documents of two collections,
sorted; edges from or to a node without a collection are left out.)doc";

// Both arguments are converted before self.call runs, so a bad sql or params value raises before
// the database is consulted. The params vector is moved into exec::show, and an error result is
// raised through raise_io with its message; rows are only unwrapped on success.
nb::list py_show(PyDB& self, nb::handle sql, nb::handle params) {
  auto text = arg_str(sql, "sql");
  auto values = convert_params(params);
  auto rows = self.call([&](const CoreDB& db) { return exec::show(db, text, std::move(values)); });
  if (!rows.ok()) raise_io(rows.error().message());
  return to_py_hits(std::move(rows.value()));
}

// Builds a Python list in the vector's order, passing each element through str_lossy; an empty
// vector gives an empty list.
nb::list str_list(const std::vector<std::string>& xs) {
  nb::list out;
  for (const std::string& x : xs) out.append(str_lossy(x));
  return out;
}

// The names come from collection_names(db) inside self.call, and the list keeps their order.
nb::list py_collection_names(PyDB& self) {
  return str_list(self.call([](const CoreDB& db) { return collection_names(db); }));
}

// The vector returned by edge_schema lives until the loop ends, so the references e stay valid
// while each tuple is built.
nb::list py_edge_schema(PyDB& self) {
  nb::list out;
  for (const EdgePattern& e : self.call([](const CoreDB& db) { return edge_schema(db); })) {
    out.append(nb::make_tuple(str_lossy(e.from), str_lossy(e.edge_type), str_lossy(e.to)));
  }
  return out;
}

// The collection is checked and converted by arg_str before the call, and the lambda captures the
// converted string by reference.
nb::list py_edge_types_from_collection(PyDB& self, nb::handle collection) {
  auto c = arg_str(collection, "collection");
  return str_list(
      self.call([&](const CoreDB& db) { return edge_types_from_collection(db, c); }));
}

// A nullopt from schema_ddl becomes Python None, and any text, empty included, becomes a str.
nb::object py_schema_ddl(PyDB& self, nb::handle collection) {
  auto c = arg_str(collection, "collection");
  std::optional<std::string> ddl =
      self.call([&](const CoreDB& db) { return schema_ddl(db, c); });
  if (!ddl) return nb::none();
  return str_lossy(*ddl);
}

}  // namespace

// Each method is bound onto the existing DB class as a cpp_function with is_method and the class
// scope, so Python passes the DB instance as self.
void register_show(nb::module_& m) {
  // Looking up DB fails if the class is not yet registered on m, so register_db has to run before
  // this.
  nb::handle cls = m.attr("DB");
  // Because of .none(), nanobind passes None through to py_show instead of rejecting it, and the
  // type checks are left to arg_str and convert_params; params defaults to None. nb::sig replaces
  // the generated signature shown to Python.
  cls.attr("show") = nb::cpp_function(
      &py_show, nb::scope(cls), nb::name("show"), nb::is_method(), "sql"_a.none(),
      "params"_a.none() = nb::none(),
      nb::sig("def show(self, sql: str, params: collections.abc.Sequence[str | int | float | "
              "bool | None | collections.abc.Sequence[float]] | None = None) -> list[Hit]"),
      kShowDoc);
  // Takes no arguments besides self, and the result is a list of str.
  cls.attr("collection_names") = nb::cpp_function(
      &py_collection_names, nb::scope(cls), nb::name("collection_names"), nb::is_method(),
      nb::sig("def collection_names(self) -> list[str]"),
      "List all collection names in the database.");
  cls.attr("edge_schema") = nb::cpp_function(
      &py_edge_schema, nb::scope(cls), nb::name("edge_schema"), nb::is_method(),
      nb::sig("def edge_schema(self) -> list[tuple[str, str, str]]"), kEdgeSchemaDoc);
  // As with show, .none() lets None reach arg_str, which then decides how to reject it.
  cls.attr("edge_types_from_collection") = nb::cpp_function(
      &py_edge_types_from_collection, nb::scope(cls), nb::name("edge_types_from_collection"),
      nb::is_method(), "collection"_a.none(),
      nb::sig("def edge_types_from_collection(self, collection: str) -> list[str]"),
      "Return distinct edge type names leaving a collection.\n\n"
      "The names of the types of the edges from documents of ``collection``,\n"
      "sorted; an unknown collection gives an empty list.");
  // Returns str or None, matching py_schema_ddl's nb::object result.
  cls.attr("schema_ddl") = nb::cpp_function(
      &py_schema_ddl, nb::scope(cls), nb::name("schema_ddl"), nb::is_method(),
      "collection"_a.none(),
      nb::sig("def schema_ddl(self, collection: str) -> str | None"),
      "DDL string for a collection schema, or ``None``.\n\n"
      "The CREATE TABLE text of the table declared as ``collection`` (its\n"
      "columns in declaration order), or None when no table of that exact\n"
      "name was created.");
}

}  // namespace tolvane::py
