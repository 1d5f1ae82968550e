"""GROUP BY over computed items and aliases on every item, checked against a
Python oracle over generated documents with missing and null members, mixed
kinds and numbers written in several forms."""
import json
import random
import re
from datetime import datetime, timezone

import pytest

import tolvane
from value_oracle import MISSING, aggregate, compact, group_key, group_value, order_key



def rfc3339(rng):
    """A date-time text with an offset (some across a year boundary in UTC)."""
    if rng.random() < 0.15:
        return rng.choice(["2000-12-31T23:30:00-02:00", "2001-01-01T01:00:00+03:00",
                           "2002-06-30T23:59:59.250-01:00", "2001-03-31T22:00:00Z"])
    off = rng.choice(["Z", "+02:00", "-05:00", "+14:00", "-11:30"])
    frac = rng.choice(["", ".250"])
    return "%04d-%02d-%02dT%02d:%02d:%02d%s%s" % (
        rng.randint(1999, 2003), rng.randint(1, 12), rng.randint(1, 28), rng.randint(0, 23),
        rng.randint(0, 59), rng.randint(0, 59), frac, off)


NOT_DATES = ["soon", "2021-05-06", ""]  # texts, but no RFC 3339 date-time


def generate(n=320, seed=14):
    rng = random.Random(seed)

    def pick(*choices):
        return rng.choice(choices)

    docs = []
    for i in range(n):
        d = {"_key": "o%d" % i}
        # Every member may be missing; most may be null.
        supplier = pick({"country": pick("FR", "DE", "IT", None, 1, 1.0, True)},
                        {"country": pick("FR", "DE")}, {"name": "x"}, "FR", None, MISSING)
        members = {
            "supplier": supplier,
            "dims": pick({"w": pick(1, 1.0, -0.0, 0, 2.5, 2 ** 64 - 1, -2 ** 63, 2 ** 53 + 1,
                                    2.0 ** 53, 2 ** 53, 1e20, None, "3", [1, 2.0])},
                         {"h": 1}, None, MISSING),
            "placed": pick(*([rfc3339(rng)] * 6), *NOT_DATES, 20210101, None, MISSING),
            "qty": pick(1, 3, 3.0, 4, 10, 10.5, 11, 40, "12", True, None, MISSING),
            "name": pick("ada", "Ada", "ADA", "bob", "Bob", "cy", 7, None, MISSING),
            "city": pick("Oslo", "Rome", "Lima", 1, 1.0, -0.0, 0, None, MISSING),
            "price": pick(0, 1, 2, 2.5, 3, 7.5, 10, -4, None, "5", MISSING),
            # Members named like the aliases below: an alias names the item.
            "tier": pick("gold", "silver", MISSING),
            "u": pick("zzz", MISSING),
        }
        for k, v in members.items():
            if v is not MISSING:
                d[k] = v
        docs.append(d)
    return docs


DOCS = generate()


@pytest.fixture(scope="module")
def db():
    d = tolvane.DB()
    for doc in DOCS:
        d.put("orders/" + doc["_key"], json.dumps(dict(doc, _collection="orders")))
    yield d
    d.close()


def rows(db, sql):
    return [json.loads(h.payload) for h in db.query(sql)]


# ---- the oracle ---------------------------------------------------------------

def is_num(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool)



def path(doc, *keys, text=False):
    """a->'k'->... (text: the last step ->>); MISSING where a step fails."""
    cur = doc
    for k in keys:
        if not isinstance(cur, dict) or k not in cur:
            return MISSING
        cur = cur[k]
    if text and cur is not None and not isinstance(cur, str):
        return compact(cur)
    return cur


def instant(v):
    if not isinstance(v, str) or v in NOT_DATES:
        return None
    return datetime.fromisoformat(v).astimezone(timezone.utc)


def year(doc):
    v = doc.get("placed", MISSING)
    if not isinstance(v, str):
        return None  # missing, null or not a text
    t = instant(v)
    return t.year if t else 0  # a text that is no date-time gives 0


def month_start(doc):
    t = instant(doc.get("placed"))
    return None if t is None else "%04d-%02d-01T00:00:00+00:00" % (t.year, t.month)


def tier(doc):
    q = doc.get("qty")
    if is_num(q) and q > 10:
        return "big"
    if is_num(q) and q > 3:
        return "mid"
    return "small"


def upper(doc):
    v = doc.get("name")
    return v.upper() if isinstance(v, str) else None


def member(name):
    return lambda doc: doc.get(name, MISSING)


