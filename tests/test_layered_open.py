"""An open of a compacted image holds the image's nodes apart from the node
map's hash tables; a directory that was never compacted replays the same
writes from its log into the tables. Both receive the same seeded writes
(documents of two tables, edges, removals of nodes the image holds and
their insertion again, updates, COMPACT of the first, reopens) and must
answer alike at every step: every `get`, selects by key and condition,
one- and two-hop walks, the counts and an iteration over every node."""
import json
import random

import pytest

import tolvane
from image_fixture import strip_stamps

TABLES = ["p", "q"]
QUERIES = [
    "SELECT _key, n FROM {t}",
    "SELECT _key FROM {t} WHERE n > 3",
    "SELECT n, COUNT(*) AS c FROM {t} GROUP BY n",
    "SELECT a._key AS a, b._key AS b FROM MATCH (a:{t})-[:e]->(b)",
    "SELECT COUNT(*) AS c FROM MATCH (a:{t})-[*1..2]->(b)",
    "SELECT b._key AS b FROM MATCH (a:{t})-[]->(b) WHERE a._key = 'k3'",
]


def answers(db, slugs):
    def rows(sql):
        return sorted(json_of(h) for h in db.query(sql))
    out = [(sql.format(t=t), rows(sql.format(t=t))) for t in TABLES for sql in QUERIES]
    out += [("get " + s, db.get(s) and strip_stamps(db.get(s))) for s in sorted(slugs)]
    out += [("counts", (db.node_count(), db.edge_count()))]
    out += [("every node", sorted(h.slug for t in TABLES for h in db.query(f"SELECT * FROM {t}")))]
    return out


def json_of(hit):
    return (hit.slug, json.dumps(strip_stamps(hit.payload), sort_keys=True))


def write(dbs, rng, slugs, image_slugs):
    """One seeded write, made the same way on every database."""
    op = rng.random()
    t = rng.choice(TABLES)
    key = "k%d" % rng.randint(0, 60)
    slug = f"{t}/{key}"
    if op < 0.35:
        doc = '{"_collection": "%s", "_key": "%s", "n": %d}' % (t, key, rng.randint(0, 9))
        for db in dbs:
            db.put(slug, doc)
        slugs.add(slug)
    elif op < 0.55 and image_slugs:
        # A node the image holds: removed, or removed and put back.
        victim = rng.choice(sorted(image_slugs))
        again = rng.random() < 0.5
        for db in dbs:
            db.remove(victim)
            if again:
                db.put(victim, '{"_collection": "%s", "n": 100}' % victim.split("/")[0])
        if not again:
            slugs.discard(victim)
    elif op < 0.8 and len(slugs) > 1:
        a, b = rng.sample(sorted(slugs), 2)
        kind = rng.choice(["e", "f"])
        for db in dbs:
            db.link(a, b, kind)
    elif slugs:
        n = rng.randint(0, 9)
        for db in dbs:
            db.execute(f"UPDATE {t} SET n = {n} WHERE n < 2")


def compacted_and_replayed(tmp_path, rng):
    """Two databases given the same 300 seeded writes; the first is
    compacted, so its next open takes its nodes from the image, while the
    second replays its log."""
    paths = [str(tmp_path / "compacted"), str(tmp_path / "replayed")]
    dbs = [tolvane.DB(p) for p in paths]
    slugs = set()
    for _ in range(300):
        write(dbs, rng, slugs, set())
    dbs[0].execute("COMPACT")
    return paths, dbs, slugs


def reopened(dbs, paths):
    for db in dbs:
        db.close()
    return [tolvane.DB(p) for p in paths]


