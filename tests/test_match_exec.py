"""SELECT ... FROM MATCH through DB.query: a table of statements over one
small graph (two collections, a cycle, parallel edges with their own
metadata, two edge types between one pair, typed edge weights, GeoJSON and
a document over 64 KiB), run with and without b-tree indexes; random graphs
against a brute-force walk enumeration and networkx; the work budget."""
import datetime
import json
import random
import time

import networkx as nx
import pytest

import tolvane
from query_rows import complete_graph, load_graph, Node, now_seconds, resolve, run, texts
from match_oracle import LONG_WALK, OPS, cmp_apply, edge_binding, member_of
from value_oracle import MISSING

SEEN = (datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
        - datetime.timedelta(hours=36)).strftime("%Y-%m-%dT%H:%M:%SZ")

USERS = {
    "u1": {"name": "Ada", "age": 36, "city": "Oslo", "score": 2, "tags": [1, "x", 2.5, None],
           "bio": "loves graph theory", "seen": SEEN, "rank": 3},
    "u2": {"name": "Bob", "age": 25, "city": "Bergen", "score": 1.0, "bio": "plays chess",
           "rank": "b"},
    "u3": {"name": "Cy", "age": 41, "score": 1, "bio": "graph art", "rank": None},
    "u4": {"name": "Di", "age": None, "city": "Oslo",
           "geometry": {"type": "Point", "coordinates": [10.76, 59.92]}},
    "u5": {"name": "Eve", "age": "old", "rank": True},
}
DOCS = {
    "d1": {"name": "Graphs", "body": "graph walks and graph paths", "year": 2020, "rank": [1]},
    # Over 64 KiB, with members named like top-level ones nested at its end.
    "d2": {"age": 50, "name": "Big", "year": 2020.0, "body": "big document", "pad": "x" * 70000,
           "zz": {"age": 7, "name": "nested"}},
    "p1": {"name": "Oslo S", "body": "station",
           "geometry": {"type": "Point", "coordinates": [10.75, 59.91]}},
}
# (from, to, type, metadata); numbers and booleans become typed columns.
EDGES = [
    ("users/u1", "users/u2", "knows", {"since": "2019", "weight": 1}),
    ("users/u1", "users/u2", "knows", {"since": "2021", "weight": 2.5}),
    ("users/u2", "users/u3", "knows", {"since": "2020", "weight": 3, "close": True}),
    ("users/u3", "users/u1", "knows", None),
    ("users/u1", "users/u2", "likes", {"weight": 9, "note": "fan"}),
    ("users/u3", "docs/d1", "knows", {"since": "2022"}),
    ("docs/d1", "users/u5", "knows", None),
    ("users/u5", "users/u4", "knows", None),
    ("users/u2", "docs/d1", "wrote", None),
    ("users/u1", "docs/d2", "wrote", None),
    ("users/u4", "docs/p1", "wrote", None),
    ("users/u1", "users/u6", "sees", None),
]


def build(db, btree):
    for k, v in USERS.items():
        db.put("users/" + k, json.dumps(dict({"_collection": "users"}, **v)))
    # A slug alone does not place a node in a collection.
    db.put("users/u6", json.dumps({"name": "Ghost"}))
    for k, v in DOCS.items():
        db.put("docs/" + k, json.dumps(dict({"_collection": "docs"}, **v)))
    for f, t, ty, meta in EDGES:
        if meta is None:
            db.link(f, t, ty)
        else:
            db.link_meta(f, t, ty, json.dumps(meta))
    db.execute("CREATE INDEX ON docs USING bm25 (body)")
    db.execute("CREATE INDEX ON users USING bm25 (bio)")
    if btree:
        for table, field in [("users", "age"), ("users", "name"), ("users", "score"),
                             ("users", "city"), ("docs", "age"), ("docs", "name")]:
            db.execute(f"CREATE INDEX ON {table} USING btree ({field})")


@pytest.fixture(scope="module", params=["payloads", "btree"])
def db(request):
    d = tolvane.DB()
    build(d, request.param == "btree")
    yield d
    d.close()


def names(*xs, col="b.name"):
    return [{col: x} for x in xs]


KNOWS = "FROM MATCH (a:users)-[:knows]->(b)"
KNOWS_U = "FROM MATCH (a:users)-[:knows]->(b:users)"
R_KNOWS = "FROM MATCH (a:users)-[r:knows]->(b)"
AB = lambda *pairs: [{"a.name": a, "b.name": b} for a, b in pairs]  # noqa: E731
ALL_KNOWS = [("Ada", "Bob"), ("Ada", "Bob"), ("Bob", "Cy"), ("Cy", "Ada"), ("Cy", "Graphs"),
             ("Eve", "Di")]
E1 = {"_depth": 1, "_path_keys": ["users/u1", "users/u2"], "since": "2019", "weight": 1}
E2 = {"_depth": 1, "_path_keys": ["users/u1", "users/u2"], "since": "2021", "weight": 2.5}

