"""Plain SELECT through DB.query and DB.explain, checked against Python over
the same documents."""
import json
import math
import struct
import subprocess
import sys

import pytest

import tolvane

PEOPLE = [
    {"_key": "p1", "name": "Ada", "age": 36, "city": "London", "score": 9.5,
     "tags": ["math", "code"], "meta": {"lang": "en", "level": {"n": 3}},
     "born": "1815-12-10T00:00:00Z", "active": True, "vec": [0.5, 1.0]},
    {"_key": "p2", "name": "Bob", "age": 25, "city": "Paris", "score": 7.0,
     "tags": ["art"], "meta": {"lang": "fr", "level": {"n": 1}},
     "born": "1999-03-01T12:30:00Z", "password_hash": "SECRET", "active": False},
    {"_key": "p3", "name": "Cy", "age": 41, "city": "London", "score": None,
     "tags": [], "meta": {"lang": "en"}, "born": "1970-01-01T00:00:00Z"},
    {"_key": "p4", "name": "Di", "age": 19, "city": "Oslo", "score": 4.25,
     "born": "2005-07-15T08:00:00Z"},
    {"_key": "p5", "name": "Ed", "age": 25, "city": "Paris", "score": 3,
     "big": 2.0 ** 70},
    {"_key": "p6", "name": "Flo", "age": 52},
]
CITIES = [{"_key": "c1", "name": "London", "country": "UK"},
          {"_key": "c2", "name": "Oslo", "country": "NO"}]


@pytest.fixture(scope="module")
def db():
    d = tolvane.DB()
    for p in PEOPLE:
        d.put("people/" + p["_key"], json.dumps(dict(p, _collection="people")))
    for c in CITIES:
        d.put("cities/" + c["_key"], json.dumps(dict(c, _collection="cities")))
    yield d
    d.close()


def rows(db, sql, params=None):
    return [json.loads(h.payload) for h in db.query(sql, params)]


def project(docs, *cols):
    return [{c: d[c] for c in cols if c in d} for d in docs]


def by(*keys, desc=False):
    return lambda docs: sorted(docs, key=lambda d: tuple(d[k] for k in keys), reverse=desc)


