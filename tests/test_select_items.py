"""Nothing in a SELECT list is silently dropped: a literal item is projected
on every row, a list of score items alone gives just those columns, and a
ranking or filter by BM25 or SEARCH without its index is refused, in a plain
SELECT and in a SELECT ... FROM MATCH alike."""
import json
import sqlite3

import pytest

import tolvane

ROWS = [("a", "x", 1, "the quick fox"), ("b", "y", 2, "lazy dog"), ("c", "x", 3, "fox and dog")]


@pytest.fixture
def dbs():
    db = tolvane.DB()
    db.execute("CREATE TABLE t (cat TEXT, n INTEGER, body TEXT)")
    con = sqlite3.connect(":memory:")
    con.execute("CREATE TABLE t (_key TEXT, cat TEXT, n INTEGER, body TEXT)")
    for i, (k, cat, n, body) in enumerate(ROWS):
        db.execute("INSERT INTO t (_key, cat, n, body, emb) VALUES ($1, $2, $3, $4, $5)",
                   [k, cat, n, body, [1.0, float(i)]])
        con.execute("INSERT INTO t VALUES (?, ?, ?, ?)", (k, cat, n, body))
    for a, b in (("a", "b"), ("b", "c"), ("c", "a")):
        db.link(f"t/{a}", f"t/{b}", "e")
    yield db, con
    db.close()
    con.close()


def rows(db, sql, params=None):
    return [json.loads(h.payload) for h in db.query(sql, params)]


def sqlite_rows(con, sql):
    cur = con.execute(sql)
    names = [d[0] for d in cur.description]
    return [dict(zip(names, r)) for r in cur.fetchall()]


# Queries whose answer sqlite3 gives as well (numbers compare by value).
LITERALS = [
    "SELECT n, 'shop' AS src FROM t ORDER BY n",
    "SELECT 'shop' AS src, n FROM t WHERE n > 1 ORDER BY n",
    "SELECT cat, 'k' AS k, COUNT(*) AS c FROM t GROUP BY cat ORDER BY cat",
    "SELECT COUNT(*) AS c, 'all' AS scope FROM t",
    "SELECT DISTINCT cat, 1 AS one FROM t ORDER BY cat",
    "SELECT n, 2.5 AS half, -3 AS neg, 'it''s' AS s FROM t ORDER BY n LIMIT 2",
]


@pytest.mark.parametrize("sql", LITERALS)
def test_literal_items_are_projected(dbs, sql):
    db, con = dbs
    assert rows(db, sql) == sqlite_rows(con, sql)


def test_literal_item_forms(dbs):
    db, _ = dbs
    [row] = rows(db, "SELECT 'shop', 2.5, $1, TRUE, NULL FROM t WHERE _key = 'a'", ["p"])
    assert row == {"'shop'": "shop", "2.5": 2.5, "$1": "p", "true": True, "null": None}
    # A double-quoted name is a field, as in SQL.
    assert rows(db, 'SELECT "cat" FROM t ORDER BY n') == [{"cat": "x"}, {"cat": "y"}, {"cat": "x"}]
    # A literal whose text cannot name a column needs AS.
    with pytest.raises(OSError, match="needs AS and a name"):
        db.query("SELECT 'a\x01b' FROM t")
    assert rows(db, "SELECT 'a\x01b' AS s FROM t WHERE _key = 'a'") == [{"s": "a\x01b"}]


# Integer literals stay integers in the SELECT list and in CASE results, as
# INSERT stores them; each value and its type agree with sqlite3.
TYPED = [
    "SELECT 7 FROM t WHERE _key = 'a'",
    "SELECT 7 AS n, 2.5 AS h, -3 AS neg, 9007199254740993 AS big, 1e2 AS e FROM t "
    "WHERE _key = 'a'",
    "SELECT n, CASE WHEN n > 1 THEN 5 ELSE 0 END AS c FROM t ORDER BY n",
    "SELECT n, CASE WHEN cat = 'x' THEN 1.5 WHEN n = 2 THEN -2 END AS c FROM t ORDER BY n",
    "SELECT cat, CASE WHEN cat = 'x' THEN 10 ELSE 20 END AS g, COUNT(*) AS c FROM t "
    "GROUP BY cat ORDER BY cat",
]


