"""Compaction through DB: one fixture (a few collections, a cycle, parallel
edges, typed edge weights, edge metadata of every JSON kind, a document over
64 KiB, vectors, a declared index of every kind) answers a table of queries
alike before db.compact(), after it, after reopening from the image, and
after more writes replayed over the image; the log is left empty and no
temporary file stays behind; files stay flat across reopens; COMPACT and SET
WAL_FORMAT run it from SQL."""
import collections
import json
import os

import pytest

import tolvane

BINARY = b"TVWB"
JSON = b"TVWJ"


def fresh_log_header(data, magic):
    """The 8-byte header a compaction starts its log with: the format's
    magic, then the generation its image records (never 1, the word of a
    log created at open)."""
    return len(data) >= 8 and data[:4] == magic and data[4:8] != b"\x01\x00\x00\x00"


def vec(i):
    return [1.0 + i % 3, float(i) / 10, 0.5 - (i % 4) / 8]


def fill(db):
    db.execute("CREATE TABLE people (name TEXT, age INTEGER, bio TEXT, emb VECTOR)")
    db.execute("CREATE TABLE places (name TEXT, n INTEGER, loc GEO)")
    for sql in ["CREATE INDEX ON people USING btree (age)",
                "CREATE INDEX ON places USING hash (n)",
                "CREATE INDEX ON people USING gin (name)",
                "CREATE INDEX ON places USING gist (name)",
                "CREATE INDEX ON people USING bm25 (bio)",
                "CREATE INDEX ON people USING search (name, bio)",
                "CREATE INDEX ON places USING spatial (loc)"]:
        assert db.execute(sql) == 1
    for i in range(30):
        db.execute("INSERT INTO people (_key, name, age, bio, emb) VALUES ($1, $2, $3, $4, $5)",
                   ["p%d" % i, "person %d" % i, 20 + i % 6,
                    "likes graphs and maps" if i % 3 else "quiet", vec(i)])
    assert db.execute("CREATE INDEX ON people USING hnsw (emb)") == 1
    for i in range(6):
        db.put("places/l%d" % i, json.dumps({
            "_collection": "places", "name": "place %d" % i, "n": i % 2,
            "loc": {"type": "Point", "coordinates": [10 + i, 50 - i]}}))
    db.put("places/big", json.dumps({"_collection": "places", "name": "big", "n": 7,
                                     "blob": "x" * 70000}))
    db.put("loose", json.dumps({"note": "no collection", "n": 18446744073709551615}))
    # Replaced and removed documents leave dead records behind.
    db.execute("UPDATE people SET age = 99 WHERE _key = 'p1'")
    db.put("people/gone", json.dumps({"_collection": "people", "name": "gone"}))
    db.remove("people/gone")
    # A cycle, parallel edges, typed weights and metadata of every JSON kind.
    db.link("people/p0", "people/p1", "knows")
    db.link("people/p1", "people/p2", "knows")
    db.link("people/p2", "people/p0", "knows")
    db.link_meta("people/p0", "people/p1", "knows", '{"weight": 1.5, "ok": true, "note": "x"}')
    db.link_meta("people/p0", "people/p1", "knows", '{"weight": -3}')
    for i, meta in enumerate(['[1, "a", null]', "42", '"text"', "false", "null",
                              '{"deep": {"a": [{"b": 1}]}}']):
        db.link_meta("people/p3", "places/l%d" % i, "visited", meta)
    db.link("people/p4", "places/big", "owns")
    # Edges linked before (or without) their nodes: to and from slugs that
    # are no node, between two such slugs, with and without metadata.
    db.link("people/p5", "people/later", "knows")
    db.link_meta("people/p5", "people/later", "knows", '{"weight": 4, "since": "spring"}')
    db.link_meta("people/p6", "nowhere", "visited", '"postcard"')
    db.link("ghost", "people/p0", "knows")
    db.link_meta("ghost", "places/l1", "visited", '{"weight": 0.5}')
    db.link_meta("people/soon", "people/p2", "knows", "[1, 2]")
    db.link("ghost", "nowhere", "haunts")


