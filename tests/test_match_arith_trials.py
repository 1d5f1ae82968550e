"""Randomized trials of the arithmetic of graph queries against Python.

SUM, AVG, MIN and MAX of a RETURN item take primaries joined by * + - / at
one precedence level, grouped from the left (`b.x + b.y * 2` is
`(b.x + b.y) * 2`); a WITH item's arithmetic has the usual precedence. Both
read a member that holds no number (missing, null, text, boolean, array) as
0 and a division by zero as 0, while an aggregate of a bare member reads
numbers only and skips the rest, and a WITH item that is a bare member
carries its stored value. Each trial draws expression trees with
parentheses, literals, negative literals and a parameter, over nodes whose
members mix every kind, and checks every aggregate in both forms."""
import json
import random

import pytest

import tolvane
from value_oracle import MISSING, aggregate, compact

VALUES = [0, 1, 2, 3, -2, 1.5, 0.25, "x", "3", None, True, False, [1], {"a": 1}, 10**6]
FIELDS = ("x", "y", "z")
PARAM = 1.5


def number(v):
    return float(v) if isinstance(v, (int, float)) and not isinstance(v, bool) else 0.0


def divide(a, b):
    return 0.0 if b == 0.0 else a / b


APPLY = {"*": lambda a, b: a * b, "+": lambda a, b: a + b, "-": lambda a, b: a - b, "/": divide}


def draw(rng, depth=0):
    """An expression: a list alternating operands and operators, an operand
    being ("f", field), ("n", number), ("p",) for $1 or ("g", expression)."""
    out = []
    for i in range(rng.randint(1, 4)):
        if i:
            out.append(rng.choice("*+-/"))
        r = rng.random()
        if r < 0.55:
            out.append(("f", rng.choice(FIELDS)))
        elif r < 0.75:
            out.append(("n", rng.choice([2, 0.5, -3, 10, 0])))
        elif r < 0.85:
            out.append(("p",))
        elif depth < 2:
            out.append(("g", draw(rng, depth + 1)))
        else:
            out.append(("f", rng.choice(FIELDS)))
    return out


def text(expr, var):
    def operand(o):
        if o[0] == "f":
            return f"{var}.{o[1]}"
        if o[0] == "n":
            return repr(o[1])
        if o[0] == "p":
            return "$1"
        return "(" + text(o[1], var) + ")"
    # spaces around operators: "-" glued to a digit would read as a sign
    return " ".join(operand(x) if isinstance(x, tuple) else x for x in expr)


def value(o, doc, usual):
    if o[0] == "f":
        return number(doc.get(o[1]))
    if o[0] == "n":
        return float(o[1])
    if o[0] == "p":
        return PARAM
    return evaluate(o[1], doc, usual)


def evaluate(expr, doc, usual):
    """Left to right at one level, or with * and / binding tighter."""
    if not usual:
        acc = value(expr[0], doc, usual)
        for i in range(1, len(expr), 2):
            acc = APPLY[expr[i]](acc, value(expr[i + 1], doc, usual))
        return acc
    terms, ops = [], []
    acc = value(expr[0], doc, usual)
    for i in range(1, len(expr), 2):
        op, v = expr[i], value(expr[i + 1], doc, usual)
        if op in "*/":
            acc = APPLY[op](acc, v)
        else:
            terms.append(acc)
            ops.append(op)
            acc = v
    terms.append(acc)
    out = terms[0]
    for op, t in zip(ops, terms[1:]):
        out = APPLY[op](out, t)
    return out


def graph(seed):
    rng = random.Random(seed)
    db = tolvane.DB()
    db.put("q/root", '{"_collection": "q"}')
    docs = []
    for i in range(rng.randint(1, 14)):
        doc = {"_collection": "p"}
        for f in FIELDS:
            if rng.random() < 0.85:
                doc[f] = rng.choice(VALUES)
        db.put(f"p/n{i}", json.dumps(doc))
        # a second edge to some nodes: each walk counts
        for _ in range(1 + (rng.random() < 0.3)):
            db.link("q/root", f"p/n{i}", "k")
            docs.append(doc)
    return rng, db, docs


