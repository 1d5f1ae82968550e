"""Text indexes kept current write by write. Random sequences of INSERT,
UPDATE (of indexed and unindexed columns, by key and by condition), DELETE,
put, remove, nodes moving between collections, ALTER TABLE (RENAME COLUMN,
DROP and ADD COLUMN, of indexed and unindexed columns), transactions
(committed and rolled back), COMPACT and reopen run against a table with
BM25, search and GIN indexes and a second collection with its own search
index. After every step the BM25 and search answers, scores and order of
rows, equal those of a fresh database holding the same documents in the
same member order with its indexes built from scratch; LIKE and ILIKE
answers through the GIN index (title) and the GiST path indexes (body)
equal a scan of the documents. After COMPACT
the saved search image is the fresh database's, byte for byte."""
import json
import random

import pytest

import tolvane

WORDS = [
    "quick", "brown", "fox", "lazy", "dog", "information", "retrieval", "informatics",
    "café", "crème", "straße", "ΟΔΟΣ", "東京", "tokyo", "zeta", "alpha", "beta", "gamma",
    "search", "engine", "ranking", "browm", "retreival", "ab", "x1", "the",
]
BM25_QUERIES = ["fox", "quick fox", "café crème", "ΟΔΟΣ 東京", "zeta zeta alpha", "the dog", "nothing"]
SEARCH_QUERIES = ["fox", "brown fox", "browm", "informaton retrieval", "retrieval", "creme",
                  "東京 tokyo", "quick zzzzz fox", "the", "alpha beta gamma"]
LIKE_PATTERNS = ["%bro%", "%own f%", "%é%", "%Fox%", "%ΟΔ%", "%zz%"]


class State:
    """What the test has declared and where it stands: the name of the
    BM25 column, whether column n exists, the keys used so far."""

    def __init__(self):
        self.body = "body"
        self.has_n = True
        self.next_key = 0

    def new_key(self):
        self.next_key += 1
        return "k%d" % self.next_key

    def declare(self, db):
        """The indexes on a database holding the documents."""
        db.execute("CREATE INDEX ON t USING bm25 (%s)" % self.body)
        db.execute("CREATE INDEX ON t USING search (title, %s)" % self.body)
        db.execute("CREATE INDEX ON t USING gin (title)")
        db.execute("CREATE INDEX ON t USING gist (%s)" % self.body)
        db.execute("CREATE INDEX ON u USING search (body)")


def text(rng, words=None):
    return " ".join(rng.choice(words or WORDS) for _ in range(rng.randrange(0, 9)))


def members(db, coll):
    """(slug, stored text) of the collection's members, in member order."""
    return [(h.slug, h.payload) for h in db.query("SELECT * FROM %s" % coll)]


def fresh_copy(db, state, path=None):
    """A database with the same documents, in the same member order, and
    the same indexes, built over them at once."""
    fresh = tolvane.DB(path) if path else tolvane.DB()
    for coll in ("t", "u"):
        for slug, payload in members(db, coll):
            fresh.put(slug, payload)
    state.declare(fresh)
    return fresh


def answers(db, state):
    out = []
    b = state.body
    for q in BM25_QUERIES:
        out.append(db.query("SELECT _key, BM25(%s, $1) AS s FROM t WHERE BM25(%s, $1) > 0 "
                            "ORDER BY BM25(%s, $1) DESC" % (b, b, b), [q]))
        out.append(db.query("SELECT _key, BM25(%s, $1) AS s FROM t ORDER BY BM25(%s, $1) DESC "
                            "LIMIT 3" % (b, b), [q]))
    for q in SEARCH_QUERIES:
        for coll in ("t", "u"):
            out.append(db.query("SELECT _key, SEARCH_SCORE($1) AS s FROM %s WHERE SEARCH($1) "
                                "ORDER BY SEARCH_SCORE($1) DESC" % coll, [q]))
        out.append(db.query("SELECT _key, SEARCH_SCORE($1) AS s FROM t "
                            "ORDER BY SEARCH_SCORE($1) DESC LIMIT 4", [q]))
    return [[(h.slug, h.payload) for h in rows] for rows in out]


def scan_like(db, column, pattern, fold):
    inner = pattern.strip("%")
    keys = []
    for _, payload in members(db, "t"):
        doc = json.loads(payload)
        title = doc.get(column)
        if isinstance(title, str) and (inner.lower() in title.lower() if fold else inner in title):
            keys.append(doc["_key"])
    return sorted(keys)


def check(db, state, step):
    fresh = fresh_copy(db, state)
    assert answers(db, state) == answers(fresh, state), step
    fresh.close()
    for column in ("title", state.body):
        for pattern in LIKE_PATTERNS:
            for op, fold in (("LIKE", False), ("ILIKE", True)):
                got = sorted(json.loads(h.payload)["_key"] for h in
                             db.query("SELECT _key FROM t WHERE %s %s $1" % (column, op), [pattern]))
                assert got == scan_like(db, column, pattern, fold), (step, column, op, pattern)


