"""Values keep their kind from statement to answer: ->> of a JSON null is
null, integer literals stay integers, a TEXT column keeps a string, number
literals may carry an exponent, and NOW() has one form per place."""
import json
import time

import pytest

import tolvane
from query_rows import now_seconds


def rows(db, sql, params=None):
    return [json.loads(h.payload) for h in db.query(sql, params)]


# ---- ->> of a JSON null -------------------------------------------------------

SUPPLIERS = [
    {"_key": "a", "sup": {"country": None}},
    {"_key": "b", "sup": {}},
    {"_key": "c", "sup": {"country": "NO"}},
    {"_key": "d"},
    {"_key": "e", "sup": {"country": None}},
    {"_key": "f", "sup": {"country": 7}},
    {"_key": "g", "sup": {"country": "null"}},
]


@pytest.fixture(scope="module", params=[5, 70])
def suppliers(request):
    """The documents above, repeated up to n of them (70 reads records in
    batches, 5 one by one)."""
    d = tolvane.DB()
    docs = []
    for i in range(request.param):
        doc = dict(SUPPLIERS[i % len(SUPPLIERS)], _collection="t")
        doc["_key"] = "%s%02d" % (doc["_key"], i)
        docs.append(doc)
        d.put("t/" + doc["_key"], json.dumps(doc))
    yield d, docs
    d.close()


def country_text(doc):
    """sqlite3's ->>: SQL null for a missing member and for JSON null."""
    v = doc.get("sup", {}).get("country")
    return v if v is None or isinstance(v, str) else json.dumps(v)


def test_long_arrow_of_json_null_is_null(suppliers):
    db, docs = suppliers
    by_key = sorted(docs, key=lambda d: d["_key"])
    got = rows(db, "SELECT _key, sup->>'country' AS c FROM t ORDER BY _key")
    want = [{"_key": d["_key"], **({"c": country_text(d)} if "sup" in d and "country" in d["sup"]
                                   else {})} for d in by_key]
    assert got == want
    assert all(r.get("c") != "null" or r["_key"].startswith("g") for r in got)

    for sql, test in [
        ("WHERE sup->>'country' IS NULL", lambda d: country_text(d) is None),
        ("WHERE sup->>'country' IS NOT NULL", lambda d: country_text(d) is not None),
        ("WHERE sup->>'country' = 'null'", lambda d: country_text(d) == "null"),
        ("WHERE sup->>'country' = NULL", lambda d: country_text(d) is None),
        ("WHERE sup->>'country' != 'NO'", lambda d: country_text(d) != "NO"),
        ("WHERE NOT sup->>'country' IS NULL OR _key = 'a00'",
         lambda d: country_text(d) is not None or d["_key"] == "a00"),
    ]:
        keys = [r["_key"] for r in rows(db, "SELECT _key FROM t %s ORDER BY _key" % sql)]
        assert keys == [d["_key"] for d in by_key if test(d)], sql

    groups = {}
    for d in docs:
        groups[country_text(d)] = groups.get(country_text(d), 0) + 1
    got = rows(db, "SELECT sup->>'country' AS c, COUNT(*) AS n FROM t GROUP BY c")
    assert {r["c"]: r["n"] for r in got} == groups


# ---- NOW() --------------------------------------------------------------------

