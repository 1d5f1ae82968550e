"""Randomized differential trials of plain SELECTs: WHERE trees (AND, OR,
NOT, comparisons across kinds, null and missing members, IN, BETWEEN, LIKE,
@>), ORDER BY over mixed kinds with LIMIT and OFFSET, and aggregates, judged
by the brute-force oracle of where_oracle.py. Each runs without an index and
with a b-tree or hash index on every filtered field, whose answers may not
differ; then the same through writes, transactions, COMPACT and reopen."""
import json
import os
import random

import pytest

import tolvane
from query_rows import opened
from value_oracle import MISSING as ABSENT, aggregate, order_key
from where_oracle import FIELDS, MISSING, condition, document, holds, literal, sql

INDEXES = [None, "btree", "hash"]


def keys(db, q, params=None):
    return sorted(json.loads(h.payload)["_key"] for h in db.query(q, params))


def loaded(index, n=150, seed=1):
    rng = random.Random(seed)
    db = tolvane.DB()
    docs = {}
    for i in range(n):
        k = f"k{i:03d}"
        docs[k] = document(rng)
        db.put("t/" + k, json.dumps({"_collection": "t", **docs[k]}))
    if index:
        for f in FIELDS:
            db.execute(f"CREATE INDEX ON t USING {index} ({f})")
    return db, docs


@pytest.mark.parametrize("index", INDEXES)
def test_random_conditions_match_the_oracle(index):
    db, docs = loaded(index)
    rng = random.Random(5)
    for _ in range(250):
        c = condition(rng)
        q = "SELECT _key FROM t WHERE " + sql(c)
        assert keys(db, q) == sorted(k for k, d in docs.items() if holds(c, d)), q


def sort_key(doc, f):
    v = doc.get(f, ABSENT)
    return order_key(v)


@pytest.mark.parametrize("index", INDEXES)
def test_random_orderings_with_limit_and_offset(index):
    """The sort keys of the page equal the oracle's (rows with equal keys may
    come in any order), over members of every kind."""
    db, docs = loaded(index)
    rng = random.Random(6)
    for _ in range(150):
        c = condition(rng, 1) if rng.random() < 0.7 else None
        order = [(rng.choice(FIELDS), rng.random() < 0.5) for _ in range(rng.randrange(1, 3))]
        limit = rng.choice([None, 0, 1, 5, 30, 200])
        offset = rng.choice([None, 0, 3, 50]) if limit is not None else None
        q = "SELECT _key FROM t" + (" WHERE " + sql(c) if c else "")
        q += " ORDER BY " + ", ".join(f + ("" if asc else " DESC") for f, asc in order)
        q += f" LIMIT {limit}" if limit is not None else ""
        q += f" OFFSET {offset}" if offset is not None else ""
        rows = [k for k, d in docs.items() if c is None or holds(c, d)]
        for f, asc in reversed(order):
            rows.sort(key=lambda k: sort_key(docs[k], f), reverse=not asc)
        start = offset or 0
        page = rows[start:start + limit] if limit is not None else rows[start:]
        got = [json.loads(h.payload)["_key"] for h in db.query(q)]
        show = lambda ks: [[sort_key(docs[k], f) for f, _ in order] for k in ks]  # noqa: E731
        assert show(got) == show(page), q


@pytest.mark.parametrize("index", INDEXES)
def test_random_aggregates_over_conditions(index):
    db, docs = loaded(index)
    rng = random.Random(7)
    for _ in range(120):
        c = condition(rng, 1) if rng.random() < 0.8 else None
        f = rng.choice(FIELDS)
        items = [("count", "COUNT(*)"), ("count", f"COUNT({f})"), ("distinct", f"COUNT(DISTINCT {f})"),
                 ("sum", f"SUM({f})"), ("avg", f"AVG({f})"), ("min", f"MIN({f})"), ("max", f"MAX({f})")]
        picked = rng.sample(items, rng.randrange(1, 4))
        q = "SELECT " + ", ".join(f"{e} AS x{i}" for i, (_, e) in enumerate(picked)) + " FROM t"
        q += " WHERE " + sql(c) if c else ""
        chosen = [d for d in docs.values() if c is None or holds(c, d)]
        want = {}
        for i, (kind, e) in enumerate(picked):
            values = [d.get(f, ABSENT) for d in chosen]
            want[f"x{i}"] = len(chosen) if e == "COUNT(*)" else aggregate(kind, values)
        got = json.loads(db.query(q)[0].payload)
        assert set(got) == set(want), q
        for k, v in want.items():
            if isinstance(v, float):
                assert isinstance(got[k], float) and got[k] == pytest.approx(v, rel=1e-12), q
            else:
                assert got[k] == v and type(got[k]) is type(v), q