@pytest.mark.parametrize("seed", range(4))
def test_layered_open_answers_as_a_replayed_open(tmp_path, seed):
    rng = random.Random(seed)
    paths, dbs, slugs = compacted_and_replayed(tmp_path, rng)
    compared = 0
    for rnd in range(4):
        dbs = reopened(dbs, paths)
        # The nodes the compacted database's open took from its image.
        image_slugs = set(slugs)
        want = answers(dbs[1], slugs)
        assert answers(dbs[0], slugs) == want, (seed, rnd, "after the open")
        for _ in range(120):
            write(dbs, rng, slugs, image_slugs)
        want = answers(dbs[1], slugs)
        assert answers(dbs[0], slugs) == want, (seed, rnd, "after live writes")
        compared += sum(1 for _, a in want if a)
        if rnd % 2 == 0:
            dbs[0].execute("COMPACT")
            assert answers(dbs[0], slugs) == want, (seed, rnd, "after COMPACT")
    for db in dbs:
        db.close()
    assert compared > 100


# Walks whose first run after the open builds the walk arrays from the
# image: from one start by key, forward and backward, with a label on the
# node reached, two hops, and every walk of a table.
WALKS = [
    "SELECT b._key AS b FROM MATCH (a:{t})-[]->(b) WHERE a._key = 'k3'",
    "SELECT b._key AS b FROM MATCH (a:{t})<-[]-(b) WHERE a._key = 'k5'",
    "SELECT a._key AS a, b._key AS b FROM MATCH (a:{t})-[:e]->(b:{u})",
    "SELECT b._key AS b, c.n AS n FROM MATCH (a:{t})-[]->(b)-[:f]->(c) WHERE a._key = 'k7'",
    "SELECT COUNT(*) AS c FROM MATCH (a:{t})-[*1..2]->(b)",
]


def walks(db, first):
    """The walks' answers over both tables, starting with walk `first`."""
    order = WALKS[first:] + WALKS[:first]
    return sorted((sql, t, sorted(json_of(h) for h in db.query(sql.format(t=t, u=u))))
                  for sql in order for t, u in zip(TABLES, reversed(TABLES)))


def put_documents(dbs, rng, slugs):
    """Writes that leave an image's edges in their files: new documents and
    rewrites of the image's."""
    for _ in range(rng.randint(0, 8)):
        t = rng.choice(TABLES)
        key = "k%d" % rng.randint(0, 70)
        doc = '{"_collection": "%s", "_key": "%s", "n": %d}' % (t, key, rng.randint(0, 9))
        for db in dbs:
            db.put(f"{t}/{key}", doc)
        slugs.add(f"{t}/{key}")


@pytest.mark.parametrize("seed", range(4))
def test_first_walks_after_the_open_answer_as_a_replayed_open(tmp_path, seed):
    rng = random.Random(1000 + seed)
    paths, dbs, slugs = compacted_and_replayed(tmp_path, rng)
    compared = 0
    for rnd in range(6):
        dbs = reopened(dbs, paths)
        image_slugs = set(slugs)
        put_documents(dbs, rng, slugs)
        # The compacted database's first graph query reads the image's edges.
        want = walks(dbs[1], rnd % len(WALKS))
        assert walks(dbs[0], rnd % len(WALKS)) == want, (seed, rnd, "first walks")
        compared += sum(len(rows) for _, _, rows in want)
        for _ in range(60):
            write(dbs, rng, slugs, image_slugs)
        assert walks(dbs[0], 0) == walks(dbs[1], 0), (seed, rnd, "after live writes")
        if rnd % 2 == 0:
            dbs[0].execute("COMPACT")
    for db in dbs:
        db.close()
    assert compared > 100


def deleted_maps_under(path):
    """Mappings of this process onto files under `path` that were removed."""
    with open("/proc/self/maps") as f:
        return [line.split(None, 5)[-1].strip() for line in f
                if str(path) in line and line.rstrip().endswith("(deleted)")]


