"""A distance or score that cannot be computed is null, never a sentinel: a
distance from a value that is no geometry, a vector score of a row without a
vector, a score term reading a member that is missing or not a number.
Such rows sort last in either direction, on the SELECT path and in MATCH. A
query vector whose length differs from the stored vectors' is refused.
Oracles: brute force in Python."""
import json
import math

import pytest

import tolvane

VECTORS = {"a": [1.0, 0.0, 0.0], "b": [0.5, 0.5, 0.0], "c": [0.0, 1.0, 0.0], "d": [0.0, 0.0, 1.0],
           "e": [-1.0, 0.0, 0.0]}
NO_VECTOR = ["m", "n"]  # written first, so the executor meets them first
QUERY = [0.9, 0.1, 0.0]


def cosine(q, v):
    dot = sum(x * y for x, y in zip(q, v))
    return dot / math.sqrt(sum(x * x for x in q) * sum(y * y for y in v))


METRICS = {
    "VECTOR_L2": lambda q, v: sum((x - y) ** 2 for x, y in zip(q, v)),
    "VECTOR_COSINE": cosine,
    "VECTOR_DOT": lambda q, v: sum(x * y for x, y in zip(q, v)),
    "VECTOR_L1": lambda q, v: sum(abs(x - y) for x, y in zip(q, v)),
}


@pytest.fixture(scope="module")
def db():
    d = tolvane.DB()
    d.execute("CREATE TABLE d (n INTEGER, emb VECTOR)")
    for k in NO_VECTOR:
        d.execute("INSERT INTO d (_key, n) VALUES ($1, 1)", [k])
    for k, v in VECTORS.items():
        d.execute("INSERT INTO d (_key, n, emb) VALUES ($1, 2, $2)", [k, v])
    d.execute("CREATE TABLE places (name TEXT, loc GEO)")
    # A GEO column refuses a bare pair; a document put as it is (or stored
    # before that rule) can still hold one.
    d.put("places/bare", json.dumps({"_collection": "places", "name": "pair", "loc": [13.4, 52.5]}))
    d.execute("INSERT INTO places (_key, name) VALUES ('missing', 'none')")
    for k, lon in (("near", 13.5), ("far", 20.0), ("mid", 15.0)):
        d.execute("INSERT INTO places (_key, name, loc) VALUES ($1, 'p', $2)",
                  [k, json.dumps({"type": "Point", "coordinates": [lon, 52.5]})])
    d.execute("CREATE TABLE q (name TEXT)")
    d.execute("INSERT INTO q (_key, name) VALUES ('q1', 'x')")
    for k in list(VECTORS) + NO_VECTOR:
        d.link("q/q1", "d/" + k, "e")
    yield d
    d.close()


def rows(db, sql, params=None):
    return [json.loads(h.payload) for h in db.query(sql, params)]


def by_score(scores, ascending):
    """Keys by score (ties in insertion order), keys without a score last."""
    scored = [k for k in scores if scores[k] is not None]
    order = sorted(scored, key=lambda k: scores[k], reverse=not ascending)
    return order + [k for k in scores if scores[k] is None]


def oracle(fn):
    scores = {k: None for k in NO_VECTOR}
    scores.update({k: METRICS[fn](QUERY, v) for k, v in VECTORS.items()})
    return scores


@pytest.mark.parametrize("fn", list(METRICS))
def test_vector_score_of_a_row_without_a_vector_is_null(db, fn):
    got = {r["_key"]: r["s"] for r in rows(db, f"SELECT _key, {fn}(emb, $1) AS s FROM d", [QUERY])}
    want = oracle(fn)
    assert got.keys() == want.keys()
    for k, v in want.items():
        assert got[k] == (None if v is None else pytest.approx(v, abs=1e-6)), k


@pytest.mark.parametrize("direction", ["ASC", "DESC"])
@pytest.mark.parametrize("fn", list(METRICS))
def test_rows_without_a_vector_sort_last(db, fn, direction):
    want = by_score(oracle(fn), direction == "ASC")
    for order in (f"{fn}(emb, $1) {direction}", f"s {direction}"):
        for limit in ("", " LIMIT 2", f" LIMIT {len(want) - 1}"):
            sql = f"SELECT _key, {fn}(emb, $1) AS s FROM d ORDER BY {order}{limit}"
            n = int(limit.split()[-1]) if limit else len(want)
            assert [r["_key"] for r in rows(db, sql, [QUERY])] == want[:n], sql


