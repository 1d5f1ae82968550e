"""Randomized trials of ORDER BY pages with and without an index on the sort
key, after writes that rewrite, update and remove rows of every kind of
value (numbers of both forms, -0.0, text, booleans, null, missing, arrays,
objects).

A sort that an index answers may order rows with equal keys differently
from a scan, so: an ORDER BY that ends with `_key` gives the same page
whatever the index; without it, a page holds the same sequence of keys
(equal as the sort judges them: 1 and 1.0 alike) and, without LIMIT or
OFFSET, the same rows."""
import json
import random

import pytest

import tolvane
from value_oracle import MISSING, order_key

VALUES = [0, 1, 1.0, 2, 2.5, -1, -0.0, "x", "1", "", "é", "B", None, True, False, [1],
          {"k": 1}, MISSING, 2**53 + 1, 1e300]
INDEXES = [None, "btree", "hash"]


def doc(rng):
    d = {"_collection": "t", "w": rng.randint(0, 5)}
    v = rng.choice(VALUES)
    if v is not MISSING:
        d["v"] = v
    return d


def loaded(seed, index):
    rng = random.Random(seed)
    db = tolvane.DB()
    if index:
        db.execute(f"CREATE INDEX ON t USING {index} (v)")
    for i in range(100):
        db.put(f"t/k{i:03d}", json.dumps(doc(rng)))
    for _ in range(40):
        key, r = f"k{rng.randrange(100):03d}", rng.random()
        if r < 0.3:
            db.remove(f"t/{key}")
        elif r < 0.6:
            db.execute(f"UPDATE t SET v = $1 WHERE _key = '{key}'",
                       [rng.choice([3, 0.5, "y", None, True])])
        else:
            db.put(f"t/{key}", json.dumps(doc(rng)))
    return db


def statements(seed, n=50):
    rng = random.Random(seed * 7919)
    for _ in range(n):
        where = rng.choice(["", " WHERE w > 2", " WHERE v > 0", " WHERE v != 1",
                            " WHERE v IS NOT NULL", " WHERE v IN (1, 'x', 2.5)",
                            " WHERE w < 4 AND v >= -1"])
        order = "v" + rng.choice(["", " ASC", " DESC"])
        page = rng.choice(["", " LIMIT 1", " LIMIT 7", " LIMIT 5 OFFSET 3", " LIMIT 3 OFFSET 90",
                           " OFFSET 10"])
        yield f"SELECT _key, v FROM t{where} ORDER BY {order}", page


def sort_keys(rows):
    return [order_key(r.get("v", MISSING)) for r in rows]


@pytest.mark.parametrize("seed", range(4))
def test_pages_agree_with_and_without_an_index(seed):
    dbs = {index: loaded(seed, index) for index in INDEXES}

    def rows(index, sql):
        return [json.loads(h.payload) for h in dbs[index].query(sql)]

    for head, page in statements(seed):
        plain = rows(None, head + page)
        ordered = rows(None, head + ", _key" + page)
        for index in INDEXES[1:]:
            assert rows(index, head + ", _key" + page) == ordered, (index, head, page)
            got = rows(index, head + page)
            assert sort_keys(got) == sort_keys(plain), (index, head, page)
            if not page:
                canon = lambda rs: sorted(json.dumps(r, sort_keys=True) for r in rs)  # noqa: E731
                assert canon(got) == canon(plain), (index, head)