P = PEOPLE
CASES = [
    ("SELECT name FROM people WHERE age > 30 ORDER BY name", None,
     project(by("name")([p for p in P if p["age"] > 30]), "name")),
    ("SELECT name, age FROM people WHERE city = $1 ORDER BY age DESC, name", ["Paris"],
     project(sorted([p for p in P if p.get("city") == "Paris"],
                    key=lambda d: (-d["age"], d["name"])), "name", "age")),
    ("SELECT name FROM people ORDER BY age LIMIT 2 OFFSET 1", None,
     project(by("age")(P)[1:3], "name")),
    ("SELECT name AS n FROM people WHERE age BETWEEN 20 AND 40 ORDER BY n DESC", None,
     [{"n": p["name"]} for p in by("name", desc=True)(P) if 20 <= p["age"] <= 40]),
    ("SELECT name FROM people WHERE city IN ('Oslo', 'Paris') ORDER BY name", None,
     project(by("name")([p for p in P if p.get("city") in ("Oslo", "Paris")]), "name")),
    ("SELECT name FROM people WHERE city IS NULL", None,
     project([p for p in P if p.get("city") is None], "name")),
    ("SELECT name FROM people WHERE city = 'London' OR age < 20 ORDER BY name", None,
     project(by("name")([p for p in P if p.get("city") == "London" or p["age"] < 20]), "name")),
    ("SELECT name FROM people WHERE NOT city = 'London' ORDER BY name", None,
     project(by("name")([p for p in P if p.get("city") != "London"]), "name")),
    ("SELECT name FROM people WHERE name ILIKE '%D%' ORDER BY name", None,
     project(by("name")([p for p in P if "d" in p["name"].lower()]), "name")),
    ("SELECT name FROM people WHERE tags @> 'art'", None,
     project([p for p in P if "art" in p.get("tags", [])], "name")),
    ("SELECT name FROM ALL WHERE age = 19", None, [{"name": "Di"}]),
    ("SELECT name FROM people ORDER BY age DESC LIMIT 3", None,
     project(by("age", desc=True)(P)[:3], "name")),
    # Aggregates and grouping.
    ("SELECT COUNT(*) FROM people WHERE age >= 25", None,
     [{"count": sum(1 for p in P if p["age"] >= 25)}]),
    ("SELECT SUM(age) AS s, MIN(age) AS lo, MAX(age) AS hi, AVG(score) AS a FROM people", None,
     [{"s": float(sum(p["age"] for p in P)), "lo": 19.0, "hi": 52.0,
       "a": sum(p["score"] for p in P if isinstance(p.get("score"), (int, float)))
       / sum(1 for p in P if isinstance(p.get("score"), (int, float)))}]),
    ("SELECT COUNT(DISTINCT city) AS c FROM people", None,
     [{"c": len({p["city"] for p in P if p.get("city") is not None})}]),
    ("SELECT COUNT(*) FROM people LIMIT 1", None, [{"count": len(P)}]),
    ("SELECT COUNT(*) FROM people OFFSET 1", None, []),
    ("SELECT city, COUNT(*) AS n, AVG(age) AS a FROM people WHERE city IS NOT NULL "
     "GROUP BY city ORDER BY city", None,
     [{"city": c, "n": sum(1 for p in P if p.get("city") == c),
       "a": sum(p["age"] for p in P if p.get("city") == c)
       / sum(1 for p in P if p.get("city") == c)}
      for c in sorted({p["city"] for p in P if "city" in p})]),
    ("SELECT city, COUNT(*) AS n FROM people GROUP BY city HAVING n > 1 ORDER BY city", None,
     [{"city": c, "n": 2} for c in ("London", "Paris")]),
    # HAVING may name an aggregate itself, also one the SELECT list lacks.
    ("SELECT city FROM people GROUP BY city HAVING COUNT(*) > 1 ORDER BY city", None,
     [{"city": "London"}, {"city": "Paris"}]),
    ("SELECT city, SUM(age) AS s FROM people GROUP BY city HAVING AVG(age) > 30 ORDER BY city",
     None,
     [{"city": c, "s": float(sum(p["age"] for p in P if p.get("city") == c))}
      for c in [None] + sorted({p["city"] for p in P if "city" in p})
      if sum(p["age"] for p in P if p.get("city") == c)
      / sum(1 for p in P if p.get("city") == c) > 30]),
    ("SELECT city, COUNT(*) AS n FROM people GROUP BY city ORDER BY n DESC, city LIMIT 2", None,
     [{"city": "London", "n": 2}, {"city": "Paris", "n": 2}]),
    ("SELECT DISTINCT city FROM people WHERE city IS NOT NULL ORDER BY city", None,
     [{"city": c} for c in sorted({p["city"] for p in P if p.get("city")})]),
    # DISTINCT comes after LIMIT: a page may hold fewer rows.
    ("SELECT DISTINCT city FROM people ORDER BY age LIMIT 3", None,
     [dict(t) for t in dict.fromkeys(tuple(project([p], "city")[0].items())
                                     for p in by("age")(P)[:3])]),
    # Computed columns.
    ("SELECT UPPER(name), LENGTH(name) FROM people WHERE _key = 'p1'", None,
     [{"__FUNC__UPPER__name": "ADA", "__FUNC__LENGTH__name": 3}]),
    ("SELECT CONCAT(name, $1) FROM people WHERE _key = 'p2'", ["password_hash"],
     [{"__FUNC__CONCAT__name__password_hash": "Bobpassword_hash"}]),
    ("SELECT CONCAT(name, ' x__y') FROM people WHERE _key = 'p2'", None,
     [{"__FUNC__CONCAT__name__ x__y": "Bob x__y"}]),
    ("SELECT CASE WHEN age > 30 THEN 'senior' ELSE 'junior' END AS grp, name FROM people "
     "ORDER BY name", None,
     [{"grp": "senior" if p["age"] > 30 else "junior", "name": p["name"]} for p in by("name")(P)]),
    ("SELECT meta->'level'->'n' AS lvl, meta->>'lang' FROM people WHERE meta IS NOT NULL "
     "ORDER BY name", None,
     [{k: v for k, v in (("lvl", p["meta"].get("level", {}).get("n")),
                         ("lang", p["meta"].get("lang"))) if v is not None}
      for p in by("name")([p for p in P if "meta" in p])]),
    ("SELECT YEAR(born) AS y FROM people WHERE _key = 'p2'", None, [{"y": 1999}]),
    ("SELECT name, tags FROM people WHERE _key = 'p1'", None,
     [{"name": "Ada", "tags": ["math", "code"]}]),
]


