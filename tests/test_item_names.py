"""The output column of every item form: a plain SELECT item and a graph
select's RETURN item (also over several FROM sources and a shortest path),
each without AS (the name the item gets: a member's name, the last key of
a JSON path, an internal name for a function, the aggregate's name in lower
case, a literal as written, ...) and with AS (the alias)."""
import json

import pytest

import tolvane

# (item, its column without AS) in a plain SELECT over t.
PLAIN = [
    ("name", "name"),
    ('"ü"', "ü"),
    ("o->'a'", "a"),
    ("o->>'a'", "a"),
    ("o->'a'->>'b'", "b"),
    ("UPPER(name)", "__FUNC__UPPER__name"),
    ("lower(name)", "__FUNC__LOWER__name"),
    ("LENGTH(name)", "__FUNC__LENGTH__name"),
    ("LEN(name)", "__FUNC__LEN__name"),
    ("TRIM(name)", "__FUNC__TRIM__name"),
    ("LTRIM(name)", "__FUNC__LTRIM__name"),
    ("RTRIM(name)", "__FUNC__RTRIM__name"),
    ("CONCAT(name, '!')", "__FUNC__CONCAT__name__!"),
    ("REPLACE(name, 'A', 'B')", "__FUNC__REPLACE__name__A__B"),
    ("SUBSTRING(name, 1, 2)", "__FUNC__SUBSTRING__name__1__2"),
    ("YEAR(d)", "__FUNC__YEAR__d"),
    ("MONTH(d)", "__FUNC__MONTH__d"),
    ("DAY(d)", "__FUNC__DAY__d"),
    ("HOUR(d)", "__FUNC__HOUR__d"),
    ("MINUTE(d)", "__FUNC__MINUTE__d"),
    ("SECOND(d)", "__FUNC__SECOND__d"),
    ("QUARTER(d)", "__FUNC__QUARTER__d"),
    ("DOW(d)", "__FUNC__DOW__d"),
    ("DATE_TRUNC('day', d)", "__FUNC__DATE_TRUNC__day__d"),
    ("JSON_ARRAY_LENGTH(tags)", "__FUNC__JSON_ARRAY_LENGTH__tags"),
    ("AGE_DAYS(d)", "__FUNC__AGE_DAYS__d"),
    ("AGE_HOURS(d)", "__FUNC__AGE_HOURS__d"),
    ("NOW()", "__FUNC__NOW__"),
    ("UUIDV4()", "__FUNC__UUIDV4__"),
    ("UUIDV5('6ba7b810-9dad-11d1-80b4-00c04fd430c8', 'x')",
     "__FUNC__UUIDV5__6ba7b810-9dad-11d1-80b4-00c04fd430c8__x"),
    ("ST_ASGEOJSON(geometry)", "geometry"),
    ("ST_CENTROID(geometry)", "__ST_Centroid__geometry"),
    ("COUNT(*)", "count"),
    ("count(*)", "count"),
    ("COUNT(name)", "count"),
    ("COUNT(DISTINCT name)", "count"),
    ("SUM(n)", "sum"),
    ("Sum(n)", "sum"),
    ("AVG(n)", "avg"),
    ("MIN(n)", "min"),
    ("MAX(n)", "max"),
    ("CASE WHEN n > 1 THEN 'x' END", "case"),
    ("'shop'", "'shop'"),
    ("7", "7"),
    ("7.0", "7.0"),
    ("1e-05", "1e-05"),
    ("-2.5E+3", "-2500.0"),
    ("NULL", "null"),
    ("TRUE", "true"),
    ("FALSE", "false"),
    ("$1", "$1"),
    ("BM25(body, 'fox')", "_bm25_body_score"),
    ("bm25(body, 'fox')", "_bm25_body_score"),
]

