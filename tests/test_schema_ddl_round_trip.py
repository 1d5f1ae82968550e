"""CREATE TABLE texts round-trip: schema_ddl's text, run again, makes the same
table (the write-time columns it prints are taken as those columns, not
added a second time), and a column declared twice is refused. sqlite3 reads
the same texts: it finds the columns we list, and refuses what we refuse."""
import json
import sqlite3

import pytest

import tolvane

TABLES = [
    "CREATE TABLE t (a TEXT)",
    "CREATE TABLE t (name TEXT, age INTEGER, score REAL, at TIMESTAMPTZ, loc GEO, emb VECTOR, "
    "extra JSON, created_at TIMESTAMPTZ)",
    "CREATE TABLE t (_key TEXT PRIMARY KEY, a TEXT)",
    "CREATE TABLE t (_key TEXT, n INTEGER)",
    "CREATE TABLE t (a TEXT, _created_unix INTEGER)",
    "CREATE TABLE t (_updated_unix INTEGER, a TEXT, _created_unix INTEGER)",
    "CREATE TABLE t (a TEXT DEFAULT UUIDV4(), b TEXT)",
]

DUPLICATES = [
    ("CREATE TABLE t (a TEXT, a INTEGER)", "a"),
    ("CREATE TABLE t (a TEXT, b TEXT, a TEXT)", "a"),
    ("CREATE TABLE t (_key TEXT PRIMARY KEY, _key TEXT)", "_key"),
    ("CREATE TABLE t (_created_unix INTEGER, n REAL, _created_unix INTEGER)", "_created_unix"),
    ("CREATE TABLE t (x JSON, y GEO, z VECTOR, y GEO)", "y"),
]


def columns(db, table):
    return [json.loads(h.payload)["field"] for h in db.show("SHOW %s" % table)]


def sqlite_columns(ddl):
    con = sqlite3.connect(":memory:")
    con.execute(ddl)
    return [row[1] for row in con.execute("PRAGMA table_info(t)")]


@pytest.mark.parametrize("ddl", TABLES)
def test_schema_ddl_runs_back_into_the_same_table(make_db, ddl):
    db = make_db()
    db.execute(ddl)
    first = db.schema_ddl("t")
    cols = columns(db, "t")
    assert len(set(cols)) == len(cols)
    assert cols.count("_created_unix") == cols.count("_updated_unix") == 1
    # sqlite3 reads the printed text as the same list of columns.
    assert sqlite_columns(first) == cols
    for _ in range(3):
        db.execute("DROP TABLE t")
        assert db.execute(first) == 1
        assert db.schema_ddl("t") == first
        assert columns(db, "t") == cols
    # The declared write-time columns are the database's: every row gets
    # both, as integers.
    db.execute("INSERT INTO t (_key, %s) VALUES ($1, NULL)" % cols[1], ["r"])
    row = json.loads(db.query("SELECT * FROM t")[0].payload)
    assert isinstance(row["_created_unix"], int) and row["_updated_unix"] >= row["_created_unix"]
    if make_db.directory:
        for step in ["reopen", "compact"]:
            if step == "compact":
                db.execute("COMPACT")
            db = make_db()
            assert db.schema_ddl("t") == first
            assert columns(db, "t") == cols


@pytest.mark.parametrize("ddl,name", DUPLICATES)
def test_a_column_declared_twice_is_refused(make_db, ddl, name):
    with pytest.raises(sqlite3.OperationalError, match="duplicate column name"):
        sqlite_columns(ddl)
    db = make_db()
    with pytest.raises(OSError) as e:
        db.execute(ddl)
    assert str(e.value) == "invalid value: column '%s' is declared twice in 't'" % name
    assert db.schema_ddl("t") is None
    if make_db.directory:
        db = make_db()
        assert db.schema_ddl("t") is None


@pytest.mark.parametrize("column", [
    "_created_unix TEXT", "_updated_unix REAL", "_created_unix TIMESTAMPTZ",
    "_updated_unix INTEGER DEFAULT UUIDV4()"])
def test_write_time_columns_keep_their_type(column):
    db = tolvane.DB()
    name = column.split()[0]
    with pytest.raises(OSError) as e:
        db.execute("CREATE TABLE t (a TEXT, %s)" % column)
    assert str(e.value) == ("invalid value: column '%s' is set by the database: declare it "
                            "INTEGER without DEFAULT, or leave it out" % name)
    assert db.schema_ddl("t") is None