QUERIES = {
    # name: (sql, params, ordered)
    "all people": ("SELECT * FROM people", None, False),
    "all places": ("SELECT * FROM places", None, False),
    "btree range": ("SELECT name, age FROM people WHERE age > 23 ORDER BY age, _key", None, True),
    "hash equality": ("SELECT _key FROM places WHERE n = 1", None, False),
    "gin like": ("SELECT _key FROM people WHERE name LIKE '%son 1%'", None, False),
    "gist ilike": ("SELECT _key FROM places WHERE name ILIKE '%PLACE%'", None, False),
    "bm25 matches": ("SELECT _key FROM people WHERE BM25(bio, $1) > 0", ["graphs maps"], False),
    "search": ("SELECT _id FROM people WHERE SEARCH($1)", ["persn"], False),
    "nearest": ("SELECT _key FROM people WHERE VECTOR_NEAR(emb, $1, 4)", [[2.0, 1.0, 0.25]], True),
    "spatial": ("SELECT _key FROM places WHERE ST_DWITHIN(loc, POINT(12 48), 300)", None, False),
    "grouped": ("SELECT age, COUNT(*) AS c FROM people GROUP BY age ORDER BY age", None, True),
    "count": ("SELECT COUNT(*) FROM people", None, True),
}


def answers(db):
    out = {}
    for name, (sql, params, ordered) in QUERIES.items():
        rows = [(h.slug, h.payload) for h in db.query(sql, params)]
        out[name] = rows if ordered else collections.Counter(rows)
    for show in ["SHOW EDGES", "SHOW EDGES FROM people", "SHOW EDGES TO people",
                 "SHOW EDGES TO places"]:
        out[show] = collections.Counter(json.dumps(h.payload, sort_keys=True)
                                        for h in db.show(show))
    out["counts"] = (db.node_count(), db.edge_count())
    out["schema"] = (db.collection_names(), db.edge_schema(),
                     db.schema_ddl("people"), db.schema_ddl("places"))
    out["docs"] = {s: db.get(s) for s in ["places/big", "loose", "people/p1", "people/gone",
                                          "people/p29", "people/late"]}
    return out


def temporaries(path):
    return sorted(n for n in os.listdir(path) if n.endswith(".tmp") or n == "wal.old")


def test_fixture_reaches_every_answer(tmp_path):
    with tolvane.DB(str(tmp_path)) as db:
        fill(db)
        a = answers(db)
    for name, got in a.items():
        if name not in ("docs", "counts", "schema"):
            assert got, name
    assert len(a["docs"]["places/big"]) > 65536


def test_answers_survive_compaction_reopen_and_replay(tmp_path):
    path = str(tmp_path)
    db = tolvane.DB(path)
    fill(db)
    before = answers(db)
    assert db.compact() is None
    assert answers(db) == before
    assert temporaries(path) == []
    # The log holds its header and no frame (the rest is space reserved
    # ahead, zero bytes, given back on close).
    log = (tmp_path / "wal.log").read_bytes()
    assert fresh_log_header(log, BINARY) and log[8:].count(0) == len(log) - 8
    db.close()
    assert (tmp_path / "wal.log").read_bytes() == log[:8]

    db = tolvane.DB(path)
    assert answers(db) == before
    # More writes, replayed over the image at the next open.
    db.put("people/late", json.dumps({"_collection": "people", "name": "person 77", "age": 22}))
    db.execute("INSERT INTO people (_key, name, age, bio, emb) VALUES ('p30', 'person 30', 25, "
               "'graphs', $1)", [vec(30)])
    db.execute("UPDATE people SET bio = 'maps only' WHERE _key = 'p5'")
    db.remove("people/p7")
    db.link_meta("people/p30", "people/p0", "knows", '{"weight": 2}')
    db.unlink("people/p1", "people/p2", "knows")
    # Loose edges of the image: one end becomes a node, one edge goes, one
    # more is linked.
    db.put("people/later", json.dumps({"_collection": "people", "name": "later", "age": 30}))
    db.put("people/soon", json.dumps({"_collection": "people", "name": "soon", "age": 31}))
    db.unlink("ghost", "nowhere", "haunts")
    db.link("people/p8", "elsewhere", "visited")
    db.execute("CREATE INDEX ON places USING btree (n)")
    after = answers(db)
    assert after != before
    db.close()
    with tolvane.DB(path) as db:
        assert answers(db) == after
        db.compact()
        assert answers(db) == after
    with tolvane.DB(path) as db:
        assert answers(db) == after
    assert temporaries(path) == []


