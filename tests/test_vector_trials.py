"""Randomized vector writes (INSERT, UPDATE of the vector, UPDATE of other
members, DELETE, remove, rows replaced without a vector) with and without an HNSW
index, against brute force over a Python model: the exact searches (a
VECTOR_NEAR after another condition, or without the index) give the k
nearest by cosine distance, nearest first; the scores VECTOR_COSINE,
VECTOR_L2, VECTOR_DOT and VECTOR_L1 are each row's own (none for a row
without a vector); the approximate search gives live rows only, nearest
first, scored by their current vectors. In a directory database also after
COMPACT and reopen."""
import json
import math
import random

import pytest

import tolvane
from query_rows import opened

DIM = 5
KEYS = ["v%d" % i for i in range(40)]
EPS = 1e-4


def f32(x):
    import struct
    return struct.unpack("f", struct.pack("f", x))[0]


def cosine(a, b):
    dot = sum(x * y for x, y in zip(a, b))
    na = math.sqrt(sum(x * x for x in a))
    nb = math.sqrt(sum(y * y for y in b))
    return dot / (na * nb)


SCORES = {
    "VECTOR_COSINE": cosine,
    "VECTOR_L2": lambda a, b: sum((x - y) ** 2 for x, y in zip(a, b)),
    "VECTOR_DOT": lambda a, b: sum(x * y for x, y in zip(a, b)),
    "VECTOR_L1": lambda a, b: sum(abs(x - y) for x, y in zip(a, b)),
}


def random_vector(rng):
    v = [f32(rng.uniform(-1, 1)) for _ in range(DIM)]
    if all(abs(x) < 1e-3 for x in v):
        v[0] = 1.0
    return v


def check_nearest(got, model, q, k, ctx):
    """`got` (keys) holds the k nearest of `model` by cosine distance,
    nearest first; rows closer to each other than EPS may trade places."""
    dist = {key: 1.0 - cosine(v, q) for key, v in model.items()}
    assert len(got) == min(k, len(model)), ctx
    assert len(set(got)) == len(got), ctx
    assert all(key in dist for key in got), (set(got) - set(dist), ctx)
    ds = [dist[key] for key in got]
    assert all(x <= y + EPS for x, y in zip(ds, ds[1:])), ctx
    if got:
        worst = ds[-1]
        missed = [key for key in dist if key not in got and dist[key] < worst - EPS]
        assert missed == [], ctx


def check(db, rng, model, g, ctx):
    for _ in range(3):
        q = random_vector(rng)
        k = rng.choice([1, 3, 10, 50])
        # Exact: another condition comes first (every row holds g >= 0).
        got = [h.slug for h in db.query(
            "SELECT _key FROM t WHERE g >= 0 AND VECTOR_NEAR(emb, $1, $2)", [q, k])]
        check_nearest([s.split("/")[1] for s in got], model, q, k, ctx)
        # Approximate (or exact without the index): live rows, nearest first.
        got = [h.slug.split("/")[1] for h in db.query(
            "SELECT _key FROM t WHERE VECTOR_NEAR(emb, $1, $2)", [q, k])]
        assert set(got) <= set(model), (set(got) - set(model), ctx)
        dist = [1.0 - cosine(model[key], q) for key in got]
        assert all(x <= y + EPS for x, y in zip(dist, dist[1:])), ctx
        if g["index"] is None:
            check_nearest(got, model, q, k, ctx)
        for fn, score in SCORES.items():
            rows = {h.slug.split("/")[1]: json.loads(h.payload)["s"] for h in db.query(
                "SELECT _key, %s(emb, $1) AS s FROM t" % fn, [q])}
            assert set(rows) == set(g["rows"]), ctx
            for key, s in rows.items():
                if key not in model:
                    assert s is None, (fn, key, ctx)
                else:
                    assert s == pytest.approx(score(model[key], q), rel=1e-4, abs=1e-4), \
                        (fn, key, ctx)


