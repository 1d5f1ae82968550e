"""DB.execute: table DDL with its counts, transactions (BEGIN, COMMIT,
ROLLBACK), the SET statements, COMPACT, and the statements this version
refuses, in memory and in a directory database, where a reopen shows
exactly the acknowledged statements."""
import json
import os

import pytest

import tolvane


def put_rows(db, collection, n, **extra):
    for i in range(n):
        d = {"_collection": collection, "name": "n%d" % i}
        d.update(extra)
        db.put("%s/%d" % (collection, i), json.dumps(d))


def table_exists(db, table):
    """Whether the table has a schema: ALTER TABLE finds it (dropping a
    column that no test declares changes nothing)."""
    try:
        db.execute("ALTER TABLE %s DROP COLUMN IF EXISTS never_declared" % table)
        return True
    except IOError as e:
        assert str(e) == "invalid value: table '%s' does not exist" % table
        return False


# (statement, expected count or exact error text), run in order over a
# collection "people" of three rows without a schema.
DDL_SEQUENCE = [
    ("ALTER TABLE people ADD COLUMN city TEXT", "invalid value: table 'people' does not exist"),
    ("CREATE TABLE people (name TEXT, age INTEGER)", 1),
    ("CREATE TABLE people (name TEXT)", 1),  # replaces the schema
    ("ALTER TABLE people ADD COLUMN age INTEGER", 0),  # age went with the old schema
    ("ALTER TABLE people ADD COLUMN city TEXT", 0),
    ("ALTER TABLE people ADD COLUMN city TEXT",
     "invalid value: column 'city' already exists in 'people'"),
    ("ALTER TABLE people ALTER COLUMN city TYPE INTEGER", 0),
    ("ALTER TABLE people DROP COLUMN ghost",
     "invalid value: column 'ghost' does not exist in 'people'"),
    ("ALTER TABLE people DROP COLUMN IF EXISTS ghost", 0),
    ("ALTER TABLE people RENAME COLUMN name TO full_name", 3),
    ("ALTER TABLE people RENAME COLUMN ghost TO x",
     "invalid value: column 'ghost' does not exist in 'people'"),
    ("ALTER TABLE people RENAME TO folk", 3),
    ("DROP TABLE people", "invalid value: table 'people' does not exist"),
    ("DROP TABLE IF EXISTS people", 0),
    ("CREATE TABLE empty (a TEXT)", 1),
    ("DROP TABLE empty", 0),
    ("DROP TABLE loose", 2),  # members without a schema are a table too
    ("DROP TABLE folk", 3),
    ("DROP TABLE folk", "invalid value: table 'folk' does not exist"),
]


def run_expect(db, sql, expected, params=None):
    if isinstance(expected, int):
        assert db.execute(sql, params) == expected, sql
    else:
        with pytest.raises(IOError) as e:
            db.execute(sql, params)
        assert str(e.value) == expected, sql


def test_ddl_counts_and_errors(make_db):
    db = make_db()
    put_rows(db, "people", 3)
    put_rows(db, "loose", 2)
    for i, (sql, expected) in enumerate(DDL_SEQUENCE):
        run_expect(db, sql, expected)
        if sql == "ALTER TABLE people RENAME COLUMN name TO full_name":
            doc = json.loads(db.get("people/1"))
            assert doc["full_name"] == "n1" and "name" not in doc
        if sql == "ALTER TABLE people RENAME TO folk":
            assert json.loads(db.get("people/1"))["_collection"] == "folk"
    assert db.node_count() == 0
    if make_db.directory:
        db = make_db()
        assert db.node_count() == 0
        assert not any(table_exists(db, t) for t in ["people", "folk", "loose", "empty"])


