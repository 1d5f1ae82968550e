"""WITH stages and patterns without hops of SELECT ... FROM MATCH, through
DB.query and DB.explain: a table of statements over one small graph (a
node whose _key member differs from its slug, parallel edges with their own
weights, a self-loop, 1 and 1.0, "1" and 1, null and missing members), run
with and without b-tree indexes; WITH pipelines and statements without
hops on seeded random graphs (self-loops, parallel edges, typed edge
attributes, 1 and 1.0, "1", null, missing, array and object values) against
a brute-force Python walk; ordering, DISTINCT, LIMIT, errors and the work
budget."""
import json
import math
import random
import time

import pytest

import tolvane
from query_rows import complete_graph, load_graph, Node, now_seconds, resolve, run, texts
from match_oracle import OPS, cmp_apply, member_of
from value_oracle import MISSING, aggregate, is_number

USERS = {
    "u1": {"name": "Ada", "age": 36, "city": "Oslo", "score": 2},
    "u2": {"name": "Bob", "age": 25, "city": "Bergen", "score": 1.0},
    "u3": {"name": "Cy", "age": 41, "score": 1},
    "u4": {"name": "Di", "age": None, "city": "1"},
    # Its _key member is not the key of its slug users/u5.
    "u5": {"name": "Eve", "city": 1, "_key": "eve"},
}
DOCS = {"d1": {"name": "Graphs", "year": 2020}, "d2": {"name": "Big", "year": 2020.0}}
EDGES = [
    ("users/u1", "users/u2", "knows", {"w": 1}),
    ("users/u1", "users/u2", "knows", {"w": 2.5}),
    ("users/u2", "users/u3", "knows", {"w": 3}),
    ("users/u3", "users/u1", "knows", None),
    ("users/u3", "docs/d1", "knows", None),
    ("users/u5", "users/u4", "knows", {"w": 4}),
    ("users/u1", "users/u5", "likes", {"w": 9}),
    ("users/u2", "docs/d1", "wrote", None),
    ("users/u1", "docs/d2", "wrote", None),
    ("users/u4", "users/u4", "knows", None),
]


def build(db, btree):
    for k, v in USERS.items():
        db.put("users/" + k, json.dumps(dict({"_collection": "users"}, **v)))
    for k, v in DOCS.items():
        db.put("docs/" + k, json.dumps(dict({"_collection": "docs"}, **v)))
    for f, t, ty, meta in EDGES:
        if meta is None:
            db.link(f, t, ty)
        else:
            db.link_meta(f, t, ty, json.dumps(meta))
    db.execute("CREATE INDEX ON users USING bm25 (name)")
    if btree:
        for table, field in [("users", "age"), ("users", "city"), ("users", "score"),
                             ("docs", "year")]:
            db.execute(f"CREATE INDEX ON {table} USING btree ({field})")


@pytest.fixture(scope="module", params=["payloads", "btree"])
def db(request):
    d = tolvane.DB()
    build(d, request.param == "btree")
    yield d
    d.close()


def col(name, *xs):
    return [{name: x} for x in xs]


KNOWS = "FROM MATCH (a:users)-[:knows]->(b)"
# b along KNOWS, in path order: u2, u2, u3, u1, d1, u4, u4.
BY_B = f"{KNOWS} WITH b AS x, COUNT(*) AS n MATCH ('none')"
# ... grouped: (Bob, 2), (Cy, 1), (Ada, 1), (Graphs, 1), (Di, 2).

