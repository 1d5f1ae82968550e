"""UPDATE on the path that rewrites whole documents (vector values, Geo
columns, reserved members), DELETE and the edge statements through
DB.execute, in memory and in a directory database: counts, stored
documents, vectors, member lists, node and edge counts, exact error texts,
and a reopen that shows exactly what was acknowledged. A refused statement
changes and logs nothing, whichever of its rows or edges is refused."""
import json
import os

import pytest

import tolvane
from test_execute import run_expect


SEED = {
    "people/1": {"_collection": "people", "name": "ann", "age": 30},
    "people/2": {"_collection": "people", "name": "bob", "age": 40},
    "people/3": {"_collection": "people", "name": "cy", "age": 50},
    "places/1": {"_collection": "places", "name": "mitte"},
    "pets/1": {"_collection": "pets", "name": "rex", "age": 3},
    "pets/2": {"_collection": "pets", "name": "tom", "age": "old"},
}
# One probe per vector field the cases may store (any probe finds every
# holder of the field).
PROBES = {"emb": [1.0, 0.0, 0.0], "loc": [13.5, 52.25], "v2": [1.0, 2.0]}


def seed(db):
    db.execute("CREATE TABLE people (name TEXT, age INTEGER)")
    db.execute("CREATE TABLE places (loc GEO, name TEXT)")
    for slug, doc in SEED.items():
        db.put(slug, json.dumps(doc))


def expected_state(changes, extra):
    """The state after a case: the seed documents (with the reserved members
    a put adds) merged with `changes` (None: removed), the member lists they
    imply, and the counts and vector holders of `extra`."""
    docs = {}
    for slug, doc in SEED.items():
        change = changes.get(slug, {})
        if change is None:
            docs[slug] = None
            continue
        d = dict(doc, _id=slug, _key=slug.split("/", 1)[1])
        d.update(change)
        docs[slug] = d
    members = {}
    for slug, d in docs.items():
        if d is not None:
            members.setdefault(d["_collection"], []).append(slug)
    vectors = {f: [] for f in PROBES}
    vectors.update(extra.get("vectors", {}))
    return {
        "docs": docs,
        "members": {c: sorted(s) for c, s in members.items()},
        "vectors": {f: sorted(s) for f, s in vectors.items()},
        "node_count": sum(d is not None for d in docs.values()),
        "edge_count": extra.get("edges", 0),
    }


def state(db, want):
    """The same view of the database. The write stamps are left out, and so
    is `_created_unix` unless the expected document names it."""
    docs = {}
    for slug, expected in want["docs"].items():
        text = db.get(slug)
        if text is None:
            docs[slug] = None
            continue
        d = json.loads(text)
        d.pop("_updated_unix")
        if expected is None or "_created_unix" not in expected:
            d.pop("_created_unix")
        docs[slug] = d
    members = {}
    for c in ["people", "places", "pets", "zoo"]:
        found = sorted(h.slug for h in db.query("SELECT * FROM %s" % c))
        if found:
            members[c] = found
    vectors = {
        f: sorted(h.slug for h in db.query(
            "SELECT * FROM ALL WHERE VECTOR_NEAR(%s, $1, 100)" % f, [probe]))
        for f, probe in PROBES.items()
    }
    return {"docs": docs, "members": members, "vectors": vectors,
            "node_count": db.node_count(), "edge_count": db.edge_count()}


LONG_TYPE = "t" * 70000
POINT = {"type": "Point", "coordinates": [13.5, 52.25]}
AGE_OLD = "invalid value: field 'age': expected Integer, got \"old\""

