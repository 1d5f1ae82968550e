// DB.query and DB.explain: read queries from Python. Converts `params` into
// JSON values ($1, $2, ...), runs the query and hands back Hit rows.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include "convert.h"
#include "db.h"
#include "hit.h"
#include "query_binding.h"
#include "exec/dispatch.h"
#include "exec/explain_query.h"
#include "query/result_set.h"

namespace tolvane::py {

namespace {

using namespace nb::literals;

// This docstring is what DB.query shows to help(), so it has to follow any change to the accepted
// SQL or to how parameters bind.
const char* kQueryDoc = R"doc(Run a read query and return its rows as a list of :class:`Hit`.

``sql`` is one SELECT over a collection (``FROM users``) or over every node
(``FROM ALL``), with WHERE (comparisons, AND/OR/NOT, IN, BETWEEN, IS NULL,
LIKE/ILIKE, ``@>``), ORDER BY, LIMIT/OFFSET, GROUP BY, HAVING, DISTINCT,
the aggregates COUNT, SUM, MIN, MAX and AVG, CASE, JSON paths and scalar
functions such as UPPER, LENGTH, CONCAT, REPLACE and YEAR::

    SELECT name, age FROM users WHERE age > 30 ORDER BY age DESC LIMIT 10
    SELECT city, COUNT(*) AS n, AVG(age) AS a FROM users GROUP BY city HAVING n > 1
    SELECT DISTINCT city FROM users
    SELECT UPPER(name) AS up, meta->>'lang', CASE WHEN age > 17 THEN 'adult' END AS grp FROM users

Each hit's ``slug`` is the node's slug ("" for a computed row such as an
aggregate) and its ``payload`` the selected members as compact JSON text
with sorted keys; ``json.loads`` it. A literal item (``'shop' AS src``,
``1 AS one``, ``$1 AS p``) gives its value on every row, under its alias or
else its text (``'shop'``); a number literal keeps its form, as a
parameter keeps its kind::

    db.query("SELECT 1 AS one, 1.0 AS f, 'shop', $1 AS p FROM users WHERE _key = 'u1'", [2])
    # [Hit(slug="users/u1", payload={"'shop'":"shop","f":1.0,"one":1,"p":2})]

A double-quoted name is a field. Give a function item an alias
(``UPPER(name) AS up``): without one its column has an internal name.
docs/sql.md in the source tree is the dialect's reference.

A WHERE that names rows by key (``_key = $1``, ``_key IN (...)``,
``_id = $1``) finds them without a scan: the rows of the table whose
stored ``_key`` (or ``_id``) is the value, whatever slug they are stored
under.

``params`` binds ``$1``, ``$2``, ... in order. An item may be a str, int,
float, bool, None, or a sequence of numbers, which binds as an array of
float32 values. An int from -2^63 to 2^64 - 1 binds as an exact integer,
compared with stored numbers by exact value; an int beyond 64 bits binds
as the nearest float. NaN and the
infinities bind as null, also inside a sequence, where a number too large
for float32 becomes an infinity and so null as well::

    db.query("SELECT * FROM users WHERE city = $1 AND age > $2", ["Oslo", 30])

``VECTOR_NEAR(emb, $1, k)`` keeps the k rows nearest to the vector ``$1`` by
cosine distance, nearest first; as the only condition of a table with
``CREATE INDEX ON t USING hnsw (emb)`` it answers from the HNSW graph
(approximate), otherwise exactly::

