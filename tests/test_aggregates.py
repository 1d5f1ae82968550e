"""Aggregates count what is there, the same way in SELECT and MATCH, with or
without b-tree indexes on the aggregated and grouped fields: one row over no
rows (COUNT 0, SUM 0, AVG, MIN and MAX null); COUNT(f) counts the values
present and not null, whatever their kind; COUNT(DISTINCT f) counts in the
value order (1 and 1.0 are one value); MIN and MAX give the number as
stored and a SUM of integers that fits is an integer. value_oracle.aggregate
is the oracle of the random tables."""
import json
import math
import random

import pytest

import tolvane
from query_rows import run, texts
from value_oracle import MISSING, aggregate

# A column of texts, a number, null and a missing member.
V = ["x", 5, None, "y", MISSING]


def db_of(values, indexed, coll="t", fields=("v",), link=True):
    """Documents t/<i> holding each value under v (and n, g beside it when
    given as tuples (v, n, g)); with link, s/a links to every one by "e".
    indexed: b-tree indexes on v, n and g."""
    d = tolvane.DB()
    d.put("s/a", json.dumps({"_collection": "s"}))
    for i, value in enumerate(values):
        doc = {"_collection": coll}
        vals = value if isinstance(value, tuple) else (value,)
        for name, x in zip(fields, vals):
            if x is not MISSING:
                doc[name] = x
        d.put(f"{coll}/{i}", json.dumps(doc))
        if link:
            d.link("s/a", f"{coll}/{i}", "e")
    if indexed:
        for f in ("v", "n", "g"):
            d.execute(f"CREATE INDEX ON {coll} USING btree ({f})")
    return d


MATCH = "FROM MATCH (a:s)-[:e]->(b:t)"
NONE = "FROM MATCH (a:s)-[:e]->(b:nowhere)"

