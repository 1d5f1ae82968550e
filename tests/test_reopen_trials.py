"""Reopen equivalence: a directory database that went through a seeded run of
random writes answers a battery of reads the same before it is closed and
after it is opened again, whether the run ended with COMPACT or not, on a
binary or a JSON log (and across a switch of log format). The writes mix
`put` (documents of every member kind, some with a point geometry, some
moving between tables), `remove`, `link`, `link_meta` (integers, whole and
other doubles, strings, booleans, null, an integer past 2^53), `unlink`,
edge INSERT, multi-row INSERT with vectors, UPDATE of members and of
vectors (in the physical and the logical log mode, selecting rows also by
BM25, SEARCH, LIKE, VECTOR_NEAR, ST_DWITHIN and keys), DELETE,
CREATE/DROP/REINDEX of every index kind, CREATE TABLE and ALTER TABLE,
transactions committed and rolled back. The reads are every stored document
by `get`, plain selects (conditions, text and vector scores, spatial
filters, groups, pages), graph selects over the edges and their metadata,
SHOW, the schema and the counts. A log entry that replays to another state,
an image that loads differently from memory, or an index rebuilt at open
unlike the one kept up to date would show as a difference."""
import json
import random

import pytest

import tolvane

TABLES = ["t1", "t2"]
WORDS = ["alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "straße", "école",
         "東京タワー"]
INDEXES = [("btree", "n"), ("hash", "n"), ("gin", "s"), ("gist", "s"), ("bm25", "s"),
           ("search", "s"), ("hnsw", "emb"), ("spatial", "g"), ("btree", "m")]
# Row selections of UPDATE: plain ones (logged as one entry in the logical
# mode) and ones an index answers or ranks.
SELECTIONS = ["n > $2", "BM25(s, 'alpha') > 0 AND n != $2", "SEARCH('bravo') AND n != $2",
              "s LIKE 'ha' AND n != $2", "VECTOR_NEAR(emb, [0.1, 0.2, 0.3], 2) AND n != $2",
              "n != $2 AND VECTOR_NEAR(emb, [0.1, 0.2, 0.3], 2)",
              "ST_DWITHIN(g, POINT(0 0), 300) AND n != $2", "_key IN ('k1', 'k2') AND n != $2"]
ALTERS = ["ALTER TABLE {t} ADD COLUMN z INTEGER", "ALTER TABLE {t} RENAME COLUMN m TO mm",
          "ALTER TABLE {t} RENAME COLUMN mm TO m", "ALTER TABLE {t} DROP COLUMN tags",
          "CREATE TABLE {t} (n REAL, s TEXT)"]


def value(rng):
    return rng.choice([rng.randint(-5, 5), rng.randint(-5, 5) + 0.5, None, "x", "y", True,
                       [1, 2], {"k": 1}, 2.0])


def document(rng, table):
    d = {"_collection": table}
    for f in ("n", "m", "tags"):
        if rng.random() < 0.7:
            d[f] = value(rng)
    if rng.random() < 0.7:
        d["s"] = " ".join(rng.choice(WORDS) for _ in range(rng.randint(1, 4)))
    if rng.random() < 0.4:
        d["g"] = {"type": "Point", "coordinates": [rng.uniform(-5, 5), rng.uniform(-5, 5)]}
    return d


def vector(rng):
    return [rng.uniform(-1, 1) for _ in range(3)]