# (SQL, params, expected rows in order).
CASES = [
    # --- patterns without hops
    ("SELECT a.name FROM MATCH (a:users)", None, col("a.name", "Ada", "Bob", "Cy", "Di", "Eve")),
    ("SELECT a.name FROM MATCH (a:nobody)", None, []),
    ("SELECT COUNT(*) FROM MATCH (a:users)", None, [{"count": 5}]),
    ("SELECT COUNT(*) FROM MATCH (:docs)", None, [{"count": 2}]),
    ("SELECT COUNT(*) FROM MATCH ()", None, [{"count": 7}]),
    ("SELECT COUNT(*) AS n, SUM(a.age) AS s, AVG(a.age) AS av, MIN(a.age) AS lo, "
     "MAX(a.age) AS hi, COUNT(DISTINCT a.city) AS d, a.name FROM MATCH (a:nobody)", None,
     [{"n": 0, "s": 0, "av": None, "lo": None, "hi": None, "d": 0, "a.name": None}]),
    # a missing or null age is skipped (integers stay integers); arithmetic
    # reads it as 0.0
    ("SELECT SUM(a.age) AS s, AVG(a.age) AS av, MIN(a.age) AS lo, MAX(a.age + 1) AS hi "
     "FROM MATCH (a:users)", None, [{"s": 102, "av": 34.0, "lo": 25, "hi": 42.0}]),
    ("SELECT COUNT(DISTINCT a.city) AS d FROM MATCH (a:users)", None, [{"d": 4}]),
    ("SELECT a.city, COUNT(*) AS n FROM MATCH (a:users) GROUP BY a.city", None,
     [{"a.city": "Oslo", "n": 1}, {"a.city": "Bergen", "n": 1}, {"a.city": None, "n": 1},
      {"a.city": "1", "n": 1}, {"a.city": 1, "n": 1}]),
    ("SELECT a.score, COUNT(*) AS n FROM MATCH (a:users) GROUP BY a.score", None,
     [{"a.score": 2, "n": 1}, {"a.score": 1, "n": 2}, {"a.score": None, "n": 2}]),
    ("SELECT d.year, COUNT(*) AS n FROM MATCH (d:docs) GROUP BY d.year", None,
     [{"d.year": 2020, "n": 2}]),
    ("SELECT a.city, SUM(a.age) AS s FROM MATCH (a:users) WHERE a.age > 0 GROUP BY a.city",
     None, [{"a.city": "Oslo", "s": 36}, {"a.city": "Bergen", "s": 25},
            {"a.city": None, "s": 41}]),
    ("SELECT a.city, COUNT(*) FROM MATCH (a:users) WHERE a.age > 100 GROUP BY a.city", None, []),
    ("SELECT a.name FROM MATCH (a:users) WHERE a.age > 30", None, col("a.name", "Ada", "Cy")),
    ("SELECT a.name FROM MATCH (a:users) WHERE a.age = NULL", None, col("a.name", "Di", "Eve")),
    ("SELECT a.name FROM MATCH (a:users) WHERE a.city = NULL", None, col("a.name", "Cy")),
    ("SELECT a.name FROM MATCH (a:users) WHERE a.city != NULL", None,
     col("a.name", "Ada", "Bob", "Di", "Eve")),
    ("SELECT a.name FROM MATCH (a:users) WHERE a.city = 1", None, col("a.name", "Eve")),
    ("SELECT a.name FROM MATCH (a:users) WHERE a.city = '1'", None, col("a.name", "Di")),
    ("SELECT a.name FROM MATCH (a:users) WHERE a.score = 1 AND a.age < 40", None,
     col("a.name", "Bob")),
    ("SELECT a.name FROM MATCH (a:users {city: 'Oslo'})", None, col("a.name", "Ada")),
    ("SELECT a.name FROM MATCH (a:users) WHERE a._key = 'u2'", None, col("a.name", "Bob")),
    ("SELECT a FROM MATCH (a:users) WHERE a.name = 'Eve'", None, [{"a": Node("users/u5")}]),
    ("SELECT a.* FROM MATCH (a:docs) WHERE a.year = 2020", None,
     [Node("docs/d1"), Node("docs/d2")]),
    ("SELECT a.name FROM MATCH (a:users) WHERE BM25(a.name, 'ada') > 0", None,
     col("a.name", "Ada")),
    ("SELECT COUNT(*) FROM MATCH (a:users) WHERE BM25(name, 'ada') > 0", None, [{"count": 1}]),
    ("SELECT a.name FROM MATCH (a:users) ORDER BY BM25(a.name, 'bob') DESC", None,
     col("a.name", "Bob", "Ada", "Cy", "Di", "Eve")),
    ("SELECT a.name FROM MATCH (a:users) LIMIT 2", None, col("a.name", "Ada", "Bob")),
    ("SELECT a.name FROM MATCH (a:users) LIMIT 0", None, []),
    ("SELECT COUNT(*) FROM MATCH (a:users) LIMIT 0", None, []),
    ("SELECT a.name, a.age FROM MATCH (a:users) ORDER BY a.age", None,
     [{"a.name": n, "a.age": g} for n, g in
      [("Di", None), ("Eve", None), ("Bob", 25), ("Ada", 36), ("Cy", 41)]]),
    ("SELECT a.name, a.age FROM MATCH (a:users) ORDER BY a.age DESC", None,
     [{"a.name": n, "a.age": g} for n, g in
      [("Cy", 41), ("Ada", 36), ("Bob", 25), ("Di", None), ("Eve", None)]]),
    # hidden order column: null < number < string, then removed
    ("SELECT a.name FROM MATCH (a:users) ORDER BY a.city", None,
     col("a.name", "Cy", "Eve", "Di", "Bob", "Ada")),
    # --- carrying a node into a stage
    ("SELECT c.name FROM MATCH (a:users)-[:likes]->(b) WITH b MATCH (b)-[:knows]->(c)", None,
     col("c.name", "Di")),
    ("SELECT x.name, c.name FROM MATCH (a:users)-[:likes]->(b) WITH b AS x "
     "MATCH (x)-[:knows]->(c)", None, [{"x.name": "Eve", "c.name": "Di"}]),
    ("SELECT x.name, n, c.name FROM MATCH (a:users)-[:knows]->(b) WITH b AS x, COUNT(*) AS n "
     "MATCH (x)-[:knows]->(c)", None,
     [{"x.name": x, "n": n, "c.name": c} for x, n, c in
      [("Bob", 2, "Cy"), ("Cy", 1, "Ada"), ("Cy", 1, "Graphs"), ("Ada", 1, "Bob"),
       ("Ada", 1, "Bob"), ("Di", 2, "Di")]]),
    # backward, labelled and variable-length stage hops
    ("SELECT c.name FROM MATCH (a:users)-[:likes]->(b) WITH b MATCH (b)<-[:likes]-(c)", None,
     col("c.name", "Ada")),
    (f"SELECT c.name {KNOWS} WITH b MATCH (b)<-[:knows]-(c)", None,
     col("c.name", "Ada", "Ada", "Ada", "Ada", "Bob", "Cy", "Cy", "Eve", "Di", "Eve", "Di")),
    (f"SELECT c.name {KNOWS} WITH b MATCH (b)-[:knows]->(c:docs)", None, col("c.name", "Graphs")),
    (f"SELECT c.name {KNOWS} WITH b MATCH (b:users)-[:wrote]->(c)", None,
     col("c.name", "Graphs", "Graphs", "Big")),
    (f"SELECT c.name {KNOWS} WITH b MATCH (b:docs)-[]->(c)", None, []),
    ("SELECT c.name FROM MATCH (a:users)-[:knows]->(b:users) WHERE a.name = 'Ada' "
     "WITH b AS x MATCH (x)-[:knows*1..2]->(c)", None,
     col("c.name", "Cy", "Ada", "Graphs", "Cy", "Ada", "Graphs")),
    ("SELECT c.name FROM MATCH (a:users)-[:knows]->(b:users) WHERE a.name = 'Ada' "
     "WITH b AS x MATCH (x)-[:knows*2]->(c)", None, col("c.name", "Ada", "Graphs") * 2),
    ("SELECT c.name FROM MATCH (a:users)-[:knows]->(b:users) WHERE a.name = 'Ada' "
     "WITH b AS x MATCH (x)-[:knows*1..2]->(c:users)", None, col("c.name", "Cy", "Ada") * 2),
    ("SELECT c.name FROM MATCH (a:users)-[:likes]->(b) WITH b MATCH (b)-[:knows*1..2]->(c)",
     None, col("c.name", "Di", "Di")),
    # edge variables after WITH carry the walked edge's own attributes
    ("SELECT x.name, e.w, e._depth FROM MATCH (a:users)-[:likes]->(b) WITH a AS x "
     "MATCH (x)-[e:knows]->(c)", None,
     [{"x.name": "Ada", "e.w": 1, "e._depth": 1}, {"x.name": "Ada", "e.w": 2.5, "e._depth": 1}]),
    ("SELECT e FROM MATCH (a:users)-[:likes]->(b) WITH b MATCH (b)-[e]->(c)", None,
     [{"e": {"_depth": 1, "_path_keys": ["users/u5", "users/u4"], "w": 4}}]),
    # a column that holds no node starts no walk
    (f"SELECT c.name {KNOWS} WITH b.name AS x MATCH (x)-[:knows]->(c)", None, []),
    # a start that is no column: every WITH row with every walk
    ("SELECT m, c.name FROM MATCH (a:users) WHERE a.age > 30 WITH a.name AS m MATCH (c:docs)",
     None, [{"m": m, "c.name": c} for m in ("Ada", "Cy") for c in ("Graphs", "Big")]),
    # --- stage conditions: hop, edge and start variables, references, property maps
    ("SELECT x.name, c.name FROM MATCH (a:users) WITH a AS x MATCH (x)-[:knows]->(c) "
     "WHERE c.age > 30", None,
     [{"x.name": "Bob", "c.name": "Cy"}, {"x.name": "Cy", "c.name": "Ada"}]),
    ("SELECT x.name, c.name FROM MATCH (a:users) WITH a AS x MATCH (x)-[e:knows]->(c) "
     "WHERE e.w > 2", None,
     [{"x.name": x, "c.name": c} for x, c in [("Ada", "Bob"), ("Bob", "Cy"), ("Eve", "Di")]]),
    ("SELECT x.name, c.name FROM MATCH (a:users) WITH a AS x MATCH (x)-[e:knows]->(c) "
     "WHERE e.w = NULL", None,
     [{"x.name": x, "c.name": c} for x, c in [("Cy", "Ada"), ("Cy", "Graphs"), ("Di", "Di")]]),
    ("SELECT c.name FROM MATCH (a:users) WITH a AS x MATCH (x)-[:knows]->(c) "
     "WHERE x.city = 'Oslo'", None, col("c.name", "Bob", "Bob")),
    ("SELECT x.name, c.name FROM MATCH (a:users) WITH a AS x "
     "MATCH (x)-[:knows]->(c {name: 'Cy'})", None, [{"x.name": "Bob", "c.name": "Cy"}]),
    ("SELECT c.name, m FROM MATCH (a:users) WITH a.age AS m MATCH (c:users WHERE age > m)", None,
     [{"c.name": "Cy", "m": 36}, {"c.name": "Ada", "m": 25}, {"c.name": "Cy", "m": 25}]),
    ("SELECT c.name, m FROM MATCH (a:users) WITH a.age AS m MATCH (c:users) WHERE c.age > m",
     None, [{"c.name": "Cy", "m": 36}, {"c.name": "Ada", "m": 25}, {"c.name": "Cy", "m": 25}]),
    ("SELECT x.name, c.name FROM MATCH (a:users) WITH a AS x, a.age AS m "
     "MATCH (x)-[:knows]->(c) WHERE c.age < m", None,
     [{"x.name": x, "c.name": c} for x, c in [("Ada", "Bob"), ("Ada", "Bob"), ("Cy", "Ada")]]),
    ("SELECT x.name, m FROM MATCH (a:users) WITH a AS x, a.age AS m "
     "MATCH (x:users WHERE _key = 'u3')", None, [{"x.name": "Cy", "m": 41}]),
    # a reference on the carried start: a missing age is null, and null = null holds
    ("SELECT x.name FROM MATCH (a:users) WITH a AS x, a.age AS m "
     "MATCH (x:users WHERE age = m)", None, col("x.name", "Ada", "Bob", "Cy", "Di", "Eve")),
    ("SELECT x.name FROM MATCH (a:users) WITH a AS x, a.age AS m "
     "MATCH (x:users WHERE age > m)", None, []),
    ("SELECT nm, n FROM MATCH (a:users)-[r:knows]->(b) WITH b.name AS nm, COUNT(*) AS n "
     "MATCH (c:users WHERE name = nm)", None,
     [{"nm": "Bob", "n": 2}, {"nm": "Cy", "n": 1}, {"nm": "Ada", "n": 1}, {"nm": "Di", "n": 2}]),
    # a stage whose pattern binds nothing still tests its conditions
    (f"SELECT b.name {KNOWS} WITH b MATCH ('none') WHERE b.age > 30", None,
     col("b.name", "Cy", "Ada")),
    # --- projections: grouping, aggregates, names, numbers
    ("SELECT w, n FROM MATCH (a:users)-[r:knows]->(b) WITH r.w AS w, COUNT(*) AS n "
     "MATCH ('none')", None,
     [{"w": 1, "n": 1}, {"w": 2.5, "n": 1}, {"w": 3, "n": 1}, {"w": None, "n": 3},
      {"w": 4, "n": 1}]),
    ("SELECT s, av, lo, hi, n FROM MATCH (a:users)-[r:knows]->(b) WITH SUM(r.w) AS s, "
     "AVG(r.w) AS av, MIN(r.w) AS lo, MAX(r.w) AS hi, COUNT(*) AS n MATCH ('none')", None,
     [{"s": 10.5, "av": 2.625, "lo": 1, "hi": 4, "n": 7}]),
    # only aggregates over no rows: one row
    ("SELECT s, av, lo, hi, n FROM MATCH (a:nobody)-[r:knows]->(b) WITH SUM(r.w) AS s, "
     "AVG(r.w) AS av, MIN(r.w) AS lo, MAX(r.w) AS hi, COUNT(*) AS n MATCH ('none')", None,
     [{"s": 0, "av": None, "lo": None, "hi": None, "n": 0}]),
    ("SELECT n FROM MATCH (a:nobody) WITH a.name AS m, COUNT(*) AS n MATCH ('none')", None, []),
    ("SELECT s, av FROM MATCH (a:users) WITH SUM(a.nope) AS s, AVG(a.nope) AS av "
     "MATCH ('none')", None, [{"s": 0, "av": None}]),
    ("SELECT c, n FROM MATCH (a:users) WITH a.city AS c, COUNT(*) AS n MATCH ('none')", None,
     [{"c": "Oslo", "n": 1}, {"c": "Bergen", "n": 1}, {"c": None, "n": 1}, {"c": "1", "n": 1},
      {"c": 1, "n": 1}]),
    ("SELECT sc, n FROM MATCH (a:users) WITH a.score AS sc, COUNT(*) AS n MATCH ('none')", None,
     [{"sc": 2, "n": 1}, {"sc": 1, "n": 2}, {"sc": None, "n": 2}]),
    ("SELECT name, age FROM MATCH (a:users) WHERE a.age > 30 WITH a.name, a.age MATCH ('none')",
     None, [{"name": "Ada", "age": 36}, {"name": "Cy", "age": 41}]),
    ("SELECT b, name FROM MATCH (a:users)-[:likes]->(b) WITH b.name, b MATCH ('none')", None,
     [{"b": Node("users/u5"), "name": "Eve"}]),
    ("SELECT y, z FROM MATCH (a:users) WITH a.age * 2 AS y, a.age / 0 AS z MATCH ('none')", None,
     [{"y": y, "z": 0.0} for y in (72.0, 50.0, 82.0, 0.0, 0.0)]),
    ("SELECT y FROM MATCH (a:users) WHERE a.age > 0 WITH a.age + 2 * 3 AS y MATCH ('none')",
     None, col("y", 42.0, 31.0, 47.0)),
    # a computed group key prints canonically (18, not 18.0)
    ("SELECT y, k FROM MATCH (a:users) WITH a.age / 2 AS y, COUNT(*) AS k MATCH ('none')", None,
     [{"y": 18, "k": 1}, {"y": 12.5, "k": 1}, {"y": 20.5, "k": 1}, {"y": 0, "k": 2}]),
    # --- RETURN over WITH rows
    (f"SELECT SUM(n) AS t, COUNT(*) AS k, AVG(n) AS av, MIN(n) AS lo, MAX(n) AS hi {BY_B}", None,
     [{"t": 7, "k": 5, "av": 1.4, "lo": 1, "hi": 2}]),
    ("SELECT x.city, COUNT(*) AS n FROM MATCH (a:users)-[:knows]->(b) WITH b AS x "
     "MATCH (x)-[:knows]->(c) GROUP BY x.city", None,
     [{"x.city": "Bergen", "n": 2}, {"x.city": None, "n": 2}, {"x.city": "Oslo", "n": 2},
      {"x.city": "1", "n": 2}]),
    ("SELECT m.x AS v, m FROM MATCH (a:users) WITH a.age AS m MATCH ('none')", None,
     [{"v": v, "m": v} for v in (36, 25, 41, None, None)]),
    ("SELECT x.* FROM MATCH (a:users)-[:likes]->(b) WITH b AS x MATCH ('none')", None,
     [Node("users/u5")]),
    ("SELECT COUNT(*) AS k, SUM(c.age) AS s FROM MATCH (a:users)-[:likes]->(b) WITH b "
     "MATCH (b)-[:wrote]->(c)", None, [{"k": 0, "s": 0}]),
    ("SELECT c.name FROM MATCH (a:users)-[:likes]->(b) WITH b MATCH (b)-[:wrote]->(c)", None, []),
    ("SELECT x.name, COUNT(DISTINCT c.name) AS d FROM MATCH (a:users) WITH a AS x "
     "MATCH (x)-[:knows]->(c) GROUP BY x.name", None,
     [{"x.name": x, "d": d} for x, d in [("Ada", 1), ("Bob", 1), ("Cy", 2), ("Di", 1),
                                         ("Eve", 1)]]),
    # --- ORDER BY, DISTINCT and LIMIT on the WITH route
    (f"SELECT x.name AS nm, n {BY_B} ORDER BY n DESC", None,
     [{"nm": x, "n": n} for x, n in [("Bob", 2), ("Di", 2), ("Cy", 1), ("Ada", 1),
                                     ("Graphs", 1)]]),
    (f"SELECT x.name AS nm, n {BY_B} ORDER BY n", None,
     [{"nm": x, "n": n} for x, n in [("Cy", 1), ("Ada", 1), ("Graphs", 1), ("Bob", 2),
                                     ("Di", 2)]]),
    (f"SELECT x.name AS nm, n {BY_B} ORDER BY n DESC LIMIT 3", None,
     [{"nm": x, "n": n} for x, n in [("Bob", 2), ("Di", 2), ("Cy", 1)]]),
    (f"SELECT x.name AS nm {BY_B} ORDER BY nm DESC", None,
     col("nm", "Graphs", "Di", "Cy", "Bob", "Ada")),
    (f"SELECT x.name AS nm {BY_B} ORDER BY x.age", None,
     col("nm", "Graphs", "Di", "Bob", "Ada", "Cy")),
    (f"SELECT x.name AS nm {BY_B} ORDER BY x.age DESC", None,
     col("nm", "Cy", "Ada", "Bob", "Graphs", "Di")),
    (f"SELECT DISTINCT n {BY_B}", None, col("n", 2, 1)),
    (f"SELECT DISTINCT n {BY_B} ORDER BY n", None, col("n", 1, 2)),
    (f"SELECT n {BY_B} LIMIT 2", None, col("n", 2, 1)),
    (f"SELECT n {BY_B} LIMIT 0", None, []),
    (f"SELECT COUNT(*) {BY_B} LIMIT 0", None, []),
    ("SELECT c.name FROM MATCH (a:users) WITH a AS x MATCH (x)-[:knows]->(c) "
     "WHERE x.name = $1 AND c.age > $2", ["Bob", 30], col("c.name", "Cy")),
]


