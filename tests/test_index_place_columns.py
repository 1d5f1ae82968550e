"""Grouping and counting answered from the b-tree indexes laid out by table
place: rows, values and order are the scan's, also after writes that move,
change and remove rows (the laid-out indexes are rebuilt when stale)."""
import json
import random

import pytest

import tolvane

QUERIES = [
    "SELECT COUNT(*) AS n FROM t WHERE q > 3 AND p < 50",
    "SELECT COUNT(*) AS n FROM t WHERE q >= 2 AND q <= 7 AND p > 10",
    "SELECT COUNT(*) AS n FROM t WHERE c = 'x' AND p >= 0",
    "SELECT COUNT(*) AS n FROM t WHERE p BETWEEN 5 AND 80 AND q < 9 AND c = 'y'",
    # Counted without building the rows, then paged; an unindexed filter
    # after the indexed ones makes the rows be built.
    "SELECT COUNT(*) AS n, COUNT(*) AS m FROM t WHERE c = 'x' AND q < 60 AND p > 2",
    "SELECT COUNT(*) AS n FROM t WHERE q > 3 AND p < 50 LIMIT 1",
    "SELECT COUNT(*) AS n FROM t WHERE q > 3 AND p < 50 LIMIT 1 OFFSET 1",
    "SELECT COUNT(*) AS n FROM t WHERE q > 3 AND p < 50 AND k > 100",
    "SELECT k FROM t WHERE q > 3 AND p < 50",
    "SELECT k, p FROM t WHERE p > 1 AND q = 4 AND k > 10",
    "SELECT k, p FROM t WHERE q > 3 AND p < 50 ORDER BY p",
    # One narrow indexed filter seeds the rows (too few for the laid-out
    # indexes), the others test them: table order all the same.
    "SELECT k FROM t WHERE p > 98 AND q < 60",
    "SELECT k, p FROM t WHERE q BETWEEN 97 AND 99 AND p >= 0",
    "SELECT k FROM t WHERE p > 90 AND p < 99",
    "SELECT k, q FROM t WHERE c = 'y' AND q <= 20 ORDER BY q DESC LIMIT 30",
    "SELECT c, COUNT(*) AS n, AVG(p) AS a, SUM(p) AS s, MIN(p) AS lo, MAX(p) AS hi, "
    "COUNT(p) AS m FROM t GROUP BY c",
    "SELECT q, SUM(p) AS s, MAX(c) AS mc FROM t GROUP BY q",
    "SELECT p, COUNT(*) AS n, SUM(p) AS s FROM t GROUP BY p ORDER BY p",
]


def value(rng):
    r = rng.random()
    if r < 0.55:
        return rng.randrange(100)
    if r < 0.7:
        return rng.randrange(100) + 0.25
    if r < 0.75:
        return float(rng.randrange(100))  # a whole double beside its integer
    if r < 0.78:
        return rng.choice([-0.0, 0, 2**60 + 1])
    if r < 0.84:
        return None
    if r < 0.88:
        return rng.choice(["s", "t", True, False])
    return "missing"


def doc(rng, k):
    d = {"_collection": "t", "k": k, "c": rng.choice(["x", "y", "z", None, 3])}
    for f in ("p", "q"):
        v = value(rng)
        if v != "missing":
            d[f] = v
    if rng.random() < 0.03:
        d["p"] = [1, 2]  # held by no index key
    return d


def rows(db, sql):
    return [json.loads(h.payload) for h in db.query(sql)]


def normal(rows_, ordered):
    out = [json.dumps(r, sort_keys=True) for r in rows_]
    return out if ordered else sorted(out)


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_place_columns_answer_as_the_scan_does(seed):
    rng = random.Random(seed)
    plain, indexed = tolvane.DB(), tolvane.DB()
    for f in ("p", "q", "c"):
        indexed.execute(f"CREATE INDEX ON t USING btree ({f})")
    n = 3000
    for db in (plain, indexed):
        db_rng = random.Random(seed)
        for k in range(n):
            db.put(f"t/{k}", json.dumps(doc(db_rng, k)))

    def check():
        for sql in QUERIES:
            # Rows come in the scan's order, with or without ORDER BY;
            # groups without one are compared as sets.
            ordered = "ORDER BY" in sql or "GROUP BY" not in sql
            assert normal(rows(indexed, sql), ordered) == normal(rows(plain, sql), ordered), sql

    check()
    # Writes between queries: rewrites (a row moves to another key and to the
    # end of the table), removals, and new rows.
    for _round in range(3):
        for _ in range(200):
            k = rng.randrange(n + 100)
            if rng.random() < 0.3:
                for db in (plain, indexed):
                    if db.get(f"t/{k}") is not None:
                        db.remove(f"t/{k}")
            else:
                d = doc(rng, k)
                for db in (plain, indexed):
                    db.put(f"t/{k}", json.dumps(d))
        check()
    plain.close()
    indexed.close()
