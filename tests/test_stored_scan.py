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
          "500", "499.99", "500.01", "5e2", "5E+2", "0.1e1", "-0e0", "9.007199254740993e15",
          "-9223372036854775808", "-9223372036854775809", '""', '"abc"', '"ab\\"c"', '"a\\u0062c"',
          '"caf\u00e9"', '"1"', '"null"', '"a\\tb"', "true", "false", "null", "[]", "[1]",
          "[1.0]", "{}", '{"a": 1}', '["abc"]',
          # Decimals close to the constants, read with and without the
          # general number reader.
          "499.99999999999999999", "500.00000000000000001", "4.9999999999999999e2",
          "50000e-2", "123456789012345.6", "1234567890123456.7", "1e22", "1e23", "0.25",
          "-0.000", "1.00000000000000000000000000001"]

CONSTANTS = [None, True, False, 0, -0.0, 1, 1.0, -1, 2.5, 500, 9007199254740993,
             9007199254740992.0, 2 ** 64 - 1, 2 ** 70, "", "abc", 'ab"c', "1", "null",
             "caf\u00e9", 499.99, 0.25, 1e22, 123456789012345.6]

# Records written as text, each a case the scanner must read as the parser
# does: duplicate keys (the last wins), escaped keys, members nested inside
# strings, spacing and a missing member.
EXTRA = ['"v": 1, "v": "abc"', '"v": "abc", "v": 1', '"\\u0076": 2.5', '"v\\"": 1',
         '"w": "\\"v\\": 1"', '"v" :  500 , "o" : { "v" : 1 , "v" : 2 }',
         '"o": {"\\u0076": "abc"}', '"o": {"o": {"v": 1}}', '"o": [1]', '"o": "v"',
         '"o": null', '"o": {"v": {"v": 1}}', '"o": {"v": [1, {"v": 2}]}', "",
         # A member named again after every name a test reads was found:
         # escaped, spaced, spelled inside a string, or only nested.
         '"v": 1, "w": 2, "\\u0076": 3', '"v": 1, "s": "x", "v" : 4',
         '"v": 5, "s": "\\"v\\": 1"', '"v": 6, "o": {"v": 1}, "t": "v"',
         '"o": {"v": 1}, "x": 0, "o": {"v": 7}']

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
    want = {f"d{i}" for i, t in enumerate(VALUES) if t in ("1", "1.0", "1e0", "10E-1", "0.1e1",
                                                              "1.00000000000000000000000000001")}
    want.add(f"d{len(VALUES) + 1}")  # "v": "abc", "v": 1: the last wins
    assert eq1 == want
    assert f"d{len(VALUES)}" in keys(db, "v = 'abc'", [], "big")
    assert f"d{len(VALUES) + 2}" in keys(db, "v = 2.5", [], "big")  # escaped key
    assert f"d{len(VALUES) + 5}" in keys(db, "o->'v' = 2", [], "big")
    assert f"d{len(VALUES) + 6}" in keys(db, "o->>'v' = 'abc'", [], "big")
    # The last of a name wins however it is spelled; a nested or quoted
    # spelling is no member.
    later = {f"d{len(VALUES) + i}": v for i, v in [(14, 3), (15, 4), (16, 5), (17, 6)]}
    for k, v in later.items():
        assert keys(db, f"v = {v}", [], "big") >= {k}
        assert k not in eq1
    assert f"d{len(VALUES) + 18}" in keys(db, "o->'v' = 7", [], "big")
    assert f"d{len(VALUES) + 18}" not in keys(db, "o->'v' = 1", [], "big")
    big = keys(db, "v > 9007199254740992", [], "big")
    assert big == {f"d{i}" for i, t in enumerate(VALUES)
                   if t in ("9007199254740993", "18446744073709551615", "18446744073709551616",
                            "123456789012345678901234", "1e300", "1e22", "1e23")}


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
                # One key under a limit: rows that cannot reach the top are
                # passed over on their stored number.
                f"SELECT _key FROM {{}} ORDER BY {expr} DESC LIMIT 7",
                f"SELECT _key FROM {{}} ORDER BY {expr} LIMIT 30",
                "SELECT _key FROM {} ORDER BY v DESC LIMIT 12",
                "SELECT _key FROM {} ORDER BY v LIMIT 25",
                f"SELECT _key FROM {{}} WHERE {expr} = 1 OR {expr} = 'abc'"]:
        got, want = rows_of(tabbed, sql.format("big")), rows_of(tabbed, sql.format("tab"))
        if "GROUP BY" in sql:
            got.sort(key=lambda r: json.dumps(r, sort_keys=True))
            want.sort(key=lambda r: json.dumps(r, sort_keys=True))
        assert got == want, sql


@pytest.mark.parametrize("on_disk", [False, True])
def test_scans_read_current_records_after_every_kind_of_write(tmp_path, on_disk):
    """A scan reaches each member's record through its place in the table;
    rewrites in place (UPDATE), replacements, removals, new rows, the
    reclaimed space of replaced records and a compaction all move records,
    and every scan after them reads the current ones."""
    db = tolvane.DB(str(tmp_path / "db")) if on_disk else tolvane.DB()
    docs = {}

    def put(k, v, pad=""):
        docs[k] = (v, v % 3)
        db.put(f"t/{k}", json.dumps({"_collection": "t", "_key": k, "v": v, "g": v % 3,
                                     "pad": pad}))

    def check():
        got = sorted((r["_key"], r["v"]) for r in rows_of(db, "SELECT _key, v FROM t WHERE v >= 0"))
        assert got == sorted((k, v) for k, (v, _) in docs.items())
        groups = {r["g"]: r["s"] for r in rows_of(db, "SELECT g, SUM(v) AS s FROM t GROUP BY g")}
        want = {}
        for v, g in docs.values():
            want[g] = want.get(g, 0) + v
        assert groups == want

    for i in range(300):
        put(f"k{i}", i)
    check()
    db.execute("UPDATE t SET v = 7 WHERE v < 40")
    for i in range(40):
        docs[f"k{i}"] = (7, i % 3)
    check()
    for i in range(0, 300, 3):
        put(f"k{i}", 1000 + i)
    for i in range(1, 300, 7):
        db.remove(f"t/k{i}")
        docs.pop(f"k{i}")
    put("new", 5)
    check()
    if on_disk:
        db.compact()
    else:
        # Replacing large records many times over makes the store copy the
        # live ones into fresh space.
        for r in range(2500):
            put(f"k{3 * (r % 50)}", 2000 + r, "p" * 4000)
    check()
    db.close()
