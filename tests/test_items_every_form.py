"""Literal, NULL and CASE items give their value on every row of every
statement form, and aggregates over several FROM sources fold over all the
joined rows, checked against sqlite3 on a table of statement forms by item
kinds by WHERE clauses (empty tables and a WHERE that matches nothing
included), with and without b-tree indexes.

Rows are compared by value: numbers as floats (this dialect keeps 3 and 3.0
apart, sqlite3 gives TRUE as 1), a column that a row leaves out as null (a
plain SELECT leaves out a member a row lacks, a graph form writes null),
rows as a multiset unless the statement orders them. SUM over no numbers is
0 in this dialect, so sqlite3 is asked for COALESCE(SUM(...), 0)."""
import json
import sqlite3

import pytest

import tolvane

# t: a INTEGER (one row null), b TEXT, g TEXT (the same on every row, so that
# a CASE over g has one value on every row of any group); e: no rows.
T_ROWS = [("k0", 1, "x"), ("k1", 7, "y"), ("k2", 9, "x"), ("k3", None, "z")]
EDGES = [("k0", "k1", 2), ("k1", "k2", 3), ("k2", "k0", 5), ("k0", "k2", 1)]


@pytest.fixture(params=["plain", "indexed"], scope="module")
def dbs(request):
    db = tolvane.DB()
    con = sqlite3.connect(":memory:")
    for table in ("t", "e"):
        db.execute(f"CREATE TABLE {table} (a INTEGER, b TEXT, g TEXT)")
        con.execute(f"CREATE TABLE {table} (_key TEXT, a INTEGER, b TEXT, g TEXT)")
    if request.param == "indexed":
        for field in ("a", "b"):
            db.execute(f"CREATE INDEX ON t USING btree ({field})")
    for k, a, b in T_ROWS:
        db.execute("INSERT INTO t (_key, a, b, g) VALUES ($1, $2, $3, 'p')", [k, a, b])
        con.execute("INSERT INTO t VALUES (?, ?, ?, 'p')", (k, a, b))
    con.execute("CREATE TABLE ed (src TEXT, dst TEXT, w INTEGER)")
    for src, dst, w in EDGES:
        db.link_meta(f"t/{src}", f"t/{dst}", "e", json.dumps({"w": w}))
        con.execute("INSERT INTO ed VALUES (?, ?, ?)", (src, dst, w))
    yield db, con
    db.close()
    con.close()


def norm_value(v):
    if isinstance(v, (int, float)):  # bool included
        return float(v)
    return v


def norm_rows(rows, columns, ordered):
    out = [tuple(norm_value(r.get(c)) for c in columns) for r in rows]
    return out if ordered else sorted(out, key=repr)


def ours(db, sql, params=None):
    return [json.loads(h.payload) for h in db.query(sql, params)]


def theirs(con, sql):
    cur = con.execute(sql)
    names = [d[0] for d in cur.description]
    return names, [dict(zip(names, r)) for r in cur.fetchall()]


def same_answer(db, con, ours_sql, theirs_sql, params=None):
    columns, want = theirs(con, theirs_sql)
    got = ours(db, ours_sql, params)
    assert all(set(r) <= set(columns) for r in got), (ours_sql, got)
    ordered = "ORDER BY" in theirs_sql
    assert norm_rows(got, columns, ordered) == norm_rows(want, columns, ordered), ours_sql
    return got


# Item kinds: (this dialect, sqlite3), with {v} standing for the variable
# prefix of the graph forms ("x." there, "" in a plain SELECT). The CASE
# over g has one value on every row; the CASE over a varies by row and is
# used only where each row shows its own value.
ITEMS = {
    "int": ("15 AS k", "15 AS k"),
    "float": ("2.5 AS f", "2.5 AS f"),
    "text": ("'lit' AS txt", "'lit' AS txt"),
    "null": ("NULL AS z", "NULL AS z"),
    "bool": ("TRUE AS tr", "TRUE AS tr"),
    "param": ("$1 AS p", "'pv' AS p"),
    "case": ("CASE WHEN {v}g = 'p' THEN 'yes' ELSE 'no' END AS c",
             "CASE WHEN {v}g = 'p' THEN 'yes' ELSE 'no' END AS c"),
    "all": ("15 AS k, NULL AS z, 'lit' AS txt, CASE WHEN {v}g = 'p' THEN 1 ELSE 0 END AS c",
            "15 AS k, NULL AS z, 'lit' AS txt, CASE WHEN {v}g = 'p' THEN 1 ELSE 0 END AS c"),
}
ROW_CASE = ("CASE WHEN {v}a > 5 THEN 'big' ELSE 'small' END AS c2",
            "CASE WHEN {v}a > 5 THEN 'big' ELSE 'small' END AS c2")


