"""Randomized differential trial of BM25 under writes: every row's score, the
rows a BM25 filter keeps and the best three by score are those of an index
built afresh over the rows as they stand (brute force here: words of
letters and digits of three bytes or more, lower-cased; k1 1.2, b 0.75;
statistics over every table), through puts of text and of other kinds,
removals, UPDATE, DELETE by score, committed and rolled back transactions,
COMPACT and reopen."""
import json
import math
import os
import random
import re

import pytest

import tolvane
from query_rows import opened

VOCABULARY = ["fox", "quick", "brown", "dog", "lazy", "cat", "Fox", "FOX", "the", "ab", "x1",
              "123", "déjà", "DÉJÀ", "zebra", "run", "runs", "fox2"]


def words(text):
    return [w.lower() for w in re.findall(r"[^\W_]+", text) if len(w.lower().encode()) >= 3]


def scores(texts, query):
    """Brute-force BM25 of each text (key -> text) for the query."""
    if not texts:
        return {}
    tokens = {k: words(t) for k, t in texts.items()}
    n = len(tokens)
    avgdl = sum(map(len, tokens.values())) / n
    out = {}
    for w in dict.fromkeys(words(query)):
        df = sum(1 for ws in tokens.values() if w in ws)
        if df == 0:
            continue
        idf = max(0.0, math.log((n - df + 0.5) / (df + 0.5) + 1))
        for k, ws in tokens.items():
            tf = ws.count(w)
            if tf:
                out[k] = out.get(k, 0.0) + (tf * 2.2 * idf) / ((len(ws) * 0.75 / avgdl + 0.25) * 1.2 + tf)
    return out


@pytest.mark.parametrize("seed,directory", [(1, False), (2, True)])
def test_scores_equal_a_fresh_index_through_writes(seed, directory, tmp_path):
    rng = random.Random(seed)
    path = os.fspath(tmp_path / "db")
    db = opened(path if directory else None)
    db.execute("CREATE INDEX ON t USING bm25 (body)")
    state = {}  # (collection, key) -> body (any kind)

    def text():
        return " ".join(rng.choice(VOCABULARY) for _ in range(rng.randrange(0, 8)))

    for step in range(300):
        r = rng.random()
        k = f"k{rng.randrange(40)}"
        coll = "u" if int(k[1:]) % 5 == 0 else "t"  # u shares the field's statistics
        if r < 0.45:
            v = text() if rng.random() < 0.9 else rng.choice([5, None, ["fox"]])
            db.put(f"{coll}/{k}", json.dumps({"_collection": coll, "body": v}))
            state[(coll, k)] = v
        elif r < 0.55:
            db.remove(f"{coll}/{k}")
            state.pop((coll, k), None)
        elif r < 0.62:
            v = text()
            db.execute(f"UPDATE t SET body = '{v}' WHERE _key = '{k}'")
            if ("t", k) in state:
                state[("t", k)] = v
        elif r < 0.66:
            db.execute("DELETE FROM t WHERE BM25(body, 'zebra') > 0")
            state = {key: v for key, v in state.items()
                     if not (key[0] == "t" and isinstance(v, str) and "zebra" in words(v))}
        elif r < 0.69 and directory:
            db.execute("COMPACT")
        elif r < 0.72 and directory:
            db.close()
            db = opened(path)
        elif r < 0.78:
            db.execute("BEGIN")
            pending = {}
            for _ in range(3):
                key = f"k{rng.randrange(40)}"
                if int(key[1:]) % 5:
                    v = text()
                    db.execute(f"INSERT INTO t (_key, body) VALUES ('{key}', '{v}')")
                    pending[("t", key)] = v
            # a statement of the COMMIT reads the index after the writes before it
            db.execute("DELETE FROM t WHERE BM25(body, 'zebra') > 0")
            if rng.random() < 0.3:
                db.execute("ROLLBACK")
            else:
                db.execute("COMMIT")
                state.update(pending)
                state = {key: v for key, v in state.items()
                         if not (key[0] == "t" and isinstance(v, str) and "zebra" in words(v))}
        if step % 4:
            continue
        query = " ".join(rng.choice(VOCABULARY) for _ in range(rng.randrange(1, 3)))
        every = scores({key: v for key, v in state.items() if isinstance(v, str)}, query)
        want = {key[1]: s for key, s in every.items() if key[0] == "t"}
        got = {json.loads(h.payload)["_key"]: json.loads(h.payload)["s"]
               for h in db.query("SELECT _key, BM25(body, $1) AS s FROM t", [query])}
        assert sorted(got) == sorted(key[1] for key in state if key[0] == "t")
        for key, s in got.items():
            assert s == pytest.approx(want.get(key, 0.0), rel=1e-9, abs=1e-12), (query, key)
        kept = sorted(json.loads(h.payload)["_key"]
                      for h in db.query("SELECT _key FROM t WHERE BM25(body, $1) > 0", [query]))
        assert kept == sorted(key for key, s in want.items() if s > 0), query
        best = [json.loads(h.payload)["_key"]
                for h in db.query("SELECT _key FROM t ORDER BY BM25(body, $1) DESC LIMIT 3", [query])]
        top = sorted(want.values(), reverse=True)[:3]
        assert [want.get(key, 0.0) for key in best][:len(top)] == pytest.approx(top, rel=1e-9), query
    db.close()


# Inside a COMMIT, statements run in order and each sees what the ones
# before it wrote, also when it selects rows by a BM25 or SEARCH condition,
# whose indexes are otherwise brought up to date at the end of the COMMIT.
TEXT_CONDITIONS = [
    ("bm25", "BM25(body, 'zebra') > 0"),
    ("search", "SEARCH('zebra')"),
    ("gin", "body LIKE 'zebra'"),
    (None, "body LIKE 'zebra'"),
]
COMMITTED = [
    "INSERT INTO t (_key, body) VALUES ('new', 'zebra')",
    "UPDATE t SET body = 'zebra' WHERE _key = 'other'",
    "UPDATE t SET hit = 1 WHERE {cond}",
    "UPDATE t SET body = 'cat' WHERE _key = 'old'",
    "MATCH (x:t) WHERE x.hit = 1 INSERT (x)-[:tagged]->('t/old')",
    "DELETE FROM t WHERE {cond}",
]


@pytest.mark.parametrize("kind,cond", TEXT_CONDITIONS)
@pytest.mark.parametrize("in_commit", [False, True])
def test_statements_of_a_commit_select_by_the_writes_before_them(kind, cond, in_commit):
    db = tolvane.DB()
    db.execute("INSERT INTO t (_key, body) VALUES ('old', 'zebra'), ('other', 'cat')")
    if kind:
        db.execute(f"CREATE INDEX ON t USING {kind} (body)")
    if in_commit:
        db.execute("BEGIN")
    counts = [db.execute(q.format(cond=cond)) for q in COMMITTED]
    if in_commit:
        assert counts == [0] * len(COMMITTED)
        counts = [db.execute("COMMIT")]
    # hit: old, new and other (all 'zebra' then); edges from each of them;
    # then new and other deleted, and old, now 'cat', kept
    assert sum(counts) == 1 + 1 + 3 + 1 + 3 + 2
    rows = [json.loads(h.payload) for h in db.query("SELECT _key, body, hit FROM t")]
    assert rows == [{"_key": "old", "body": "cat", "hit": 1}]
    assert db.edge_count() == 1  # the edges of the deleted rows went with them