def typed(rs):
    return [{k: (type(v).__name__, v) for k, v in r.items()} for r in rs]


@pytest.mark.parametrize("sql", TYPED)
def test_integer_literals_stay_integers(dbs, sql):
    db, con = dbs
    assert typed(rows(db, sql)) == typed(sqlite_rows(con, sql))


def test_match_case_integer_results(dbs):
    db, _ = dbs
    got = rows(db, "SELECT a._key, CASE WHEN b.n > 1 THEN 1 ELSE 0 END AS c "
                   "FROM MATCH (a:t)-[:e]->(b) ORDER BY a._key")
    assert typed(got) == typed([{"a._key": "a", "c": 1}, {"a._key": "b", "c": 1},
                                {"a._key": "c", "c": 0}])


def test_score_items_alone_give_their_columns(dbs):
    db, _ = dbs
    got = rows(db, "SELECT VECTOR_COSINE(emb, [1.0, 0.0]) AS c FROM t ORDER BY c DESC")
    assert [set(r) for r in got] == [{"c"}] * 3
    assert got[0]["c"] == pytest.approx(1.0)
    got = rows(db, "SELECT _key, VECTOR_L2(emb, [1.0, 0.0]) AS d FROM t ORDER BY d")
    assert [r["_key"] for r in got] == ["a", "b", "c"] and all(set(r) == {"_key", "d"} for r in got)
    # After * the score joins the whole document.
    [whole] = rows(db, "SELECT *, VECTOR_L2(emb, [1.0, 0.0]) AS d FROM t WHERE _key = 'b'")
    assert whole["cat"] == "y" and whole["d"] == pytest.approx(1.0)
    db.execute("CREATE INDEX ON t USING bm25 (body)")
    got = rows(db, "SELECT BM25(body, 'fox') FROM t")
    assert [set(r) for r in got] == [{"_bm25_body_score"}] * 3


NO_INDEX = [
    ("SELECT body FROM t ORDER BY BM25(body, $1) DESC LIMIT 1", "no bm25 index on field 'body'"),
    ("SELECT body FROM t WHERE BM25(body, $1) > 0", "no bm25 index on field 'body'"),
    ("SELECT body, BM25(body, $1) AS s FROM t", "no bm25 index on field 'body'"),
    ("SELECT body FROM t WHERE n > 0 OR BM25(body, $1) > 1", "no bm25 index on field 'body'"),
    ("SELECT body FROM t WHERE SEARCH($1)", "no search index on table 't'"),
    ("SELECT body FROM t ORDER BY SEARCH_SCORE($1) DESC", "no search index on table 't'"),
    # MATCH: filters and score orderings on every route (rows, no hops, a
    # count, a UNION arm), refused before anything runs.
    ("SELECT b.body FROM MATCH (a:t)-[:e]->(b) WHERE BM25(b.body, $1) > 0",
     "no bm25 index on field 'body'"),
    ("SELECT b.body FROM MATCH (a:t)-[:e]->(b) WHERE BM25(body, $1) >= 0",
     "no bm25 index on field 'body'"),
    ("SELECT a.body FROM MATCH (a:t) WHERE BM25(a.body, $1) > 0", "no bm25 index on field 'body'"),
    ("SELECT COUNT(*) AS c FROM MATCH (a:t)-[:e]->(b) WHERE BM25(a.body, $1) >= 0",
     "no bm25 index on field 'body'"),
    ("SELECT b.body FROM MATCH (a:t)-[:e]->(b) ORDER BY BM25(b.body, $1) DESC",
     "no bm25 index on field 'body'"),
    ("SELECT b.body FROM MATCH (a:t)-[:e]->(b) ORDER BY BM25_NORM(a.body, $1, 1) + 1 DESC",
     "no bm25 index on field 'body'"),
    ("SELECT a.body FROM MATCH (a:t)-[:e]->(b) UNION "
     "SELECT b.body FROM MATCH (a:t)-[:e]->(b) WHERE BM25(b.body, $1) > 0",
     "no bm25 index on field 'body'"),
    ("SELECT b.body FROM MATCH (a:t)-[:e]->(b:t) ORDER BY SEARCH_SCORE($1) DESC",
     "no search index on table 't'"),
    ("SELECT a.body FROM MATCH (a:t) ORDER BY SEARCH_SCORE($1) DESC",
     "no search index on table 't'"),
]


