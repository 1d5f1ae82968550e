"""ORDER BY ... LIMIT [OFFSET]: the rows kept while scanning are the full
sort's rows at that page, ties included, and the full sort follows the value
order (checked against a Python oracle) over generated documents with ties,
nulls, missing members and mixed kinds; conditions with OR and NOT over
nested paths give the same rows on the member-reading scan as on whole
documents."""
import functools
import json
import random

import pytest

import tolvane
from value_oracle import MISSING, compact, order_key


# Values of mixed kinds, with many that the value order calls equal (0, -0.0,
# 0.0; 1, 1.0) and integers beyond what a double holds exactly.
POOL = [MISSING, None, True, False, 0, -0.0, 0.0, 1, 1.0, 2, -3, 2.5, 1e300,
        2 ** 53, 2 ** 53 + 1, float(2 ** 53), 2 ** 63, -2 ** 63,
        "", "a", "b", "A", "10", "a b",
        [], [1], [1.0], ["a"], [-0.0, True], {}, {"x": 1}, {"x": [2.5], "a": None}]


def generate(n=300, seed=5):
    rng = random.Random(seed)
    docs = []
    for i in range(n):
        d = {"_key": "r%03d" % i, "w": rng.randrange(4)}
        v = rng.choice(POOL)
        if v is not MISSING:
            d["v"] = v
        m = rng.choice([MISSING, None, 5, "s", [1], {}, "obj", "obj", "obj", "obj", "obj"])
        if m == "obj":
            m = {"k": rng.choice(POOL), "z": rng.randrange(3)}
            if m["k"] is MISSING:
                del m["k"]
        if m is not MISSING:
            d["m"] = m
        when = rng.choice([MISSING, None, 7, "soon", "2001-03-31T22:00:00-05:00",
                           "2000-12-31T23:30:00-02:00", "2002-06-15T08:00:00Z"])
        if when is not MISSING:
            d["d"] = when
        docs.append(d)
    return docs


DOCS = generate()
BY_KEY = {d["_key"]: d for d in DOCS}


@pytest.fixture(scope="module", params=["memory", "directory"])
def db(request, tmp_path_factory):
    path = None if request.param == "memory" else str(tmp_path_factory.mktemp("topk"))
    d = tolvane.DB(path)
    for doc in DOCS:
        d.put("t/" + doc["_key"], json.dumps(dict(doc, _collection="t")))
    yield d
    d.close()




def member(doc, path):
    """A top-level member, or a member one level down (`->`), or that value
    as text (`->>`, which keeps null)."""
    name, _, rest = path.partition(".")
    v = doc.get(name, MISSING)
    if rest:
        as_text = rest.startswith(">")
        v = v.get(rest.lstrip(">"), MISSING) if isinstance(v, dict) else MISSING
        if as_text and v is not MISSING and v is not None and not isinstance(v, str):
            v = compact(v)
    return v


def oracle(keys_in_order, terms):
    """Stable sort of the rows (in the order the unsorted query gives) by the
    terms, each (path, descending)."""
    def cmp(a, b):
        for path, desc in terms:
            x, y = order_key(member(BY_KEY[a], path)), order_key(member(BY_KEY[b], path))
            if x != y:
                return (1 if x < y else -1) if desc else (-1 if x < y else 1)
        return 0
    return sorted(keys_in_order, key=functools.cmp_to_key(cmp))


# (ORDER BY text, oracle terms)
ORDERS = [
    ("v", [("v", False)]),
    ("v DESC", [("v", True)]),
    ("m->'k'", [("m.k", False)]),
    ("m->'k' DESC", [("m.k", True)]),
    ("m->>'k' DESC", [("m.>k", True)]),
    ("v DESC, w", [("v", True), ("w", False)]),
    ("m->'k', w DESC, v", [("m.k", False), ("w", True), ("v", False)]),
    ("w", [("w", False)]),
]
# (LIMIT, OFFSET or None)
PAGES = [(0, None), (1, None), (5, None), (5, 3), (40, 100), (7, 295), (299, 1), (300, None),
         (1000, None), (3, 1000), (0, 5), (50, 0)]