def random_statement(rng, db, state):
    """One random write as (description, SQL, params) or a callable."""
    keys = [json.loads(p)["_key"] for _, p in members(db, "t")]
    b = state.body
    key = rng.choice(keys) if keys else state.new_key()
    n_cols = ", n" if state.has_n else ""
    n_vals = ", $4" if state.has_n else ""
    kind = rng.randrange(14)
    if kind == 0 or not keys:
        params = [state.new_key(), text(rng), text(rng)] + ([rng.randrange(4)] if state.has_n else [])
        return ("INSERT INTO t (_key, title, %s%s) VALUES ($1, $2, $3%s)" % (b, n_cols, n_vals), params)
    if kind == 1:
        rows = []
        for _ in range(rng.randrange(2, 5)):
            vals = "'%s', '%s', '%s'" % (state.new_key(), text(rng, WORDS[:8]), text(rng, WORDS[:8]))
            rows.append("(%s%s)" % (vals, ", %d" % rng.randrange(4) if state.has_n else ""))
        return ("INSERT INTO t (_key, title, %s%s) VALUES %s" % (b, n_cols, ", ".join(rows)), None)
    if kind == 2:
        return ("UPDATE t SET %s = $1 WHERE _key = $2" % b, [text(rng), key])
    if kind == 3:
        return ("UPDATE t SET title = $1 WHERE _key = $2", [text(rng), key])
    if kind == 4 and state.has_n:
        return ("UPDATE t SET n = $1 WHERE _key = $2", [rng.randrange(4), key])
    if kind == 5 and state.has_n:
        return ("UPDATE t SET %s = $1 WHERE n = $2" % b, [text(rng), rng.randrange(4)])
    if kind == 6:
        return ("DELETE FROM t WHERE _key = $1", [key])
    if kind == 7 and state.has_n:
        return ("DELETE FROM t WHERE n = $1", [rng.randrange(6)])
    if kind == 8:
        doc = {"_collection": "t", "title": text(rng), b: rng.choice([text(rng), 17, None])}
        if rng.random() < 0.3:
            del doc[b]
        return lambda: db.put("t/" + rng.choice([key, state.new_key()]), json.dumps(doc))
    if kind == 9:
        return lambda: db.remove("t/" + key)
    if kind == 10:
        slug = "u/%d" % rng.randrange(8)
        return lambda: db.put(slug, json.dumps({"_collection": "u", "body": text(rng), "title": text(rng)}))
    if kind == 11:
        # A node of t moving to u, or one of u coming to t.
        if rng.random() < 0.5:
            return lambda: db.put("t/" + key, json.dumps({"_collection": "u", "body": text(rng)}))
        slug = "u/%d" % rng.randrange(8)
        return lambda: db.put(slug, json.dumps({"_collection": "t", "_key": state.new_key(),
                                                  "title": text(rng), b: text(rng)}))
    if kind == 12:
        # Updates that leave every indexed member as they were.
        def touch_other():
            for slug, payload in members(db, "t")[:3]:
                doc = json.loads(payload)
                doc["other"] = rng.randrange(9)
                db.put(slug, json.dumps(doc))
        return touch_other
    return ("UPDATE t SET title = $1 WHERE _key = $2", [text(rng), key])


def run(db, stmt):
    if callable(stmt):
        stmt()
    else:
        sql, params = stmt
        db.execute(sql, params) if params is not None else db.execute(sql)


def alter(rng, db, state):
    choice = rng.randrange(4)
    if choice == 0:
        new = "text" if state.body == "body" else "body"
        db.execute("ALTER TABLE t RENAME COLUMN %s TO %s" % (state.body, new))
        state.body = new
        return "rename"
    if choice == 1:
        # The indexed column dropped (its BM25 index goes; the search
        # declaration keeps the name), then added again and declared.
        db.execute("ALTER TABLE t DROP COLUMN %s" % state.body)
        db.execute("ALTER TABLE t ADD COLUMN %s TEXT" % state.body)
        db.execute("CREATE INDEX ON t USING bm25 (%s)" % state.body)
        return "drop and add " + state.body
    if state.has_n:
        db.execute("ALTER TABLE t DROP COLUMN n")
        state.has_n = False
        return "drop n"
    db.execute("ALTER TABLE t ADD COLUMN n INTEGER")
    state.has_n = True
    return "add n"


