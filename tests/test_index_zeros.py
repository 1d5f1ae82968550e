"""Both zeros and both forms of one number through a b-tree or hash index:
the rows an index path finds for equalities and ranges on 0 are the ones a
scan of the same history finds, after puts, INSERT, UPDATE and DELETE that
move rows between -0.0, 0, 0.0, 1 and 1.0, and after the index is saved in
a compacted image and read back at open."""
import json
import random

import pytest

import tolvane

LITERALS = ["-0.0", "0", "0.0", "-0", "-0e5", "1", "1.0", "-1", "0.5", "null"]

QUERIES = [
    "SELECT k FROM t WHERE p = 0 ORDER BY k",
    "SELECT k FROM t WHERE p = -0.0 ORDER BY k",
    "SELECT k FROM t WHERE p = $1 ORDER BY k",
    "SELECT k FROM t WHERE p IN (0, 1) ORDER BY k",
    "SELECT k FROM t WHERE p != 0 ORDER BY k",
    "SELECT k FROM t WHERE p >= 0 ORDER BY k",
    "SELECT k FROM t WHERE p > -0.0 ORDER BY k",
    "SELECT k FROM t WHERE p <= -0.0 ORDER BY k",
    "SELECT k FROM t WHERE p < 0 ORDER BY k",
    "SELECT k FROM t WHERE p BETWEEN -0.0 AND 0 ORDER BY k",
    "SELECT k FROM t WHERE p > -0.1 AND p < 0.1 ORDER BY k",
    "SELECT COUNT(*) AS n FROM t WHERE p = 0",
    "SELECT p, COUNT(*) AS n FROM t GROUP BY p ORDER BY p",
]


def answers(db):
    return {q: [h.payload for h in db.query(q, [-0.0] if "$1" in q else None)]
            for q in QUERIES}


def write(db, op, k, lit):
    if op == "put":
        db.put(f"t/k{k}", '{"_collection": "t", "_key": "k%d", "k": %d, "p": %s}' % (k, k, lit))
    elif op == "insert":
        db.execute(f"DELETE FROM t WHERE _key = 'k{k}'")
        db.execute(f"INSERT INTO t (_key, k, p) VALUES ('k{k}', {k}, {lit})")
    elif op == "update":
        db.execute(f"UPDATE t SET p = {lit} WHERE k = {k}")
    else:
        db.execute(f"DELETE FROM t WHERE k = {k}")


@pytest.mark.parametrize("method", ["btree", "hash"])
def test_zeros_index_path_matches_scan(tmp_path, method):
    rng = random.Random(7)
    scan = tolvane.DB()
    indexed = tolvane.DB(str(tmp_path))
    indexed.execute(f"CREATE INDEX ON t USING {method} (p)")
    for n in range(240):
        op = rng.choice(["put", "insert", "update", "delete"])
        k, lit = rng.randrange(10), rng.choice(LITERALS)
        for db in (scan, indexed):
            write(db, op, k, lit)
        if n % 40 == 39:
            want = answers(scan)
            assert answers(indexed) == want, n
            # The index saved in the image and read back answers the same.
            indexed.compact()
            indexed.close()
            indexed = tolvane.DB(str(tmp_path))
            assert answers(indexed) == want, n
    scan.close()
    indexed.close()
