"""Exact nearest neighbours (VECTOR_NEAR without an index, and ORDER BY
VECTOR_L2 ASC with LIMIT) against a numpy oracle, through writes of every
kind that move, replace, delete and re-add vectors: INSERT, INSERT over a
row, UPDATE of the vector, DELETE, remove, transactions committed and
rolled back, and in a directory database COMPACT, reopening (the log
replayed) and vector files read back.

Vectors hold small integers, so every sum is exact in float32 and numpy
forms each cosine distance bit for bit as the database does (a float32
quotient of float32 square roots): the distances of an answer must be the
oracle's, in order. Which of several rows at one distance come first
follows the node ids, which Python does not see: the answer must then be
that of a fresh in-memory database holding the same rows, written in
another order (no holes, no history)."""
import random

import numpy as np
import pytest

import tolvane
from query_rows import opened

DIM = 9
KEYS = ["r%d" % i for i in range(260)]


def small_vector(rng):
    return [float(rng.randint(-2, 2)) for _ in range(DIM)]


def cosine_distances(rows, q):
    """1 - clamp(d / (sqrt(|a|^2) sqrt(|b|^2)), -1, 1) in float32, 1 for a
    zero norm."""
    a = np.asarray(rows, dtype=np.float32)
    b = np.asarray(q, dtype=np.float32)
    d = (a.astype(np.float64) @ b.astype(np.float64)).astype(np.float32)
    sa = (a.astype(np.float64) ** 2).sum(axis=1).astype(np.float32)
    sb = np.float32((b.astype(np.float64) ** 2).sum())
    with np.errstate(divide="ignore", invalid="ignore"):
        s = d / (np.sqrt(sa) * np.sqrt(sb))
    s = np.clip(s, np.float32(-1), np.float32(1))
    out = np.float32(1) - s
    out[(sa == 0) | (sb == 0)] = np.float32(1)
    return out.astype(np.float32)


def l2_distances(rows, q):
    a = np.asarray(rows, dtype=np.float64)
    return ((a - np.asarray(q, dtype=np.float64)) ** 2).sum(axis=1).astype(np.float32)


METRICS = {
    "cosine": ("SELECT _key FROM t WHERE {cond}VECTOR_NEAR(emb, $1, $2)", cosine_distances),
    "l2": ("SELECT _key FROM t {where}ORDER BY VECTOR_L2(emb, $1) ASC LIMIT $2", l2_distances),
}


def keys(db, sql, params):
    return [h.slug.split("/", 1)[1] for h in db.query(sql, params)]


def check(db, model, groups, rng, ctx):
    """Every metric, with and without a condition before the search, for a
    few k: the answer's distances are numpy's best ones in order, and the
    answer is a fresh database's."""
    fresh = tolvane.DB()
    fresh.execute("CREATE TABLE t (g INTEGER, emb VECTOR)")
    order = sorted(groups)
    rng.shuffle(order)
    for key in order:
        if key in model:
            fresh.execute("INSERT INTO t (_key, g, emb) VALUES ($1, $2, $3)",
                          [key, groups[key], model[key]])
        else:
            fresh.execute("INSERT INTO t (_key, g) VALUES ($1, $2)", [key, groups[key]])
    for name, (template, dist) in METRICS.items():
        for cond, keep in (("", lambda g: True), ("g < 3 AND ", lambda g: g < 3)):
            where = "WHERE %s " % cond[:-len(" AND ")] if cond else ""
            sql = template.format(cond=cond, where=where)
            live = [key for key in model if key in groups and keep(groups[key])]
            for k in (1, 7, 40, 1000):
                q = small_vector(rng)
                got = keys(db, sql, [q, k])
                want_n = min(k, len(live))
                if name == "l2":
                    # Rows without a vector have no score: they come last.
                    rest = got[want_n:]
                    got = got[:want_n]
                    assert all(key in groups and key not in model for key in rest), ctx
                assert len(got) == want_n, (ctx, name, cond, k)
                assert len(set(got)) == len(got), (ctx, name, cond, k)
                assert set(got) <= set(live), (ctx, name, cond, k)
                if live:
                    best = np.sort(dist([model[key] for key in live], q))[:want_n]
                    mine = dist([model[key] for key in got], q) if got else best[:0]
                    assert mine.tobytes() == best.tobytes(), (ctx, name, cond, k)
                if name == "cosine":
                    assert got == keys(fresh, sql, [q, k]), (ctx, name, cond, k)
    fresh.close()


