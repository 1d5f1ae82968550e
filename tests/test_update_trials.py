"""Randomized UPDATE/DELETE/INSERT sequences against a Python model of the
documents: SET of several members (the last assignment of a member wins),
values of every kind as literals and parameters, conditions on the member
being set (an index on it must not let a row be updated twice or skipped),
refused statements that must change nothing, transactions that commit or
roll back, and in a directory database COMPACT and reopen (with the log in
logical mode, where an UPDATE is replayed from its statement). After every
step each stored document, and the rows each probe condition selects, must
match the model."""
import json
import random

import pytest

import tolvane
from match_oracle import literal_sql as lit

KEYS = ["k%d" % i for i in range(16)]
A_VALUES = [-2, -1, 0, 1, 2, 3, 1.0, 2.5, -0.5, None]
B_VALUES = [0, 7, -3, 1.5, 2.0, -0.0, 0.1, 1e-05, 1e300, -(2 ** 63), 2 ** 64 - 1,
            "x", "", "it's", "[1, 2]", '{"a": 1}', "ünï", "a\nb\t", "back\\slash", "\U0001F600",
            '"quoted"', "\u0001", True, False, None, 2 ** 53 + 1]
S_VALUES = ["p", "q", "it's", "", None]


def num(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool)


def compare(x, op, v):
    """A comparison of member value x with v: false for a missing or null
    member, or one of another kind; its negation (!=) true."""
    if op == "!=":
        return not compare(x, "=", v)
    if x is None or (num(x), type(x) is bool) != (num(v), type(v) is bool):
        return False
    if op == "=":
        return x == v
    return {"<": x < v, "<=": x <= v, ">": x > v, ">=": x >= v}[op]


def random_cond(rng, params):
    """(SQL text, predicate over a document); parameters are appended to
    `params` and numbered after the ones already there."""
    def param(v):
        params.append(v)
        return "$%d" % len(params)

    form = rng.randrange(8)
    if form == 0:
        op = rng.choice(["=", "<", "<=", ">", ">=", "!="])
        v = rng.choice([-1, 0, 1, 2, 1.0, 2.5])
        text = param(v) if rng.random() < 0.5 else lit(v)
        return "a %s %s" % (op, text), lambda d: compare(d.get("a"), op, v)
    if form == 1:
        lo, hi = sorted(rng.sample([-2, -1, 0, 1, 2, 3], 2))
        return ("a BETWEEN %d AND %d" % (lo, hi),
                lambda d: compare(d.get("a"), ">=", lo) and compare(d.get("a"), "<=", hi))
    if form == 2:
        vs = rng.sample([-2, -1, 0, 1, 2, 3, 2.5], 3)
        return ("a IN (%s)" % ", ".join(map(lit, vs)),
                lambda d: any(compare(d.get("a"), "=", v) for v in vs))
    if form == 3:
        return "a IS NULL", lambda d: d.get("a") is None
    if form == 4:
        v = rng.choice(["p", "q", "", "it's"])
        return "s = %s" % lit(v), lambda d: compare(d.get("s"), "=", v)
    if form == 5:
        ks = rng.sample(KEYS, 2)
        return ("_key IN (%s, %s)" % (param(ks[0]), param(ks[1])),
                lambda d: d["_key"] in ks)
    if form == 6:
        k = rng.choice(KEYS)
        return "_key = %s" % lit(k), lambda d: d["_key"] == k
    c1, f1 = random_cond(rng, params)
    c2, f2 = random_cond(rng, params)
    if rng.random() < 0.5:
        return "(%s) AND (%s)" % (c1, c2), lambda d: f1(d) and f2(d)
    return "(%s) OR (%s)" % (c1, c2), lambda d: f1(d) or f2(d)


def random_assignments(rng):
    """(SET text, params, changes, refused): `s` is TEXT, `a` INTEGER."""
    parts, params, changes, refused = [], [], {}, False
    for _ in range(rng.randint(1, 4)):
        member = rng.choice(["a", "a", "b", "s", "c"])
        pool = {"a": A_VALUES, "b": B_VALUES, "c": B_VALUES, "s": S_VALUES}[member]
        v = rng.choice(pool)
        if member == "s" and rng.random() < 0.1:
            v = rng.choice([5, True])
            refused = True
        if member == "a" and rng.random() < 0.1:
            v = rng.choice(["7", False])
            refused = True
        if rng.random() < 0.5:
            params.append(v)
            parts.append("%s = $%d" % (member, len(params)))
        else:
            parts.append("%s = %s" % (member, lit(v)))
        changes[member] = v
    if rng.random() < 0.15:
        # A vector value sends the statement down the path that rewrites
        # whole documents; it is no member of the document.
        parts.append("emb = [1, 2]" if rng.random() < 0.5 else "emb = $%d" % (len(params) + 1))
        if not parts[-1].endswith("]"):
            params.append([0.5, 1.5])
    return ", ".join(parts), params, changes, refused