@pytest.mark.parametrize("sql,params,expected", CASES)
def test_with_and_no_hop_statements(db, sql, params, expected):
    hits = db.query(sql, params)
    assert all(h.slug == "" for h in hits)
    got = [json.loads(h.payload) for h in hits]
    assert texts(got) == texts(resolve(db, expected))


def test_now_is_rfc3339_text(db):
    t0 = int(time.time())
    got = run(db, f"SELECT NOW() AS t, n {BY_B} LIMIT 1")
    assert got[0]["n"] == 2 and now_seconds(got[0]["t"]) >= t0
    got = run(db, "SELECT a.name, NOW() AS t FROM MATCH (a:users) LIMIT 1")
    assert t0 <= now_seconds(got[0]["t"]) <= int(time.time())


ERRORS = [
    (f"SELECT n {BY_B} ORDER BY x",
     "ORDER BY x: no RETURN column has that name; order by a RETURN alias or by variable.field"),
    ("SELECT a.name FROM MATCH (a:users) ORDER BY age",
     "ORDER BY age: no RETURN column has that name; order by a RETURN alias or by "
     "variable.field"),
    (f"SELECT x.name {KNOWS} WITH b AS x MATCH ('none') ORDER BY BM25(x.name, 'bob')",
     "invalid value: ORDER BY a score function is not allowed with WITH stages: their rows "
     "keep no node to score"),
    (f"SELECT n {KNOWS} WITH COUNT(*) MATCH ('none')",
     "expected AS alias (required for aggregate/complex expressions), got `Kw(Match)`"),
    (f"SELECT n {KNOWS} WITH b.age * 2 MATCH ('none')",
     "expected AS alias (required for aggregate/complex expressions), got `Kw(Match)`"),
    (f"SELECT n {KNOWS} WITH b.age AS n", "unexpected end of input, expected MATCH"),
]