def write(db, rng, slugs):
    """One random write; refusals (a column type, an index or table that is
    not there) are part of the run."""
    t = rng.choice(TABLES)
    key = "k%d" % rng.randint(0, 14)
    slug = f"{t}/{key}"
    some = lambda: rng.choice(sorted(slugs) or [slug])  # noqa: E731
    k = rng.random()
    if k < 0.30:
        # under a slug of either table: a row can move between tables
        s = f"{rng.choice(TABLES)}/{key}"
        db.put(s, json.dumps(document(rng, t)))
        slugs.add(s)
    elif k < 0.35:
        db.remove(some())
    elif k < 0.43:
        if rng.random() < 0.5:
            db.link(some(), some(), rng.choice(["e", "f"]))
        else:
            meta = {"w": rng.choice([1, 2.5, 2.0, -0.0, "z", True, None, 2 ** 60])}
            db.link_meta(some(), some(), rng.choice(["e", "f"]), json.dumps(meta))
    elif k < 0.46:
        db.unlink(some(), some(), rng.choice(["e", "f"]))
    elif k < 0.50:
        db.execute(f"INSERT ('{some()}')-[:e {{w: {rng.randint(0, 3)}}}]->('{slug}')")
    elif k < 0.57:
        rows = [(f"k{rng.randint(0, 14)}", rng.randint(0, 9), rng.choice(WORDS), vector(rng))
                for _ in range(rng.randint(1, 3))]
        db.execute(f"INSERT INTO {t} (_key, n, s, emb) VALUES "
                   + ", ".join(f"(${4 * i + 1}, ${4 * i + 2}, ${4 * i + 3}, ${4 * i + 4})"
                               for i in range(len(rows))), [x for r in rows for x in r])
        slugs.update(f"{t}/{r[0]}" for r in rows)
    elif k < 0.64:
        if rng.random() < 0.3:
            db.execute("SET WAL_MODE = " + rng.choice(["logical", "physical"]))
        db.execute(f"UPDATE {t} SET n = $1, m = $1 WHERE {rng.choice(SELECTIONS)}",
                   [rng.randint(0, 9), rng.randint(0, 9)])
    elif k < 0.67:
        db.execute(f"UPDATE {t} SET emb = $1 WHERE _key = $2", [vector(rng), key])
    elif k < 0.70:
        db.execute(f"DELETE FROM {t} WHERE n = $1", [rng.randint(0, 9)])
    elif k < 0.77:
        kind, field = rng.choice(INDEXES)
        verb = rng.choice(["CREATE INDEX", "CREATE INDEX", "DROP INDEX", "REINDEX"])
        db.execute(f"{verb} ON {t} USING {kind} ({field})")
    elif k < 0.80:
        db.execute(rng.choice(ALTERS).format(t=t))
    elif k < 0.86:
        db.execute("BEGIN")
        for _ in range(rng.randint(1, 3)):
            kk = "k%d" % rng.randint(0, 14)
            db.execute(f"INSERT INTO {t} (_key, n, s) VALUES ($1, $2, $3)",
                       [kk, rng.randint(0, 9), rng.choice(WORDS)])
            slugs.add(f"{t}/{kk}")
            if rng.random() < 0.4:
                db.execute(f"UPDATE {t} SET m = $1 WHERE BM25(s, 'alpha') > 0 OR n = $1",
                           [rng.randint(0, 9)])
        db.execute(rng.choice(["COMMIT", "COMMIT", "ROLLBACK"]))
    elif k < 0.89:
        db.execute("COMPACT")
    elif k < 0.90:
        db.execute("SET WAL_FORMAT = " + rng.choice(["json", "binary"]))
    else:
        db.put(slug, json.dumps(document(rng, t)))
        slugs.add(slug)


QUERIES = [(sql.format(t=t), params) for t in TABLES for sql, params in [
    ("SELECT * FROM {t} ORDER BY _key", None),
    ("SELECT _key, n FROM {t} WHERE n > 2 ORDER BY _key", None),
    ("SELECT _key FROM {t} WHERE n = 2 OR m = 'x' ORDER BY _key", None),
    ("SELECT _key FROM {t} WHERE s LIKE 'ha' ORDER BY _key", None),
    ("SELECT _key FROM {t} WHERE s ILIKE 'ÉCO' ORDER BY _key", None),
    ("SELECT _key, BM25(s, 'alpha echo') AS b FROM {t} ORDER BY _key", None),
    ("SELECT _key FROM {t} WHERE BM25(s, 'alpha') > 0 ORDER BY _key", None),
    ("SELECT _key FROM {t} WHERE SEARCH('charlei') ORDER BY _key", None),
    ("SELECT _key, SEARCH_SCORE('delta golf') AS sc FROM {t} ORDER BY _key", None),
    ("SELECT _key, VECTOR_L2(emb, $1) AS d FROM {t} ORDER BY _key", [[0.1, 0.2, 0.3]]),
    ("SELECT _key FROM {t} WHERE VECTOR_NEAR(emb, $1, 3)", [[0.1, 0.2, 0.3]]),
    ("SELECT _key FROM {t} WHERE ST_DWITHIN(g, POINT(0 0), 300) ORDER BY _key", None),
    ("SELECT n, COUNT(*) AS c, SUM(m) AS sm FROM {t} GROUP BY n ORDER BY n", None),
    ("SELECT _key FROM {t} ORDER BY n DESC, _id LIMIT 4 OFFSET 1", None),
    ("SELECT a._key AS a, b._key AS b, r.w AS w FROM MATCH (a:{t})-[r:e]->(b)", None),
    ("SELECT b._id, COUNT(*) AS c FROM MATCH (a:{t})-[*1..2]->(b) GROUP BY b._id", None),
    ("SELECT COUNT(*) AS c FROM MATCH (a:{t})-[:f]->(b:t2)", None),
]]


