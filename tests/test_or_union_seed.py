"""An OR whose every branch is one test a b-tree answers (an equality, an
IN, a range) seeds the query with the union of those keys' rows when the
union is small: the rows are the scan's, in the table's order, each once.
EXPLAIN marks the OR with the b-tree where it seeds."""
import json
import random

import pytest

from twin_tables import indexed_and_plain

VALUES = ["0", "1", "1.0", "-0.0", "2", "3", "7", "7.5", "9007199254740993", "null", None,
          '"1"', '"a"', '"b"', "true", "false", "[1]", '{"x": 1}']


@pytest.fixture(scope="module")
def dbs():
    rnd = random.Random(8)
    texts = []
    for i in range(800):
        parts = ['"_collection": "t"', f'"n": {i}']
        for f in ("a", "b", "c"):
            # Mostly values no case names, so a union of a few keys is small.
            v = rnd.choice(VALUES) if rnd.random() < 0.3 else str(rnd.randrange(100, 400))
            if v is not None:
                parts.append(f'"{f}": {v}')
        texts.append("{" + ", ".join(parts) + "}")
    # A rewrite files a row under other keys; it keeps its place.
    indexed, plain = indexed_and_plain(
        texts, ["a", "b", "n"], 13,
        lambda i: texts[(i * 7) % 800].replace('"n": ', '"m": 0, "n": ', 1))
    yield indexed, plain
    indexed.close()
    plain.close()


# (condition, whether the OR seeds)
CASES = [
    ("a = 1 OR b = 2", True),
    ("a = 1 OR a = 1.0 OR n = 5", True),
    ("n = 17 OR n IN (3, 17, 799) OR a = 'a'", True),
    ("n < 10 OR n > 790 OR n BETWEEN 400 AND 405", True),
    ("a = true OR b = -0.0 OR a = 9007199254740993", True),
    ("(a = 1 OR b = 7.5) AND n > 100", True),
    ("n >= 300 AND (a = 2 OR b = 3)", False),  # the range seeds first
    ("a = 1 OR c = 2", False),                 # c has no b-tree
    ("a = 1 OR (b = 2 AND n < 50)", False),    # a branch of two tests
    ("a = 1 OR b IS NULL", False),
    ("n < 600 OR a = 1", False),               # the union is most of the table
]


def rows(db, sql):
    return [(h.slug, h.payload) for h in db.query(sql)]


@pytest.mark.parametrize("cond,seeds", CASES, ids=[c[0] for c in CASES])
def test_or_of_indexed_tests_gives_the_scans_rows(dbs, cond, seeds):
    indexed, plain = dbs
    for tail in ("", " ORDER BY n DESC LIMIT 7", " LIMIT 5 OFFSET 3"):
        sql = f"SELECT n, a, b FROM t WHERE {cond}{tail}"
        assert rows(indexed, sql) == rows(plain, sql), sql
    count = f"SELECT COUNT(*) AS k FROM t WHERE {cond}"
    assert rows(indexed, count) == rows(plain, count)
    assert 0 < json.loads(indexed.query(count)[0].payload)["k"] < 800
    plan = [json.loads(h.payload) for h in indexed.explain(f"SELECT n FROM t WHERE {cond}")]
    marked = [r.get("index") for r in plan if r["detail"].startswith("OR (")]
    assert marked == (["btree"] if seeds else [None]), plan