@pytest.mark.parametrize("sql,message", ERRORS)
def test_errors(db, sql, message):
    with pytest.raises(IOError) as e:
        db.query(sql)
    assert e.value.args == (message,)


@pytest.mark.parametrize("sql,rows", [
    ("SELECT COUNT(*) FROM MATCH (a:users)", 1),
    ("SELECT a.name FROM MATCH (a:users) WHERE a.age > 30", 2),
    ("SELECT a.name FROM MATCH (a:nobody)", 0),
    (f"SELECT x.name, n, c.name {KNOWS} WITH b AS x, COUNT(*) AS n MATCH (x)-[:knows]->(c)", 6),
    (f"SELECT n {BY_B}", 5),
])
def test_explain_analyze_counts_rows(db, sql, rows):
    out = [json.loads(h.payload) for h in db.explain(sql, analyze=True)]
    assert out[0]["step"] == "MATCH Aggregate"
    assert out[-1]["step"] == "Actual Results" and out[-1]["rows"] == rows
    assert len(run(db, sql)) == rows


def test_budget_bounds_stage_walks_and_the_next_query_answers():
    n = 20
    d = complete_graph(n)
    sql = "SELECT c.i FROM MATCH (a:g) WHERE a.i = 0 WITH a MATCH (a)-[:e*1..8]->(c)"
    for call in (lambda: d.query(sql), lambda: d.explain(sql, analyze=True)):
        with pytest.raises(IOError) as e:
            call()
        assert e.value.args == ("graph pattern too large: more than 10000000 walks; narrow the "
                                "start, the depth range or the edge type",)
    assert run(d, "SELECT COUNT(*) FROM MATCH (a:g) WITH a MATCH (a)-[:e]->(c)") == [
        {"count": n * (n - 1)}]
    d.close()


