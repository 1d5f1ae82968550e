"""A range or equality on an indexed member under ORDER BY that member and
LIMIT walks the index from one bound and tests the other as it goes: the
rows are the scan's rows, in the scan's order (ties in the table's order),
for every kind of bound, both directions and any page, over values of every
kind and spelling."""
import json
import random

import pytest

from twin_tables import indexed_and_plain

# Values of the indexed member: ties, every spelling of a number, the
# integers a double cannot hold, and values of other kinds that no range
# keeps.
VALUES = ["0", "-0.0", "0.0", "1", "1.0", "1e0", "2.5", "25e-1", "-3", "-3.5", "10", "1E1",
          "9007199254740992", "9007199254740993", "18446744073709551615",
          "-9223372036854775808", "1.7976931348623157e308", "-1.7976931348623157e308",
          "5e-324", "\"5\"", "\"\"", "true", "false", "null", "[1]", "{\"v\": 1}", None]

BOUNDS = [
    "v > 1", "v >= 1", "v < 1", "v <= 1", "v > -3.5 AND v < 10", "v >= -3 AND v <= 2.5",
    "v > 1 AND v < 1", "v >= 1 AND v <= 1", "v > 10 AND v < 2", "v BETWEEN 0 AND 1",
    "v BETWEEN 2.5 AND -1", "v = 1", "v = 0", "v = 2.5", "v = 42", "v > 9007199254740992",
    "v >= 9007199254740993", "v < -1e308", "v > 1e308", "v <= 0", "v >= 0",
    "v < 3 AND w = 'a'",
]
PAGES = ["LIMIT 1", "LIMIT 5", "LIMIT 4 OFFSET 3", "LIMIT 200", "LIMIT 0", "LIMIT 2 OFFSET 40"]


@pytest.fixture(scope="module")
def dbs():
    rng = random.Random(5)
    texts = []
    for i in range(160):
        v = rng.choice(VALUES)
        member = "" if v is None else f', "v": {v}'
        texts.append(f'{{"_collection": "t", "i": {i}, "w": "{rng.choice("ab")}"{member}}}')
    # A rewrite files a row under another key; it keeps its place in the table.
    indexed, plain = indexed_and_plain(
        texts, ["v"], 9, lambda i: texts[(i * 5) % 160].replace('"i": ', '"was": 0, "i": ', 1))
    yield plain, indexed
    plain.close()
    indexed.close()


def rows(db, sql):
    return [(h.slug, h.payload) for h in db.query(sql)]


@pytest.mark.parametrize("bound", BOUNDS)
def test_walked_bounds_give_the_scans_rows(dbs, bound):
    plain, indexed = dbs
    for order in ("v", "v DESC"):
        for page in PAGES:
            sql = f"SELECT _key AS k, v, i FROM t WHERE {bound} ORDER BY {order} {page}"
            assert rows(indexed, sql) == rows(plain, sql), sql
            plan = [json.loads(h.payload) for h in indexed.explain(sql)]
            assert [r.get("index") for r in plan if r["step"] == "Sort"] == ["btree"], (sql, plan)
    # The bounds keep some rows and leave out others, over the whole table.
    every = f"SELECT i FROM t WHERE {bound}"
    assert len(rows(indexed, every)) == len(rows(plain, every)) < 160
