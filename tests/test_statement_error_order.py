"""The error a statement gives for a parameter's value, against the syntax
errors of its text: the first in token order wins. A parameter whose value
the statement checks (a LIMIT, a pattern, a query text, a vector, a depth,
a threshold, a node named by ($n)) fails with the same message whether the
text is parsed afresh or its form was kept from earlier runs with good
values, and whether a syntax error follows the parameter (the parameter's
error wins) or comes before it (the syntax error wins). After a refused
call, the kept form answers good values as a fresh parse does."""
import pytest

import tolvane

# (name, text with `{early}` before the checked parameter and `{late}` after
# it, good values, values of the same kinds that the statement refuses,
# values of another kind). The syntax errors are stray words.
CASES = [
    ("select limit", "SELECT _key FROM t {early} ORDER BY _key LIMIT $1 {late}", [1], [-1], ["x"]),
    ("select offset", "SELECT _key FROM t {early} ORDER BY _key OFFSET $1 {late}", [1], [-3], ["x"]),
    ("select limit and offset",
     "SELECT _key FROM t {early} ORDER BY _key LIMIT $1 OFFSET $2 {late}", [1, 0], [-1, -2],
     [1, "x"]),
    ("select offset before limit",
     "SELECT _key FROM t {early} ORDER BY _key OFFSET $2 LIMIT $1 {late}", [1, 0], [-1, -2],
     ["x", 0]),
    ("like pattern", "SELECT _key FROM t WHERE {early} s LIKE $1 {late}", ["%y%"], None, [3]),
    ("ilike pattern", "SELECT _key FROM t WHERE {early} s ILIKE $1 {late}", ["%Y%"], None, [3]),
    ("search text", "SELECT _key FROM t WHERE {early} SEARCH($1) {late}", ["y"], None, [3]),
    ("bm25 filter text", "SELECT _key FROM t WHERE {early} BM25(s, $1) > 0 {late}", ["y"], None,
     [3]),
    ("bm25 filter threshold", "SELECT _key FROM t WHERE {early} BM25(s, 'y') > $1 {late}", [0],
     None, ["q"]),
    ("bm25 item text", "SELECT _key {early}, BM25(s, $1) AS b FROM t ORDER BY _key {late}", ["y"],
     None, [3]),
    ("bm25 order text", "SELECT _key FROM t {early} ORDER BY BM25(s, $1) DESC {late}", ["y"],
     None, [3]),
    ("score number", "SELECT _key {early}, BM25(s, 'y') * $1 AS b FROM t ORDER BY _key {late}",
     [2], None, ["q"]),
    ("vector score item",
     "SELECT _key {early}, VECTOR_COSINE(e, $1) AS v FROM t ORDER BY _key {late}", [[1.0, 0.0]],
     None, [3]),
    ("vector score order", "SELECT _key FROM t {early} ORDER BY VECTOR_L2(e, $1) {late}",
     [[1.0, 0.0]], None, ["x"]),
    ("st_distance_km point",
     "SELECT _key {early}, ST_DISTANCE_KM(loc, POINT($1 2)) AS d FROM t ORDER BY _key {late}",
     [1], None, ["q"]),
    ("bm25_norm k", "SELECT _key {early}, BM25_NORM(s, 'y', $1) AS b FROM t ORDER BY _key {late}",
     [2], None, ["q"]),
    ("vector order", "SELECT _key FROM t {early} ORDER BY e <-> $1 {late}", [[1.0, 0.0]], None,
     [3]),
    ("vector near query", "SELECT _key FROM t WHERE {early} VECTOR_NEAR(e, $1, 1) {late}",
     [[1.0, 0.0]], None, ["q"]),
    ("vector near k", "SELECT _key FROM t WHERE {early} VECTOR_NEAR(e, [1, 0], $1) {late}", [1],
     [-1], ["q"]),
    ("vector near k too large",
     "SELECT _key FROM t WHERE {early} VECTOR_NEAR(e, [1, 0], $1) {late}", [1], [10**9], None),
    ("st_dwithin distance",
     "SELECT _key FROM t WHERE {early} ST_DWITHIN(loc, POINT(1 2), $1) {late}", [5], None,
     ["q"]),
    ("st_dwithin point",
     "SELECT _key FROM t WHERE {early} ST_DWITHIN(loc, POINT($1 $2), 5) {late}", [1, 2], None,
     [1, "q"]),
    ("st_distance distance",
     "SELECT _key FROM t WHERE {early} ST_DISTANCE(loc, POINT(1 $1), $2) {late}", [2, 5], None,
     ["q", 5]),
    ("st_contains point",
     "SELECT _key FROM t WHERE {early} ST_CONTAINS(loc, POINT($1 2)) {late}", [1], None, ["q"]),
    ("st_area threshold", "SELECT _key FROM t WHERE {early} ST_AREA(loc, $1) {late}", [1], None,
     ["q"]),
    ("between bounds", "SELECT _key FROM t WHERE {early} n BETWEEN $1 AND $2 {late}", [1, 2],
     None, [1, "q"]),
    ("polygon vertex",
     "SELECT _key FROM t WHERE {early} ST_WITHIN(loc, POLYGON(($1 0, 10 0, 10 $2, 0 10, $1 0))) "
     "{late}", [0, 10], None, [0, "q"]),
    ("st_contains polygon vertex",
     "SELECT _key FROM t WHERE {early} ST_CONTAINS(loc, POLYGON((0 0, $1 0, 4 4, 0 0))) {late}",
     [4], None, ["q"]),
    ("delete polygon vertex",
     "DELETE FROM t WHERE {early} ST_INTERSECTS(loc, POLYGON((50 50, $1 50, 60 $1, 50 50))) "
     "{late}", [60], None, [[60]]),
    ("order by score alias",
     "SELECT _key {early}, BM25(s, $1) * $2 AS b FROM t ORDER BY b DESC, _key {late}", ["y", 2],
     None, ["y", "q"]),
    ("order by vector score alias",
     "SELECT _key {early}, VECTOR_COSINE(e, $1) AS v FROM t ORDER BY v {late}", [[1.0, 0.0]],
     None, [3]),
    ("delete bm25 threshold", "DELETE FROM t WHERE {early} BM25(s, 'nothing') > $1 {late}", [9],
     None, ["q"]),
    ("match bm25 threshold",
     "SELECT b._key FROM MATCH (a:t)-[:e]->(b) WHERE {early} BM25(b.s, 'y') > $1 {late}", [0],
     None, ["q"]),
    ("match st_dwithin",
     "SELECT b._key FROM MATCH (a:t)-[:e]->(b) WHERE {early} ST_DWITHIN(b, POINT($1 2), $2) "
     "{late}", [1, 5], None, ["q", 5]),
    ("match limit", "SELECT b._key FROM MATCH (a:t)-[:e]->(b) {early} LIMIT $1 {late}", [1], [-2],
     ["x"]),
    ("match depth", "SELECT b._key FROM {early} MATCH (a:t)-[:e*1..$1]->(b) {late}", [2],
     [10**9], ["x"]),
    ("match depth range", "SELECT b._key FROM {early} MATCH (a:t)-[:e*$1..$2]->(b) {late}",
     [1, 2], [3, 1], ["x", 2]),
    ("match single depth", "SELECT b._key FROM {early} MATCH (a:t)-[:e*$1]->(b) {late}", [1],
     [10**9], ["x"]),
    ("match depth below a literal",
     "SELECT b._key FROM {early} MATCH (a:t)-[:e*$1..2]->(b) {late}", [1], [3], ["x"]),
    ("with stage depth",
     "SELECT d._key FROM MATCH (a:t)-[:e]->(b) WITH b AS x {early} MATCH (x)-[:e*1..$1]->(d) "
     "{late}", [1], [10**9], ["x"]),
    ("match item arithmetic",
     "SELECT {early} SUM(b.n * $1) AS s FROM MATCH (a:t)-[:e]->(b) {late}", [2], None, ["x"]),
    ("with output arithmetic",
     "SELECT d._key, y FROM MATCH (a:t)-[:e]->(b) WITH {early} b AS x, b.n * $1 AS y "
     "MATCH (x)-[:e]->(d) {late}", [2], None, ["x"]),
    ("match score order",
     "SELECT b._key FROM MATCH (a:t)-[:e]->(b) {early} ORDER BY BM25(b.s, $1) * $2 DESC {late}",
     ["y", 2], None, [3, 2]),
    ("match score order number",
     "SELECT b._key FROM MATCH (a:t)-[:e]->(b) {early} ORDER BY BM25_NORM(b.s, 'y', $1) {late}",
     [2], None, ["q"]),
    ("match vector score order",
     "SELECT b._key FROM MATCH (a:t)-[:e]->(b) {early} ORDER BY VECTOR_L2(b.e, $1) {late}",
     [[1.0, 0.0]], None, ["x"]),
    ("match node parameter", "SELECT b._key FROM MATCH {early} ($1)-[:e]->(b) {late}", ["a"],
     None, [3]),
    ("match bm25 text",
     "SELECT b._key FROM MATCH (a:t)-[:e]->(b) WHERE {early} BM25(b.s, $1) > 0 {late}", ["y"],
     None, [3]),
    ("with stage start",
     "SELECT d._key FROM MATCH (a:t)-[:e]->(b) WITH b AS x {early} MATCH ($1)-[:e]->(d) {late}",
     ["t/b"], None, [3]),
    ("shortest depth",
     "SELECT p FROM {early} MATCH SHORTEST (a:t)-[p*$1..$2]->(b:t) WHERE a._key = 'a' "
     "AND b._key = 'c' {late}", [1, 3], [3, 1], [1, "x"]),
    ("shortest limit",
     "SELECT p FROM MATCH SHORTEST (a:t)-[p*]->(b:t) WHERE a._key = 'a' AND b._key = 'c' "
     "{early} LIMIT $1 {late}", [1], [-1], ["x"]),
]


