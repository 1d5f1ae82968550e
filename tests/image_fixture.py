"""A small database holding every kind of file a compacted image has, and
the fixed set of queries that reads each of them: the fixture of the image
damage tests and of the stored image in tests/data/image_v3.

fill(db) builds it with a fixed seed: a table with a b-tree, GIN, search,
BM25 and HNSW index and its rows with vectors, a table of GeoJSON points
with a spatial index, documents without a schema (one longer than a 64 KiB payload block),
and edges with and without metadata. answers(db) runs every query and
returns what it read, with the two time stamps left out of each document
(a fresh build stamps other times than the stored image holds).

Run as a script, it writes a compacted copy into the directory it is given
(python tests/image_fixture.py tests/data/image_v3)."""
import json
import os
import random
import sys

WORDS = ["amber", "birch", "cedar", "delta", "ember", "fjord", "grove", "harbor", "island",
         "juniper", "kelp", "lagoon", "meadow", "nectar", "orchid", "prairie"]
USERS = 120
DIM = 6
STAMPS = ("_created_unix", "_updated_unix")


def fill(db, bm25=True):
    """Without `bm25`, no BM25 index: an open then reads no document."""
    rng = random.Random(34)
    db.execute("CREATE TABLE users (name TEXT, age INTEGER, bio TEXT, emb VECTOR)")
    for sql in ("CREATE INDEX ON users USING btree (age)",
                "CREATE INDEX ON users USING gin (name)",
                "CREATE INDEX ON users USING search (name, bio)",
                "CREATE INDEX ON users USING bm25 (bio)" if bm25 else None,
                "CREATE INDEX ON users USING hnsw (emb)",
                "CREATE TABLE places (name TEXT, loc GEO)",
                "CREATE INDEX ON places USING spatial (loc)"):
        if sql:
            db.execute(sql)
    for i in range(USERS):
        name = rng.choice(WORDS) + rng.choice(WORDS) + str(i)
        bio = " ".join(rng.choice(WORDS) for _ in range(rng.randint(3, 10)))
        emb = [rng.uniform(-1, 1) for _ in range(DIM)]
        db.execute("INSERT INTO users (_key, name, age, bio, emb) VALUES ($1, $2, $3, $4, $5)",
                   ["u%d" % i, name, rng.randint(18, 80), bio, emb])
    for i in range(50):
        loc = {"type": "Point", "coordinates": [rng.uniform(5, 15), rng.uniform(45, 60)]}
        db.put("places/l%d" % i, json.dumps({"_collection": "places", "name": "place %d" % i,
                                              "loc": loc}))
    for i in range(40):
        db.put("posts/p%d" % i, json.dumps({"_collection": "posts", "n": i,
                                             "title": rng.choice(WORDS) + " " + rng.choice(WORDS)}))
    db.put("posts/big", json.dumps({"_collection": "posts", "n": -1, "blob": "x" * 70000}))
    for i in range(160):
        a, b = rng.randrange(USERS), rng.randrange(USERS)
        if i % 3:
            db.link_meta("users/u%d" % a, "users/u%d" % b, "knows",
                         json.dumps({"w": i % 7, "since": 2000 + i}))
        else:
            db.link("users/u%d" % a, "posts/p%d" % (i % 40), "wrote")


def _crc32c_table():
    table = []
    for b in range(256):
        c = b
        for _ in range(8):
            c = (c >> 1) ^ 0x82F63B78 if c & 1 else c >> 1
        table.append(c)
    return table


_CRC32C = _crc32c_table()


def crc32c(data):
    """CRC-32C (Castagnoli), as images record their checksums."""
    c = 0xFFFFFFFF
    for b in data:
        c = (c >> 8) ^ _CRC32C[(c ^ b) & 0xFF]
    return c ^ 0xFFFFFFFF


def with_body(snapshot, body):
    """snapshot.json bytes with another body, its header's checksum
    restamped as a writer would (a headerless file stays headerless)."""
    if not snapshot.startswith(b"TVSNAP\0\0") or len(snapshot) < 16:
        return body
    return snapshot[:12] + crc32c(body).to_bytes(4, "little") + body


PROBE = [0.1, -0.2, 0.3, 0.0, 0.5, -0.5]

# (sql, params, whether the row order is unspecified)
QUERIES = [
    ("SELECT _key, name, age FROM users WHERE age > 40 ORDER BY age, _key", None, False),
    ("SELECT _key FROM users WHERE age = 33", None, True),
    ("SELECT n, title FROM posts WHERE n < 20 ORDER BY n", None, False),
    ("SELECT _key FROM users WHERE name LIKE '%gro%'", None, True),
    ("SELECT _key FROM users WHERE name ILIKE 'CEDAR%'", None, True),
    ("SELECT _key, BM25(bio, $1) AS s FROM users ORDER BY BM25(bio, $1) DESC LIMIT 15",
     ["meadow orchid"], False),
    ("SELECT _key FROM users WHERE VECTOR_NEAR(emb, $1, 5)", [PROBE], True),
    ("SELECT _id FROM users WHERE SEARCH($1)", ["harbr"], True),
    ("SELECT _key FROM places WHERE ST_DWITHIN(loc, POINT(10 52), 300)", None, True),
    ("SELECT a._key, e.w, e.since, b._key FROM MATCH (a:users)-[e:knows]->(b:users)", None, True),
    ("SELECT a._key, b.n FROM MATCH (a:users)-[:wrote]->(b:posts)", None, True),
    ("SELECT count(*) AS c FROM users WHERE age < 50", None, False),
]


def strip_stamps(payload):
    doc = json.loads(payload)
    if isinstance(doc, dict):
        for k in STAMPS:
            doc.pop(k, None)
    return doc


def slugs_of(db):
    out = []
    for coll in sorted(db.collection_names()):
        out += [h.slug for h in db.query("SELECT _id FROM %s" % coll)]
    return sorted(out)


def probes(db, slugs=None, bm25=True):
    """(name, read) pairs: one per document by key (of `slugs`, else of the
    database's own), the counts, and one per query (the edges with their
    metadata among them; the BM25 query only with `bm25`, as fill built)."""
    out = []
    for s in slugs if slugs is not None else slugs_of(db):
        out.append(("get " + s, lambda s=s: (lambda d: d and strip_stamps(d))(db.get(s))))
    out.append(("counts", lambda: (db.node_count(), db.edge_count(), slugs_of(db))))
    for sql, params, unordered in QUERIES:
        if not bm25 and "BM25(" in sql:
            continue
        def run(sql=sql, params=params, unordered=unordered):
            rows = [(h.slug, strip_stamps(h.payload) if h.payload else h.payload)
                    for h in db.query(sql, params)]
            return sorted(rows, key=repr) if unordered else rows
        out.append((sql, run))
    return out


def answers(db, slugs=None, bm25=True):
    """Everything the probes read, by name."""
    return {name: read() for name, read in probes(db, slugs, bm25)}


def main(target):
    import tolvane

    os.makedirs(target, exist_ok=True)
    if os.listdir(target):
        sys.exit("%s is not empty" % target)
    db = tolvane.DB(target)
    fill(db)
    db.compact()
    db.close()
    os.remove(os.path.join(target, "db.lock"))


if __name__ == "__main__":
    main(sys.argv[1])