class Trial:
    def __init__(self, rng, db, reopen, declared):
        self.rng, self.db, self.reopen, self.declared = rng, db, reopen, declared
        self.model = {}
        self.steps = []

    def run(self, sql, params):
        self.steps.append((sql, params))
        return self.db.execute(sql, params)

    def update(self, model):
        assigns, aparams, changes, refused = random_assignments(self.rng)
        if self.rng.random() < 0.15:
            where, wparams, pred = "", [], lambda d: True
        else:
            c, pred = random_cond(self.rng, aparams)
            where = " WHERE " + c
        sql = "UPDATE t SET %s%s" % (assigns, where)
        hits = [k for k, d in model.items() if pred(d)]
        if refused and hits and self.declared:
            return sql, aparams, None, []
        return sql, aparams, len(hits), [(k, changes) for k in hits]

    def delete(self, model):
        cparams = []
        c, pred = random_cond(self.rng, cparams)
        hits = [k for k, d in model.items() if pred(d)]
        return "DELETE FROM t WHERE " + c, cparams, len(hits), [(k, None) for k in hits]

    def insert(self, model):
        k = self.rng.choice(KEYS)
        a, s, b = (self.rng.choice(A_VALUES), self.rng.choice(S_VALUES),
                   self.rng.choice(B_VALUES))
        # INSERT stores a string spelling a JSON array or object as that
        # structure in an undeclared column; UPDATE keeps it a string.
        stored_b = json.loads(b) if isinstance(b, str) and b[:1] in "[{" and b else b
        return ("INSERT INTO t (_key, a, s, b) VALUES ($1, $2, $3, $4)", [k, a, s, b], 1,
                [(k, {"__new__": {"_key": k, "a": a, "s": s, "b": stored_b}})])

    @staticmethod
    def apply(model, changes):
        for k, ch in changes:
            if ch is None:
                model.pop(k, None)
            elif "__new__" in ch:
                model[k] = dict(ch["__new__"])
            else:
                model[k].update(ch)

    def step(self):
        kind = self.rng.choices(["update", "delete", "insert", "txn"], [6, 1, 2, 2])[0]
        if kind != "txn":
            sql, params, count, changes = getattr(self, kind)(self.model)
            if count is None:
                with pytest.raises(OSError, match="expected"):
                    self.run(sql, params)
            else:
                assert self.run(sql, params) == count, (sql, params)
                self.apply(self.model, changes)
            return
        # A transaction's statements see the rows as the ones before them
        # left them; a refused one ends the COMMIT, keeping those before it.
        staged = {k: dict(d) for k, d in self.model.items()}
        total, stop = 0, False
        self.run("BEGIN", None)
        for _ in range(self.rng.randint(1, 4)):
            kind = self.rng.choices(["update", "delete", "insert"], [4, 1, 1])[0]
            sql, params, count, changes = getattr(self, kind)(staged)
            self.run(sql, params)
            if count is None:
                stop = True
            if not stop:
                total += count
                self.apply(staged, changes)
        if self.rng.random() < 0.25:
            self.run("ROLLBACK", None)
            return
        if stop:
            with pytest.raises(OSError, match="expected"):
                self.run("COMMIT", None)
        else:
            assert self.run("COMMIT", None) == total
        self.model = staged

    def check(self):
        for k in KEYS:
            text = self.db.get("t/" + k)
            want = self.model.get(k)
            if want is None:
                assert text is None, (k, self.steps[-6:])
                continue
            got = json.loads(text)
            for reserved in ("_updated_unix", "_created_unix", "_id", "_collection"):
                got.pop(reserved, None)
            want = {m: v for m, v in want.items()}
            assert got == want, (k, self.steps[-6:])
            # Kinds matter: 1 and 1.0, 0 and false are told apart.
            assert {m: type(v) for m, v in got.items()} == \
                {m: type(v) for m, v in want.items()}, (k, self.steps[-6:])
        for _ in range(3):
            params = []
            c, pred = random_cond(self.rng, params)
            got = sorted(h.slug for h in self.db.query("SELECT * FROM t WHERE " + c, params))
            want = sorted("t/" + k for k, d in self.model.items() if pred(d))
            assert got == want, (c, params, self.steps[-6:])


CASES = [
    # (seed, index kind on a, directory, log mode, table declared)
    (1, None, False, None, True),
    (2, "btree", False, None, True),
    (3, "hash", False, None, True),
    (4, "btree", True, "logical", True),
    (5, "hash", True, "physical", True),
    (6, None, True, "logical", True),
    # Without a schema nothing is refused: `a` and `s` take any kind.
    (7, "btree", False, None, False),
    (8, None, True, "logical", False),
]


@pytest.mark.parametrize("seed,index,directory,mode,declared", CASES)
def test_update_sequences_match_model(tmp_path, seed, index, directory, mode, declared):
    rng = random.Random(seed)

    def open_db():
        db = tolvane.DB(str(tmp_path)) if directory else tolvane.DB()
        if directory:
            db.execute("SET WAL_SYNC = os")
            db.execute("SET WAL_MODE = %s" % mode)
        return db

    db = open_db()
    if declared:
        db.execute("CREATE TABLE t (a INTEGER, s TEXT)")
    # A second table the statements must leave alone.
    db.execute("INSERT INTO u (_key, a, s) VALUES ('k1', 1, 'p'), ('k2', NULL, 'q')")
    trial = Trial(rng, db, directory, declared)
    for k in KEYS[:12]:
        sql, params, _, changes = trial.insert(trial.model)
        params[0] = k
        changes[0][1]["__new__"]["_key"] = k
        trial.run(sql, params)
        trial.apply(trial.model, [(k, changes[0][1])])
    if index:
        db.execute("CREATE INDEX ON t USING %s (a)" % index)
    for i in range(120):
        trial.step()
        trial.check()
        if directory and i % 40 == 39:
            if i % 80 == 79:
                db.execute("COMPACT")
            db.close()
            db = trial.db = open_db()
            trial.check()
    for k, a in (("k1", 1), ("k2", None)):
        assert json.loads(db.get("u/" + k))["a"] == a
    db.close()
