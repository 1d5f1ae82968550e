"""An IN over a declared member with a b-tree, or an OR of tests on such
members, tested together with the filters around it: the planner scans the
typed columns where the b-tree would look up every member (no seed, or a
seed that keeps many of them) and keeps the b-tree where a seed keeps few.
Either way the rows are the stored text's, in the same order, and EXPLAIN
names the index each step's member has, as it did on the b-tree route."""
import json
import random

import pytest

import tolvane

# Member texts as stored: spellings of one number, values a column does not
# hold (-0.0, beyond 2^53, null, missing, other kinds).
NUMBERS = ["0", "1", "1.0", "1e0", "-0.0", "2", "3", "7", "7.5", "9007199254740993", "null",
           None, '"1"', "true", "[1]"]
TEXTS = ['"c1"', '"c2"', '"c3"', '""', '"C1"', '"\\u0063\\u0031"', "null", None, "1", '["c1"]']


def record(i, members):
    parts = ['"_collection": "t"', f'"n": {i}']
    parts += [f'"{k}": {v}' for k, v in members.items() if v is not None]
    return "{" + ", ".join(parts) + "}"


@pytest.fixture(scope="module")
def dbs():
    rnd = random.Random(3)
    rows = [record(i, {"q": rnd.choice(NUMBERS), "c": rnd.choice(TEXTS)}) for i in range(400)]
    indexed, plain = tolvane.DB(), tolvane.DB()
    indexed.execute("CREATE TABLE t (q INTEGER, c TEXT, n INTEGER)")
    for f in ("q", "c", "n"):
        indexed.execute(f"CREATE INDEX ON t USING btree ({f})")
    for db in (indexed, plain):
        for i, text in enumerate(rows):
            db.put(f"t/r{i}", text)
    yield indexed, plain
    indexed.close()
    plain.close()


def marks(db, sql):
    return [r.get("index") for r in (json.loads(h.payload) for h in db.explain(sql))
            if r["step"] in ("Index Scan", "Filter")]


# (condition, the marks EXPLAIN gives its filters)
CASES = [
    ("c IN ('c1', 'c2')", ["btree"]),
    ("c IN ('c1', 'c2') AND q >= 2", ["btree", "btree"]),
    ("q >= 1 AND c IN ('c1', '')", ["btree", "btree"]),
    ("q IN (1, 3) AND c != 'c2'", ["btree", "btree"]),
    ("n IN (5, 17, 30, 41, 52, 399) AND q >= 0", ["btree", "btree"]),
    # A seed that keeps few members.
    ("c IN ('c1', 'c2') AND n < 20", ["btree", "btree"]),
    ("n BETWEEN 100 AND 130 AND c IN ('c1', 'c2', 'c3')", ["btree", "btree"]),
    # A test the columns cannot make: a member the table does not declare, a
    # constant a column does not hold; an IN inside an OR has no b-tree.
    ("c IN ('c1', 'c2') AND x IS NULL", ["btree", None]),
    ("q IN (1, 9007199254740993)", ["btree"]),
    ("(c IN ('c1', 'c3') OR q = 7) AND q < 5", [None, "btree"]),
    # An OR of indexed tests seeds as a union of keys when the union is
    # small, or alone; else its record reads cost more than the columns.
    ("(c = 'c1' OR c = 'c2') AND NOT q < 2", [None, None]),
    ("(n = 5 OR n = 17 OR n = 301) AND NOT q < 0", ["btree", None]),
    ("n = 5 OR n = 17 OR n IN (30, 31)", ["btree"]),
]


@pytest.mark.parametrize("cond,want", CASES, ids=[c[0] for c in CASES])
def test_in_takes_the_cheaper_route_with_the_same_rows(dbs, cond, want):
    indexed, plain = dbs
    assert marks(indexed, f"SELECT n FROM t WHERE {cond}") == want
    for head in ("SELECT n, q, c FROM t", "SELECT COUNT(*) AS k FROM t"):
        for tail in ("", " ORDER BY n DESC LIMIT 9"):
            if "COUNT" in head and tail:
                continue
            sql = f"{head} WHERE {cond}{tail}"
            got = [h.payload for h in indexed.query(sql)]
            assert got == [h.payload for h in plain.query(sql)], sql
    # The condition keeps some rows and leaves out others.
    assert 0 < len(indexed.query(f"SELECT n FROM t WHERE {cond}")) < 400