# (SQL, params, expected rows). Without ORDER BY the rows compare as multisets.
CASES = [
    # --- start forms
    (f"SELECT b.name {KNOWS_U} WHERE a._key = $1", ["u1"], names("Bob", "Bob")),
    (f"SELECT a.name, b.name {KNOWS_U}", None,
     AB(("Ada", "Bob"), ("Ada", "Bob"), ("Bob", "Cy"), ("Cy", "Ada"), ("Eve", "Di"))),
    ("SELECT b.name FROM MATCH ()-[:wrote]->(b)", None, names("Graphs", "Big", "Oslo S")),
    ("SELECT b.name FROM MATCH (a)-[:knows]->(b) WHERE a._key = 'users/u3'", None,
     names("Ada", "Graphs")),
    ("SELECT b.name FROM MATCH (a:nobody)-[:knows]->(b)", None, []),
    (f"SELECT b.name {KNOWS} WHERE a._key = 'zz'", None, []),
    # --- depth ranges, over the cycle u1 -> u2 -> u3 -> u1
    ("SELECT b.name FROM MATCH (a:users)-[:knows*1..3]->(b) WHERE a._key = 'u1'", None,
     names("Bob", "Bob", "Cy", "Cy", "Ada", "Graphs", "Ada", "Graphs")),
    # a range from 0 ends first at the start itself
    ("SELECT b.name FROM MATCH (a:users)-[:knows*0..2]->(b) WHERE a._key = 'u1'", None,
     names("Ada", "Bob", "Bob", "Cy", "Cy")),
    ("SELECT b.name FROM MATCH (a:users)-[:knows*0..1]->(b) WHERE a._key = 'u1'", None,
     names("Ada", "Bob", "Bob")),
    ("SELECT b.name FROM MATCH (a:users)-[:knows*0..0]->(b) WHERE a._key = 'u1'", None,
     names("Ada")),
    ("SELECT b.name FROM MATCH (a:users)-[:knows*2..3]->(b) WHERE a._key = 'u1'", None,
     names("Cy", "Cy", "Ada", "Graphs", "Ada", "Graphs")),
    ("SELECT b.name FROM MATCH (a:users)-[:knows*3]->(b:users) WHERE a._key = 'u1'", None,
     names("Ada", "Ada")),
    # --- backward hops
    ("SELECT b.name FROM MATCH (a:users)<-[:knows]-(b) WHERE a._key = 'u1'", None,
     names("Cy")),
    ("SELECT b.name FROM MATCH (a:users)<-[:knows*1..2]-(b:users) WHERE a._key = 'u2'", None,
     names("Ada", "Ada", "Cy", "Cy")),
    # --- labels: a hop's label applies to the node where it ends
    (f"SELECT b.name {KNOWS_U} WHERE a._key = 'u3'", None, names("Ada")),
    (f"SELECT b.name {KNOWS} WHERE a._key = 'u3'", None, names("Ada", "Graphs")),
    ("SELECT b.name FROM MATCH (a:users)-[:knows*1..2]->(b:users) WHERE a._key = 'u3'", None,
     names("Ada", "Bob", "Bob", "Eve")),
    ("SELECT b.name FROM MATCH (a:users)-[:knows*1..2]->(b) WHERE a._key = 'u3'", None,
     names("Ada", "Graphs", "Bob", "Bob", "Eve")),
    ("SELECT b.name FROM MATCH (a:users)-[:knows]->(b:docs)", None, names("Graphs")),
    ("SELECT b.name FROM MATCH (a:users)-[:sees]->(b:users)", None, []),
    ("SELECT b.name FROM MATCH (a:users)-[:sees]->(b)", None, names("Ghost")),
    # --- edge variables: the edge walked, with its own attributes
    ("SELECT r FROM MATCH (a:users)-[r:knows]->(b:users) WHERE a._key = 'u1'", None,
     [{"r": E1}, {"r": E2}]),
    ("SELECT r.weight, r.since FROM MATCH (a:users)-[r]->(b:users) WHERE a._key = 'u1'", None,
     [{"r.weight": 1, "r.since": "2019"}, {"r.weight": 2.5, "r.since": "2021"},
      {"r.weight": 9, "r.since": None}]),
    ("SELECT r.close, r.weight FROM MATCH (a:users)-[r:knows]->(b) WHERE a._key = 'u2'", None,
     [{"r.close": True, "r.weight": 3}]),
    ("SELECT r.* FROM MATCH (a:users)-[r:likes]->(b)", None,
     [{"_depth": 1, "_path_keys": ["users/u1", "users/u2"], "note": "fan", "weight": 9}]),
    ("SELECT r FROM MATCH (a:users)-[r:knows]->(b) WHERE a._key = 'u3'", None,
     [{"r": {"_depth": 1, "_path_keys": ["users/u3", "users/u1"]}},
      {"r": {"_depth": 1, "_path_keys": ["users/u3", "docs/d1"], "since": "2022"}}]),
    ("SELECT r._depth, r._path_keys, b.name FROM MATCH (a:users)-[r:knows*2]->(b) "
     "WHERE a._key = 'u1'", None,
     [{"b.name": "Cy", "r._depth": 2, "r._path_keys": ["users/u1", "users/u2", "users/u3"]}] * 2),
    ("SELECT r1._depth, r2._depth, r2._path_keys FROM MATCH "
     "(a:users)-[r1:knows]->(b)-[r2:wrote]->(c) WHERE a._key = 'u1'", None,
     [{"r1._depth": 1, "r2._depth": 2,
       "r2._path_keys": ["users/u1", "users/u2", "docs/d1"]}] * 2),
    # --- conditions on hop variables, every operator, null and missing
    (f"SELECT a.name, b.name {KNOWS} WHERE b.age > 30", None, AB(("Bob", "Cy"), ("Cy", "Ada"))),
    (f"SELECT a.name, b.name {KNOWS} WHERE b.age = 25", None, AB(("Ada", "Bob"), ("Ada", "Bob"))),
    (f"SELECT a.name, b.name {KNOWS} WHERE b.age != 25", None,
     AB(("Bob", "Cy"), ("Cy", "Ada"), ("Cy", "Graphs"), ("Eve", "Di"))),
    (f"SELECT a.name, b.name {KNOWS} WHERE b.age < 36", None, AB(("Ada", "Bob"), ("Ada", "Bob"))),
    (f"SELECT a.name, b.name {KNOWS} WHERE b.age <= 36", None,
     AB(("Ada", "Bob"), ("Ada", "Bob"), ("Cy", "Ada"))),
    (f"SELECT a.name, b.name {KNOWS} WHERE b.age >= 41", None, AB(("Bob", "Cy"))),
    (f"SELECT a.name, b.name {KNOWS} WHERE b.age = NULL", None, AB(("Cy", "Graphs"), ("Eve", "Di"))),
    (f"SELECT a.name, b.name {KNOWS} WHERE b.age != NULL", None,
     AB(("Ada", "Bob"), ("Ada", "Bob"), ("Bob", "Cy"), ("Cy", "Ada"))),
    (f"SELECT a.name, b.name {KNOWS} WHERE b.age > 'a'", None, []),
    (f"SELECT a.name, b.name {KNOWS} WHERE b.name ILIKE 'BO'", None,
     AB(("Ada", "Bob"), ("Ada", "Bob"))),
    (f"SELECT a.name, b.name {KNOWS} WHERE b.name > 'C'", None,
     AB(("Bob", "Cy"), ("Cy", "Graphs"), ("Eve", "Di"))),
    (f"SELECT a.name, b.name {KNOWS} WHERE b.age > 30 AND b.name < 'B'", None, AB(("Cy", "Ada"))),
    # the big document answers from its top-level members, not the nested ones
    ("SELECT b.age, b.name FROM MATCH (a:users)-[:wrote]->(b) WHERE a._key = 'u1'", None,
     [{"b.age": 50, "b.name": "Big"}]),
    ("SELECT b.name FROM MATCH (a:users)-[:wrote]->(b) WHERE b.age = 50", None, names("Big")),
    ("SELECT b.name FROM MATCH (a:users)-[:wrote]->(b) WHERE b.age = 7", None, []),
    ("SELECT b.name FROM MATCH (a:users)-[:wrote]->(b) WHERE b.year = 2020", None,
     names("Graphs", "Big")),
    # --- conditions on the start variable
    (f"SELECT a.name, b.name {KNOWS} WHERE a.age > 30", None,
     AB(("Ada", "Bob"), ("Ada", "Bob"), ("Cy", "Ada"), ("Cy", "Graphs"))),
    (f"SELECT b.name {KNOWS} WHERE a.city = 'Oslo'", None, names("Bob", "Bob")),
    (f"SELECT a.name, b.name {KNOWS} WHERE a.city != 'Oslo'", None,
     AB(("Bob", "Cy"), ("Cy", "Ada"), ("Cy", "Graphs"), ("Eve", "Di"))),
    (f"SELECT a.name, b.name {KNOWS} WHERE a.age = NULL", None, []),
    # --- conditions on edge variables
    (f"SELECT a.name, b.name {R_KNOWS} WHERE r.weight > 2", None, AB(("Ada", "Bob"), ("Bob", "Cy"))),
    (f"SELECT r.weight {R_KNOWS} WHERE r.since = '2019'", None, [{"r.weight": 1}]),
    (f"SELECT a.name, b.name {R_KNOWS} WHERE r.weight = NULL", None,
     AB(("Cy", "Ada"), ("Cy", "Graphs"), ("Eve", "Di"))),
    (f"SELECT a.name, b.name {R_KNOWS} WHERE r.since != '2019'", None,
     AB(("Ada", "Bob"), ("Bob", "Cy"), ("Cy", "Ada"), ("Cy", "Graphs"), ("Eve", "Di"))),
    (f"SELECT a.name, b.name {R_KNOWS} WHERE r.close = true", None, AB(("Bob", "Cy"))),
    (f"SELECT a.name, b.name {R_KNOWS} WHERE r._depth = 1 AND r.weight <= 1", None,
     AB(("Ada", "Bob"))),
    # --- function filters on the last hop, the start and a middle hop
    ("SELECT b.name FROM MATCH (a:users)-[:wrote]->(b) WHERE BM25(b.body, 'graph') > 0", None,
     names("Graphs")),
    (f"SELECT a.name {KNOWS_U} WHERE BM25(a.bio, 'graph') > 0", None,
     names("Ada", "Ada", "Cy", col="a.name")),
    ("SELECT c.name FROM MATCH (a:users)-[:knows]->(b)-[:wrote]->(c) "
     "WHERE BM25(b.bio, 'chess') > 0", None, names("Graphs", "Graphs", col="c.name")),
    ("SELECT b.name FROM MATCH (a:users)-[:wrote]->(b) "
     "WHERE ST_DWITHIN(b.geometry, POINT(10.75 59.91), 1)", None, names("Oslo S")),
    ("SELECT b.name FROM MATCH (a:users)-[:wrote]->(b) "
     "WHERE ST_DWITHIN(b.geometry, POINT(5.32 60.39), 10)", None, []),
    ("SELECT b.name FROM MATCH (a:users)-[:wrote]->(b) "
     "WHERE ST_DWITHIN(a.geometry, POINT(10.75 59.91), 5)", None, names("Oslo S")),
    ("SELECT c.name FROM MATCH (a:users)-[:knows]->(b)-[:wrote]->(c) "
     "WHERE ST_DWITHIN(b.geometry, POINT(10.75 59.91), 5)", None,
     names("Oslo S", col="c.name")),
    # --- RETURN forms over every path of (a:users)-[r:knows]->(b:users)
    ("SELECT COUNT(*), COUNT(b.name) AS c2, COUNT(DISTINCT b.name) AS d1, "
     "COUNT(DISTINCT b) AS d2, COUNT(DISTINCT b.score) AS d3 "
     "FROM MATCH (a:users)-[r:knows]->(b:users)", None,
     [{"count": 5, "c2": 5, "d1": 4, "d2": 4, "d3": 2}]),  # scores 1.0, 1, 2: 1 and 1.0 one
    ("SELECT SUM(r.weight), AVG(r.weight), MIN(r.weight), MAX(r.weight) "
     "FROM MATCH (a:users)-[r:knows]->(b:users)", None,
     [{"sum": 6.5, "avg": 6.5 / 3, "min": 1, "max": 3}]),  # two edges without a weight
    ("SELECT SUM(b.age * 2) AS s1, SUM(b.age + 1) AS s2, SUM(b.age / 0) AS s3, "
     "MAX(r.weight + b.age) AS m FROM MATCH (a:users)-[r:knows]->(b:users)", None,
     [{"s1": 254.0, "s2": 132.0, "s3": 0.0, "m": 44.0}]),
    ("SELECT PATH_SUM(a.tags), PATH_AVG(a.tags), PATH_MIN(a.tags), PATH_MAX(a.tags), "
     "PATH_PRODUCT(a.tags), PATH_FIRST(a.tags), PATH_LAST(a.tags), JSON_ARRAY_LENGTH(a.tags), "
     "AGE_DAYS(a.seen), AGE_HOURS(a.seen) FROM MATCH (a:users)-[:likes]->(b)", None,
     [{"path_sum": 3.5, "path_avg": 1.75, "path_min": 1.0, "path_max": 2.5,
       "path_product": 2.5, "path_first": 1, "path_last": None, "json_array_length": 4,
       "age_days": 1, "age_hours": 36}]),
    ("SELECT PATH_SUM(b.name), PATH_FIRST(b.tags), JSON_ARRAY_LENGTH(b.name), AGE_DAYS(b.name) "
     "FROM MATCH (a:users)-[:likes]->(b)", None,
     [{"path_sum": None, "path_first": None, "json_array_length": None, "age_days": None}]),
    ("SELECT b.name, CASE WHEN b.age > 30 THEN 'old' WHEN b.age = NULL THEN 'unknown' "
     "ELSE 'young' END AS c FROM MATCH (a:users)-[:knows]->(b:users)", None,
     [{"b.name": "Bob", "c": "young"}] * 2 + [{"b.name": "Cy", "c": "old"},
                                            {"b.name": "Ada", "c": "old"},
                                            {"b.name": "Di", "c": "unknown"}]),
    ("SELECT CASE WHEN b.age > 100 THEN 1 END FROM MATCH (a:users)-[:likes]->(b)", None,
     [{"case": None}]),
    ("SELECT b, a.name FROM MATCH (a:users)-[:likes]->(b)", None,
     [{"b": Node("users/u2"), "a.name": "Ada"}]),
    ("SELECT b.missing FROM MATCH (a:users)-[:likes]->(b)", None, [{"b.missing": None}]),
    # --- GROUP BY: 1 and 1.0 are one group, printed canonically
    ("SELECT b.score, COUNT(*) FROM MATCH (a:users)-[:knows]->(b:users) GROUP BY b.score",
     None, [{"b.score": 1, "count": 3}, {"b.score": 2, "count": 1},
            {"b.score": None, "count": 1}]),
    ("SELECT a.name, COUNT(*) AS n, SUM(r.weight) AS w FROM MATCH (a:users)-[r:knows]->(b) "
     "GROUP BY a.name", None,
     [{"a.name": "Ada", "n": 2, "w": 3.5}, {"a.name": "Bob", "n": 1, "w": 3},
      {"a.name": "Cy", "n": 2, "w": 0}, {"a.name": "Eve", "n": 1, "w": 0}]),
    ("SELECT r.since, COUNT(*) FROM MATCH (a:users)-[r:knows]->(b) GROUP BY r.since", None,
     [{"r.since": "2019", "count": 1}, {"r.since": "2021", "count": 1},
      {"r.since": "2020", "count": 1}, {"r.since": "2022", "count": 1},
      {"r.since": None, "count": 2}]),
    ("SELECT b.year, COUNT(*) FROM MATCH (a:users)-[:wrote]->(b) GROUP BY b.year", None,
     [{"b.year": 2020, "count": 2}, {"b.year": None, "count": 1}]),
    # --- aggregates over no paths
    ("SELECT COUNT(*) AS n, SUM(b.age) AS s, AVG(b.age) AS a, MIN(b.age) AS lo, "
     "MAX(b.age) AS hi, COUNT(DISTINCT b.name) AS d, b.name "
     "FROM MATCH (a:users)-[:knows]->(b) WHERE a._key = 'nobody'", None,
     [{"n": 0, "s": 0, "a": None, "lo": None, "hi": None, "d": 0, "b.name": None}]),
    (f"SELECT COUNT(*) {KNOWS} WHERE b.age > 100", None, [{"count": 0}]),
    (f"SELECT b.age, COUNT(*) {KNOWS} WHERE b.age > 100 GROUP BY b.age", None, []),
    # --- ORDER BY a returned column, a hidden v.f, LIMIT
    (f"SELECT b.name AS n {KNOWS} ORDER BY n", None,
     [{"n": x} for x in ["Ada", "Bob", "Bob", "Cy", "Di", "Graphs"]]),
    (f"SELECT b.name AS n {KNOWS} ORDER BY n DESC LIMIT 2", None,
     [{"n": "Graphs"}, {"n": "Di"}]),
    (f"SELECT b.name {KNOWS} ORDER BY b.name DESC", None,
     names("Graphs", "Di", "Cy", "Bob", "Bob", "Ada")),
    (f"SELECT b.name {KNOWS} ORDER BY b.age", None,
     names("Graphs", "Di", "Bob", "Bob", "Ada", "Cy")),
    (f"SELECT b.name {KNOWS} ORDER BY b.age DESC", None,
     names("Cy", "Ada", "Bob", "Bob", "Graphs", "Di")),
    # a string sorts after every number
    (f"SELECT a.name {KNOWS_U} ORDER BY a.age DESC LIMIT 2", None,
     [{"a.name": "Eve"}, {"a.name": "Cy"}]),
    (f"SELECT a.name, COUNT(*) AS n {KNOWS} GROUP BY a.name ORDER BY n DESC LIMIT 2", None,
     [{"a.name": "Ada", "n": 2}, {"a.name": "Cy", "n": 2}]),
    (f"SELECT b.name {KNOWS} LIMIT 0", None, []),
    (f"SELECT b.name {KNOWS} WHERE b.age > 0 LIMIT 0", None, []),
    (f"SELECT COUNT(*) {KNOWS} LIMIT 0", None, []),
    # LIMIT cuts finished rows: the condition drops the first paths
    (f"SELECT b.name {KNOWS} WHERE b.age > 30 LIMIT 1", None, names("Cy")),
    (f"SELECT b.name {R_KNOWS} WHERE r.weight > 2 LIMIT 1", None, names("Bob")),
    (f"SELECT COUNT(*) {KNOWS} LIMIT 1", None, [{"count": 6}]),
    (f"SELECT b.name {KNOWS} LIMIT 3", None, names("Bob", "Bob", "Cy")),
    # --- the reverse anchor (a _key on the one hop's destination)
    (f"SELECT a.name {KNOWS_U} WHERE b._key = 'u2'", None, names("Ada", "Ada", col="a.name")),
    # _key is the member, not the slug
    (f"SELECT a.name {KNOWS} WHERE b._key = 'users/u2'", None, []),
    (f"SELECT a.name {KNOWS} WHERE b._key = 'u2'", None, names("Ada", "Ada", col="a.name")),
    ("SELECT a.name FROM MATCH (a:users)-[:knows]->(b:docs) WHERE b._key = 'd1'", None,
     names("Cy", col="a.name")),
    (f"SELECT a.name {KNOWS_U} WHERE b._key = 'd1'", None, []),
    ("SELECT a.name FROM MATCH (a:users)-[:sees]->(b:users) WHERE b._key = 'u6'", None, []),
    ("SELECT r.since FROM MATCH (a:users)-[r]->(b:users) WHERE b._key = 'u2'", None,
     [{"r.since": "2019"}, {"r.since": "2021"}, {"r.since": None}]),
]