@pytest.mark.parametrize("sql,refusal", NO_INDEX)
def test_scores_without_their_index_are_refused(dbs, sql, refusal):
    db, _ = dbs
    with pytest.raises(OSError) as e:
        db.query(sql, ["fox"])
    assert str(e.value) == refusal
    with pytest.raises(OSError) as e:
        db.explain(sql.replace("$1", "'fox'"))
    assert str(e.value) == refusal
    # With the index, the same statement answers.
    if "bm25" in refusal:
        db.execute("CREATE INDEX ON t USING bm25 (body)")
    else:
        db.execute("CREATE INDEX ON t USING search (body)")
    assert rows(db, sql, ["fox"])


def test_search_score_of_an_unlabelled_match_node_uses_its_own_table(dbs):
    # As a row of FROM ALL, an unlabelled node is scored by its own table's
    # index (a node of a table without one scores 0): not refused.
    db, _ = dbs
    sql = "SELECT b._key AS k FROM MATCH (a:t)-[:e]->(b{}) ORDER BY SEARCH_SCORE($1) DESC"
    assert len(rows(db, sql.format(""), ["fox"])) == 3
    db.execute("CREATE INDEX ON t USING search (body)")
    ranked = rows(db, sql.format(":t"), ["fox"])
    assert rows(db, sql.format(""), ["fox"]) == ranked
    assert {r["k"] for r in ranked[:2]} == {"a", "c"}  # the rows that hold "fox"


def test_writes_selecting_by_a_missing_index_change_nothing(make_db):
    db = make_db()
    db.execute("CREATE TABLE t (body TEXT, n INTEGER)")
    db.execute("INSERT INTO t (_key, body, n) VALUES ('a', 'fox', 1)")
    for sql in ("UPDATE t SET n = 2 WHERE BM25(body, 'fox') > 0",
                "DELETE FROM t WHERE SEARCH('fox')"):
        with pytest.raises(OSError, match="^no (bm25|search) index on"):
            db.execute(sql)
    if make_db.directory:
        db = make_db()
    assert rows(db, "SELECT n FROM t") == [{"n": 1.0}]


# A JSON path orders rows as a key of its own; inside arithmetic it would be
# read as a member spelt like the path (always missing), so the rows came
# back unordered: such an expression is refused instead.
PATH_DOCS = {"k0": 3, "k1": 1, "k2": 2}


@pytest.fixture
def path_db():
    db = tolvane.DB()
    for k, v in PATH_DOCS.items():
        db.execute("INSERT INTO p (_key, a) VALUES ($1, $2)", [k, json.dumps({"b": v})])
    yield db
    db.close()


@pytest.mark.parametrize("order,reverse", [
    ("a->'b'", False), ("a->'b' DESC", True), ("(a->'b')", False), ("(a->'b') DESC", True),
    ("a->>'b'", False),
])
def test_a_json_path_alone_orders_by_its_value(path_db, order, reverse):
    keys = [json.loads(h.payload)["_key"] for h in path_db.query(f"SELECT _key FROM p ORDER BY {order}")]
    assert keys == sorted(PATH_DOCS, key=PATH_DOCS.get, reverse=reverse)


@pytest.mark.parametrize("order", [
    "a->'b' * 2", "2 * a->'b'", "-a->'b'", "a->>'b' + 0", "(a->'b') * 2", "1 + (a->'b' / 2) DESC",
])
def test_a_json_path_in_score_arithmetic_is_refused(path_db, order):
    with pytest.raises(OSError, match=r"a JSON path \(-> or ->>\) cannot be an operand of a score expression"):
        path_db.query(f"SELECT _key FROM p ORDER BY {order}")