def agg(fn, arg):
    """An aggregate in both dialects: SUM over no numbers is 0 here."""
    if fn == "SUM":
        return f"SUM({arg})", f"COALESCE(SUM({arg}), 0)"
    return f"{fn}({arg})", f"{fn}({arg})"


def aggregates(prefix_a, prefix_b=None):
    prefix_b = prefix_b or prefix_a
    parts = [("COUNT(*) AS n", "COUNT(*) AS n")]
    for fn, arg, alias in (("SUM", f"{prefix_a}a", "s"), ("AVG", f"{prefix_b}a", "v"),
                           ("MIN", f"{prefix_a}a", "lo"), ("MAX", f"{prefix_b}a", "hi"),
                           ("COUNT", f"{prefix_a}a", "na")):
        o, t = agg(fn, arg)
        parts.append((f"{o} AS {alias}", f"{t} AS {alias}"))
    return ", ".join(p[0] for p in parts), ", ".join(p[1] for p in parts)


PLAIN_AGGS = aggregates("")
JOIN_AGGS = aggregates("x.", "y.")
MATCH_AGGS = aggregates("y.")

# WHERE clauses over the items' variable ({v}) and, in the forms that bind
# one, a second variable ({u}: "y." there).
WHERES = {"all": "", "some": " WHERE {v}a > 5", "none": " WHERE {v}a > 50",
          "other": " WHERE {u}a > 5", "other none": " WHERE {u}a > 50"}
SECOND = {"several sources", "several sources aggregate", "several sources aggregate, cut",
          "several sources, one empty", "several sources aggregate, one empty"}