# (item, its column without AS) in SELECT ... FROM MATCH (x:t)-[r:e*1..1]->(y).
MATCH = [
    ("x.name", "x.name"),
    ("x", "x"),
    ("r", "r"),
    ("r.w", "r.w"),
    ("COUNT(*)", "count"),
    ("COUNT(x)", "count"),
    ("COUNT(x.name)", "count"),
    ("COUNT(DISTINCT x.name)", "count"),
    ("COUNT(DISTINCT x)", "count"),
    ("SUM(x.n)", "sum"),
    ("SUM(x.n * 2)", "sum"),
    ("AVG(x.n)", "avg"),
    ("MIN(x.n)", "min"),
    ("MAX(x.n)", "max"),
    ("PATH_SUM(r.w)", "path_sum"),
    ("PATH_AVG(r.w)", "path_avg"),
    ("PATH_MIN(r.w)", "path_min"),
    ("PATH_MAX(r.w)", "path_max"),
    ("PATH_PRODUCT(r.w)", "path_product"),
    ("PATH_FIRST(r.w)", "path_first"),
    ("PATH_LAST(r.w)", "path_last"),
    ("AGE_DAYS(x.d)", "age_days"),
    ("AGE_HOURS(x.d)", "age_hours"),
    ("JSON_ARRAY_LENGTH(x.tags)", "json_array_length"),
    ("CASE WHEN x.n > 1 THEN 'x' END", "case"),
    ("NOW()", "now"),
    ("'shop'", "'shop'"),
    ("7", "7"),
    ("7.0", "7.0"),
    ("NULL", "null"),
    ("TRUE", "true"),
    ("$1", "$1"),
]

# (statement with {item}, item, its column without AS) of the other graph forms.
OTHER = [
    ("SELECT {item} FROM t AS x, t AS z", "x.name", "x.name"),
    ("SELECT {item} FROM t AS x, t AS z", "COUNT(*)", "count"),
    ("SELECT {item} FROM t AS x, t AS z", "'shop'", "'shop'"),
    ("SELECT {item} FROM MATCH SHORTEST (x:t)-[p*]->(y:t) WHERE x._key = 'a' AND y._key = 'b'",
     "p.length", "p.length"),
    ("SELECT {item} FROM MATCH SHORTEST (x:t)-[p*]->(y:t) WHERE x._key = 'a' AND y._key = 'b'",
     "p", "p"),
    ("SELECT {item} FROM MATCH SHORTEST (x:t)-[p*]->(y:t) WHERE x._key = 'a' AND y._key = 'b'",
     "y.name", "y.name"),
    ("SELECT {item} FROM MATCH (x:t)-[:e]->(y) UNION SELECT x.n AS k FROM MATCH (x:t)",
     "x.name", "x.name"),
]


@pytest.fixture(scope="module")
def db():
    d = tolvane.DB()
    d.put("t/a", json.dumps({"_collection": "t", "name": " Ada ", "n": 3,
                             "d": "2024-03-05T10:20:30Z", "tags": [1, 2], "o": {"a": {"b": 1}},
                             "geometry": {"type": "Point", "coordinates": [1, 2]},
                             "body": "quick fox", "ü": "x"}))
    d.put("t/b", json.dumps({"_collection": "t", "name": "Bo"}))
    d.link_meta("t/a", "t/b", "e", '{"w": 2}')
    d.execute("CREATE INDEX ON t USING bm25 (body)")
    yield d
    d.close()


def columns(db, sql, item):
    params = ["p"] if "$1" in item else None
    rows = db.query(sql.format(item=item), params)
    assert rows, sql
    return [sorted(json.loads(h.payload)) for h in rows]


@pytest.mark.parametrize("item,column", PLAIN)
def test_plain_item_column(db, item, column):
    sql = "SELECT {item} FROM t WHERE _key = 'a'"
    assert columns(db, sql, item) == [[column]]
    assert columns(db, sql, item + " AS my_col") == [["my_col"]]


@pytest.mark.parametrize("item,column", MATCH)
def test_match_item_column(db, item, column):
    sql = "SELECT {item} FROM MATCH (x:t)-[r:e*1..1]->(y)"
    assert columns(db, sql, item) == [[column]]
    assert columns(db, sql, item + " AS my_col") == [["my_col"]]


@pytest.mark.parametrize("sql,item,column", OTHER)
def test_other_graph_form_item_column(db, sql, item, column):
    assert [column] in columns(db, sql, item)
    assert ["my_col"] in columns(db, sql, item + " AS my_col")


def test_whole_rows_and_refused_names(db):
    # A whole node's members are its columns; score items need an alias,
    # except BM25.
    assert columns(db, "SELECT {item} FROM MATCH (x:t)-[:e]->(y)", "y.*") == [
        ["_collection", "_created_unix", "_id", "_key", "_updated_unix", "name"]]
    assert columns(db, "SELECT {item} FROM t WHERE _key = 'b'", "*, BM25(body, 'fox') AS s") == [
        ["_collection", "_created_unix", "_id", "_key", "_updated_unix", "name", "s"]]
    with pytest.raises(OSError, match="score expression in SELECT requires AS alias"):
        db.query("SELECT VECTOR_L2(emb, [1, 0]) FROM t")
    with pytest.raises(OSError, match="would both give the column"):
        db.query("SELECT COUNT(n), COUNT(name) FROM t")