# Refusals, each changing nothing: (statement, params, exact error text).
# They run after "UPDATE people SET emb = [1, 2, 3]", which fixes the
# dimension of emb.
REFUSALS = [
    ("UPDATE people SET age = $1", ["old"], AGE_OLD),
    # pets/1 fits the table it moves to; pets/2 does not: neither moves.
    ("UPDATE pets SET _collection = 'people', name = $1", ["x"], AGE_OLD),
    # ... nor is the vector of pets/1 stored.
    ("UPDATE pets SET emb = [0, 1, 0], _collection = 'people'", None, AGE_OLD),
    ("UPDATE places SET loc = $1", ["here"],
     "invalid value: field 'loc': expected Geo, got \"here\""),
    # A number pair is no geometry, written or as GeoJSON-looking text.
    ("UPDATE places SET loc = [13.5, 52.25]", None,
     "invalid value: field 'loc': expected Geo, got [13.5,52.25]"),
    ("UPDATE places SET loc = $1", ["[13.5, 52.25]"],
     "invalid value: field 'loc': expected Geo, got [13.5,52.25]"),
    ("UPDATE pets SET emb = [1, 2]", None,
     "invalid value: vector for field 'emb' has 2 values but the field's dimension is 3"),
    # The first vector a statement stores fixes the dimension of a new field.
    ("UPDATE pets SET v2 = [1, 2], v2 = [1, 2, 3]", None,
     "invalid value: vector for field 'v2' has 3 values but the field's dimension is 2"),
    ("UPDATE pets SET _collection = $1", ["z" * 70000],
     "invalid value: collection name too long: 70000 bytes (limit 65535 bytes)"),
    # The second of three edges is refused: none is stored.
    ("INSERT ('people/1')-[:knows]->('people/2'), ('people/1')-[:'%s']->($1), "
     "('people/1')-[:knows]->('people/3')" % LONG_TYPE, ["pets/1"],
     "invalid value: edge type name too long: 70000 bytes (limit 65535 bytes)"),
]

# name: (statements with their counts or error texts, document changes
# (None: removed), extra expectations: edge count, vector holders).
CASES = {
    "a vector value is stored as a vector, not as a member": (
        [("UPDATE people SET emb = $1 WHERE age >= $2", [[0.5, 0.25, 1.0], 40], 2),
         ("UPDATE people SET emb = [0, 0, 1] WHERE age > 100", None, 0)],
        {}, {"vectors": {"emb": ["people/2", "people/3"]}}),
    "a Geo column reads GeoJSON text; other tables store an array as a vector": (
        [("UPDATE places SET loc = $1", [json.dumps(POINT)], 1),
         ("UPDATE pets SET loc = $1, seen = $2", [[13.5, 52.25], True], 2)],
        {"places/1": {"loc": POINT}, "pets/1": {"seen": True}, "pets/2": {"seen": True}},
        {"vectors": {"loc": ["pets/1", "pets/2"]}}),
    "a name declared Geo elsewhere is a plain member where it is not declared": (
        [("UPDATE people SET loc = $1, age = $2 WHERE name = 'bob'", ["here", 41], 1)],
        {"people/2": {"loc": "here", "age": 41}}, {}),
    "refusals change nothing": (
        [("UPDATE people SET emb = [1, 2, 3]", None, 3)] + [(s, p, t) for s, p, t in REFUSALS],
        {}, {"vectors": {"emb": ["people/1", "people/2", "people/3"]}}),
    "reserved members are written as a put writes them": (
        [("UPDATE pets SET _collection = 'zoo' WHERE name = $1", ["rex"], 1),
         ("UPDATE people SET _key = $1, _created_unix = 5 WHERE age = 30", ["k9"], 1),
         ("UPDATE people SET _id = 'someone', _updated_unix = 1 WHERE age = 40", None, 1),
         # A row moving into a table with columns must fit them.
         ("UPDATE zoo SET _collection = 'people', name = 'rex2'", None, 1)],
        {"pets/1": {"_collection": "people", "name": "rex2"},
         "people/1": {"_key": "k9", "_created_unix": 5},
         "people/2": {"_id": "someone"}}, {}),
    "delete removes the nodes with their edges and vectors": (
        [("INSERT ('people/1')-[:knows]->('people/2'), ('people/2')-[:knows]->('pets/1'), "
          "('pets/1')-[:likes]->('places/1')", None, 3),
         ("UPDATE people SET emb = [1, 0, 0]", None, 3),
         ("DELETE FROM people WHERE age > $1", [35], 2),
         ("DELETE FROM people WHERE age > 100", None, 0),
         ("DELETE FROM ALL WHERE name = $1", ["rex"], 1)],
        {"people/2": None, "people/3": None, "pets/1": None},
        {"vectors": {"emb": ["people/1"]}}),
    "edge statements count the edges they add and remove": (
        [("INSERT ('people/1')-[:knows]->('people/2'), "
          "('people/1')-[:likes {w: $1, note: $2}]->($3)", [0.5, "hi", "ghost/9"], 2),
         ("DELETE ('people/1')-[:knows]->('people/2'), ('people/1')-[:knows]->($1)",
          ["people/3"], 1),
         ("DELETE ('people/1')-[:knows]->('people/2')", None, 0)],
        {}, {"edges": 1}),
}


