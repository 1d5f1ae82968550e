"""Transactions of row and edge statements through DB.execute, refused
statements, and the Python rules of execute (parameter TypeErrors, the
closed database, StorageError), in memory and in a directory database,
where a reopen must show exactly what memory showed."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

import tolvane

NO_TXN = "transaction error: %s without an active transaction"
NESTED = "transaction error: BEGIN inside an active transaction (nested BEGIN not supported)"
NO_KEY = "INSERT requires a `_key` field"
STAMPS = ("_created_unix", "_updated_unix")
SLUGS = ["t/b0", "t/b1", "t/b2", "t/a", "t/b", "t/c", "t/d", "t/e", "t/v1", "t/v2",
         "s/s0", "s/x", "s/y", "s/z", "t/later"]


def text_error(col, ty, got):
    return "invalid value: field '%s': expected %s, got %s" % (col, ty, got)


def setup_base(db):
    """Three rows of t without a schema, one row of s (name TEXT), an edge."""
    for i in range(3):
        db.put("t/b%d" % i, json.dumps({"_collection": "t", "n": i}))
    assert db.execute("CREATE TABLE s (name TEXT)") == 1
    db.put("s/s0", json.dumps({"_collection": "s", "name": "first"}))
    db.link("t/b0", "t/b1", "knows")


def documents(db, stamps=False):
    """slug -> parsed document, for every slug the tests use that exists."""
    out = {}
    for slug in SLUGS:
        text = db.get(slug)
        if text is not None:
            d = json.loads(text)
            if not stamps:
                for k in STAMPS:
                    d.pop(k, None)
            out[slug] = d
    return out


def state(db, stamps=False):
    return documents(db, stamps), db.node_count(), db.edge_count()


def run_expect(db, sql, params, expected):
    """expected: a count, an exact error text, or ("suffix", text) for an
    error text that ends with text."""
    if isinstance(expected, int):
        assert db.execute(sql, params) == expected, sql
        return
    with pytest.raises(IOError) as e:
        db.execute(sql, params)
    if isinstance(expected, tuple):
        assert str(e.value).endswith(expected[1]), (sql, str(e.value))
    else:
        assert str(e.value) == expected, sql


def base_docs():
    return {"t/b0": {"_collection": "t", "_id": "t/b0", "_key": "b0", "n": 0},
            "t/b1": {"_collection": "t", "_id": "t/b1", "_key": "b1", "n": 1},
            "t/b2": {"_collection": "t", "_id": "t/b2", "_key": "b2", "n": 2},
            "s/s0": {"_collection": "s", "_id": "s/s0", "_key": "s0", "name": "first"}}


def row(slug, **members):
    table, key = slug.split("/")
    return dict({"_collection": table, "_id": slug, "_key": key}, **members)


INS = "INSERT INTO t (_key, n) VALUES ($1, $2)"
INS2 = "INSERT INTO t (_key, n) VALUES ($1, $2), ($3, $4)"

# (steps of (sql, params, expected result), expected documents as changes
# to the base: slug -> document or None, node_count, edge_count).
TXN_CASES = {
    "commit runs the rows in order, selecting at commit": (
        [("BEGIN", None, 0),
         (INS, ["a", 5], 0),
         (INS2, ["b", 6, "c", 7], 0),
         ("UPDATE t SET n = $1, tag = $2 WHERE n >= $3", [50, "big", 5], 0),
         ("DELETE FROM t WHERE _key = $1", ["c"], 0),
         ("INSERT ($1)-[:knows {w: $2}]->($3)", ["t/a", 1, "t/b0"], 0),
         ("DELETE ($1)-[:knows]->($2)", ["t/b0", "t/b1"], 0),
         ("UPDATE t SET emb = $1 WHERE _key = $2", [[0.5, 0.25], "b"], 0),
         ("COMMIT", None, 1 + 2 + 3 + 1 + 1 + 1 + 1)],
        {"t/a": row("t/a", n=50, tag="big"), "t/b": row("t/b", n=50, tag="big")}, 6, 1),
    "nested begin keeps the open transaction": (
        [("BEGIN", None, 0), (INS, ["a", 1], 0), ("BEGIN", None, NESTED),
         (INS, ["b", 2], 0), ("COMMIT", None, 2), ("COMMIT", None, NO_TXN % "COMMIT")],
        {"t/a": row("t/a", n=1), "t/b": row("t/b", n=2)}, 6, 1),
    "commit and rollback without a transaction": (
        [(INS, ["a", 1], 1), ("COMMIT", None, NO_TXN % "COMMIT"),
         ("ROLLBACK", None, NO_TXN % "ROLLBACK"), ("DELETE FROM t WHERE n = $1", [0], 1)],
        {"t/a": row("t/a", n=1), "t/b0": None}, 4, 0),
    "a parse error is not buffered": (
        [("BEGIN", None, 0), (INS, ["a", 1], 0),
         ("INSERT INTO t (_key, n)", None, "unexpected end of input, expected VALUES"),
         ("UPDATE t SET n = $1 WHERE _key = $2", [9, "a"], 0),
         ("UPDATE t SET n = $1", None, "parameter $1 out of range (only 0 parameter(s) provided)"),
         ("INSERT INTO t (a) VALUES (1, 2)", None, "field count (1) does not match value count (2)"),
         ("COMMIT", None, 2)],
        {"t/a": row("t/a", n=9)}, 5, 1),
    "a statement without a key ends the commit": (
        [("BEGIN", None, 0), (INS, ["a", 1], 0),
         ("UPDATE t SET n = $1 WHERE n < $2", [10, 2], 0),
         ("INSERT INTO t (n) VALUES ($1)", [3], 0),
         (INS, ["d", 4], 0), ("DELETE FROM t WHERE _key = $1", ["b2"], 0),
         ("COMMIT", None, NO_KEY), ("COMMIT", None, NO_TXN % "COMMIT"),
         ("ROLLBACK", None, NO_TXN % "ROLLBACK"), (INS, ["e", 5], 1)],
        {"t/a": row("t/a", n=10), "t/b0": row("t/b0", n=10), "t/b1": row("t/b1", n=10),
         "t/e": row("t/e", n=5)}, 6, 1),
    "a schema violation of a multi-row insert ends the commit": (
        [("BEGIN", None, 0), ("INSERT INTO s (_key, name) VALUES ($1, $2)", ["x", "ok"], 0),
         ("INSERT INTO s (_key, name) VALUES ($1, $2), ($3, $4), ($5, $6)",
          ["y", "a", "z", "b", "w", 3], 0),
         ("INSERT INTO s (_key, name) VALUES ($1, $2)", ["z", "late"], 0),
         ("COMMIT", None, text_error("name", "Text", "3"))],
        {"s/x": row("s/x", name="ok")}, 5, 1),
    "a schema violation of an update ends the commit": (
        [("BEGIN", None, 0), ("INSERT INTO s (_key, name) VALUES ($1, $2)", ["x", "ok"], 0),
         ("UPDATE s SET name = $1 WHERE name = $2", ["renamed", "first"], 0),
         ("UPDATE s SET name = $1", [4], 0),
         ("DELETE FROM s WHERE _key = $1", ["x"], 0),
         ("COMMIT", None, text_error("name", "Text", "4"))],
        {"s/x": row("s/x", name="ok"), "s/s0": row("s/s0", name="renamed")}, 5, 1),
    "a refused vector ends the commit": (
        [("BEGIN", None, 0),
         ("INSERT INTO t (_key, emb) VALUES ($1, $2)", ["v1", [0.5, 0.25]], 0),
         ("INSERT INTO t (_key, emb) VALUES ($1, $2)", ["v2", [1.0]], 0),
         (INS, ["d", 4], 0),
         ("COMMIT", None, ("suffix", "vector for field 'emb' has 1 values but the field's "
                                     "dimension is 2"))],
        {"t/v1": row("t/v1")}, 5, 1),
    "rollback discards rows and edges": (
        [("BEGIN", None, 0), (INS, ["a", 1], 0), ("UPDATE t SET n = $1", [7], 0),
         ("DELETE FROM t WHERE n = $1", [7], 0), ("INSERT ('t/a')-[:x]->('t/b')", None, 0),
         ("DELETE ('t/b0')-[:knows]->('t/b1')", None, 0), ("ROLLBACK", None, 0),
         ("ROLLBACK", None, NO_TXN % "ROLLBACK"), ("COMMIT", None, NO_TXN % "COMMIT")],
        {}, 4, 1),
    "set and compact run at once inside a transaction": (
        [("BEGIN", None, 0), (INS, ["a", 1], 0), ("SET WAL_MODE = logical", None, 0),
         ("SET WAL_SYNC = os", None, 0), ("COMPACT", None, "compact"),
         ("UPDATE t SET n = $1 WHERE n = $2", [11, 1], 0),
         ("INSERT INTO t (_key, n) VALUES ('c', 3), ('d', 4)", None, 0),
         ("COMMIT", None, 1 + 2 + 2)],
        {"t/a": row("t/a", n=11), "t/b1": row("t/b1", n=11), "t/c": row("t/c", n=3),
         "t/d": row("t/d", n=4)}, 7, 1),
    "empty commit": ([("BEGIN", None, 0), ("COMMIT", None, 0)], {}, 4, 1),
}


@pytest.mark.parametrize("case", list(TXN_CASES))
def test_transaction_sequences(make_db, case):
    steps, changes, nodes, edges = TXN_CASES[case]
    db = make_db()
    setup_base(db)
    for sql, params, expected in steps:
        if expected == "compact":
            expected = 0
        run_expect(db, sql, params, expected)
    want = base_docs()
    for slug, doc in changes.items():
        if doc is None:
            del want[slug]
        else:
            want[slug] = doc
    assert state(db) == (want, nodes, edges)
    if not make_db.directory:
        return
    # A reopen equals memory, time stamps and all, and later writes survive
    # the next one.
    before = state(db, stamps=True)
    db = make_db()
    assert state(db, stamps=True) == before
    run_expect(db, "COMMIT", None, NO_TXN % "COMMIT")
    assert db.execute(INS, ["later", 99]) == 1
    db = make_db()
    want["t/later"] = row("t/later", n=99)
    assert state(db) == (want, nodes + 1, edges)


def test_close_with_an_open_transaction_applies_nothing(make_db):
    if not make_db.directory:
        pytest.skip("a reopen needs a directory")
    db = make_db()
    setup_base(db)
    before = state(db, stamps=True)
    size = make_db.logged_bytes()
    db = make_db()
    assert db.execute("BEGIN") == 0
    for sql, params in [(INS, ["a", 1]), (INS2, ["b", 2, "c", 3]), ("UPDATE t SET n = 5", None),
                        ("DELETE FROM t WHERE n = $1", [1]),
                        ("INSERT ('t/a')-[:x]->('t/b')", None),
                        ("DELETE ('t/b0')-[:knows]->('t/b1')", None)]:
        assert db.execute(sql, params) == 0
    assert make_db.logged_bytes() == size
    db = make_db()
    assert state(db, stamps=True) == before
    run_expect(db, "COMMIT", None, NO_TXN % "COMMIT")



def test_direct_writes_inside_a_transaction_apply_at_once(make_db):
    """put, remove, link, link_meta and unlink are no part of an open
    transaction: they apply at once and a ROLLBACK keeps them; a directory
    database logs them at once, so a close with the transaction open keeps
    them and drops only the buffered statement."""
    db = make_db()
    setup_base(db)
    assert db.execute("BEGIN") == 0
    assert db.execute(INS, ["a", 1]) == 0
    db.put("t/c", json.dumps({"_collection": "t", "n": 3}))
    db.remove("t/b2")
    db.unlink("t/b0", "t/b1", "knows")
    db.link("t/b1", "t/c", "x")
    db.link_meta("t/c", "t/b0", "y", '{"w": 2}')
    want = base_docs()
    del want["t/b2"]
    want["t/c"] = row("t/c", n=3)

    def edges(db):
        return sorted((r["type"], r["count"]) for r in
                      (json.loads(h.payload) for h in db.show("SHOW EDGES")))

    assert state(db) == (want, 4, 2)
    assert edges(db) == [("x", 1), ("y", 1)]
    if make_db.directory:
        db = make_db()
        run_expect(db, "COMMIT", None, NO_TXN % "COMMIT")
    else:
        assert db.execute("ROLLBACK") == 0
    assert state(db) == (want, 4, 2)
    assert edges(db) == [("x", 1), ("y", 1)]
    assert db.query("SELECT r.w AS w FROM MATCH (a:t)-[r:y]->(b:t)")[0].payload == '{"w":2}'


LONG_TYPE = "e" * 70000
# Statements refused before anything is logged: (sql, params, expected).
REFUSED = [
    ("INSERT INTO t (n) VALUES ($1)", [1], NO_KEY),
    ("INSERT INTO t (n) VALUES (1), (2)", None, NO_KEY),
    ("INSERT INTO s (_key, name) VALUES ('x', $1)", [3], text_error("name", "Text", "3")),
    ("INSERT INTO s (_key, name) VALUES ('x', 'a'), ('y', 'b'), ('z', $1)", [True],
     text_error("name", "Text", "true")),
    ("UPDATE s SET name = $1", [3], text_error("name", "Text", "3")),
    ("UPDATE s SET name = $1, emb = $2", [3, [0.5, 0.25]], text_error("name", "Text", "3")),
    ("UPDATE s SET emb = $1, name = $2", [[0.5, 0.25], 2.5], text_error("name", "Text", "2.5")),
    ("INSERT INTO t (_key, emb) VALUES ('x', $1)", [[1.0]],
     ("suffix", "vector for field 'emb' has 1 values but the field's dimension is 2")),
    ("INSERT INTO t (_key, emb) VALUES ('x', $1), ('y', $2)", [[1.0, 2.0], [1.0, 2.0, 3.0]],
     ("suffix", "vector for field 'emb' has 3 values but the field's dimension is 2")),
    ("INSERT INTO t (_key, fresh) VALUES ('x', $1), ('y', $2)", [[1.0, 2.0], [1.0]],
     ("suffix", "vector for field 'fresh' has 1 values but the field's dimension is 2")),
    ("UPDATE t SET emb = $1, n = $2", [[1.0, 2.0, 3.0], 7],
     ("suffix", "vector for field 'emb' has 3 values but the field's dimension is 2")),
    ("INSERT ('t/b0')-[:ok]->('t/b1'), ('t/b0')-[:%s]->('t/b1')" % LONG_TYPE, None,
     ("suffix", "edge type name too long: 70000 bytes (limit 65535 bytes)")),
    ("INSERT ('t/b0')-[:ok {w: 1}]->('t/b1'), ('t/b0')-[:%s {w: 2}]->('t/b1')" % LONG_TYPE,
     None, ("suffix", "edge type name too long: 70000 bytes (limit 65535 bytes)")),
    ("INSERT INTO t (a) VALUES (1, 2)", None, "field count (1) does not match value count (2)"),
    ("DELETE FROM t WHERE n = $2", [1], "parameter $2 out of range (only 1 parameter(s) provided)"),
]


@pytest.mark.parametrize("sql,params,expected", REFUSED,
                         ids=[r[0][:60] for r in REFUSED])
def test_refused_statements_change_nothing(make_db, sql, params, expected):
    db = make_db()
    setup_base(db)
    assert db.execute("INSERT INTO t (_key, emb) VALUES ('v1', $1)", [[0.5, 0.25]]) == 1
    before = state(db, stamps=True)
    if make_db.directory:
        size = make_db.logged_bytes()
        db = make_db()
    run_expect(db, sql, params, expected)
    assert state(db, stamps=True) == before
    if make_db.directory:
        assert make_db.logged_bytes() == size
        db = make_db()
        assert state(db, stamps=True) == before
    # The database goes on: the refused statement left no flag or group open.
    assert db.execute(INS, ["later", 1]) == 1
    if make_db.directory:
        db = make_db()
    assert json.loads(db.get("t/later"))["n"] == 1


# Statements refused because one of their log entries, not the first, is
# larger than a log entry may be (64 MiB): two of HUGE exceed it. Row t/r2
# holds one HUGE member, so that setting another one passes on t/r1 and
# fails on t/r2; an edge end of two HUGE fails where the edge before it
# passes. Each statement changes nothing, live and after a reopen.
HUGE = 34 << 20
ENTRY_TOO_LARGE = [
    ("slow update", "UPDATE t SET more = $1, emb = $2", lambda: ["m" * HUGE, [0.5, 0.25]]),
    ("fast update", "UPDATE t SET more = $1", lambda: ["m" * HUGE]),
    ("insert rows", "INSERT INTO t (_key, n) VALUES ('n1', 1), ('n2', $1)",
     lambda: ["m" * (2 * HUGE)]),
    ("insert edges", "INSERT ('t/r1')-[:k]->('t/r2'), ($1)-[:k]->('t/r1')",
     lambda: ["s" * (2 * HUGE)]),
    ("delete edges", "DELETE ('t/r1')-[:k]->('t/r2'), ($1)-[:k]->('t/r1')",
     lambda: ["s" * (2 * HUGE)]),
]


def huge_state(db, slugs):
    return {s: db.get(s) for s in slugs}, db.node_count(), db.edge_count()


@pytest.mark.parametrize("name,sql,params", ENTRY_TOO_LARGE, ids=[c[0] for c in ENTRY_TOO_LARGE])
def test_statement_with_a_log_entry_too_large_changes_nothing(tmp_path, name, sql, params):
    slugs = ["t/r1", "t/r2", "t/n1", "t/n2"]
    with tolvane.DB(str(tmp_path)) as db:
        db.put("t/r1", json.dumps({"_collection": "t", "n": 1}))
        db.put("t/r2", json.dumps({"_collection": "t", "n": 2, "pad": "p" * HUGE}))
        db.link("t/r1", "t/r2", "k")
        db.link("t/r1", "t/r2", "k")
        before = huge_state(db, slugs)
        with pytest.raises(IOError) as e:
            db.execute(sql, params())
        assert str(e.value).startswith("log entry too large: "), str(e.value)[:200]
        assert huge_state(db, slugs) == before
    with tolvane.DB(str(tmp_path)) as db:
        assert huge_state(db, slugs) == before


def test_commit_of_inserts_with_an_entry_too_large_writes_the_rows_before_it(tmp_path):
    # The transaction's row INSERTs go as one batch, which the too large row
    # refuses before anything is written; they then go one by one, each under
    # its own slug, up to that row.
    single = "INSERT INTO t (_key, n, s) VALUES ($1, $2, $3)"
    names = ["a", "b" * 40, "m" * (2 * HUGE), "c"]
    with tolvane.DB(str(tmp_path)) as db:
        db.execute("BEGIN")
        for i, s in enumerate(names):
            db.execute(single, ["k%d" % i, i, s])
        with pytest.raises(IOError) as e:
            db.execute("COMMIT")
        assert str(e.value).startswith("log entry too large: "), str(e.value)[:200]
        stored = {k: db.get("t/" + k) for k in ["k0", "k1", "k2", "k3"]}
        assert db.node_count() == 2
    for i in (0, 1):
        doc = json.loads(stored["k%d" % i])
        assert (doc["_id"], doc["_key"], doc["n"], doc["s"]) == ("t/k%d" % i, "k%d" % i, i, names[i])
    assert stored["k2"] is None and stored["k3"] is None
    with tolvane.DB(str(tmp_path)) as db:
        assert {k: db.get("t/" + k) for k in stored} == stored


def test_delete_with_a_removal_too_large_for_a_json_log_changes_nothing(tmp_path):
    # A slug of control characters takes six bytes each in a JSON log entry:
    # stored under the binary log (the document names its own _id and _key,
    # so the slug is not in its text), its removal no longer fits once the
    # log is JSON.
    odd = "t/" + "\x01" * (12 << 20)
    with tolvane.DB(str(tmp_path)) as db:
        db.put("t/r1", json.dumps({"_collection": "t", "n": 1}))
        db.put(odd, json.dumps({"_collection": "t", "_id": "t/odd", "_key": "odd", "n": 2}))
        db.put("t/r3", json.dumps({"_collection": "t", "n": 3}))
        assert db.execute("SET WAL_FORMAT = json") == 0
        before = huge_state(db, ["t/r1", odd, "t/r3"])
        with pytest.raises(IOError) as e:
            db.execute("DELETE FROM t")
        assert str(e.value).startswith("log entry too large: "), str(e.value)[:200]
        assert huge_state(db, ["t/r1", odd, "t/r3"]) == before
    with tolvane.DB(str(tmp_path)) as db:
        assert huge_state(db, ["t/r1", odd, "t/r3"]) == before


PARAM_TYPE_ERROR = "parameter must be str, int, float, bool, None, or list[float]"


def test_execute_parameter_type_errors_write_nothing():
    db = tolvane.DB()
    for bad in [object(), {"a": 1}, ["a", "b"], [1, "x"], (1, "x"), b"bytes"]:
        with pytest.raises(TypeError) as e:
            db.execute("INSERT INTO t (_key, v) VALUES ('k', $1)", [bad])
        assert str(e.value) == PARAM_TYPE_ERROR, bad
    for bad in [5, "k", {"a": 1}]:
        with pytest.raises(TypeError) as e:
            db.execute("INSERT INTO t (_key) VALUES ($1)", bad)
        assert "params" in str(e.value)
    with pytest.raises(TypeError) as e:
        db.execute(7, ["k"])
    assert str(e.value).startswith("argument 'sql': ")
    assert db.node_count() == 0
    # Lists and tuples are both parameter lists; unused parameters are ignored.
    assert db.execute("INSERT INTO t (_key) VALUES ($1)", ("k", "unused")) == 1
    assert db.node_count() == 1
    db.close()
    # Arguments are converted before the closed database is noticed.
    with pytest.raises(TypeError):
        db.execute("INSERT INTO t (_key) VALUES ($1)", [object()])
    for sql in ["INSERT INTO t (_key) VALUES ('k2')", "UPDATE t SET a = 1", "DELETE FROM t",
                "INSERT ('a')-[:x]->('b')", "COMMIT"]:
        with pytest.raises(IOError) as e:
            db.execute(sql)
        assert str(e.value) == "DB is closed"


# The start of the children below: the database of the directory argv[1]
# (SIGXFSZ ignored, so that writing past a file-size limit fails with EFBIG)
# and `outcome`, which records what a call gave: ["ok", result],
# ["storage", text] for a StorageError or ["os", text] for an OSError.
CHILD_START = textwrap.dedent(
    """
    import json, os, resource, signal, sys, tolvane
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    db = tolvane.DB(sys.argv[1])
    out = []
    def outcome(call):
        try:
            out.append(["ok", call()])
        except tolvane.StorageError as e:
            out.append(["storage", str(e)])
        except OSError as e:
            out.append(["os", str(e)])
    def run(sql, params=None):
        outcome(lambda: db.execute(sql, params))
    """
)


def run_child(body, path):
    """What the child CHILD_START + body printed, parsed."""
    got = subprocess.run([sys.executable, "-c", CHILD_START + textwrap.dedent(body), str(path)],
                         capture_output=True, text=True, timeout=60)
    assert got.returncode == 0, got.stderr
    return json.loads(got.stdout)


# A child writes under a file-size limit, so that writing the log fails:
# each failure is a StorageError; the database stays usable after a failed
# single statement and after a failed COMMIT, whose third statement fails:
# nothing of the COMMIT stays, in memory or the log.
STORAGE_CHILD = """
    run("INSERT INTO t (_key, n) VALUES ('a', 1)")
    limit = 2 << 20
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    big = "x" * (3 << 20)
    run("INSERT INTO t (_key, big) VALUES ('big1', $1)", [big])
    run("INSERT INTO t (_key, n) VALUES ('b', 2)")
    run("INSERT INTO t (_key, big) VALUES ('m1', 'x'), ('big2', $1)", [big])
    run("UPDATE t SET big = $1 WHERE _key = 'a'", [big])
    run("BEGIN")
    run("INSERT INTO t (_key, n) VALUES ('c1', 3)")
    run("UPDATE t SET n = 30 WHERE _key = 'b'")
    run("INSERT INTO t (_key, big) VALUES ('big3', $1)", [big])
    run("INSERT INTO t (_key, n) VALUES ('c3', 4)")
    run("COMMIT")
    run("COMMIT")
    run("INSERT INTO t (_key, n) VALUES ('after', 5)")
    out.append(["docs", {k: db.get("t/" + k) for k in
                         ["a", "b", "c1", "c3", "big1", "big2", "big3", "m1", "after"]}])
    out.append(["count", db.node_count()])
    print(json.dumps(out))
    """


def test_storage_error_from_a_failing_log_write(tmp_path):
    out = run_child(STORAGE_CHILD, tmp_path)
    kinds = [o[0] for o in out[:-2]]
    assert kinds == ["ok", "storage", "ok", "storage", "storage", "ok", "ok", "ok", "ok", "ok",
                     "storage", "os", "ok"], out
    for o in out[:-2]:
        if o[0] == "storage":
            assert o[1].startswith("tolvane: "), o
    assert out[-3] == ["ok", 1]
    assert out[-4] == ["os", NO_TXN % "COMMIT"]
    mem = out[-2][1]
    # The failed statements changed nothing, the failed COMMIT included: its
    # first two statements (c1, b's update) are gone with the rest.
    assert {k for k, v in mem.items() if v is not None} == {"a", "b", "after"}
    assert json.loads(mem["a"])["n"] == 1 and "big" not in json.loads(mem["a"])
    assert json.loads(mem["b"])["n"] == 2
    assert out[-1] == ["count", 3]
    # Memory was what a reopen shows, byte for byte.
    with tolvane.DB(str(tmp_path)) as db:
        assert {k: db.get("t/" + k) for k in mem} == mem
        assert db.node_count() == 3
        db.execute("INSERT INTO t (_key, n) VALUES ('later', 6)")
    with tolvane.DB(str(tmp_path)) as db:
        assert db.node_count() == 4 and json.loads(db.get("t/later"))["n"] == 6


# The same failure, but the file-size limit is below the size of
# "payloads.bin", which a database without a compacted image refills from
# the log when it opens: memory cannot be read back after the COMMIT fails,
# so every later call is refused until the database is closed and opened
# again, which shows nothing of the COMMIT.
UNRESTORABLE_CHILD = """
    pad = "p" * 100000
    db.execute("INSERT INTO t (_key, pad) VALUES " +
               ", ".join("('r%d', $1)" % i for i in range(12)), [pad])
    db.execute("BEGIN")
    db.execute("INSERT INTO t (_key, n) VALUES ('c1', 1)")
    db.execute("UPDATE t SET n = 2 WHERE _key = 'r0'")
    db.execute("INSERT INTO t (_key, big) VALUES ('big', $1)", ["x" * (3 << 20)])
    limit = os.path.getsize(os.path.join(sys.argv[1], "payloads.bin")) // 2
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.RLIM_INFINITY))
    for call in [lambda: db.execute("COMMIT"), lambda: db.get("t/r0"), lambda: db.node_count(),
                 lambda: len(db.query("SELECT _key FROM t")), lambda: db.put("t/x", "{}"),
                 lambda: db.execute("INSERT INTO t (_key) VALUES ('y')")]:
        outcome(call)
    db.close()
    resource.setrlimit(resource.RLIMIT_FSIZE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    with tolvane.DB(sys.argv[1]) as again:
        out.append([again.node_count(), again.get("t/c1"), json.loads(again.get("t/r0")).get("n")])
    print(json.dumps(out))
    """


def test_commit_that_cannot_be_undone_refuses_every_call(tmp_path):
    out = run_child(UNRESTORABLE_CHILD, tmp_path)
    assert out[0][0] == "storage" and out[0][1].startswith("tolvane: "), out
    refusal = out[1]
    assert refusal[0] == "os", out
    assert refusal[1].startswith("tolvane: ")
    assert refusal[1].endswith("; close the database and open it again")
    assert out[2:6] == [refusal] * 4, out
    assert out[6] == [12, None, None]


# COMMITs of many single-row INSERTs (enough that the COMMIT holds its
# writes and runs consecutive rows of one table as one bulk write), each
# against the same statements run one by one outside a transaction: the same
# count or the same error, the same rows kept and the same stored texts (time
# stamps aside), live and after a reopen.
INS_S = "INSERT INTO s (_key, name) VALUES ($1, $2)"


INS_U = "INSERT INTO u (_key, n) VALUES ($1, $2)"
VALUE_KINDS = [0, -1, -2**63, 2**63, 2**64 - 1, 2**70, -0.0, 1.5, 1e300, float("nan"),
               float("-inf"), None, True, False, "", "x", "\u00e9\u6f22", "a\x00b",
               "L" * 254, "L" * 255, "L" * 300, " [1, 2] ", "{\"a\": 1}", [0.5, 0.25]]


def rows_into(sql, keys, value=lambda i: i):
    return [(sql, [k, value(i)]) for i, k in enumerate(keys)]


def keys(prefix, n):
    return ["%s%d" % (prefix, i) for i in range(n)]


BULK_TXN_CASES = {
    "rows of one table": rows_into(INS, keys("r", 150)),
    "a key repeated, and keys the table holds": (
        rows_into(INS, keys("r", 40)) + rows_into(INS, ["r3", "b1", "r3", "odd2", "b0"],
                                                  lambda i: 100 + i)
        + rows_into(INS, keys("q", 40))),
    "tables, updates, vectors and edges between the runs": (
        rows_into(INS, keys("r", 30)) + rows_into(INS_S, keys("s", 30), lambda i: "n%d" % i)
        + [("UPDATE t SET n = $1 WHERE n < $2", [-1, 3]),
           ("INSERT INTO t (_key, emb) VALUES ($1, $2)", ["v1", [0.5, 0.25]])]
        + rows_into(INS, keys("u", 20))
        + [("INSERT ($1)-[:knows]->($2)", ["t/u1", "s/s2"]),
           ("INSERT INTO t (_key, n) VALUES ($1, $2), ($3, $4)", ["m1", 1, "u2", 2]),
           ("DELETE FROM t WHERE _key = $1", ["u3"])]
        + rows_into(INS_S, keys("w", 20), lambda i: "[%d]" % i)
        + rows_into(INS, ["json%d" % i for i in range(10)], lambda i: " {\"a\": %d} " % i)),
    "a typed column refused in the middle": (
        rows_into(INS_S, keys("s", 50), lambda i: "n%d" % i) + [(INS_S, ["bad", 3])]
        + rows_into(INS_S, keys("z", 50), lambda i: "n%d" % i)),
    "a row without a key in the middle": (
        rows_into(INS, keys("r", 50)) + [("INSERT INTO t (n) VALUES ($1)", [1])]
        + rows_into(INS, keys("z", 50))),
    "a key whose slug holds another row": (
        rows_into(INS, keys("r", 50)) + rows_into(INS, ["k7", "odd"], lambda i: 70 + i)
        + rows_into(INS, keys("z", 50))),
    "a vector of the wrong size in the middle": (
        rows_into(INS, keys("r", 50))
        + [("INSERT INTO t (_key, emb) VALUES ($1, $2)", ["v1", [0.5, 0.25]]),
           ("INSERT INTO t (_key, emb) VALUES ($1, $2)", ["v2", [1.0]])]
        + rows_into(INS, keys("z", 50))),
    # Keys held under other slugs by statements of the same COMMIT, in a
    # table that held none before it, and a held key removed inside it: the
    # runs after the change find the key where it now stands (or refuse the
    # slug that holds another row), the runs before it land on their own.
    "a key moved to another slug by an earlier statement": (
        rows_into(INS_S, keys("s", 40), lambda i: "n%d" % i)
        + [("UPDATE s SET _key = $1 WHERE name = $2", ["moved", "n3"])]
        + rows_into(INS_S, ["s1", "moved", "w0", "moved"], lambda i: "m%d" % i)
        + rows_into(INS_S, keys("w", 30), lambda i: "w%d" % i)),
    "a slug left holding another key by an earlier statement": (
        rows_into(INS_S, keys("s", 40), lambda i: "n%d" % i)
        + [("UPDATE s SET _key = $1 WHERE name = $2", ["moved", "n3"])]
        + rows_into(INS_S, keys("w", 30), lambda i: "w%d" % i)
        + rows_into(INS_S, ["s3"], lambda i: "x")
        + rows_into(INS_S, keys("z", 10), lambda i: "z%d" % i)),
    "the held key removed by an earlier statement": (
        rows_into(INS, keys("r", 30)) + rows_into(INS, ["k7", "r1"], lambda i: 70 + i)
        + [("DELETE FROM t WHERE _key = $1", ["k7"])]
        + rows_into(INS, ["r2", "k7", "odd", "r3"], lambda i: 80 + i)
        + rows_into(INS, keys("z", 40))),
    # Runs longer than the transaction holds statements together, an UPDATE
    # between them and a refusal far into the second run.
    "long runs, a refusal hundreds of rows in": (
        rows_into(INS, keys("r", 250)) + [("UPDATE t SET n = $1 WHERE n < $2", [-1, 3])]
        + rows_into(INS_S, keys("s", 300), lambda i: "n%d" % i) + [(INS_S, ["bad", 3])]
        + rows_into(INS, keys("z", 20))),
    # Values of every kind the parameters take, over more rows than the
    # transaction keeps together, the kinds held planned between the ones
    # that are not (a string that spells JSON, a vector).
    "values of every kind over many rows": rows_into(
        INS, keys("v", 600), lambda i: VALUE_KINDS[i % len(VALUE_KINDS)]),
    # Two statements into two tables taking turns row by row, over more
    # rows than the transaction keeps together, up to a row that the typed
    # column of one refuses: each row meets its own table's checks.
    "two statements taking turns": [
        step for pair in zip(
            rows_into(INS, keys("r", 150)),
            rows_into(INS_S, keys("s", 150), lambda i: 3 if i == 120 else "n%d" % i))
        for step in pair],
    # Tables made, dropped and made again with other types between rows of
    # the same statements: each row meets the schema its place in the
    # transaction gives it, up to a refusal after the last change.
    "schema changes between rows of the same statements": (
        [("CREATE TABLE u (n INTEGER)", [])] + rows_into(INS_U, keys("a", 70))
        + [("ALTER TABLE u ADD COLUMN m TEXT", [])] + rows_into(INS_U, keys("b", 30))
        + [("DROP TABLE u", [])] + rows_into(INS_U, keys("c", 40), lambda i: "s%d" % i)
        + [("CREATE TABLE u (n TEXT)", [])] + rows_into(INS_U, keys("d", 30), lambda i: "s%d" % i)
        + rows_into(INS_U, ["bad"], lambda i: 5) + rows_into(INS_U, keys("e", 20))),
    # Forty other INSERT texts push the repeated statement out of the
    # statement cache while its rows wait for the COMMIT.
    "the repeated statement dropped from the cache while its rows wait": (
        rows_into(INS, keys("r", 80))
        + [("INSERT INTO t (_key, c%d) VALUES ($1, $2)" % j, ["e%d" % j, j]) for j in range(40)]
        + rows_into(INS, keys("q", 10))),
}


def bulk_base(db):
    setup_base(db)
    # A row of t stored under a slug that is not its key's: the key "k7" is
    # at "t/odd", whose own key "odd" another row cannot take.
    db.put("t/odd", json.dumps({"_collection": "t", "_key": "k7", "n": -7}))


def stored_texts(db, steps):
    """slug -> the stored members in stored order, time stamps aside."""
    slugs = {"t/odd", "t/b0", "t/b1", "t/b2", "s/s0", "t/odd2"}
    for sql, params in steps:
        for p in params:
            if isinstance(p, str):
                slugs.update(("t/" + p, "s/" + p, "u/" + p))
    out = {}
    for slug in slugs:
        text = db.get(slug)
        if text is not None:
            d = json.loads(text)
            out[slug] = [(k, v) for k, v in d.items() if k not in STAMPS]
    return out, db.node_count(), db.edge_count()


def outcome(call):
    try:
        return ("count", call())
    except OSError as e:
        return ("error", str(e))


@pytest.mark.parametrize("case", list(BULK_TXN_CASES))
def test_commit_of_single_row_inserts_runs_as_the_statements_one_by_one(make_db, tmp_path, case):
    steps = BULK_TXN_CASES[case]
    assert len(steps) >= 64
    oracle = tolvane.DB(str(tmp_path / "oracle")) if make_db.directory else tolvane.DB()
    bulk_base(oracle)

    def one_by_one():
        total = 0
        for sql, params in steps:
            total += oracle.execute(sql, params)
        return total

    want = outcome(one_by_one)
    db = make_db()
    bulk_base(db)
    assert db.execute("BEGIN") == 0
    for sql, params in steps:
        assert db.execute(sql, params) == 0
    assert outcome(lambda: db.execute("COMMIT")) == want
    expected = stored_texts(oracle, steps)
    assert stored_texts(db, steps) == expected
    oracle.close()
    if make_db.directory:
        db = make_db()
        assert stored_texts(db, steps) == expected


# A repeated single-row INSERT inside transactions: rolled back it leaves
# nothing, committed it stores what the same rows spelled as literals (a
# text never seen twice, so parsed afresh each time) store, live and after
# a reopen: plain values, a typed column, strings that spell JSON, NULL and
# booleans, a key the table holds at another slug.
REUSED = [
    ("INSERT INTO t (_key, n) VALUES ($1, $2)", "INSERT INTO t (_key, n) VALUES ({0}, {1})",
     [[k, v] for k, v in [("r%d" % i, i) for i in range(70)]
      + [("x1", "plain"), ("x2", " [1, 2] "), ("x3", None), ("x4", True), ("x5", -2.5),
         ("k7", 77), ("b1", "again")]]),
    ("INSERT INTO s (_key, name) VALUES ($1, $2)", "INSERT INTO s (_key, name) VALUES ({0}, {1})",
     [["s%d" % i, "n%d" % i] for i in range(70)] + [["sj", "{\"a\": 1}"], ["sb", 3]]),
    # A parameter in two places, and a literal.
    ("INSERT INTO t (_key, n, m, c) VALUES ($1, $2, $2, 'lit')",
     "INSERT INTO t (_key, n, m, c) VALUES ({0}, {1}, {1}, 'lit')",
     [["p%d" % i, "v%d" % i] for i in range(70)]),
]


def sql_literal(v):
    if v is None:
        return "NULL"
    if isinstance(v, bool):
        return "TRUE" if v else "FALSE"
    if isinstance(v, str):
        return "'" + v.replace("'", "''") + "'"
    return repr(v)


def reused_outcomes(db, statements):
    out = []
    for sql, params in statements:
        out.append(outcome(lambda: db.execute(sql, params)))
    return out


def test_a_repeated_insert_across_rollback_and_commit_stores_what_literals_store(make_db, tmp_path):
    spelled = tolvane.DB(str(tmp_path / "spelled")) if make_db.directory else tolvane.DB()
    bulk_base(spelled)
    db = make_db()
    bulk_base(db)
    for table_sql, literal_sql, rows in REUSED:
        steps = [(table_sql, row) for row in rows]
        before = stored_texts(db, steps)
        # Rolled back twice (the second time the statement is kept and its
        # rows held planned): nothing changes.
        for _ in range(2):
            assert db.execute("BEGIN") == 0
            assert reused_outcomes(db, steps) == [("count", 0)] * len(steps)
            assert db.execute("ROLLBACK") == 0
            assert stored_texts(db, steps) == before
        literal = [(literal_sql.format(*map(sql_literal, row)), []) for row in rows]
        want = outcome(lambda: sum(spelled.execute(sql, params) for sql, params in literal))
        assert db.execute("BEGIN") == 0
        reused_outcomes(db, steps)
        assert outcome(lambda: db.execute("COMMIT")) == want
        assert stored_texts(db, steps) == stored_texts(spelled, steps)
    expected = stored_texts(spelled, [(sql, row) for sql, _, rows in REUSED for row in rows])
    spelled.close()
    if make_db.directory:
        db = make_db()
    assert stored_texts(db, [(sql, row) for sql, _, rows in REUSED for row in rows]) == expected
