"""INSERT of rows through DB.execute: counts, the stored documents, the
completion of rows against a table schema (UUID defaults, keys, GEO columns),
vectors, the exact refusals, and that a refused statement changes nothing,
in memory and in a directory database (checked again after a reopen)."""
import json
import re
import uuid

import pytest

from test_execute import run_expect

RESERVED_TIMES = ("_created_unix", "_updated_unix")
UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


def doc_of(db, slug):
    """The stored document without its write times (None when absent)."""
    text = db.get(slug)
    if text is None:
        return None
    doc = json.loads(text)
    for name in RESERVED_TIMES:
        assert isinstance(doc.pop(name), int), (slug, name)
    return doc


def row(table, key, **members):
    d = {"_collection": table, "_id": "%s/%s" % (table, key), "_key": key}
    d.update(members)
    return d


def vector_holders(db, table, field, probe):
    """Slugs of the table's rows that hold a vector in `field` (the probe
    must have the field's dimension)."""
    hits = db.query("SELECT * FROM %s WHERE VECTOR_NEAR(%s, $1, 1000)" % (table, field), [probe])
    return sorted(h.slug for h in hits)


TYPES = ("CREATE TABLE p (name TEXT, age INTEGER, score REAL, at TIMESTAMPTZ, "
         "loc GEO, emb VECTOR, extra JSON)")
TEXT_42 = "invalid value: field 'name': expected Text, got 42"
NO_KEY = "INSERT requires a `_key` field"

