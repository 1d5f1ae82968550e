"""A statement text run again (its tokens kept from the last run) answers
exactly as the same statement written afresh, after every kind of schema and
index change, and with new parameters each time."""
import json
import struct

import pytest

import tolvane

READS = [
    ("SELECT * FROM t WHERE _key = $1", ["k3"]),
    ("SELECT n, name FROM t WHERE n > $1 ORDER BY n LIMIT 5", [4]),
    ("SELECT COUNT(*) AS c FROM t WHERE name = $1", ["row 2"]),
    ("SELECT _key FROM t WHERE _key IN ($1, $2) ORDER BY _key", ["k1", "k7"]),
    ("SELECT b._key FROM MATCH (a:t)-[:next]->(b:t) WHERE a._key = $1", ["k2"]),
    ("SELECT name FROM u WHERE n = $1", [5]),
    ("SELECT p FROM MATCH SHORTEST (a:t)-[p*]->(b:t) WHERE a._key = $1 AND b._key = $2",
     ["k2", "k6"]),
    ("SELECT b.name, p.length AS n FROM MATCH SHORTEST (a)-[p:next]->(b) "
     "WHERE a._key = $1 AND b._key = $2", ["t/k1", "t/k4"]),
]

DDL = [
    "CREATE INDEX ON t USING btree (n)",
    "CREATE INDEX ON t USING hash (name)",
    "DROP INDEX ON t USING btree (n)",
    "ALTER TABLE t ADD COLUMN extra TEXT",
    "ALTER TABLE t RENAME COLUMN name TO label",
    "ALTER TABLE t RENAME TO u",
    "CREATE TABLE t (n INTEGER, name TEXT)",
    "INSERT INTO t (_key, n, name) VALUES ('k3', 30, 'row 30'), ('k1', 10, 'row 2')",
    "DROP TABLE u",
    "DROP TABLE t",
]


def rows(db, sql, params):
    out = []
    for h in db.query(sql, params):
        p = json.loads(h.payload)
        p.pop("_created_unix", None)
        p.pop("_updated_unix", None)
        out.append((h.slug, p))
    return out


def answer(db, sql, params):
    try:
        return ("rows", rows(db, sql, params))
    except OSError as e:
        return ("error", str(e))


def chain_table():
    """Table t of ten rows k0 .. k9, each linked to the next by "next"."""
    db = tolvane.DB()
    db.execute("CREATE TABLE t (n INTEGER, name TEXT)")
    db.execute("INSERT INTO t (_key, n, name) VALUES "
               + ", ".join(f"('k{i}', {i}, 'row {i % 3}')" for i in range(10)))
    for i in range(9):
        db.link(f"t/k{i}", f"t/k{i + 1}", "next")
    return db


def test_reused_statements_follow_every_schema_change():
    db = chain_table()
    fresh = 0
    for step in [None] + DDL:
        if step is not None:
            db.execute(step)
        for sql, params in READS:
            # Warm the statement, then run it again with other parameters:
            # the reused run must match a text the process has never seen.
            db.query(sql, params)
            fresh += 1
            unseen = sql + " " * fresh
            assert answer(db, sql, params) == answer(db, unseen, params), (step, sql)


def test_reused_writes_follow_every_schema_change():
    db = tolvane.DB()
    db.execute("CREATE TABLE t (n INTEGER, name TEXT)")
    update = "UPDATE t SET n = $2 WHERE _key = $1"
    insert = "INSERT INTO t (_key, n, name) VALUES ($1, $2, $3)"
    for i, step in enumerate([None, "CREATE INDEX ON t USING btree (n)",
                              "ALTER TABLE t RENAME COLUMN name TO label",
                              "DROP INDEX ON t USING btree (n)"]):
        if step is not None:
            db.execute(step)
        assert db.execute(insert, [f"w{i}", i, f"name {i}"]) == 1
        assert db.execute(update, [f"w{i}", 100 + i]) == 1
        got = rows(db, "SELECT n FROM t WHERE n >= $1 ORDER BY n", [100])
        assert [p["n"] for _, p in got] == [100 + j for j in range(i + 1)]