@pytest.mark.parametrize("index", INDEXES)
def test_answers_follow_writes_transactions_and_reopen(index, tmp_path):
    rng = random.Random(11)
    path = os.fspath(tmp_path / "db")
    db = opened(path)
    if index:
        for f in FIELDS:
            db.execute(f"CREATE INDEX ON t USING {index} ({f})")
    docs = {}

    def check():
        for _ in range(3):
            c = condition(rng)
            q = "SELECT _key FROM t WHERE " + sql(c)
            assert keys(db, q) == sorted(k for k, d in docs.items() if holds(c, d)), q
        assert keys(db, "SELECT _key FROM t") == sorted(docs)

    def settable(rng):
        v = document(rng).get("a", None)
        return None if isinstance(v, list) else v

    for _ in range(150):
        r = rng.random()
        k = f"k{rng.randrange(60):03d}"
        if r < 0.3:
            docs[k] = document(rng)
            db.put("t/" + k, json.dumps({"_collection": "t", **docs[k]}))
        elif r < 0.4:
            db.remove("t/" + k)
            docs.pop(k, None)
        elif r < 0.55:
            c, f, v = condition(rng, 1), rng.choice(FIELDS), settable(rng)
            hit = [key for key, d in docs.items() if holds(c, d)]
            assert db.execute(f"UPDATE t SET {f} = {literal(v)} WHERE " + sql(c)) == len(hit)
            for key in hit:
                docs[key][f] = v
        elif r < 0.62:
            c = condition(rng, 1)
            hit = [key for key, d in docs.items() if holds(c, d)]
            assert db.execute("DELETE FROM t WHERE " + sql(c)) == len(hit)
            for key in hit:
                del docs[key]
        elif r < 0.67:
            db.execute("COMPACT")
        elif r < 0.72:
            db.close()
            db = opened(path)
        elif r < 0.8:
            db.execute("BEGIN")
            db.execute("DELETE FROM t WHERE " + sql(condition(rng, 1)))
            db.execute("UPDATE t SET a = 99 WHERE " + sql(condition(rng, 1)))
            db.execute("ROLLBACK")
        else:
            db.execute("BEGIN")
            c = condition(rng, 1)
            db.execute("DELETE FROM t WHERE " + sql(c))
            docs = {key: d for key, d in docs.items() if not holds(c, d)}
            c, v = condition(rng, 1), rng.randrange(5)
            db.execute(f"UPDATE t SET b = {v} WHERE " + sql(c))
            for d in docs.values():
                if holds(c, d):
                    d["b"] = v
            db.execute("COMMIT")
        check()
    db.close()


# Array containment looks for each listed value with the equality of =, so
# that number literals (read as floats) find integer elements.
CONTAINS = [
    ("tags @> [1]", ["ints", "one_float", "mixed", "twice"]),
    ("tags @> [1.0]", ["ints", "one_float", "mixed", "twice"]),
    ("tags @> 1", ["ints", "one_float", "mixed", "twice"]),
    ("tags @> [1, 2]", ["ints"]),
    ("tags @> [2, 1, 1]", ["ints"]),
    ("tags @> ['x', 1]", ["mixed"]),
    ("tags @> [true]", ["bools"]),
    ("tags @> []", ["bools", "empty", "ints", "mixed", "nested", "one_float", "twice"]),
    ("NOT (tags @> [1])", ["bools", "empty", "nested", "object", "scalar"]),
    ("tags @> [3]", []),
    ("tags @> ['1']", []),
]
CONTAINED = {
    "ints": [1, 2], "one_float": [1.0], "mixed": ["x", 1], "twice": [1, 1], "bools": [True],
    "empty": [], "nested": [[1]], "object": {"a": 1}, "scalar": 1,
}


@pytest.mark.parametrize("index", [None, "btree", "gin"])
def test_array_containment_compares_numbers_by_value(index):
    db = tolvane.DB()
    if index:
        db.execute(f"CREATE INDEX ON t USING {index} (tags)")
    for k, v in CONTAINED.items():
        db.put("t/" + k, json.dumps({"_collection": "t", "tags": v}))
    db.put("t/missing", '{"_collection": "t"}')
    for where, want in CONTAINS:
        assert keys(db, "SELECT _key FROM t WHERE " + where) == sorted(want + (["missing"] if where.startswith("NOT") else [])), where
    # a list parameter binds floats, and finds integer elements too
    assert keys(db, "SELECT _key FROM t WHERE tags @> $1", [[2, 1]]) == ["ints"]
    assert db.execute("UPDATE t SET hit = true WHERE tags @> [2]") == 1


# HAVING filters groups: without GROUP BY nothing would apply it, so the
# statement is refused rather than answered as if HAVING were not there.
@pytest.mark.parametrize("q", [
    "SELECT _key FROM t HAVING a > 2",
    "SELECT COUNT(*) AS n FROM t HAVING n > 1000",
    "SELECT COUNT(*) AS n FROM t WHERE a > 1 HAVING COUNT(*) = 0",
])
def test_having_without_group_by_is_refused(q):
    db, _ = loaded(None, n=20)
    with pytest.raises(OSError, match="HAVING needs GROUP BY"):
        db.query(q)
    with pytest.raises(OSError, match="HAVING needs GROUP BY"):
        db.explain(q)
    # with GROUP BY it filters the groups
    rows = [json.loads(h.payload) for h in
            db.query("SELECT b, COUNT(*) AS n FROM t GROUP BY b HAVING n > 1000")]
    assert rows == []