# ---------------------------------------------------------------------------
# Oracle: WITH pipelines on random graphs against a brute-force walk.

def canonical(v):
    return int(v) if isinstance(v, float) and v.is_integer() else v


def group_key(v):
    if is_number(v):
        return ("n", float(v))
    return ("j", json.dumps(v, sort_keys=True, separators=(",", ":")))


def grouped_sums(vals, column):
    """GROUP BY column with COUNT(*) AS k and SUM(column) AS t, groups in
    order of first appearance (a missing member groups with null)."""
    groups = {}
    for v in vals:
        key = None if v is MISSING else v
        grp = groups.setdefault(group_key(key), {column: canonical(key), "k": 0, "vs": []})
        grp["k"] += 1
        grp["vs"].append(v)
    return [{column: grp[column], "k": grp["k"], "t": aggregate("sum", grp["vs"])}
            for grp in groups.values()]


def aggregate_row(vals):
    """COUNT(*) AS k, MIN AS lo, MAX AS hi, AVG AS av, COUNT(DISTINCT) AS d."""
    return {"k": len(vals), "lo": aggregate("min", vals), "hi": aggregate("max", vals),
            "av": aggregate("avg", vals), "d": aggregate("distinct", vals)}


class Graph:
    def __init__(self, seed):
        rng = random.Random(seed)
        self.nodes = {}  # slug -> (collection, payload)
        for i in range(rng.randint(10, 16)):
            coll = rng.choice(["c0", "c1"])
            p = {"_collection": coll}
            r = rng.random()
            if r < 0.55:
                p["v"] = rng.randint(0, 3)
            elif r < 0.7:
                p["v"] = float(rng.randint(0, 3))
            elif r < 0.8:
                p["v"] = None
            elif r < 0.85:
                p["v"] = rng.choice(["1", "x"])
            elif r < 0.92:
                p["v"] = rng.choice([[1, 2], [1], {"k": 1}])
            if rng.random() < 0.3:
                p["_key"] = f"other{i}"
            self.nodes[f"{coll}/n{i}"] = (coll, p)
        slugs = list(self.nodes)
        self.fwd = {s: [] for s in slugs}
        self.rev = {s: [] for s in slugs}
        self.edges = []
        for _ in range(rng.randint(len(slugs), 2 * len(slugs))):
            f = rng.choice(slugs)
            t = f if rng.random() < 0.08 else rng.choice(slugs)
            for _ in range(2 if rng.random() < 0.15 else 1):  # parallel edges
                meta = {"x": rng.randint(0, 4)} if rng.random() < 0.6 else None
                e = (f, t, rng.choice(["t0", "t1"]), meta)
                self.edges.append(e)
                self.fwd[f].append((t, e))
                self.rev[t].append((f, e))

    def load(self):
        return load_graph(self.nodes, self.edges)

    def member(self, slug, label):
        return label is None or self.nodes[slug][0] == label

    def payload(self, slug):
        return self.nodes[slug][1]

    def walk(self, start, hop):
        """One hop from one start: (node, what its edge variable binds: the
        edge's attributes for a single-step walk, {} for a longer one, None
        at depth 0), in the executor's order."""
        return [(o, attrs) for _, o, attrs in self.walks_from([start], hop)]

    def walks_from(self, starts, hop):
        """One hop from every start: (start, node, edge binding as walk
        gives it), in the executor's order: depth by depth over all the
        starts, a range from 0 ending first at each start itself, a
        single-step hop start by start."""
        adj = self.rev if hop["back"] else self.fwd
        ok = lambda e: hop["type"] in (None, e[2])  # noqa: E731
        out = []
        if hop["min"] == 0:
            out += [(s, s, None) for s in starts if self.member(s, hop["label"])]
        if hop["max"] == 1:
            return out + [(s, o, e[3] or {}) for s in starts for o, e in adj[s]
                          if ok(e) and self.member(o, hop["label"])]
        frontier = [(s, s) for s in starts]
        for depth in range(1, hop["max"] + 1):
            frontier = [(s, o) for s, n in frontier for o, e in adj[n] if ok(e)]
            if depth >= hop["min"]:
                out += [(s, o, {}) for s, o in frontier if self.member(o, hop["label"])]
        return out


