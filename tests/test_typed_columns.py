"""Members a table declares INTEGER, REAL or TEXT are tested, sorted, grouped
and aggregated on typed columns: every answer must be the one the stored text
gives. Each row holds every
declared member twice, under its declared name and under an undeclared twin
(`t_` + name) that only the stored text answers; a query over the declared
member and the same query over its twin must select the same rows in the
same order, whatever the values' spelling, and after writes, reopen,
COMPACT and ALTER TABLE."""
import json
import random

import pytest

import tolvane

DECLARED = "CREATE TABLE t (i INTEGER, r REAL, s TEXT)"

# Member texts as stored: every spelling of a number, 2^53 and beyond, -0.0,
# null and missing (None), and values of another kind.
NUMBERS = ["0", "1", "1.0", "1e3", "1000", "1000.0", "-0.0", "-0", "0.5", "-3", "-3.5",
           "1.5e2", "1.25e-1", "9007199254740992", "9007199254740993", "-9007199254740993",
           "18446744073709551615", "-9223372036854775808", "1e300", "-1e-300", "2.5", "17", "null",
           None, '"12"', "true", "[1]", '{"a": 1}']
TEXTS = ['"c1"', '"c2"', '""', '"C1"', '"c1 "', '"\\u0063\\u0031"', '"a\\"b"', '"%"', '"é"',
         '"12"', '"{\\"a\\": 1}"', "null", None, "12", "true", '["c1"]']

NUMBER_TESTS = ["{f} = 1", "{f} = 1.0", "{f} = 1000", "{f} != 1", "{f} <> 1000", "{f} > 0",
                "{f} < 0", "{f} >= 9007199254740992", "{f} > 9007199254740992",
                "{f} <= -3", "{f} BETWEEN 0 AND 1000", "{f} BETWEEN 1000 AND 0",
                "{f} IN (1, 1000, -3, 2.5)", "{f} NOT IN (1, 17)", "{f} IS NULL",
                "{f} IS NOT NULL", "NOT {f} > 0", "{f} = 1 OR {f} > 100",
                "{f} > 0 AND {f} < 1000", "{f} = 9007199254740993", "{f} = -0.0",
                "{f} > -0.0", "{f} = '12'", "{f} > 0.5 AND NOT {f} = 2.5"]
TEXT_TESTS = ["{f} = 'c1'", "{f} != 'c1'", "{f} IN ('c1', 'C1', '')", "{f} LIKE 'c%'",
              "{f} ILIKE 'C%'", "{f} IS NULL", "{f} IS NOT NULL",
              "NOT {f} = 'c1'", "{f} = 12", "{f} = '12' OR {f} LIKE '%b'"]
MIXED_TESTS = ["i > 0 AND s = 'c1'", "(i = 1 OR s = 'c2') AND NOT r < 0",
               "s IN ('c1', 'c2') AND r >= 0.5", "i = 17 OR r = 2.5 OR s LIKE '%é%'"]


# Sorts by one declared member: the order of mixed kinds within a column,
# ties kept in the table's order, with and without a limit and a filter.
SORTS = ["{f}", "{f} DESC", "{f} LIMIT 7", "{f} DESC LIMIT 11", "{f} LIMIT 0"]
SORTED = [("", "i"), ("", "r"), ("", "s"), ("WHERE {i} > 0 ", "r"), ("WHERE {s} LIKE 'c%' ", "i")]