# Statement forms: (this dialect, sqlite3) with {items} and {where}; {v} is
# the prefix the items and WHERE use.
FORMS = {
    "plain rows": ("SELECT a, {items} FROM t{where}", "SELECT a, {items} FROM t{where}", ""),
    "plain rows of no table rows": ("SELECT a, {items} FROM e{where}",
                                    "SELECT a, {items} FROM e{where}", ""),
    "plain aggregate": (f"SELECT {PLAIN_AGGS[0]}, {{items}} FROM t{{where}}",
                        f"SELECT {PLAIN_AGGS[1]}, {{items}} FROM t{{where}}", ""),
    "plain aggregate of no table rows": (f"SELECT {PLAIN_AGGS[0]}, {{items}} FROM e{{where}}",
                                         f"SELECT {PLAIN_AGGS[1]}, {{items}} FROM e{{where}}", ""),
    "plain COUNT(*) alone": ("SELECT COUNT(*) AS n, {items} FROM t{where}",
                             "SELECT COUNT(*) AS n, {items} FROM t{where}", ""),
    "plain grouped": ("SELECT b, COUNT(*) AS n, SUM(a) AS s, {items} FROM t{where} GROUP BY b",
                      "SELECT b, COUNT(*) AS n, COALESCE(SUM(a), 0) AS s, {items} FROM t{where} "
                      "GROUP BY b", ""),
    "plain grouped, ordered and cut": (
        "SELECT b, COUNT(*) AS n, {items} FROM t{where} GROUP BY b ORDER BY b DESC LIMIT 2",
        "SELECT b, COUNT(*) AS n, {items} FROM t{where} GROUP BY b ORDER BY b DESC LIMIT 2", ""),
    "several sources": ("SELECT x.a AS xa, y.a AS ya, {items} FROM t AS x, t AS y{where}",
                        "SELECT x.a AS xa, y.a AS ya, {items} FROM t AS x, t AS y{where}", "x."),
    "several sources, one empty": (
        "SELECT x.a AS xa, {items} FROM t AS x, e AS y{where}",
        "SELECT x.a AS xa, {items} FROM t AS x, e AS y{where}", "x."),
    "several sources aggregate": (
        f"SELECT {JOIN_AGGS[0]}, COUNT(DISTINCT y.b) AS nd, {{items}} FROM t AS x, t AS y{{where}}",
        f"SELECT {JOIN_AGGS[1]}, COUNT(DISTINCT y.b) AS nd, {{items}} FROM t AS x, t AS y{{where}}",
        "x."),
    "several sources aggregate, one empty": (
        f"SELECT {JOIN_AGGS[0]}, {{items}} FROM t AS x, e AS y{{where}}",
        f"SELECT {JOIN_AGGS[1]}, {{items}} FROM t AS x, e AS y{{where}}", "x."),
    "several sources aggregate, cut": (
        "SELECT COUNT(*) AS n, {items} FROM t AS x, t AS y{where} ORDER BY n LIMIT 1",
        "SELECT COUNT(*) AS n, {items} FROM t AS x, t AS y{where} ORDER BY n LIMIT 1", "x."),
    "several sources with a pattern, aggregate": (
        "SELECT COUNT(*) AS n, SUM(x.a) AS s, {items} FROM MATCH (p:t)-[:e]->(q), t AS x{where}",
        "SELECT COUNT(*) AS n, COALESCE(SUM(x.a), 0) AS s, {items} FROM ed, t AS x{where}", "x."),
    "match rows": ("SELECT x.a AS xa, y._key AS yk, {items} FROM MATCH (x:t)-[:e]->(y){where}",
                   "SELECT x.a AS xa, y._key AS yk, {items} FROM t AS x "
                   "JOIN ed ON ed.src = x._key JOIN t AS y ON y._key = ed.dst{where}", "x."),
    "match aggregate": (
        f"SELECT {MATCH_AGGS[0]}, {{items}} FROM MATCH (x:t)-[:e]->(y){{where}}",
        f"SELECT {MATCH_AGGS[1]}, {{items}} FROM t AS x "
        "JOIN ed ON ed.src = x._key JOIN t AS y ON y._key = ed.dst{where}", "x."),
    "match COUNT(*) alone": (
        "SELECT COUNT(*) AS n, {items} FROM MATCH (x:t)-[:e]->(y){where}",
        "SELECT COUNT(*) AS n, {items} FROM t AS x "
        "JOIN ed ON ed.src = x._key JOIN t AS y ON y._key = ed.dst{where}", "x."),
    "match edge aggregate": (
        "SELECT COUNT(*) AS n, SUM(r.w) AS sw, MAX(r.w) AS mw, {items} "
        "FROM MATCH (x:t)-[r:e]->(y){where}",
        "SELECT COUNT(*) AS n, COALESCE(SUM(ed.w), 0) AS sw, MAX(ed.w) AS mw, {items} FROM t AS x "
        "JOIN ed ON ed.src = x._key JOIN t AS y ON y._key = ed.dst{where}", "x."),
    "match distinct count": (
        "SELECT COUNT(DISTINCT y.b) AS nd, COUNT(*) AS n, {items} "
        "FROM MATCH (x:t)-[:e]->(y){where}",
        "SELECT COUNT(DISTINCT y.b) AS nd, COUNT(*) AS n, {items} FROM t AS x "
        "JOIN ed ON ed.src = x._key JOIN t AS y ON y._key = ed.dst{where}", "x."),
    "match grouped": (
        "SELECT y.b AS yb, COUNT(*) AS n, {items} FROM MATCH (x:t)-[:e]->(y){where} GROUP BY y.b",
        "SELECT y.b AS yb, COUNT(*) AS n, {items} FROM t AS x "
        "JOIN ed ON ed.src = x._key JOIN t AS y ON y._key = ed.dst{where} GROUP BY y.b", "x."),
    "match grouped sum": (
        "SELECT y.b AS yb, SUM(y.a) AS s, {items} FROM MATCH (x:t)-[:e]->(y){where} GROUP BY y.b",
        "SELECT y.b AS yb, COALESCE(SUM(y.a), 0) AS s, {items} FROM t AS x "
        "JOIN ed ON ed.src = x._key JOIN t AS y ON y._key = ed.dst{where} GROUP BY y.b", "x."),
    "match distinct rows": (
        "SELECT DISTINCT y.b AS yb, {items} FROM MATCH (x:t)-[:e]->(y){where}",
        "SELECT DISTINCT y.b AS yb, {items} FROM t AS x "
        "JOIN ed ON ed.src = x._key JOIN t AS y ON y._key = ed.dst{where}", "x."),
    "match without hops": ("SELECT x.a AS xa, {items} FROM MATCH (x:t){where}",
                           "SELECT x.a AS xa, {items} FROM t AS x{where}", "x."),
    "match without hops, aggregate": (
        "SELECT COUNT(*) AS n, SUM(x.a) AS s, {items} FROM MATCH (x:t){where}",
        "SELECT COUNT(*) AS n, COALESCE(SUM(x.a), 0) AS s, {items} FROM t AS x{where}", "x."),
}

# Forms whose rows each show their own row's values: the CASE over a joins
# the items there.
PER_ROW = {"plain rows", "plain rows of no table rows", "several sources",
           "several sources, one empty", "match rows", "match without hops"}

