"""CREATE INDEX, DROP INDEX and REINDEX through DB.execute: their counts and
errors in memory and in a directory database (where a reopen shows the
declarations that were logged), and LIKE / ILIKE answers that stay those of
a Python oracle with and without trigram indexes, through writes, table
statements and a reopen."""
import json
import re

import pytest

from test_execute import run_expect as run


def missing(field, table):
    return "invalid value: index on '%s' does not exist for table '%s'" % (field, table)


# (statement, count or error text), in order.
STATEMENTS = [
    ("CREATE TABLE docs (title TEXT)", 1),
    ("CREATE INDEX ON docs USING gin (title)", 1),
    ("CREATE INDEX ix ON docs USING gin (title)", 1),
    ("CREATE INDEX ON docs USING gist (title)", 1),
    ("CREATE INDEX ON docs USING spatial (loc)", 1),
    ("CREATE INDEX ON docs USING btree (n)", 1),
    ("CREATE INDEX ON docs USING hash (n)", 1),
    ("CREATE INDEX ON docs USING bm25 (title)", 1),
    ("CREATE INDEX ON docs USING search (title, body)", 1),
    ("CREATE INDEX ON bare USING gin (s)", 1),
    ("DROP INDEX IF EXISTS ON docs USING hnsw (v)", 0),
    ("DROP INDEX ON docs USING hnsw (v)", missing("v", "docs")),
    ("DROP INDEX ON ghost USING gin (title)", missing("title", "ghost")),
    ("DROP INDEX ON docs USING btree (n)", 1),
    ("DROP INDEX ON docs USING btree (n)", missing("n", "docs")),
    ("DROP INDEX IF EXISTS ON docs USING btree (n)", 0),
    ("DROP INDEX ON docs USING search (body)", 1),
    ("REINDEX ON docs USING gin (title)", 1),
    ("REINDEX ON other USING gin (s)", 1),
    ("CREATE INDEX ON docs USING ivfflat (x)",
     "expected btree, hash, gin, gist, bm25, spatial, hnsw, or search, got `ivfflat`"),
]

# After the statements: which declarations exist (DROP INDEX returns 1) and
# which do not (its error).
DECLARED_AFTER = [
    ("docs", "gin", "title", True),
    ("docs", "gist", "title", True),  # declared apart: the gin drop leaves it
    ("docs", "spatial", "loc", True),
    ("docs", "hash", "n", True),
    ("docs", "btree", "n", False),
    ("docs", "bm25", "title", True),
    ("docs", "search", "title", False),
    ("bare", "gin", "s", True),
    ("other", "gin", "s", True),  # declared by REINDEX, logged as CREATE INDEX
]


def test_counts_errors_and_reopen(make_db):
    db = make_db()
    db.put("docs/1", json.dumps({"_collection": "docs", "title": "abc", "n": 1,
                                 "loc": {"type": "Point", "coordinates": [10, 20]}}))
    for sql, expected in STATEMENTS:
        run(db, sql, expected)
    if make_db.directory:
        db = make_db()
    for table, method, field, declared in DECLARED_AFTER:
        sql = "DROP INDEX ON %s USING %s (%s)" % (table, method, field)
        run(db, sql, 1 if declared else missing(field, table))
    if make_db.directory:
        # The drops were logged: nothing is declared after a reopen.
        db = make_db()
        for table, method, field, _ in DECLARED_AFTER:
            run(db, "DROP INDEX IF EXISTS ON %s USING %s (%s)" % (table, method, field), 0)


def test_refusals_and_declared_reindex_log_nothing(make_db):
    if not make_db.directory:
        pytest.skip("the log of a directory database")
    db = make_db()
    db.execute("CREATE INDEX ON t USING gin (s)")
    size = make_db.logged_bytes()
    db = make_db()
    for sql, expected in [("DROP INDEX ON t USING gist (x)", missing("x", "t")),
                          ("DROP INDEX IF EXISTS ON t USING btree (s)", 0),
                          ("REINDEX ON t USING gin (s)", 1),
                          ("CREATE INDEX ON t USING nope (s)",
                           "expected btree, hash, gin, gist, bm25, spatial, hnsw, or search, "
                           "got `nope`")]:
        run(db, sql, expected)
    assert make_db.logged_bytes() == size


# ------------------------------------------------------------------ LIKE oracle