def answers(db, slugs):
    """Everything the battery reads, errors included as their text."""
    def attempt(f):
        try:
            return f()
        except OSError as e:
            return "error: " + str(e)
    def rows(sql, params):
        got = [(h.slug, h.payload) for h in db.query(sql, params)]
        # Only a page and a nearest-first list have an order to keep: rows
        # equal under an ORDER BY may come in another order after the open.
        return got if "LIMIT" in sql or "VECTOR_NEAR" in sql else sorted(got)
    out = [(sql, attempt(lambda: rows(sql, params))) for sql, params in QUERIES]
    shows = ["SHOW TABLES"] + [f"SHOW {w} {t}" for t in TABLES
                               for w in ("CREATE TABLE", "EDGES FROM")]
    out += [(s, attempt(lambda: [h.payload for h in db.show(s)])) for s in shows]
    out += [("get " + s, db.get(s)) for s in sorted(slugs)]
    out += [("counts", (db.node_count(), db.edge_count())), ("names", db.collection_names()),
            ("edge schema", sorted(db.edge_schema()))]
    out += [("ddl " + t, db.schema_ddl(t)) for t in TABLES]
    return out


@pytest.mark.parametrize("seed", range(12))
def test_reopened_database_answers_as_before(tmp_path, seed):
    rng = random.Random(seed)
    log = ("binary", "json")[seed % 2]
    db = tolvane.DB(str(tmp_path))
    db.execute("SET WAL_SYNC = os")
    if log == "json":
        db.execute("SET WAL_FORMAT = json")
    slugs = set()
    compared = 0
    for rnd in range(3):
        for _ in range(rng.randint(25, 45)):
            try:
                write(db, rng, slugs)
            except OSError:
                pass  # a refused statement changes nothing
        if rnd == 1:
            db.execute("COMPACT")
        before = answers(db, slugs)
        db.close()
        db = tolvane.DB(str(tmp_path))
        db.execute("SET WAL_SYNC = os")
        after = answers(db, slugs)
        for (what, a), (_, b) in zip(before, after):
            assert a == b, (seed, rnd, what)
        compared += sum(1 for _, a in before if a and not str(a).startswith("error"))
    db.close()
    # The battery reads something: rows, documents and edges were there.
    assert compared > 60


# A wider run over three tables: documents whose numbers are spelled every
# way JSON allows (1, 1.0, 1e0, -0.0, integers past 2^53 and 2^63, 1e300),
# strings that spell JSON, unicode and spaced keys, nested objects; typed
# columns added, dropped, retyped and renamed; tables renamed, dropped and
# declared again; indexes of every kind on more fields; two vector fields
# (every vector has 3 components) written and removed; edge metadata of
# mixed kinds under more edge types. Sums stay exact: `m` holds only small
# numbers whose sum no order changes.
WIDE_TABLES = ["t1", "t2", "t3"]
TYPES = ["TEXT", "INTEGER", "REAL", "TIMESTAMPTZ", "GEO", "VECTOR", "JSON"]
SPELLED = ["1", "1.0", "1e0", "1E2", "-0", "-0.0", "2.5", "9007199254740993",
           "18446744073709551615", "-9223372036854775808", "12345678901234567890123", "1e300",
           '"1"', '"1.0"', '"{\\"a\\": 1}"', '"[1,2]"', '"true"', '"null"', '""', '"é\\u00e9"',
           '"a\\"b"', '"x\\ny"', "true", "false", "null", "[]", "{}", '[1, 1.0, "x"]',
           '{"k": 1.0, "é": [2]}']
