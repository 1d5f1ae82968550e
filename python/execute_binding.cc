// DB.execute: write and schema statements from Python. Converts `params`
// into JSON values ($1, $2, ...), runs the statement and hands back its count.
#include "execute_binding.h"

#include <nanobind/nanobind.h>

#include "convert.h"
#include "db.h"
#include "exec/execute.h"

namespace tolvane::py {

namespace {

using namespace nb::literals;

const char* kExecuteDoc = R"doc(Execute a mutating statement (INSERT / UPDATE / DELETE / CREATE / DROP).

Returns the number of rows affected: the rows inserted, updated or
deleted, the edges inserted, the edges an edge DELETE removed (parallel
edges each; none for a pattern that names no edge), 1 for CREATE TABLE, CREATE INDEX,
DROP INDEX and REINDEX, the number of removed rows for DROP TABLE, the
number of rewritten rows for ALTER TABLE ... DROP COLUMN and RENAME
COLUMN, the number of rows for RENAME TO, and 0 for BEGIN, ROLLBACK,
COMPACT, SET and ADD COLUMN / ALTER COLUMN ... TYPE::

    db.execute("CREATE TABLE users (name TEXT, age INTEGER)")  # 1
    db.execute("INSERT INTO users (_key, name, age) VALUES ($1, $2, $3)", ["u1", "Ada", 36])  # 1
    db.execute("UPDATE users SET age = 37 WHERE _key = 'u1'")  # 1
    db.execute("INSERT ('users/u1')-[:follows {since: 2020}]->('users/u2')")  # 1
    db.execute("DELETE FROM users WHERE age > 100")  # 0
    db.execute("CREATE INDEX ON users USING btree (age)")  # 1
    db.execute("DROP TABLE IF EXISTS users")  # the rows removed

INSERT checks each row against the table's declared column types; a
table made by CREATE TABLE gives a row without ``_key`` a random UUID key.
INSERT of a key the table already holds replaces that row. ALTER TABLE ...
RENAME TO keeps the rows' slugs (``get("people/a")`` still finds a row of
a table renamed from people); the rows are found by their keys under the
new name. A statement that is refused changes nothing.

BEGIN opens a transaction: the statements after it return 0 and run, in
order, at COMMIT, which returns the sum of their counts; ROLLBACK discards
them. The first statement that a check refuses (a column type, a missing
``_key``, ...) ends a COMMIT, which raises that statement's OSError: the
statements before it stay applied, the later ones are dropped, and the
transaction is over. A storage failure (the log cannot be written or
synced) keeps none of the COMMIT's statements, in memory or in the log:
the COMMIT raises StorageError and the database reads itself back from its
directory (when it cannot, every later call raises OSError until it is
closed and opened again)::

    db.execute("BEGIN")  # 0
    db.execute("CREATE TABLE a (x INTEGER)")  # 0
    db.execute("CREATE TABLE b (y INTEGER)")  # 0
    db.execute("COMMIT")  # 2

``SET WAL_MODE = logical | physical`` and ``SET WAL_SYNC = full | barrier |
os`` change settings of this open database only. In a directory database
every statement is in the log before it takes effect; WAL_SYNC says when
the log is synced: ``full`` after every write, ``barrier`` only at the end
of each COMMIT and batched statement (a multi-row INSERT, DELETE, edge
INSERT and DELETE, an UPDATE that sets a vector, a reserved member or a
column some table declares GEO), ``os`` only at close and COMPACT.
A statement that raises StorageError keeps nothing of itself either. When
a failed sync may have lost writes acknowledged before it (unsynced under
``barrier`` or ``os``), or the log cannot be synced after the failed write
is taken back out of it, every later write raises StorageError until the
database is closed and opened again.

``params`` binds ``$1``, ``$2``, ... where the statement takes a value,
converted exactly as for :meth:`query`; unused parameters are ignored.

``CREATE INDEX ON t USING gin (title)`` declares an index (btree, hash,
gin, gist, spatial, bm25, hnsw, search), ``DROP INDEX ON t USING gin
(title)`` removes the declaration and what it built, unless another
declaration still needs it (a btree and a hash declaration share one
b-tree; the GiST indexes serve every gist declaration; the spatial grid
stays), and ``REINDEX`` rebuilds one.

``COMPACT`` folds the log of a directory database into a compact image
(see :meth:`compact`) and returns 0; ``SET WAL_FORMAT = json | binary``
compacts and starts the new log in that format. Both return 0 and do
nothing else in memory.

Raises OSError with the database's message when the statement cannot be
parsed or run, StorageError when the database's files cannot be written,
TypeError when ``sql`` is not a str or ``params`` or one of its items has
another type. An exception that an item's own ``__float__`` or ``__index__``
raises (KeyboardInterrupt included) passes through unchanged.)doc";

// Takes both arguments as raw handles, and the registration lets None through, so that arg_str and
// convert_params_to decide what a wrong type raises rather than nanobind's own argument matching.
uint64_t py_execute(PyDB& self, nb::handle sql, nb::handle params) {
  // The text and the parameters are converted here, while the interpreter lock is still held,
  // because the lambda passed to call() may run without it and must touch no Python object.
  auto text = arg_str(sql, "sql");
  ParamList values;
  const bool bound = convert_params_to(params, values.get());
  // The lambda reads only `text` and `values`, which are plain C++ data by now, and it returns the
  // result unconverted. On a remote database it can therefore run with the interpreter lock
  // released, and any error is raised only after call() has returned.
  auto n = self.call([&](CoreDB& db) {
    // `bound` chooses the executor: with converted parameters the statement gets the values
    // vector, otherwise the plain execute runs on the text alone.
    return bound ? exec::execute_params_taken(db, text, values.get()) : exec::execute(db, text);
  });
  // raise_core runs after call() has returned, so the interpreter lock is held again, which
  // raising a Python exception needs.
  if (!n.ok()) raise_core(n.error());
  // The count reaches Python as an int through nanobind's uint64_t conversion.
  return *n;
}

}  // namespace

// Adds the method by setting an attribute on the already registered DB class rather than through
// nb::class_. This is why module.cc calls this only after register_db.
void register_execute(nb::module_& m) {
  nb::handle cls = m.attr("DB");
  // nb::scope and nb::is_method make the function bind as a method of DB. nb::sig gives tools the
  // real Python signature, which the raw handle parameters would otherwise hide.
  cls.attr("execute") = nb::cpp_function(
      &py_execute, nb::scope(cls), nb::name("execute"), nb::is_method(), "sql"_a.none(),
      "params"_a.none() = nb::none(),
      nb::sig("def execute(self, sql: str, params: collections.abc.Sequence[str | int | float | "
              "bool | None | collections.abc.Sequence[float]] | None = None) -> int"),
      kExecuteDoc);
}

}  // namespace tolvane::py