@pytest.mark.parametrize("seed,directory", [(1, False), (2, True), (3, False), (4, True)])
def test_exact_nearest_matches_numpy_through_every_write(tmp_path, seed, directory):
    rng = random.Random(seed)

    def open_db():
        return opened(str(tmp_path) if directory else None)

    db = open_db()
    db.execute("CREATE TABLE t (g INTEGER, emb VECTOR)")
    model = {}    # key -> vector
    groups = {}   # key -> g, for every row of t
    # Enough rows to spread over several blocks of the store.
    for key in KEYS[:200]:
        v = small_vector(rng)
        g = rng.randint(0, 5)
        db.execute("INSERT INTO t (_key, g, emb) VALUES ($1, $2, $3)", [key, g, v])
        model[key], groups[key] = v, g
    check(db, model, groups, rng, "loaded")
    for step in range(12):
        for _ in range(40):
            key = rng.choice(KEYS)
            r = rng.random()
            if r < 0.25:
                v, g = small_vector(rng), rng.randint(0, 5)
                db.execute("INSERT INTO t (_key, g, emb) VALUES ($1, $2, $3)", [key, g, v])
                model[key], groups[key] = v, g
            elif r < 0.32:
                # A row written again without a vector keeps the one it had.
                g = rng.randint(0, 5)
                db.execute("INSERT INTO t (_key, g) VALUES ($1, $2)", [key, g])
                groups[key] = g
            elif r < 0.5:
                v = small_vector(rng)
                if db.execute("UPDATE t SET emb = $1 WHERE _key = $2", [v, key]):
                    model[key] = v
            elif r < 0.62:
                db.execute("DELETE FROM t WHERE _key = $1", [key])
                model.pop(key, None)
                groups.pop(key, None)
            elif r < 0.7:
                db.remove("t/" + key)
                model.pop(key, None)
                groups.pop(key, None)
            elif r < 0.8:
                # Several keys in one transaction, kept or rolled back.
                batch = rng.sample(KEYS, 4)
                vs = [small_vector(rng) for _ in batch]
                db.execute("BEGIN")
                for key2, v in zip(batch, vs):
                    db.execute("INSERT INTO t (_key, g, emb) VALUES ($1, 1, $2)", [key2, v])
                db.execute("DELETE FROM t WHERE _key = $1", [batch[0]])
                if rng.random() < 0.4:
                    db.execute("ROLLBACK")
                else:
                    db.execute("COMMIT")
                    for key2, v in zip(batch[1:], vs[1:]):
                        model[key2], groups[key2] = v, 1
                    model.pop(batch[0], None)
                    groups.pop(batch[0], None)
            elif r < 0.9 and directory:
                if rng.random() < 0.5:
                    db.execute("COMPACT")
                db.close()
                db = open_db()
            else:
                for key2 in rng.sample(KEYS, 3):
                    v = small_vector(rng)
                    if db.execute("UPDATE t SET emb = $1 WHERE _key = $2", [v, key2]):
                        model[key2] = v
        check(db, model, groups, rng, ("step", step))
    db.close()


@pytest.mark.parametrize("others", [0, 30, 150, 600])
def test_exact_nearest_keeps_to_its_table(others):
    """Two tables whose vectors share the field name share one store: a
    search over one table answers from its own rows only, whether its rows
    fill most of the store or few of it, and rows removed since are gone."""
    rng = random.Random(others)
    db = tolvane.DB()
    db.execute("CREATE TABLE t (g INTEGER, emb VECTOR)")
    db.execute("CREATE TABLE u (emb VECTOR)")
    model = {}
    for i in range(200):
        v = small_vector(rng)
        db.execute("INSERT INTO t (_key, g, emb) VALUES ($1, 0, $2)", ["r%d" % i, v])
        model["r%d" % i] = v
    for i in range(others):
        # Rows of the other table near every query: they would win.
        db.execute("INSERT INTO u (_key, emb) VALUES ($1, $2)", ["o%d" % i, small_vector(rng)])
    for i in range(0, 200, 7):
        db.execute("DELETE FROM t WHERE _key = $1", ["r%d" % i])
        del model["r%d" % i]
    live = list(model)
    for k in (1, 10, 50, 500):
        q = small_vector(rng)
        got = keys(db, "SELECT _key FROM t WHERE VECTOR_NEAR(emb, $1, $2)", [q, k])
        want_n = min(k, len(live))
        assert len(got) == want_n and set(got) <= set(live), (others, k)
        best = np.sort(cosine_distances([model[key] for key in live], q))[:want_n]
        assert cosine_distances([model[key] for key in got], q).tobytes() == best.tobytes()
        # The other table's search sees only its own rows.
        theirs = keys(db, "SELECT _key FROM u WHERE VECTOR_NEAR(emb, $1, $2)", [q, k])
        assert len(theirs) == min(k, others) and all(key.startswith("o") for key in theirs)
    db.close()
