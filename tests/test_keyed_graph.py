"""Graph statements that name a labelled node by `_key` find the members of
the table whose stored `_key` it is, whatever their slugs: MATCH starts (in
WHERE, in the start's map, without hops), the aggregate short-cuts that seed
from a start or a one-hop destination named by key, WITH stages, sources of
a multi-source FROM, MATCH SHORTEST endpoints and the target of MATCH ...
INSERT. A renamed table (its rows keep the slugs "people/...") and a
document that gives its own `_key` answer every query as a table created
under the new name, compared without slugs and `_id`."""
import json

import pytest

import tolvane

ROWS = [("a", "Ada", 1), ("b", "Bob", 2), ("c", "Cy", 3), ("d", "Di", 2), ("e", "Eve", 5)]
# (from, to, type); "q" is the document that gives its own _key.
EDGES = [("a", "b", "knows"), ("a", "c", "knows"), ("b", "c", "knows"), ("c", "d", "knows"),
         ("d", "a", "knows"), ("q", "a", "knows"), ("c", "q", "knows"), ("b", "q", "knows"),
         ("a", "d", "likes"), ("e", "q", "likes"), ("q", "e", "knows")]

QUERIES = [
    # starts
    "SELECT b.name FROM MATCH (a:persons)-[:knows]->(b) WHERE a._key = 'a'",
    "SELECT b.name, b.n FROM MATCH (a:persons {_key: 'q'})-[:knows]->(b)",
    "SELECT c.name FROM MATCH (a:persons)-[:knows]->(b)-[:knows]->(c) WHERE a._key = 'q'",
    "SELECT b.name FROM MATCH (a:persons)-[:knows]->(b) WHERE a._key = 'zz'",
    "SELECT a.name, a.n FROM MATCH (a:persons) WHERE a._key = 'q'",
    "SELECT a FROM MATCH (a:persons) WHERE a._key = 'c'",
    "SELECT b FROM MATCH (a:persons)-[:knows]->(b:persons) WHERE a._key = 'c' ORDER BY b.name",
    # aggregate short-cuts seeded from the start
    "SELECT COUNT(*) AS c FROM MATCH (a:persons)-[:knows]->(b) WHERE a._key = 'c'",
    "SELECT COUNT(*) AS c FROM MATCH (a:persons)-[:knows*1..3]->(b) WHERE a._key = 'q'",
    "SELECT SUM(b.n) AS s, COUNT(*) AS c FROM MATCH (a:persons)-[:knows]->(b) WHERE a._key = 'b'",
    "SELECT b.n, COUNT(*) AS c FROM MATCH (a:persons)-[:knows]->(b) WHERE a._key = 'c' "
    "GROUP BY b.n",
    "SELECT a.name, COUNT(*) AS c FROM MATCH (a:persons)-[:knows]->(b) WHERE a._key = 'q' "
    "GROUP BY a.name",
    # a one-hop destination named by key
    "SELECT a.name FROM MATCH (a:persons)-[:knows]->(b:persons) WHERE b._key = 'q'",
    "SELECT a.name, b.n FROM MATCH (a:persons)-[]->(b:persons) WHERE b._key = 'a'",
    "SELECT COUNT(*) AS c FROM MATCH (a:persons)-[:knows]->(b:persons) WHERE b._key = 'c'",
    "SELECT b.name, COUNT(*) AS c FROM MATCH (a:persons)-[:knows]->(b:persons) "
    "WHERE b._key = 'q' GROUP BY b.name",
    # WITH stages: a carried start fixed by key, a stage's own start
    "SELECT c.name FROM MATCH (a:persons)-[:knows]->(b) WITH b "
    "MATCH (b:persons WHERE _key = 'q')-[:knows]->(c)",
    "SELECT n, y.name FROM MATCH (a:persons) WHERE a._key = 'a' WITH a.name AS n "
    "MATCH (x:persons WHERE _key = 'q')-[:knows]->(y)",
    "SELECT n, y.name FROM MATCH (a:persons) WHERE a._key = 'e' WITH a.n AS n "
    "MATCH (x:persons)-[:knows]->(y) WHERE x._key = 'q'",
    # multi-source FROM
    "SELECT u.name AS u, d.name AS d FROM persons AS u, MATCH (c:persons)-[:knows]->(d) "
    "WHERE c._key = 'q'",
    "SELECT u.name AS u, p.length AS l FROM persons AS u, MATCH SHORTEST "
    "(s:persons)-[p]->(t:persons) WHERE s._key = 'd' AND t._key = 'q'",
    # shortest paths
    "SELECT a.name AS s, b.name AS e, p.length AS l FROM MATCH SHORTEST "
    "(a:persons)-[p]->(b:persons) WHERE a._key = 'q' AND b._key = 'd'",
    "SELECT a.name AS s, b.name AS e, p.length AS l FROM MATCH SHORTEST "
    "(a:persons)-[p:knows]->(b:persons) WHERE a._key = 'a' AND b._key = 'q'",
    "SELECT p.length AS l FROM MATCH SHORTEST (a:persons)-[p]->(b:persons) "
    "WHERE a._key = 'a' AND b._key = 'q' AND NONE(x IN NODES(p) WHERE x.name = 'Bob') "
    "AND SINGLE(x IN NODES(p) WHERE x.name = 'Cy')",
    "SELECT b.name AS e FROM MATCH SHORTEST (a:persons)-[p]->(b:persons) "
    "WHERE a._key = 'zz' AND b._key = 'b'",
]