def test_compact_lets_go_of_the_image_it_replaced(tmp_path):
    # Nodes of an opened image are read from its mapped files until first
    # used; once COMPACT has written a new image, the old files are removed
    # and their disk space must come back without closing the database.
    d = tmp_path / "db"
    db = tolvane.DB(str(d))
    for i in range(300):
        db.put(f"p/k{i}", '{"_collection": "p", "_key": "k%d", "n": %d}' % (i, i % 7))
    db.execute("COMPACT")
    db.close()
    db = tolvane.DB(str(d))
    assert db.get("p/k5") is not None
    db.put("p/new", '{"_collection": "p", "n": 1}')
    db.execute("COMPACT")
    assert deleted_maps_under(d) == []
    assert db.node_count() == 301
    assert strip_stamps(db.get("p/k299"))["n"] == 299 % 7
    db.close()


# Nodes an image holds beside plain members: members with a point (a table
# with a spatial index and one without), nodes of no collection, with and
# without a point. The open notes each node's collection and whether it has
# a spatial record in one pass over the image's records.
GEO_TABLES = ["g", "h"]
GEO_QUERIES = [
    "SELECT _key FROM {t} WHERE ST_DWITHIN(loc, POINT(10 50), 300)",
    "SELECT _key FROM {t} WHERE ST_DWITHIN(loc, POINT(14 47), 150)",
    "SELECT COUNT(*) AS c FROM {t}",
]


def geo_doc(rng, table):
    doc = {"n": rng.randint(0, 9)}
    if table:
        doc["_collection"] = table
    if rng.random() < 0.7:
        doc["loc"] = {"type": "Point",
                      "coordinates": [round(rng.uniform(6, 18), 3), round(rng.uniform(44, 54), 3)]}
    return json.dumps(doc)


def geo_answers(db, slugs):
    out = [(sql.format(t=t), sorted(json_of(h) for h in db.query(sql.format(t=t))))
           for t in GEO_TABLES for sql in GEO_QUERIES]
    out += [("get " + s, db.get(s) and strip_stamps(db.get(s))) for s in sorted(slugs)]
    out += [("counts", db.node_count())]
    return out


def geo_write(dbs, rng, slugs):
    """A seeded put or removal, alike on every database: members of both
    tables and loose nodes, with or without a point."""
    table = rng.choice(GEO_TABLES + [None])
    slug = ("%s/k%d" % (table, rng.randint(0, 80))) if table else "loose%d" % rng.randint(0, 30)
    if rng.random() < 0.25 and slugs:
        victim = rng.choice(sorted(slugs))
        for db in dbs:
            db.remove(victim)
        slugs.discard(victim)
        return
    doc = geo_doc(rng, table)
    for db in dbs:
        db.put(slug, doc)
    slugs.add(slug)


@pytest.mark.parametrize("seed", range(3))
def test_spatial_and_loose_nodes_of_an_image_answer_as_a_replayed_open(tmp_path, seed):
    rng = random.Random(2000 + seed)
    paths = [str(tmp_path / "compacted"), str(tmp_path / "replayed")]
    dbs = [tolvane.DB(p) for p in paths]
    for db in dbs:
        assert db.execute("CREATE INDEX ON g USING spatial (loc)") == 1
    slugs = set()
    for _ in range(250):
        geo_write(dbs, rng, slugs)
    dbs[0].execute("COMPACT")
    found = 0
    for rnd in range(4):
        dbs = reopened(dbs, paths)
        want = geo_answers(dbs[1], slugs)
        assert geo_answers(dbs[0], slugs) == want, (seed, rnd, "after the open")
        found += sum(len(rows) for sql, rows in want if sql.startswith("SELECT _key"))
        for _ in range(60):
            geo_write(dbs, rng, slugs)
        want = geo_answers(dbs[1], slugs)
        assert geo_answers(dbs[0], slugs) == want, (seed, rnd, "after live writes")
        if rnd % 2 == 0:
            dbs[0].execute("COMPACT")
            assert geo_answers(dbs[0], slugs) == want, (seed, rnd, "after COMPACT")
    for db in dbs:
        db.close()
    assert found > 50