def agg(kind, field=None):
    """An aggregate over a group's documents: COUNT(*) their number, the
    others value_oracle.aggregate of the field's values."""
    if kind == "count*":
        return len
    return lambda g: aggregate(kind, [d.get(field, MISSING) for d in g])


def oracle(keys, aggs=(), where=None, having=None, order=(), offset=0, limit=None,
           hidden=()):
    """keys: (column, value of a document); aggs: (column, function of the
    group's documents); having: predicate on (row, group documents); order:
    (column, ascending); hidden: key columns the SELECT list does not show."""
    groups = {}
    for d in DOCS:
        if where and not where(d):
            continue
        vals = tuple(f(d) for _, f in keys)
        k = tuple(group_key(v) for v in vals)
        groups.setdefault(k, (vals, []))[1].append(d)
    out = []
    for vals, members in groups.values():
        row = {col: group_value(v) for (col, _), v in zip(keys, vals)}
        for col, f in aggs:
            row[col] = f(members)
        if having is None or having(row, members):
            out.append(row)
    for col, asc in reversed(order):
        out.sort(key=lambda r: order_key(r.get(col, MISSING)), reverse=not asc)
    out = out[offset:]
    out = out if limit is None else out[:limit]
    return [{k: v for k, v in r.items() if k not in hidden} for r in out]


def strict(v):
    """Values tagged with their kind, so that 1 and 1.0 differ."""
    if isinstance(v, dict):
        return {k: strict(x) for k, x in v.items()}
    if isinstance(v, list):
        return [strict(x) for x in v]
    return (type(v).__name__, v)


COUNTRY_TEXT = lambda d: path(d, "supplier", "country", text=True)  # noqa: E731
COUNTRY = lambda d: path(d, "supplier", "country")  # noqa: E731
WIDTH = lambda d: path(d, "dims", "w")  # noqa: E731
N = ("n", agg("count*"))