@pytest.mark.parametrize("sql,params,want", CASES, ids=[c[0][:60] for c in CASES])
def test_select_against_oracle(db, sql, params, want):
    assert rows(db, sql, params) == want


def test_select_star_returns_stored_documents(db):
    got = db.query("SELECT * FROM people WHERE age < 30 ORDER BY name")
    want = by("name")([p for p in P if p["age"] < 30])
    assert [h.slug for h in got] == ["people/" + p["_key"] for p in want]
    assert [json.loads(h.payload) for h in got] == [json.loads(db.get(h.slug)) for h in got]


def test_slugs_and_exact_payload_texts(db):
    node = db.query("SELECT name, age FROM people WHERE _key = 'p1'")
    assert [(h.slug, h.payload) for h in node] == [("people/p1", '{"age":36,"name":"Ada"}')]
    grouped = db.query("SELECT city, AVG(age) AS a FROM people WHERE city = 'London' "
                       "GROUP BY city")
    assert [(h.slug, h.payload) for h in grouped] == [("", '{"a":38.5,"city":"London"}')]
    agg = db.query("SELECT COUNT(*), SUM(age) AS s FROM people")
    assert [(h.slug, h.payload) for h in agg] == [("", '{"count":6,"s":198}')]


def test_one_member_under_several_names(db):
    # Each name of the list gets the member's value, whatever its place.
    got = db.query("SELECT name, name AS n2, age, name AS n3 FROM people ORDER BY _key")
    assert [json.loads(h.payload) for h in got] == [
        {"name": p["name"], "n2": p["name"], "age": p["age"], "n3": p["name"]}
        for p in by("_key")(P)]


def test_parameter_conversion(db):
    assert rows(db, "SELECT name FROM people WHERE active = $1", [True]) == [{"name": "Ada"}]
    assert rows(db, "SELECT name FROM people WHERE active = $1", [1]) == []
    assert rows(db, "SELECT name FROM people WHERE big = $1", [2 ** 70]) == [{"name": "Ed"}]
    nulls = rows(db, "SELECT name FROM people WHERE city IS NULL")
    assert rows(db, "SELECT name FROM people WHERE city = $1", [float("nan")]) == nulls
    assert rows(db, "SELECT name FROM people WHERE vec = $1", [[0.5, 1]]) == [{"name": "Ada"}]
    assert rows(db, "SELECT name FROM people WHERE age > $1 LIMIT $2", (40, 1)) == [{"name": "Cy"}]
    assert rows(db, "SELECT name FROM people ORDER BY name", []) == \
        rows(db, "SELECT name FROM people ORDER BY name")


class _Int(int):
    pass


class _Str(str):
    pass


class _Float(float):
    pass


