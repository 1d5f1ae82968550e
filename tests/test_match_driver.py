"""The finishing work on SELECT ... FROM MATCH rows through DB.query: SELECT
DISTINCT, ORDER BY a score function or a column (hidden or returned), LIMIT,
UNION of selects, and EXPLAIN ANALYZE of the four graph forms.

The oracles run the same pattern without the clause under test (its rows
come in the executor's order) and apply the clause in Python: first-seen
de-duplication, a stable sort by the one value order, a stable sort by the
score each row's node gets from a plain SELECT over the collections."""
import json
import random
import re

import pytest

import tolvane
from query_rows import run

CITIES = ["Oslo", "Bergen", "Tromsø", None, "missing"]
WORDS = ["graph", "walk", "path", "node", "edge", "tree"]
N_PEOPLE = 14


def build(db):
    rng = random.Random(24)
    db.execute("CREATE TABLE p (emb VECTOR)")
    for i in range(N_PEOPLE):
        doc = {"_collection": "p", "name": "n%02d" % i}
        city = rng.choice(CITIES)
        if city != "missing":
            doc["city"] = city
        # Ties, a float equal to an integer, a string, null and a missing value.
        doc["n"] = [1, 2, 2, 3, 1.0, "b", None, 5][i % 8] if i % 9 != 4 else None
        if i % 7 == 3:
            del doc["n"]
        if i % 5 != 2:
            doc["bio"] = " ".join(rng.choice(WORDS) for _ in range(rng.randint(1, 6)))
        if i % 4 != 1:
            doc["geometry"] = {"type": "Point",
                               "coordinates": [10 + rng.random(), 59 + rng.random()]}
        db.put("p/k%02d" % i, json.dumps(doc))
        if i % 6 != 5:
            assert db.execute("UPDATE p SET emb = $1 WHERE _key = 'k%02d'" % i,
                              [[rng.uniform(-1, 1), rng.uniform(-1, 1)]]) == 1
    # Nodes outside the label p, reached by an unlabelled last hop.
    for i in range(3):
        db.put("x/x%d" % i, json.dumps({"_collection": "x", "name": "x%d" % i, "city": "Oslo",
                                        "bio": "graph graph walk", "n": i}))
    for _ in range(40):
        a, b = rng.randrange(N_PEOPLE), rng.randrange(N_PEOPLE)
        db.link("p/k%02d" % a, "p/k%02d" % b, "e")  # self-loops and parallel edges included
    for i in range(6):
        db.link("p/k%02d" % (i * 2), "x/x%d" % (i % 3), "e")
    db.execute("CREATE INDEX ON p USING bm25 (bio)")


@pytest.fixture(scope="module")
def db():
    d = tolvane.DB()
    build(d)
    yield d
    d.close()


def text(row):
    # Compact text with sorted keys: keeps 1 and 1.0 apart.
    return json.dumps(row, sort_keys=True)


def first_seen(rows, key=text):
    seen, out = set(), []
    for r in rows:
        k = key(r)
        if k not in seen:
            seen.add(k)
            out.append(r)
    return out


def value_key(v):
    """The one value order: null (and missing) < bool < number < string < array < object."""
    if v is None:
        return (1, 0)
    if isinstance(v, bool):
        return (2, v)
    if isinstance(v, (int, float)):
        return (3, v)
    if isinstance(v, str):
        return (4, v)
    if isinstance(v, list):
        return (5, json.dumps(v))
    return (6, json.dumps(v, sort_keys=True))


def ordered(rows, key, ascending):
    # sorted() is stable also with reverse=True: ties keep their order.
    return sorted(rows, key=key, reverse=not ascending)


def ordered_by_score(rows, score, ascending):
    """Rows by score; rows without a score (null) last in either direction."""
    scored = [r for r in rows if score(r) is not None]
    return ordered(scored, score, ascending) + [r for r in rows if score(r) is None]


def node_docs(db):
    return {s: json.loads(db.get(s)) for s in
            ["p/k%02d" % i for i in range(N_PEOPLE)] + ["x/x%d" % i for i in range(3)]}