@pytest.mark.parametrize("sql,params,expected", CASES)
def test_match_select(db, sql, params, expected):
    got = run(db, sql, params)
    want = resolve(db, expected)
    if " ORDER BY " in sql:
        assert texts(got) == texts(want)
    else:
        assert sorted(texts(got)) == sorted(texts(want))
    assert all(h.slug == "" for h in db.query(sql, params))


def test_reverse_anchor_agrees_with_enumeration(db):
    for label, cond in [(":users", "b._key = 'u2'"), ("", "b._key = 'u2'")]:
        for ret in ["a.name", "r", "r.weight, a.age", "COUNT(*)"]:
            anchored = run(db, f"SELECT {ret} FROM MATCH (a:users)-[r]->(b{label}) WHERE {cond}")
            walked = run(db, f"SELECT {ret} FROM MATCH (a:users)-[r]->(b{label}) "
                             f"WHERE b.name = 'Bob' AND b._id = 'users/u2'")
            assert sorted(texts(anchored)) == sorted(texts(walked)) != []


def test_whole_node_spread_and_now(db):
    t0 = int(time.time())
    got = run(db, "SELECT a.*, b.name AS name, NOW() FROM MATCH (a:users)-[:likes]->(b)")
    t1 = int(time.time())
    want = json.loads(db.get("users/u1"))
    want["name"] = "Bob"  # a later item replaces a spread member
    now = got[0].pop("now")
    assert got == [want]
    assert t0 <= now_seconds(now) <= t1