def strip(v):
    """v without `_id` and the write times, at any depth."""
    if isinstance(v, dict):
        return {k: strip(x) for k, x in v.items()
                if k not in ("_id", "_created_unix", "_updated_unix")}
    if isinstance(v, list):
        return [strip(x) for x in v]
    return v


def answer(db, sql):
    return [strip(json.loads(h.payload)) for h in db.query(sql)]


def fill(db, table, slug_of):
    """The model under `table`: its rows by INSERT, "q" by put under
    slug_of("q"), the edges between the slugs."""
    db.execute(f"CREATE TABLE {table} (name TEXT, n INTEGER)")
    for key, name, n in ROWS:
        db.execute(f"INSERT INTO {table} (_key, name, n) VALUES ($1, $2, $3)", [key, name, n])
    db.put(slug_of("q"), json.dumps({"_collection": table, "_key": "q", "name": "Quin", "n": 4}))
    for a, b, t in EDGES:
        db.link(slug_of(a), slug_of(b), t)


@pytest.mark.parametrize("between", ["nothing", "reopen", "compact"])
def test_renamed_table_answers_graph_queries_as_a_table_made_under_its_name(make_db, between):
    if between != "nothing" and not make_db.directory:
        pytest.skip("reopen and COMPACT of a directory database")
    db = make_db()
    fill(db, "people", lambda k: "misc/q" if k == "q" else f"people/{k}")
    db.execute("ALTER TABLE people RENAME TO persons")
    ref = tolvane.DB()
    fill(ref, "persons", lambda k: f"persons/{k}")
    if between == "compact":
        db.execute("COMPACT")
    if between != "nothing":
        db = make_db()
    for sql in QUERIES:
        got, want = answer(db, sql), answer(ref, sql)
        if " ORDER BY " not in sql:
            # A compacted image may list a node's edges in another order.
            got, want = sorted(got, key=json.dumps), sorted(want, key=json.dumps)
        assert got == want, sql
    # The model is no model of empty answers.
    assert sum(bool(answer(ref, sql)) for sql in QUERIES) == len(QUERIES) - 2
    ref.close()


def test_several_rows_of_one_key(make_db):
    """A key that two rows of the table hold (one under another slug): a
    start gives both, in member order, as a scan does; a shortest path is
    the shortest over both."""
    db = make_db()
    db.execute("CREATE TABLE t (n INTEGER)")
    db.execute("INSERT INTO t (_key, n) VALUES ('a', 1), ('k', 2), ('x', 3)")
    db.put("other/k", json.dumps({"_collection": "t", "_key": "k", "n": 4}))
    for a, b in (("t/a", "t/x"), ("t/x", "t/k"), ("t/a", "other/k"), ("t/k", "t/a")):
        db.link(a, b, "e")
    def check(d):
        scan = answer(d, "SELECT a.n FROM MATCH (a:t) WHERE a.n > 0 AND a._id != 'zz'")
        keyed = answer(d, "SELECT a.n FROM MATCH (a:t) WHERE a._key = 'k'")
        assert keyed == [r for r in scan if r["a.n"] in (2, 4)] == [{"a.n": 2}, {"a.n": 4}]
        assert answer(d, "SELECT b.n FROM MATCH (a:t)-[:e]->(b) WHERE a._key = 'k'") == \
            [{"b.n": 1}]
        assert answer(d, "SELECT a.n FROM MATCH (a:t)-[:e]->(b:t) WHERE b._key = 'k'") == \
            [{"a.n": 3}, {"a.n": 1}]
        got = answer(d, "SELECT b.n AS n, p.length AS l FROM MATCH SHORTEST (a:t)-[p]->(b:t) "
                        "WHERE a._key = 'a' AND b._key = 'k'")
        assert got == [{"n": 4, "l": 1}]

    check(db)
    if make_db.directory:
        check(make_db())


