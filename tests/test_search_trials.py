"""Random trials of the search index on a directory database: SEARCH and
SEARCH_SCORE of random queries against the brute-force model of
test_search.Index after every step of a seeded run of puts, multi-row
INSERTs (small ones kept up to date row by row, large ones that make the
index again), transactions committed and rolled back, UPDATE and DELETE,
COMPACT (the index then loads from its saved image) and reopens. The
vocabulary holds words one or two character edits apart, accented and Greek
letters among them, so exact terms, one- and two-edit neighbours and the
rule that a held word matches only itself all come up."""
import json
import random

import pytest

import tolvane
from test_search import Index

BASE = ["quick", "brown", "retrieval", "information", "café", "résumé", "straße", "kitten",
        "sitting", "données", "fox", "dog", "naïve", "οδοσ", "tokyo"]
FIELDS = ["title", "body"]


class CachedIndex(Index):
    """The model with its neighbour lists kept per (word, edits): the score
    asks for them once per row."""

    def __init__(self, fields, docs):
        super().__init__(fields, docs)
        self._near = {}

    def near(self, token, k):
        if (token, k) not in self._near:
            self._near[token, k] = super().near(token, k)
        return self._near[token, k]


def mutate(rng, word):
    w = list(word)
    for _ in range(rng.randrange(1, 3)):
        op, c = rng.randrange(3), rng.choice("aeiouéxyzß")
        i = rng.randrange(len(w) + (op == 0))
        if op == 0:
            w.insert(i, c)
        elif op == 1 and len(w) > 1:
            del w[min(i, len(w) - 1)]
        else:
            w[min(i, len(w) - 1)] = c
    return "".join(w)


def query_rows(db, sql, params):
    return [json.loads(h.payload) for h in db.query(sql, params)]


@pytest.mark.parametrize("seed", [3, 8])
def test_search_follows_writes_compaction_and_reopen(tmp_path, seed):
    rng = random.Random(seed)
    vocab = BASE + [mutate(rng, w) for w in BASE for _ in range(2)]
    queries = vocab + [mutate(rng, w) for w in BASE] + ["zz", "ab c"]

    def text():
        return " ".join(rng.choice(vocab) for _ in range(rng.randrange(0, 6)))

    def doc():
        d = {"_collection": "d"}
        for f in FIELDS:
            r = rng.random()
            if r < 0.85:
                d[f] = text()
            elif r < 0.92:
                d[f] = 5  # not text: no words
        return d

    db = tolvane.DB(str(tmp_path))
    db.execute("SET WAL_SYNC = os")
    assert db.execute("CREATE INDEX ON d USING search (title, body)") == 1
    model = {}
    kinds_seen = set()

    def check(ctx):
        idx = CachedIndex(FIELDS, model)
        for _ in range(25):
            q = " ".join(rng.choice(queries) for _ in range(rng.randrange(1, 3)))
            want = idx.search(q)
            got = {r["_id"] for r in query_rows(db, "SELECT _id FROM d WHERE SEARCH($1)", [q])}
            assert got == want, (ctx, q)
            scores = {r["_id"]: r["s"] for r in query_rows(
                db, "SELECT _id, SEARCH_SCORE($1) AS s FROM d", [q])}
            assert set(scores) == set(model), ctx
            for slug, s in scores.items():
                w = idx.score(q, slug)
                assert abs(s - w) <= 1e-9 * max(abs(w), 1.0), (ctx, q, slug, s, w)

    kinds = ["put", "bulk", "big_bulk", "commit", "rollback", "update", "delete"]
    for step in range(12):
        kind = kinds[step % len(kinds)] if step < len(kinds) else rng.choice(kinds)
        kinds_seen.add(kind)
        if kind == "put":
            for _ in range(6):
                slug, d = "d/%d" % rng.randrange(60), doc()
                db.put(slug, json.dumps(d))
                model[slug] = d
        elif kind in ("bulk", "big_bulk"):
            # A big one is most of the table: the index is made again.
            keys = rng.sample(range(60), 40 if kind == "big_bulk" else 3)
            values, params = [], []
            for k in keys:
                d = {"_collection": "d", "title": text(), "body": text()}
                values.append("('%d', $%d, $%d)" % (k, len(params) + 1, len(params) + 2))
                params += [d["title"], d["body"]]
                model["d/%d" % k] = d
            assert db.execute("INSERT INTO d (_key, title, body) VALUES " + ", ".join(values),
                              params) == len(keys)
        elif kind in ("commit", "rollback"):
            saved = {s: dict(d) for s, d in model.items()}
            assert db.execute("BEGIN") == 0
            for _ in range(4):
                k, t = rng.randrange(60), text()
                db.execute("INSERT INTO d (_key, title) VALUES ($1, $2)", [str(k), t])
                model["d/%d" % k] = {"_collection": "d", "title": t}
            victim = rng.choice(vocab)
            db.execute("DELETE FROM d WHERE body = $1", [victim])
            model = {s: d for s, d in model.items() if d.get("body") != victim}
            if kind == "rollback":
                assert db.execute("ROLLBACK") == 0
                model = saved
            else:
                db.execute("COMMIT")
        elif kind == "update":
            t, w = text(), rng.choice(vocab)
            want = sum(1 for d in model.values() if d.get("title") == w)
            assert db.execute("UPDATE d SET body = $1 WHERE title = $2", [t, w]) == want
            for d in model.values():
                if d.get("title") == w:
                    d["body"] = t
        else:
            w = rng.choice(vocab + [""])
            db.execute("DELETE FROM d WHERE body = $1", [w])
            model = {s: d for s, d in model.items() if d.get("body") != w}
        check("step %d %s" % (step, kind))
        if step % 4 == 3:
            db.execute("COMPACT")
            check("compacted after step %d" % step)
        if step % 2 == 1:
            # After a COMPACT the index loads from its image and the writes
            # logged since are replayed over it.
            db.close()
            db = tolvane.DB(str(tmp_path))
            check("reopened after step %d" % step)
    db.close()
    assert kinds_seen == set(kinds)


def test_long_words_match_only_exactly():
    """A query word of more than 64 characters gets no typo allowance; one of
    64 or fewer gets its two edits, multi-byte letters counted as one."""
    db = tolvane.DB()
    words = {"w64": "c" * 32 + "d" * 32, "w66": "e" * 33 + "f" * 33, "uni": "é" * 40}
    for k, w in words.items():
        db.put("d/" + k, json.dumps({"_collection": "d", "body": w}))
    db.execute("CREATE INDEX ON d USING search (body)")
    cases = [
        (words["w64"], ["d/w64"]),               # exact
        ("xy" + words["w64"][2:], ["d/w64"]),    # two changed, 64 characters
        ("z" + words["w64"], []),                # one added: 65 characters
        (words["w66"][1:], []),                  # one removed: still 65
        ("zz" + words["w64"][2:], ["d/w64"]),
        (words["w66"][2:], ["d/w66"]),           # two removed: 64 characters
        ("x" + words["w66"][1:], []),            # 66 characters: exact only
        ("ab" + words["uni"][2:], ["d/uni"]),    # 80 bytes but 40 characters
        ("é" * 41, ["d/uni"]),
    ]
    for q, want in cases:
        got = sorted(h.slug for h in db.query("SELECT _key FROM d WHERE SEARCH($1)", [q]))
        assert got == want, (len(q), q)
    db.close()