def test_order_by_mixed_kinds(db):
    # absent/null < bool < number < string < array, NaN-free; descending reverses it
    sql = "SELECT b.rank, b.name FROM MATCH ()-[:knows]->(b) ORDER BY b.rank"
    got = run(db, sql)
    ranks = [r["b.rank"] for r in got]
    assert ranks == [None, None, True, 3, "b", "b", [1]]
    assert sorted(r["b.name"] for r in got[:2]) == ["Cy", "Di"]
    desc = run(db, sql + " DESC")
    assert [r["b.rank"] for r in desc] == [[1], "b", "b", 3, True, None, None]


def test_order_by_name_that_is_no_column(db):
    with pytest.raises(IOError) as e:
        db.query(f"SELECT b.name {KNOWS} ORDER BY age")
    assert "age" in str(e.value)
    # a v.* item may supply it
    got = run(db, f"SELECT b.* {KNOWS_U} WHERE a._key = 'u2' ORDER BY age")
    assert [r["name"] for r in got] == ["Cy"]


def test_explain_analyze_counts_rows(db):
    sql = f"SELECT a.name, b.name {KNOWS} WHERE b.age > 30"
    rows = [json.loads(h.payload) for h in db.explain(sql, analyze=True)]
    assert rows[-1]["step"] == "Actual Results"
    assert rows[-1]["rows"] == 2
    assert rows[0]["step"] == "MATCH Aggregate"


