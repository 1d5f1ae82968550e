"""ORDER BY an indexed field under LIMIT walks the index in order and stops
early; the rows and their order are the scan's (equal values in the table's
order), and the values agree with sqlite3 over the same rows."""
import json
import random
import sqlite3

import pytest

import tolvane

# (WHERE, ORDER BY, LIMIT/OFFSET): the bounds are on p, the order on p.
CASES = [
    ("p > 20 AND p < 40", "p", "LIMIT 10"),
    ("p > 20 AND p < 40", "p DESC", "LIMIT 10"),
    ("p >= 20 AND p <= 40", "p", "LIMIT 7 OFFSET 5"),
    ("p BETWEEN 10 AND 12", "p DESC", "LIMIT 3 OFFSET 2"),
    ("p = 30", "p", "LIMIT 4 OFFSET 1"),
    ("p > 95", "p", "LIMIT 1000"),
    ("p < 3", "p DESC", "LIMIT 5"),
    ("p > 20 AND c = 'x'", "p", "LIMIT 6"),
    ("c = 'y' AND p < 60", "p DESC", "LIMIT 6 OFFSET 3"),
    ("p > 20 AND (c = 'x' OR q < 3) AND p < 80", "p", "LIMIT 9"),
    ("p > 200", "p", "LIMIT 5"),
    ("p > 20 AND p < 40", "p", "LIMIT 0"),
    ("q > 2", "p", "LIMIT 8"),
]


@pytest.fixture(scope="module")
def dbs():
    rng = random.Random(11)
    docs = []
    for i in range(600):
        d = {"k": i, "c": rng.choice("xyz"), "q": rng.randrange(6)}
        r = rng.random()
        if r < 0.9:
            d["p"] = rng.choice([rng.randrange(100), rng.randrange(100) + 0.5])
        elif r < 0.95:
            d["p"] = None
        docs.append(d)
    plain, indexed = tolvane.DB(), tolvane.DB()
    indexed.execute("CREATE INDEX ON t USING btree (p)")
    indexed.execute("CREATE INDEX ON t USING btree (c)")
    for db in (plain, indexed):
        for d in docs:
            db.put(f"t/{d['k']}", json.dumps(dict(d, _collection="t")))
        # Rewrites move a document to another key of the index; it keeps its
        # place among the table's rows.
        for d in docs[::7]:
            db.put(f"t/{d['k']}", json.dumps(dict(d, _collection="t", p=(d["k"] * 7) % 100)))
    for d in docs[::7]:
        d["p"] = (d["k"] * 7) % 100
    con = sqlite3.connect(":memory:")
    con.execute("CREATE TABLE t (k INTEGER, p, c TEXT, q INTEGER)")
    con.executemany("INSERT INTO t VALUES (?, ?, ?, ?)",
                    [(d["k"], d.get("p"), d["c"], d["q"]) for d in docs])
    yield plain, indexed, con
    plain.close()
    indexed.close()


def keyed(db, sql):
    return [(json.loads(h.payload)["k"], json.loads(h.payload).get("p")) for h in db.query(sql)]


@pytest.mark.parametrize("where,order,page", CASES, ids=[" ".join(c) for c in CASES])
def test_index_order_with_limit_gives_the_scans_rows(dbs, where, order, page):
    plain, indexed, con = dbs
    sql = f"SELECT k, p FROM t WHERE {where} ORDER BY {order} {page}"
    got = keyed(indexed, sql)
    assert got == keyed(plain, sql)
    # sqlite3 orders equal values its own way: compare the values only.
    assert [p for _, p in got] == [r[1] for r in con.execute(sql).fetchall()]
    # The plan orders through the index.
    plan = [json.loads(h.payload) for h in indexed.explain(sql)]
    assert [r.get("index") for r in plan if r["step"] == "Sort"] == ["btree"], plan


def test_ordering_the_whole_table_under_limit(dbs):
    """Without a bound, ORDER BY p LIMIT walks the whole index: missing
    members first, then null, then the numbers (ascending); descending the
    reverse."""
    plain, indexed, _ = dbs
    for order in ("p", "p DESC"):
        for page in ("LIMIT 40", "LIMIT 5 OFFSET 30", "LIMIT 700"):
            sql = f"SELECT k, p FROM t ORDER BY {order} {page}"
            assert keyed(indexed, sql) == keyed(plain, sql), sql