    db.query("SELECT _key FROM docs WHERE VECTOR_NEAR(emb, $1, 10)", [[0.1, 0.2, 0.3]])

``VECTOR_COSINE``, ``VECTOR_L2`` (squared), ``VECTOR_DOT`` and ``VECTOR_L1``
of ``(emb, $1)`` score rows as columns or ORDER BY keys; a row without a
vector in ``emb`` has no score (null) and sorts last in either direction.
A query vector whose length differs from the stored vectors' raises OSError.

With ``CREATE INDEX ON docs USING bm25 (body)``, ``BM25(body, $1)`` scores
rows (``WHERE BM25(body, $1) > 0.5``, ``ORDER BY BM25(body, $1) DESC``, or
as a column); with ``USING search (title, body)``, ``WHERE SEARCH($1)``
keeps rows holding every word, typos forgiven, and ``SEARCH_SCORE($1)``
ranks them. Without the index such a query raises OSError ("no bm25 index
on field 'body'", "no search index on table 'docs'"). Score items alone
(``SELECT VECTOR_COSINE(emb, $1) AS c FROM docs``) give just their
columns; after ``*`` they join the whole document.

``SELECT ... FROM MATCH`` walks the graph: a start node pattern, then one or
more hops ``-[e:TYPE*min..max]->(v:label)`` or ``<-[...]-(...)``, WHERE
conditions on the start, hop and edge variables, ``BM25(v.f, 'q') op x`` and
``ST_DWITHIN(v.f, POINT(lon lat), km)`` filters, RETURN items (fields, whole
nodes, ``v.*``, COUNT/SUM/AVG/MIN/MAX, PATH_* and time functions, CASE,
NOW()), GROUP BY, ORDER BY a returned column or ``v.f``, and LIMIT::

    db.query("SELECT b.name, r.weight FROM MATCH (a:users)-[r:knows]->(b:users) "
             "WHERE a._key = $1 AND b.age > 30 ORDER BY b.name LIMIT 10", ["u1"])

A depth range from 0 (``*0..2``) also ends a hop where it starts, walking
no edge. An edge variable is an object of the edge's own attributes plus
``_depth`` and ``_path_keys``, or null where its hop walked no edge. Also
answered: a pattern without hops
(``MATCH (a:users)``), WITH stages that carry values and nodes into a
further MATCH (``... WITH b.city AS c MATCH (x:users WHERE city = c)``),
SELECT DISTINCT, ORDER BY a score function of one pattern variable's node
(``ORDER BY BM25(b.bio, 'graph') DESC``), a UNION of such selects (the
first of each distinct row, in arm order), ``MATCH SHORTEST (a)-[p]->(b)``
selects (the path object in ``p``; ``[p:TYPE*min..max]`` keeps to one edge
type and a length, ALL and NONE predicates over ``nodes(p)`` choose the
shortest path that satisfies them) and several FROM sources
(``FROM users AS u, MATCH (c:users)-[:knows]->(d)``)::

    db.query("SELECT DISTINCT b.city FROM MATCH (a:users)-[:knows]->(b:users) "
             "ORDER BY BM25(b.bio, 'graph') DESC LIMIT 5")

A pattern whose walks exceed the work budget raises OSError ("graph
pattern too large: ...").

Raises OSError with the database's message when the query cannot be parsed
or run, TypeError when ``sql`` is not a str or ``params`` or one of its
items has another type. An exception that an item's own ``__float__`` or
``__index__`` raises (KeyboardInterrupt included) passes through unchanged.)doc";

// This docstring is what DB.explain shows to help(); it describes the payload layout of each plan
// row, which the explain executors produce.
const char* kExplainDoc = R"doc(Return the plan of a SELECT as rows, without running it.

Each row is a :class:`Hit` with an empty slug whose payload is a JSON
object with ``seq`` (0, 1, ...), ``step`` (the kind of step) and
``detail``, and ``index`` on a step that an index answers: the kind of
that index (btree, hash, gin, gist, spatial, hnsw, bm25 or search; hash
also for a ``_key`` or ``_id`` lookup). A step without ``index`` reads the
documents. A graph form (MATCH select, UNION, MATCH SHORTEST, several
FROM sources) gives one summary row. With ``analyze=True`` the query is
also run once, and a last row
``{"rows": n, "step": "Actual Results", "time_ms": "t.ttt"}`` gives the
number of result rows and the time taken::

    db.explain("SELECT name FROM users WHERE age > 30", analyze=True)

The query takes no parameters: ``$1`` in it raises OSError. Raises OSError
with the database's message when the query cannot be parsed or run,
TypeError when ``sql`` is not a str or ``analyze`` is not a bool.)doc";

// As in execute, `sql` and `params` are converted while the interpreter lock is held, because the
// lambda below may run without it.
nb::list py_query(PyDB& self, nb::handle sql, nb::handle params) {
  auto text = arg_str(sql, "sql");
  ParamList values;
  const bool bound = convert_params_to(params, values.get());
  // The calling thread's reused row list. It is taken before the call so that the plain-SELECT
  // rows can be written into it inside the call and moved out of it at the end.
  TextRowList texts;
  // The rows of a plain SELECT are collected into `texts`; rows finished at
  // dispatch (the graph forms) stay in the set and are converted as they stand.
  auto set = self.call([&](const CoreDB& db) {
    auto run = bound ? exec::read_query_params(db, text, std::span<const Json>(values.get()))
                     : exec::read_query(db, text);
    // A set with none of the three finished forms comes from a plain SELECT. Its rows are
    // collected as text into `texts` inside the call, and the set is then reset to empty. Because
    // of that reset, the three checks below all fail and the last return converts `texts`.
    if (run.ok() && !run->hits && !run->texts && !run->text_rows) {
      query::Set::collect_text_into(std::move(*run), texts.get());
      *run = query::Set{};
    }
    return run;
  });
  // This runs after call() has returned, with the interpreter lock held again. Every query error
  // is raised as OSError with the database's message.
  if (!set.ok()) raise_io(set.error().message());
  query::Set& rows = set.value();
  // The first finished form present decides the conversion, in the order hits, texts, text_rows.
  // text_rows gives hits that share one buffer rather than one string per row.
  if (rows.hits) return to_py_hits(std::move(*rows.hits));
  if (rows.texts) return to_py_hits(std::move(*rows.texts));
  if (rows.text_rows) return to_py_hits(std::move(*rows.text_rows));
  // The strings are moved out of `texts`, which keeps its memory for the thread's next call.
  return to_py_hits_moved(texts.get());
}

nb::list py_explain(PyDB& self, nb::handle sql, nb::handle analyze) {
  auto text = arg_str(sql, "sql");
  // `analyze` is checked before the call, so a non-bool raises TypeError before any plan is made.
  bool an = arg_bool(analyze, "analyze");
  auto rows = self.call(
      [&](const CoreDB& db) { return an ? exec::explain_analyze(db, text) : exec::explain(db, text); });
  if (!rows.ok()) raise_io(rows.error().message());
  // The plan rows are converted through whichever to_py_hits overload matches the type the explain
  // functions return.
  return to_py_hits(std::move(rows.value()));
}

}  // namespace

// Like register_execute, this sets attributes on the existing DB class, so it needs register_db to
// have run first.
void register_query(nb::module_& m) {
  nb::handle cls = m.attr("DB");
  cls.attr("query") = nb::cpp_function(
      &py_query, nb::scope(cls), nb::name("query"), nb::is_method(), "sql"_a.none(),
      "params"_a.none() = nb::none(),
      nb::sig("def query(self, sql: str, params: collections.abc.Sequence[str | int | float | "
              "bool | None | collections.abc.Sequence[float]] | None = None) -> list[Hit]"),
      kQueryDoc);
  // The default for `analyze` is a Python False object. Because None is also let through, arg_bool
  // decides what a non-bool raises.
  cls.attr("explain") = nb::cpp_function(
      &py_explain, nb::scope(cls), nb::name("explain"), nb::is_method(), "sql"_a.none(),
      "analyze"_a.none() = nb::bool_(false),
      nb::sig("def explain(self, sql: str, analyze: bool = False) -> list[Hit]"), kExplainDoc);
}

}  // namespace tolvane::py