# name -> (statements with (sql, params, expected count or exact error text),
#          documents expected by `get` (None: absent), node_count)
CASES = {
    "one row without a schema, $n everywhere": (
        [("INSERT INTO t (_key, name, n, ok, none) VALUES ($1, $2, $3, $4, $5)",
          ["a", "x", 7, True, None], 1)],
        {"t/a": row("t", "a", name="x", n=7, ok=True, none=None)}, 1),
    "several rows without a schema": (
        [("INSERT INTO t (_key, n) VALUES ('a', $1), ($2, 2), ('c', 3)", [1, "b"], 3)],
        {"t/a": row("t", "a", n=1), "t/b": row("t", "b", n=2), "t/c": row("t", "c", n=3)}, 3),
    "rows replacing rows still count": (
        [("INSERT INTO t (_key, n) VALUES ('a', 1)", None, 1),
         ("INSERT INTO t (_key, n) VALUES ('a', 2), ('b', 3), ('a', 4)", None, 3)],
        {"t/a": row("t", "a", n=4), "t/b": row("t", "b", n=3)}, 2),
    "no key without a schema": (
        [("INSERT INTO t (name) VALUES ($1)", ["x"], NO_KEY),
         ("INSERT INTO t (name) VALUES ('x'), ('y')", None, NO_KEY),
         ("INSERT INTO t (_key, name) VALUES ('a', 'x'), ('b', 'y')", None, 2),
         ("INSERT INTO t (name) VALUES ('z')", None, NO_KEY)],
        {"t/a": row("t", "a", name="x"), "t/b": row("t", "b", name="y")}, 2),
    "a declared key without a default is required": (
        [("CREATE TABLE k (_key TEXT, name TEXT)", None, 1),
         ("INSERT INTO k (name) VALUES ('x')", None, NO_KEY),
         ("INSERT INTO k (name) VALUES ('x'), ('y')", None, NO_KEY),
         ("INSERT INTO k (_key, name) VALUES ($1, $2)", ["a", "x"], 1)],
        {"k/a": row("k", "a", name="x")}, 1),
    "column types": (
        [(TYPES, None, 1),
         # An integer literal is an integer, as an integer parameter is.
         ("INSERT INTO p (_key, name) VALUES ('a', 42)", None, TEXT_42),
         ("INSERT INTO p (_key, name) VALUES ('a', 42.0)", None, TEXT_42 + ".0"),
         ("INSERT INTO p (_key, name) VALUES ('a', $1)", [42], TEXT_42),
         ("INSERT INTO p (_key, age, name) VALUES ('a', 'old', $1)", [42], TEXT_42),
         ("INSERT INTO p (_key, age) VALUES ('a', $1)", ["old"],
          "invalid value: field 'age': expected Integer, got \"old\""),
         ("INSERT INTO p (_key, score) VALUES ('a', true)", None,
          "invalid value: field 'score': expected Real, got true"),
         ("INSERT INTO p (_key, at) VALUES ('a', $1)", [False],
          "invalid value: field 'at': expected Timestamptz, got false"),
         ("INSERT INTO p (_key, loc) VALUES ('a', 'here')", None,
          "invalid value: field 'loc': expected Geo, got \"here\""),
         # An object that is no GeoJSON geometry, a bare number pair.
         ("INSERT INTO p (_key, loc) VALUES ('a', '{\"lat\": 1, \"lon\": 2}')", None,
          "invalid value: field 'loc': expected Geo, got {\"lat\":1,\"lon\":2}"),
         ("INSERT INTO p (_key, loc) VALUES ('a', [2.5, 1.5])", None,
          "invalid value: field 'loc': expected Geo, got [2.5,1.5]"),
         ("INSERT INTO p (_key, emb) VALUES ('a', '{\"x\": 1}')", None,
          "invalid value: field 'emb': expected Vector, got {\"x\":1}"),
         # null passes every type; Integer takes 2.5; Timestamptz any text;
         # Geo a GeoJSON geometry; Vector any array; Json anything.
         ("INSERT INTO p (_key, name, age, score, at, loc, emb, extra) VALUES "
          "('a', NULL, 2.5, 1, 'not a time', '{\"type\": \"Point\", \"coordinates\": [2, 1]}', "
          "'[\"s\"]', "
          "'[1, \"two\"]')", None, 1),
         ("INSERT INTO p (_key, name, age, score, at, loc, emb, extra) VALUES "
          "($1, $2, $3, $4, $5, $6, $7, $8)", ["b", None, None, None, 5, None, None, "t"], 1)],
        {"p/a": row("p", "a", name=None, age=2.5, score=1, at="not a time",
                    loc={"type": "Point", "coordinates": [2, 1]}, emb=["s"], extra=[1, "two"]),
         "p/b": row("p", "b", name=None, age=None, score=None, at=5, loc=None, emb=None,
                    extra="t")}, 2),
    "a type violation in the third row writes no row": (
        [("CREATE TABLE p (name TEXT)", None, 1),
         ("INSERT INTO p (_key, name) VALUES ('a', 'x'), ('b', 'y'), ('c', $1), ('d', 'z')",
          [42], "invalid value: field 'name': expected Text, got 42")],
        {"p/a": None, "p/b": None, "p/c": None, "p/d": None}, 0),
    "undeclared members are not checked": (
        [("CREATE TABLE p (name TEXT)", None, 1),
         ("INSERT INTO p (_key, other) VALUES ('a', 42), ('b', 'x')", None, 2)],
        {"p/a": row("p", "a", other=42), "p/b": row("p", "b", other="x")}, 2),
    "vectors refused before the row is written": (
        [("INSERT INTO t (_key, v) VALUES ('a', [1, 2]), ('b', [1, 2, 3])", None,
          "invalid value: vector for field 'v' has 3 values but the field's dimension is 2"),
         ("INSERT INTO t (_key, v, w) VALUES ('a', [1, 0], $1)", [[0.5] * 65536],
          "invalid value: vector for field 'w' has 65536 values; at most 65535 are stored"),
         ("INSERT INTO t (_key, v, v2) VALUES ('a', [1, 0], $1), ('b', [0, 1], [1])",
          [[0.5] * 65536],
          "invalid value: vector for field 'v2' has 65536 values; at most 65535 are stored"),
         ("INSERT INTO t (_key, v) VALUES ('a', [1, 0])", None, 1),
         ("INSERT INTO t (_key, v) VALUES ('b', [1, 0, 0])", None,
          "invalid value: vector for field 'v' has 3 values but the field's dimension is 2"),
         ("INSERT INTO t (_key, v) VALUES ('b', [0, 1]), ('c', [1])", None,
          "invalid value: vector for field 'v' has 1 values but the field's dimension is 2"),
         # A non-finite value never becomes a vector: the array keeps a null.
         ("INSERT INTO t (_key, v) VALUES ('n', $1)", [[1e300]], 1)],
        {"t/a": row("t", "a"), "t/b": None, "t/c": None, "t/n": row("t", "n", v=[None])}, 2),
}