# The graph forms' second variable is y.
CASES = [(f, i, w) for f in FORMS for i in ITEMS for w in WHERES
         if not w.startswith("other") or f in SECOND or f.startswith("match ")
         and "without hops" not in f]


@pytest.mark.parametrize("form,kind,where", CASES)
def test_items_on_every_form_agree_with_sqlite(dbs, form, kind, where):
    db, con = dbs
    ours_form, theirs_form, v = FORMS[form]
    ours_items, theirs_items = (s.format(v=v) for s in ITEMS[kind])
    if form in PER_ROW:
        ours_items += ", " + ROW_CASE[0].format(v=v)
        theirs_items += ", " + ROW_CASE[1].format(v=v)
    w = WHERES[where].format(v=v, u="y.")
    params = ["pv"] if kind == "param" else None
    got = same_answer(db, con, ours_form.format(items=ours_items, where=w),
                      theirs_form.format(items=theirs_items, where=w), params)
    # Every row holds every literal item, whatever the form.
    if kind in ("int", "all"):
        assert all(r["k"] == 15 and type(r["k"]) is int for r in got)
    if kind in ("null", "all"):
        assert all("z" in r and r["z"] is None for r in got)


@pytest.mark.parametrize("where", list(WHERES))
def test_several_sources_aggregate_is_one_row(dbs, where):
    # The reproducer: 16 joined rows of t by t fold into one.
    db, con = dbs
    w = WHERES[where].format(v="x.", u="y.")
    for fn, alias in (("COUNT(*)", "n"), ("SUM(x.a)", "s"), ("AVG(y.a)", "v"),
                      ("MIN(x.a)", "lo"), ("MAX(y.a)", "hi")):
        theirs_fn = f"COALESCE({fn}, 0)" if fn.startswith("SUM") else fn
        got = same_answer(db, con, f"SELECT {fn} AS {alias} FROM t AS x, t AS y{w}",
                          f"SELECT {theirs_fn} AS {alias} FROM t AS x, t AS y{w}")
        assert len(got) == 1 and set(got[0]) == {alias}


def test_several_sources_aggregate_paging(dbs):
    db, _ = dbs
    sql = "SELECT COUNT(*) AS n, 'k' AS k FROM t AS x, t AS y"
    assert ours(db, sql) == [{"k": "k", "n": 16}]
    assert ours(db, sql + " LIMIT 1") == [{"k": "k", "n": 16}]
    assert ours(db, sql + " LIMIT 0") == []
    assert ours(db, sql + " ORDER BY x.a DESC") == [{"k": "k", "n": 16}]
    # A condition on a name that no source binds holds on no row.
    assert ours(db, sql + " WHERE q.a > 1") == [{"k": "k", "n": 0}]


def plain_then_graph(db, plain, graph_forms):
    """The rows of a plain SELECT and of graph forms that ask the same, with
    a column a row leaves out read as null."""
    want = [{k: v for k, v in r.items() if v is not None} for r in ours(db, plain)]
    for sql in graph_forms:
        got = [{k: v for k, v in r.items() if v is not None} for r in ours(db, sql)]
        assert got == want, sql
    return want


def test_items_beside_aggregates_follow_the_plain_select():
    # Beside aggregates, an item shows its value on the first row that has
    # one, in a plain SELECT, over several FROM sources and in MATCH alike;
    # over no rows it has none (literals and CASE keep theirs).
    db = tolvane.DB()
    db.put("u/1", '{"_collection": "u", "a": 1}')
    db.put("u/2", '{"_collection": "u", "a": 2, "b": "x"}')
    db.put("u/3", '{"_collection": "u", "a": 3, "b": "y"}')
    db.put("one/1", '{"_collection": "one", "c": 5}')
    for where, want in (("", [{"b": "x", "k": 4, "n": 3}]),
                        (" WHERE a > 2", [{"b": "y", "k": 4, "n": 1}]),
                        (" WHERE a > 9", [{"k": 4, "n": 0}])):
        w = where.replace("a >", "x.a >")
        assert plain_then_graph(
            db, f"SELECT b, COUNT(*) AS n, 4 AS k FROM u{where}",
            [f"SELECT x.b AS b, COUNT(*) AS n, 4 AS k FROM u AS x, one AS o{w}",
             f"SELECT x.b AS b, COUNT(*) AS n, 4 AS k FROM MATCH (x:u){w}"]) == want