def test_l2_nearest_two_are_true_neighbours(db):
    got = [r["_key"] for r in rows(
        db, "SELECT _key FROM d ORDER BY VECTOR_L2(emb, $1) ASC LIMIT 2", [QUERY])]
    assert got == ["a", "b"]


@pytest.mark.parametrize("op", ["<->", "<=>", "<#>", "<+>"])
def test_vector_operator_order_puts_rows_without_a_vector_last(db, op):
    got = [r["_key"] for r in rows(db, f"SELECT _key FROM d ORDER BY emb {op} $1", [QUERY])]
    assert got[-2:] == NO_VECTOR and got[0] == "a"


@pytest.mark.parametrize("direction", ["", " DESC"])
@pytest.mark.parametrize("fn", ["VECTOR_L2", "VECTOR_COSINE"])
def test_match_score_order_puts_rows_without_a_vector_last(db, fn, direction):
    want = by_score(oracle(fn), direction == "")
    sql = (f"SELECT b._key AS k FROM MATCH (a:q)-[:e]->(b:d) "
           f"ORDER BY {fn}(b.emb, [0.9, 0.1, 0.0]){direction}")
    assert [r["k"] for r in rows(db, sql)] == want
    assert [r["k"] for r in rows(db, sql + " LIMIT 2")] == want[:2]


DISTANCES = {"bare": None, "missing": None, "near": 1, "far": 3, "mid": 2}  # by rank


def test_distance_from_no_geometry_is_null(db):
    got = {r["_key"]: r["d"] for r in rows(
        db, "SELECT _key, ST_DISTANCE_KM(loc, POINT(13.4 52.5)) AS d FROM places")}
    assert got["bare"] is None and got["missing"] is None
    assert 0 < got["near"] < got["mid"] < got["far"]
    assert all(math.isfinite(got[k]) for k in ("near", "mid", "far"))
    # arithmetic over no distance has none either
    got = {r["_key"]: r["d"] for r in rows(
        db, "SELECT _key, ST_DISTANCE_KM(loc, POINT(13.4 52.5)) * 2 + 1 AS d FROM places")}
    assert got["bare"] is None and got["missing"] is None and got["near"] > 1


@pytest.mark.parametrize("direction", ["ASC", "DESC"])
def test_rows_without_a_distance_sort_last(db, direction):
    want = by_score(DISTANCES, direction == "ASC")
    for order in (f"ST_DISTANCE_KM(loc, POINT(13.4 52.5)) {direction}", f"d {direction}"):
        sql = f"SELECT _key, ST_DISTANCE_KM(loc, POINT(13.4 52.5)) AS d FROM places ORDER BY {order}"
        assert [r["_key"] for r in rows(db, sql)] == want
        assert [r["_key"] for r in rows(db, sql + " LIMIT 3")] == want[:3]


def test_st_conditions_do_not_match_rows_without_geometry(db):
    for cond in ("ST_DISTANCE(loc, POINT(13.4 52.5), 100000)",
                 "ST_DWITHIN(loc, POINT(13.4 52.5), 100000)",
                 "ST_CONTAINS(loc, POINT(13.4 52.5))",
                 "ST_INTERSECTS(loc, POLYGON((0 0, 40 0, 40 80, 0 80)))",
                 "ST_WITHIN(loc, POLYGON((0 0, 40 0, 40 80, 0 80)))"):
        got = {r["_key"] for r in rows(db, f"SELECT _key FROM places WHERE {cond}")}
        assert not got & {"bare", "missing"}, cond


DIMENSION_ERROR = "query vector for field 'emb' has 2 values but the field's dimension is 3"