@pytest.mark.parametrize("m", [500, 6000])
def test_long_statement_run_again_with_new_parameters(m):
    # Multi-row INSERTs run batch after batch: one whose tokens are kept
    # between runs, and one too long to keep.
    db = tolvane.DB()
    db.execute("CREATE TABLE t (n INTEGER)")
    sql = "INSERT INTO t (_key, n) VALUES " + ", ".join(
        f"(${2 * j + 1}, ${2 * j + 2})" for j in range(m))
    assert len(sql) > 4096
    for batch in range(3):
        params = []
        for j in range(m):
            params += [f"b{batch}_{j}", batch * m + j]
        assert db.execute(sql, params) == m
    got = db.query("SELECT COUNT(*) AS c, SUM(n) AS s FROM t")
    assert json.loads(got[0].payload) == {"c": 3 * m, "s": sum(range(3 * m))}


# Each statement with parameter lists of every kind: the kind it expects, a
# string, an integer, a float, null, a bool, a list, and too few or too many.
PARAM_SETS = [["k3"], [3], [2.5], [None], [True], [[1, 2]], [], ["k1", "k2"]]
TYPED_READS = [
    "SELECT * FROM t WHERE _key = $1",
    "SELECT * FROM t WHERE _id = $1",
    "SELECT n, name FROM t WHERE n > $1 ORDER BY n LIMIT 5",
    "SELECT name FROM t WHERE name = $1 OR n = $1",
    "SELECT _key FROM t WHERE n IN ($1, 4) ORDER BY _key",
    "SELECT _key FROM t ORDER BY _key LIMIT $1",
    "SELECT b._key FROM MATCH (a:t)-[:next]->(b:t) WHERE a._key = $1",
    "SELECT b.n FROM MATCH (a:t)-[:next]->(b:t) WHERE a.n = $1",
]


def test_reused_statements_answer_as_fresh_ones_for_every_parameter_kind():
    db = chain_table()
    fresh = 0
    steps = [None, "CREATE INDEX ON t USING hash (name)", "CREATE INDEX ON t USING btree (n)",
             "DROP INDEX ON t USING btree (n)", "ALTER TABLE t ADD COLUMN extra TEXT",
             "ALTER TABLE t RENAME TO u", "CREATE TABLE t (n INTEGER, name TEXT)",
             "INSERT INTO t (_key, n, name) VALUES ('k3', 3, 'row 0'), ('k4', 4, 'row 1')",
             "DROP TABLE t"]
    kinds_seen = set()
    for step in steps:
        if step is not None:
            db.execute(step)
        for sql in TYPED_READS:
            for params in PARAM_SETS:
                # The text runs again with each kind of parameter in turn; a
                # text never seen before is the oracle.
                fresh += 1
                got = answer(db, sql, params)
                assert got == answer(db, sql + " " * fresh, params), (step, sql, params)
                kinds_seen.add(got[0])
    assert kinds_seen == {"rows", "error"}


