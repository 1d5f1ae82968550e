"""LIKE and ILIKE answered by a scan, a GIN and a GiST index, against Python's
matching of the same pattern ('%' any run, every other character itself,
the pattern trimmed of white space, containment, ILIKE on Python's
lower-casing): letters whose lower case differs in length or form, through
seeded random writes (put, UPDATE, multi-row INSERT, transactions, removal),
COMPACT and reopen, and joined with other conditions and pages."""
import json
import random

import pytest

import tolvane
from where_oracle import like as matches

KINDS = [None, "gin", "gist"]


def slugs(db, sql, params):
    return sorted(h.slug for h in db.query(sql, params))


# Final and medial sigma, the Kelvin sign, dotted capital I (two characters
# in lower case), sharp s and its capital, title-case digraphs, ligatures,
# full-width and mathematical letters, tabs, newlines, NUL and no-break
# spaces inside the text.
TEXTS = ["ΟΔΟΣ", "οδοσ", "οδος", "ΣΑΣ", "KELVIN", "\u212aelvin", "kelvin", "İi", "i̇x", "ẞ", "ß",
         "ǅ", "ǆ", "Ǆ", "ﬀ", "FF", "a\tb", "a\nb", "x\u00a0y", "abc", "ab\u0000c", "Ⅻ", "ⅻ", "𝐀",
         "Ａ", "ａ", "ΐ", "Émile", "émile", "ÉMILE", "a_b", "_", "c_%d", "%", "a%b_"]
PATTERNS = ["ΟΔΟΣ", "οδοσ", "οδος", "Σ", "σ", "ς", "σας", "\u212a", "k", "K", "\u212aEL", "İ",
            "i̇", "ẞ", "ß", "ǅ", "ǆ", "ﬀ", "ff", "\tabc", "abc\n", "\u00a0abc", "abc\u3000",
            "a\tb", "a\nb", "\u00a0", "x\u00a0y", "ⅻ", "Ⅻ", "Ａ", "b\u0000c", "ΐ", "émi%e",
            "%MILE", "É%", "%", "_", "a_", "%_%", "_%_", " % ", "%%", "c_%", "%\t"]


@pytest.mark.parametrize("kind", KINDS, ids=["scan", "gin", "gist"])
def test_case_folding_and_odd_characters(kind):
    db = tolvane.DB()
    if kind:
        db.execute("CREATE INDEX ON t USING %s (body)" % kind)
    for i, t in enumerate(TEXTS):
        db.put("t/%d" % i, json.dumps({"_collection": "t", "body": t}))
    for op in ("LIKE", "ILIKE"):
        for p in PATTERNS:
            want = sorted("t/%d" % i for i, t in enumerate(TEXTS) if matches(t, p, op == "ILIKE"))
            assert slugs(db, "SELECT _key FROM t WHERE body %s $1" % op, [p]) == want, (op, p)
    db.close()


ALPHA = "abcABCéÉΣσς _"


def test_indexes_follow_writes_compaction_and_reopen(tmp_path):
    rng = random.Random(7)
    dirs = {kind: tmp_path / str(kind) for kind in KINDS}
    dbs = {}
    for kind, d in dirs.items():
        dbs[kind] = tolvane.DB(str(d))
        dbs[kind].execute("SET WAL_SYNC = os")
        if kind:
            dbs[kind].execute("CREATE INDEX ON t USING %s (body)" % kind)
    model = {}

    def word():
        return "".join(rng.choice(ALPHA) for _ in range(rng.randrange(0, 12)))

    def value():
        if rng.random() < 0.1:
            return rng.choice([1, 2.5, None, ["abc"], {"a": "abc"}, True])
        return word()

    def each(fn):
        for db in dbs.values():
            fn(db)

    def check(ctx):
        for op in ("LIKE", "ILIKE"):
            for _ in range(40):
                p = "".join(rng.choice(ALPHA + "%") for _ in range(rng.randrange(1, 6)))
                want = sorted(s for s, d in model.items()
                              if matches(d.get("body"), p, op == "ILIKE"))
                for kind, db in dbs.items():
                    got = slugs(db, "SELECT _key FROM t WHERE body %s $1" % op, [p])
                    assert got == want, (ctx, kind, op, p)

    for step in range(9):
        kind_of_step = step % 3
        if kind_of_step == 0:  # single puts, removals and UPDATEs
            for _ in range(40):
                slug, r, v = "t/%d" % rng.randrange(60), rng.random(), value()
                if r < 0.55:
                    doc = {"_collection": "t", "body": v}
                    each(lambda db: db.put(slug, json.dumps(doc)))
                    model[slug] = doc
                elif r < 0.8:
                    if isinstance(v, str):
                        each(lambda db: db.execute("UPDATE t SET body = $1 WHERE _key = $2",
                                                   [v, slug[2:]]))
                        if slug in model:
                            model[slug]["body"] = v
                else:
                    each(lambda db: db.remove(slug))
                    model.pop(slug, None)
        elif kind_of_step == 1:  # one multi-row INSERT
            keys = rng.sample(range(60), 12)
            texts = [word() for _ in keys]
            sql = "INSERT INTO t (_key, body) VALUES " + ", ".join(
                "('%d', $%d)" % (k, i + 1) for i, k in enumerate(keys))
            each(lambda db: db.execute(sql, texts))
            for k, t in zip(keys, texts):
                model["t/%d" % k] = {"_collection": "t", "body": t}
        else:  # a transaction with a delete by pattern
            p = rng.choice("abcé")
            texts = [word() for _ in range(3)]
            keys = rng.sample(range(60), 3)

            def txn(db):
                db.execute("BEGIN")
                for k, t in zip(keys, texts):
                    db.execute("INSERT INTO t (_key, body) VALUES ($1, $2)", [str(k), t])
                db.execute("DELETE FROM t WHERE body LIKE $1", [p])
                db.execute("COMMIT")
            each(txn)
            for k, t in zip(keys, texts):
                model["t/%d" % k] = {"_collection": "t", "body": t}
            model = {s: d for s, d in model.items() if not matches(d.get("body"), p, False)}
        check("step %d" % step)
        if step % 3 == 1:
            each(lambda db: db.execute("COMPACT"))
            check("compacted after step %d" % step)
        if step % 2 == 1:
            for kind in dbs:
                dbs[kind].close()
                dbs[kind] = tolvane.DB(str(dirs[kind]))
            check("reopened after step %d" % step)
    each(lambda db: db.close())