@pytest.mark.parametrize("sql", [
    "SELECT _key FROM d WHERE VECTOR_NEAR(emb, $1, 2)",
    "SELECT _key FROM d WHERE n = 2 AND VECTOR_NEAR(emb, $1, 2)",
    "SELECT _key FROM d WHERE n = 1 OR VECTOR_NEAR(emb, $1, 2)",
    "SELECT _key, VECTOR_L2(emb, $1) AS s FROM d",
    "SELECT _key, VECTOR_COSINE(emb, $1) + 1 AS s FROM d",
    "SELECT _key FROM d ORDER BY VECTOR_DOT(emb, $1) DESC",
    "SELECT _key FROM d ORDER BY VECTOR_L1(emb, $1) ASC LIMIT 1",
    "SELECT _key FROM d ORDER BY emb <-> $1",
    "SELECT b._key FROM MATCH (a:q)-[:e]->(b:d) ORDER BY VECTOR_L2(b.emb, $1)",
])
def test_query_vector_of_another_dimension_is_refused(db, sql):
    with pytest.raises(IOError, match=DIMENSION_ERROR):
        db.query(sql, [[1.0, 0.0]])
    db.query(sql, [[1.0, 0.0, 0.0]])  # the stored dimension is answered


@pytest.mark.parametrize("sql", [
    "DELETE FROM d WHERE VECTOR_NEAR(emb, $1, 1)",
    "UPDATE d SET n = 5 WHERE VECTOR_NEAR(emb, $1, 1)",
])
def test_statements_with_a_query_vector_of_another_dimension_are_refused(db, sql):
    before = rows(db, "SELECT _key, n FROM d")
    with pytest.raises(IOError, match=DIMENSION_ERROR):
        db.execute(sql, [[1.0, 0.0]])
    assert rows(db, "SELECT _key, n FROM d") == before


def test_a_field_without_vectors_takes_any_query_length(db):
    assert rows(db, "SELECT _key FROM d WHERE VECTOR_NEAR(other, $1, 2)", [[1.0, 0.0]]) == []
    got = rows(db, "SELECT _key, VECTOR_L2(other, $1) AS s FROM d", [[1.0]])
    assert got and all(r["s"] is None for r in got)


# price: a number, or something a score cannot read (missing: no member).
PRICES = {"p1": 3, "p2": "x", "p3": None, "p4": 1.5, "p5": "missing", "p6": True,
          "p7": {"v": 1}, "p8": 2, "p9": [4]}
PRICED = {k: v for k, v in PRICES.items() if type(v) in (int, float)}


@pytest.fixture(scope="module")
def prices():
    d = tolvane.DB()
    d.execute("CREATE TABLE q (name TEXT)")
    d.execute("INSERT INTO q (_key, name) VALUES ('q1', 'x')")
    for k, v in PRICES.items():
        doc = {"_collection": "prices"} if v == "missing" else {"_collection": "prices", "price": v}
        d.put(f"prices/{k}", json.dumps(doc))
        d.execute("UPDATE prices SET emb = [0.0, 0.0] WHERE _key = $1", [k])
        d.link("q/q1", f"prices/{k}", "e")
    yield d
    d.close()


def test_score_of_a_member_that_is_no_number_is_null(prices):
    got = {r["_key"]: r["s"] for r in rows(
        prices, "SELECT _key, VECTOR_L2(emb, [0.0, 0.0]) + price * 2 AS s FROM prices")}
    assert got == {k: (2 * PRICED[k] if k in PRICED else None) for k in PRICES}


@pytest.mark.parametrize("direction", ["ASC", "DESC"])
def test_rows_whose_member_is_no_number_sort_last(prices, direction):
    want = by_score({k: PRICED.get(k) for k in PRICES}, direction == "ASC")
    sql = f"SELECT _key FROM prices ORDER BY price * 2 {direction}"
    assert [r["_key"] for r in rows(prices, sql)] == want
    assert [r["_key"] for r in rows(prices, sql + " LIMIT 4")] == want[:4]
    sql = ("SELECT b._key AS k FROM MATCH (a:q)-[:e]->(b:prices) "
           f"ORDER BY VECTOR_L2(b.emb, [0.0, 0.0]) - price {direction}")
    want = by_score({k: -PRICED[k] if k in PRICED else None for k in PRICES}, direction == "ASC")
    assert [r["k"] for r in rows(prices, sql)] == want