@pytest.mark.parametrize("case", list(CASES))
def test_insert_cases(make_db, case):
    steps, docs, nodes = CASES[case]
    db = make_db()
    for sql, params, expected in steps:
        run_expect(db, sql, expected, params)

    def check(d):
        assert {slug: doc_of(d, slug) for slug in docs} == docs
        assert d.node_count() == nodes
        assert d.edge_count() == 0

    check(db)
    if make_db.directory:
        check(make_db())


def test_keys_and_defaults_of_declared_tables(make_db):
    ns = "6ba7b811-9dad-11d1-80b4-00c04fd430c8"  # the URL namespace
    db = make_db()
    db.execute("CREATE TABLE u (name TEXT, tag TEXT DEFAULT UUIDV5('%s', 'tolvane'), "
               "other TEXT DEFAULT UUIDV5('not a uuid', 'x'), fresh TEXT DEFAULT UUIDV4())" % ns)
    assert db.execute("INSERT INTO u (name) VALUES ('a')") == 1
    assert db.execute("INSERT INTO u (name, tag) VALUES ('b', $1), ('c', NULL), ('d', 'x')",
                      ["given"]) == 3
    assert db.execute("INSERT INTO u (_key, name) VALUES ('k', 'e')") == 1

    def check(d):
        docs = {json.loads(h.payload)["name"]: json.loads(h.payload)
                for h in d.query("SELECT * FROM u")}
        assert sorted(docs) == ["a", "b", "c", "d", "e"]
        tag = str(uuid.uuid5(uuid.UUID(ns), "tolvane"))
        other = str(uuid.uuid5(uuid.NAMESPACE_DNS, "x"))
        assert [docs[n]["tag"] for n in "abcde"] == [tag, "given", None, "x", tag]
        assert {docs[n]["other"] for n in "abcde"} == {other}
        for name, doc in docs.items():
            assert UUID4.match(doc["fresh"]), doc
            if name == "e":
                assert doc["_key"] == "k"
            else:
                assert UUID4.match(doc["_key"]), doc
            assert doc["_id"] == "u/" + doc["_key"]
            assert json.loads(d.get(doc["_id"])) == doc
        # Every row draws its own version-4 values.
        assert len({doc["fresh"] for doc in docs.values()}) == 5
        assert len({doc["_key"] for doc in docs.values()}) == 5
        assert d.node_count() == 5

    check(db)
    if make_db.directory:
        check(make_db())


def point(x, y):
    return {"type": "Point", "coordinates": [x, y]}


def test_geo_columns_are_members_and_other_arrays_vectors(make_db):
    db = make_db()
    db.execute("CREATE TABLE places (name TEXT, loc GEO)")
    assert db.execute("INSERT INTO places (_key, loc, emb) VALUES ('a', '%s', [1, 0])"
                      % json.dumps(point(1.5, 2.5))) == 1
    assert db.execute("INSERT INTO places (_key, loc, emb) VALUES ($1, $2, $3), ('c', "
                      "ST_GeomFromGeoJSON('%s'), [0, 1])" % json.dumps(point(3, 4)),
                      ["b", json.dumps(point(5.0, 6.0)), [0.5, 0.5]]) == 2
    # A number array is no geometry: a GEO column refuses it, as a vector too.
    with pytest.raises(OSError, match="field 'loc': expected Geo, got"):
        db.execute("INSERT INTO places (_key, loc, emb) VALUES ('d', [1.5, 2.5], [1, 0])")
    # Without a schema every number array is a vector.
    assert db.execute("INSERT INTO loose (_key, loc) VALUES ('a', [1, 2])") == 1

    def check(d):
        assert doc_of(d, "places/a") == row("places", "a", loc=point(1.5, 2.5))
        assert doc_of(d, "places/b") == row("places", "b", loc=point(5.0, 6.0))
        assert doc_of(d, "places/c") == row("places", "c", loc=point(3, 4))
        assert doc_of(d, "places/d") is None
        assert doc_of(d, "loose/a") == row("loose", "a")
        assert vector_holders(d, "places", "emb", [1.0, 0.0]) == [
            "places/a", "places/b", "places/c"]
        assert vector_holders(d, "places", "loc", [1.0, 0.0]) == []
        assert vector_holders(d, "loose", "loc", [1.0, 0.0]) == ["loose/a"]
        nearest = d.query("SELECT * FROM places WHERE VECTOR_NEAR(emb, [0, 1], 1)")
        assert [h.slug for h in nearest] == ["places/c"]

    check(db)
    if make_db.directory:
        check(make_db())


