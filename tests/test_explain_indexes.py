"""EXPLAIN names the index kind that answers each step of a plain SELECT,
and none where the step scans; DROP INDEX removes what its declaration made
unless another declaration still needs it, so a dropped index is no longer
used (nor shown)."""
import json

import pytest

DOCS = [
    {"_key": "1", "cat": "x", "n": 1, "title": "alpha beta", "body": "the quick fox",
     "loc": {"type": "Point", "coordinates": [13.4, 52.5]}},
    {"_key": "2", "cat": "y", "n": 2, "title": "gamma abcde", "body": "lazy dog",
     "loc": {"type": "Point", "coordinates": [2.35, 48.85]}},
    {"_key": "3", "cat": "x", "n": 3, "title": "abcdef", "body": "fox and dog",
     "loc": {"type": "Point", "coordinates": [13.5, 52.4]}},
]


def load(db):
    db.execute("CREATE TABLE t (cat TEXT, n INTEGER, title TEXT, body TEXT, loc GEO)")
    for i, d in enumerate(DOCS):
        db.execute("INSERT INTO t (_key, cat, n, title, body, loc, emb) "
                   "VALUES ($1, $2, $3, $4, $5, ST_GeomFromGeoJSON($6), $7)",
                   [d["_key"], d["cat"], d["n"], d["title"], d["body"], json.dumps(d["loc"]),
                    [1.0, float(i)]])


def plan(db, sql):
    return [json.loads(h.payload) for h in db.explain(sql)]


def marks(db, sql):
    """(step, index) of every step EXPLAIN marks."""
    return [(r["step"], r["index"]) for r in plan(db, sql) if "index" in r]


def keys(db, sql):
    return sorted(json.loads(h.payload)["_key"] for h in db.query(sql))


# (declaration, query, the marked step and kind while declared, after the drop)
KINDS = [
    ("btree (n)", "SELECT _key FROM t WHERE n > 1", [("Index Scan", "btree")], []),
    ("hash (cat)", "SELECT _key FROM t WHERE cat = 'x'", [("Index Scan", "hash")], []),
    ("btree (n)", "SELECT _key FROM t ORDER BY n DESC LIMIT 2", [("Sort", "btree")], []),
    ("gin (title)", "SELECT _key FROM t WHERE title LIKE '%abcd%'", [("Filter", "gin")], []),
    ("gist (title)", "SELECT _key FROM t WHERE title LIKE '%abcd%'", [("Filter", "gist")], []),
    # The grid is the database's own: a drop leaves it serving.
    ("spatial (loc)", "SELECT _key FROM t WHERE ST_DWITHIN(loc, POINT(13.4 52.5), 50)",
     [("Spatial Filter", "spatial")], [("Spatial Filter", "spatial")]),
    ("hnsw (emb)", "SELECT _key FROM t WHERE VECTOR_NEAR(emb, [1.0, 0.5], 2)",
     [("Vector Scan", "hnsw")], []),
    ("bm25 (body)", "SELECT _key FROM t WHERE BM25(body, 'fox') > 0", [("BM25 Filter", "bm25")],
     None),
    ("bm25 (body)", "SELECT _key FROM t ORDER BY BM25(body, 'fox') DESC LIMIT 2",
     [("Score Sort", "bm25")], None),
    ("search (title, body)", "SELECT _key FROM t WHERE SEARCH('fox')",
     [("Search Filter", "search")], None),
]


@pytest.mark.parametrize("decl,sql,declared,dropped", KINDS, ids=[k[0] + " " + k[1] for k in KINDS])
def test_explain_names_the_answering_index(make_db, decl, sql, declared, dropped):
    db = make_db()
    load(db)
    method = decl.split()[0]
    before = keys(db, sql) if dropped is not None else None
    if make_db.directory and method == "spatial":
        before_marks = marks(db, sql)  # a directory database has its grid from the open
    assert db.execute(f"CREATE INDEX ON t USING {decl}") == 1
    assert marks(db, sql) == declared
    answer = keys(db, sql)
    if make_db.directory:
        # The indexes are there after a reopen from the log, and from a
        # compacted image, answering as before.
        for compact in (False, True):
            if compact:
                db.compact()
            db = make_db()
            assert marks(db, sql) == declared
            if dropped is not None:
                assert keys(db, sql) == answer
    field = decl[decl.index("(") + 1:].split(",")[0].strip(" )")
    assert db.execute(f"DROP INDEX ON t USING {method} ({field})") == 1
    for _ in range(2 if make_db.directory else 1):
        if dropped is None:
            # No index gives these scores: the query is refused, not answered by nothing.
            with pytest.raises(OSError, match="^no (bm25|search) index on"):
                db.query(sql)
        else:
            assert marks(db, sql) == dropped
            assert keys(db, sql) == answer == before
        if make_db.directory:
            db = make_db()
    if make_db.directory and method == "spatial":
        assert before_marks == dropped


def test_equality_detail_says_whether_an_index_answers():
    import tolvane
    db = tolvane.DB()
    load(db)
    sql = "SELECT _key FROM t WHERE cat = 'x'"
    assert plan(db, sql)[1]["detail"] == 'cat = "x" (index: false)'
    db.execute("CREATE INDEX ON t USING btree (cat)")
    assert plan(db, sql)[1]["detail"] == 'cat = "x" (index: true)'
    db.close()


@pytest.mark.parametrize("first,second", [("hash", "btree"), ("btree", "hash")])
def test_a_btree_stays_while_the_other_method_declares_it(make_db, first, second):
    db = make_db()
    load(db)
    sql = "SELECT _key FROM t WHERE cat = 'x'"
    db.execute(f"CREATE INDEX ON t USING {first} (cat)")
    db.execute(f"CREATE INDEX ON t USING {second} (cat)")
    assert db.execute(f"DROP INDEX ON t USING {first} (cat)") == 1
    if make_db.directory:
        db = make_db()
    assert marks(db, sql) == [("Index Scan", second)]
    assert db.execute(f"DROP INDEX ON t USING {second} (cat)") == 1
    assert marks(db, sql) == []
    assert keys(db, sql) == ["1", "3"]
    if make_db.directory:
        db = make_db()
        assert marks(db, sql) == []


def test_gin_and_gist_declarations_are_kept_apart(make_db):
    db = make_db()
    load(db)
    like = "SELECT _key FROM t WHERE title LIKE '%abcd%'"
    db.execute("CREATE INDEX ON t USING gin (title)")
    db.execute("CREATE INDEX ON t USING gist (title)")
    db.execute("CREATE INDEX ON t USING gist (body)")
    # Dropping the gist declaration of title leaves the gin one, and the
    # GiST indexes serve the remaining gist declaration.
    assert db.execute("DROP INDEX ON t USING gist (title)") == 1
    assert marks(db, like) == [("Filter", "gin")]
    assert marks(db, "SELECT _key FROM t WHERE body LIKE '%fox%'") == [("Filter", "gist")]
    assert db.execute("DROP INDEX ON t USING gist (body)") == 1
    assert marks(db, "SELECT _key FROM t WHERE body LIKE '%fox%'") == []
    if make_db.directory:
        db = make_db()
    assert marks(db, like) == [("Filter", "gin")]
    assert db.execute("DROP INDEX ON t USING gin (title)") == 1
    assert marks(db, like) == []
    assert keys(db, like) == ["2", "3"]
    # Gone, both of them, also after a reopen.
    for method in ("gin", "gist"):
        with pytest.raises(OSError):
            db.execute(f"DROP INDEX ON t USING {method} (title)")
