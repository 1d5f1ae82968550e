"""Laws every WHERE must keep, tried on random conditions of every kind the
dialect has (comparisons of members of mixed kinds, IN and NOT IN with
NULL, BETWEEN, IS [NOT] NULL, LIKE and ILIKE on accented text, @>, BM25
and SEARCH filters, ST_DWITHIN and ST_CONTAINS, a calendar function, key
lookups, the reserved timestamps) and trees of them, over a table whose
b-tree, hash, GIN, GiST and spatial indexes are a random choice, while
`put` and `remove` change its rows between statements:

- a condition and its NOT split the table: every row passes exactly one
  (a comparison with a missing member is false and its negation true);
- COUNT(*) under the condition counts the rows the condition keeps, and
  the counts of GROUP BY groups add up to it;
- a LIMIT/OFFSET page of the rows ordered by _key is that slice of them;
- `c1 AND c2` keeps the rows both keep, `c1 OR c2` those either keeps.

A route that an index answers in one form but not in another (the
condition alone, under NOT, inside AND or OR, counted rather than listed)
shows as a broken law."""
import json
import random

import pytest

import tolvane

WORDS = ["alpha", "bravo", "charlie", "delta", "echo", "straße", "école"]
N_KEYS = 34
OPTIONAL_INDEXES = [("btree", "n"), ("hash", "n"), ("gin", "s"), ("gist", "s"), ("spatial", "g"),
                    ("spatial", "geometry"), ("btree", "s")]


def document(rng):
    d = {"_collection": "t"}
    if rng.random() < 0.8:
        d["n"] = rng.choice([0, 1, 2, 3, 1.0, 2.5, -1, None, "1", True, [1, 2]])
    if rng.random() < 0.8:
        d["s"] = (" ".join(rng.choice(WORDS) for _ in range(rng.randint(1, 3)))
                  if rng.random() < 0.9 else rng.choice([5, None]))
    if rng.random() < 0.6:
        d["tags"] = rng.sample(["x", "y", "z", 1], rng.randint(0, 3))
    if rng.random() < 0.5:
        d["g"] = {"type": "Point", "coordinates": [rng.uniform(-3, 3), rng.uniform(-3, 3)]}
    if rng.random() < 0.2:
        d["geometry"] = {"type": "Polygon",
                         "coordinates": [[[0, 0], [2, 0], [2, 2], [0, 2], [0, 0]]]}
    if rng.random() < 0.5:
        d["at"] = rng.choice(["2024-03-05T10:00:00Z", "2023-12-31T23:00:00-02:00",
                              "2024-03-05", "x"])
    return d


def leaf(rng):
    q = lambda v: "'" + v + "'"  # noqa: E731
    forms = [
        lambda: f"n {rng.choice(['=', '!=', '<', '>', '<=', '>='])} "
                f"{rng.choice(['0', '1', '2', '1.0', '2.5'])}",
        lambda: f"n = {rng.choice(['NULL', 'TRUE', q('1')])}",
        lambda: f"n IN ({', '.join(rng.sample(['0', '1', '2.5', 'NULL', q('1'), 'TRUE'], 2))})",
        lambda: f"n NOT IN ({', '.join(rng.sample(['0', '1', '2.5', 'NULL', q('1')], 2))})",
        lambda: f"n BETWEEN {rng.randint(-1, 2)} AND {rng.randint(0, 3)}",
        lambda: f"n IS {rng.choice(['', 'NOT '])}NULL",
        lambda: f"s {rng.choice(['LIKE', 'ILIKE'])} "
                f"{q(rng.choice(['ha', 'ALP', 'a%o', 'ß', 'É', 'cole']))}",
        lambda: f"s = {q(rng.choice(WORDS))}",
        lambda: f"tags @> {q(rng.choice(['x', 'y']))}",
        lambda: f"BM25(s, {q(rng.choice(WORDS))}) > {rng.choice(['0', '0.1', '0.5'])}",
        lambda: f"SEARCH({q(rng.choice(['alpah', 'bravo', 'echo delta', 'ecole']))})",
        lambda: f"ST_DWITHIN(g, POINT({rng.randint(-2, 2)} {rng.randint(-2, 2)}), "
                f"{rng.choice([50, 150, 300])})",
        lambda: f"ST_CONTAINS(geometry, POINT({rng.uniform(-1, 3):.2f} {rng.uniform(-1, 3):.2f}))",
        lambda: f"YEAR(at) = {rng.choice([2024, 2023, 0])}",
        lambda: "_key IN ('k1', 'k2', 'k3')",
        lambda: f"_key = 'k{rng.randint(0, N_KEYS)}'",
        lambda: "_created_unix > 0",
    ]
    return rng.choice(forms)()


def condition(rng, depth=0):
    k = rng.random()
    if depth < 2 and k < 0.15:
        join = rng.choice([" AND ", " OR "])
        return "(" + condition(rng, depth + 1) + join + condition(rng, depth + 1) + ")"
    if depth < 2 and k < 0.2:
        return "NOT (" + condition(rng, depth + 1) + ")"
    return leaf(rng)


def rows(db, sql):
    return [json.loads(h.payload) for h in db.query(sql)]


def keys(db, where, tail=""):
    return [r["_key"] for r in rows(db, f"SELECT _key FROM t WHERE {where} ORDER BY _key{tail}")]


@pytest.mark.parametrize("seed", range(8))
def test_where_laws_hold_for_every_condition_kind(seed):
    rng = random.Random(seed)
    db = tolvane.DB()
    live = set()
    for i in range(30):
        db.put(f"t/k{i}", json.dumps(document(rng)))
        live.add(f"k{i}")
    db.execute("CREATE INDEX ON t USING bm25 (s)")
    db.execute("CREATE INDEX ON t USING search (s)")
    for kind, field in OPTIONAL_INDEXES:
        if rng.random() < 0.5:
            db.execute(f"CREATE INDEX ON t USING {kind} ({field})")
    kept = 0
    for _ in range(50):
        if rng.random() < 0.2:
            key = f"k{rng.randint(0, N_KEYS)}"
            if rng.random() < 0.8:
                db.put(f"t/{key}", json.dumps(document(rng)))
                live.add(key)
            else:
                db.remove(f"t/{key}")
                live.discard(key)
        c = condition(rng)
        got = keys(db, c)
        kept += len(got)
        negated = keys(db, f"NOT ({c})")
        assert not set(got) & set(negated), c
        assert set(got) | set(negated) == live, c
        assert rows(db, f"SELECT COUNT(*) AS n FROM t WHERE {c}") == [{"n": len(got)}], c
        groups = rows(db, f"SELECT n, COUNT(*) AS k FROM t WHERE {c} GROUP BY n")
        assert sum(g["k"] for g in groups) == len(got), c
        offset, limit = rng.randint(0, len(got)), rng.randint(0, 4)
        assert keys(db, c, f" LIMIT {limit} OFFSET {offset}") == got[offset:offset + limit], c
        c2 = condition(rng)
        other = set(keys(db, c2))
        assert set(keys(db, f"({c}) AND ({c2})")) == set(got) & other, (c, c2)
        assert set(keys(db, f"({c}) OR ({c2})")) == set(got) | other, (c, c2)
    db.close()
    # The conditions keep rows, not only nothing or everything.
    assert 0 < kept < 50 * len(live)
