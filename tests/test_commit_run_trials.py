"""Long transactions against a model: hundreds of single-row INSERTs (with
parameters and with literals, keys repeated) between UPDATEs by key and by
condition, DELETEs and multi-row INSERTs that repeat a key, past the
lengths at which COMMIT writes its rows in runs; one statement refused at a
random place (inside a run of INSERTs, too) ends the COMMIT keeping exactly
the statements before it. With and without b-tree and hash indexes, in
memory and in a directory reopened between transactions."""
import json
import random

import pytest

import tolvane

KEYS = ["k%d" % i for i in range(150)]


def statement(rng, i, staged, stopped):
    """(sql, params, apply) where apply(staged) changes the model and gives
    the statement's count."""
    k = rng.choice(KEYS)
    r = rng.random()
    if r < 0.45:
        a = rng.randrange(10)

        def apply(m):
            m[k] = {"a": a, "s": "s%d" % (i % 7)}
            return 1
        return "INSERT INTO t (_key, a, s) VALUES ($1, $2, $3)", [k, a, "s%d" % (i % 7)], apply
    if r < 0.7:
        a = rng.randrange(10)

        def apply(m):
            m[k] = {"a": a}
            return 1
        return "INSERT INTO t (_key, a) VALUES ('%s', %d)" % (k, a), None, apply
    if r < 0.75:
        # a later row of one statement replaces an earlier one of its key
        rows = [(rng.choice(KEYS), rng.randrange(10)) for _ in range(rng.randint(2, 6))]

        def apply(m):
            for key, a in rows:
                m[key] = {"a": a}
            return len(rows)
        values = ", ".join("('%s', %d)" % row for row in rows)
        return "INSERT INTO t (_key, a) VALUES " + values, None, apply
    if r < 0.88:
        a = rng.randrange(10)

        def apply(m):
            if k not in m:
                return 0
            m[k]["a"] = a
            return 1
        return "UPDATE t SET a = $1 WHERE _key = $2", [a, k], apply
    if r < 0.93:
        lo = rng.randrange(10)

        def apply(m):
            hits = [v for v in m.values() if v.get("a", -1) > lo]
            for v in hits:
                v["s"] = "hi"
            return len(hits)
        return "UPDATE t SET s = 'hi' WHERE a > $1", [lo], apply

    def apply(m):
        return 1 if m.pop(k, None) is not None else 0
    return "DELETE FROM t WHERE _key = $1", [k], apply


def check(db, model, where):
    got = {}
    for h in db.query("SELECT _key, a, s FROM t"):
        row = json.loads(h.payload)
        got[row.pop("_key")] = row
    assert got == model, where
    for lo in (0, 4, 9):
        got = sorted(h.slug for h in db.query("SELECT _key FROM t WHERE a >= $1", [lo]))
        assert got == sorted("t/" + k for k, v in model.items() if v["a"] >= lo), (where, lo)
    got = sorted(h.slug for h in db.query("SELECT _key FROM t WHERE s = 'hi'"))
    assert got == sorted("t/" + k for k, v in model.items() if v.get("s") == "hi"), where


@pytest.mark.parametrize("seed,index,directory", [
    (1, None, False), (2, "btree", False), (3, "hash", False), (4, "btree", True),
    (5, None, True), (6, "hash", True),
])
def test_long_transactions_keep_the_statements_before_a_refused_one(tmp_path, seed, index,
                                                                     directory):
    rng = random.Random(seed)

    def open_db():
        db = tolvane.DB(str(tmp_path)) if directory else tolvane.DB()
        if directory:
            db.execute("SET WAL_SYNC = os")
        return db

    db = open_db()
    db.execute("CREATE TABLE t (a INTEGER, s TEXT)")
    if index:
        db.execute("CREATE INDEX ON t USING %s (a)" % index)
        db.execute("CREATE INDEX ON t USING %s (s)" % index)
    model = {}
    for rnd in range(4):
        staged = {k: dict(v) for k, v in model.items()}
        n = rng.choice([300, 513, 700, 1100])
        refused_at = rng.choice([None, rng.randrange(n), rng.randrange(500, 530)])
        total, stopped = 0, False
        assert db.execute("BEGIN") == 0
        for i in range(n):
            if i == refused_at:
                assert db.execute("INSERT INTO t (_key, a) VALUES ($1, $2)", ["k0", "bad"]) == 0
                stopped = True
                continue
            sql, params, apply = statement(rng, i, staged, stopped)
            assert db.execute(sql, params) == 0
            if not stopped:
                total += apply(staged)
        where = (seed, rnd, n, refused_at)
        if rng.random() < 0.2:
            db.execute("ROLLBACK")
        elif stopped:
            with pytest.raises(OSError, match="expected Integer"):
                db.execute("COMMIT")
            model = staged
        else:
            assert db.execute("COMMIT") == total, where
            model = staged
        check(db, model, where)
        if directory:
            db.close()
            db = open_db()
            check(db, model, where + ("reopened",))
    db.close()