# Numbers that float32 does not hold, written as coordinates in GeoJSON text.
GEO_VALUES = [[13.4, 52.5], [0.1, -0.2], [-179.99999, 89.123456789012], [0.0000001, 123456.789]]


def test_geo_values_are_stored_as_written(make_db):
    db = make_db()
    db.execute("CREATE TABLE places (name TEXT, loc GEO)")
    lit = ["'{\"type\": \"Point\", \"coordinates\": [%.15f, %.15f]}'" % (x, y)
           for x, y in GEO_VALUES]
    db.execute(f"INSERT INTO places (_key, loc, emb) VALUES ('a', {lit[0]}, [0.1, 0.2])")
    db.execute(f"INSERT INTO places (_key, loc) VALUES ('b', {lit[1]}), ('c', {lit[2]})")
    db.execute(f"INSERT INTO places (_key, loc) VALUES ('d', {lit[3]}), ('e', {lit[0]})")
    db.execute(f"UPDATE places SET loc = {lit[1]} WHERE _key = 'e'")
    want = {k: point(*v) for k, v in zip("abcde", GEO_VALUES + [GEO_VALUES[1]])}

    def check(d):
        for key, loc in want.items():
            assert doc_of(d, f"places/{key}")["loc"] == loc, key
        got = {json.loads(h.payload)["_key"]: json.loads(h.payload)["loc"]
               for h in d.query("SELECT _key, loc FROM places")}
        assert got == want
        # Vectors are still narrowed to float32 where they are stored.
        [d2] = [json.loads(h.payload)["d"] for h in
                d.query("SELECT VECTOR_L2(emb, $1) AS d FROM places WHERE _key = 'a'",
                        [[0.1, 0.2]])]
        assert d2 == 0.0

    check(db)
    if make_db.directory:
        check(make_db())


REFUSED = [
    ("INSERT INTO t (name) VALUES ('x')", None),
    ("INSERT INTO t (name) VALUES ('x'), ('y')", None),
    ("INSERT INTO p (_key, name) VALUES ('new', $1)", [42]),
    ("INSERT INTO p (_key, name) VALUES ('n1', 'x'), ('n2', 'y'), ('n3', 3)", None),
    ("INSERT INTO p (_key, name, v) VALUES ('new', 'x', $1)", [[0.5] * 65536]),
    ("INSERT INTO p (_key, name, v) VALUES ('new', 'x', [1, 2, 3])", None),
    ("INSERT INTO p (_key, name, v) VALUES ('n1', 'x', [1, 2]), ('n2', 'y', [1, 2, 3])", None),
    ("INSERT INTO k (name) VALUES ('x'), ('y')", None),
]


def test_refused_inserts_change_and_log_nothing(make_db):
    db = make_db()
    db.execute("CREATE TABLE p (name TEXT)")
    db.execute("CREATE TABLE k (_key TEXT, name TEXT)")
    db.execute("INSERT INTO p (_key, name, v) VALUES ('old', 'o', [1, 0])")
    before = {"p/old": doc_of(db, "p/old")}
    size = make_db.logged_bytes() if make_db.directory else None
    if size is not None:
        db = make_db()
    for sql, params in REFUSED:
        with pytest.raises(IOError):
            db.execute(sql, params)
        assert db.node_count() == 1, sql
    assert {"p/old": doc_of(db, "p/old")} == before
    assert vector_holders(db, "p", "v", [1.0, 0.0]) == ["p/old"]
    if size is not None:
        assert make_db.logged_bytes() == size
        db = make_db()
        assert db.node_count() == 1
        assert {"p/old": doc_of(db, "p/old")} == before
        assert vector_holders(db, "p", "v", [1.0, 0.0]) == ["p/old"]