# (values of v, SQL, rows): each SQL runs with and without the indexes.
CASES = [
    # COUNT(f) counts present non-null values of any kind; COUNT(*) every row.
    (V, "SELECT COUNT(v) AS c, COUNT(*) AS n FROM t", [{"c": 3, "n": 5}]),
    (V, f"SELECT COUNT(b.v) AS c, COUNT(*) AS n {MATCH}", [{"c": 3, "n": 5}]),
    (V, "SELECT COUNT(b.v) AS c FROM MATCH (b:t)", [{"c": 3}]),
    (V, "SELECT COUNT(DISTINCT v) AS d FROM t", [{"d": 3}]),
    (V, f"SELECT COUNT(DISTINCT b.v) AS d {MATCH}", [{"d": 3}]),
    # Over no rows: one row, COUNT 0, SUM 0, the others null.
    (V, "SELECT COUNT(*) AS c, MAX(v) AS m FROM t WHERE v > 50", [{"c": 0, "m": None}]),
    (V, "SELECT SUM(v) AS s, AVG(v) AS a, MIN(v) AS lo, MAX(v) AS hi, COUNT(v) AS c, "
        "COUNT(DISTINCT v) AS d FROM t WHERE v > 50",
     [{"s": 0, "a": None, "lo": None, "hi": None, "c": 0, "d": 0}]),
    (V, "SELECT SUM(v) AS s, COUNT(v) AS c FROM nothing", [{"s": 0, "c": 0}]),
    (V, f"SELECT SUM(b.v) AS s, AVG(b.v) AS a, MIN(b.v) AS lo, MAX(b.v) AS hi, "
        f"COUNT(b.v) AS c, COUNT(DISTINCT b.v) AS d, COUNT(*) AS n {NONE}",
     [{"s": 0, "a": None, "lo": None, "hi": None, "c": 0, "d": 0, "n": 0}]),
    (V, "SELECT SUM(a.v) AS s, COUNT(a.v) AS c FROM MATCH (a:nowhere)", [{"s": 0, "c": 0}]),
    # 1 and 1.0 are one value; "1" another; 2^53 and 2^53 + 1 two.
    ([1, 1.0, "1", 2 ** 53, 2 ** 53 + 1, 2.0 ** 53, None], "SELECT COUNT(DISTINCT v) AS d FROM t",
     [{"d": 4}]),
    ([1, 1.0, "1", 2 ** 53, 2 ** 53 + 1, 2.0 ** 53, None],
     f"SELECT COUNT(DISTINCT b.v) AS d {MATCH}", [{"d": 4}]),
    # A text and the value its JSON text spells are two values; equal texts
    # (escapes included) are one.
    (['a"b', 'a"b', "a", {"x": "a"}, ["a"], '["a"]', True, "true", "1", 1, "", ""],
     f"SELECT COUNT(DISTINCT b.v) AS d, COUNT(*) AS n {MATCH}", [{"d": 10, "n": 12}]),
    # Many texts and numbers, each given twice or more.
    ([f"s{i % 40}" for i in range(90)] + [i % 7 for i in range(20)] + [None, "7", 7.0],
     f"SELECT COUNT(DISTINCT b.v) AS d, COUNT(*) AS n {MATCH}", [{"d": 49, "n": 113}]),
    # Numbers keep their form: integers stay integers, a float makes SUM a float.
    ([1, 2, 3], "SELECT SUM(v) AS s, MIN(v) AS lo, MAX(v) AS hi, AVG(v) AS a FROM t",
     [{"s": 6, "lo": 1, "hi": 3, "a": 2.0}]),
    ([1, 2, 3], f"SELECT SUM(b.v) AS s, MIN(b.v) AS lo, MAX(b.v) AS hi, AVG(b.v) AS a {MATCH}",
     [{"s": 6, "lo": 1, "hi": 3, "a": 2.0}]),
    ([1, 2.5, 3.0, "9", True], "SELECT SUM(v) AS s, MIN(v) AS lo, MAX(v) AS hi FROM t",
     [{"s": 6.5, "lo": 1, "hi": 3.0}]),
    ([1, 2.5, 3.0, "9", True], f"SELECT SUM(b.v) AS s, MIN(b.v) AS lo, MAX(b.v) AS hi {MATCH}",
     [{"s": 6.5, "lo": 1, "hi": 3.0}]),
    # Between 3 and 3.0 the integer wins, whatever the order.
    ([3.0, 3, 1.0], "SELECT MAX(v) AS hi, MIN(v) AS lo, SUM(v) AS s FROM t",
     [{"hi": 3, "lo": 1.0, "s": 7.0}]),
    ([3.0, 3, 1.0], f"SELECT MAX(b.v) AS hi, MIN(b.v) AS lo {MATCH}", [{"hi": 3, "lo": 1.0}]),
    # A sum past 64 bits is a float; one that fits stays exact.
    ([2 ** 63, 2 ** 63 - 1], "SELECT SUM(v) AS s FROM t", [{"s": 2 ** 64 - 1}]),
    ([2 ** 63, 2 ** 63], "SELECT SUM(v) AS s FROM t", [{"s": 1.8446744073709552e19}]),
    ([2 ** 63, 2 ** 63 - 1], f"SELECT SUM(b.v) AS s {MATCH}", [{"s": 2 ** 64 - 1}]),
    # Arithmetic in MATCH is a float per row, a missing operand 0.0.
    ([1, 2, MISSING], f"SELECT SUM(b.v * 2) AS s, MIN(b.v + 0) AS lo {MATCH}",
     [{"s": 6.0, "lo": 0.0}]),
]


@pytest.mark.parametrize("indexed", [False, True], ids=["scan", "btree"])
@pytest.mark.parametrize("values,sql,want", CASES, ids=[c[1] for c in CASES])
def test_aggregate_cases(values, sql, want, indexed):
    d = db_of(values, indexed)
    assert texts(run(d, sql)) == texts(want)
    d.close()


def test_edge_aggregates_keep_integers():
    """Over the edges of one hop (streamed) and through the general path."""
    d = tolvane.DB()
    d.put("s/a", json.dumps({"_collection": "s"}))
    for i, w in enumerate([2, 5, None, 1.5]):
        d.put(f"t/{i}", json.dumps({"_collection": "t"}))
        d.link_meta("s/a", f"t/{i}", "e", json.dumps({} if w is None else {"w": w}))
    sql = "SELECT SUM(r.w) AS s, MIN(r.w) AS lo, MAX(r.w) AS hi, AVG(r.w) AS a, COUNT(r.w) AS c"
    assert texts(run(d, f"{sql} FROM MATCH (a:s)-[r:e]->(b)")) == texts(
        [{"s": 8.5, "lo": 1.5, "hi": 5, "a": 8.5 / 3, "c": 3}])
    assert texts(run(d, f"{sql} FROM MATCH (a:s)-[r:e]->(b) WHERE b._key != '3'")) == texts(
        [{"s": 7, "lo": 2, "hi": 5, "a": 3.5, "c": 2}])
    assert texts(run(d, "SELECT SUM(r.w) AS s FROM MATCH (a:s)-[r:e]->(b:nowhere)")) == texts(
        [{"s": 0}])
    d.close()