SMALL = ["1", "1.0", "1e0", "-0.0", "2.5", "-3", '"x"', "null", "true"]
KEYS = ["n", "s", "é", "東", "a b", "_x", "z", "mm", "tags", "c1", "d"]
MORE_INDEXES = [("btree", "z"), ("hash", "m"), ("hnsw", "v2"), ("gin", "tags"), ("btree", "é"),
                ("bm25", "s"), ("search", "s"), ("spatial", "g"), ("hnsw", "emb"), ("gist", "s"),
                ("hash", "d")]
COLUMNS = ["n", "m", "s", "z", "mm", "c1", "emb", "v2", "g"]


def spelled_document(rng, table):
    """The JSON text of a document, its numbers spelled as written."""
    parts = ['"_collection": "%s"' % table]
    if rng.random() < 0.7:
        parts.append('"m": ' + rng.choice(SMALL))
    for k in rng.sample(KEYS, rng.randint(1, 5)):
        if k == "s" and rng.random() < 0.6:
            v = json.dumps(" ".join(rng.choice(WORDS) for _ in range(rng.randint(1, 3))))
        else:
            v = rng.choice(SPELLED)
        parts.append(json.dumps(k) + ": " + v)
    for f in ("emb", "v2"):
        if rng.random() < 0.3:
            parts.append('"%s": %s' % (f, json.dumps([round(x, 3) for x in vector(rng)])))
    return "{" + ", ".join(parts) + "}"


def wide_write(db, rng, slugs):
    t = rng.choice(WIDE_TABLES)
    key = "k%d" % rng.randint(0, 14)
    slug = f"{t}/{key}"
    some = lambda: rng.choice(sorted(slugs) or [slug])  # noqa: E731
    k = rng.random()
    if k < 0.40:
        write(db, rng, slugs)
    elif k < 0.53:
        db.put(slug, spelled_document(rng, t))
        slugs.add(slug)
    elif k < 0.59:
        col = rng.choice(COLUMNS)
        db.execute(f"ALTER TABLE {t} " + rng.choice([
            f"ADD COLUMN {col} {rng.choice(TYPES)}", f"DROP COLUMN {col}",
            f"DROP COLUMN IF EXISTS {col}", f"ALTER COLUMN {col} TYPE {rng.choice(TYPES)}",
            f"RENAME COLUMN {col} TO {rng.choice(COLUMNS)}"]))
    elif k < 0.62:
        db.execute(f"ALTER TABLE {t} RENAME TO {rng.choice(WIDE_TABLES)}")
    elif k < 0.65:
        if rng.random() < 0.5:
            db.execute(f"DROP TABLE {t}")
        else:
            cols = rng.sample(COLUMNS, rng.randint(1, 4))
            db.execute(f"CREATE TABLE {t} (" + ", ".join(f"{c} {rng.choice(TYPES)}"
                                                         for c in cols) + ")")
    elif k < 0.71:
        kind, field = rng.choice(MORE_INDEXES)
        verb = rng.choice(["CREATE INDEX", "CREATE INDEX", "DROP INDEX", "REINDEX"])
        db.execute(f"{verb} ON {t} USING {kind} ({field})")
    elif k < 0.76:
        db.execute(f"UPDATE {t} SET {rng.choice(['emb', 'v2'])} = $1 WHERE _key = $2",
                   [vector(rng), key])
    elif k < 0.80:
        value = rng.choice([1, 1.0, -0.0, 2 ** 53 + 1, 2 ** 64 - 1, -2 ** 63, 10 ** 30, 1e300,
                            "1", '{"a":1}', "é", None, True, [1, 2.0]])
        db.execute(f"UPDATE {t} SET {rng.choice(['n', 'z', 'é', 'd'])} = $1 WHERE _key = $2",
                   [value, key])
    elif k < 0.86:
        meta = "{" + ", ".join(json.dumps(rng.choice(KEYS)) + ": " + rng.choice(SPELLED)
                               for _ in range(rng.randint(1, 3))) + "}"
        db.link_meta(some(), some(), rng.choice(["e", "f", "g"]), meta)
    elif k < 0.89:
        db.execute(f"DELETE FROM {t} WHERE _key = $1", [key])
    elif k < 0.91:
        db.remove(some())
    else:
        db.execute(f"INSERT INTO {t} (_key, n, emb, v2) VALUES ($1, $2, $3, $4)",
                   [key, rng.choice([1, 1.0, 2 ** 64 - 1, -0.0, 1e300]), vector(rng),
                    vector(rng)])
        slugs.add(slug)