# ---------------------------------------------------------------------------
# The work budget.

def test_budget_refuses_and_the_next_query_answers():
    n = 20
    d = complete_graph(n)
    sql = "SELECT b.i FROM MATCH (a:g)-[:e*1..8]->(b)"
    for call in (lambda: d.query(sql), lambda: d.explain(sql, analyze=True)):
        with pytest.raises(IOError) as e:
            call()
        assert str(e.value).startswith("graph pattern too large: more than ")
        assert "narrow the start, the depth range or the edge type" in str(e.value)
    assert run(d, "SELECT COUNT(*) FROM MATCH (a:g)-[:e]->(b) WHERE a._key = 'n0'") == [
        {"count": n - 1}]
    d.close()


# ---------------------------------------------------------------------------
# Oracle: random graphs, brute-force walks and networkx.

class Graph:
    def __init__(self, seed):
        rng = random.Random(seed)
        self.rng = rng
        self.nodes = {}  # slug -> (collection, payload)
        for i in range(rng.randint(12, 24)):
            coll = rng.choice(["c0", "c1"])
            p = {"_collection": coll}
            r = rng.random()
            if r < 0.7:
                p["v"] = rng.randint(0, 5)
            elif r < 0.8:
                p["v"] = None
            elif r < 0.9:
                p["v"] = rng.choice(["x", "y"])
            self.nodes[f"{coll}/n{i}"] = (coll, p)
        slugs = list(self.nodes)
        self.fwd = {s: [] for s in slugs}
        self.rev = {s: [] for s in slugs}
        self.edges = []
        for _ in range(rng.randint(len(slugs), 2 * len(slugs))):
            f, t = rng.choice(slugs), rng.choice(slugs)
            ty = rng.choice(["t0", "t1"])
            meta = None
            r = rng.random()
            if r < 0.5:
                meta = {"x": rng.randint(0, 5)}
            elif r < 0.7:
                meta = {"x": rng.randint(0, 5), "s": rng.choice(["p", "q"])}
            e = (f, t, ty, meta)
            self.edges.append(e)
            self.fwd[f].append((t, e))
            self.rev[t].append((f, e))
            if rng.random() < 0.15:  # a parallel edge
                e2 = (f, t, ty, {"x": rng.randint(0, 5)})
                self.edges.append(e2)
                self.fwd[f].append((t, e2))
                self.rev[t].append((f, e2))

    def load(self):
        return load_graph(self.nodes, self.edges)

    def member(self, slug, label):
        return label is None or self.nodes[slug][0] == label

    def walks(self, start, hops):
        """Every walk: (node per hop, edge per single-step walk, LONG_WALK
        for a longer walk, None for a walk of depth 0), a hop's depth-0
        walks first."""
        walks = [([], [], start)]
        for h in hops:
            adj = self.rev if h["back"] else self.fwd
            nxt = []
            if h["min"] == 0:
                nxt += [(nodes + [cur], edges + [None], cur) for nodes, edges, cur in walks
                        if self.member(cur, h["label"])]
            for nodes, edges, cur in walks:
                if h["max"] == 1:
                    for other, e in adj[cur]:
                        if h["type"] in (None, e[2]) and self.member(other, h["label"]):
                            nxt.append((nodes + [other], edges + [e], other))
                    continue
                frontier = [cur]
                for depth in range(1, h["max"] + 1):
                    level = [o for n in frontier for o, e in adj[n] if h["type"] in (None, e[2])]
                    if depth >= h["min"]:
                        nxt += [(nodes + [o], edges + [LONG_WALK], o) for o in level
                                if self.member(o, h["label"])]
                    frontier = level
                    if not frontier:
                        break
            walks = nxt
        return walks


