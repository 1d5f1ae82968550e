"""ORDER BY the alias of a computed item sorts by what the item computes for
each document, with and without LIMIT, against Python's own sort; the alias
of a score item does so on every key position."""
import functools
import json
import random

import pytest

import tolvane

NAMES = ["bob", "Al", "carl", "Dan", "eve", "al", "Bo", "zed", "", "Éva"]


@pytest.fixture(scope="module")
def db():
    d = tolvane.DB()
    rnd = random.Random(5)
    docs = []
    for i in range(120):
        doc = {"_collection": "p", "name": rnd.choice(NAMES), "n": i}
        if rnd.random() < 0.1:
            del doc["name"]
        docs.append(doc)
        d.put(f"p/{i}", json.dumps(doc))
    yield d, docs
    d.close()


def upper(doc):
    v = doc.get("name")
    return None if v is None else v.upper()


def length(doc):
    v = doc.get("name")
    return None if v is None else len(v)


def key_of(v):
    # absent/null first, then numbers, then strings (the value order)
    if v is None:
        return (0, 0, "")
    if isinstance(v, str):
        return (2, 0, v.encode())
    return (1, v, b"")


CASES = [
    ("UPPER(name) AS u", "u", upper),
    ("LENGTH(name) AS k", "k", length),
]


@pytest.mark.parametrize("item, alias, fn", CASES)
@pytest.mark.parametrize("desc", [False, True])
@pytest.mark.parametrize("limit", [None, 7])
def test_order_by_alias_of_computed_item(db, item, alias, fn, desc, limit):
    d, docs = db
    sql = f"SELECT {item}, n FROM p ORDER BY {alias}{' DESC' if desc else ''}, n"
    if limit is not None:
        sql += f" LIMIT {limit}"
    got = [json.loads(h.payload)["n"] for h in d.query(sql)]
    want = sorted(docs, key=lambda x: x["n"])
    # a stable sort, also reversed: ties on the alias keep ascending n
    want = sorted(want, key=lambda x: key_of(fn(x)), reverse=desc)
    want = [x["n"] for x in want]
    if limit is not None:
        want = want[:limit]
    assert got == want


# ------------------------------------------------------------------ score items among keys

@pytest.fixture(scope="module", params=["scan", "btree"])
def scored(request):
    """Rows with ties in every key; some without a vector (no distance).
    Written in an order unlike any sort, so that an order kept from the
    working set or an index shows."""
    d = tolvane.DB()
    d.execute("CREATE TABLE s (name TEXT, n INTEGER)")
    if request.param == "btree":
        d.execute("CREATE INDEX ON s USING btree (name)")
        d.execute("CREATE INDEX ON s USING btree (n)")
    rnd = random.Random(11)
    for i in rnd.sample(range(60), 60):
        cols, vals = ["_key", "name", "n"], [f"k{i:02}", rnd.choice(["a", "b", "c"]), rnd.randrange(4)]
        if rnd.random() < 0.85:
            cols.append("emb")
            vals.append([float(rnd.randrange(3)), float(rnd.randrange(2))])
        marks = ", ".join(f"${j + 1}" for j in range(len(vals)))
        d.execute(f"INSERT INTO s ({', '.join(cols)}) VALUES ({marks})", vals)
    yield d
    d.close()


def compare_key(a, b, desc, score):
    """-1, 0 or 1: a score sorts missing last in both directions; a member
    by the value order, DESC reversing it."""
    if score:
        if (a is None) != (b is None):
            return -1 if b is None else 1
        if a is None:
            return 0
        c = (a > b) - (a < b)
    else:
        ka, kb = key_of(a), key_of(b)
        c = (ka > kb) - (ka < kb)
    return -c if desc else c


@pytest.mark.parametrize("order", [
    "d, name", "d DESC, name", "name, d", "name DESC, d DESC", "n, d, name", "d, n DESC, _key",
    "name, n, d DESC",
])
@pytest.mark.parametrize("limit", [None, 9])
def test_order_by_score_alias_on_every_key(scored, order, limit):
    keys = []
    for part in order.split(", "):
        name, _, direction = part.partition(" ")
        keys.append((name, direction == "DESC", name == "d"))
    sql = f"SELECT VECTOR_L2(emb, $1) AS d, name, n, _key FROM s ORDER BY {order}"
    if limit is not None:
        sql += f" LIMIT {limit}"
    probe = [1.0, 0.0]
    got = [json.loads(h.payload) for h in scored.query(sql, [probe])]
    every = [json.loads(h.payload) for h in
             scored.query("SELECT VECTOR_L2(emb, $1) AS d, name, n, _key FROM s", [probe])]
    assert len(every) == 60 and sum(r["d"] is None for r in every) > 3

    def cmp(a, b):
        for name, desc, score in keys:
            c = compare_key(a.get(name), b.get(name), desc, score)
            if c:
                return c
        return 0

    want = sorted(every, key=functools.cmp_to_key(cmp))
    if limit is not None:
        want = want[:limit]
    project = lambda rows: [tuple(r.get(name) for name, _, _ in keys) for r in rows]
    assert project(got) == project(want), sql
    if limit is None:
        assert sorted(r["_key"] for r in got) == sorted(r["_key"] for r in every)


def test_explain_shows_the_sort_steps_of_score_keys(scored):
    """The keys sort least significant first; a sort after another ordering
    keeps its ties in that order, so no index answers it."""
    def plan(order):
        rows = [json.loads(h.payload) for h in scored.explain(
            f"SELECT VECTOR_L2(emb, [1.0, 0.0]) AS d, name FROM s ORDER BY {order}")]
        return [(r["step"], r["detail"], r.get("index")) for r in rows
                if r["step"] in ("Sort", "Score Sort")]

    # The table's own index on name, when the fixture made one.
    [indexed] = [json.loads(h.payload).get("index") for h in
                 scored.explain("SELECT name FROM s ORDER BY name")
                 if json.loads(h.payload)["step"] == "Sort"]
    assert plan("d, name") == [("Sort", "name ASC", indexed), ("Score Sort", "ASC", None)]
    assert plan("name DESC, d DESC") == [("Score Sort", "DESC", None), ("Sort", "name DESC", None)]
    assert plan("name, n, d") == [("Score Sort", "ASC", None), ("Sort", "name ASC, n ASC", None)]