# Grouped and aggregate selects over declared members: group order and keys
# of mixed kinds, sums and averages of integers past 2^53 and of integers
# mixed with floats, -0.0, null against missing, a group's first row, HAVING,
# ORDER BY and LIMIT after grouping. Every column is aliased, so that the
# declared form and its twin print the same rows.
AGGS_I = "COUNT(*) AS n, COUNT({i}) AS ci, SUM({i}) AS si, AVG({i}) AS ai, MIN({i}) AS li, MAX({i}) AS hi"
AGGS_R = "COUNT({r}) AS cr, SUM({r}) AS sr, AVG({r}) AS ar, MIN({r}) AS lr, MAX({r}) AS hr"
AGGS_S = "COUNT({s}) AS cs, MIN({s}) AS ls, SUM({s}) AS ss"
GROUPED = [
    "SELECT {i} AS g, " + AGGS_R + " FROM t GROUP BY g",
    "SELECT {r} AS g, " + AGGS_I + " FROM t GROUP BY g",
    "SELECT {s} AS g, " + AGGS_I + ", " + AGGS_R + " FROM t GROUP BY g",
    "SELECT {i} AS g, " + AGGS_S + ", COUNT(*) AS n FROM t GROUP BY g",
    "SELECT {s} AS g, {i} AS h, COUNT(*) AS n, SUM({r}) AS sr FROM t GROUP BY g, h",
    "SELECT {s} AS g, UPPER(_key) AS first, 'x' AS lit, SUM({i}) AS si FROM t GROUP BY g",
    "SELECT * FROM t GROUP BY {r}",
    "SELECT {s} AS g, SUM({r}) AS sr FROM t WHERE {i} > 0 GROUP BY g",
    "SELECT {i} AS g, AVG({r}) AS ar FROM t WHERE {s} LIKE 'c%' OR {r} IS NULL GROUP BY g",
    "SELECT {s} AS g, COUNT(*) AS n, SUM({i}) AS si FROM t GROUP BY g HAVING COUNT(*) > 5",
    "SELECT {r} AS g, COUNT(*) AS n FROM t GROUP BY g HAVING n > 1 AND MAX({i}) > 0",
    "SELECT {s} AS g, COUNT(*) AS n, MAX({r}) AS hr FROM t GROUP BY g ORDER BY n DESC, g LIMIT 4",
    "SELECT {i} AS g, SUM({r}) AS sr FROM t GROUP BY g ORDER BY g DESC LIMIT 3 OFFSET 2",
    "SELECT DISTINCT COUNT(*) AS n FROM t GROUP BY {s}",
    "SELECT " + AGGS_I + ", " + AGGS_R + ", " + AGGS_S + " FROM t",
    "SELECT 'x' AS lit, SUM({r}) AS sr, MAX({s}) AS hs FROM t WHERE {i} >= 0",
    "SELECT SUM({i}) AS si, AVG({r}) AS ar FROM t WHERE {s} = 'none'",
    "SELECT MIN({r}) AS lr, COUNT({i}) AS ci FROM t LIMIT 1 OFFSET 1",
]


def twin(cond):
    for f in ("i", "r", "s"):
        cond = cond.replace(f"{{{f}}}", f"t_{f}")
    return cond


def cases():
    out = []
    for f in ("i", "r"):
        out += [t.replace("{f}", "{%s}" % f) for t in NUMBER_TESTS]
    out += [t.replace("{f}", "{s}") for t in TEXT_TESTS]
    for t in MIXED_TESTS:
        for f in ("i", "r", "s"):
            t = t.replace(f"{f} ", "{%s} " % f)
        out.append(t)
    return out


CASES = cases()


def record(key, members):
    """The stored JSON text of a row: each member as spelled, twice."""
    parts = ['"_collection": "t"', f'"_key": "{key}"']
    for name, text in members.items():
        if text is not None:
            parts.append(f'"{name}": {text}')
            parts.append(f'"t_{name}": {text}')
    return "{" + ", ".join(parts) + "}"


def put_row(db, rnd, key):
    members = {"i": rnd.choice(NUMBERS), "r": rnd.choice(NUMBERS), "s": rnd.choice(TEXTS)}
    db.put(f"t/{key}", record(key, members))


def keys(db, cond):
    return [json.loads(h.payload)["_key"] for h in db.query(f"SELECT _key FROM t WHERE {cond}")]