def test_parameter_containers_and_item_subtypes(db):
    # A tuple, a list of plain items and a list holding subclasses of the
    # plain types (converted from a copy) all bind the same values.
    sql = "SELECT name FROM people WHERE age > $1 AND name <> $2 AND age < $3 ORDER BY name"
    want = rows(db, sql, [30, "Cy", 99.5])
    assert want  # the fixture holds matching rows
    for params in ((30, "Cy", 99.5), [_Int(30), "Cy", 99.5], [30, _Str("Cy"), 99.5],
                   [30, "Cy", _Float(99.5)], (_Int(30), _Str("Cy"), _Float(99.5))):
        assert rows(db, sql, params) == want, params
    assert rows(db, "SELECT name FROM people WHERE active = $1", (True,)) == [{"name": "Ada"}]


PARAM_TYPE_ERROR = "parameter must be str, int, float, bool, None, or list[float]"


def test_parameter_type_errors(db):
    with pytest.raises(TypeError) as e:
        db.query("SELECT * FROM people", "abc")
    assert str(e.value) == "argument 'params': Can't extract `str` to `Vec`"
    for bad in ({}, object(), ["a", {}]):
        with pytest.raises(TypeError) as e:
            db.query("SELECT * FROM people WHERE a = $1", [bad] if not isinstance(bad, list) else bad)
        assert str(e.value) == "parameter must be str, int, float, bool, None, or list[float]"
    with pytest.raises(TypeError) as e:
        db.query("SELECT * FROM people", 5)
    assert "params" in str(e.value)
    with pytest.raises(TypeError) as e:
        db.query(5)
    assert str(e.value).startswith("argument 'sql': ")


class Raising:
    """A parameter whose own conversion raises `error`: from ``__float__``, or
    from ``__index__`` for a value that has no ``__float__``."""

    def __init__(self, error):
        self.error = error


class RaisingFloat(Raising):
    def __float__(self):
        raise self.error


class RaisingIndex(Raising):
    def __index__(self):
        raise self.error


class RaisingIter(Raising):
    """A sequence whose items cannot be read."""

    def __len__(self):
        return 2

    def __getitem__(self, i):
        raise self.error


def raising_params(kind, error):
    """params whose conversion meets `error`, in the place `kind` names."""
    if kind == "float":
        return [RaisingFloat(error)]
    if kind == "index":
        return [RaisingIndex(error)]
    if kind == "float in a vector":
        return [[0.5, RaisingFloat(error)]]
    if kind == "index in a vector":
        return [(0.5, RaisingIndex(error))]
    assert kind == "sequence"
    return [RaisingIter(error)]


PARAM_ERRORS = [KeyboardInterrupt(), ValueError("own value error"), ZeroDivisionError("own"),
                TypeError("own type error"), OverflowError("own overflow"), RuntimeError("own")]
PARAM_CALLS = {
    "query": lambda d, p: d.query("SELECT name FROM people WHERE age > $1", p),
    "execute": lambda d, p: d.execute("UPDATE people SET age = $1 WHERE _key = 'nobody'", p),
    "show": lambda d, p: d.show("SHOW TABLES", p),
}


@pytest.mark.parametrize("kind", ["float", "index", "float in a vector", "index in a vector",
                                  "sequence"])
@pytest.mark.parametrize("container", [list, tuple])
def test_exceptions_of_a_parameters_own_conversion_pass_through(db, kind, container):
    for error in PARAM_ERRORS:
        if kind == "sequence" and isinstance(error, TypeError):
            continue  # a sequence that cannot be read is a parameter of the wrong type
        for method, call in PARAM_CALLS.items():
            params = container(["x"] + raising_params(kind, error))
            with pytest.raises(BaseException) as e:
                call(db, params)
            assert e.value is error, (method, kind, repr(error), repr(e.value))
    assert len(db.query("SELECT name FROM people")) == len(PEOPLE)


def test_values_without_a_conversion_of_their_own_are_still_type_errors(db):
    class NotIterable:
        def __len__(self):
            return 1

        def __getitem__(self, i):
            raise TypeError("no items")

    for bad in (10 ** 400, [10 ** 400], [[1.0, 2.0]], [b"ab"], NotIterable(), 1j):
        with pytest.raises(TypeError) as e:
            db.query("SELECT name FROM people WHERE age > $1", [bad])
        assert str(e.value) == PARAM_TYPE_ERROR, repr(bad)