def test_match_insert_links_the_row_of_the_target_key(make_db):
    """The target (t:L {_key: 'k'}) of MATCH ... INSERT is the row of L whose
    stored `_key` is k, whatever its slug, as in a table made under L; a key
    no row holds names the slug "L/k", as before."""
    def build(db, table, slug_of):
        fill(db, table, slug_of)
        if table == "people":
            db.execute("ALTER TABLE people RENAME TO persons")
        for key in ("a", "q", "zz"):
            n = db.execute("MATCH (s:persons) WHERE s.n >= 3 "
                           f"INSERT (s)-[:fan]->(t:persons {{_key: '{key}'}})")
            assert n == 3
        return db

    got = build(make_db(), "people", lambda k: "misc/q" if k == "q" else f"people/{k}")
    ref = build(tolvane.DB(), "persons", lambda k: f"persons/{k}")
    sql = "SELECT s.name AS s, t.name AS t FROM MATCH (s:persons)-[:fan]->(t:persons)"

    def check(d):
        assert sorted(answer(d, sql), key=json.dumps) == sorted(answer(ref, sql), key=json.dumps)
        assert len(answer(d, sql)) == 6
        # The other three lead to "persons/zz", which holds no row.
        assert d.edge_count() == ref.edge_count() == len(EDGES) + 9

    check(got)
    if make_db.directory:
        check(make_db())
    ref.close()


def test_returned_keys_are_the_stored_keys(make_db):
    """`_key` returned for walked nodes is each node's stored `_key` (null
    when missing), whatever its slug says: canonical rows, a row whose
    document gives another key, one without a key or with a number, a node
    of no collection, a renamed table's rows; after rewrites that change a
    node's key and after reopen and COMPACT (checked against the records)."""
    db = make_db()
    db.execute("CREATE TABLE people (n INTEGER)")
    db.execute("INSERT INTO people (_key, n) VALUES ('a', 1), ('b', 2), ('c', 3)")
    docs = {
        "people/d": {"_collection": "people", "_key": "zz", "n": 4},
        "people/f": {"_collection": "people", "_key": 7, "n": 6},
        "misc/g": {"_collection": "people", "_key": "g", "n": 7},
        "loose/h": {"_key": "h", "n": 8},
    }
    for slug, doc in docs.items():
        db.put(slug, json.dumps(doc))
    slugs = ["people/a", "people/b", "people/c", *docs]
    edges = [(x, y) for i, x in enumerate(slugs) for y in slugs[i + 1:]]
    for x, y in edges:
        db.link(x, y, "e")

    def stored_key(d, slug):
        return json.loads(d.get(slug)).get("_key")

    def check(d, table):
        one = f"SELECT b._key FROM MATCH (a:{table})-[:e]->(b) WHERE a._key = $1"
        two = (f"SELECT a._key AS k, c._key AS ck, c.n AS n FROM MATCH "
               f"(a:{table})-[:e]->(b)-[:e]->(c) WHERE a._key = $1")
        for key in ("a", "b", "zz"):
            # Every node but "loose/h" is a member of the table.
            starts = [s for s in slugs if s != "loose/h" and stored_key(d, s) == key]
            want1 = sorted(json.dumps(stored_key(d, y)) for s in starts for x, y in edges if x == s)
            got1 = sorted(json.dumps(r["b._key"]) for r in answer(d, one.replace("$1", f"'{key}'")))
            for _ in range(3):  # kept statements answer as the first parse
                assert sorted(json.dumps(json.loads(h.payload)["b._key"])
                              for h in d.query(one, [key])) == want1 == got1, key
            want2 = sorted((key, json.dumps(stored_key(d, z)), json.loads(d.get(z))["n"])
                           for s in starts for x, y in edges if x == s
                           for y2, z in edges if y2 == y)
            got2 = sorted((r["k"], json.dumps(r["ck"]), r["n"]) for r in
                          (json.loads(h.payload) for h in d.query(two, [key])))
            assert got2 == want2, key
        assert 7 in [stored_key(d, s) for s in slugs]

    check(db, "people")
    # Rewrites that change which keys exist: a canonical row takes another
    # key, the document that gave its own key takes its canonical one.
    db.put("people/b", json.dumps({"_collection": "people", "_key": "zz", "n": 2}))
    db.put("people/d", json.dumps({"_collection": "people", "_key": "d", "n": 4}))
    check(db, "people")
    db.execute("ALTER TABLE people RENAME TO persons")
    check(db, "persons")
    if make_db.directory:
        db.execute("COMPACT")
        check(make_db(), "persons")