def bare_field(expr):
    """The member an expression names when it is one field, else None."""
    while len(expr) == 1 and expr[0][0] == "g":
        expr = expr[0][1]
    return expr[0][1] if len(expr) == 1 and expr[0][0] == "f" else None


def close(got, want):
    if want is None:
        return got is None
    return got == pytest.approx(want, rel=1e-9, abs=1e-9)


@pytest.mark.parametrize("seed", range(8))
def test_return_aggregates_group_from_the_left(seed):
    rng, db, docs = graph(seed)
    for _ in range(12):
        expr = draw(rng)
        e = text(expr, "b")
        got = [json.loads(h.payload) for h in db.query(
            f"SELECT SUM({e}) AS s, AVG({e}) AS a, MIN({e}) AS lo, MAX({e}) AS hi "
            "FROM MATCH (r:q)-[:k]->(b:p)", [PARAM])]
        inner = bare_field(expr)
        if inner:
            vals = [d.get(inner, MISSING) for d in docs]
            want = {k: aggregate(kind, vals) for k, kind in
                    (("s", "sum"), ("a", "avg"), ("lo", "min"), ("hi", "max"))}
        else:
            vals = [evaluate(expr, d, usual=False) for d in docs]
            want = {"s": sum(vals), "a": sum(vals) / len(vals), "lo": min(vals), "hi": max(vals)}
        assert len(got) == 1 and set(got[0]) == set(want), e
        for k, w in want.items():
            assert close(got[0][k], w), (e, k, got[0], want)


@pytest.mark.parametrize("seed", range(8))
def test_with_items_keep_the_usual_precedence(seed):
    rng, db, docs = graph(100 + seed)
    for _ in range(12):
        expr = draw(rng)
        e = text(expr, "b")
        vals = [evaluate(expr, d, usual=True) for d in docs]
        got = [json.loads(h.payload)["m"] for h in db.query(
            f"SELECT m FROM MATCH (r:q)-[:k]->(b:p) WITH {e} AS m MATCH (c:q)", [PARAM])]
        field = bare_field(expr)
        if field:  # a bare member is carried as it is stored
            assert sorted(map(compact, got)) == sorted(compact(d.get(field)) for d in docs), e
        else:
            assert sorted(got) == pytest.approx(sorted(vals), rel=1e-9, abs=1e-9), e
        got = [json.loads(h.payload) for h in db.query(
            f"SELECT s, lo, hi FROM MATCH (r:q)-[:k]->(b:p) "
            f"WITH SUM({e}) AS s, MIN({e}) AS lo, MAX({e}) AS hi MATCH (c:q)", [PARAM])]
        assert len(got) == 1, e
        if field:
            raw = [d.get(field, MISSING) for d in docs]
            want = {k: aggregate(kind, raw) for k, kind in (("s", "sum"), ("lo", "min"), ("hi", "max"))}
        else:
            want = {"s": sum(vals), "lo": min(vals), "hi": max(vals)}
        for k, w in want.items():
            assert close(got[0][k], w), (e, k, got[0])


def test_the_two_groupings_differ_where_it_matters():
    db = tolvane.DB()
    db.put("q/root", '{"_collection": "q"}')
    db.put("p/a", '{"_collection": "p", "x": 3, "y": 4}')
    db.link("q/root", "p/a", "k")
    base = "FROM MATCH (r:q)-[:k]->(b:p)"
    cases = [
        (f"SELECT SUM(b.x + b.y * 2) AS v {base}", 14.0),
        (f"SELECT SUM(b.x + (b.y * 2)) AS v {base}", 11.0),
        (f"SELECT SUM(b.x - b.y / 2) AS v {base}", -0.5),
        (f"SELECT v {base} WITH b.x + b.y * 2 AS v MATCH (c:q)", 11.0),
        (f"SELECT v {base} WITH (b.x + b.y) * 2 AS v MATCH (c:q)", 14.0),
        (f"SELECT v {base} WITH b.x - b.y / 2 AS v MATCH (c:q)", 1.0),
    ]
    for q, want in cases:
        assert [json.loads(h.payload)["v"] for h in db.query(q)] == [want], q