def test_reopen_shows_exactly_the_acknowledged_ddl(make_db):
    if not make_db.directory:
        pytest.skip("a reopen needs a directory")
    db = make_db()
    put_rows(db, "b", 2)
    put_rows(db, "gone", 4)
    assert db.execute("CREATE TABLE a (x TEXT)") == 1
    assert db.execute("ALTER TABLE a ADD COLUMN y INTEGER") == 0
    assert db.execute("CREATE TABLE b (name TEXT)") == 1
    assert db.execute("ALTER TABLE b RENAME COLUMN name TO label") == 2
    assert db.execute("ALTER TABLE b RENAME TO b2") == 2
    assert db.execute("DROP TABLE gone") == 4
    size = make_db.logged_bytes()
    db = make_db()
    refused = [
        "ALTER TABLE a ADD COLUMN y TEXT",
        "ALTER TABLE ghost ADD COLUMN y TEXT",
        "DROP TABLE ghost",
        "DROP INDEX ON a USING btree (x)",
        "INSERT INTO a (_key, y) VALUES ('k', 'v')",
    ]
    for sql in refused:
        with pytest.raises(IOError):
            db.execute(sql)
    assert make_db.logged_bytes() == size

    db = make_db()
    assert db.node_count() == 2
    assert json.loads(db.get("b/0"))["label"] == "n0"
    assert json.loads(db.get("b/1"))["_collection"] == "b2"
    assert db.get("gone/0") is None
    run_expect(db, "ALTER TABLE a ADD COLUMN y TEXT",
               "invalid value: column 'y' already exists in 'a'")
    assert table_exists(db, "b2") and not table_exists(db, "b")
    assert not table_exists(db, "gone")


EMPTY_NAME = "invalid value: table name must not be empty"

REFUSED = [
    ("DROP INDEX ON t USING btree (a)", None,
     "invalid value: index on 'a' does not exist for table 't'"),
    ("DROP INDEX ON t USING gin (a)", None,
     "invalid value: index on 'a' does not exist for table 't'"),
] + [
    # The empty table name, wherever a statement reads a table name.
    (sql % quoted, None, EMPTY_NAME)
    for quoted in ['""', "''"]
    for sql in ["CREATE TABLE %s (a TEXT)", "INSERT INTO %s (_key, a) VALUES ('k', 1)",
                "UPDATE %s SET a = 1", "DELETE FROM %s", "DELETE FROM %s WHERE a = 1",
                "ALTER TABLE %s ADD COLUMN b TEXT", "ALTER TABLE t RENAME TO %s",
                "DROP TABLE %s", "DROP TABLE IF EXISTS %s",
                "CREATE INDEX ON %s USING btree (a)", "CREATE INDEX i ON %s USING hash (a)",
                "DROP INDEX ON %s USING btree (a)", "REINDEX ON %s USING btree (a)"]
]


@pytest.mark.parametrize("sql,params,text", REFUSED, ids=[r[0] for r in REFUSED])
def test_refused_statements_log_nothing(make_db, sql, params, text):
    db = make_db()
    db.execute("CREATE TABLE t (a INTEGER)")
    put_rows(db, "t", 2)
    if make_db.directory:
        size = make_db.logged_bytes()
        db = make_db()
    run_expect(db, sql, text, params)
    assert db.node_count() == 2 and db.edge_count() == 0
    if make_db.directory:
        assert make_db.logged_bytes() == size
        db = make_db()
        assert db.node_count() == 2 and table_exists(db, "t")


def test_set_statements(make_db):
    db = make_db()
    for sql in ["SET WAL_MODE = logical", "SET WAL_MODE = physical", "SET WAL_SYNC = full",
                "SET WAL_SYNC = barrier", "SET WAL_SYNC = os"]:
        assert db.execute(sql) == 0
    with pytest.raises(IOError, match="expected full, barrier, or os"):
        db.execute("SET WAL_SYNC = sometimes")