def matches(text, pattern, fold):
    """The pattern language: trimmed pattern, '%' any run, every other
    character ('_' included) itself, not tied to the text's ends."""
    if fold:
        text, pattern = text.lower(), pattern.lower()
    pieces = pattern.strip().split("%")
    return re.search(".*".join(re.escape(p) for p in pieces), text, re.S) is not None


TEXTS = ["", "a", "ab", "_", "abc", "xabcx", " abc ", "ABC", "aBc d", "a%b", "100%",
         "_ab_", "straße", "STRASSE", "ΟΔΟΣΑ", "οδος", "Όδός", "café", "CAFÉ",
         "abcabc", "zz_abc", "b c", "xyz abc",
         # Texts whose stored form holds escapes: a match cannot be told from
         # the record's raw bytes.
         'say "abc"', "back\\slash", "tab\tabc", "line\nab\u0001c"]
PATTERNS = ["abc", "%abc%", "ABC", "%Abc%", "a%c", "ab", "a", "_", "%_%", "_ab",
            "%\\%%", "a%b", "100%", "%ß%", "strasse", "STRASSE", "%ΟΔΟΣ%", "οδος",
            "%οδός%", "café", "%É", "  abc  ", "%", "", "b c", "%x%z%", "zz_%",
            '"abc"', "%k\\s%", "b\ta", "\nab"]


def fill(db):
    """The texts, three times over, in two collections that share the field
    `s`: enough rows that candidates are confirmed in batches straight from
    the stored records."""
    for i in range(3 * len(TEXTS)):
        t = TEXTS[i % len(TEXTS)]
        db.put("a/%02d" % i, json.dumps({"_collection": "a", "s": t}))
        db.put("b/%02d" % i, json.dumps({"_collection": "b", "s": t[::-1]}))


def stored(db, collection):
    """slug -> the string under `s`, read back from the database."""
    out = {}
    for h in db.query("SELECT * FROM %s" % collection):
        value = json.loads(h.payload).get("s")
        if isinstance(value, str):
            out[h.slug] = value
    return out


def check_like(db, collections=("a", "b")):
    for c in collections:
        texts = stored(db, c)
        for p in PATTERNS:
            for op in ("LIKE", "ILIKE"):
                want = sorted(k for k, t in texts.items() if matches(t, p, op == "ILIKE"))
                got = [h.slug for h in db.query(
                    "SELECT _key FROM %s WHERE s %s $1 ORDER BY _key" % (c, op), [p])]
                assert got == want, (c, op, p)
                cut = [h.slug for h in db.query(
                    "SELECT _key FROM %s WHERE s %s $1 ORDER BY _key LIMIT 3 OFFSET 1" % (c, op),
                    [p])]
                assert cut == want[1:4], (c, op, p)
                # Without ORDER BY: the collection's member order, which
                # `stored` reads by a plain scan, and LIMIT cuts the same rows.
                in_order = [k for k, t in texts.items() if matches(t, p, op == "ILIKE")]
                sql = "SELECT _key FROM %s WHERE s %s $1" % (c, op)
                assert [h.slug for h in db.query(sql, [p])] == in_order, (c, op, p)
                for tail, lo, hi in ((" LIMIT 2", 0, 2), (" LIMIT 2 OFFSET 1", 1, 3)):
                    got = [h.slug for h in db.query(sql + tail, [p])]
                    assert got == in_order[lo:hi], (c, op, p, tail)


