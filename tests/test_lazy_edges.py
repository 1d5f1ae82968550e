"""The edges of a compacted image are read from its files when a statement
first needs them, not at open: every answer after a reopen equals the one
of a database that never closed, whatever statement touches the edges
first (a walk, an edge write, a node removal, COMPACT)."""
import json
import random
import shutil

import pytest

import tolvane

NODES = 40


def fill(db):
    rng = random.Random(11)
    for i in range(NODES):
        coll = "people" if i % 3 else "groups"
        db.put("%s/n%d" % (coll, i), json.dumps({"_collection": coll, "n": i}))
    for i in range(150):
        a, b = slug(rng.randrange(NODES)), slug(rng.randrange(NODES))
        if i % 4 == 0:
            db.link_meta(a, b, "knows", json.dumps({"w": i, "tag": "t%d" % (i % 5)}))
        else:
            db.link(a, b, "likes" if i % 2 else "knows")


def slug(i):
    return "%s/n%d" % ("people" if i % 3 else "groups", i)


def reads(db):
    """Every kind of answer that reads the edges (rows sorted: an image
    lists a collection's members by node id, not in the order written)."""
    out = {"counts": (db.node_count(), db.edge_count()),
           "schema": db.edge_schema(),
           "types": db.edge_types_from_collection("people"),
           "show": sorted(map(repr, db.show("SHOW EDGES FROM people")))}
    for sql in ["SELECT a._key, e.w, e.tag, b._key FROM MATCH (a:people)-[e:knows]->(b)",
                "SELECT a._key, c._key FROM MATCH (a:people)-[]->(b)-[:likes]->(c)",
                "SELECT COUNT(*) FROM MATCH (a:groups)-[]->(b)-[]->(c)",
                "SELECT DISTINCT b._key FROM MATCH (a:people)<-[:knows]-(b)",
                "SELECT p FROM MATCH SHORTEST (a:people)-[p]->(b:groups) "
                "WHERE a._key = 'n1' AND b._key = 'n9'"]:
        out[sql] = sorted((h.slug, h.payload) for h in db.query(sql))
    return out


# The first statement after the open, run on both databases.
FIRST = {
    "nothing": lambda db: None,
    "link": lambda db: db.link(slug(2), slug(3), "likes"),
    "link_meta": lambda db: db.link_meta(slug(4), slug(5), "knows", '{"w": 900, "tag": "x"}'),
    "unlink": lambda db: [db.unlink(slug(a), slug(b), t) for a in range(6)
                          for b in range(NODES) for t in ("knows", "likes")],
    "remove": lambda db: db.remove(slug(1)),
    "put": lambda db: db.put(slug(7), '{"_collection": "people", "n": 70}'),
    "insert edge": lambda db: db.execute(
        "INSERT ('people/n1')-[:likes {w: 5}]->('groups/n3')"),
    "delete": lambda db: db.execute("DELETE FROM people WHERE n < 10"),
}


@pytest.fixture(scope="module")
def image(tmp_path_factory):
    path = tmp_path_factory.mktemp("lazy") / "db"
    with tolvane.DB(str(path)) as db:
        fill(db)
        db.compact()
    return path


def copy_of(image, root):
    dst = root / "db"
    shutil.copytree(image, dst, ignore=shutil.ignore_patterns("db.lock"))
    return str(dst)


@pytest.mark.parametrize("first", FIRST)
def test_answers_after_reopen_equal_those_of_a_database_never_closed(image, tmp_path, first):
    want_db = tolvane.DB()
    fill(want_db)
    FIRST[first](want_db)
    want = reads(want_db)
    path = copy_of(image, tmp_path)
    with tolvane.DB(path) as db:
        FIRST[first](db)
        assert reads(db) == want
    # What the first statement wrote survives the next open too.
    with tolvane.DB(path) as db:
        assert reads(db) == want


def test_compact_before_any_walk_keeps_every_edge(image, tmp_path):
    want_db = tolvane.DB()
    fill(want_db)
    want = reads(want_db)
    path = copy_of(image, tmp_path)
    with tolvane.DB(path) as db:
        db.compact()
        assert reads(db) == want
    with tolvane.DB(path) as db:
        db.execute("COMPACT")
    with tolvane.DB(path) as db:
        assert reads(db) == want


def test_edges_logged_before_the_walk_replay_onto_the_image(image, tmp_path):
    """Edge writes in the log are replayed at the next open on top of the
    image's edges, in order."""
    want_db = tolvane.DB()
    fill(want_db)
    path = copy_of(image, tmp_path)
    with tolvane.DB(path) as db:
        for d in (db, want_db):
            d.link(slug(8), slug(9), "knows")
            d.unlink(slug(8), slug(9), "knows")
            d.link_meta(slug(10), slug(11), "knows", '{"w": 1}')
            d.remove(slug(12))
    with tolvane.DB(path) as db:
        assert reads(db) == reads(want_db)


def test_edges_to_ends_that_are_not_nodes_load_with_the_image(tmp_path):
    path = str(tmp_path / "db")
    with tolvane.DB(path) as db:
        fill(db)
        db.link(slug(1), "nowhere/x", "knows")
        db.link("nowhere/y", slug(2), "likes")
        db.compact()
        want = reads(db)
    with tolvane.DB(path) as db:
        assert reads(db) == want