def test_empty_table_name_is_refused_by_reads():
    db = tolvane.DB()
    db.execute("CREATE TABLE t (a TEXT)")
    for q in ['""', "''"]:
        for sql in ["SELECT * FROM %s", "SELECT COUNT(*) AS n FROM %s WHERE a = 'x'",
                    "SELECT x.a FROM t AS x, %s AS y", "SELECT x.a FROM %s, t AS x",
                    "SELECT a.x FROM MATCH (a:%s)", "SELECT b.x FROM MATCH (a:t)-[:k]->(b:%s)",
                    "SELECT p FROM MATCH SHORTEST (a:%s)-[p]->(b) "
                    "WHERE a._key = 'x' AND b._key = 'y'",
                    "SELECT x.a FROM MATCH (a:t) WITH a.a AS c MATCH (x:%s WHERE a = c)"]:
            with pytest.raises(IOError) as e:
                db.query(sql % q)
            assert str(e.value) == EMPTY_NAME, sql
        for sql in ["SHOW %s", "SHOW TABLE %s", "SHOW CREATE TABLE %s", "SHOW EDGES FROM %s"]:
            with pytest.raises(IOError) as e:
                db.show(sql % q)
            assert str(e.value) == EMPTY_NAME, sql
    with pytest.raises(IOError) as e:
        db.show("SHOW $1", [""])
    assert str(e.value) == EMPTY_NAME


@pytest.mark.parametrize("sql", ["COMPACT", "SET WAL_FORMAT = json", "SET WAL_FORMAT = binary"])
def test_compaction_statements(make_db, sql):
    db = make_db()
    db.execute("CREATE TABLE t (a TEXT)")
    put_rows(db, "t", 2)
    if not make_db.directory:
        assert db.execute(sql) == 0
        assert db.node_count() == 2
        return
    assert db.execute(sql) == 0
    # The log starts afresh, holding only the header of its format (its
    # second word the generation the compaction's image records, never 1).
    make_db.logged_bytes()
    magic = b"TVWJ" if sql.endswith("json") else b"TVWB"
    log = make_db.wal.read_bytes()
    assert len(log) == 8 and log[:4] == magic and log[4:] != b"\x01\x00\x00\x00"
    db = make_db()
    assert db.node_count() == 2 and table_exists(db, "t")
    db.execute("CREATE TABLE u (b TEXT)")
    db = make_db()
    assert db.node_count() == 2 and table_exists(db, "t") and table_exists(db, "u")


# Transaction sequences: (statements with expected results, tables that
# exist afterwards, tables that do not). A result is a count or an exact
# error text; "parse error" is any error raised by the parser.
NO_TXN = "transaction error: %s without an active transaction"
NESTED = "transaction error: BEGIN inside an active transaction (nested BEGIN not supported)"
TXN_CASES = {
    "commit sums the counts": (
        [("BEGIN", 0), ("CREATE TABLE a (x TEXT)", 0), ("CREATE TABLE b (x TEXT)", 0),
         ("DROP TABLE loose", 0), ("COMMIT", 4)],
        ["a", "b"], ["loose"]),
    "nested begin keeps the open transaction": (
        [("BEGIN", 0), ("CREATE TABLE a (x TEXT)", 0), ("BEGIN", NESTED),
         ("CREATE TABLE b (x TEXT)", 0), ("COMMIT", 2), ("COMMIT", NO_TXN % "COMMIT")],
        ["a", "b"], []),
    "commit and rollback without a transaction": (
        [("COMMIT", NO_TXN % "COMMIT"), ("ROLLBACK", NO_TXN % "ROLLBACK")],
        [], ["a"]),
    "a parse error is not buffered": (
        [("BEGIN", 0), ("CREATE TABLE a (x TEXT)", 0), ("CREATE TABLE", "parse error"),
         ("COMMIT", 1)],
        ["a"], []),
    "empty commit": ([("BEGIN", 0), ("COMMIT", 0)], [], ["a"]),
    "rollback discards": (
        [("BEGIN", 0), ("CREATE TABLE a (x TEXT)", 0), ("DROP TABLE loose", 0),
         ("ROLLBACK", 0), ("ROLLBACK", NO_TXN % "ROLLBACK")],
        [], ["a"]),
    "a failing statement ends the commit": (
        [("BEGIN", 0), ("CREATE TABLE a (x TEXT)", 0), ("DROP TABLE loose", 0),
         ("INSERT INTO a (_key, x) VALUES ('k', 5)", 0), ("CREATE TABLE b (x TEXT)", 0),
         ("COMMIT", "invalid value: field 'x': expected Text, got 5"),
         ("COMMIT", NO_TXN % "COMMIT"), ("CREATE TABLE c (x TEXT)", 1)],
        ["a", "c"], ["b", "loose"]),
    "a statement refused by the table ends the commit": (
        [("BEGIN", 0), ("CREATE TABLE a (x TEXT)", 0), ("DROP TABLE ghost", 0),
         ("CREATE TABLE b (x TEXT)", 0),
         ("COMMIT", "invalid value: table 'ghost' does not exist"),
         ("CREATE TABLE c (x TEXT)", 1)],
        ["a", "c"], ["b"]),
    "set and compact run at once inside a transaction": (
        [("BEGIN", 0), ("CREATE TABLE a (x TEXT)", 0), ("SET WAL_MODE = logical", 0),
         ("SET WAL_SYNC = os", 0), ("COMPACT", "compact"), ("CREATE TABLE b (x TEXT)", 0),
         ("COMMIT", 2)],
        ["a", "b"], []),
}