GROUPING = [
    # ->> gives text: 1 and 1.0 print apart; JSON null and a failed step are
    # the null group.
    ("SELECT supplier->>'country' AS c, COUNT(*) AS n FROM orders GROUP BY c ORDER BY c",
     dict(keys=[("c", COUNTRY_TEXT)], aggs=[N], order=[("c", True)])),
    # -> gives the JSON value: numbers group by value.
    ("SELECT COUNT(*) AS n, supplier->'country' AS c FROM orders GROUP BY c ORDER BY n, c",
     dict(keys=[("c", COUNTRY)], aggs=[N], order=[("n", True), ("c", True)])),
    ("SELECT dims->'w' AS w, COUNT(*) AS n, SUM(price) AS s FROM orders GROUP BY w ORDER BY w",
     dict(keys=[("w", WIDTH)], aggs=[N, ("s", agg("sum", "price"))], order=[("w", True)])),
    ("SELECT dims->'w' AS w, COUNT(*) AS n FROM orders GROUP BY w ORDER BY n DESC, w LIMIT 3",
     dict(keys=[("w", WIDTH)], aggs=[N], order=[("n", False), ("w", True)], limit=3)),
    ("SELECT YEAR(placed) AS y, COUNT(*) AS n, MAX(price) AS hi FROM orders GROUP BY y "
     "HAVING y > 2000 ORDER BY y DESC",
     dict(keys=[("y", year)], aggs=[N, ("hi", agg("max", "price"))],
          having=lambda r, g: is_num(r["y"]) and r["y"] > 2000, order=[("y", False)])),
    ("SELECT DATE_TRUNC('month', placed) AS m, COUNT(*) AS n FROM orders GROUP BY m "
     "ORDER BY m LIMIT 4 OFFSET 2",
     dict(keys=[("m", month_start)], aggs=[N], order=[("m", True)], offset=2, limit=4)),
    # The documents have members tier and u: the aliases name the items.
    ("SELECT CASE WHEN qty > 10 THEN 'big' WHEN qty > 3 THEN 'mid' ELSE 'small' END AS tier, "
     "COUNT(*) AS n, AVG(price) AS a FROM orders GROUP BY tier ORDER BY tier",
     dict(keys=[("tier", tier)], aggs=[N, ("a", agg("avg", "price"))], order=[("tier", True)])),
    ("SELECT UPPER(name) AS u, COUNT(*) AS n FROM orders GROUP BY u HAVING COUNT(*) > 50 "
     "ORDER BY n DESC, u",
     dict(keys=[("u", upper)], aggs=[N], having=lambda r, g: len(g) > 50,
          order=[("n", False), ("u", True)])),
    ("SELECT UPPER(name) AS u FROM orders GROUP BY u ORDER BY u",
     dict(keys=[("u", upper)], order=[("u", True)])),
    # Plain fields: the top-level member, directly or behind an alias.
    ("SELECT city, COUNT(*) AS n, MIN(price) AS lo FROM orders GROUP BY city ORDER BY city",
     dict(keys=[("city", member("city"))], aggs=[N, ("lo", agg("min", "price"))],
          order=[("city", True)])),
    ("SELECT city AS town, COUNT(*) AS n FROM orders GROUP BY town "
     "HAVING town IN ('Oslo', 'Rome', 1) ORDER BY town",
     dict(keys=[("town", member("city"))], aggs=[N],
          having=lambda r, g: group_key(r["town"]) in {("str", "Oslo"), ("str", "Rome"),
                                                        ("num", 1)},
          order=[("town", True)])),
    # An aggregate may take the name of the member an alias groups by.
    ("SELECT city AS c, COUNT(*) AS city FROM orders GROUP BY c HAVING city > 50 ORDER BY c",
     dict(keys=[("c", member("city"))], aggs=[("city", agg("count*"))],
          having=lambda r, g: len(g) > 50, order=[("c", True)])),
    # Grouped by a member the SELECT list does not show: rows equal on every
    # shown column keep first-seen order, so these compare as multisets.
    ("SELECT COUNT(*) AS n, COUNT(price) AS np FROM orders GROUP BY city ORDER BY n, np",
     dict(keys=[("city", member("city"))], aggs=[N, ("np", agg("count", "price"))],
          order=[("n", True), ("np", True)], hidden=("city",))),
    # Two group names; WHERE before grouping; HAVING on the alias and on an aggregate.
    ("SELECT supplier->>'country' AS c, YEAR(placed) AS y, COUNT(*) AS n FROM orders "
     "GROUP BY c, y ORDER BY c, y DESC LIMIT 7 OFFSET 3",
     dict(keys=[("c", COUNTRY_TEXT), ("y", year)], aggs=[N], order=[("c", True), ("y", False)],
          offset=3, limit=7)),
    ("SELECT supplier->>'country' AS c, SUM(price) AS s FROM orders WHERE price > 2 GROUP BY c "
     "HAVING c IN ('FR', 'DE', '1') ORDER BY s DESC, c",
     dict(keys=[("c", COUNTRY_TEXT)], aggs=[("s", agg("sum", "price"))],
          where=lambda d: is_num(d.get("price")) and d["price"] > 2,
          having=lambda r, g: r["c"] in ("FR", "DE", "1"), order=[("s", False), ("c", True)])),
    ("SELECT dims->'w' AS w, UPPER(name) AS u, COUNT(*) AS n FROM orders GROUP BY u, w "
     "HAVING n >= 2 ORDER BY w DESC, u OFFSET 1",
     dict(keys=[("w", WIDTH), ("u", upper)], aggs=[N], having=lambda r, g: len(g) >= 2,
          order=[("w", False), ("u", True)], offset=1)),
]


@pytest.mark.parametrize("sql,spec", GROUPING, ids=[g[0][:70] for g in GROUPING])
def test_grouping_against_oracle(db, sql, spec):
    want = oracle(**spec)
    got = rows(db, sql)
    assert len(want) > 0
    if spec.get("hidden"):
        assert sorted(map(compact, got)) == sorted(map(compact, want))
    else:
        assert [strict(r) for r in got] == [strict(r) for r in want]


def test_grouping_without_order_by_keeps_every_group(db):
    sql = "SELECT dims->'w' AS w, YEAR(placed) AS y, COUNT(*) AS n FROM orders GROUP BY w, y"
    want = oracle(keys=[("w", WIDTH), ("y", year)], aggs=[N])
    got = rows(db, sql)
    assert sorted(map(compact, got)) == sorted(map(compact, want))
    # Groups come in the order their first document comes: the first row is
    # the group of the first document that a plain SELECT gives.
    first = rows(db, "SELECT dims->'w' AS w, YEAR(placed) AS y FROM orders LIMIT 1")[0]
    assert group_key(got[0].get("w")) == group_key(first.get("w"))
    assert got[0].get("y") == first.get("y")