# Statements whose compiled form is kept and bound with new values each run,
# each with parameter lists that would lead a fresh parse elsewhere: a key
# that exists and one that does not, NULL, a number where a string was, an
# empty string, an array where a list is read, and too few values.
ROUTED_READS = [
    ("SELECT * FROM t WHERE _key = $1",
     [["k3"], ["k4"], ["nope"], [""], [None], [3], [2.5], [[1, 2]], []]),
    ("SELECT _key FROM t WHERE _key IN ($1, $2) ORDER BY _key",
     [["k1", "k7"], ["k2", "zz"], ["k5", None], [1, "k1"], ["k1"]]),
    ("SELECT _key FROM t WHERE n = ANY($1) ORDER BY _key",
     [[[1, 2]], [[5]], [4], [None], ["4"]]),
    ("SELECT n, name FROM t WHERE n >= $1 AND name = $2 ORDER BY n",
     [[2, "row 2"], [0, "row 0"], [5, "row 9"], ["2", "row 2"], [None, "row 1"], [1.5, "row 1"]]),
    # A HAVING threshold is bound into a test of the group's aggregate.
    ("SELECT name, COUNT(*) AS c, SUM(n) AS s FROM t GROUP BY name "
     "HAVING COUNT(*) > $1 AND SUM(n) >= $2 ORDER BY name",
     [[2, 0], [3, 0], [0, 12], [1, 13], [2.5, 1], ["2", 0], [None, 0]]),
    ("SELECT name FROM t WHERE name = $1 OR _key = $1 ORDER BY name LIMIT $2",
     [["row 1", 2], ["k4", 5], ["k4", 0], [7, 3]]),
    ("SELECT b._key FROM MATCH (a:t)-[:next]->(b:t) WHERE a._key = $1",
     [["k2"], ["k8"], ["k9"], ["none"], [None], [2]]),
    ("SELECT b._key FROM MATCH (a)-[:next]->(b) WHERE a._key = $1",
     [["t/k2"], ["t/k5"], ["t/none"]]),
    ("SELECT b._key, c._key FROM MATCH (a:t)-[:next]->(b:t)-[:next]->(c:t) "
     "WHERE a._key = $1 AND c.n = $2",
     [["k1", 3], ["k1", 4], ["k6", 8], ["k6", "8"], ["k6", None]]),
    # What the walk works out from the pattern's shape (edge conditions,
    # groups, the start variable carried into rows) is kept with the form.
    ("SELECT a.n AS an, b._key, r._depth AS d FROM MATCH (a:t)-[r:next*1..2]->(b:t) "
     "WHERE a._key = $1 AND r._depth = $2",
     [["k2", 2], ["k2", 1], ["k8", 2], ["k3", "2"], ["k3", None], [3, 1]]),
    ("SELECT b.name, COUNT(*) AS c FROM MATCH (a:t)-[:next*1..3]->(b:t) "
     "WHERE a.n >= $1 GROUP BY b.name",
     [[5], [0], [9], ["5"], [2.5]]),
    ("SELECT a.name, b.n FROM MATCH (a:t)-[:next]->(b:t) WHERE b.n > $1",
     [[6], [0], [9], [None], ["x"]]),
    ("SELECT p FROM MATCH SHORTEST (a:t)-[p*]->(b:t) WHERE a._key = $1 AND b._key = $2",
     [["k1", "k4"], ["k3", "k9"], ["k5", "k5"], ["k6", "k2"], ["k1", "none"], ["k1", None],
      [1, "k2"]]),
    ("SELECT a.n, b, p FROM MATCH SHORTEST (a:t)-[p:next*1..$3]->(b:t) "
     "WHERE a._key = $1 AND b._key = $2 AND ALL(x IN NODES(p) WHERE x.n <= $4)",
     [["k0", "k3", 5, 3], ["k0", "k3", 2, 3], ["k2", "k6", 5, 5], ["k2", "k6", 5, 4],
      ["k2", "k6", 5, "5"]]),
    # Depths, the arithmetic of items and the node a WITH stage starts from
    # are bound into the kept form; depths that plan otherwise (one edge,
    # one length, a reverse anchor) are planned anew.
    ("SELECT a._key, SUM(b.n * $1) AS s, COUNT(*) AS c FROM MATCH (a:t)-[:next*$2..$3]->(b:t) "
     "GROUP BY a._key",
     [[1, 1, 1], [2, 1, 3], [0.5, 2, 2], [1, 0, 1], [1, 3, 1], [1, 1, 100001], ["1", 1, 1]]),
    ("SELECT a._key FROM MATCH (a:t)-[:next*$1..$2]->(b:t) WHERE b._key = $3",
     [[1, 1, "k4"], [1, 3, "k4"], [0, 1, "k4"], [2, 2, "k9"], [2, 1, "k4"]]),
    ("SELECT d._key, y FROM MATCH (a:t)-[:next]->(b:t) WHERE a._key = 'k1' "
     "WITH b AS x, b.n * $1 + $2 AS y MATCH ($3)-[:next*1..$4]->(d)",
     [[2, 1, "t/k5", 1], [3, -1, "t/k7", 2], [0.5, 1, "t/k8", 3], [2, 1, "x", 1],
      [2, 1, "t/k5", -1], [2, 1, 5, 1]]),
]

