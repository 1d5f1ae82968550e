"""Values keep their kind from statement to answer: ->> of a JSON null is
null, integer literals stay integers, a TEXT column keeps a string, number
literals may carry an exponent, NOW() has one form per place, and a query
vector must have the stored vectors' dimension."""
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
