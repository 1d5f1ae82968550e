"""What WHERE reads for an operand that is not a plain member.

LIKE and ILIKE over a calendar function or DATE_TRUNC test the function's
value on each row, as the same test under NOT does, so a LIKE and its NOT
split the rows between them. The oracle is Python over the same rows."""
import datetime
import json
import re

import pytest

import tolvane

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


def like(text, pattern, fold):
    """LIKE: containment, '%' any run, every other character itself, the
    pattern trimmed of white space; ILIKE lower-cases both sides."""
    if not isinstance(text, str):
        return False
    if fold:
        text, pattern = text.lower(), pattern.lower()
    pieces = pattern.strip().split("%")
    return re.search(".*".join(re.escape(p) for p in pieces), text, re.S) is not None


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