def hop_text(h, edge_var):
    inner = (edge_var or "") + (":" + h["type"] if h["type"] else "")
    if (h["min"], h["max"]) != (1, 1):
        inner += f"*{h['min']}..{h['max']}"
    dest = "c" + (":" + h["label"] if h["label"] else "")
    return (f"<-[{inner}]-" if h["back"] else f"-[{inner}]->") + f"({dest})"


def lit_text(v):
    return "NULL" if v is None else (f"'{v}'" if isinstance(v, str) else str(v))


def random_lit(rng, op):
    if op in ("=", "!="):
        return rng.choice([rng.randint(0, 3), None, "1"])
    return rng.randint(0, 3)


# The depth ranges of a stage's hop when it has one; ZERO_RANGES adds ranges
# from 0 whose walks of depth 0 end where the stage starts.
RANGES = [(1, 2), (2, 2), (0, 2)]
ZERO_RANGES = RANGES + [(0, 1), (0, 0)]


def pipeline(rng, ranges=RANGES):
    """A random statement and what the oracle needs to answer it."""
    first = {"label": rng.choice(["c0", "c1"]), "type": rng.choice([None, "t0"]),
             "dest": rng.choice([None, None, "c0"]), "cond": None}
    if rng.random() < 0.5:
        op = rng.choice(list(OPS))
        first["cond"] = (rng.choice(["a", "b", "r"]), op, random_lit(rng, op))
    proj = rng.choice(["carry", "alias", "group", "with_value", "no_hop"])
    if proj == "no_hop" and first["cond"] and first["cond"][0] != "a":
        first["cond"] = None
    start_col = {"carry": "b", "alias": "x", "group": "b", "with_value": "a",
                 "no_hop": "x"}[proj]
    ref_col = {"group": "n", "with_value": "bv"}.get(proj)
    hop = {"type": rng.choice([None, "t0", "t1"]), "back": rng.random() < 0.35,
           "label": rng.choice([None, None, "c0", "c1"]), "min": 1, "max": 1}
    if rng.random() < 0.3:
        hop["min"], hop["max"] = rng.choice(ranges)
    edge_var = "e" if hop["max"] <= 1 and rng.random() < 0.7 else None
    start_label = rng.choice([None, None, "c0"])
    conds = []
    for _ in range(rng.randint(0, 2)):
        op = rng.choice(list(OPS))
        kind = rng.random()
        if kind < 0.3 and ref_col:
            conds.append(("c", "v", op, ("ref", ref_col)))
        elif kind < 0.5 and edge_var:
            conds.append(("e", "x", op, random_lit(rng, op)))
        elif kind < 0.65:
            conds.append((start_col, "v", op, random_lit(rng, op)))
        else:
            conds.append(("c", "v", op, random_lit(rng, op)))
    ret = rng.choice(["rows", "grouped", "aggregate"])
    return first, proj, start_col, start_label, hop, edge_var, conds, ret, ref_col