@pytest.fixture(scope="module")
def db():
    d = tolvane.DB()
    d.execute("CREATE TABLE t (n INTEGER, s TEXT)")
    d.execute("INSERT INTO t (_key, n, s, e) VALUES ('a', 1, 'x y', [1.0, 0.0]), "
              "('b', 2, 'y z', [0.0, 1.0]), ('c', 3, 'z w', [0.5, 0.5])")
    d.execute("UPDATE t SET loc = ST_GeomFromGeoJSON('{\"type\": \"Point\", "
              "\"coordinates\": [1, 2]}') WHERE _key = 'a'")
    d.execute("CREATE INDEX ON t USING bm25 (s)")
    d.execute("CREATE INDEX ON t USING search (s)")
    d.link("t/a", "t/b", "e")
    d.link("t/b", "t/c", "e")
    d.execute("INSERT ('t/a')-[:f {w: 2}]->('t/b'), ('t/b')-[:f {w: 3}]->('t/c')")
    return d


def answer(db, sql, params):
    try:
        if not sql.startswith("SELECT"):
            return ("count", db.execute(sql, params))
        return ("rows", [(h.slug, h.payload) for h in db.query(sql, params)])
    except OSError as e:
        return ("error", str(e))


class Texts:
    """Each text spelled afresh (trailing white space the cache has not seen)."""

    def __init__(self):
        self.n = 0

    def fresh(self, sql):
        self.n += 1
        return sql + " " * self.n


