"""Rows whose items read only members (plain, aliased, paths, literals) are
built from those members of each stored record; they are the rows the
whole-document route builds, byte for byte. The oracle is the same query with
one more item computed from the whole document (a function), whose column is
then dropped; values are compared as their exact texts."""
import json

import pytest

import tolvane

# Stored texts: every spelling of a number, duplicate and escaped keys,
# nested members, null and missing members, strings with escapes.
DOCS = [
    '{"a": 1, "b": "x", "n": {"c": 1.50e1, "d": [1, {"e": null}]}, "s": 10}',
    '{"a": -0.0, "b": "caf\\u00e9 \\"q\\" \\n", "n": {"c": -2}, "s": 11}',
    '{"a": 18446744073709551615, "a": 3, "b": null, "s": 12}',
    '{"\\u0061": 123456789012345678901234567890, "b": true, "s": 13}',
    '{"a": 1E-7, "n": "not an object", "s": 14, "b": ["y", 2]}',
    '{"s": 15, "a": -9223372036854775808, "n": {"c": {"deep": [0.1, 1.7976931348623157e308, 5e-324]}}}',
    '{"s": 16, "a": 9007199254740993, "b": {"z": 1, "y": 2}, "n": {}}',
    '{"s": 17, "a": 0.30000000000000004, "b": "\\ud83d\\ude00", "n": {"c": null}}',
    '{"s": 18}',
]

ITEMS = [
    "a",
    "a AS x, b AS y",
    "_key AS k, a AS p",
    "a, a AS a2, b",
    "n->'c' AS c, n->>'c' AS ct",
    "n->'d' AS d, n->'c'->>'deep' AS deep",
    "'lit' AS l, 7 AS seven, a AS v",
    "_id, _key, _collection, s AS s2",
    "b AS zz, n AS aa, s",
    "NULL AS z, a AS y, 'a' AS b2, 2.50 AS f",
    "s AS b, b AS s",
]

QUERIES = [
    "SELECT {items} FROM t",
    "SELECT {items} FROM t WHERE s > 11 AND s < 17 ORDER BY s LIMIT 4",
    "SELECT {items} FROM t WHERE s >= 12 ORDER BY s DESC LIMIT 3 OFFSET 1",
    "SELECT {items} FROM t ORDER BY s DESC",
]


def exact(text):
    """A row's text read back with every number kept as it is spelled."""
    return json.loads(text, parse_float=lambda s: ("f", s), parse_int=lambda s: ("i", s),
                      object_pairs_hook=list)


def load(path):
    db = tolvane.DB(path) if path else tolvane.DB()
    db.execute("CREATE INDEX ON t USING btree (s)")
    for i, text in enumerate(DOCS):
        db.put(f"t/d{i}", text[:-1] + ', "_collection": "t"}')
    return db


@pytest.fixture(scope="module", params=["memory", "reopened"])
def db(request, tmp_path_factory):
    if request.param == "memory":
        d = load(None)
        yield d
        d.close()
        return
    path = str(tmp_path_factory.mktemp("member_rows") / "db")
    load(path).close()
    d = tolvane.DB(path)
    yield d
    d.close()


@pytest.mark.parametrize("query", QUERIES)
@pytest.mark.parametrize("items", ITEMS)
def test_member_rows_match_the_whole_document_rows(db, items, query):
    got = db.query(query.format(items=items))
    whole = db.query(query.format(items=items + ", UPPER(b) AS zzzz"))
    assert [h.slug for h in got] == [h.slug for h in whole]
    for g, w in zip(got, whole):
        assert exact(g.payload) == [m for m in exact(w.payload) if m[0] != "zzzz"], g.payload
    # The rows read something: the table of cases covers present members.
    assert any(exact(h.payload) for h in got)
