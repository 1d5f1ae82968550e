"""A BM25 index folds its recent documents into its sealed ones a little at
a time, over the writes that follow the point where the recent ones grow
past their share. Thousands of single-row writes (INSERT, UPDATE of the
indexed column, DELETE, of rows loaded at the start and of rows written
since) cross that point several times; at checkpoints spread through them,
so that some fall while a merge is under way, every score, the rows a BM25
filter keeps and the best rows equal those of a fresh database holding the
same rows. In a directory, COMPACT and a reopen come in the middle of the
writes too."""
import random

import pytest

import tolvane

WORDS = ["fox", "quick", "brown", "dog", "lazy", "cat", "the", "zebra", "run", "déjà",
         "straße", "x1", "ab", "ΟΔΟΣ", "東京"] + ["w%d" % i for i in range(300)]
QUERIES = ["fox", "quick brown", "w7 w8 w9", "déjà ΟΔΟΣ 東京", "the cat the dog", "w250", "nothing here"]


def text(rng):
    return " ".join(rng.choice(WORDS) for _ in range(rng.randrange(0, 12)))


def open_db(make_db):
    db = make_db()
    if make_db.directory:
        db.execute("SET WAL_SYNC = os")
    return db


def answers(db):
    out = []
    for q in QUERIES:
        out.append(db.query("SELECT _key, BM25(body, $1) AS s FROM t WHERE BM25(body, $1) > 0 "
                            "ORDER BY BM25(body, $1) DESC", [q]))
        out.append(db.query("SELECT _key, BM25(body, $1) AS s FROM t ORDER BY BM25(body, $1) DESC "
                            "LIMIT 5", [q]))
    return [[(h.slug, h.payload) for h in rows] for rows in out]


def fresh_answers(db, rows):
    """The answers of a fresh database holding the rows, loaded in the
    order of the table's members (equal scores then come in the same
    order)."""
    fresh = tolvane.DB()
    fresh.execute("CREATE TABLE t (body TEXT)")
    items = [(h.slug.split("/", 1)[1], rows[h.slug.split("/", 1)[1]]) for h in db.query("SELECT _key FROM t")]
    assert len(items) == len(rows)
    for start in range(0, len(items), 500):
        chunk = items[start:start + 500]
        fresh.execute("INSERT INTO t (_key, body) VALUES " + ", ".join("($%d, $%d)" % (2 * i + 1, 2 * i + 2)
                                                                     for i in range(len(chunk))),
                      [v for kv in chunk for v in kv])
    fresh.execute("CREATE INDEX ON t USING bm25 (body)")
    out = answers(fresh)
    fresh.close()
    return out


def test_answers_through_merges_equal_a_fresh_build(make_db):
    rng = random.Random(5)
    db = open_db(make_db)
    db.execute("CREATE TABLE t (body TEXT)")
    db.execute("CREATE INDEX ON t USING bm25 (body)")
    rows = {}
    for i in range(3000):
        rows["a%d" % i] = text(rng)
    items = list(rows.items())
    for start in range(0, len(items), 500):
        chunk = items[start:start + 500]
        db.execute("INSERT INTO t (_key, body) VALUES " + ", ".join("($%d, $%d)" % (2 * i + 1, 2 * i + 2)
                                                                  for i in range(len(chunk))),
                   [v for kv in chunk for v in kv])
    keys = list(rows)
    writes = 15000
    checkpoints = set(range(3500, writes, 350)) | {writes - 1}
    events = {6000: "compact", 7200: "reopen", 12800: "compact"}
    for w in range(writes):
        roll = rng.random()
        if roll < 0.5 or not keys:
            key = "n%d" % w
            rows[key] = text(rng)
            keys.append(key)
            db.execute("INSERT INTO t (_key, body) VALUES ($1, $2)", [key, rows[key]])
        elif roll < 0.8:
            key = rng.choice(keys)
            rows[key] = text(rng)
            db.execute("UPDATE t SET body = $1 WHERE _key = $2", [rows[key], key])
        else:
            key = keys.pop(rng.randrange(len(keys)))
            del rows[key]
            db.execute("DELETE FROM t WHERE _key = $1", [key])
        if make_db.directory and w in events:
            if events[w] == "compact":
                db.execute("COMPACT")
            else:
                db = open_db(make_db)
        if w in checkpoints:
            assert answers(db) == fresh_answers(db, rows), w
