"""Filters without an index decided on the stored text of each record (the
members located in one pass, compared in place) against the same filters
decided on parsed documents: a collection of at least 64 documents is
scanned on its stored text, a working set of fewer is tested document by
document, so the same records under both give the same answers or the scan
has a fault."""
import json

import pytest

import tolvane

# Member texts as stored (each the value of "v", and of "v" inside "o").
VALUES = ["0", "-0", "0.0", "-0.0", "1", "1.0", "1e0", "10E-1", "-1", "2.5", "1e300",
          "9007199254740992", "9007199254740993", "9007199254740993.0",
          "18446744073709551615", "18446744073709551616", "123456789012345678901234",
          "500", "499.99", "500.01", '""', '"abc"', '"ab\\"c"', '"a\\u0062c"',
          '"caf\u00e9"', '"1"', '"null"', '"a\\tb"', "true", "false", "null", "[]", "[1]",
          "[1.0]", "{}", '{"a": 1}', '["abc"]']

CONSTANTS = [None, True, False, 0, -0.0, 1, 1.0, -1, 2.5, 500, 9007199254740993,
             9007199254740992.0, 2 ** 64 - 1, 2 ** 70, "", "abc", 'ab"c', "1", "null",
             "caf\u00e9"]

# Records written as text, each a case the scanner must read as the parser
# does: duplicate keys (the last wins), escaped keys, members nested inside
# strings, spacing and a missing member.
EXTRA = ['"v": 1, "v": "abc"', '"v": "abc", "v": 1', '"\\u0076": 2.5', '"v\\"": 1',
         '"w": "\\"v\\": 1"', '"v" :  500 , "o" : { "v" : 1 , "v" : 2 }',
         '"o": {"\\u0076": "abc"}', '"o": {"o": {"v": 1}}', '"o": [1]', '"o": "v"',
         '"o": null', '"o": {"v": {"v": 1}}', '"o": {"v": [1, {"v": 2}]}', ""]

FIELDS = ["v", "o->'v'", "o->>'v'"]


def records():
    out = []
    for i, text in enumerate(VALUES):
        out.append(f'"v": {text}, "o": {{"x": 0, "v": {text}}}')
    # Records without the members fill the collection past the size that
    # is scanned on stored text.
    return out + EXTRA + [f'"x": {i}' for i in range(16)]


def load(db, coll, bodies, start=0):
    for i, body in enumerate(bodies):
        key = f"d{start + i}"
        sep = ", " if body else ""
        db.put(f"{coll}/{key}", f'{{"_collection": "{coll}", "_key": "{key}"{sep}{body}}}')


@pytest.fixture(scope="module")
def db():
    bodies = records()
    d = tolvane.DB()
    # Every record in one collection (scanned on its stored text), and the
    # same records split over collections of a few each (tested parsed).
    assert len(bodies) >= 64
    load(d, "big", bodies)
    for at in range(0, len(bodies), 8):
        load(d, f"small{at // 8}", bodies[at:at + 8], at)
    yield d
    d.close()


def keys(db, where, params, coll):
    return {h["_key"] for h in
            (json.loads(r.payload) for r in db.query(f"SELECT _key FROM {coll} WHERE {where}",
                                                     params))}


def both(db, where, params=()):
    big = keys(db, where, list(params), "big")
    small = set()
    for i in range((len(records()) + 7) // 8):
        small |= keys(db, where, list(params), f"small{i}")
    return big, small


@pytest.mark.parametrize("field", FIELDS)
@pytest.mark.parametrize("op", ["=", "!=", "<", ">", "<=", ">="])
def test_comparisons_agree(db, field, op):
    for c in CONSTANTS:
        number = isinstance(c, (int, float)) and not isinstance(c, bool)
        if op not in ("=", "!=") and not number:
            continue
        big, small = both(db, f"{field} {op} $1", [c])
        assert big == small, (field, op, c)


@pytest.mark.parametrize("field", FIELDS)
def test_null_in_between_like_agree(db, field):
    for where, params in [(f"{field} IS NULL", []), (f"{field} IS NOT NULL", []),
                          (f"{field} IN (1, 'abc', true)", []),
                          (f"{field} IN (2.5, null)", []),
                          (f"{field} BETWEEN -1 AND 500", []),
                          (f"{field} LIKE 'a%'", []),
                          (f"{field} > 0 AND {field} < 600", []),
                          (f"{field} = 1 OR {field} = 'abc'", []),
                          (f"NOT {field} < 1", []),
                          # Several conditions and tests run in one pass.
                          (f"({field} = 1 OR {field} = 'abc') AND NOT {field} IS NULL "
                           f"AND v IS NOT NULL AND {field} != 2", []),
                          (f"{field} IS NOT NULL AND ({field} > 0 OR {field} = 'abc') "
                           f"AND {field} < 600", [])]:
        big, small = both(db, where, params)
        assert big == small, where


def test_expected_answers(db):
    # A few answers spelled out, so that both paths being wrong together
    # shows too.
    eq1 = keys(db, "v = 1", [], "big")
    want = {f"d{i}" for i, t in enumerate(VALUES) if t in ("1", "1.0", "1e0", "10E-1")}
    want.add(f"d{len(VALUES) + 1}")  # "v": "abc", "v": 1: the last wins
    assert eq1 == want
    assert f"d{len(VALUES)}" in keys(db, "v = 'abc'", [], "big")
    assert f"d{len(VALUES) + 2}" in keys(db, "v = 2.5", [], "big")  # escaped key
    assert f"d{len(VALUES) + 5}" in keys(db, "o->'v' = 2", [], "big")
    assert f"d{len(VALUES) + 6}" in keys(db, "o->>'v' = 'abc'", [], "big")
    big = keys(db, "v > 9007199254740992", [], "big")
    assert big == {f"d{i}" for i, t in enumerate(VALUES)
                   if t in ("9007199254740993", "18446744073709551615", "18446744073709551616",
                            "123456789012345678901234", "1e300")}


NESTED = ["o->'v'", "o->>'v'", "o->'o'->>'v'", "o->'v'->'v'"]


@pytest.fixture(scope="module")
def tabbed():
    """The records of "big" twice: as they are, and with a tab inside each
    object "o" (white space, so the same values), which makes a reader parse
    the member whole instead of only the members a path walks to."""
    d = tolvane.DB()
    bodies = records()
    load(d, "big", bodies)
    load(d, "tab", [b.replace('"o": {', '"o": {\t').replace('"o" : {', '"o" : {\t')
                    for b in bodies])
    yield d
    d.close()


def rows_of(db, sql):
    return [json.loads(r.payload) for r in db.query(sql)]


@pytest.mark.parametrize("expr", NESTED)
def test_nested_group_and_sort_keys_read_as_parsed(tabbed, expr):
    """Grouping, ordering and filtering by a nested path read only the
    members the path walks to, with the answers of the whole parse."""
    for sql in [f"SELECT {expr} AS g, COUNT(*) AS n FROM {{}} GROUP BY g",
                f"SELECT _key FROM {{}} ORDER BY {expr}",
                f"SELECT _key FROM {{}} ORDER BY {expr} DESC, _key LIMIT 20",
                f"SELECT _key FROM {{}} WHERE {expr} = 1 OR {expr} = 'abc'"]:
        got, want = rows_of(tabbed, sql.format("big")), rows_of(tabbed, sql.format("tab"))
        if "GROUP BY" in sql:
            got.sort(key=lambda r: json.dumps(r, sort_keys=True))
            want.sort(key=lambda r: json.dumps(r, sort_keys=True))
        assert got == want, sql