def test_arrays_that_are_not_one_number_still_bind_as_vectors(db):
    np = pytest.importorskip("numpy")
    [hit] = db.query("SELECT $1 AS v FROM people WHERE _key = 'p1'", [np.array([0.5, 1.5])])
    assert json.loads(hit.payload) == {"v": [0.5, 1.5]}
    [hit] = db.query("SELECT $1 AS v FROM people WHERE _key = 'p1'",
                     [[np.float32(0.25), np.int64(3)]])
    assert json.loads(hit.payload) == {"v": [0.25, 3.0]}


# An item whose __float__ empties the list being converted (the params list
# itself, or the number list of a vector item), then fills the freed memory.
CLEARING_ITEM = r'''
import sys, tolvane
class Clearing:
    def __float__(self):
        self.target.clear()
        self.junk = [bytearray(b"\xff" * n) for n in range(7900, 8200, 8)]
        return 1.5
db = tolvane.DB()
db.execute("INSERT INTO t (_key, v) VALUES ('a', 1)")
method, inner = sys.argv[1], sys.argv[2] == "inner"
item = Clearing()
numbers = [item] + [i + 0.25 for i in range(1000)]
item.target = numbers
params = [numbers] if inner else numbers
sql = {"query": "SELECT * FROM t WHERE v = $1",
       "execute": "UPDATE t SET w = $1 WHERE _key = 'a'",
       "show": "SHOW TABLES"}[method]
try:
    getattr(db, method)(sql, params)
    print("value")
except TypeError:
    print("TypeError")
'''