def pipeline_sql(first, proj, start_col, start_label, hop, edge_var, conds, ret, ref_col):
    dest = "b" + (":" + first["dest"] if first["dest"] else "")
    ty = ":" + first["type"] if first["type"] else ""
    sql = f"FROM MATCH (a:{first['label']})"
    if proj != "no_hop":
        sql += f"-[r{ty}]->({dest})"
    if first["cond"]:
        var, op, lit = first["cond"]
        sql += f" WHERE {var}.{'x' if var == 'r' else 'v'} {op} {lit_text(lit)}"
    sql += " WITH " + {"carry": "b", "alias": "b AS x",
                       "group": "b, COUNT(*) AS n, SUM(r.x) AS s",
                       "with_value": "a, b.v AS bv", "no_hop": "a AS x"}[proj]
    sql += f" MATCH ({start_col}{':' + start_label if start_label else ''})"
    sql += hop_text(hop, edge_var)
    if conds:
        sql += " WHERE " + " AND ".join(
            f"{var}.{field} {op} {lit[1] if isinstance(lit, tuple) else lit_text(lit)}"
            for var, field, op, lit in conds)
    if ret == "rows":
        items = [f"{start_col}._id", "c._id"]
        items += {"group": ["n", "s"], "with_value": ["bv"]}.get(proj, [])
        if edge_var:
            items.append("e.x")
        return f"SELECT {', '.join(items)} {sql}"
    if ret == "grouped":
        return f"SELECT c.v, COUNT(*) AS k, SUM(c.v) AS t {sql} GROUP BY c.v"
    return (f"SELECT COUNT(*) AS k, MIN(c.v) AS lo, MAX(c.v) AS hi, AVG(c.v) AS av, "
            f"COUNT(DISTINCT c.v) AS d {sql}")


def pipeline_oracle(g, first, proj, start_col, start_label, hop, edge_var, conds, ret, ref_col):
    # The first pattern, in start order then edge order.
    rows = []
    one = {"type": first["type"], "back": False, "label": first["dest"], "min": 1, "max": 1}
    for a in [s for s, (c, _) in g.nodes.items() if c == first["label"]]:
        for b, attrs in g.walk(a, one) if proj != "no_hop" else [(a, {})]:
            if first["cond"]:
                var, op, lit = first["cond"]
                obj = attrs if var == "r" else g.payload(a if var == "a" else b)
                field = "x" if var == "r" else "v"
                if not cmp_apply(op, obj.get(field, MISSING), lit):
                    continue
            rows.append({"a": a, "b": b, "r": attrs})
    # The projection: a column holds ("node", slug) or a plain value.
    if proj == "group":
        groups = {}
        for row in rows:
            grp = groups.setdefault(row["b"], {"b": ("node", row["b"]), "n": 0, "xs": []})
            grp["n"] += 1
            grp["xs"].append(row["r"].get("x", MISSING))
        with_rows = [{"b": grp["b"], "n": grp["n"], "s": aggregate("sum", grp.pop("xs"))}
                     for grp in groups.values()]
    elif proj == "with_value":
        with_rows = [{"a": ("node", r["a"]), "bv": g.payload(r["b"]).get("v")} for r in rows]
    elif proj == "no_hop":
        with_rows = [{"x": ("node", r["a"])} for r in rows]
    else:
        with_rows = [{start_col: ("node", r["b"])} for r in rows]
    # The stage pattern from each row's carried node.
    out = []
    for w in with_rows:
        s = w[start_col][1]
        if not g.member(s, start_label):
            continue
        for c, attrs in g.walk(s, hop):
            bound = {start_col: g.payload(s), "c": g.payload(c)}
            if edge_var:
                bound["e"] = attrs
            ok = True
            for var, field, op, lit in conds:
                if isinstance(lit, tuple):
                    lit = w[lit[1]]
                ok = ok and cmp_apply(op, member_of(bound[var], field), lit)
            if ok:
                out.append((w, s, c, attrs))
    if ret == "rows":
        res = []
        for w, s, c, attrs in out:
            row = {f"{start_col}._id": s, "c._id": c}
            for k in {"group": ["n", "s"], "with_value": ["bv"]}.get(proj, []):
                row[k] = w[k]
            if edge_var:
                x = member_of(attrs, "x")
                row["e.x"] = None if x is MISSING else x
            res.append(row)
        return res
    vals = [g.payload(c).get("v", MISSING) for _, _, c, _ in out]
    if ret == "grouped":
        return grouped_sums(vals, "c.v")
    return [aggregate_row(vals)]


@pytest.mark.parametrize("seed", range(10))
def test_with_pipelines_match_brute_force(seed):
    g = Graph(seed)
    d = g.load()
    rng = random.Random(5000 + seed)
    for _ in range(40):
        p = pipeline(rng, ZERO_RANGES)
        sql = pipeline_sql(*p)
        want = pipeline_oracle(g, *p)
        got = run(d, sql)
        assert texts(got) == texts(want), sql
    d.close()