def check_all(db, where):
    for case in CASES:
        declared = case.format(i="i", r="r", s="s")
        got = keys(db, declared)
        want = keys(db, twin(case))
        assert got == want, (where, declared)
        n = db.query(f"SELECT COUNT(*) AS n FROM t WHERE {declared}")
        assert json.loads(n[0].payload)["n"] == len(want), (where, declared)
    for cond, f in SORTED:
        for order in SORTS:
            declared = cond.format(i="i", r="r", s="s") + "ORDER BY " + order.format(f=f)
            plain = twin(cond) + "ORDER BY " + order.format(f="t_" + f)
            query = "SELECT _key FROM t "
            got = [json.loads(h.payload)["_key"] for h in db.query(query + declared)]
            want = [json.loads(h.payload)["_key"] for h in db.query(query + plain)]
            assert got == want, (where, declared)
    for query in GROUPED:
        declared = query.format(i="i", r="r", s="s")
        got = [h.payload for h in db.query(declared)]
        want = [h.payload for h in db.query(twin(query))]
        assert got == want, (where, declared)


def load(db, rows=400, seed=5):
    db.execute(DECLARED)
    rnd = random.Random(seed)
    # Every value of each list at least once, then random rows.
    for k in range(max(len(NUMBERS), len(TEXTS))):
        db.put(f"t/v{k}", record(f"v{k}", {"i": NUMBERS[k % len(NUMBERS)],
                                           "r": NUMBERS[-1 - k % len(NUMBERS)],
                                           "s": TEXTS[k % len(TEXTS)]}))
    for k in range(rows):
        put_row(db, rnd, f"k{k}")
    return rnd


def test_declared_members_answer_as_their_text(tmp_path):
    db = tolvane.DB(str(tmp_path))
    rnd = load(db)
    check_all(db, "live")
    # Writes between queries: each brings the columns current.
    put_row(db, rnd, "k3")  # a rewrite
    put_row(db, rnd, "new1")  # an add
    db.execute("DELETE FROM t WHERE _key = 'k5'")
    db.execute("UPDATE t SET i = 17, t_i = 17 WHERE _key = 'k7'")
    db.execute("UPDATE t SET s = 'c2', t_s = 'c2' WHERE _key = 'v1'")
    check_all(db, "after writes")
    db.execute("BEGIN")
    db.execute("UPDATE t SET i = 1000, t_i = 1000 WHERE _key = 'k8'")
    db.execute("DELETE FROM t WHERE _key = 'k9'")
    db.execute("ROLLBACK")
    check_all(db, "after a rollback")
    for k in range(200):  # enough rewrites to drop the write log
        put_row(db, rnd, f"k{rnd.randrange(400)}")
    db.execute("DELETE FROM t WHERE _key LIKE 'k1%'")
    check_all(db, "after many writes")
    db.close()
    db = tolvane.DB(str(tmp_path))
    check_all(db, "after reopen")
    db.execute("COMPACT")
    check_all(db, "after COMPACT")
    put_row(db, rnd, "new2")
    db.close()
    db = tolvane.DB(str(tmp_path))
    check_all(db, "after COMPACT and reopen")
    db.close()


@pytest.mark.parametrize("column,ty", [("i", "REAL"), ("r", "INTEGER"), ("i", "TEXT"),
                                       ("s", "INTEGER"), ("s", "JSON")])
def test_altered_column_type(column, ty):
    db = tolvane.DB()
    load(db, rows=150)
    check_all(db, "before ALTER")
    # The old type may refuse rows the new one must see, and back.
    try:
        db.execute(f"ALTER TABLE t ALTER COLUMN {column} TYPE {ty}")
    except OSError:
        pytest.skip("the stored values do not fit the new type")
    check_all(db, f"after ALTER {column} {ty}")