def test_like_joined_with_other_conditions_and_pages():
    rng = random.Random(9)
    alpha = "abcABé "
    docs = {}
    for i in range(200):
        docs["t/%03d" % i] = {
            "_collection": "t", "n": rng.randrange(4),
            "body": "".join(rng.choice(alpha) for _ in range(rng.randrange(0, 10))),
            "o": "".join(rng.choice(alpha) for _ in range(rng.randrange(0, 6)))}
    dbs = []
    for kind in KINDS:
        db = tolvane.DB()
        if kind:
            db.execute("CREATE INDEX ON t USING %s (body)" % kind)
            db.execute("CREATE INDEX ON t USING %s (o)" % kind)
        for slug, d in docs.items():
            db.put(slug, json.dumps(d))
        dbs.append(db)
    like = matches
    conds = [
        ("n = 1 AND body LIKE $1", lambda d, p, q: d["n"] == 1 and like(d["body"], p, 0)),
        ("body LIKE $1 AND n = 1", lambda d, p, q: d["n"] == 1 and like(d["body"], p, 0)),
        ("body LIKE $1 OR n = 2", lambda d, p, q: d["n"] == 2 or like(d["body"], p, 0)),
        ("NOT (body ILIKE $1)", lambda d, p, q: not like(d["body"], p, 1)),
        ("body LIKE $1 AND o ILIKE $2", lambda d, p, q: like(d["body"], p, 0) and like(d["o"], q, 1)),
        ("body ILIKE $1 OR o LIKE $2", lambda d, p, q: like(d["body"], p, 1) or like(d["o"], q, 0)),
        ("n != 3 AND (body ILIKE $1 OR o ILIKE $2)",
         lambda d, p, q: d["n"] != 3 and (like(d["body"], p, 1) or like(d["o"], q, 1))),
        ("body LIKE $1 AND NOT (o LIKE $2)",
         lambda d, p, q: like(d["body"], p, 0) and not like(d["o"], q, 0)),
    ]
    for sql, pred in conds:
        for _ in range(25):
            p = "".join(rng.choice(alpha + "%") for _ in range(rng.randrange(1, 5)))
            q = "".join(rng.choice(alpha + "%") for _ in range(rng.randrange(1, 5)))
            want = sorted(s for s, d in docs.items() if pred(d, p, q))
            params = [p, q] if "$2" in sql else [p]
            for kind, db in zip(KINDS, dbs):
                ctx = (kind, sql, p, q)
                assert slugs(db, "SELECT _key FROM t WHERE " + sql, params) == want, ctx
                got = [h.slug for h in db.query(
                    "SELECT _key FROM t WHERE " + sql + " ORDER BY _key LIMIT 5 OFFSET 2", params)]
                assert got == want[2:7], ctx
                # A LIMIT without ORDER BY: that many matching rows, when there are.
                got = [h.slug for h in db.query(
                    "SELECT _key FROM t WHERE " + sql + " LIMIT 3", params)]
                assert len(got) == min(3, len(want)) and set(got) <= set(want), ctx
    for db in dbs:
        db.close()
