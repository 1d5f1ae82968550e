"""The graph read forms through DB.explain and DB.query: the summary row of
each form (never run), parse errors as IOError with their exact texts, and
the refusal of a well-formed graph form that this version cannot run yet."""
import json

import pytest

import tolvane


@pytest.fixture(scope="module")
def db():
    d = tolvane.DB()
    d.put("users/u1", json.dumps({"_collection": "users", "name": "Ada", "city": "Oslo"}))
    d.put("users/u2", json.dumps({"_collection": "users", "name": "Bob", "city": "Oslo"}))
    d.link("users/u1", "users/u2", "knows")
    yield d
    d.close()


def payloads(hits):
    return [json.loads(h.payload) for h in hits]


def agg(hops, returns, group_by):
    return {"step": "MATCH Aggregate",
            "detail": f"hops: {hops}, returns: {returns}, group_by: {group_by}"}


SHORTEST = ("SELECT p FROM MATCH SHORTEST (a:users)-[p]->(b:users) "
            "WHERE a._key = 'u1' AND b._key = 'u2'")
MULTI = "SELECT u, c FROM users AS u, MATCH (c:users)-[:knows]->(d)"
ARM = "SELECT a.name FROM MATCH (a:users)-[:knows]->(b)"

EXPLAIN_ROWS = [
    ("SELECT a.name, b, COUNT(*) FROM MATCH (a:users)-[:knows]->(b)-[:knows*1..3]->(c)",
     agg(2, 3, 0)),
    ("SELECT a.city, b.city, COUNT(*) FROM MATCH (a:users)-[:knows]->(b) "
     "GROUP BY a.city, b.city ORDER BY count DESC LIMIT 5",
     agg(1, 3, 2)),
    # Hops of WITH stages are not counted.
    ("SELECT n FROM MATCH (a:users)-[:knows]->(b) WITH b.name AS n "
     "MATCH (c:users WHERE name = n)-[:knows]->(d)-[:knows]->(e)",
     agg(1, 1, 0)),
    ("SELECT COUNT(*) FROM MATCH (a:users)", agg(0, 1, 0)),
    (" UNION ".join([ARM] * 3), {"step": "MATCH Aggregate UNION", "detail": "arms: 3"}),
    (" UNION ".join([ARM] * 2), {"step": "MATCH Aggregate UNION", "detail": "arms: 2"}),
    (SHORTEST, {"step": "Shortest Path"}),
    (MULTI, {"step": "Multi-FROM Join"}),
    ("SELECT u, o FROM users AS u, orders AS o WHERE u.age > 30", {"step": "Multi-FROM Join"}),
]


@pytest.mark.parametrize("sql,row", EXPLAIN_ROWS)
def test_explain_summary_row(db, sql, row):
    hits = db.explain(sql)
    assert payloads(hits) == [row]
    assert [h.slug for h in hits] == [""]


BARE = ("expected SELECT ... FROM MATCH (...), got `bare MATCH statement \u2014 write it as "
        "`SELECT ... FROM MATCH (...)``")
PARSE_ERRORS = [
    ("SELECT a FROM MATCH ($2)", ["users/u1"],
     "parameter $2 out of range (only 1 parameter(s) provided)"),
    ("SELECT a FROM MATCH ($1)", [5], "parameter $1: expected string"),
    ("SELECT a FROM MATCH (a:users) WITH a.n AS n MATCH ($1)", [True],
     "parameter $1: expected string"),
    ("SELECT SUM(a.age * $1) FROM MATCH (a:users)", ["2"], "parameter $1: expected number"),
    ("SELECT a FROM MATCH (a:users) WITH a.age * $1 AS n MATCH (c)", [None],
     "parameter $1: expected number"),
    ("MATCH (a:users) RETURN a", None, BARE),
    # Syntax errors of the graph forms come before the not-yet refusal.
    ("SELECT a FROM MATCH (a)-[:knows]-(b)", None,
     "expected ->, got `Dash (expected `->` to close forward hop)`"),
    ("SELECT b FROM MATCH (a:users)-[:knows]->(b) WHERE b.age > 30 OR b.age < 5", None,
     "expected end of query, got `Kw(Or)`"),
    ("SELECT a FROM MATCH (a:users)-[]->(a)", None,
     "invalid value: variable 'a' is bound twice in one pattern"),
    (SHORTEST.replace("AND b._key = 'u2'", ""), None,
     "unexpected end of input, expected end node _key condition"),
    ("SELECT x FROM users, MATCH (c:users)-[:knows]->(d) WHERE d.age = 3", None,
     "invalid value: a MATCH source's WHERE takes only one string _key equality on its start "
     "variable (v._key = 'key'); got d.age = 3.0"),
]


@pytest.mark.parametrize("sql,params,message", PARSE_ERRORS)
def test_parse_errors_reach_python_as_ioerror(db, sql, params, message):
    with pytest.raises(IOError) as e:
        db.query(sql, params)
    assert e.value.args == (message,)
    if params is None:
        for analyze in (False, True):
            with pytest.raises(IOError) as e:
                db.explain(sql, analyze=analyze)
            assert e.value.args == (message,)


def test_explain_binds_no_parameters(db):
    with pytest.raises(IOError) as e:
        db.explain("SELECT a FROM MATCH ($1)")
    assert e.value.args == ("parameter $1 out of range (only 0 parameter(s) provided)",)