def test_exact_texts_of_canonical_group_values(db):
    got = [h.payload for h in db.query(
        "SELECT dims->'w' AS w, COUNT(*) AS n FROM orders GROUP BY w ORDER BY w")]
    want = [compact({"n": r["n"], "w": r["w"]})
            for r in oracle(keys=[("w", WIDTH)], aggs=[N], order=[("w", True)])]
    assert got == want
    # 2^53 written as an integer and as a double are one group, 2^53 + 1 another.
    texts = "".join(got)
    assert '"w":9007199254740992}' in texts and '"w":9007199254740993}' in texts
    assert '9007199254740992.0' not in texts


# ---- aliases on every item ----------------------------------------------------

FUNCTION_ITEMS = [
    "LEN(name)", "LENGTH(name)", "TRIM(name)", "LTRIM(name)", "RTRIM(name)", "LOWER(name)",
    "UPPER(name)", "YEAR(placed)", "MONTH(placed)", "DAY(placed)", "DOW(placed)",
    "HOUR(placed)", "MINUTE(placed)", "SECOND(placed)", "QUARTER(placed)",
    "JSON_ARRAY_LENGTH(tags)", "CONCAT(name, ' (vip)')", "REPLACE(name, 'a', 'o')",
    "SUBSTRING(name, 2, 2)", "DATE_TRUNC('month', placed)", "UUIDV5('ns', 'n')",
    "ST_ASGEOJSON(geo)", "ST_CENTROID(geo)", "CASE WHEN qty > 3 THEN 'many' END",
    "meta->>'lang'", "meta->'lang'", "name",
]


@pytest.fixture(scope="module")
def people():
    d = tolvane.DB()
    docs = [
        {"_key": "a", "name": "  Ada ", "placed": "2024-03-10T23:30:00-05:00", "tags": [1, 2],
         "qty": 5, "meta": {"lang": "en"}, "geo": {"type": "Point", "coordinates": [10, 50]}},
        {"_key": "b", "name": "Bob", "placed": "soon", "qty": 1},
        {"_key": "c"},
    ]
    for doc in docs:
        d.put("people/" + doc["_key"], json.dumps(dict(doc, _collection="people")))
    yield d
    d.close()


@pytest.mark.parametrize("item", FUNCTION_ITEMS)
def test_alias_is_the_column_of_every_item(people, item):
    plain = rows(people, "SELECT %s FROM people ORDER BY _key" % item)
    named = rows(people, "SELECT %s AS label FROM people ORDER BY _key" % item)
    assert len(plain) == len(named) == 3
    for p, n in zip(plain, named):
        assert set(n) <= {"label"}
        assert [strict(v) for v in n.values()] == [strict(v) for v in p.values()]
    assert any(named)


def test_alias_on_items_without_arguments(people):
    [row] = rows(people, "SELECT NOW() AS t, UUIDV4() AS id, AGE_DAYS(placed) AS age "
                         "FROM people WHERE _key = 'a'")
    assert set(row) == {"t", "id", "age"}
    assert datetime.fromisoformat(row["t"]).tzinfo is not None
    assert re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}",
                        row["id"])
    assert isinstance(row["age"], int) and row["age"] > 0


@pytest.mark.parametrize("sql,column", [
    ("SELECT UPPER(name) AS u, LOWER(name) AS u FROM people", "u"),
    ("SELECT name, CONCAT(name, 'x') AS name FROM people", "name"),
    ("SELECT COUNT(*) AS n, LENGTH(name) AS n FROM people", "n"),
    ("SELECT COUNT(a), COUNT(b) FROM people", "count"),
    ("SELECT YEAR(placed) AS y, city AS y, COUNT(*) FROM people GROUP BY y", "y"),
])
def test_duplicate_output_names_are_refused(people, sql, column):
    with pytest.raises(IOError) as e:
        people.query(sql)
    assert e.value.args == (
        'invalid value: two items of the SELECT list would both give the column "%s"; name them '
        "apart with AS (for example COUNT(a) AS count_a, COUNT(b) AS count_b)" % column,)


@pytest.mark.parametrize("sql,message", [
    ("SELECT COUNT(*) AS n FROM people GROUP BY n",
     "invalid value: GROUP BY n names an aggregate of the SELECT list; group by a field or by "
     "the alias of a computed item"),
    ("SELECT name, UPPER(name) AS u FROM people GROUP BY u",
     'column "name" must appear in the GROUP BY clause or be used in an aggregate function'),
])
def test_grouping_refusals(people, sql, message):
    with pytest.raises(IOError) as e:
        people.query(sql)
    assert e.value.args == (message,)
