"""Random runs of statements, each sent to two databases: to one always as
the same text (so that its kept, compiled form runs again, in place for an
UPDATE or DELETE outside a transaction), to the other spelled afresh each
time with other white space (so that it is parsed anew). Two such pairs,
whose histories differ, take the statements in turn, so that a form kept
from one database runs on the other. Writes with
parameters of every kind (keys, numbers, strings, null, booleans, vectors),
edge statements, index and schema changes, table renames and transactions
committed or rolled back come between reads. Every count, every row (the
set-by-the-clock timestamps aside) and every error must be the same in
both."""
import random
import re

import pytest

import tolvane


def key(rng):
    return f"k{rng.randint(0, 12)}"


WRITES = [
    ("INSERT INTO t (_key, n, s) VALUES ($1, $2, $3)",
     lambda r: [key(r), r.choice([1, 2, 2.5, "x", None, True]), r.choice(["ab", "cd", "ef"])]),
    ("INSERT INTO t (_key, n, s) VALUES ($1, $2, 'lit'), ($3, 7, $4)",
     lambda r: [key(r), r.randint(0, 3), key(r), r.choice(["ab", "zz"])]),
    ("INSERT INTO t (_key, emb) VALUES ($1, $2)", lambda r: [key(r), [r.random(), r.random()]]),
    ("UPDATE t SET n = $1 WHERE _key = $2", lambda r: [r.choice([1, 3, "y", None, 4.5]), key(r)]),
    ("UPDATE t SET n = $1 WHERE n = $2", lambda r: [r.randint(0, 4), r.randint(0, 4)]),
    ("UPDATE t SET s = $1, m = 5 WHERE n > $2 AND s != $3",
     lambda r: [r.choice(["ab", "q"]), r.randint(0, 3), r.choice(["ab", "cd"])]),
    ("UPDATE t SET emb = $1 WHERE _key IN ($2, $3)",
     lambda r: [[r.random(), r.random()], key(r), key(r)]),
    ("UPDATE t SET n = 9 WHERE s LIKE $1", lambda r: [r.choice(["a", "d", "z"])]),
    ("DELETE FROM t WHERE _key = $1", lambda r: [key(r)]),
    ("DELETE FROM t WHERE n = $1 OR s = $2", lambda r: [r.randint(0, 4), r.choice(["ab", "ef"])]),
    ("DELETE FROM t WHERE _key IN ($1, $2) AND n != $3",
     lambda r: [key(r), key(r), r.randint(0, 3)]),
    ("INSERT ($1)-[:e]->($2)", lambda r: ["t/" + key(r), "t/" + key(r)]),
    ("DELETE ($1)-[:e]->($2)", lambda r: ["t/" + key(r), "t/" + key(r)]),
]
SCHEMA = [
    "CREATE INDEX ON t USING btree (n)", "DROP INDEX ON t USING btree (n)",
    "CREATE INDEX ON t USING hash (s)", "DROP INDEX ON t USING hash (s)",
    "CREATE INDEX ON t USING bm25 (s)", "CREATE INDEX ON t USING gin (s)",
    "CREATE TABLE t (n INTEGER, s TEXT)", "CREATE TABLE t (n REAL)", "DROP TABLE IF EXISTS t",
    "ALTER TABLE t RENAME COLUMN s TO s2", "ALTER TABLE t RENAME COLUMN s2 TO s",
    "ALTER TABLE t ADD COLUMN z TEXT", "ALTER TABLE t RENAME TO w", "ALTER TABLE w RENAME TO t",
    "BEGIN", "COMMIT", "ROLLBACK",
]
READS = [
    ("SELECT * FROM t WHERE n = $1 ORDER BY _key", lambda r: [r.randint(0, 4)]),
    ("SELECT _key, n, s FROM t WHERE s = $1 OR n > $2 ORDER BY _key",
     lambda r: [r.choice(["ab", "cd"]), r.randint(0, 3)]),
    ("SELECT _key, VECTOR_L2(emb, $1) AS d FROM t ORDER BY _key", lambda r: [[0.5, 0.5]]),
    ("SELECT _key, BM25(s, $1) AS b FROM t ORDER BY _key", lambda r: [r.choice(["ab", "lit"])]),
    ("SELECT b._key AS k FROM MATCH (a:t)-[:e]->(b) WHERE a._key = $1", lambda r: [key(r)]),
    ("SELECT n, COUNT(*) AS c FROM t GROUP BY n ORDER BY n", None),
    ("SELECT * FROM w ORDER BY _key", None),
]
STATEMENTS = WRITES + [(s, None) for s in SCHEMA] + READS
CLOCK = re.compile(r'_unix":\d+')


def run(db, sql, params):
    try:
        if sql.startswith("SELECT"):
            return [CLOCK.sub('_unix":T', h.payload) for h in db.query(sql, params)]
        return db.execute(sql, params)
    except OSError as e:
        return "error: " + str(e)


@pytest.mark.parametrize("seed", range(10))
def test_statement_run_again_acts_as_one_written_afresh(seed):
    rng, spell = random.Random(seed), random.Random(-seed)
    pairs = [(tolvane.DB(), tolvane.DB()) for _ in range(2)]
    rows = 0
    for _ in range(200):
        kept, fresh = rng.choice(pairs)
        sql, draw = rng.choice(STATEMENTS)
        params = draw(rng) if draw else None
        afresh = re.sub(" ", lambda _: " " * spell.randint(1, 3), sql) + " " * spell.randint(0, 3)
        got = run(kept, sql, params)
        assert got == run(fresh, afresh, params), (sql, params)
        rows += len(got) if isinstance(got, list) else 0
    for pair in pairs:
        for db in pair:
            db.close()
    assert rows > 5
