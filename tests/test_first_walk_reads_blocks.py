"""The first walks after the open of a compacted image read each start's
edges from its block of "adj_fwd.bin" rather than making the walk arrays of
every node first; the arrays are made once enough nodes were read (or on a
backward step). Two copies of one image, given the same writes, must answer
alike whether their arrays were made at the first query or are read block
by block: one- and two-hop walks from single starts (edge metadata
included, which the blocks number as the edge store will), across puts,
links, removals, reopens and COMPACT. An image without checksums refuses
only the walks that read a damaged block."""
import json
import os
import random
import shutil
import struct

import pytest

import tolvane
from image_fixture import strip_stamps

STORED = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "image_v3")
TABLES = ["p", "q"]
KEYS = 40

# Walks from one start each, as a first query would run them.
SINGLE = [
    "SELECT b._key AS b FROM MATCH (a:{t})-[]->(b) WHERE a._key = '{k}'",
    "SELECT b._key AS b, e.w AS w FROM MATCH (a:{t})-[e:e]->(b) WHERE a._key = '{k}'",
    "SELECT b._key AS b FROM MATCH (a:{t})-[:f]->(b:{u}) WHERE a._key = '{k}'",
    "SELECT c._key AS c, c.n AS n FROM MATCH (a:{t})-[]->(b)-[]->(c) WHERE a._key = '{k}'",
]
# Queries that read every node's edges, or walk backward.
WIDE = [
    "SELECT b._key AS b FROM MATCH (a:{t})<-[]-(b) WHERE a._key = '{k}'",
    "SELECT a._key AS a, b._key AS b, e.w AS w FROM MATCH (a:{t})-[e]->(b)",
    "SELECT COUNT(*) AS c FROM MATCH (a:{t})-[*1..2]->(b)",
]


def rows(db, sql):
    return sorted(json.dumps(strip_stamps(h.payload), sort_keys=True) for h in db.query(sql))


def single_answers(db, rng_seed):
    """Single-start walks from a seeded choice of starts (a few nodes read
    each, so that block reads stay below the point where the arrays are
    made)."""
    rng = random.Random(rng_seed)
    out = []
    for sql in SINGLE:
        t = rng.choice(TABLES)
        u = rng.choice(TABLES)
        k = "k%d" % rng.randrange(KEYS)
        q = sql.format(t=t, u=u, k=k)
        out.append((q, rows(db, q)))
    return out


def wide_answers(db):
    return [(q, rows(db, q)) for sql in WIDE for t in TABLES
            for q in [sql.format(t=t, k="k3")]] + [("counts", (db.node_count(), db.edge_count()))]


def build(path, rng):
    db = tolvane.DB(str(path))
    for t in TABLES:
        for i in range(KEYS):
            db.put(f"{t}/k{i}", '{"_collection": "%s", "_key": "k%d", "n": %d}' % (t, i, i % 5))
    for i in range(240):
        a = "%s/k%d" % (rng.choice(TABLES), rng.randrange(KEYS))
        b = "%s/k%d" % (rng.choice(TABLES), rng.randrange(KEYS))
        kind = rng.choice(["e", "f"])
        if i % 3 == 0:
            db.link(a, b, kind)
        else:
            db.link_meta(a, b, kind, json.dumps({"w": i}))
    db.execute("COMPACT")
    db.close()


def write(dbs, rng, step):
    """One seeded write, the same on both databases."""
    op = rng.random()
    slug = "%s/k%d" % (rng.choice(TABLES), rng.randrange(KEYS + 10))
    other = "%s/k%d" % (rng.choice(TABLES), rng.randrange(KEYS + 10))
    table = slug.split("/")[0]
    moved = "q" if table == "p" else "p"
    for db in dbs:
        if op < 0.3:
            # A new document, or a rewrite of an image's node.
            db.put(slug, '{"_collection": "%s", "n": %d}' % (table, step % 7))
        elif op < 0.5:
            db.link_meta(slug, other, "e", json.dumps({"w": 1000 + step}))
        elif op < 0.6:
            db.link(slug, other, "f")
        elif op < 0.7:
            db.execute(f"DELETE ('{slug}')-[:e]->('{other}')")
        elif op < 0.8:
            db.remove(slug)
        else:
            # The node moves to the other table.
            db.put(slug, '{"_collection": "%s", "n": 9}' % moved)


