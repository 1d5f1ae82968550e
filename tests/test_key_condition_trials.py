"""Random condition trees that name rows by key (`_key =`, `_key IN`,
`_key !=`, `_id =`, `_id IN`) inside AND, OR and NOT, beside conditions on
a member, against rows whose stored `_key` or `_id` differs from their
slug, several rows sharing one `_key`, and a row of another table holding
the same `_key`; in SELECT, UPDATE and DELETE, without an index and with a
b-tree or hash index on the member. The oracle reads the stored `_key` and
`_id` of each row."""
import json
import random

import pytest

import tolvane
from match_oracle import literal_sql as lit

KEYS = ["a", "b", "c", "d", "x/y", "", "1", "k1", "k2"]
IDS = ["t/a", "t/b", "t/k1", "t/k2", "z/q", "u/a"]


def number(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool)


def cond(rng, depth=0):
    """(SQL text, predicate over a stored row)."""
    r = rng.random()
    if depth < 2 and r < 0.3:
        (c1, p1), (c2, p2) = cond(rng, depth + 1), cond(rng, depth + 1)
        if rng.random() < 0.5:
            return "(%s AND %s)" % (c1, c2), lambda d: p1(d) and p2(d)
        return "(%s OR %s)" % (c1, c2), lambda d: p1(d) or p2(d)
    if depth < 2 and r < 0.4:
        c1, p1 = cond(rng, depth + 1)
        return "NOT (%s)" % c1, lambda d: not p1(d)
    r = rng.random()
    if r < 0.25:
        v = rng.choice(KEYS)
        return "_key = %s" % lit(v), lambda d: d["_key"] == v
    if r < 0.4:
        vs = rng.sample(KEYS, 3)
        return "_key IN (%s)" % ", ".join(map(lit, vs)), lambda d: d["_key"] in vs
    if r < 0.5:
        v = rng.choice(KEYS)
        return "_key != %s" % lit(v), lambda d: d["_key"] != v
    if r < 0.62:
        v = rng.choice(IDS)
        return "_id = %s" % lit(v), lambda d: d["_id"] == v
    if r < 0.7:
        vs = rng.sample(IDS, 2)
        return "_id IN (%s)" % ", ".join(map(lit, vs)), lambda d: d["_id"] in vs
    v, op = rng.randrange(3), rng.choice(["=", "!=", ">"])
    test = {"=": lambda x: number(x) and x == v, "!=": lambda x: not (number(x) and x == v),
            ">": lambda x: number(x) and x > v}[op]
    return "n %s %d" % (op, v), lambda d: test(d.get("n"))


def loaded(rng, index):
    db = tolvane.DB()
    if index:
        db.execute("CREATE INDEX ON t USING %s (n)" % index)
    rows = {}
    for i in range(12):
        slug = "t/k%d" % i
        doc = {"_collection": "t", "n": rng.randint(0, 2)}
        r = rng.random()
        if r < 0.5:
            doc["_key"] = rng.choice(KEYS)
        elif r < 0.65:
            doc["_id"] = rng.choice(IDS)
        db.put(slug, json.dumps(doc))
        rows[slug] = json.loads(db.get(slug))
    db.put("u/a", json.dumps({"_collection": "u", "_key": "a", "n": 1}))
    return db, rows


@pytest.mark.parametrize("index", [None, "btree", "hash"])
@pytest.mark.parametrize("seed", range(8))
def test_key_conditions_in_trees_match_the_stored_keys(seed, index):
    rng = random.Random(seed)
    db, rows = loaded(rng, index)
    for _ in range(30):
        c, pred = cond(rng)
        got = sorted(h.slug for h in db.query("SELECT _key FROM t WHERE " + c))
        assert got == sorted(s for s, d in rows.items() if pred(d)), c
    c, pred = cond(rng)
    hit = sorted(s for s, d in rows.items() if pred(d))
    assert db.execute("UPDATE t SET hit = 1 WHERE " + c) == len(hit), c
    assert sorted(h.slug for h in db.query("SELECT _key FROM t WHERE hit = 1")) == hit, c
    c, pred = cond(rng)
    kept = sorted(s for s, d in rows.items() if not pred(d))
    assert db.execute("DELETE FROM t WHERE " + c) == len(rows) - len(kept), c
    assert sorted(h.slug for h in db.query("SELECT _key FROM t")) == kept, c
    assert json.loads(db.get("u/a"))["n"] == 1
    db.close()