def node_scores(db, expr):
    """The score of every node under a score expression, from plain SELECT."""
    out = {}
    for coll in ("p", "x"):
        for r in run(db, f"SELECT _id, {expr} AS s FROM {coll}"):
            out[r["_id"]] = r["s"]
    assert len(out) == N_PEOPLE + 3
    return out


ONE_HOP = "FROM MATCH (a:p)-[:e]->(b)"
TWO_HOP = "FROM MATCH (a:p)-[:e]->(m:p)-[:e]->(b)"


def test_fixture_has_ties_and_duplicates(db):
    rows = run(db, f"SELECT a._id AS a, b._id AS b {ONE_HOP}")
    assert len(rows) == 46
    assert len(first_seen(rows)) < len(rows)  # parallel edges repeat rows
    assert any(r["b"].startswith("x/") for r in rows)


# ---------------------------------------------------------------------------
# DISTINCT

DISTINCT_CASES = [
    # (DISTINCT select, the same without DISTINCT)
    (f"SELECT DISTINCT b.city {ONE_HOP}", f"SELECT b.city {ONE_HOP}"),
    (f"SELECT DISTINCT a._id AS a, b._id AS b {ONE_HOP}",
     f"SELECT a._id AS a, b._id AS b {ONE_HOP}"),
    (f"SELECT DISTINCT a.city, b.n {TWO_HOP}", f"SELECT a.city, b.n {TWO_HOP}"),
    (f"SELECT DISTINCT b.city, COUNT(*) AS c {ONE_HOP} GROUP BY b.city",
     f"SELECT b.city, COUNT(*) AS c {ONE_HOP} GROUP BY b.city"),
    ("SELECT DISTINCT a.n FROM MATCH (a:p)", "SELECT a.n FROM MATCH (a:p)"),
    (f"SELECT DISTINCT n {ONE_HOP} WITH b.city AS n MATCH (c:p WHERE city = n)",
     f"SELECT n {ONE_HOP} WITH b.city AS n MATCH (c:p WHERE city = n)"),
    (f"SELECT DISTINCT b.city {ONE_HOP} WHERE b.name = 'none'",
     f"SELECT b.city {ONE_HOP} WHERE b.name = 'none'"),
]


@pytest.mark.parametrize("distinct,plain", DISTINCT_CASES)
def test_distinct_keeps_first_of_each_row_in_row_order(db, distinct, plain):
    base = run(db, plain)
    want = first_seen(base)
    got = run(db, distinct)
    assert [text(r) for r in got] == [text(r) for r in want]
    for k in (0, 1, 3):
        assert run(db, distinct + f" LIMIT {k}") == got[:k]


def test_distinct_rows_of_strings_and_of_other_values():
    # Rows of strings alone are told apart by each string whole (pairs whose
    # joined text is the same, quotes, backslashes, NUL and non-ASCII text);
    # a string never equals the number or null it spells.
    d = tolvane.DB()
    d.put("q/s", json.dumps({"_collection": "q"}))
    pairs = [("ab", "c"), ("a", "bc"), ("ab", "c"), ("", "abc"), ("abc", ""), ("a\"b", "c"),
             ('a"b', "c"), ("a\\", "b"), ("a", "\\b"), ("a\u0000", "b"), ("a", "\u0000b"),
             ("1", "x"), (1, "x"), (1.0, "x"), (None, "x"), ("null", "x"), ("ø", "x"),
             ("\u00f8", "x"), ("a", "bc"), ([1], "x"), ("[1]", "x")]
    for i, (v, w) in enumerate(pairs):
        d.put(f"q/n{i}", json.dumps({"_collection": "q", "v": v, "w": w}))
        d.link("q/s", f"q/n{i}", "t")
    def shown(r):
        return text({k: v for k, v in r.items() if not k.startswith("__")})

    for cols in ("b.v, b.w", "b.v", "b.w, b.v AS __h"):
        plain = f"SELECT {cols} FROM MATCH (a:q)-[]->(b:q) WHERE a._key = 's'"
        want = first_seen(run(d, plain), key=shown)
        got = run(d, plain.replace("SELECT", "SELECT DISTINCT", 1))
        assert [text(r) for r in got] == [text(r) for r in want], cols
    d.close()