@pytest.mark.parametrize("seed,index,directory", [
    (1, None, False), (2, "hnsw", False), (3, "hnsw", True), (4, None, True)])
def test_vector_writes_match_brute_force(tmp_path, seed, index, directory):
    rng = random.Random(seed)

    def open_db():
        return opened(str(tmp_path) if directory else None)

    db = open_db()
    db.execute("CREATE TABLE t (g INTEGER, emb VECTOR)")
    if index:
        db.execute("CREATE INDEX ON t USING hnsw (emb)")
    model = {}                                # key -> vector
    g = {"index": index, "rows": set()}       # every row of t
    log = []
    for i in range(150):
        key = rng.choice(KEYS)
        r = rng.random()
        if r < 0.35:
            v = random_vector(rng)
            db.execute("INSERT INTO t (_key, g, emb) VALUES ($1, $2, $3)", [key, i, v])
            model[key] = v
            g["rows"].add(key)
        elif r < 0.45:
            # A row replaced without a vector keeps the one it had: vectors
            # are not part of the document.
            db.execute("INSERT INTO t (_key, g) VALUES ($1, $2)", [key, i])
            g["rows"].add(key)
        elif r < 0.65:
            v = random_vector(rng)
            n = db.execute("UPDATE t SET emb = $1 WHERE _key = $2", [v, key])
            assert n == (key in g["rows"])
            if n:
                model[key] = v
        elif r < 0.72:
            db.execute("UPDATE t SET g = $1 WHERE _key = $2", [i, key])
        elif r < 0.82:
            db.execute("DELETE FROM t WHERE _key = $1", [key])
            model.pop(key, None)
            g["rows"].discard(key)
        elif r < 0.88:
            db.remove("t/" + key)
            model.pop(key, None)
            g["rows"].discard(key)
        elif r < 0.94:
            # A transaction that changes a vector twice keeps the last one.
            v1, v2 = random_vector(rng), random_vector(rng)
            db.execute("BEGIN")
            db.execute("INSERT INTO t (_key, g, emb) VALUES ($1, $2, $3)", [key, i, v1])
            db.execute("UPDATE t SET emb = $1 WHERE _key = $2", [v2, key])
            if rng.random() < 0.3:
                db.execute("ROLLBACK")
            else:
                db.execute("COMMIT")
                model[key] = v2
                g["rows"].add(key)
        else:
            if directory:
                if rng.random() < 0.5:
                    db.execute("COMPACT")
                db.close()
                db = open_db()
        log.append((i, key, round(r, 2)))
        if i % 5 == 4:
            check(db, rng, model, g, log[-6:])
    check(db, rng, model, g, log[-6:])
    db.close()


@pytest.mark.parametrize("index", [None, "btree"])
def test_exact_search_cuts_ties_as_the_whole_order(index):
    """Many rows share a distance: each k gives the first k of the whole
    exact order (ties in one fixed order), with or without another
    condition before VECTOR_NEAR."""
    rng = random.Random(7)
    db = tolvane.DB()
    db.execute("CREATE TABLE t (g INTEGER, emb VECTOR)")
    if index:
        db.execute("CREATE INDEX ON t USING %s (g)" % index)
    base = [[1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [1.0, 1.0, 0.0], [2.0, 0.0, 0.0]]
    for i in range(60):
        db.execute("INSERT INTO t (_key, g, emb) VALUES ($1, 1, $2)", ["k%d" % i, rng.choice(base)])
    for q in ([1.0, 0.2, 0.0], [0.0, 1.0, 0.0]):
        whole = [h.slug for h in db.query("SELECT _key FROM t WHERE VECTOR_NEAR(emb, $1, 100)", [q])]
        assert len(whole) == 60
        for cond in ("", "g = 1 AND "):
            for k in range(1, 61):
                got = [h.slug for h in db.query(
                    "SELECT _key FROM t WHERE %sVECTOR_NEAR(emb, $1, $2)" % cond, [q, k])]
                assert got == whole[:k], (cond, k)
    db.close()
