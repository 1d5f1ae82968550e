"""Randomized pages of ORDER BY over one to three sort keys (members and a
`->` path, each ascending or descending, then `_key`), with WHERE
conditions, LIMIT and OFFSET at the table's edges, and SELECT DISTINCT over
such pages; without an index and with a b-tree or hash index on a sort or
condition member, after rows were rewritten once the index existed.

The oracle is Python's sort in the value order (absent < null < bool <
number < string < array < object). SELECT DISTINCT drops a row equal to an
earlier one of the page, members compared by value (1 equals 1.0, an
absent member differs from a null one)."""
import json
import random

import pytest

import tolvane
from query_rows import texts
from value_oracle import MISSING, order_key

VALUES = [0, 1, 2, 3, -1, 2.5, 1.0, -0.0, "x", "y", "", True, False, None, [1], {"k": 1},
          MISSING, 2 ** 53 + 1, 1e300]
INDEXES = [None, "btree a", "hash a", "btree b", "btree w"]
PAGES = [(1, 0), (5, 0), (10, 3), (3, 295), (1000, 0), (7, 50), (0, 0), (2, 299)]


def number(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool)


def path_value(doc, name):
    if name.startswith("o->"):
        o = doc.get("o", MISSING)
        return o.get("k", MISSING) if isinstance(o, dict) else MISSING
    return doc.get(name, MISSING)


def sort(rows, keys):
    """rows sorted by keys [(name, descending)], the last key first."""
    for name, desc in reversed(keys):
        rows.sort(key=lambda d: order_key(path_value(d, name)), reverse=desc)
    return rows


CONDS = [
    ("", lambda d: True),
    (" WHERE w > 0", lambda d: d["w"] > 0),
    (" WHERE w <= 1", lambda d: d["w"] <= 1),
    (" WHERE a = 1", lambda d: number(d.get("a")) and d["a"] == 1),
    (" WHERE a != 2", lambda d: not (number(d.get("a")) and d["a"] == 2)),
    (" WHERE b > 0", lambda d: number(d.get("b")) and d["b"] > 0),
    (" WHERE a IS NULL", lambda d: d.get("a") is None),
]


def table(seed):
    rng = random.Random(seed)
    docs = {}
    for i in range(300):
        d = {"w": rng.randint(0, 3)}
        for f in "ab":
            v = rng.choice(VALUES)
            if v is not MISSING:
                d[f] = v
        if rng.random() < 0.5:
            d["o"] = {"k": rng.choice(VALUES[:8])}
        docs["k%03d" % i] = d
    rewrites = [("k%03d" % rng.randrange(300), rng.choice([3, 0.5, "y", None, True, 7]))
                for _ in range(40)]
    return docs, rewrites


def loaded(docs, rewrites, index):
    db = tolvane.DB()
    if index:
        kind, field = index.split()
        db.execute("CREATE INDEX ON t USING %s (%s)" % (kind, field))
    for k, d in docs.items():
        db.put("t/" + k, json.dumps(dict(d, _collection="t")))
    for k, v in rewrites:
        db.execute("UPDATE t SET a = $1 WHERE _key = $2", [v, k])
    return db


@pytest.mark.parametrize("seed", range(3))
def test_ordered_and_distinct_pages_match_the_oracle(seed):
    docs, rewrites = table(seed)
    for k, v in rewrites:
        docs[k]["a"] = v
    rows = [dict(d, _key=k) for k, d in docs.items()]
    dbs = {index: loaded(docs, rewrites, index) for index in INDEXES}
    rng = random.Random(seed * 7919)
    for _ in range(120):
        where, pred = rng.choice(CONDS)
        keys = [(name, rng.random() < 0.5)
                for name in rng.sample(["a", "b", "w", "o->'k'"], rng.randint(1, 3))]
        keys.append(("_key", rng.random() < 0.5))
        limit, offset = rng.choice(PAGES)
        order = ", ".join(name + (" DESC" if desc else "") for name, desc in keys)
        page = " LIMIT %d OFFSET %d" % (limit, offset)
        chosen = sort([d for d in rows if pred(d)], keys)[offset:offset + limit]

        sql = "SELECT _key FROM t%s ORDER BY %s%s" % (where, order, page)
        want = [d["_key"] for d in chosen]
        for index, db in dbs.items():
            got = [json.loads(h.payload)["_key"] for h in db.query(sql)]
            assert got == want, (index, sql)

        cols = rng.sample(["a", "b", "w"], rng.randint(1, 2))
        distinct, seen = [], set()
        for d in chosen:
            key = tuple(order_key(d.get(c, MISSING)) for c in cols)
            if key not in seen:
                seen.add(key)
                distinct.append({c: d[c] for c in cols if c in d})
        sql = "SELECT DISTINCT %s FROM t%s ORDER BY %s%s" % (", ".join(cols), where, order, page)
        for index, db in dbs.items():
            got = [json.loads(h.payload) for h in db.query(sql)]
            assert texts(got) == texts(distinct), (index, sql)
    for db in dbs.values():
        db.close()