@pytest.fixture()
def graph():
    d = tolvane.DB()
    for k, age in [("a", 30), ("b", 40), ("c", 50)]:
        d.put("u/" + k, json.dumps({"_collection": "u", "age": age, "g": age // 20}))
    d.link("u/a", "u/b", "knows")
    d.link("u/b", "u/c", "knows")
    d.link_meta("u/a", "u/c", "rates", json.dumps({"x": 2}))
    yield d
    d.close()


def test_now_as_an_item_is_rfc3339_text_on_every_path(graph):
    t0 = int(time.time())
    items = [
        "SELECT NOW() AS t FROM u",
        "SELECT NOW() AS t, COUNT(*) AS n FROM u GROUP BY g",
        "SELECT NOW() AS t FROM MATCH (a:u)",
        "SELECT COUNT(*) AS n, NOW() AS t FROM MATCH (a:u)-[:knows]->(b)",
        "SELECT SUM(r.x) AS s, NOW() AS t FROM MATCH (a:u)-[r:rates]->(b)",
        "SELECT a.g, NOW() AS t, COUNT(*) AS n FROM MATCH (a:u)-[:knows]->(b) GROUP BY a.g",
        "SELECT b.g, NOW() AS t, COUNT(*) AS n FROM MATCH (a:u)-[:knows]->(b) GROUP BY b.g",
        "SELECT b.age, NOW() AS t FROM MATCH (a:u)-[:knows]->(b)",
        "SELECT NOW() AS t, n FROM MATCH (a:u)-[:knows]->(b) WITH b AS x, COUNT(*) AS n "
        "MATCH ('none')",
        "SELECT NOW() AS t FROM MATCH (a:u)-[:knows]->(b) UNION "
        "SELECT NOW() AS t FROM MATCH (a:u)-[:rates]->(b)",
        "SELECT x.age, NOW() AS t FROM u AS x, MATCH (a:u)-[:knows]->(b)",
        "SELECT NOW() AS t FROM MATCH SHORTEST (a:u)-[p]->(b:u) "
        "WHERE a._key = 'a' AND b._key = 'c'",
    ]
    for sql in items:
        got = rows(graph, sql)
        assert got, sql
        for r in got:
            assert t0 <= now_seconds(r["t"]) <= int(time.time()), sql


def test_now_as_a_value_is_integer_milliseconds(graph):
    t0 = int(time.time() * 1000)
    graph.execute("INSERT INTO u (_key, at) VALUES ('d', NOW())")
    graph.execute("UPDATE u SET seen = NOW() WHERE _key = 'a'")
    t1 = int(time.time() * 1000)
    for key, member in [("d", "at"), ("a", "seen")]:
        v = json.loads(graph.get("u/" + key))[member]
        assert isinstance(v, int) and t0 <= v <= t1
    assert len(rows(graph, "SELECT _key FROM u WHERE _created_unix <= NOW()")) == 4
    assert rows(graph, "SELECT _key FROM u WHERE _created_unix > NOW()") == []
    assert len(rows(graph, "SELECT b.age FROM MATCH (a:u)-[:knows]->(b) "
                           "WHERE b._created_unix <= NOW()")) == 2


# ---- strings for TEXT columns, integer and exponent literals -------------------

def stored(db, slug):
    """The member values of a stored document, without the reserved ones, as
    compact JSON texts (so 1912 and 1912.0 differ)."""
    doc = json.loads(db.get(slug))
    return {k: json.dumps(v) for k, v in doc.items() if not k.startswith("_")}


def selected(db, table, key, *cols):
    [row] = rows(db, "SELECT %s FROM %s WHERE _key = '%s'" % (", ".join(cols), table, key))
    return {k: json.dumps(v) for k, v in row.items()}


JSON_TEXTS = ['{"a":1}', "[1, 2]", " [1,2] ", "{}", "[not json]", "plain"]


def test_text_columns_keep_strings_that_spell_json(make_db):
    db = make_db()
    db.execute("CREATE TABLE t (s TEXT, j JSON)")
    for i, text in enumerate(JSON_TEXTS):
        db.execute("INSERT INTO t (_key, s, j, u) VALUES ($1, $2, $2, $2)", ["p%d" % i, text])
        db.execute("INSERT INTO t (_key, s, j, u) VALUES ('l%d', '%s', '%s', '%s')"
                   % (i, text, text, text))
    # Several rows in one statement, and inside a transaction.
    db.execute("INSERT INTO t (_key, s, u) VALUES ('m0', '[3]', '[3]'), ('m1', '{\"b\":2}', 'x')")
    db.execute("BEGIN")
    db.execute("INSERT INTO t (_key, s, j) VALUES ('x0', '[4]', '[4]')")
    db.execute("COMMIT")
    # The later of two columns of one name is the one kept.
    db.execute("INSERT INTO t (_key, s, s) VALUES ('d0', '[5]', 'five')")
    db.execute("INSERT INTO t (_key, s, s) VALUES ('d1', 'five', '[5]')")
    if make_db.directory:
        db = make_db()

    def structure(text):
        """An undeclared or JSON column: a string spelling an array or an
        object is stored as that value."""
        t = text.strip()
        if t[:1] + t[-1:] in ("[]", "{}"):
            try:
                return json.dumps(json.loads(t))
            except ValueError:
                pass
        return json.dumps(text)

    for i, text in enumerate(JSON_TEXTS):
        for key in ("p%d" % i, "l%d" % i):
            want = {"s": json.dumps(text), "j": structure(text), "u": structure(text)}
            assert stored(db, "t/" + key) == want, text
            assert selected(db, "t", key, "s", "j", "u") == want, text
    assert stored(db, "t/m0") == {"s": '"[3]"', "u": "[3]"}
    assert stored(db, "t/m1") == {"s": json.dumps('{"b":2}'), "u": '"x"'}
    assert stored(db, "t/x0") == {"s": '"[4]"', "j": "[4]"}
    assert stored(db, "t/d0") == {"s": '"five"'}
    assert stored(db, "t/d1") == {"s": '"[5]"'}
    # The string is found as a string.
    assert [r["_key"] for r in rows(db, "SELECT _key FROM t WHERE s = '[3]'")] == ["m0"]


def test_integer_literals_are_stored_as_integers(make_db):
    db = make_db()
    db.execute("CREATE TABLE v (n INTEGER, emb VECTOR)")
    db.execute("INSERT INTO t (_key, year, neg, zero, big, small, f, e, arr) VALUES "
               "('a', 1912, -7, 0, 18446744073709551615, -9223372036854775808, 1912.0, 1e3, "
               "'[1, 2.0]')")
    db.execute("INSERT INTO t (_key, year) VALUES ('b', 1), ('c', 2)")
    db.execute("UPDATE t SET upd = 12, upf = 12.0 WHERE _key = 'b'")
    db.execute("INSERT INTO v (_key, n) VALUES ('a', 1)")
    db.execute("UPDATE v SET n = 40, emb = [1, 2] WHERE _key = 'a'")  # the row-by-row path
    db.execute("INSERT ('t/a')-[:knows {since: 1940, w: 0.5}]->('t/b')")
    if make_db.directory:
        db = make_db()
    want = {"year": "1912", "neg": "-7", "zero": "0", "big": "18446744073709551615",
            "small": "-9223372036854775808", "f": "1912.0", "e": "1000.0", "arr": "[1, 2.0]"}
    assert stored(db, "t/a") == want
    assert selected(db, "t", "a", *want) == want
    assert stored(db, "t/b") == {"year": "1", "upd": "12", "upf": "12.0"}
    assert stored(db, "v/a") == {"n": "40"}
    assert rows(db, "SELECT r.since, r.w FROM MATCH (a:t)-[r:knows]->(b)") == [
        {"r.since": 1940, "r.w": 0.5}]
    # Compared by value with floats and integers alike.
    assert [r["_key"] for r in rows(db, "SELECT _key FROM t WHERE year = 1912.0")] == ["a"]
    assert [r["_key"] for r in rows(db, "SELECT _key FROM t WHERE year >= 2 ORDER BY _key")] == [
        "a", "c"]


def test_number_literals_with_exponents(make_db):
    db = make_db()
    small = 1e-05
    db.execute("INSERT INTO t (_key, x, y, z) VALUES ('a', %r, -2.5E+3, %r)" % (small, 1e20))
    db.execute("INSERT INTO t (_key, x) VALUES ('b', 1e-3)")
    if make_db.directory:
        db = make_db()
    assert json.loads(db.get("t/a"))["x"] == small
    assert stored(db, "t/a") == {"x": "1e-05", "y": "-2500.0", "z": "1e+20"}
    assert [r["_key"] for r in rows(db, "SELECT _key FROM t WHERE x < 1e-4")] == ["a"]
    assert [r["_key"] for r in rows(db, "SELECT _key FROM t WHERE x BETWEEN 5e-4 AND 2e-3")] == [
        "b"]