SCHEMA_CHANGES = [
    None,
    "CREATE INDEX ON t USING hash (name)",
    "CREATE INDEX ON t USING btree (n)",
    "DROP INDEX ON t USING btree (n)",
    "ALTER TABLE t ADD COLUMN extra TEXT",
    "ALTER TABLE t RENAME COLUMN name TO label",
    "ALTER TABLE t RENAME TO u",
    "CREATE TABLE t (n INTEGER, name TEXT)",
    "INSERT INTO t (_key, n, name) VALUES ('k3', 3, 'row 0'), ('k4', 4, 'row 1')",
    "DROP TABLE u",
    "DROP TABLE t",
]


def test_kept_statements_bind_new_values_as_fresh_parses_do():
    db = chain_table()
    fresh = 0
    outcomes = set()
    for step in SCHEMA_CHANGES:
        if step is not None:
            db.execute(step)
        for sql, param_sets in ROUTED_READS:
            # Two runs with the first list keep the compiled form; every
            # later list binds into it, twice, and must answer as a text the
            # process has never seen.
            db.query(sql, param_sets[0])
            for params in param_sets + param_sets:
                fresh += 1
                got = answer(db, sql, params)
                assert got == answer(db, sql + " " * fresh, params), (step, sql, params)
                outcomes.add((got[0], bool(got[1])))
    assert outcomes == {("rows", True), ("rows", False), ("error", True)}


WRITES = [
    ("UPDATE t SET n = $2 WHERE _key = $1", [["k1", 100], ["k9", 200], ["nope", 5], ["k2", None],
                                             ["k3", "text"], [None, 1], [4, 4]]),
    ("UPDATE t SET name = $1 WHERE n >= $2 AND n < $3", [["x", 2, 4], ["y", 0, 1], ["z", 1.5, 2.5]]),
    ("DELETE FROM t WHERE _key = $1", [["k5"], ["k5"], ["nope"], [None], [7], ["k0"]]),
    ("DELETE FROM t WHERE _key IN ($1, $2)", [["k6", "k7"], ["k8", "none"], ["k1", None]]),
    # What an INSERT stores depends on the schema: a TEXT column refuses a
    # number and keeps a string that spells JSON as written, an undeclared
    # one stores it parsed; a number array is a vector; defaults fill the
    # columns left out.
    ("INSERT INTO t (_key, n, name) VALUES ($1, $2, $3)",
     [["k20", 1, "a"], ["k21", 2.5, "[1, 2]"], ["k22", 3, 4], [5, 1, "x"],
      ["k23", 4, " {\"a\": 1} "], ["k3", 33, None], ["k24", 1], ["k25", "7", True]]),
    ("INSERT INTO t (name, _key) VALUES ($1, $2), ('lit', $3)",
     [["x", "k26", "k27"], ["[1]", "k28", "k29"], ["y", "k28", 9]]),
    ("INSERT INTO t (_key, emb) VALUES ($1, $2)",
     [["k30", [0.5, 0.25]], ["k31", [1.0]], ["k32", "text"], ["k30", [0.25, 0.5]]]),
    # The edges a MATCH ... INSERT makes follow its conditions' values.
    ("MATCH (a:t) WHERE a.n > $1 AND a._key != $2 INSERT (a)-[:tagged {w: $3}]->(t/k0)",
     [[2, "k4", 1], [5, "k9", 1], ["3", "k4", 1], [1.5, "k1", 2], [0, "k2", None]]),
    ("INSERT ($1)-[:knows]->($2)", [["t/k1", "t/k2"], ["t/k3", "t/k1"], ["t/k1", 5], ["", "t/k1"]]),
    ("DELETE ($1)-[:knows]->($2)", [["t/k1", "t/k2"], ["t/k3", "t/k1"], ["t/k3", "t/k1"], [4, "t/k1"]]),
    # The properties an edge gets follow each call's values, around
    # literals and keys written twice; the target's `_key` names the node.
    ("INSERT ($1)-[:weighs {w: $3, a: 'x', b: $3, a: $4}]->($2)",
     [["t/k1", "t/k2", 1, "s"], ["t/k3", "t/k1", 2.5, "\"q\" \u00e9"], ["t/k1", "t/k2", -7, 8],
      ["t/k2", "t/k3", None, "s"], ["t/k2", "t/k3", "", [1]]]),
    ("MATCH (a:t) WHERE a.n >= $1 INSERT (a)-[:points {w: $2, z: 'z'}]->(c:t {_key: $3})",
     [[8, 1, "k0"], [7, "two", "k1"], [9, 0.5, "none"], [8, 1, ""], [8, True, "k2"]]),
]