# Aggregates, groups and filters over every row of a long table, in runs
# of thousands of rows:
# columns of plain integers only, of integers and fractions, integers whose
# running sums pass 2^52 and 2^53 (where a sum of doubles no longer equals
# the integer sum), with a few values the columns cannot hold or hold in
# another form (-0.0, which turns SUM into the sum of doubles; a whole
# double, which stays one as the greatest value; 2^53 and beyond; null; a
# string) at chosen rows.
LONG_AGGS = ["SELECT " + AGGS_I + ", " + AGGS_R + ", " + AGGS_S + " FROM t",
             "SELECT SUM({i}) AS si, AVG({i}) AS ai, MAX({r}) AS hr, COUNT(*) AS n FROM t "
             "WHERE {s} != 'none'",
             "SELECT SUM({r}) AS sr, MIN({i}) AS li FROM t LIMIT 1",
             "SELECT {s} AS g, COUNT(*) AS n, SUM({i}) AS si, AVG({r}) AS ar, MAX({i}) AS hi, "
             "MIN({r}) AS lr FROM t GROUP BY g",
             "SELECT {s} AS g, {i} AS h, COUNT(*) AS n, SUM({r}) AS sr FROM t WHERE {i} < -990 "
             "GROUP BY g, h"]
# Filters over the same rows: the columns tested in blocks of rows, the
# rows they cannot hold tested on their records in between.
LONG_FILTERS = ["{i} > 0 AND {r} < 0", "{i} > 0 OR {s} = 'c1'",
                "NOT {r} >= 0.5 AND {s} IN ('c2', 'c3')", "{r} IS NULL OR {i} = 7"]
LONG_ROWS = 9000


def long_value(rnd, kind):
    if kind == "small":
        return str(rnd.randrange(-1000, 1000))
    if kind == "wide":  # running sums pass 2^52 within a run
        return str(rnd.randrange(-2**41, 2**44))
    if kind == "huge":  # past 2^53 within a few rows
        return str(rnd.randrange(2**52, 2**53))
    if kind == "fraction":
        return str(rnd.randrange(-10**6, 10**6) / 8 + 0.0625)
    return rnd.choice([str(rnd.randrange(-50, 50)), str(rnd.randrange(-400, 400) / 4 + 0.125)])


@pytest.mark.parametrize("i_kind,r_kind,odd", [
    ("small", "fraction", {}),
    ("wide", "mixed", {}),
    ("huge", "small", {}),
    ("huge", "mixed", {5000: ("-0.0", "-0.0")}),
    ("wide", "fraction", {7000: ("-0.0", "1e300")}),
    ("small", "mixed", {100: ("1.0", "2.0"), 300: ("1000.0", "500.0"),
                        8000: ("9007199254740993", "null")}),
    ("wide", "small", {4100: ("null", "4.5"), 4200: ('"x"', "9007199254740992")}),
])
def test_long_columns(tmp_path, i_kind, r_kind, odd):
    db = tolvane.DB(str(tmp_path))
    db.execute("SET WAL_SYNC = os")
    db.execute(DECLARED)
    rnd = random.Random(11)
    for k in range(LONG_ROWS):
        i, r = odd.get(k, (long_value(rnd, i_kind), long_value(rnd, r_kind)))
        db.put(f"t/k{k}", record(f"k{k}", {"i": i, "r": r, "s": f'"c{k % 7}"'}))

    def check(where):
        for query in LONG_AGGS:
            declared = query.format(i="i", r="r", s="s")
            got = [h.payload for h in db.query(declared)]
            want = [h.payload for h in db.query(twin(query))]
            assert got == want, (where, declared)
        for cond in LONG_FILTERS:
            declared = cond.format(i="i", r="r", s="s")
            want = keys(db, twin(cond))
            assert keys(db, declared) == want, (where, declared)
            n = db.query(f"SELECT COUNT(*) AS n FROM t WHERE {declared}")
            assert json.loads(n[0].payload)["n"] == len(want), (where, declared)

    check("live")
    # Dead places in the first run, a rewrite in the second.
    db.execute("DELETE FROM t WHERE _key IN ('k3', 'k4', 'k40')")
    db.put("t/k5000", record("k5000", {"i": "7", "r": "0.5", "s": '"c1"'}))
    check("after writes")
    db.close()
    db = tolvane.DB(str(tmp_path))
    check("after reopen")
    db.execute("COMPACT")
    check("after COMPACT")
    try:
        db.execute("ALTER TABLE t ALTER COLUMN i TYPE REAL")
    except OSError:  # a value the new type refuses
        pass
    else:
        check("after ALTER i REAL")
    db.close()