def test_distinct_leaves_double_underscore_columns_out_of_the_comparison(db):
    base = run(db, f"SELECT b.city AS city, b.n AS __x {ONE_HOP}")
    want = first_seen(base, key=lambda r: text(r["city"]))
    got = run(db, f"SELECT DISTINCT b.city AS city, b.n AS __x {ONE_HOP}")
    assert got == want  # the user's own "__" column stays in the output


@pytest.mark.parametrize("ascending", [True, False])
def test_distinct_then_order_by_an_unreturned_field(db, ascending):
    direction = "" if ascending else " DESC"
    base = run(db, f"SELECT b.city AS city, b.n AS n {ONE_HOP}")
    kept = first_seen(base, key=lambda r: text(r["city"]))
    want = [{"city": r["city"]} for r in ordered(kept, lambda r: value_key(r["n"]), ascending)]
    got = run(db, f"SELECT DISTINCT b.city AS city {ONE_HOP} ORDER BY b.n{direction}")
    assert got == want
    assert run(db, f"SELECT DISTINCT b.city AS city {ONE_HOP} ORDER BY b.n{direction} LIMIT 2") \
        == want[:2]


# ---------------------------------------------------------------------------
# ORDER BY a column, LIMIT

@pytest.mark.parametrize("ascending", [True, False])
@pytest.mark.parametrize("limit", [None, 0, 1, 7, 1000])
def test_order_by_hidden_column_is_stable_and_cut(db, ascending, limit):
    base = run(db, f"SELECT a._id AS a, b._id AS b, b.n AS n {ONE_HOP}")
    want = [{"a": r["a"], "b": r["b"]}
            for r in ordered(base, lambda r: value_key(r["n"]), ascending)]
    assert want != [{"a": r["a"], "b": r["b"]} for r in base]
    sql = f"SELECT a._id AS a, b._id AS b {ONE_HOP} ORDER BY b.n{'' if ascending else ' DESC'}"
    if limit is not None:
        sql += f" LIMIT {limit}"
        want = want[:limit]
    got = run(db, sql)
    assert got == want
    assert all("__order_key__" not in r for r in got)


def test_order_by_a_returned_field_sorts_by_its_column(db):
    base = run(db, f"SELECT a._id AS a, b.n AS v {ONE_HOP}")
    want = ordered(base, lambda r: value_key(r["v"]), False)
    assert run(db, f"SELECT a._id AS a, b.n AS v {ONE_HOP} ORDER BY b.n DESC") == want
    assert run(db, f"SELECT a._id AS a, b.n AS v {ONE_HOP} ORDER BY v DESC") == want


def test_plain_limit_is_a_prefix_of_the_executor_rows(db):
    base = run(db, f"SELECT a._id AS a, b._id AS b {TWO_HOP}")
    for k in (0, 1, 5, len(base), len(base) + 3):
        assert run(db, f"SELECT a._id AS a, b._id AS b {TWO_HOP} LIMIT {k}") == base[:k]


@pytest.mark.parametrize("ascending", [True, False])
def test_order_by_on_the_with_route(db, ascending):
    docs = node_docs(db)
    stem = f"SELECT n, c._id AS c {ONE_HOP} WITH b.city AS n MATCH (c:p WHERE city = n)"
    base = run(db, stem)
    assert base
    want = ordered(base, lambda r: value_key(docs[r["c"]].get("n")), ascending)
    got = run(db, stem + f" ORDER BY c.n{'' if ascending else ' DESC'}")
    assert got == want
    assert run(db, stem + f" ORDER BY c.n{'' if ascending else ' DESC'} LIMIT 3") == want[:3]


def test_order_by_a_name_that_is_no_column_is_refused(db):
    for sql in (f"SELECT b.city {ONE_HOP} ORDER BY city",
                f"SELECT DISTINCT b.city {ONE_HOP} ORDER BY nope LIMIT 1",
                f"SELECT n {ONE_HOP} WITH b.city AS n MATCH (c:p WHERE city = n) ORDER BY m"):
        with pytest.raises(IOError, match="no RETURN column has that name"):
            db.query(sql)
    assert run(db, "SELECT COUNT(*) FROM MATCH (a:p)") == [{"count": N_PEOPLE}]