def edge_rows(db, table):
    """Every edge leaving a row of the table, with its properties."""
    try:
        return sorted(json.dumps(p, sort_keys=True) for _, p in rows(
            db, f"SELECT a._key, b._key, r FROM MATCH (a:{table})-[r]->(b)", None))
    except OSError as e:
        return str(e)


def table_rows(db, table):
    try:
        return rows(db, f"SELECT * FROM {table} ORDER BY _key", None)
    except OSError as e:
        return str(e)


def test_kept_writes_bind_new_values_as_fresh_parses_do():
    # Twin databases take the same statements: one always through the same
    # texts (kept and bound), the other through texts never seen before.
    kept, oracle = chain_table(), chain_table()
    fresh = 0
    table = "t"
    steps = SCHEMA_CHANGES[:5] + [
        "ALTER TABLE t ADD COLUMN tag TEXT DEFAULT UUIDV5('6ba7b811-9dad-11d1-80b4-00c04fd430c8', "
        "'x')"] + SCHEMA_CHANGES[5:7]
    for step in steps:
        if step is not None:
            kept.execute(step)
            oracle.execute(step)
        if step == "ALTER TABLE t RENAME TO u":
            table = "u"
        for sql, param_sets in WRITES:
            sql = sql.replace(" t ", f" {table} ")
            for params in param_sets:
                fresh += 1
                try:
                    got = ("count", kept.execute(sql, params))
                except OSError as e:
                    got = ("error", str(e))
                try:
                    want = ("count", oracle.execute(sql + " " * fresh, params))
                except OSError as e:
                    want = ("error", str(e))
                assert got == want, (step, sql, params)
                assert table_rows(kept, table) == table_rows(oracle, table), (step, sql, params)
                assert edge_rows(kept, table) == edge_rows(oracle, table), (step, sql, params)
            # Put the deleted rows back for the next round.
            for db in (kept, oracle):
                for i in range(10):
                    if not db.query(f"SELECT _key FROM {table} WHERE _key = $1", [f"k{i}"]):
                        db.execute(f"INSERT INTO {table} (_key, n) VALUES ($1, $2)", [f"k{i}", i])


HOP_READS = [
    ("SELECT b.name, b.n FROM MATCH (a:t)-[:next]->(b:t) WHERE a._key = $1", ["k2"]),
    ("SELECT a.name, b._key, b.n FROM MATCH (a:t)-[:next]->(b:t) WHERE a._key = $1", ["k4"]),
    ("SELECT b.name FROM MATCH (a:t)-[:next]->(b:t)-[:next]->(c:t) WHERE a._key = $1", ["k1"]),
]

# Writes between runs that change what the members of the rows read.
HOP_WRITES = [
    lambda db: db.put("t/k3", json.dumps({"_key": "k3", "n": 33, "name": "renamed"})),
    lambda db: db.put("t/k5", json.dumps({"_key": "k5", "n": [1, 2], "name": {"x": 1}})),
    lambda db: db.execute("UPDATE t SET name = 'set' WHERE n >= 3"),
    lambda db: db.put("t/k3", json.dumps({"_key": "k3", "n": None})),
    lambda db: db.remove("t/k5"),
    lambda db: db.execute("DELETE FROM t WHERE _key = 'k2'"),
    lambda db: db.put("t/k2", json.dumps({"_key": "k2", "name": "back"})),
]


def test_kept_member_rows_follow_writes_and_other_databases():
    # Two databases run the same kept statements in turn, one written to
    # between runs: each answer must match a text never run before.
    dbs = [chain_table(), chain_table()]
    dbs[1].execute("UPDATE t SET name = 'other'")
    fresh = 0
    for write in [None] + HOP_WRITES:
        if write is not None:
            write(dbs[0])
        for db in dbs + dbs:
            for sql, params in HOP_READS:
                db.query(sql, params)
                fresh += 1
                unseen = sql + " " * fresh
                assert answer(db, sql, params) == answer(db, unseen, params), sql
    # The database never written to still answers from its own records.
    assert answer(dbs[1], *HOP_READS[0]) == ("rows", [("", {"b.n": 3, "b.name": "other"})])