@pytest.mark.parametrize("seed", range(4))
def test_block_reads_answer_as_the_walk_arrays(tmp_path, seed):
    rng = random.Random(seed)
    image = tmp_path / "image"
    build(image, rng)
    paths = [tmp_path / "blocks", tmp_path / "arrays"]
    for p in paths:
        shutil.copytree(image, p)
    compared = 0
    for rnd in range(5):
        blocks, arrays = [tolvane.DB(str(p)) for p in paths]
        # The arrays of the second are made by its first query.
        arrays.query(WIDE[0].format(t="p", k="k1"))
        for step in range(12):
            want = single_answers(arrays, seed * 1000 + rnd * 100 + step)
            got = single_answers(blocks, seed * 1000 + rnd * 100 + step)
            assert got == want, (seed, rnd, step)
            compared += sum(len(r) for _, r in want)
            if rnd % 2 and step % 3 == 0:
                write([blocks, arrays], rng, step)
        assert wide_answers(blocks) == wide_answers(arrays), (seed, rnd, "wide")
        if rnd % 2 == 0:
            for db in (blocks, arrays):
                db.execute("COMPACT")
            assert single_answers(blocks, rnd) == single_answers(arrays, rnd), (seed, rnd)
        blocks.close()
        arrays.close()
    assert compared > 200


def block_of(data, place):
    """[start, end) of place's block in an adjacency section."""
    return struct.unpack_from("<QQ", data, 32 + 8 * place)


def slugs_by_place(path):
    data = (path / "slugs.bin").read_bytes()
    count = struct.unpack_from("<Q", data, 16)[0]
    offs = struct.unpack_from("<%dQ" % (count + 1), data, 24)
    return [data[offs[i]:offs[i + 1]].decode() for i in range(count)]


def test_unchecked_image_refuses_only_the_walks_that_read_a_damaged_block(tmp_path):
    # An image written before images carried checksums: no sum finds the
    # damage, the block's own checks do, when the block is read.
    good = tmp_path / "good"
    shutil.copytree(STORED, good)
    slugs = slugs_by_place(good)
    data = bytearray((good / "adj_fwd.bin").read_bytes())
    with_edges = [i for i, s in enumerate(slugs)
                  if s.startswith("users/") and block_of(data, i)[1] - block_of(data, i)[0] > 1]
    # The start's edges are numbered by the blocks before it: the damaged
    # one comes after.
    start, victim = with_edges[0], with_edges[-1]
    bad = tmp_path / "bad"
    shutil.copytree(STORED, bad)
    at = block_of(data, victim)[0]
    data[at] = 0x7F  # more edges than the block holds
    (bad / "adj_fwd.bin").write_bytes(bytes(data))
    hop = "SELECT b._key AS b FROM MATCH (a:users)-[]->(b) WHERE a._key = '%s'"
    start_key, victim_key = slugs[start].split("/")[1], slugs[victim].split("/")[1]
    with tolvane.DB(str(good)) as db:
        want = rows(db, hop % start_key)
    assert want
    back = "SELECT b._key AS b FROM MATCH (a:users)<-[]-(b) WHERE a._key = '%s'" % start_key
    wide = "SELECT a._key AS a, b._key AS b FROM MATCH (a:users)-[]->(b)"
    cases = [  # (query, refused), in turn
        (hop % start_key, False),
        (hop % victim_key, True),
        (hop % start_key, False),
        (back, True),  # a backward step reads every block
        (hop % start_key, False),
        (wide, True),
        (hop % victim_key, True),
    ]
    with tolvane.DB(str(bad)) as db:
        for sql, refused in cases:
            if refused:
                with pytest.raises(tolvane.StorageError) as e:
                    db.query(sql)
                assert str(e.value).startswith("adj_fwd.bin: topology: "), (sql, str(e.value))
            else:
                assert rows(db, sql) == want, sql