# ---------------------------------------------------------------------------
# ORDER BY a score function

# (ORDER BY score expression, the same over one collection, the row column of
# the scored node)
SCORES = [
    ("BM25(b.bio, 'graph')", "BM25(bio, 'graph')", "b"),
    ("BM25(bio, 'walk path')", "BM25(bio, 'walk path')", "b"),  # no variable: the last hop
    ("BM25(a.bio, 'walk')", "BM25(bio, 'walk')", "a"),
    ("BM25_NORM(b.bio, 'edge tree')", "BM25_NORM(bio, 'edge tree')", "b"),
    ("VECTOR_COSINE(b.emb, [1.0, 0.5])", "VECTOR_COSINE(emb, [1.0, 0.5])", "b"),
    ("VECTOR_L2(a.emb, [0.2, -0.3])", "VECTOR_L2(emb, [0.2, -0.3])", "a"),
    ("ST_DISTANCE_KM(b.geometry, POINT(10.5 59.5))", "ST_DISTANCE_KM(geometry, POINT(10.5 59.5))",
     "b"),
    ("BM25(b.bio, 'graph') * 2 + n", "BM25(bio, 'graph') * 2 + n", "b"),
]


@pytest.mark.parametrize("ascending", [True, False])
@pytest.mark.parametrize("expr,plain,var", SCORES)
def test_score_order_sorts_by_the_rows_own_node(db, expr, plain, var, ascending):
    scores = node_scores(db, plain)
    base = run(db, f"SELECT a._id AS a, b._id AS b {ONE_HOP}")
    want = ordered_by_score(base, lambda r: scores[r[var]], ascending)
    assert want != base
    sql = f"SELECT a._id AS a, b._id AS b {ONE_HOP} ORDER BY {expr}{'' if ascending else ' DESC'}"
    got = run(db, sql)
    assert got == want
    assert run(db, sql + " LIMIT 5") == want[:5]
    assert run(db, sql + " LIMIT 0") == []
    # rows with equal scores exist and keep their executor order
    assert len({scores[r[var]] for r in base}) < len(base)


def test_score_order_by_a_middle_hop_and_without_hops(db):
    scores = node_scores(db, "BM25(bio, 'graph')")
    base = run(db, f"SELECT a._id AS a, m._id AS m, b._id AS b {TWO_HOP}")
    got = run(db, f"SELECT a._id AS a, m._id AS m, b._id AS b {TWO_HOP} "
                  "ORDER BY BM25(m.bio, 'graph') DESC")
    assert got == ordered(base, lambda r: scores[r["m"]], False)
    base = run(db, "SELECT a._id AS a FROM MATCH (a:p)")
    got = run(db, "SELECT a._id AS a FROM MATCH (a:p) ORDER BY BM25(bio, 'graph') DESC")
    assert got == ordered(base, lambda r: scores[r["a"]], False)


def test_score_order_of_groups_uses_the_first_path_of_each_group(db):
    scores = node_scores(db, "BM25(bio, 'graph')")
    base = run(db, f"SELECT b.city AS city, b._id AS b {ONE_HOP}")
    groups = {}  # city -> [first node, count], first appearance order
    for r in base:
        g = groups.setdefault(text(r["city"]), [r["b"], 0, r["city"]])
        g[1] += 1
    want = [{"city": c, "n": k} for b, k, c in
            sorted(groups.values(), key=lambda g: scores[g[0]], reverse=True)]
    got = run(db, f"SELECT b.city AS city, COUNT(*) AS n {ONE_HOP} GROUP BY b.city "
                  "ORDER BY BM25(b.bio, 'graph') DESC")
    assert got == want
    # an aggregate row over no path still comes out
    assert run(db, f"SELECT COUNT(*) {ONE_HOP} WHERE b.name = 'none' "
                   "ORDER BY BM25(b.bio, 'graph')") == [{"count": 0}]