def double_of_bits(bits):
    return struct.unpack("<d", struct.pack("<Q", bits))[0]


# Literals that spell what the statement cache puts in a parameter's place
# while it makes a kept form (one per kind of value: text, integers above
# and below zero, floats), each with a parameter of the same kind that
# names another row.
STAND_IN_LITERALS = [
    ("'\x1e\x1fparam-1\x1f\x1e'", "\x1e\x1fparam-1\x1f\x1e", "b"),
    (str(0xA5C39E7100000001), 0xA5C39E7100000001, 2),
    (str(-0x5A3C618E00000001), -0x5A3C618E00000001, -2),
    (repr(double_of_bits(0x3A5C39E710000000)), double_of_bits(0x3A5C39E710000000), 2.5),
]


@pytest.mark.parametrize("text,value,other", STAND_IN_LITERALS)
def test_a_literal_is_never_taken_for_a_parameter(text, value, other):
    """Run after run, with the parameter set to the literal's value and to
    another one in turn, a statement answers as a text never seen before."""
    db, oracle = tolvane.DB(), tolvane.DB()
    for d in (db, oracle):
        d.execute("CREATE TABLE t (v JSON, n INTEGER)")
        d.execute("INSERT INTO t (_key, v, n) VALUES ('lit', $1, 1), ('b', $2, 2), ('c', $2, 3)",
                  [value, other])
    reads = ["SELECT _key FROM t WHERE v = %s OR v = $1 ORDER BY _key" % text,
             "SELECT _key FROM t WHERE v = $1 OR v = %s ORDER BY _key" % text,
             "SELECT _key FROM t WHERE v IN (%s, $1) ORDER BY _key" % text,
             "SELECT b._key FROM MATCH (a:t)-[:next]->(b:t) WHERE a.v = %s AND b.v = $1" % text]
    for d in (db, oracle):
        d.link("t/lit", "t/b", "next")
        d.link("t/b", "t/lit", "next")
    fresh = 0
    for sql in reads:
        seen = set()
        for params in [[other], [value], [other], [value], [other]]:
            fresh += 1
            got = answer(db, sql, params)
            assert got == answer(db, sql + " " * fresh, params), (sql, params)
            seen.add(str(got))
        assert len(seen) == 2, sql
    # Writes: the kept UPDATE and DELETE against twin texts never seen.
    writes = ["UPDATE t SET n = n WHERE v = %s OR v = $1" % text,
              "UPDATE t SET n = 9 WHERE v = %s OR v = $1" % text,
              "DELETE FROM t WHERE v = %s OR v = $1" % text]
    for sql in writes:
        for params in [[other], [value], [other]]:
            fresh += 1
            got = answer_write(db, sql, params)
            assert got == answer_write(oracle, sql + " " * fresh, params), (sql, params)
            assert table_rows(db, "t") == table_rows(oracle, "t"), (sql, params)
            for d in (db, oracle):
                d.execute("INSERT INTO t (_key, v, n) VALUES ('lit', $1, 1), ('b', $2, 2)",
                          [value, other])


def answer_write(db, sql, params):
    try:
        return ("count", db.execute(sql, params))
    except OSError as e:
        return ("error", str(e))


