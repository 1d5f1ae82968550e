"""What WHERE reads for an operand that is not a plain member.

LIKE and ILIKE over a calendar function or DATE_TRUNC test the function's
value on each row, as the same test under NOT does, so a LIKE and its NOT
split the rows between them. An aggregate has a value per group and none on
a row: WHERE (of SELECT, UPDATE and DELETE) refuses one, while HAVING takes
it. The oracle is Python over the same rows."""
import datetime
import json
import re

import pytest

import tolvane
from where_oracle import like

# Values of the member `at`: date-times whose offset moves them across a
# year in UTC, a fraction of a second, and values DATE_TRUNC gives null for.
AT_VALUES = [
    "2024-03-05T10:20:30Z",
    "2024-01-01T00:30:00+01:00",  # 2023-12-31T23:30 in UTC
    "2023-12-31T23:30:00-01:00",  # 2024-01-01T00:30 in UTC
    "2024-12-31T12:00:00.5Z",
    "2024-03-05",
    "not a date",
    1709634030,
    None,
    "missing",
]

DATE_TIME = re.compile(r"\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?(Z|[+-]\d{2}:\d{2})$")


def date_trunc(unit, v):
    """DATE_TRUNC(unit, v) for an RFC 3339 date-time with an offset, in UTC;
    None for any other value."""
    if not isinstance(v, str) or not DATE_TIME.match(v):
        return None
    t = datetime.datetime.fromisoformat(v).astimezone(datetime.timezone.utc)
    keep = {"year": 1, "month": 2, "day": 3, "hour": 4}[unit]
    parts = [t.year, t.month, t.day, t.hour, 0, 0][:keep] + [1, 1, 0, 0, 0][keep - 1:]
    return "%04d-%02d-%02dT%02d:%02d:%02d+00:00" % tuple(parts)


def year(v):
    return None if date_trunc("year", v) is None else int(date_trunc("year", v)[:4])


def path_k(doc):
    d = doc.get("d")
    return d.get("k") if isinstance(d, dict) else None


def make_docs(n):
    docs = []
    for i in range(n):
        doc = {"_collection": "ev", "_key": "k%03d" % i, "d": {"k": "ab%d" % (i % 4)}}
        at = AT_VALUES[i % len(AT_VALUES)]
        if at != "missing":
            doc["at"] = at
        docs.append(doc)
    return docs


# Below 64 rows the LIKE step reads each payload, from 64 on it reads the
# members it needs from the stored records: both routes.
@pytest.fixture(scope="module", params=[len(AT_VALUES), 100])
def ev(request):
    db = tolvane.DB()
    docs = make_docs(request.param)
    for doc in docs:
        db.put("ev/" + doc["_key"], json.dumps(doc))
    yield db, docs
    db.close()


def keys(db, sql):
    return sorted(json.loads(h.payload)["_key"] for h in db.query(sql))


# (operand as written, its value on a document, whether that value is text
# some pattern below matches; a number never matches)
OPERANDS = [
    ("DATE_TRUNC('month', at)", lambda doc: date_trunc("month", doc.get("at")), True),
    ("DATE_TRUNC('year', at)", lambda doc: date_trunc("year", doc.get("at")), True),
    ("DATE_TRUNC('day', at)", lambda doc: date_trunc("day", doc.get("at")), True),
    ("DATE_TRUNC('hour', at)", lambda doc: date_trunc("hour", doc.get("at")), True),
    ("YEAR(at)", lambda doc: year(doc.get("at")), False),
    ("d->>'k'", path_k, True),
]
PATTERNS = [("LIKE", "2024%"), ("LIKE", "2023-12"), ("LIKE", "-01T00:00"), ("ILIKE", "2024%t00"),
            ("LIKE", "+00:00"), ("LIKE", "ab1"), ("ILIKE", "AB"), ("LIKE", "2024")]


@pytest.mark.parametrize("operand,value,text", OPERANDS, ids=[o for o, _, _ in OPERANDS])
def test_like_over_an_operand_tests_its_value(ev, operand, value, text):
    db, docs = ev
    every = sorted(doc["_key"] for doc in docs)
    matched = set()
    for op, pattern in PATTERNS:
        test = "%s %s '%s'" % (operand, op, pattern)
        want = sorted(doc["_key"] for doc in docs if like(value(doc), pattern, op == "ILIKE"))
        matched.update(want)
        assert keys(db, "SELECT _key FROM ev WHERE " + test) == want, test
        # After another step, on the working set it leaves.
        assert keys(db, "SELECT _key FROM ev WHERE _key != 'none' AND " + test) == want, test
        # A LIKE and its NOT split the rows.
        got_not = keys(db, "SELECT _key FROM ev WHERE NOT (%s)" % test)
        assert got_not == sorted(set(every) - set(want)), test
    assert bool(matched) == text