@pytest.mark.parametrize("method", ["query", "execute", "show"])
@pytest.mark.parametrize("where", ["outer", "inner"])
def test_params_emptied_while_converted(tmp_path, method, where):
    script = tmp_path / "clearing.py"
    script.write_text(CLEARING_ITEM)
    run = subprocess.run([sys.executable, str(script), method, where], capture_output=True,
                         text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() in ("value", "TypeError")


class QueryingNumber:
    """A number whose conversion runs a query of its own on the database."""

    def __init__(self, db, value):
        self.db, self.value, self.inner = db, value, []

    def __float__(self):
        self.inner.append([h.slug for h in self.db.query(
            "SELECT v FROM t WHERE _key = $1 OR v = $2", ["b", 3])])
        return self.value


@pytest.mark.parametrize("container", [list, tuple])
def test_a_query_run_while_parameters_convert_keeps_its_own(container):
    db = tolvane.DB()
    db.execute("INSERT INTO t (_key, v) VALUES ('a', 1.5), ('b', 2), ('c', 3), ('d', 4)")
    item = QueryingNumber(db, 1.5)
    params = container(["d", "zz", item, 4])
    got = [h.slug for h in db.query(
        "SELECT v FROM t WHERE (_key = $1 OR _key = $2 OR v = $3) AND v <= $4 ORDER BY v",
        params)]
    assert got == ["t/a", "t/d"]
    assert item.inner == [["t/b", "t/c"]]


def test_hits_held_while_later_queries_make_and_free_theirs():
    db = tolvane.DB()
    for i in range(300):
        db.put(f"t/k{i}", json.dumps({"_collection": "t", "_key": f"k{i}", "n": i}))
    held = db.query("SELECT n FROM t WHERE n < 200 ORDER BY n")
    want = [(f"t/k{i}", json.dumps({"n": i}, separators=(",", ":"))) for i in range(200)]
    assert [(h.slug, h.payload) for h in held] == want
    del held[::2]
    for i in range(300):
        [h] = db.query("SELECT n FROM t WHERE _key = $1", [f"k{i}"])
        assert (h.slug, json.loads(h.payload)) == (f"t/k{i}", {"n": i})
        del h
    assert [(h.slug, h.payload) for h in held] == want[1::2]
    assert repr(held[0]) == 'Hit(slug="t/k1", payload={"n":1})'


TOO_MANY_TERMS = ("invalid value: too many conditions joined by AND or OR (> 512); test many "
                  "values with IN (...)")


# Each form with a flat list of n terms; 512 are accepted, 513 refused before
# anything runs.
FLAT_LISTS = [
    ("query", lambda n: "SELECT name FROM people WHERE " + " AND ".join(["age >= 0"] * n)),
    ("query", lambda n: "SELECT name FROM people WHERE " + " OR ".join(["NOT age > 1"] * n)),
    ("query", lambda n: "SELECT name FROM people WHERE (" + " AND ".join(["age > 1"] * n) +
     ") OR age = 5"),
    ("query", lambda n: "SELECT city, COUNT(*) AS c FROM people GROUP BY city HAVING " +
     " AND ".join(["COUNT(*) > 0"] * n)),
    ("query", lambda n: "SELECT b.name FROM MATCH (a:people)-[:knows]->(b:people) WHERE " +
     " AND ".join(["b.age >= 0"] * n)),
    ("query", lambda n: "SELECT a.name FROM people AS a, cities AS c WHERE " +
     " AND ".join(["a.age >= 0"] * n)),
    ("execute", lambda n: "UPDATE people SET seen = 1 WHERE " + " OR ".join(["age = 1"] * n)),
    ("execute", lambda n: "DELETE FROM people WHERE " + " AND ".join(["age = 1"] * n)),
]


@pytest.mark.parametrize("method,make", FLAT_LISTS)
def test_flat_condition_lists_are_bounded(method, make):
    d = tolvane.DB()
    for p in PEOPLE:
        d.put("people/" + p["_key"], json.dumps(dict(p, _collection="people")))
    getattr(d, method)(make(512))
    with pytest.raises(IOError) as e:
        getattr(d, method)(make(513))
    assert str(e.value) == TOO_MANY_TERMS

@pytest.mark.parametrize("sql,params,message", [
    ("SELECT * FROM people WHERE a = $1", None,
     "parameter $1 out of range (only 0 parameter(s) provided)"),
    ("SELECT name FROM people GROUP BY city", None,
     'column "name" must appear in the GROUP BY clause or be used in an aggregate function'),
    ("SELECT * FROM people LIMIT -1", None, "invalid value: expected non-negative integer, got -1"),
    ("SELECT * FROM people ORDER BY a WHERE b = 1", None,
     "expected end of query, got `Kw(Where)`"),
    ("SELECT COUNT(a), COUNT(b) FROM people", None,
     'invalid value: two items of the SELECT list would both give the column "count"; name them '
     "apart with AS (for example COUNT(a) AS count_a, COUNT(b) AS count_b)"),
    ("SELECT REPLACE(name, 'a__b', 'c') FROM people", None, None),
    ("SELECT * FROM people WHERE", None, "unexpected end of input, expected identifier"),
    ("SELECT name, age * 2 AS dbl FROM people", None, "expected FROM, got `Star`"),
    ("SELECT age FROM people WHERE a = $1", ["x", "y"], None),
])
def test_sql_errors_reach_python_as_ioerror(db, sql, params, message):
    if message is None:
        db.query(sql, params)
        return
    with pytest.raises(IOError) as e:
        db.query(sql, params)
    assert e.value.args == (message,)


def test_separate_accumulators_with_aliases(db):
    got = rows(db, "SELECT COUNT(score) AS s, COUNT(age) AS a FROM people")
    assert got == [{"s": sum(1 for p in P if isinstance(p.get("score"), (int, float))),
                    "a": len(P)}]


def test_hit_repr_cuts_at_80_bytes():
    d = tolvane.DB()
    name = "a" * 70 + "\u00e9" + "b" * 20
    d.put("t/long", json.dumps({"_collection": "t", "_key": "long", "name": name},
                               ensure_ascii=False))
    d.put("t/short", json.dumps({"_collection": "t", "_key": "short", "name": "x" * 69}))
    [h] = d.query("SELECT name FROM t WHERE _key = 'long'")
    text = h.payload.encode()
    assert text[79:81] == "\u00e9".encode()
    assert repr(h) == 'Hit(slug="t/long", payload=' + text[:79].decode() + ")"
    [s] = d.query("SELECT name FROM t WHERE _key = 'short'")
    assert len(s.payload.encode()) == 80
    assert repr(s) == 'Hit(slug="t/short", payload=' + s.payload + ")"
    [g] = d.query("SELECT COUNT(*) FROM t")
    assert repr(g) == 'Hit(slug="", payload={"count":2})'


def test_explain_rows(db):
    sql = ("SELECT city, COUNT(*) AS n FROM people WHERE age > 20 GROUP BY city HAVING n > 1 "
           "ORDER BY city LIMIT 5 OFFSET 1")
    plan = [json.loads(h.payload) for h in db.explain(sql)]
    assert [r["seq"] for r in plan] == list(range(len(plan)))
    assert len(plan) == 8  # Collection, WhereGt, GroupBy, Having, Sort, Skip, Take, Select
    assert all(h.slug == "" for h in db.explain(sql))
    assert all(isinstance(r["step"], str) and r["step"] for r in plan)
    # Every step kind the compiler emits has a row of its own name.
    db.execute("CREATE INDEX ON people USING bm25 (body)")
    db.execute("CREATE INDEX ON people USING bm25 (b)")
    other = ("SELECT DISTINCT name, BM25(body, 'q') AS s FROM people WHERE _key = 'p1' "
             "ORDER BY emb <-> [1, 2]")
    kinds = [json.loads(h.payload)["step"] for h in db.explain(other)]
    assert len(kinds) == 6 and all(kinds)
    all_rows = [json.loads(h.payload) for h in db.explain("SELECT * FROM ALL ORDER BY BM25(b, 'q')")]
    assert len(all_rows) == 2
    # A spatial seed, then the collection filter, then the other conditions.
    spatial = [json.loads(h.payload) for h in db.explain(
        "SELECT * FROM places WHERE name = 'x' AND ST_DWithin(loc, POINT(13.4 52.5), 10)")]
    eq = json.loads(db.explain("SELECT * FROM ALL WHERE name = 'x'")[1].payload)
    assert [r["seq"] for r in spatial] == [0, 1, 2]
    assert spatial[1]["step"] == spatial[2]["step"] == eq["step"]
    assert "places" in spatial[1]["detail"] and spatial[0]["step"] != eq["step"]


def test_explain_analyze(db):
    sql = "SELECT name FROM people WHERE age > 20"
    plain = db.explain(sql)
    got = db.explain(sql, analyze=True)
    assert [h.payload for h in got[:-1]] == [h.payload for h in plain]
    last = json.loads(got[-1].payload)
    assert set(last) == {"step", "rows", "time_ms"}
    assert last["step"] == "Actual Results"
    assert last["rows"] == sum(1 for p in P if p["age"] > 20)
    whole, frac = last["time_ms"].split(".")
    assert whole.isdigit() and len(frac) == 3 and frac.isdigit()
    nothing = json.loads(db.explain("SELECT * FROM nowhere", analyze=True)[-1].payload)
    assert nothing["rows"] == 0
    with pytest.raises(TypeError):
        db.explain(sql, analyze=None)
    with pytest.raises(IOError) as e:
        db.explain("SELECT * FROM people WHERE a = $1", analyze=True)
    assert e.value.args == ("parameter $1 out of range (only 0 parameter(s) provided)",)


def test_closed_database():
    d = tolvane.DB()
    d.close()
    with pytest.raises(IOError) as e:
        d.query("SELECT * FROM people")
    assert e.value.args == ("DB is closed",)
    with pytest.raises(TypeError):
        d.query("SELECT * FROM people", "x")
    with pytest.raises(IOError):
        d.explain("SELECT * FROM people")


def float32(x):
    """x as the nearest float32 value, or None where the query binds null:
    NaN, the infinities, and anything too large for float32 (struct refuses
    those with OverflowError; the binding turns them into infinities)."""
    try:
        y = struct.unpack("<f", struct.pack("<f", x))[0]
    except OverflowError:
        return None
    return y if math.isfinite(y) else None


F32_MAX = struct.unpack("<f", b"\xff\xff\x7f\x7f")[0]  # the largest finite float32
LIST_PARAMS = [
    [1e300, -1e300, 0.5],
    [float("inf"), float("-inf"), 0.5],
    [float("nan"), 2],
    # Around the top of the float32 range: 3.4028235e38 is how the largest
    # float32 prints and must not overflow; 3.4028236e38 is past the halfway
    # point to 2**128 and does; 2**128 itself is finite as a double.
    [3.4028235e38, -3.4028235e38],
    [3.4028236e38, -(2.0 ** 128)],
    [F32_MAX, 1],
    [0.1, 1e-50, 1e-40],
]


def test_list_parameters_bind_as_float32_arrays():
    d = tolvane.DB()
    bound = []
    for p in LIST_PARAMS:
        want = [float32(float(x)) for x in p]
        if want not in bound:
            bound.append(want)
            d.put("v/%d" % len(bound), json.dumps({"_collection": "v", "v": want}))
    for p in LIST_PARAMS:
        want = [float32(float(x)) for x in p]
        got = [h.slug for h in d.query("SELECT v FROM v WHERE v = $1", [p])]
        assert got == ["v/%d" % (bound.index(want) + 1)], p
    # A double too large for float32 binds like the infinity of its sign.
    huge = d.query("SELECT v FROM v WHERE v = $1", [[1e300, -1e300, 0.5]])
    inf = d.query("SELECT v FROM v WHERE v = $1", [[float("inf"), float("-inf"), 0.5]])
    assert [(h.slug, h.payload) for h in huge] == [(h.slug, h.payload) for h in inf]
    assert [json.loads(h.payload) for h in huge] == [{"v": [None, None, 0.5]}]


def test_offset_and_limit_without_order_keep_the_member_order():
    # OFFSET / LIMIT straight after the table cut the same rows out of the
    # member list as the whole list shows, also once removals left holes in it.
    d = tolvane.DB()
    for i in range(40):
        d.put("t/%02d" % i, json.dumps({"_collection": "t", "n": i}))
    for i in range(0, 40, 3):
        d.remove("t/%02d" % i)
    d.put("t/05", json.dumps({"_collection": "t", "n": 99}))  # an update keeps its place
    whole = [h.slug for h in d.query("SELECT _key FROM t")]
    assert len(whole) == 40 - 14
    for limit, offset in [(0, 0), (1, 0), (5, 0), (5, 3), (10, 20), (5, 24), (5, 26),
                          (100, 0), (3, 1000), (2 ** 63, 2)]:
        got = [h.slug for h in d.query("SELECT _key FROM t LIMIT %d OFFSET %d" % (limit, offset))]
        assert got == whole[offset:offset + limit], (limit, offset)


def test_repeated_statements_bind_new_parameters(db):
    # Statements run again and again (more of them than are remembered,
    # then the first ones again) answer for the parameters of each run, and
    # a statement that does not parse fails every time.
    by_age = "SELECT name FROM people WHERE age = $1"
    texts = [f"SELECT name FROM people WHERE age > $1 LIMIT {n}" for n in range(1, 25)]
    for _ in range(2):
        assert [json.loads(h.payload)["name"] for h in db.query(by_age, [25])] == ["Bob", "Ed"]
        assert [json.loads(h.payload)["name"] for h in db.query(by_age, [52])] == ["Flo"]
        for n, sql in enumerate(texts, start=1):
            want = [p["name"] for p in PEOPLE if p["age"] > 30][:n]
            assert [json.loads(h.payload)["name"] for h in db.query(sql, [30])] == want
        for _ in range(2):
            with pytest.raises(OSError):
                db.query("SELECT name FROM people WHERE age = $0", [1])