@pytest.mark.parametrize("case", list(CASES))
def test_statements(make_db, case):
    statements, changes, extra = CASES[case]
    db = make_db()
    seed(db)
    for sql, params, expected in statements:
        run_expect(db, sql, expected, params)
    want = expected_state(changes, extra)
    assert state(db, want) == want
    if make_db.directory:
        db = make_db()
        assert state(db, want) == want


def test_refused_statements_log_nothing(make_db):
    if not make_db.directory:
        pytest.skip("the log is a directory database's")
    db = make_db()
    seed(db)
    db.execute("UPDATE people SET emb = [1, 2, 3]")
    size = make_db.logged_bytes()
    db = make_db()
    # Metadata larger than a record of the directory's metadata file.
    big_meta = ("INSERT ('people/1')-[:knows]->('people/2'), "
                "('people/1')-[:knows {note: $1}]->('people/3'), ('pets/1')-[:knows]->('pets/2')")
    run_expect(db, big_meta,
               "invalid value: edge metadata too large: 70011 bytes of JSON (at most 65535)",
               ["x" * 70000])
    for sql, params, text in REFUSALS:
        run_expect(db, sql, text, params)
    assert make_db.logged_bytes() == size
    db = make_db()
    assert db.edge_count() == 0


def agreeing_docs():
    """Documents with a nested member of an assigned name, a string holding
    '"name":', a member to replace and one to add; fixed creation stamps."""
    return {
        "people/1": {"_collection": "people", "_created_unix": 1000, "name": "ann", "age": 30,
                     "meta": {"name": "inner", "score": 1}},
        "people/2": {"_collection": "people", "_created_unix": 1000, "name": "bob", "age": 40,
                     "bio": "my \"name\": is bob", "score": 2.5},
        "people/3": {"_collection": "people", "_created_unix": 1000, "age": 50, "tags": [1, 2]},
        "pets/1": {"_collection": "pets", "_created_unix": 1000, "name": "rex", "age": 45},
    }


@pytest.mark.parametrize("kind", ["memory", "directory"])
def test_fast_and_slow_paths_agree(tmp_path, kind):
    """The same UPDATE, once on the fast path and once forced onto the slow
    one by an unrelated table that declares an assigned column Geo."""
    results = []
    for force_slow in [False, True]:
        path = tmp_path / ("slow" if force_slow else "fast")
        db = tolvane.DB() if kind == "memory" else tolvane.DB(str(path))
        db.execute("CREATE TABLE people (name TEXT, age INTEGER)")
        if force_slow:
            db.execute("CREATE TABLE elsewhere (score GEO)")
        for slug, doc in agreeing_docs().items():
            db.put(slug, json.dumps(doc))
        count = db.execute("UPDATE people SET name = $1, score = $2, tags = $3 WHERE age >= $4",
                           ["x\"y", 7, [], 40])
        seen = [count]
        for reopen in [False, True] if kind == "directory" else [False]:
            if reopen:
                db.close()
                db = tolvane.DB(str(path))
            docs = {}
            for slug in agreeing_docs():
                d = json.loads(db.get(slug))
                d.pop("_updated_unix")
                docs[slug] = d
            seen.append(docs)
        db.close()
        results.append(seen)
    assert results[0][0] == 2
    assert results[0][1]["people/2"]["name"] == "x\"y"
    assert results[0][1]["people/1"]["meta"] == {"name": "inner", "score": 1}
    assert results[0] == results[1]