def stored_number(w):
    """An edge member as it reads back: integers as written (those of 2^53 or
    more in magnitude stay in the metadata, exact), whole doubles below 2^53
    in magnitude as integers (the typed column's form), other doubles as
    they are; None for a non-number."""
    if isinstance(w, bool) or not isinstance(w, (int, float)):  # Whole too
        return None
    if isinstance(w, int):
        return w
    if w.is_integer() and abs(w) < 2 ** 53:
        return int(w)
    return w


def edge_fold_oracle(ws):
    """SUM, AVG, MIN, MAX and COUNT(*) of the numbers among ws, in order."""
    nums = [n for n in map(stored_number, ws) if n is not None]
    if not nums:
        return {"s": 0, "a": None, "lo": None, "hi": None, "n": len(ws)}
    as_float = 0.0
    for x in nums:
        as_float += x
    exact = all(isinstance(x, int) for x in nums)
    total = sum(nums) if exact else as_float
    if exact and not -2 ** 63 <= total < 2 ** 64:
        total = float(total)
    avg = (float(sum(nums)) if exact else as_float) / len(nums)

    def finite(x):
        return x if isinstance(x, int) or math.isfinite(x) else None

    key = lambda x: (x, 0 if isinstance(x, int) else 1)  # noqa: E731
    lo = min(nums, key=key)
    hi = max(nums, key=lambda x: (x, 1 if isinstance(x, int) else 0))
    return {"s": finite(total), "a": finite(avg), "lo": finite(lo), "hi": finite(hi), "n": len(ws)}


NO_META = object()  # an edge linked without metadata


class Whole:
    """Edge metadata that is not an object, stored whole."""

    def __init__(self, value):
        self.value = value


NOT_OBJECT = [Whole("text"), Whole(7), Whole([1, 2]), Whole(None)]

# The members w of the edges of one start, in link order.
EDGE_RUNS = [
    ("ints beyond 2^53 in sum", [2 ** 52, 2 ** 52, 2 ** 52 + 1, 3]),
    ("near 2^63", [2 ** 63 - 1, 2 ** 62, -(2 ** 63), 1]),
    ("large negative ints", [-(2 ** 52)] * 5 + [-7]),
    ("mixed ints and doubles", [1, 2.5, 3, 0.1, 0.2, 7, 1e16, 1.0, -3]),
    ("equal across forms", [2.0, 2, 5.0, 5, -1.0, -1]),
    ("negative zero", [-0.0, 0, -0.0, 0.0]),
    ("fractions only", [0.1, 0.2, 0.3, -0.6]),
    ("overflowing doubles", [1e308, 1e308, -5]),
    ("missing and non-numbers", ["x", MISSING, 4, None, NO_META, "7", 2.5, [3]]
     + NOT_OBJECT),
    ("nothing numeric", [MISSING, NO_META, "a"] + NOT_OBJECT),
    ("booleans column", [True, False, True]),
]


def edge_run_db(ws, spread=1):
    """s/a linked to t/<i> by "e" once per member, with {"w": member} (or
    metadata that is not an object, or none); also a "f" edge with w 1000 per
    target, which a hop of type e must not read."""
    d = tolvane.DB()
    d.put("s/a", json.dumps({"_collection": "s"}))
    for i, w in enumerate(ws):
        d.put(f"t/{i}", json.dumps({"_collection": "t"}))
        if w is NO_META:
            d.link("s/a", f"t/{i}", "e")
        elif isinstance(w, Whole):
            d.link_meta("s/a", f"t/{i}", "e", json.dumps(w.value))
        else:
            d.link_meta("s/a", f"t/{i}", "e", json.dumps({} if w is MISSING else {"w": w}))
        d.link_meta("s/a", f"t/{i}", "f", json.dumps({"w": 1000}))
    return d