WIDE_QUERIES = [(sql.format(t=t), params) for t in WIDE_TABLES for sql, params in [
    ("SELECT * FROM {t} ORDER BY _key", None),
    ("SELECT _key, n, z, mm, c1, d FROM {t} ORDER BY _key", None),
    ('SELECT _key, "é", "a b" FROM {t} ORDER BY _key', None),
    ("SELECT _key FROM {t} WHERE n = 1 ORDER BY _key", None),
    ("SELECT _key FROM {t} WHERE n = 1.0 OR z > 0 ORDER BY _key", None),
    ("SELECT _key FROM {t} WHERE n IN (9007199254740993, 18446744073709551615, 1e300)", None),
    ("SELECT _key FROM {t} WHERE m = 1 ORDER BY _key", None),
    ("SELECT _key FROM {t} WHERE s LIKE 'ha' ORDER BY _key", None),
    ("SELECT _key, VECTOR_L2(v2, $1) AS d FROM {t} ORDER BY _key", [[0.1, 0.2, 0.3]]),
    ("SELECT _key FROM {t} WHERE VECTOR_NEAR(v2, $1, 3)", [[0.1, 0.2, 0.3]]),
    ("SELECT _key FROM {t} WHERE VECTOR_NEAR(emb, $1, 3)", [[0.1, 0.2, 0.3]]),
    ("SELECT _key FROM {t} WHERE SEARCH('charlei') ORDER BY _key", None),
    ("SELECT a._key AS a, b._key AS b, r FROM MATCH (a:{t})-[r:g]->(b)", None),
    ('SELECT a._key AS a, r.n AS x, r."é" AS y FROM MATCH (a:{t})-[r:e]->(b)', None),
    ("SELECT COUNT(*) AS c FROM MATCH (a:{t})-[*1..2]->(b)", None),
]]


def wide_answers(db, slugs):
    out = answers(db, slugs)

    def attempt(f):
        try:
            return f()
        except OSError as e:
            return "error: " + str(e)

    def rows(sql, params):
        got = [(h.slug, h.payload) for h in db.query(sql, params)]
        return got if "VECTOR_NEAR" in sql else sorted(got)
    out += [(sql, attempt(lambda: rows(sql, params))) for sql, params in WIDE_QUERIES]
    # The route each read takes: an index the open lost, or one it brought
    # back, shows here even where the rows agree.
    explained = [sql.replace("$1", "[0.1, 0.2, 0.3]") for sql, _ in WIDE_QUERIES
                 if "WHERE" in sql and "MATCH" not in sql]
    out += [("EXPLAIN " + sql, attempt(lambda: [h.payload for h in db.explain(sql)]))
            for sql in explained]
    out += [("show t3", [h.payload for h in db.show("SHOW CREATE TABLE t3")]),
            ("show edges", sorted(h.payload for h in db.show("SHOW EDGES"))),
            ("ddl t3", db.schema_ddl("t3"))]
    return out


def same_answers(db, before, after, where):
    for (what, a), (_, b) in zip(before, after):
        if what == "SHOW TABLES" and isinstance(a, list) and a != b:
            # A table whose last row moved to another table keeps its name
            # while the database is open: it is listed with no rows until
            # an image that holds no row of it is loaded. Only such a row
            # (no rows and no declaration) may be missing after the open.
            a = [r for r in a if json.loads(r)["count"] or
                 db.schema_ddl(json.loads(r)["name"]) is not None or r in b]
        assert a == b, (where, what)