def test_inserts_inside_a_transaction_wait_for_commit(make_db):
    db = make_db()
    db.execute("CREATE TABLE p (name TEXT)")
    assert db.execute("BEGIN") == 0
    assert db.execute("INSERT INTO p (name) VALUES ('a')") == 0
    assert db.execute("INSERT INTO p (_key, name, v) VALUES ($1, 'b', [1, 0]), ('c', 'c', "
                      "[0, 1])", ["b"]) == 0
    assert db.execute("INSERT INTO t (_key) VALUES ('x')") == 0
    assert db.node_count() == 0
    assert db.execute("COMMIT") == 4

    def check(d):
        assert d.node_count() == 4
        names = sorted(json.loads(h.payload)["name"] for h in d.query("SELECT * FROM p"))
        assert names == ["a", "b", "c"]
        assert doc_of(d, "t/x") == row("t", "x")
        assert vector_holders(d, "p", "v", [1.0, 0.0]) == ["p/b", "p/c"]

    check(db)
    # A failing INSERT ends the COMMIT: the earlier statements stay.
    db.execute("BEGIN")
    db.execute("INSERT INTO t (_key) VALUES ('y')")
    db.execute("INSERT INTO p (_key, name) VALUES ('d', 'd'), ('e', 5)")
    db.execute("INSERT INTO t (_key) VALUES ('z')")
    run_expect(db, "COMMIT", "invalid value: field 'name': expected Text, got 5")
    assert [db.get(s) is not None for s in ["t/y", "p/d", "p/e", "t/z"]] == [
        True, False, False, False]
    if make_db.directory:
        db = make_db()
        assert [db.get(s) is not None for s in ["t/y", "p/d", "p/e", "t/z"]] == [
            True, False, False, False]
    assert db.node_count() == 5


# (table declaration or None, columns, values of one row)
SAME_TEXT_SHAPES = [
    (None, ["_key", "name", "Z", "_a", "n", "ü"], ["name x", 1, "u", 2.5, True]),
    ("CREATE TABLE t (name TEXT, j JSON)", ["_key", "name", "j"], ['{"a": 1}', '{"b": [1, 2]}']),
    (None, ["_key", "_created_unix", "m", "_updated_unix"], [5, None, "then"]),
    (None, ["_key", "_id", "x"], ["t/elsewhere", '{"nested": {"z": 1, "a": [null, "\\u00e9"]}}']),
]


def masked(text, key):
    """The stored text with its write times and the row's key masked."""
    text = re.sub(r'("_(?:created|updated)_unix":)-?\d+', r"\1T", text)
    return text.replace(key, "KEY")


@pytest.mark.parametrize("shape", range(len(SAME_TEXT_SHAPES)))
def test_one_and_many_row_inserts_store_the_same_text(make_db, shape):
    """A row stores the same text, members in key order, whether its INSERT
    holds one row or several; the log gives the same texts back."""
    declaration, columns, values = SAME_TEXT_SHAPES[shape]
    db = make_db()
    if declaration:
        db.execute(declaration)
    cols = ", ".join(columns)
    width = len(columns)
    one = "INSERT INTO t (%s) VALUES (%s)" % (cols, ", ".join("$%d" % (i + 1) for i in range(width)))
    many = "INSERT INTO t (%s) VALUES (%s), (%s)" % (
        cols, ", ".join("$%d" % (i + 1) for i in range(width)),
        ", ".join("$%d" % (i + 1 + width) for i in range(width)))
    assert db.execute(one, ["key_one_"] + values) == 1
    assert db.execute(many, ["key_two_"] + values + ["key_3rd_"] + values) == 2
    slugs = {"t/key_one_": "key_one_", "t/key_two_": "key_two_", "t/key_3rd_": "key_3rd_"}
    texts = {slug: db.get(slug) for slug in slugs}
    shown = {masked(texts[slug], key) for slug, key in slugs.items()}
    assert len(shown) == 1, shown
    for text in texts.values():
        names = [name for name, _ in json.loads(text, object_pairs_hook=lambda pairs: pairs)]
        assert names == sorted(names), text
    if make_db.directory:
        db = make_db()
        assert {slug: db.get(slug) for slug in slugs} == texts