def test_with_pipeline_oracle_sees_rows():
    # The random statements reach rows on every shape (the oracle is not
    # vacuous).
    seen = {"rows": 0, "grouped": 0, "aggregate": 0}
    for seed in range(10):
        g = Graph(seed)
        rng = random.Random(5000 + seed)
        for _ in range(40):
            p = pipeline(rng, ZERO_RANGES)
            rows = pipeline_oracle(g, *p)
            if p[7] != "aggregate" and rows or p[7] == "aggregate" and rows[0]["k"]:
                seen[p[7]] += 1
    assert min(seen.values()) >= 10, seen


def value_order(v):
    """The row order of a column value: null < number < string < array <
    object, arrays and objects by their compact text."""
    if v is None:
        return (1, 0)
    if is_number(v):
        return (3, float(v))
    if isinstance(v, str):
        return (4, v.encode())
    text = json.dumps(v, sort_keys=True, separators=(",", ":")).encode()
    return (5 if isinstance(v, list) else 6, text)


@pytest.mark.parametrize("btree", [False, True])
@pytest.mark.parametrize("seed", range(6))
def test_no_hop_statements_match_brute_force(seed, btree):
    g = Graph(200 + seed)
    d = g.load()
    if btree:
        for c in ("c0", "c1"):
            d.execute(f"CREATE INDEX ON {c} USING btree (v)")
    rng = random.Random(7000 + seed)
    for _ in range(30):
        label = rng.choice(["c0", "c1"])
        sql_where, cond = "", None
        if rng.random() < 0.6:
            op = rng.choice(list(OPS))
            cond = (op, random_lit(rng, op))
            sql_where = f" WHERE a.v {op} {lit_text(cond[1])}"
        members = []
        for s, (c, p) in g.nodes.items():
            if c == label and (cond is None or cmp_apply(cond[0], p.get("v", MISSING),
                                                         cond[1])):
                members.append((s, p.get("v")))
        src = f"FROM MATCH (a:{label}){sql_where}"
        # rows, in collection order or ordered by a.v both ways
        got = run(d, f"SELECT a._id, a.v {src}")
        assert got == [{"a._id": s, "a.v": v} for s, v in members], src
        for desc in (False, True):
            want = sorted(members, key=lambda m: value_order(m[1]), reverse=desc)
            got = run(d, f"SELECT a._id {src} ORDER BY a.v{' DESC' if desc else ''}")
            assert got == [{"a._id": s} for s, _ in want], src
        # grouped, in order of first appearance
        vals = [g.payload(s).get("v", MISSING) for s, _ in members]
        got = run(d, f"SELECT a.v, COUNT(*) AS k, SUM(a.v) AS t {src} GROUP BY a.v")
        assert texts(got) == texts(grouped_sums(vals, "a.v")), src
        # one aggregate row, also over no member
        got = run(d, f"SELECT COUNT(*) AS k, MIN(a.v) AS lo, MAX(a.v) AS hi, AVG(a.v) AS av, "
                     f"COUNT(DISTINCT a.v) AS d {src}")
        assert texts(got) == texts([aggregate_row(vals)]), src
    d.close()


def carried_counts_oracle(g, label, first, hop):
    """WITH b AS x, COUNT(*) AS k after one hop from the label's nodes, then
    a hop from x: per c.v, COUNT(*) and SUM, MIN and MAX of k, groups in
    order of first appearance."""
    carried = {}
    for _, b, _ in g.walks_from([s for s, (c, _) in g.nodes.items() if c == label], first):
        carried[b] = carried.get(b, 0) + 1
    groups = {}
    for b, k in carried.items():
        for c, _ in g.walk(b, hop):
            v = g.payload(c).get("v")
            grp = groups.setdefault(group_key(v), {"c.v": canonical(v), "n": 0, "ks": []})
            grp["n"] += 1
            grp["ks"].append(k)
    return [{"c.v": grp["c.v"], "n": grp["n"], "s": sum(grp["ks"]), "lo": min(grp["ks"]),
             "hi": max(grp["ks"])} for grp in groups.values()]


@pytest.mark.parametrize("seed", range(8))
def test_carried_walk_counts_match_brute_force(seed):
    # The nodes a first hop reaches carried with their walk counts, walked
    # from and grouped: the counting route against the rows.
    g = Graph(seed)
    d = g.load()
    rng = random.Random(7000 + seed)
    seen = 0
    for _ in range(20):
        label = rng.choice(["c0", "c1"])
        first = {"type": rng.choice([None, "t0"]), "back": False,
                 "label": rng.choice([None, None, "c1"]), "min": 1, "max": 1}
        hop = {"type": rng.choice([None, "t0", "t1"]), "back": rng.random() < 0.35,
               "label": rng.choice([None, None, "c0", "c1"]), "min": 1, "max": 1}
        if rng.random() < 0.3:
            hop["min"], hop["max"] = rng.choice([(1, 2), (2, 2), (0, 1), (0, 2)])
        if rng.random() < 0.2:
            first["min"], first["max"] = rng.choice([(0, 1), (0, 2)])
        first_hop = hop_text(dict(first, label=None), None).replace("(c)", "")
        dest = "b" + (":" + first["label"] if first["label"] else "")
        sql = (f"SELECT c.v, COUNT(*) AS n, SUM(k) AS s, MIN(k) AS lo, MAX(k) AS hi "
               f"FROM MATCH (a:{label}){first_hop}({dest}) WITH b AS x, COUNT(*) AS k "
               f"MATCH (x){hop_text(hop, None)} GROUP BY c.v")
        want = carried_counts_oracle(g, label, first, hop)
        seen += bool(want)
        assert texts(run(d, sql)) == texts(want), sql
    assert seen >= 5
    d.close()