@pytest.mark.parametrize("method", [None, "gin", "gist"])
def test_like_answers_with_and_without_an_index(make_db, method):
    db = make_db()
    fill(db)
    db.execute("CREATE TABLE a (s TEXT)")
    if method:
        assert db.execute("CREATE INDEX ON a USING %s (s)" % method) == 1
    check_like(db)
    steps = [
        lambda d: d.put("b/new", json.dumps({"_collection": "b", "s": "new abc"})),
        lambda d: d.put("a/new", json.dumps({"_collection": "a", "s": "ΟΔΟΣ new"})),
        lambda d: d.put("a/04", json.dumps({"_collection": "a", "s": "changed"})),
        lambda d: d.put("a/05", json.dumps({"_collection": "a", "s": 5})),
        lambda d: d.put("a/06", json.dumps({"_collection": "a"})),
        lambda d: d.remove("b/04"),
        lambda d: d.execute("INSERT INTO a (_key, s) VALUES ('a/m1', 'abc m'), ('a/m2', 'M ABC')"),
        lambda d: d.execute("UPDATE a SET s = 'updated abc' WHERE s LIKE '%straße%'"),
        lambda d: d.execute("DELETE FROM b WHERE s ILIKE '%cba%'"),
    ]
    for step in steps:
        step(db)
        check_like(db)
    # A transaction with a DROP INDEX inside, then REINDEX.
    db.execute("BEGIN")
    db.execute("INSERT INTO a (_key, s) VALUES ('a/t1', 'txn abc'), ('a/t2', 'txn')")
    if method:
        db.execute("DROP INDEX ON a USING %s (s)" % method)
    assert db.execute("COMMIT") == (3 if method else 2)
    check_like(db)
    if method:
        assert db.execute("REINDEX ON a USING %s (s)" % method) == 1
        check_like(db)
    if make_db.directory:
        db = make_db()
        check_like(db)
    assert db.execute("ALTER TABLE a RENAME COLUMN s TO t") > 0
    check_like(db, ["b"])
    assert db.execute("ALTER TABLE a RENAME COLUMN t TO s") > 0
    check_like(db)
    assert db.execute("ALTER TABLE a DROP COLUMN s") > 0
    check_like(db)


@pytest.mark.parametrize("method", [None, "gin", "gist"])
def test_emptied_working_set_stays_empty(make_db, method):
    db = make_db()
    fill(db)
    for i in range(3):
        db.put("a/n%d" % i, json.dumps({"_collection": "a", "s": "abc %d" % i, "n": i}))
    db.execute("CREATE TABLE a (s TEXT)")
    if method:
        db.execute("CREATE INDEX ON a USING %s (s)" % method)
    for sql in ["SELECT * FROM nosuch WHERE s LIKE '%abc%'",
                "SELECT * FROM nosuch WHERE s ILIKE '%ABC%' LIMIT 5",
                "SELECT * FROM a WHERE n > 1000000000 AND s LIKE '%abc%'",
                "SELECT * FROM a WHERE n > 1000000000 AND s ILIKE 'abc' LIMIT 1",
                "SELECT * FROM b WHERE n = 1 AND s LIKE '%abc%'"]:
        assert db.query(sql) == [], (method, sql)
    # The same filters with rows left keep the oracle's rows.
    got = [h.slug for h in db.query("SELECT _key FROM a WHERE n >= 1 AND s LIKE '%abc%'")]
    assert got == ["a/n1", "a/n2"]


def test_reopen_after_create_index_as_last_entry(make_db):
    db = make_db()
    fill(db)
    db.execute("CREATE INDEX ON a USING gin (s)")
    if make_db.directory:
        db = make_db()
    check_like(db)


def haversine_km(lat1, lon1, lat2, lon2):
    import math
    p1, p2 = math.radians(lat1), math.radians(lat2)
    dp, dl = p2 - p1, math.radians(lon2 - lon1)
    a = math.sin(dp / 2) ** 2 + math.cos(p1) * math.cos(p2) * math.sin(dl / 2) ** 2
    return 2 * 6371 * math.asin(math.sqrt(min(1.0, a)))


POINTS = [(0, 0), (179.9, 10), (-179.9, 10), (10, 89.9), (-170, 89.95), (20, 60), (38, 60),
          (2, 60), (5, 5), (-5, -5)]


@pytest.mark.parametrize("spatial", [False, True])
def test_spatial_answers_with_and_without_the_grid(make_db, spatial):
    db = make_db()
    for i, (lon, lat) in enumerate(POINTS):
        db.put("g/%d" % i, json.dumps({"_collection": "g", "loc": {
            "type": "Point", "coordinates": [lon, lat]}}))
    if spatial:
        assert db.execute("CREATE INDEX ON g USING spatial (loc)") == 1
    if make_db.directory:
        db = make_db()
    for lon, lat, km in [(180, 10, 50), (20, 60, 1000), (0, 90, 100), (0, 0, 800)]:
        want = sorted("g/%d" % i for i, (plon, plat) in enumerate(POINTS)
                      if haversine_km(lat, lon, plat, plon) <= km)
        got = sorted(h.slug for h in db.query(
            "SELECT _key FROM g WHERE ST_DWITHIN(loc, POINT(%r %r), %r)" % (lon, lat, km)))
        assert got == want, (lon, lat, km)