def shapes_table():
    """Table t of points on a grid (k0 .. k8 at (i % 3, i // 3)), each with
    a vector and a text, linked in a chain by "next"."""
    db = tolvane.DB()
    db.execute("CREATE TABLE t (n INTEGER, name TEXT)")
    for i in range(9):
        db.execute("INSERT INTO t (_key, n, name, e, loc) VALUES ($1, $2, $3, $4, "
                   "ST_GeomFromGeoJSON($5))",
                   [f"k{i}", i, ["red fox", "blue fox", "red hen"][i % 3],
                    [float(i % 3), float(i // 3)],
                    json.dumps({"type": "Point", "coordinates": [i % 3, i // 3]})])
    db.execute("CREATE INDEX ON t USING bm25 (name)")
    db.execute("CREATE INDEX ON t USING search (name)")
    for i in range(8):
        db.link(f"t/k{i}", f"t/k{i + 1}", "next")
    return db


# Statements whose polygons' vertices, graph score orderings and score items
# named by ORDER BY take parameters, each with value lists that answer
# otherwise (and some the statement refuses).
SHAPE_READS = [
    ("SELECT _key FROM t WHERE ST_WITHIN(loc, POLYGON(($1 $2, $3 $2, $3 $4, $1 $4, $1 $2))) "
     "ORDER BY _key",
     [[-0.5, -0.5, 1.5, 1.5], [0.5, 0.5, 2.5, 2.5], [-1, -1, 3, 0.5], [5, 5, 6, 6],
      [-0.5, -0.5, "x", 1.5]]),
    ("SELECT _key FROM t WHERE ST_CONTAINS(loc, POLYGON((0 0, $1 0, $1 $1, 0 $1, 0 0))) "
     "OR NOT ST_INTERSECTS(loc, POLYGON(($2 0, 3 0, 3 3, $2 3, $2 0))) ORDER BY _key",
     [[1.5, 1.5], [0.5, -1], [2.5, 0.5], [None, 1]]),
    ("UPDATE t SET tag = $2 WHERE ST_WITHIN(loc, POLYGON((0 0, $1 0, 0 $1, 0 0)))",
     [[1.5, "a"], [0.5, "b"], [5, "c"], ["1", "d"], [2.5, 7]]),
    ("SELECT b._key FROM MATCH (a:t)-[:next]->(b:t) ORDER BY BM25(b.name, $1) * $2 + b.n DESC",
     [["red", 10], ["fox", 10], ["hen", -10], ["", 1], ["red", "x"]]),
    ("SELECT b._key FROM MATCH (a:t)-[:next]->(b:t) ORDER BY VECTOR_L2(b.e, $1) LIMIT 3",
     [[[0.0, 0.0]], [[2.0, 2.0]], [[1.0, 2.5]], [[1.0, 2.0, 3.0]], [[1.0]], ["x"]]),
    ("SELECT b._key FROM MATCH (a:t)-[:next]->(b:t) "
     "ORDER BY ST_DISTANCE_KM(b.loc, POINT($1 $2)) LIMIT 2 "
     "UNION SELECT a._key FROM MATCH (a:t)-[:next]->(b:t) ORDER BY SEARCH_SCORE($3) DESC LIMIT 2",
     [[0, 0, "red"], [2, 2, "blue"], [1, 2, "hen"], [1, "2", "red"]]),
    ("SELECT _key, BM25_NORM(name, $1, $2) * $3 AS s FROM t ORDER BY s DESC, _key LIMIT 4",
     [["red", 1, 2], ["blue", 3, 1], ["fox", 1, -1], ["fox", -1, 1], ["red", 1, "2"]]),
    ("SELECT _key, VECTOR_DOT(e, $1) AS v, ST_DISTANCE_KM(loc, POINT($2 $3)) AS d FROM t "
     "ORDER BY d, v DESC LIMIT 5",
     [[[1.0, 0.0], 0, 0], [[0.0, 1.0], 2, 2], [[1.0, 1.0], 1, 1], [[1.0, 0.0], "0", 0], [[], 0, 0]]),
]


def test_kept_shapes_and_score_orders_answer_as_fresh_parses():
    # Each text runs with its value lists in the order written and then
    # reversed: every answer (or refusal) of the kept text must be that of
    # a text the process has never seen, on a twin database for writes.
    db, oracle = shapes_table(), shapes_table()
    fresh = 0
    outcomes = set()
    for sql, calls in SHAPE_READS:
        for params in calls + calls[::-1]:
            fresh += 1
            if sql.startswith("UPDATE"):
                got = answer_write(db, sql, params)
                assert got == answer_write(oracle, sql + " " * fresh, params), (sql, params)
                assert table_rows(db, "t") == table_rows(oracle, "t"), (sql, params)
            else:
                got = answer(db, sql, params)
                assert got == answer(db, sql + " " * fresh, params), (sql, params)
            outcomes.add(got[0])
    assert outcomes == {"rows", "count", "error"}