def test_score_order_after_distinct_scores_the_kept_row(db):
    scores = node_scores(db, "BM25(bio, 'graph')")
    base = run(db, f"SELECT b.city AS city, b._id AS b {ONE_HOP}")
    kept = first_seen(base, key=lambda r: text(r["city"]))
    want = [{"city": r["city"]} for r in ordered(kept, lambda r: scores[r["b"]], False)]
    got = run(db, f"SELECT DISTINCT b.city AS city {ONE_HOP} ORDER BY BM25(b.bio, 'graph') DESC")
    assert got == want


def test_score_order_refusals(db):
    for sql, msg in [
        (f"SELECT b.name {ONE_HOP} ORDER BY BM25(z.bio, 'graph')", "does not bind"),
        ("SELECT b.name FROM MATCH (a:p)-[r:e]->(b) ORDER BY BM25(r.bio, 'graph')",
         "edge variable"),
        (f"SELECT n {ONE_HOP} WITH b.city AS n MATCH (c:p WHERE city = n) "
         "ORDER BY BM25(c.bio, 'graph')", "WITH stages"),
    ]:
        with pytest.raises(IOError, match=msg):
            db.query(sql)


# ---------------------------------------------------------------------------
# UNION

ARM_B = f"SELECT b.city AS v {ONE_HOP}"
ARM_A = f"SELECT a.city AS v {ONE_HOP}"
ARM_X = "SELECT a.name AS v FROM MATCH (a:x)"
UNIONS = [
    [ARM_B, ARM_A],
    [ARM_A, ARM_B],
    [ARM_B, ARM_X, ARM_A],
    # each arm keeps its own ordering, DISTINCT and LIMIT
    [f"SELECT b.n AS v {ONE_HOP} ORDER BY b.n DESC LIMIT 3", ARM_B,
     f"SELECT DISTINCT a.n AS v {ONE_HOP} ORDER BY a.name"],
    # arms with other columns are other rows
    [f"SELECT b.city AS v, COUNT(*) AS c {ONE_HOP} GROUP BY b.city", ARM_B],
    [ARM_B, f"SELECT a.city AS v {ONE_HOP} WHERE a.name = 'none'"],
    [f"SELECT a._id AS v {ONE_HOP} ORDER BY BM25(a.bio, 'graph') DESC", ARM_X],
]


@pytest.mark.parametrize("arms", UNIONS)
def test_union_keeps_first_occurrences_in_arm_order(db, arms):
    want = first_seen([r for arm in arms for r in run(db, arm)])
    got = run(db, " UNION ".join(arms))
    assert [text(r) for r in got] == [text(r) for r in want]
    assert all(h.slug == "" for h in db.query(" UNION ".join(arms)))


def test_union_arm_error_fails_the_whole_query(db):
    with pytest.raises(IOError, match="no RETURN column has that name"):
        db.query(f"{ARM_B} UNION {ARM_A} ORDER BY nope")
    assert run(db, f"{ARM_X} UNION {ARM_X}") == run(db, ARM_X)


# ---------------------------------------------------------------------------
# EXPLAIN ANALYZE of the graph forms

SHORTEST = ("SELECT p FROM MATCH SHORTEST (a:p)-[p]->(b:p) "
            "WHERE a._key = 'k00' AND b._key = '{}'")
GRAPH_FORMS = [
    (f"SELECT a.name, b.name {ONE_HOP}", "MATCH Aggregate"),
    (f"SELECT DISTINCT b.city {ONE_HOP} ORDER BY b.n LIMIT 3", "MATCH Aggregate"),
    (f"SELECT b.city, COUNT(*) {ONE_HOP} GROUP BY b.city", "MATCH Aggregate"),
    (f"SELECT b.name {ONE_HOP} WHERE b.name = 'none'", "MATCH Aggregate"),
    (f"{ARM_B} UNION {ARM_A} UNION {ARM_X}", "MATCH Aggregate UNION"),
    (SHORTEST.format("k05"), "Shortest Path"),
    ("SELECT u.name, c.name FROM p AS u, MATCH (c:p)-[:e]->(d) WHERE c._key = 'k02'",
     "Multi-FROM Join"),
    ("SELECT u.name, c.name FROM x AS u, MATCH (c:p)-[:e]->(d) WHERE c._key = 'k02' LIMIT 4",
     "Multi-FROM Join"),
]