@pytest.mark.parametrize("name,ws", EDGE_RUNS, ids=[c[0] for c in EDGE_RUNS])
def test_streamed_edge_aggregates_match_oracle_and_general_path(name, ws):
    """Streamed over one edge type's column, and through the general path
    (a condition on the end node), against the oracle of the stored forms."""
    d = edge_run_db(ws)
    sql = ("SELECT SUM(r.w) AS s, AVG(r.w) AS a, MIN(r.w) AS lo, MAX(r.w) AS hi, "
           "COUNT(*) AS n FROM MATCH (a:s)-[r:e]->(b)")
    want = texts([edge_fold_oracle(ws)])
    assert texts(run(d, sql)) == want
    assert texts(run(d, sql + " WHERE b._key != 'none'")) == want
    # Both types at once: each edge read through its own type's column.
    both = sql.replace("[r:e]", "[r]")
    assert texts(run(d, both)) == texts(run(d, both + " WHERE b._key != 'none'"))
    d.close()


# Values of every kind, numbers in both forms and equal across forms.
POOL = [0, 1, 2, 3, -4, 1.0, 2.0, -0.0, 2.5, 0.5, 2 ** 53, 2 ** 53 + 1, "1", "a", True, False,
        None, MISSING, [1], {"k": 1}]


@pytest.mark.parametrize("indexed", [False, True], ids=["scan", "btree"])
@pytest.mark.parametrize("seed", range(8))
def test_select_and_match_agree_with_the_oracle(seed, indexed):
    """Random columns: every aggregate of SELECT (one row, GROUP BY through
    the grouped path and the index-only path) and of MATCH (without hops,
    over one hop, grouped, through a WITH stage) equals the oracle."""
    rng = random.Random(seed)
    rows = [(rng.choice(POOL), rng.choice(POOL), rng.choice(["p", "q", "r"]))
            for _ in range(rng.randint(0, 25))]
    d = db_of(rows, indexed, fields=("v", "n", "g"))
    kinds = ["count", "distinct", "sum", "avg", "min", "max"]
    sqls = {"count": "COUNT({})", "distinct": "COUNT(DISTINCT {})", "sum": "SUM({})",
            "avg": "AVG({})", "min": "MIN({})", "max": "MAX({})"}
    for field in ("v", "n"):
        values = [r[0 if field == "v" else 1] for r in rows]
        want = {k: aggregate(k, values) for k in kinds}
        items = ", ".join(f"{sqls[k].format(f'{{p}}{field}')} AS {k}" for k in kinds)
        for sql in [f"SELECT {items.format(p='')} FROM t",
                    f"SELECT {items.format(p='b.')} FROM MATCH (b:t)",
                    f"SELECT {items.format(p='b.')} {MATCH}"]:
            assert texts(run(d, sql)) == texts([want]), sql
        # WITH stages fold SUM, AVG, MIN and MAX alike.
        sql = (f"SELECT s, a, lo, hi {MATCH} WITH SUM(b.{field}) AS s, AVG(b.{field}) AS a, "
               f"MIN(b.{field}) AS lo, MAX(b.{field}) AS hi MATCH ('none')")
        assert texts(run(d, sql)) == texts(
            [{"s": want["sum"], "a": want["avg"], "lo": want["min"], "hi": want["max"]}]), sql
        # Grouped: by g, in order of first appearance (SELECT without an
        # index, MATCH) or in index order (the index-only path).
        groups = {}
        for r, x in zip(rows, values):
            groups.setdefault(r[2], []).append(x)
        grouped = [dict({"g": g}, **{k: aggregate(k, xs) for k in kinds if k != "distinct"})
                   for g, xs in groups.items()]
        no_distinct = ", ".join(f"{sqls[k].format(f'{{p}}{field}')} AS {k}" for k in kinds
                                if k != "distinct")
        got = run(d, f"SELECT g, {no_distinct.format(p='')} FROM t GROUP BY g")
        assert sorted(texts(got)) == sorted(texts(grouped)), field
        got = run(d, f"SELECT b.g AS g, {no_distinct.format(p='b.')} {MATCH} GROUP BY b.g")
        assert texts(got) == texts(grouped), field
    d.close()