def refusals(case):
    name, sql, good, bad, other = case
    return [(kind, values) for kind, values in (("value", bad), ("kind", other)) if values]


@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_parameter_errors_keep_their_order_against_syntax_errors(db, case):
    name, sql, good, bad, other = case
    texts = Texts()
    plain = sql.format(early="", late="")
    later = sql.format(early="", late="stray words")
    earlier = sql.format(early="stray words", late="")
    good_rows = answer(db, texts.fresh(plain), good)
    assert good_rows[0] != "error", (name, good_rows)
    for kind, values in refusals(case):
        slot_error = answer(db, texts.fresh(plain), values)
        assert slot_error[0] == "error", (name, kind)
        syntax_error = answer(db, texts.fresh(earlier), good)
        assert syntax_error[0] == "error" and syntax_error != slot_error, (name, kind)
        for text, expected in ((plain, slot_error), (later, slot_error),
                               (earlier, syntax_error)):
            # Fresh: a text the cache has never seen.
            assert answer(db, texts.fresh(text), values) == expected, (name, kind, text)
            # Kept: the same text run twice with good values first.
            answer(db, text, good)
            answer(db, text, good)
            assert answer(db, text, values) == expected, (name, kind, text)
            if text == plain:
                assert answer(db, text, good) == good_rows, (name, kind)