def setup(db, rng, state):
    db.execute("CREATE TABLE t (title TEXT, body TEXT, n INTEGER)")
    for _ in range(12):
        db.execute("INSERT INTO t (_key, title, body, n) VALUES ($1, $2, $3, $4)",
                   [state.new_key(), text(rng), text(rng), rng.randrange(4)])
    for i in range(4):
        db.put("u/%d" % i, json.dumps({"_collection": "u", "body": text(rng)}))
    state.declare(db)


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_every_write_leaves_answers_as_a_fresh_build(make_db, seed):
    rng = random.Random(seed)
    state = State()
    db = make_db()
    setup(db, rng, state)
    check(db, state, "declared")
    for step in range(90):
        roll = rng.random()
        if roll < 0.06:
            what = alter(rng, db, state)
        elif roll < 0.14:
            # A transaction of SQL writes, committed or rolled back.
            stmts = [random_statement(rng, db, state) for _ in range(rng.randrange(1, 5))]
            db.execute("BEGIN")
            for s in stmts:
                if not callable(s):
                    run(db, s)
            commit = rng.random() < 0.7
            db.execute("COMMIT" if commit else "ROLLBACK")
            what = "transaction " + ("committed" if commit else "rolled back")
        elif roll < 0.18 and make_db.directory:
            db.execute("COMPACT")
            what = "compact"
        elif roll < 0.21 and make_db.directory:
            db = make_db()
            what = "reopen"
        else:
            stmt = random_statement(rng, db, state)
            run(db, stmt)
            what = stmt if not callable(stmt) else "put/remove"
        check(db, state, (step, what))


def test_saved_search_image_is_a_fresh_builds(make_db, tmp_path_factory):
    if not make_db.directory:
        pytest.skip("images are saved by a directory database")
    rng = random.Random(7)
    state = State()
    db = make_db()
    setup(db, rng, state)
    for _ in range(60):
        run(db, random_statement(rng, db, state))
    db.execute("COMPACT")
    fresh_dir = tmp_path_factory.mktemp("fresh")
    fresh = fresh_copy(db, state, str(fresh_dir))
    fresh.execute("COMPACT")
    fresh.close()
    assert (make_db.dir / "search.bin").read_bytes() == (fresh_dir / "search.bin").read_bytes()
    # Reopened from the image, it answers as a fresh build.
    db = make_db()
    check(db, state, "reopened")


def test_gin_answers_equal_a_scan_through_merges(make_db):
    """Long titles over a small alphabet make the GIN index move its recent
    inserts into its bitmaps many times over among single-row INSERTs,
    UPDATEs of the title and DELETEs; LIKE and ILIKE answers equal a scan
    with recent rows waiting and just after a merge, and (in a directory)
    after COMPACT saves the index and a reopen loads it."""
    rng = random.Random(11)
    vocab = ["".join(rng.choice("abcdefghij") for _ in range(rng.randrange(3, 8)))
             for _ in range(300)] + ["Fox", "FOXES", "fox"]
    db = make_db()
    db.execute("CREATE TABLE t (title TEXT, n INTEGER)")
    db.execute("CREATE INDEX ON t USING gin (title)")
    state = State()
    live = []

    def title():
        return " ".join(rng.choice(vocab) for _ in range(rng.randrange(20, 60)))

    def check(step):
        titles = [json.loads(p).get("title") for _, p in members(db, "t")]
        pieces = ["fox", "FOX", "oxe"]
        for t in rng.sample(titles, min(4, len(titles))):
            start = rng.randrange(max(1, len(t) - 12))
            pieces.append(t[start:start + rng.randrange(3, 12)])
        for piece in pieces:
            for op, fold in (("LIKE", False), ("ILIKE", True)):
                pattern = "%" + piece + "%"
                got = sorted(json.loads(h.payload)["_key"] for h in
                             db.query("SELECT _key FROM t WHERE title %s $1" % op, [pattern]))
                assert got == scan_like(db, "title", pattern, fold), (step, op, pattern)

    for step in range(1, 1801):
        roll = rng.random()
        if roll < 0.6 or not live:
            key = state.new_key()
            db.execute("INSERT INTO t (_key, title, n) VALUES ($1, $2, $3)",
                       [key, title(), rng.randrange(4)])
            live.append(key)
        elif roll < 0.85:
            db.execute("UPDATE t SET title = $1 WHERE _key = $2", [title(), rng.choice(live)])
        elif roll < 0.95:
            key = live.pop(rng.randrange(len(live)))
            db.execute("DELETE FROM t WHERE _key = $1", [key])
        else:
            db.execute("UPDATE t SET n = $1 WHERE _key = $2", [rng.randrange(4), rng.choice(live)])
        if step % 150 == 0:
            check(step)
        if make_db.directory and step in (700, 1300):
            db.execute("COMPACT")
            check((step, "compact"))
            db = make_db()
            check((step, "reopen"))