@pytest.mark.parametrize("seed", range(10))
def test_reopened_database_answers_as_before_over_a_wider_run(tmp_path, seed):
    """Rounds of wide writes, each ended by an open (or by COMPACT first);
    after it the database is opened again one to three times in a row and
    now and then compacted while open, and every read answers as before
    the first close."""
    rng = random.Random(1000 + seed)
    db = tolvane.DB(str(tmp_path))
    db.execute("SET WAL_SYNC = os")
    if seed % 2:
        db.execute("SET WAL_FORMAT = json")
    slugs = set()
    compared = 0
    for rnd in range(4):
        for _ in range(rng.randint(25, 50)):
            try:
                wide_write(db, rng, slugs)
            except OSError:
                pass  # a refused statement changes nothing
        if rng.random() < 0.3:
            db.execute("COMPACT")
        before = wide_answers(db, slugs)
        db.close()
        for again in range(rng.randint(1, 3)):
            db = tolvane.DB(str(tmp_path))
            db.execute("SET WAL_SYNC = os")
            same_answers(db, before, wide_answers(db, slugs), (seed, rnd, again))
            if rng.random() < 0.3:
                db.execute("COMPACT")
                same_answers(db, before, wide_answers(db, slugs), (seed, rnd, again, "COMPACT"))
            db.close()
        db = tolvane.DB(str(tmp_path))
        db.execute("SET WAL_SYNC = os")
        compared += sum(1 for _, a in before if a and not str(a).startswith("error"))
    db.close()
    assert compared > 150


# Writes after a compaction saved the GIN and search index images: an open
# loads those images when the log's replay left the documents alone, and
# rebuilds the indexes otherwise; either way it must hold the indexes the
# tables declare now, over the rows they hold now.
AFTER_IMAGE = ["ALTER TABLE t RENAME TO u", "ALTER TABLE t RENAME COLUMN s TO ss",
               "DROP INDEX ON t USING gin (s)", "DROP INDEX ON t USING search (s)",
               "DROP INDEX ON t USING bm25 (s)", "DROP TABLE t", "CREATE INDEX ON u USING gin (s)",
               "CREATE INDEX ON u USING search (s)", "put", "remove", "COMPACT",
               "REINDEX ON t USING gin (s)", "ALTER TABLE t ALTER COLUMN s TYPE INTEGER",
               "ALTER TABLE t DROP COLUMN s", "ALTER TABLE t ADD COLUMN z TEXT"]
THEN = ["ALTER TABLE u RENAME TO t", "CREATE INDEX ON t USING gin (s)",
        "CREATE INDEX ON t USING search (s)", "put", "COMPACT", "DROP TABLE u"]


def image_reads(db):
    def attempt(sql):
        try:
            return sorted(h.payload for h in db.query(sql))
        except OSError as e:
            return "error: " + str(e)
    return [attempt(sql.format(t=t)) for t in ("t", "u") for sql in [
        "SELECT _key FROM {t} WHERE s LIKE 'rav'", "SELECT _key FROM {t} WHERE s ILIKE 'BRA'",
        "SELECT _key FROM {t} WHERE ss LIKE 'rav'", "SELECT _key FROM {t} WHERE SEARCH('bravo')",
        "SELECT _key, SEARCH_SCORE('bravo') AS x FROM {t}",
        "SELECT _key FROM {t} WHERE BM25(s, 'bravo') > 0"]] + [
        [h.payload for h in db.show("SHOW TABLES")], db.schema_ddl("t"), db.schema_ddl("u")]


@pytest.mark.parametrize("first", AFTER_IMAGE)
def test_an_open_after_the_index_images_answers_as_before(tmp_path, first):
    found = 0
    for n, then in enumerate(THEN):
        path = str(tmp_path / str(n))
        db = tolvane.DB(path)
        db.execute("SET WAL_SYNC = os")
        for i, s in enumerate(["bravo", "charlie bravo", "delta", "éclair"]):
            db.put(f"t/{i}", json.dumps({"_collection": "t", "s": s}))
        for kind in ("gin", "search", "bm25"):
            db.execute(f"CREATE INDEX ON t USING {kind} (s)")
        db.execute("COMPACT")
        for k, statement in enumerate((first, then)):
            if statement == "put":
                db.put("t/9", json.dumps({"_collection": "t", "s": "bravo nine"}))
            elif statement == "remove":
                db.remove("t/1")
            else:
                try:
                    db.execute(statement)
                except OSError:
                    pass  # refused, as it is on this state
            if k == 0 and n % 2:
                db.close()
                db = tolvane.DB(path)
                db.execute("SET WAL_SYNC = os")
        before = image_reads(db)
        db.close()
        db = tolvane.DB(path)
        assert image_reads(db) == before, (first, then)
        db.close()
        found += sum(1 for r in before[:12] if isinstance(r, list) and r)
    # Index reads found rows: the indexes were there to compare.
    assert found > 0