def test_file_sizes_stay_flat_across_reopens(tmp_path):
    path = str(tmp_path)
    with tolvane.DB(path) as db:
        fill(db)
        db.compact()
        for i in range(40, 60):
            db.execute("INSERT INTO people (_key, name, age, emb) VALUES ($1, 'late', 30, $2)",
                       ["p%d" % i, vec(i)])
        db.link_meta("people/p40", "people/p41", "knows", '{"w": 1}')
        db.remove("people/p3")
        expected = answers(db)

    def sizes():
        return {n: os.path.getsize(os.path.join(path, n)) for n in os.listdir(path)}

    first = None
    for _ in range(10):
        with tolvane.DB(path) as db:
            assert answers(db) == expected
        if first is None:
            first = sizes()
        assert sizes() == first


@pytest.mark.parametrize("sql,magic", [("COMPACT", BINARY),
                                       ("SET WAL_FORMAT = json", JSON),
                                       ("SET WAL_FORMAT = binary", BINARY)])
def test_compaction_statements_start_the_log_in_its_format(tmp_path, sql, magic):
    path = str(tmp_path)
    with tolvane.DB(path) as db:
        fill(db)
        before = answers(db)
        assert db.execute(sql) == 0
        assert answers(db) == before
    header = (tmp_path / "wal.log").read_bytes()
    assert len(header) == 8 and fresh_log_header(header, magic)
    # Later writes are logged in that format and replayed.
    with tolvane.DB(path) as db:
        db.put("people/late", json.dumps({"_collection": "people", "name": "late"}))
        after = answers(db)
    assert (tmp_path / "wal.log").read_bytes()[:8] == header
    with tolvane.DB(path) as db:
        assert answers(db) == after
        # A compaction after the reopen starts its log in the same format.
        db.compact()
    log = (tmp_path / "wal.log").read_bytes()
    assert len(log) == 8 and fresh_log_header(log, magic)
    with tolvane.DB(path) as db:
        assert answers(db) == after


def test_compaction_failure_is_reported_and_changes_nothing(tmp_path):
    path = str(tmp_path)
    with tolvane.DB(path) as db:
        fill(db)
        db.compact()
        db.put("people/late", json.dumps({"_collection": "people", "name": "late"}))
        before = answers(db)
        files = {n: (tmp_path / n).read_bytes() for n in os.listdir(path) if n != "wal.log"}
        # A directory under a temporary's name cannot be removed when the
        # compaction clears the names it writes.
        blocker = tmp_path / "gin.bin.tmp"
        (blocker / "inner").mkdir(parents=True)
        with pytest.raises(IOError) as e:
            db.compact()
        assert "gin.bin.tmp" in str(e.value)
        with pytest.raises(IOError) as e:
            db.execute("COMPACT")
        assert str(e.value).startswith("transaction error: COMPACT failed: ")
        assert "gin.bin.tmp" in str(e.value)
        with pytest.raises(IOError) as e:
            db.execute("SET WAL_FORMAT = json")
        assert str(e.value).startswith("transaction error: SET WAL_FORMAT failed: ")
        assert answers(db) == before
        assert {n: (tmp_path / n).read_bytes() for n in files} == files
        # The database goes on, and compacts once the blocker is gone.
        db.put("people/later", json.dumps({"_collection": "people", "name": "later"}))
        (blocker / "inner").rmdir()
        blocker.rmdir()
        after = answers(db)
        db.compact()
    # SET WAL_FORMAT changed the setting although its compaction failed.
    log = (tmp_path / "wal.log").read_bytes()
    assert len(log) == 8 and fresh_log_header(log, JSON)
    with tolvane.DB(path) as db:
        assert answers(db) == after


def test_in_memory_and_closed_databases():
    db = tolvane.DB()
    fill(db)
    before = answers(db)
    assert db.compact() is None
    assert db.execute("COMPACT") == 0
    assert db.execute("SET WAL_FORMAT = json") == 0
    assert answers(db) == before
    db.close()
    with pytest.raises(IOError) as e:
        db.compact()
    assert str(e.value) == "DB is closed"
