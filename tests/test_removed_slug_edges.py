"""Removing a slug takes every edge from and to it, whether or not a document
is stored under it: `remove`, DELETE of rows and DROP TABLE alike. Random
runs of links, unlinks, puts and removals are checked against a model of
the edges: the edge count, and once every slug is stored, the edges a MATCH
walks. The same holds live, after a reopen (the log replayed) and after a
COMPACT, also when the edges were folded into an image before the removal."""
import json
import random

import pytest

import tolvane

USERS = ["users/%s" % k for k in "abcdefg"]
TEMP = ["temp/r1", "temp/r2", "temp/r3"]
TYPES = ["knows", "likes"]


class Model:
    """The edges as (from, to, type), parallel ones repeated, and the stored
    documents by slug (their n)."""

    def __init__(self):
        self.edges = []
        self.docs = {}

    def drop_slugs(self, slugs):
        for s in slugs:
            self.docs.pop(s, None)
        self.edges = [e for e in self.edges if e[0] not in slugs and e[1] not in slugs]


def random_op(rng):
    """One write as (description, apply to db, apply to model)."""
    kind = rng.choice(["link", "link", "link", "unlink", "put", "remove", "remove",
                       "delete_key", "delete_n"])
    if kind == "link":
        f, t = rng.choice(USERS + TEMP), rng.choice(USERS + TEMP)
        ty = rng.choice(TYPES)
        return (kind, f, t, ty), lambda db: db.link(f, t, ty), \
            lambda m: m.edges.append((f, t, ty))
    if kind == "unlink":
        f, t, ty = rng.choice(USERS), rng.choice(USERS + TEMP), rng.choice(TYPES)

        def model_unlink(m):
            m.edges = [e for e in m.edges if e != (f, t, ty)]
        return (kind, f, t, ty), lambda db: db.unlink(f, t, ty), model_unlink
    if kind == "put":
        s, n = rng.choice(USERS), rng.randrange(3)
        doc = {"_collection": "users", "n": n}

        def model_put(m):
            m.docs[s] = n
        return (kind, s, n), lambda db: db.put(s, json.dumps(doc)), model_put
    if kind == "remove":
        s = rng.choice(USERS + TEMP + ["users/never"])
        return (kind, s), lambda db: db.remove(s), lambda m: m.drop_slugs([s])
    if kind == "delete_key":
        s = rng.choice(USERS)
        k = s.split("/")[1]

        def model_delete_key(m):
            if s in m.docs:
                m.drop_slugs([s])
        return (kind, s), lambda db: db.execute("DELETE FROM users WHERE _key = $1", [k]), \
            model_delete_key
    n = rng.randrange(3)

    def model_delete_n(m):
        m.drop_slugs([s for s, v in m.docs.items() if v == n and s.startswith("users/")])
    return (kind, n), lambda db: db.execute("DELETE FROM users WHERE n = $1", [n]), \
        model_delete_n


def table_setup(db, m):
    """Table temp with two rows (temp/r3 stays a slug without a document)."""
    db.execute("CREATE TABLE temp (n INTEGER)")
    db.execute("INSERT INTO temp (_key, n) VALUES ('r1', 1), ('r2', 2)")
    m.docs["temp/r1"] = 1
    m.docs["temp/r2"] = 2


def walked_edges(db):
    """Every edge a MATCH walks, as a sorted list of (from, to, type)."""
    out = []
    for la in ["users", "temp"]:
        for lb in ["users", "temp"]:
            for ty in TYPES:
                for h in db.query("SELECT a._id AS f, b._id AS t FROM MATCH (a:%s)-[:%s]->(b:%s)"
                                  % (la, ty, lb)):
                    p = json.loads(h.payload)
                    out.append((p["f"], p["t"], ty))
    return sorted(out)


AFTER = ["none", "reopen", "compact"]


@pytest.mark.parametrize("seed", range(3))
@pytest.mark.parametrize("mid", AFTER)
@pytest.mark.parametrize("end", AFTER)
def test_removed_slugs_lose_their_edges(tmp_path, seed, mid, end):
    rng = random.Random(seed)
    directory = mid != "none" or end != "none"
    path = str(tmp_path)
    db = tolvane.DB(path) if directory else tolvane.DB()
    m = Model()
    table_setup(db, m)
    # Slugs that hold edges and no document, removed: the case a node-keyed
    # removal misses.
    for f, t, ty in [("users/x", "users/a", "knows"), ("users/b", "users/x", "likes"),
                     ("users/x", "users/x", "knows"), ("users/x", "temp/r1", "knows"),
                     ("temp/r3", "users/a", "knows"), ("users/x", "users/a", "knows")]:
        db.link(f, t, ty)
        m.edges.append((f, t, ty))
    ops = [random_op(rng) for _ in range(120)]

    def settle(db, how):
        if how == "compact":
            db.execute("COMPACT")
        if how != "none":
            db.close()
            db = tolvane.DB(path)
        assert db.edge_count() == len(m.edges)
        return db

    for i, (what, apply_db, apply_model) in enumerate(ops[:60]):
        apply_db(db)
        apply_model(m)
        assert db.edge_count() == len(m.edges), (i, what)
    db.remove("users/x")
    m.drop_slugs(["users/x"])
    assert db.edge_count() == len(m.edges)
    db = settle(db, mid)
    # After the image holds the edges: removals of slugs without documents
    # take them from the loaded edges.
    for s in ["temp/r3", "users/a"]:
        db.remove(s)
        m.drop_slugs([s])
        assert db.edge_count() == len(m.edges), s
    for i, (what, apply_db, apply_model) in enumerate(ops[60:]):
        apply_db(db)
        apply_model(m)
        assert db.edge_count() == len(m.edges), (i, what)
    # DROP TABLE removes its rows with their edges.
    rows = [s for s in m.docs if s.startswith("temp/")]
    assert db.execute("DROP TABLE temp") == len(rows)
    m.drop_slugs(rows)
    assert db.edge_count() == len(m.edges)
    db = settle(db, end)
    # Every slug stored now: an edge comes back only when it was never removed.
    for s in USERS + TEMP + ["users/x", "users/never"]:
        db.put(s, json.dumps({"_collection": s.split("/")[0]}))
    assert walked_edges(db) == sorted(m.edges)
    assert db.edge_count() == len(m.edges)
    if directory:
        db.close()
        db = tolvane.DB(path)
        assert walked_edges(db) == sorted(m.edges)
    db.close()


def test_remove_of_an_edge_only_slug_is_logged_and_replayed(tmp_path):
    """The issue's reproducer, and the order of the log: an edge linked after
    the removal stays, through replay and compaction."""
    db = tolvane.DB(str(tmp_path))
    db.link("users/x", "users/y", "knows")
    db.link("users/z", "users/x", "knows")
    db.remove("users/x")
    assert db.edge_count() == 0
    db.link("users/x", "users/y", "knows")
    assert db.edge_count() == 1
    for step in ["reopen", "compact"]:
        if step == "compact":
            db.execute("COMPACT")
        db.close()
        db = tolvane.DB(str(tmp_path))
        assert db.edge_count() == 1
    for s in ["users/x", "users/y", "users/z"]:
        db.put(s, json.dumps({"_collection": "users"}))
    rows = [json.loads(h.payload) for h in db.query(
        "SELECT a._key AS a, b._key AS b FROM MATCH (a:users)-[:knows]->(b:users)")]
    assert rows == [{"a": "x", "b": "y"}]
    db.close()
