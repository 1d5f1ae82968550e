"""Random trials of GROUP BY with aggregates against value_oracle: group
keys of every kind (1 and 1.0 one group, "1", true, arrays, objects, null
and missing one group), one and two grouping fields, COUNT(DISTINCT ...)
per group, HAVING on an alias and on an aggregate, ORDER BY an aggregate
with LIMIT, and WHERE conditions that an index answers; without indexes,
with b-tree and with hash indexes on every field, and after writes made
once the indexes exist. The numbers are exact in binary, so sums do not
depend on the order rows are read in."""
import json
import random

import pytest

import tolvane
from query_rows import texts
from value_oracle import MISSING, aggregate, group_key, group_value

VALUES = [0, 1, 2, -4, 1.0, 2.0, -0.0, 2.5, -3.5, 7, 2 ** 40, "1", "a", "", True, False, None,
          MISSING, [1], {"k": 1}]
GROUPS = [1, 1.0, "1", True, None, MISSING, "p", [1], {"a": 1}, 0, -0.0, 2.5, "", False]
AGGS = {"c": "COUNT(v)", "d": "COUNT(DISTINCT v)", "s": "SUM(v)", "a": "AVG(v)", "lo": "MIN(v)",
        "hi": "MAX(v)", "n": "COUNT(*)"}
KIND = {"c": "count", "d": "distinct", "s": "sum", "a": "avg", "lo": "min", "hi": "max"}
FIELDS = ("v", "g", "h", "w")
WHERES = [("", lambda r: True), ("WHERE w = 1", lambda r: r["w"] == 1),
          ("WHERE w IN (0, 2)", lambda r: r["w"] in (0, 2)), ("WHERE w > 0", lambda r: r["w"] > 0)]


def fold(rows):
    """The aggregates of the rows (dicts of v, g, h, w; MISSING for absent)."""
    vs = [r["v"] for r in rows]
    out = {k: aggregate(kind, vs) for k, kind in KIND.items()}
    out["n"] = len(rows)
    return out


def run(db, sql):
    return [json.loads(h.payload) for h in db.query(sql)]


@pytest.mark.parametrize("index", [None, "btree", "hash"])
@pytest.mark.parametrize("seed", range(6))
def test_grouped_aggregates_match_the_oracle(seed, index):
    rng = random.Random(seed)

    def row():
        return {"v": rng.choice(VALUES), "g": rng.choice(GROUPS), "h": rng.choice(GROUPS[:6]),
                "w": rng.randrange(3)}

    db = tolvane.DB()

    def put(slug, r):
        doc = {"_collection": "t"}
        doc.update({f: x for f, x in r.items() if x is not MISSING})
        db.put(slug, json.dumps(doc))

    model = {}
    for i in range(rng.randint(0, 40)):
        model["t/%d" % i] = row()
        put("t/%d" % i, model["t/%d" % i])
    if index:
        for f in FIELDS:
            assert db.execute("CREATE INDEX ON t USING %s (%s)" % (index, f)) == 1
    for _ in range(rng.randrange(1, 12)):
        slug = "t/%d" % rng.randrange(45)
        if rng.random() < 0.3:
            db.remove(slug)
            model.pop(slug, None)
        else:
            model[slug] = row()
            put(slug, model[slug])
    items = ", ".join("%s AS %s" % (sql, k) for k, sql in AGGS.items())
    for where, pred in WHERES:
        chosen = [r for r in model.values() if pred(r)]
        assert texts(run(db, "SELECT %s FROM t %s" % (items, where))) == texts([fold(chosen)]), where
        for by in (("g",), ("g", "h")):
            groups = {}
            for r in chosen:
                key = tuple(group_key(r[f]) for f in by)
                groups.setdefault(key, (tuple(r[f] for f in by), []))[1].append(r)
            want = [dict({f: group_value(x) for f, x in zip(by, vals)}, **fold(rs))
                    for vals, rs in groups.values()]
            cols = ", ".join(by)
            ctx = (where, by)

            def got_rows(tail):
                # A group of null or missing values shows the key as null.
                return [dict(r, **{f: r.get(f) for f in by}) for r in run(
                    db, "SELECT %s, %s FROM t %s GROUP BY %s %s" % (cols, items, where, cols, tail))]

            assert sorted(texts(got_rows(""))) == sorted(texts(want)), ctx
            for t in (0, 1, 2):
                assert sorted(texts(got_rows("HAVING n > %d" % t))) == sorted(
                    texts([x for x in want if x["n"] > t])), (ctx, t)
                assert sorted(texts(got_rows("HAVING SUM(v) >= %d" % t))) == sorted(
                    texts([x for x in want if x["s"] >= t])), (ctx, t)
            got = got_rows("ORDER BY n DESC LIMIT 2")
            assert [r["n"] for r in got] == sorted((x["n"] for x in want), reverse=True)[:2], ctx
            assert all(texts([r])[0] in texts(want) for r in got), ctx
    db.close()


# Doubles whose sum depends on the order of its terms: 2^60 - 2^60 + 0.5 is
# 0.5, but -2^60 + 0.5 + 2^60 (their order in an index) is 0.
CANCELLING = [
    [2.0 ** 60, -2.0 ** 60, 0.5],
    [1e308, 1.0, 0.5, -1e308, 0.5],
    [-1e308, 0.5, 1e308, 0.5, 3, 2.0 ** 60],
    [0.5, 2.0 ** 53, 0.5, -2.0 ** 53, 1e-300],
]


@pytest.mark.parametrize("index", [None, "btree", "hash"])
@pytest.mark.parametrize("values", CANCELLING, ids=range(len(CANCELLING)))
def test_float_sums_add_in_row_order_whatever_answers(values, index):
    """SUM and AVG of doubles add them in the order the rows are read, with
    or without an index on the summed or the grouped field, in SELECT and
    MATCH alike."""
    db = tolvane.DB()
    for i, v in enumerate(values):
        db.put("t/%02d" % i, json.dumps({"_collection": "t", "v": v, "g": "k"}))
    if index:
        db.execute("CREATE INDEX ON t USING %s (v)" % index)
        db.execute("CREATE INDEX ON t USING %s (g)" % index)
    in_order = [r["v"] for r in run(db, "SELECT v FROM t")]
    total = 0.0
    for v in in_order:
        total += v
    want = {"s": total, "a": total / len(values)}
    for sql in ("SELECT SUM(v) AS s, AVG(v) AS a FROM t",
                "SELECT SUM(v) AS s, AVG(v) AS a FROM t WHERE g = 'k'",
                "SELECT g, SUM(v) AS s, AVG(v) AS a FROM t GROUP BY g",
                "SELECT SUM(b.v) AS s, AVG(b.v) AS a FROM MATCH (b:t)"):
        got = run(db, sql)
        assert len(got) == 1 and {k: got[0][k] for k in "sa"} == want, sql
    db.close()