@pytest.mark.parametrize("case", list(TXN_CASES))
def test_transaction_sequences(make_db, case):
    steps, present, absent = TXN_CASES[case]
    db = make_db()
    put_rows(db, "loose", 2)
    for sql, expected in steps:
        if expected == "compact":
            expected = 0
        if expected == "parse error":
            with pytest.raises(IOError):
                db.execute(sql)
            continue
        run_expect(db, sql, expected)
    def check(d):  # "loose" has rows and no schema: node_count tells
        assert [t for t in present if not table_exists(d, t)] == []
        assert [t for t in absent if table_exists(d, t)] == []
        assert d.node_count() == (0 if "loose" in absent else 2)

    check(db)
    if make_db.directory:
        check(make_db())


def test_buffered_statements_wait_for_commit(make_db):
    db = make_db()
    put_rows(db, "loose", 3)
    db.execute("BEGIN")
    assert db.execute("DROP TABLE loose") == 0
    assert db.execute("DROP TABLE never_was") == 0  # nothing is checked while buffering
    assert db.node_count() == 3
    assert db.execute("ROLLBACK") == 0
    assert db.node_count() == 3
    db.execute("BEGIN")
    db.execute("DROP TABLE loose")
    assert db.execute("COMMIT") == 3
    assert db.node_count() == 0


def test_close_with_an_open_transaction_logs_nothing(make_db):
    if not make_db.directory:
        pytest.skip("a reopen needs a directory")
    db = make_db()
    db.execute("CREATE TABLE a (x TEXT)")
    size = make_db.logged_bytes()
    db = make_db()
    db.execute("BEGIN")
    db.execute("DROP TABLE a")
    db.execute("CREATE TABLE b (x TEXT)")
    assert make_db.logged_bytes() == size
    db = make_db()
    assert table_exists(db, "a") and not table_exists(db, "b")
    run_expect(db, "COMMIT", NO_TXN % "COMMIT")


def test_execute_arguments():
    db = tolvane.DB()
    for bad in ["x", 5, [object()], [["a"]]]:
        with pytest.raises(TypeError):
            db.execute("DROP TABLE IF EXISTS t", bad)
    with pytest.raises(TypeError, match="argument 'sql'"):
        db.execute(b"BEGIN")
    with pytest.raises(TypeError):
        db.execute(None)
    assert db.execute("DROP TABLE IF EXISTS t", []) == 0
    assert db.execute("DROP TABLE IF EXISTS t", ["unused"]) == 0
    db.close()
    with pytest.raises(IOError) as e:
        db.execute("BEGIN")
    assert str(e.value) == "DB is closed"