def random_pattern(rng, g):
    label = rng.choice(["c0", "c1"])
    start_key = None
    if rng.random() < 0.5:
        cands = [s for s, (c, _) in g.nodes.items() if c == label]
        if cands:
            start_key = rng.choice(cands).split("/")[1]
    hops = []
    for i in range(rng.randint(1, 3)):
        if rng.random() < 0.6:
            lo = hi = 1
        else:
            lo = rng.randint(0, 2)
            hi = rng.randint(lo, 3)
        hops.append({"type": rng.choice([None, "t0", "t1"]), "min": lo, "max": hi,
                     "back": rng.random() < 0.3, "label": rng.choice([None, None, "c0", "c1"]),
                     "var": f"b{i}", "edge": f"r{i}" if hi == 1 else None})
    conds = []
    for _ in range(rng.randint(0, 2)):
        op = rng.choice(list(OPS))
        lit = rng.choice([rng.randint(0, 5), None, "x"]) if op in ("=", "!=") else rng.randint(0, 5)
        kind = rng.random()
        edge_hops = [h for h in hops if h["edge"]]
        if kind < 0.25:
            conds.append(("a", "v", op, lit))
        elif kind < 0.5 and edge_hops:
            conds.append((rng.choice(edge_hops)["edge"], rng.choice(["x", "s"]), op, lit))
        else:
            conds.append((rng.choice(hops)["var"], "v", op, lit))
    return label, start_key, hops, conds


def sql_of(label, start_key, hops, conds):
    parts = [f"(a:{label})"]
    for h in hops:
        inner = (h["edge"] or "") + (":" + h["type"] if h["type"] else "")
        if h["max"] != 1 or h["min"] != 1:
            inner += f"*{h['min']}..{h['max']}"
        dest = h["var"] + (":" + h["label"] if h["label"] else "")
        parts.append((f"<-[{inner}]-" if h["back"] else f"-[{inner}]->") + f"({dest})")
    where = []
    if start_key is not None:
        where.append(f"a._key = '{start_key}'")
    for var, field, op, lit in conds:
        where.append(f"{var}.{field} {op} {json.dumps(lit) if isinstance(lit, str) else lit}"
                     .replace('"', "'").replace("None", "NULL"))
    cols = ["a._id"] + [f"{h['var']}._id" for h in hops]
    cols += [f"{h['edge']}.{f}" for h in hops if h["edge"] for f in ("x", "s")]
    sql = f"SELECT {', '.join(cols)} FROM MATCH {''.join(parts)}"
    if where:
        sql += " WHERE " + " AND ".join(where)
    return sql