def test_over_no_rows_case_gives_its_else_value():
    # No WHEN holds of no row, the negated one included.
    db = tolvane.DB()
    db.put("u/1", '{"_collection": "u", "a": 1}')
    for case, want in (("CASE WHEN a != 5 THEN 'x' ELSE 'y' END", "y"),
                       ("CASE WHEN a = 5 THEN 'x' END", None)):
        assert ours(db, f"SELECT COUNT(*) AS n, {case} AS c FROM u WHERE a > 9") == [
            {"c": want, "n": 0}]
        graph = case.replace("a ", "x.a ")
        assert ours(db, f"SELECT COUNT(*) AS n, {graph} AS c FROM MATCH (x:u) WHERE x.a > 9") == [
            {"c": want, "n": 0}]
        assert ours(db, f"SELECT COUNT(*) AS n, {graph} AS c FROM u AS x, u AS y "
                        "WHERE x.a > 9") == [{"c": want, "n": 0}]


def test_literal_items_on_the_other_graph_forms(dbs):
    db, _ = dbs
    # UNION arms, each with its own literal.
    got = ours(db, "SELECT y._key AS yk, 1 AS arm FROM MATCH (x:t)-[:e]->(y) WHERE x._key = 'k0' "
                   "UNION SELECT y._key AS yk, 2 AS arm FROM MATCH (x:t)-[:e]->(y) "
                   "WHERE x._key = 'k1'")
    assert sorted((r["yk"], r["arm"]) for r in got) == [("k1", 1), ("k2", 1), ("k2", 2)]
    # A shortest path.
    [row] = ours(db, "SELECT p, 'sp' AS tag, NULL AS z FROM MATCH SHORTEST (a:t)-[p]->(b:t) "
                     "WHERE a._key = 'k1' AND b._key = 'k0'")
    assert row["tag"] == "sp" and row["z"] is None and row["p"]["length"] == 2
    # After a WITH stage: the same rows as without the literal, plus it.
    base = ("SELECT z._key AS zk, COUNT(*) AS n{} FROM MATCH (x:t)-[:e]->(y) "
            "WITH y AS m MATCH (m)-[:e]->(z) GROUP BY z._key")
    plain = ours(db, base.format(""))
    assert plain and ours(db, base.format(", 'w' AS tag")) == [dict(r, tag="w") for r in plain]
    # A literal needs no pattern variable: alone it gives one row per path.
    assert ours(db, "SELECT 3 AS k FROM MATCH (x:t)-[:e]->(y)") == [{"k": 3}] * len(EDGES)
    # Without AS its column is its text, as in a plain SELECT.
    [row] = ours(db, "SELECT 'a', 7, 2.5, $1, TRUE, NULL FROM MATCH (x:t) WHERE x._key = 'k0'",
                 ["p"])
    assert row == {"'a'": "a", "7": 7, "2.5": 2.5, "$1": "p", "true": True, "null": None}
    with pytest.raises(OSError, match="needs AS and a name"):
        db.query("SELECT 'a\x01b' FROM MATCH (x:t)")


def test_now_over_no_rows():
    # NOW() reads no row: the one row of an aggregate over none shows it.
    db = tolvane.DB()
    db.put("u/1", '{"_collection": "u", "a": 1}')
    for sql in ("SELECT COUNT(*) AS n, NOW() AS t FROM u WHERE a > 9",
                "SELECT COUNT(*) AS n, NOW() AS t FROM MATCH (x:u) WHERE x.a > 9",
                "SELECT COUNT(*) AS n, NOW() AS t FROM u AS x, u AS y WHERE x.a > 9"):
        [row] = ours(db, sql)
        assert row["n"] == 0 and row["t"].endswith("+00:00"), sql


def test_parameter_items_take_each_calls_value(dbs):
    # A statement run again with new values (its parse may be kept) gives
    # each call's own value in the item, beside a condition's parameter.
    db, _ = dbs
    for value in ("x", "y", 3, 4.5, "x"):
        for sql, want in (
                ("SELECT $1 AS k, y._key AS yk FROM MATCH (x:t)-[:e]->(y) WHERE y._key = $2",
                 [{"k": value, "yk": "k1"}]),
                ("SELECT COUNT(*) AS n, $1 AS k FROM MATCH (x:t)-[:e]->(y) WHERE y.a = $2",
                 [{"k": value, "n": 1}]),
                ("SELECT COUNT(*) AS n, $1 AS k FROM t WHERE a = $2", [{"k": value, "n": 1}]),
                ("SELECT COUNT(*) AS n, $1 AS k FROM t AS x, t AS y WHERE x.a = $2",
                 [{"k": value, "n": 4}])):
            arg = "k1" if "_key = $2" in sql else 7
            assert ours(db, sql, [value, arg]) == want, (sql, value)