def test_kept_forms_answer_new_values_of_checked_parameters(db):
    """A kept form run with other values of its checked parameters answers
    as a fresh parse of the text does."""
    rounds = [
        ("SELECT _key FROM t ORDER BY _key LIMIT $1 OFFSET $2", [[1, 0], [2, 1], [0, 0], [5, 2]]),
        ("SELECT _key FROM t WHERE s LIKE $1 ORDER BY _key", [["%y%"], ["%z%"], ["w%"], ["%"]]),
        ("SELECT _key FROM t WHERE BM25(s, $1) > 0 ORDER BY _key", [["y"], ["z"], ["w"]]),
        ("SELECT _key FROM t WHERE SEARCH($1) ORDER BY _key", [["y"], ["z"], ["x"]]),
        ("SELECT _key FROM t ORDER BY e <-> $1 LIMIT 2",
         [[[1.0, 0.0]], [[0.0, 1.0]], [[0.5, 0.6]]]),
        ("SELECT _key FROM t WHERE VECTOR_NEAR(e, $1, $2) ORDER BY _key",
         [[[1.0, 0.0], 1], [[0.0, 1.0], 2], [[0.5, 0.5], 0]]),
        ("SELECT _key FROM t WHERE VECTOR_NEAR(e, [1, 0], $1) ORDER BY _key", [[1], [3], [0]]),
        ("SELECT _key FROM t WHERE BM25(s, 'y') > $1 ORDER BY _key", [[0], [0.1], [50]]),
        ("SELECT _key, BM25_NORM(s, $1, $2) * $3 AS b, VECTOR_DOT(e, $4) AS v, "
         "ST_DISTANCE_KM(loc, POINT($5 $6)) AS d FROM t ORDER BY _key",
         [["y", 1, 2, [1.0, 0.0], 1, 2], ["z", 3, 0.5, [0.0, 1.0], 5, 9],
          ["w", 1, 1, [0.5, 0.5], 0, 0]]),
        ("SELECT _key FROM t ORDER BY SEARCH_SCORE($1) * $2 DESC, _key",
         [["y", 1], ["z", 2], ["w", -1]]),
        ("SELECT _key FROM t WHERE ST_DWITHIN(loc, POINT($1 $2), $3)",
         [[1, 2, 1], [50, 50, 1], [1, 2.5, 100], [1.0, 2, 0.5]]),
        ("SELECT _key FROM t WHERE ST_CONTAINS(loc, POINT($1 $2)) OR ST_AREA(loc, $3)",
         [[1, 2, 1], [1, 3, 1], [0, 0, 0]]),
        ("SELECT _key FROM t WHERE n BETWEEN $1 AND $2 ORDER BY _key",
         [[1, 2], [2, 3], [0, 0], [1.5, 2**60], [2**63, 2**64 - 1]]),
        ("SELECT b._key FROM MATCH (a:t)-[:e]->(b) WHERE BM25(b.s, 'z') >= $1 ORDER BY b._key",
         [[0], [0.1], [50]]),
        ("SELECT b._key FROM MATCH (a:t)-[:e]->(b) WHERE ST_DWITHIN(a, POINT($1 $2), $3)",
         [[1, 2, 1], [50, 50, 1], [1, 2.5, 100]]),
        ("SELECT b._key FROM MATCH (a:t)-[:e]->(b) ORDER BY b._key LIMIT $1", [[1], [0], [2]]),
        ("SELECT b._key FROM MATCH (a:t)-[:e*1..$1]->(b) ORDER BY b._key", [[1], [2], [1]]),
        ("SELECT COUNT(*) AS c FROM MATCH (a:t)-[:e]->(b) LIMIT $1", [[1], [0], [3]]),
        ("SELECT b.n FROM MATCH (a:t)-[:e]->(b) LIMIT $1", [[1], [0], [3]]),
        ("SELECT SUM(r.w) AS s FROM MATCH (a:t)-[r:e]->(b) LIMIT $1", [[1], [0], [3]]),
        ("SELECT d._key FROM MATCH (a:t)-[:e]->(b) WITH b AS x MATCH ($1)-[:e]->(d)",
         [["t/a"], ["t/b"], ["x"]]),
        # Depths that plan otherwise: a short-cut that walks one edge, counts
        # by one length, a reverse anchor, one step counted.
        ("SELECT SUM(r.w) AS s FROM MATCH (a:t)-[r:f*1..$1]->(b)", [[1], [2], [1]]),
        ("SELECT SUM(r.w) AS s FROM MATCH (a:t)-[r:f*$1]->(b)", [[2], [1], [0]]),
        ("SELECT a.n, COUNT(*) AS c FROM MATCH (a:t)-[:e*1..$1]->(b) GROUP BY a.n",
         [[1], [2], [1]]),
        ("SELECT a._key FROM MATCH (a:t)-[:e*$1..$2]->(b:t) WHERE b._key = 'c' ORDER BY a._key",
         [[0, 1], [1, 2], [0, 0], [0, 1]]),
        ("SELECT COUNT(*) AS c FROM MATCH (a:t)-[:e*$1]->(b) WHERE b.n > 1", [[1], [2], [0], [1]]),
        ("SELECT d._key FROM MATCH (a:t)-[:e]->(b) WITH b AS x MATCH (x)-[:e*$1..2]->(d) "
         "ORDER BY d._key", [[1], [0], [2]]),
        ("SELECT SUM(b.n * $1 + $2) AS s FROM MATCH (a:t)-[:e]->(b)", [[2, 1], [3, 0], [-1, 4]]),
        ("SELECT d._key, y FROM MATCH (a:t)-[:e]->(b) WITH b AS x, b.n * $1 AS y "
         "MATCH (x)-[:e]->(d)", [[2], [3], [0]]),
    ]
    texts = Texts()
    for sql, calls in rounds:
        for values in calls * 2:
            assert answer(db, sql, values) == answer(db, texts.fresh(sql), values), (sql, values)
