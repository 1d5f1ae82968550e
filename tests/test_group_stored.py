"""GROUP BY read from stored record text (a record whose group exists is
keyed and aggregated on its member texts, without parsing) against a Python
oracle over the parsed records: keys and aggregated members written in every
form the text may take (escaped and raw UTF-8 strings, 1 and 1.0, -0 and
-0.0, integers past 2^53, null and missing, nested objects, duplicate keys)."""
import json

import pytest

import tolvane
from value_oracle import MISSING, aggregate, compact, group_key, group_value

# Texts of the grouped member, and of the aggregated one.
KEYS = ['"FR"', '"F\\u0052"', '"caf\u00e9"', '"caf\\u00e9"', '"a\\"b"', '""', "1", "1.0",
        "-0", "-0.0", "0", "1e0", "true", "false", "null", "9007199254740993",
        "9007199254740992.0", "[1]", '{"a": 1}', None]
VALUES = ["1", "2.5", "-3", "1e2", "9007199254740993", "18446744073709551615", "-0.0",
          '"x"', "null", "true", "[1]", "{}", None]


def record(i):
    key, value = KEYS[i % len(KEYS)], VALUES[(i * 7) % len(VALUES)]
    members = [f'"_collection": "g"', f'"_key": "d{i}"']
    if i % 5 == 0 and key is not None:
        members.append('"k": "first"')  # named again below: the last wins
    if key is not None:
        members.append(f'"k": {key}')
    if value is not None:
        members.append(f'"v": {value}')
    members.append(f'"o": {{"k": {key}, "x": 1}}' if key is not None else '"o": {"x": 1}')
    if i % 7 == 0 and value is not None:
        # v again, spelled with an escape: the last wins
        members.append(f'"\\u0076": {VALUES[(i * 3) % len(VALUES)] or "null"}')
    return "{" + ", ".join(members) + "}"


TEXTS = [record(i) for i in range(600)]
DOCS = [json.loads(t) for t in TEXTS]  # the last of a name wins, as in the database


@pytest.fixture(scope="module")
def db():
    d = tolvane.DB()
    for i, text in enumerate(TEXTS):
        d.put(f"g/d{i}", text)
    yield d
    d.close()


def key_of(doc, item):
    if item == "k":
        return doc.get("k", MISSING)
    inner = doc["o"].get("k", MISSING)
    if item == "o->>'k'" and inner is not MISSING and inner is not None \
            and not isinstance(inner, str):
        return compact(inner)
    return inner


def oracle(item, aggs):
    groups = {}
    for d in DOCS:
        v = key_of(d, item)
        groups.setdefault(group_key(v), (v, []))[1].append(d)
    out = []
    for v, docs in groups.values():
        row = {"g": group_value(v)}
        for col, kind in aggs:
            if kind == "count*":
                row[col] = len(docs)
            else:
                row[col] = aggregate(kind, [d.get("v", MISSING) for d in docs])
        out.append(row)
    return out


def strict(row):
    """A row's text with each value tagged with its kind, so that 1 and 1.0
    differ."""
    return json.dumps({k: [type(x).__name__, x] for k, x in row.items()}, sort_keys=True)


AGGS = [("n", "count*"), ("c", "count"), ("s", "sum"), ("a", "avg"), ("lo", "min"),
        ("hi", "max"), ("d", "distinct")]
SQL_OF = {"count*": "COUNT(*)", "count": "COUNT(v)", "sum": "SUM(v)", "avg": "AVG(v)",
          "min": "MIN(v)", "max": "MAX(v)", "distinct": "COUNT(DISTINCT v)"}


@pytest.mark.parametrize("item", ["k", "o->'k'", "o->>'k'"])
@pytest.mark.parametrize("aggs", [AGGS, AGGS[:1], [("s", "sum"), ("hi", "max")]],
                         ids=["all", "count", "sum-max"])
def test_grouping_on_stored_text_agrees(db, item, aggs):
    items = ", ".join(f"{SQL_OF[kind]} AS {col}" for col, kind in aggs)
    got = [json.loads(h.payload) for h in db.query(f"SELECT {item} AS g, {items} FROM g GROUP BY g")]
    want = oracle(item, aggs)
    assert len(want) > 10
    assert sorted(map(strict, got)) == sorted(map(strict, want))