def edge_attrs(e):
    """What an edge variable of a single-step hop binds (null at depth 0)."""
    return edge_binding(e)


def oracle_rows(g, label, start_key, hops, conds):
    starts = [s for s, (c, _) in g.nodes.items() if c == label]
    if start_key is not None:
        starts = [s for s in starts if s == f"{label}/{start_key}"]
    out = []
    for s in starts:
        for nodes, edges, _ in g.walks(s, hops):
            bound = {"a": g.nodes[s][1]}
            for h, n, e in zip(hops, nodes, edges):
                bound[h["var"]] = g.nodes[n][1]
                if h["edge"]:
                    bound[h["edge"]] = edge_attrs(e)
            ok = True
            for var, field, op, lit in conds:
                ok = ok and cmp_apply(op, member_of(bound[var], field), lit)
            if not ok:
                continue
            row = {"a._id": s}
            for h, n, e in zip(hops, nodes, edges):
                row[f"{h['var']}._id"] = n
                if h["edge"]:
                    a = edge_attrs(e)
                    for f in ("x", "s"):
                        x = member_of(a, f)
                        row[f"{h['edge']}.{f}"] = None if x is MISSING else x
            out.append(row)
    return out


@pytest.mark.parametrize("seed", range(12))
def test_random_patterns_match_brute_force(seed):
    g = Graph(seed)
    d = g.load()
    rng = random.Random(1000 + seed)
    for _ in range(40):
        label, start_key, hops, conds = random_pattern(rng, g)
        sql = sql_of(label, start_key, hops, conds)
        want = oracle_rows(g, label, start_key, hops, conds)
        got = run(d, sql)
        assert sorted(texts(got)) == sorted(texts(want)), sql
        # LIMIT gives the first rows of the same order, conditions or not.
        k = rng.randint(0, 4)
        assert run(d, f"{sql} LIMIT {k}") == got[:k], sql
        count = run(d, sql.replace(sql[len("SELECT "):sql.index(" FROM ")], "COUNT(*)", 1))
        assert count == [{"count": len(want)}], sql
    d.close()


@pytest.mark.parametrize("seed", range(6))
def test_reachability_equals_networkx(seed):
    g = Graph(100 + seed)
    d = g.load()
    G = nx.DiGraph()
    G.add_nodes_from(g.nodes)
    G.add_edges_from((f, t) for f, t, _, _ in g.edges)
    for s in list(g.nodes)[:8]:
        coll, key = s.split("/")
        for k in (1, 2, 3):
            near = nx.single_source_shortest_path_length(G, s, cutoff=k - 1)
            want = {t for n in near for t in G.successors(n)}
            got = run(d, f"SELECT b._id FROM MATCH (a:{coll})-[*1..{k}]->(b) "
                         f"WHERE a._key = '{key}'")
            assert {r["b._id"] for r in got} == want, (s, k)
        # From depth 0: the start and every node within k edges of it.
        for k in (0, 1, 2, 3):
            want = set(nx.single_source_shortest_path_length(G, s, cutoff=k))
            got = run(d, f"SELECT b._id FROM MATCH (a:{coll})-[*0..{k}]->(b) "
                         f"WHERE a._key = '{key}'")
            assert {r["b._id"] for r in got} == want, (s, k)
    d.close()


def check_random_patterns(g, d, rng, n):
    for _ in range(n):
        label, start_key, hops, conds = random_pattern(rng, g)
        sql = sql_of(label, start_key, hops, conds)
        want = oracle_rows(g, label, start_key, hops, conds)
        assert sorted(texts(run(d, sql))) == sorted(texts(want)), sql


def rewrite_v(g, d, rng, n, kinds, drop):
    # v of n random graph nodes dropped (with chance `drop`) or set to one of
    # `kinds`, in the database and in g.
    for s in rng.sample(list(g.nodes), n):
        coll, p = g.nodes[s]
        p = dict(p)
        if rng.random() < drop:
            p.pop("v", None)
        else:
            p["v"] = rng.choice(kinds)
        g.nodes[s] = (coll, p)
        d.put(s, json.dumps(p))


@pytest.mark.parametrize("seed", range(6))
def test_random_patterns_through_field_columns(seed, tmp_path):
    # Walks that test v often enough read it from a column by dense number;
    # the answers stay the brute force's after rewrites of v (of every kind
    # of value), removals and puts back of nodes without edges, reopen and
    # COMPACT.
    g = Graph(seed)
    d = tolvane.DB(str(tmp_path / "db"))
    for s, (_, p) in g.nodes.items():
        d.put(s, json.dumps(p))
    for f, t, ty, meta in g.edges:
        if meta is None:
            d.link(f, t, ty)
        else:
            d.link_meta(f, t, ty, json.dumps(meta))
    rng = random.Random(2000 + seed)
    warm = "SELECT COUNT(*) FROM MATCH (a)-[]->(b) WHERE b.v >= 0"
    kinds = [0, 1, 5, 1.0, -0.0, 2.5, 9007199254740993, 1e3, "x", "y\"\\", None, [1], {"k": 2}]
    spare = [f"c9/free{i}" for i in range(4)]
    for step in range(4):
        for _ in range(60):
            run(d, warm)
        check_random_patterns(g, d, rng, 25)
        rewrite_v(g, d, rng, 5, kinds, 0.2)
        # Edgeless nodes come and go: dense numbers are released and reused.
        for s in spare:
            if rng.random() < 0.5:
                d.remove(s)
            else:
                d.put(s, json.dumps({"_collection": "c9", "v": rng.randint(0, 5)}))
        check_random_patterns(g, d, rng, 25)
        if step == 1:
            d.close()
            d = tolvane.DB(str(tmp_path / "db"))
        elif step == 2:
            d.execute("COMPACT")
    d.close()