def test_update_and_delete_select_rows_by_like_over_a_function():
    db = tolvane.DB()
    docs = make_docs(2 * len(AT_VALUES))
    for doc in docs:
        db.put("ev/" + doc["_key"], json.dumps(doc))
    in_2024 = sorted(doc["_key"] for doc in docs
                     if like(date_trunc("month", doc.get("at")), "2024%", False))
    assert in_2024
    where = "WHERE DATE_TRUNC('month', at) LIKE '2024%'"
    assert db.execute("UPDATE ev SET seen = 1 " + where) == len(in_2024)
    assert keys(db, "SELECT _key FROM ev WHERE seen = 1") == in_2024
    assert db.execute("DELETE FROM ev " + where) == len(in_2024)
    assert keys(db, "SELECT _key FROM ev") == sorted(set(d["_key"] for d in docs) - set(in_2024))
    db.close()


# (WHERE as written, the aggregate the refusal names)
AGGREGATE_WHERES = [
    ("COUNT(*) = 5", "COUNT(*)"),
    ("COUNT(*) > 0", "COUNT(*)"),
    ("count(n) >= 1", "COUNT(n)"),
    ("COUNT(DISTINCT city) = 2", "COUNT(DISTINCT city)"),
    ("SUM(n) > 1", "SUM(n)"),
    ("AVG(n) < 100", "AVG(n)"),
    ("MIN(n) = 1", "MIN(n)"),
    ("MAX(n) != 0", "MAX(n)"),
    ("NOT (COUNT(*) = 5)", "COUNT(*)"),
    ("city = 'Oslo' AND (n > 1 OR SUM(n) > 1)", "SUM(n)"),
    ("n IN (1, 2) OR MAX(n) = $1", "MAX(n)"),
]


@pytest.fixture
def people():
    db = tolvane.DB()
    rows = [("a", "Oslo", 1), ("b", "Oslo", 2), ("c", "Bergen", 3), ("d", None, 4)]
    for key, city, n in rows:
        doc = {"_collection": "p", "n": n, "count": n}
        if city:
            doc["city"] = city
        db.put("p/" + key, json.dumps(doc))
    yield db, rows
    db.close()


@pytest.mark.parametrize("where,agg", AGGREGATE_WHERES, ids=[w for w, _ in AGGREGATE_WHERES])
@pytest.mark.parametrize("statement", [
    "SELECT _key FROM p WHERE {}",
    "SELECT COUNT(*) AS c FROM p WHERE {}",
    "SELECT city, COUNT(*) AS c FROM p WHERE {} GROUP BY city",
    "UPDATE p SET hit = 1 WHERE {}",
    "DELETE FROM p WHERE {}",
])
def test_an_aggregate_in_where_is_refused(people, statement, where, agg):
    db, rows = people
    sql = statement.format(where)
    run = db.query if sql.startswith("SELECT") else db.execute
    with pytest.raises(OSError) as e:
        run(sql, [2])
    assert "aggregate %s in WHERE" % agg in str(e.value)
    assert "HAVING" in str(e.value)
    # Nothing was written.
    assert keys(db, "SELECT _key FROM p") == [k for k, _, _ in rows]
    assert keys(db, "SELECT _key FROM p WHERE hit = 1") == []


def test_having_and_a_member_named_like_an_aggregate_still_filter(people):
    db, rows = people
    cities = {}
    for _, city, _ in rows:
        cities[city] = cities.get(city, 0) + 1
    got = [json.loads(h.payload) for h in db.query(
        "SELECT city, COUNT(*) AS c FROM p GROUP BY city HAVING COUNT(*) > 1")]
    assert sorted(got, key=json.dumps) == sorted(
        ({"city": c, "c": n} for c, n in cities.items() if n > 1), key=json.dumps)
    # `count` without a call is the member of that name.
    assert keys(db, "SELECT _key FROM p WHERE count >= 3") == [k for k, _, n in rows if n >= 3]
    assert db.execute("UPDATE p SET hit = 1 WHERE count = 2") == 1
