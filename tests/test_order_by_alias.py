"""ORDER BY the alias of a computed item sorts by what the item computes for
each document, with and without LIMIT, against Python's own sort."""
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