@pytest.mark.parametrize("sql,step", GRAPH_FORMS)
def test_explain_analyze_runs_each_graph_form(db, sql, step):
    plain = [json.loads(h.payload) for h in db.explain(sql)]
    rows = [json.loads(h.payload) for h in db.explain(sql, analyze=True)]
    assert len(plain) == 1 and plain[0]["step"] == step
    assert rows[:-1] == plain
    last = rows[-1]
    assert sorted(last) == ["rows", "step", "time_ms"]
    assert last["step"] == "Actual Results"
    assert last["rows"] == len(db.query(sql))
    assert re.fullmatch(r"\d+\.\d{3}", last["time_ms"])


def test_explain_analyze_counts_real_rows(db):
    # the row counts are the graph's, not a constant
    counts = {sql: json.loads(db.explain(sql, analyze=True)[-1].payload)["rows"]
              for sql, _ in GRAPH_FORMS}
    assert counts[GRAPH_FORMS[0][0]] == 46
    assert counts[GRAPH_FORMS[1][0]] == 3
    assert counts[GRAPH_FORMS[3][0]] == 0
    assert counts[GRAPH_FORMS[7][0]] == 4


def test_explain_analyze_passes_errors_through(db, capfd):
    bad = f"SELECT b.city {ONE_HOP} ORDER BY city"
    with pytest.raises(IOError) as q:
        db.query(bad)
    with pytest.raises(IOError) as e:
        db.explain(bad, analyze=True)
    assert e.value.args == q.value.args
    assert [json.loads(h.payload) for h in db.explain(bad)][0]["step"] == "MATCH Aggregate"
    # a missing shortest-path endpoint: no rows, its message once
    capfd.readouterr()
    rows = [json.loads(h.payload) for h in db.explain(SHORTEST.format("gone"), analyze=True)]
    assert rows[-1]["rows"] == 0
    assert capfd.readouterr().err.count("gone") == 1


def test_nan_scores_go_last_in_both_directions(db):
    # a node without geometry is infinitely far: inf - inf is NaN
    dist = "ST_DISTANCE_KM(b.geometry, POINT(10.5 59.5)) * 2"
    expr = f"BM25(b.bio, 'graph') + {dist} - {dist}"
    bm25 = node_scores(db, "BM25(bio, 'graph')")
    docs = node_docs(db)
    base = run(db, f"SELECT a._id AS a, b._id AS b {ONE_HOP}")
    nan = [r for r in base if "geometry" not in docs[r["b"]]]
    assert nan and len(nan) < len(base)
    for direction, sign in (("", 1), (" DESC", -1)):
        scored = [r for r in base if "geometry" in docs[r["b"]]]
        want = sorted(scored, key=lambda r: sign * bm25[r["b"]]) + nan
        sql = f"SELECT a._id AS a, b._id AS b {ONE_HOP} ORDER BY {expr}{direction}"
        assert run(db, sql) == want
        assert run(db, sql + " LIMIT 40") == want[:40]


def test_union_arms_share_one_work_budget():
    d = tolvane.DB()
    m = 20
    for i in range(m):
        d.put(f"g/n{i}", json.dumps({"_collection": "g", "i": i}))
        d.link(f"g/n{i}", f"g/n{(i + 1) % m}", "e")
    # every level of the three long hops keeps all m nodes in its frontier:
    # about 6,000,000 units of work, more than half the budget
    hop = "-[:e*1..100000]->"
    arm = f"SELECT COUNT(*) AS c FROM MATCH (a:g){hop}(b){hop}(c){hop}(x)"
    assert run(d, arm) == [{"c": m * 100000 ** 3}]
    with pytest.raises(IOError, match="graph pattern too large"):
        d.query(f"{arm} UNION {arm}")
    assert run(d, f"{arm} LIMIT 0 UNION SELECT COUNT(*) AS c FROM MATCH (a:g)") == [{"c": m}]
    d.close()