def keys(db, sql):
    return [json.loads(h.payload)["_key"] for h in db.query(sql)]


@pytest.mark.parametrize("where", ["", "WHERE w > 0 "])
@pytest.mark.parametrize("order,terms", ORDERS)
def test_top_rows_are_the_full_sorts_page(db, where, order, terms):
    scan = keys(db, f"SELECT _key FROM t {where}")
    full = keys(db, f"SELECT _key FROM t {where}ORDER BY {order}")
    assert full == oracle(scan, terms)
    for limit, offset in PAGES:
        page = f" OFFSET {offset}" if offset is not None else ""
        got = keys(db, f"SELECT _key FROM t {where}ORDER BY {order} LIMIT {limit}{page}")
        start = offset or 0
        assert got == full[start:start + limit], (limit, offset)
    # Whole rows come in the same order.
    rows = [json.loads(h.payload) for h in db.query(
        f"SELECT * FROM t {where}ORDER BY {order} LIMIT 9 OFFSET 2")]
    assert [r["_key"] for r in rows] == full[2:11]
    assert all(r["v"] == BY_KEY[r["_key"]]["v"] for r in rows if "v" in r)


# Conditions over plain and nested members and over functions of members:
# the scan of the whole collection reads only the members the condition
# needs; the same condition on one row at a time (a key lookup first) reads
# the whole document.
CONDITIONS = [
    "m->>'k' = 'a'",
    "m->'k' > 1",
    "NOT m->'k' > 1",
    "(m->>'k' = 'a' OR m->'k' = 1) AND NOT w = 2",
    "(v = 1 OR v = 'b') AND NOT m->'z' < 1",
    "NOT (m->'k' IS NULL OR v IS NULL)",
    "m->'k' IN (0, 2, 'a') OR NOT w <> 3",
    "m->>'k' LIKE 'a' OR m IS NULL",
    "m->>'z' = '2'",
    "YEAR(d) = 2001 OR NOT w < 3",
    "YEAR(d) > 2000",
    "NOT (MONTH(d) IN (1, 6) OR DATE_TRUNC('month', d) IS NULL)",
]


@pytest.mark.parametrize("cond", CONDITIONS)
def test_conditions_on_members_agree_with_whole_documents(db, cond):
    scanned = keys(db, f"SELECT _key FROM t WHERE {cond} ORDER BY _key")
    one_by_one = [d["_key"] for d in sorted(DOCS, key=lambda d: d["_key"])
                  if db.query(f"SELECT _key FROM t WHERE _key = $1 AND ({cond})", [d["_key"]])]
    assert scanned == one_by_one
    assert scanned  # every condition keeps some rows of the generated data


def test_conditions_against_python():
    d = tolvane.DB()
    for doc in DOCS:
        d.put("t/" + doc["_key"], json.dumps(dict(doc, _collection="t")))

    def k(doc):
        return member(doc, "m.k")

    def text(doc):
        return member(doc, "m.>k")

    cases = [
        ("m->>'k' = 'a' OR NOT w < 2", lambda doc: text(doc) == "a" or doc["w"] >= 2),
        ("(w = 0 OR w = 3) AND NOT m->>'k' = 'b'",
         lambda doc: doc["w"] in (0, 3) and text(doc) != "b"),
        ("m->>'z' = '1' OR m->>'z' = '2'",
         lambda doc: member(doc, "m.>z") in ("1", "2")),
        ("NOT m->'k' IS NULL", lambda doc: k(doc) not in (MISSING, None)),
    ]
    for sql, want in cases:
        got = keys(d, f"SELECT _key FROM t WHERE {sql} ORDER BY _key")
        assert got == sorted(doc["_key"] for doc in DOCS if want(doc)), sql
    d.close()