@pytest.mark.parametrize("seed", range(4))
def test_columns_built_by_a_first_small_walk_follow_later_writes(seed):
    # Many nodes outside the graph, so that the first walk (one start, a few
    # nodes read) reads a tiny part of the database when it builds the
    # columns of v and _key; then every kind of write to v, on graph nodes and
    # on the rest, and removals and puts back, each followed by single walks
    # compared with the brute force.
    g = Graph(50 + seed)
    d = g.load()
    rng = random.Random(3000 + seed)
    for i in range(3000):
        d.put(f"c9/f{i}", json.dumps({"_collection": "c9", "v": i % 7}))
    start = next(s for s, (c, _) in g.nodes.items() if c == "c0")
    first = (f"SELECT b._id, b._key FROM MATCH (a:c0)-[]->(b) "
             f"WHERE a._key = '{start.split('/')[1]}' AND b.v >= 1")
    want = sorted(n for n, _ in g.fwd[start]
                  if cmp_apply(">=", g.nodes[n][1].get("v", MISSING), 1))
    assert sorted(r["b._id"] for r in run(d, first)) == want
    kinds = [0, 3, 5.0, -0.0, 9007199254740993, "x", None, [2], {"k": 1}]
    for _ in range(6):
        rewrite_v(g, d, rng, 4, kinds, 0.25)
        for i in rng.sample(range(3000), 20):
            if rng.random() < 0.5:
                d.remove(f"c9/f{i}")
            else:
                d.put(f"c9/f{i}", json.dumps({"_collection": "c9", "v": rng.choice(kinds)}))
        check_random_patterns(g, d, rng, 15)
    d.close()


def test_node_conditions_on_numbers_of_every_form():
    # Conditions on a hop's node compare integers with integral literals in
    # line and every other pair by value: each operator and literal form
    # against the brute force, over integers near the 64-bit bounds, floats,
    # -0.0 and values of other kinds.
    d = tolvane.DB()
    d.put("c0/s", json.dumps({"_collection": "c0"}))
    vals = [0, 1, 2, -1, 2**63 - 1, 2**63, 2**64 - 1, -2**63, 1.5, 2.0, -0.0,
            9007199254740993, "x", None, MISSING]
    for i, v in enumerate(vals):
        p = {"_collection": "c1"} if v is MISSING else {"_collection": "c1", "v": v}
        d.put(f"c1/n{i}", json.dumps(p))
        d.link("c0/s", f"c1/n{i}", "t")
    lits = {"2": 2, "2.0": 2.0, "-0.0": -0.0, "-1": -1, "1.5": 1.5,
            "9223372036854775807": 2**63 - 1, "9223372036854775808.0": 2.0**63,
            "-9223372036854775808": -2**63, "1e300": 1e300, "18446744073709551615": 2**64 - 1}
    for op in OPS:
        for text, lit in lits.items():
            sql = (f"SELECT b._key FROM MATCH (a:c0)-[]->(b:c1) "
                   f"WHERE a._key = 's' AND b.v {op} {text}")
            want = sorted(f"n{i}" for i, v in enumerate(vals) if cmp_apply(op, v, lit))
            assert sorted(r["b._key"] for r in run(d, sql)) == want, sql
    d.close()


def test_hits_of_a_walk_outlive_their_list_and_database():
    """The rows of a walk, each a Hit of its own: a hit kept alone still
    reads its row, as often as asked, after its list, the others and the
    database are gone; the rows are networkx's distinct destinations."""
    import gc
    rnd = random.Random(5)
    g = nx.DiGraph()
    db = tolvane.DB()
    for i in range(60):
        db.put(f"p/n{i}", json.dumps({"_collection": "p", "_key": f"n{i}", "s": "é\"" * (i % 4)}))
        g.add_node(f"n{i}")
    for _ in range(300):
        u, v = rnd.randrange(60), rnd.randrange(60)
        if u != v and not g.has_edge(f"n{u}", f"n{v}"):
            db.link(f"p/n{u}", f"p/n{v}", "e")
            g.add_edge(f"n{u}", f"n{v}")
    sql = "SELECT DISTINCT c._key FROM MATCH (a:p)-[:e]->(b:p)-[:e]->(c:p) WHERE a._key = $1"
    for start in ("n0", "n7", "n31"):
        hits = db.query(sql, [start])
        want = {c for b in g.succ[start] for c in g.succ[b]}
        assert sorted(json.loads(h.payload)["c._key"] for h in hits) == sorted(want)
    hits = db.query(sql, ["n7"])
    kept = [(h, h.payload) for h in hits[::7]]
    del hits, db
    gc.collect()
    for h, payload in kept:
        assert h.payload == payload and h.payload == h.payload
        assert h.slug == ""
        assert repr(h) == f'Hit(slug="", payload={payload})'
    db2 = tolvane.DB()
    db2.put("p/x", json.dumps({"_collection": "p", "s": "é\"\\"}))
    db2.link("p/x", "p/x", "e")
    (h,) = db2.query("SELECT b.s FROM MATCH (a:p)-[:e]->(b:p)")
    assert json.loads(h.payload) == {"b.s": "é\"\\"}
