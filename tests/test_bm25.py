"""BM25 through db.execute and db.query against a brute-force scorer written
here over the same tokenization: the filter, ORDER BY, bare and aliased score
columns and BM25_NORM, over one corpus in two collections that share the
indexed field, through puts, an update that drops the field, a transaction, a
removal and a reopen of a directory database."""
import json
import math

import pytest

from token_oracle import tokenize

K1 = 1.2
B = 0.75


class Oracle:
    """The documents that hold the field as a string, every collection, with
    BM25 by the textbook formula."""

    def __init__(self):
        self.docs = {}  # slug -> (collection, key, body)

    def put(self, coll, key, body):
        self.docs["%s/%s" % (coll, key)] = (coll, key, body)

    def remove(self, coll, key):
        self.docs.pop("%s/%s" % (coll, key), None)

    def scores(self, query):
        """{(collection, key): score} of every document matching a query token."""
        indexed = {s: tokenize(b) for s, (c, k, b) in self.docs.items() if isinstance(b, str)}
        n = len(indexed)
        total = sum(len(t) for t in indexed.values())
        avgdl = total / n if n and total else 1.0
        df = {}
        for toks in indexed.values():
            for t in set(toks):
                df[t] = df.get(t, 0) + 1
        terms = []
        for t in tokenize(query):
            if t in df and t not in terms:
                terms.append(t)
        out = {}
        for slug, toks in indexed.items():
            score, hit = 0.0, False
            for t in terms:
                tf = toks.count(t)
                if not tf:
                    continue
                hit = True
                idf = max(0.0, math.log((n - df[t] + 0.5) / (df[t] + 0.5) + 1))
                score += (tf * (K1 + 1) * idf) / ((len(toks) * B / avgdl + (1 - B)) * K1 + tf)
            if hit:
                c, k, _ = self.docs[slug]
                out[(c, k)] = score
        return out


def close(a, b):
    return abs(a - b) <= 1e-9 * max(abs(a), abs(b), 1e-300)


CORPUS_A = [
    "The quick brown fox jumps over the lazy dog",
    "Café crème and crème brûlée at the café",
    "Die Straße ist groß, STRASSE und straße",
    "ΟΔΟΣ and οδός: the Greek road, ΟΔΟΣ again",
    "東京 大阪 京都 東京 tokyo",
    "zeta alone among many other words here filling the document up",
    "fox fox fox dog 12345 ⅻ numbers ²³⁴",
    "ab cd ef",  # no token of three bytes
    "Crème de la crème, café noir, fox",
]
# Collection b: many short documents that match "zeta" far better than a's.
CORPUS_B = ["zeta zeta zeta"] * 120 + ["quick zeta", "东京 tokyo café"]

QUERIES = [
    "fox", "quick fox", "café", "CRÈME", "straße", "ΟΔΟΣ", "οδος", "東京", "tokyo 東京",
    "zeta", "12345", "ⅻ", "²³⁴", "dog the", "fox fox", "missing words",
]


def load(db, oracle):
    for i, body in enumerate(CORPUS_A):
        db.put("a/%d" % i, json.dumps({"_collection": "a", "body": body, "n": i}))
        oracle.put("a", str(i), body)
    for i, body in enumerate(CORPUS_B):
        db.put("b/%d" % i, json.dumps({"_collection": "b", "body": body}))
        oracle.put("b", str(i), body)
    # Not a string: not indexed, never a match.
    db.put("a/num", json.dumps({"_collection": "a", "body": 7}))
    oracle.put("a", "num", 7)


def rows(db, sql, params=None):
    return [json.loads(h.payload) for h in db.query(sql, params)]


def keys_of(oracle, coll):
    return sorted(k for (c, k, _) in oracle.docs.values() if c == coll)


def check(db, oracle, colls=("a", "b")):
    """Every BM25 form of every query equals the oracle."""
    for coll in colls:
        members = keys_of(oracle, coll)
        for q in QUERIES:
            want = {k: s for (c, k), s in oracle.scores(q).items() if c == coll}
            ctx = "%s %r" % (coll, q)
            # Bare and aliased columns and BM25_NORM, every row.
            got = rows(db, "SELECT _key, BM25(body, $1), BM25(body, $1) AS s, "
                           "BM25_NORM(body, $1, 2) AS n FROM %s" % coll, [q])
            assert sorted(r["_key"] for r in got) == members, ctx
            for r in got:
                w = want.get(r["_key"], 0.0)
                assert close(r["_bm25_body_score"], w), (ctx, r)
                assert close(r["s"], w), (ctx, r)
                assert close(r["n"], w / (2 + w) if w > 0 else 0.0), (ctx, r)
            # The filter: every match above the minimum, however many better
            # matches the other collection holds.
            for minimum in (0, 0.5):
                got = rows(db, "SELECT _key FROM %s WHERE BM25(body, $1) > %s"
                           % (coll, minimum), [q])
                assert sorted(r["_key"] for r in got) == \
                    sorted(k for k, s in want.items() if s > minimum), (ctx, minimum)
            # ORDER BY ... DESC: the best scores in order; ids may differ only
            # among equal scores. The plain term under a limit reads the
            # postings; the expression (equal to it) and no limit sort the rows.
            full = sorted((want.get(k, 0.0) for k in members), reverse=True)
            orders = [(e, cut) for e in ("BM25(body, $1)", "2 * BM25(body, $1) - BM25(body, $1)")
                      for cut in ((10, 0), (3, 2), (len(members) + 5, 0))]
            orders.append(("BM25(body, $1)", None))
            for order, cut in orders:
                tail = " LIMIT %d OFFSET %d" % cut if cut else ""
                got = rows(db, "SELECT _key, BM25(body, $1) AS s FROM %s ORDER BY %s DESC%s"
                           % (coll, order, tail), [q])
                expect = full[cut[1]:cut[1] + cut[0]] if cut else full
                ctx = "%s %r %s%s" % (coll, q, order, tail)
                assert len(got) == len(expect), ctx
                for r, w in zip(got, expect):
                    assert close(r["s"], w), (ctx, r, w)
                    assert close(want.get(r["_key"], 0.0), w), (ctx, r, w)
                assert len({r["_key"] for r in got}) == len(got), ctx


@pytest.fixture
def loaded(make_db):
    db = make_db()
    oracle = Oracle()
    load(db, oracle)
    assert db.execute("CREATE INDEX ON a USING bm25 (body)") == 1
    return make_db, db, oracle


def test_tokenizer_of_the_oracle():
    # The oracle's own tokenization, on the cases the corpus leans on.
    cases = [
        ("ΟΔΟΣ", ["οδος"]), ("Straße", ["straße"]), ("ab abc éa", ["abc", "éa"]),
        ("東 京都", ["東", "京都"]), ("x² ⅻ", ["x²", "ⅻ"]),
    ]
    for text, want in cases:
        assert tokenize(text) == want, text


def test_scores_equal_the_oracle_after_declaration(loaded):
    _, db, oracle = loaded
    check(db, oracle)


def test_writes_keep_scores_current(loaded):
    make_db, db, oracle = loaded
    steps = [
        # A put of a new matching document, and of one in the other collection.
        ("put", "a", "new", "Quick FOX café ΟΔΟΣ"),
        ("put", "b", "new", "fox fox zeta"),
        # An update that drops the field, and one that makes it a number: the
        # node no longer matches its old text.
        ("put", "a", "0", None),
        ("put", "a", "1", 42),
        # An update that changes the text.
        ("put", "a", "2", "straße only"),
    ]
    for op, coll, key, body in steps:
        doc = {"_collection": coll}
        if body is not None:
            doc["body"] = body
        db.put("%s/%s" % (coll, key), json.dumps(doc))
        oracle.put(coll, key, body)
        check(db, oracle)
    # A transaction and a multi-row INSERT rebuild once, at the end.
    assert db.execute("BEGIN") == 0
    db.execute("INSERT INTO a (_key, body) VALUES ('t1', 'fox in a transaction')")
    db.execute("INSERT INTO b (_key, body) VALUES ('t2', 'zeta café'), ('t3', 'tokyo')")
    assert db.execute("COMMIT") > 0
    oracle.put("a", "t1", "fox in a transaction")
    oracle.put("b", "t2", "zeta café")
    oracle.put("b", "t3", "tokyo")
    check(db, oracle)
    if make_db.directory:
        db = make_db()
        check(db, oracle)


def test_removed_document_never_comes_back(loaded):
    make_db, db, oracle = loaded
    db.remove("a/0")  # "The quick brown fox ..."
    oracle.remove("a", "0")
    for q in ("fox", "quick", "dog the"):
        for sql in ("SELECT _key FROM a WHERE BM25(body, $1) > 0",
                    "SELECT _key FROM a ORDER BY BM25(body, $1) DESC LIMIT 3",
                    "SELECT _key, BM25(body, $1) FROM a"):
            assert "0" not in [r["_key"] for r in rows(db, sql, [q])], (sql, q)
        assert "0" not in [r["_key"] for r in rows(
            db, "SELECT _key FROM ALL WHERE BM25(body, $1) > 0", [q])], q
    # A later write rebuilds the index: every score is the oracle's again.
    db.put("a/later", json.dumps({"_collection": "a", "body": "later fox"}))
    oracle.put("a", "later", "later fox")
    check(db, oracle)
    if make_db.directory:
        db = make_db()
        check(db, oracle)


def test_reopen_rebuilds_the_index(make_db):
    if not make_db.directory:
        pytest.skip("a reopen needs a directory database")
    db = make_db()
    oracle = Oracle()
    assert db.execute("CREATE INDEX ON a USING bm25 (body)") == 1
    load(db, oracle)  # written after the declaration: replayed after it
    db = make_db()
    check(db, oracle)
    db.remove("b/0")
    oracle.remove("b", "0")
    db = make_db()  # the open rebuilds: the removal's statistics are gone
    check(db, oracle)


def test_dropped_declaration_answers_nothing(loaded):
    _, db, _ = loaded
    assert rows(db, "SELECT _key FROM a WHERE BM25(body, 'fox') > 0")
    assert db.execute("DROP INDEX ON a USING bm25 (body)") == 1
    # Without the index there are no scores: every use of them is refused.
    for sql in ("SELECT _key FROM a WHERE BM25(body, 'fox') > 0",
                "SELECT _key, BM25(body, 'fox') FROM a",
                "SELECT _key FROM a ORDER BY BM25(body, 'fox') DESC LIMIT 2",
                "SELECT _key, BM25_NORM(body, 'fox', 1) AS n FROM a"):
        with pytest.raises(OSError, match="^no bm25 index on field 'body'$"):
            db.query(sql)
    with pytest.raises(OSError, match="^no bm25 index on field 'body'$"):
        db.execute("DELETE FROM a WHERE BM25(body, 'fox') > 0")


def test_working_set_rule(loaded):
    _, db, oracle = loaded
    want = sorted(k for (c, k), s in oracle.scores("fox").items() if c == "a" and s > 0)
    # A filter that empties the working set before the BM25 filter keeps it empty.
    assert rows(db, "SELECT _key FROM a WHERE n > 1000 AND BM25(body, 'fox') > 0") == []
    got = rows(db, "SELECT _key FROM a WHERE n >= 0 AND BM25(body, 'fox') > 0")
    assert sorted(r["_key"] for r in got) == want
    # From the whole database: the matches of every collection.
    every = sorted((c, k) for (c, k), s in oracle.scores("zeta").items() if s > 0)
    got = rows(db, "SELECT _collection, _key FROM ALL WHERE BM25(body, 'zeta') > 0")
    assert sorted((r["_collection"], r["_key"]) for r in got) == every
    # Ranked over the whole database: the best scores of every node, then
    # nodes scoring 0.
    scores = oracle.scores("quick zeta")
    full = sorted((scores.get((c, k), 0.0) for (c, k, _) in oracle.docs.values()), reverse=True)
    for limit in (5, len(full) + 3):
        got = rows(db, "SELECT _collection, _key, BM25(body, 'quick zeta') AS s FROM ALL "
                       "ORDER BY BM25(body, 'quick zeta') DESC LIMIT %d" % limit)
        assert len(got) == min(limit, len(full))
        for r, w in zip(got, full):
            assert close(r["s"], w) and close(scores.get((r["_collection"], r["_key"]), 0.0), w)


@pytest.mark.parametrize("threshold", [-1, -0.25, 0, 0.5])
@pytest.mark.parametrize("query", ["fox", "quick zeta", "ab"])
def test_a_threshold_below_zero_keeps_the_rows_that_score_zero(loaded, query, threshold):
    # A row holding none of the words scores 0, in a condition as in an item:
    # a negative threshold keeps it, on every route a BM25 filter takes.
    _, db, oracle = loaded
    scores = oracle.scores(query)
    every = [(c, k) for (c, k, _) in oracle.docs.values()]
    want_all = sorted(ck for ck in every if scores.get(ck, 0.0) > threshold)
    want_a = sorted(k for (c, k) in want_all if c == "a")
    args = [query, threshold]
    got = rows(db, "SELECT _key FROM a WHERE BM25(body, $1) > $2", args)
    assert sorted(r["_key"] for r in got) == want_a
    # After another step, and through NOT and OR: the same rows.
    got = rows(db, "SELECT _key FROM a WHERE _key != 'none' AND BM25(body, $1) >= $2", args)
    assert sorted(r["_key"] for r in got) == want_a
    got = rows(db, "SELECT _key FROM a WHERE NOT BM25(body, $1) > $2", args)
    assert sorted(r["_key"] for r in got) == sorted(
        k for (c, k) in every if c == "a" and k not in want_a)
    got = rows(db, "SELECT _key FROM a WHERE BM25(body, $1) > $2 OR _key = 'none'", args)
    assert sorted(r["_key"] for r in got) == want_a
    got = rows(db, "SELECT _collection, _key FROM ALL WHERE BM25(body, $1) > $2", args)
    assert sorted((r["_collection"], r["_key"]) for r in got) == want_all
    assert rows(db, "SELECT COUNT(*) AS c FROM a WHERE BM25(body, $1) > $2", args) == [
        {"c": len(want_a)}]
    got = rows(db, "SELECT a._key AS k FROM MATCH (a:a) WHERE BM25(a.body, $1) > $2", args)
    assert sorted(r["k"] for r in got) == want_a


@pytest.mark.parametrize("query", ["", "a b ! ?", "x" * (1 << 20), "ab " * 1000])
def test_queries_without_known_tokens(loaded, query):
    _, db, _ = loaded
    assert rows(db, "SELECT _key FROM a WHERE BM25(body, $1) > 0", [query]) == []
    got = rows(db, "SELECT _key, BM25(body, $1) AS s FROM a ORDER BY BM25(body, $1) DESC "
                   "LIMIT 4", [query])
    assert len(got) == 4 and all(r["s"] == 0 for r in got)


def test_empty_corpus(make_db):
    db = make_db()
    assert db.execute("CREATE INDEX ON a USING bm25 (body)") == 1
    assert rows(db, "SELECT _key FROM a WHERE BM25(body, 'fox') > 0") == []
    assert rows(db, "SELECT _key FROM a ORDER BY BM25(body, 'fox') DESC LIMIT 3") == []
    db.put("a/1", json.dumps({"_collection": "a", "title": "no body"}))
    got = rows(db, "SELECT _key, BM25(body, 'fox') FROM a")
    assert got == [{"_key": "1", "_bm25_body_score": 0}]


# ---- the live index against a fresh build ----------------------------------

LIVE_BASE = {
    "a/1": "apple pie with apple cream",
    "a/2": "apple tart and plum crumble",
    "a/3": "plum cake",
    "a/4": "rare fruit: quince and medlar",
    "a/5": "pear and apple and plum and quince",
    "b/1": "apple apple apple",
    "b/2": "medlar jelly",
    "b/3": "cream tea with scones",
}
LIVE_QUERIES = ["apple", "plum", "quince", "medlar", "apple plum", "rare quince pear",
                "cream tea apple", "crumble", "jelly medlar quince plum apple pie"]


def apply_op(db, model, op):
    """Applies one write to the database and to the model {slug: body}."""
    kind, args = op[0], op[1:]
    if kind == "put":
        slug, body = args
        db.put(slug, json.dumps({"_collection": slug.split("/")[0], "body": body}))
        model[slug] = body
    elif kind == "remove":
        db.remove(args[0])
        model.pop(args[0], None)
    elif kind == "delete":  # SQL DELETE of the keys given
        coll, keys = args
        for key in keys:
            db.execute("DELETE FROM %s WHERE _key = $1" % coll, [key])
            model.pop("%s/%s" % (coll, key), None)
    elif kind == "update":  # SQL UPDATE of one key's text
        coll, key, body = args
        db.execute("UPDATE %s SET body = $1 WHERE _key = $2" % coll, [body, key])
        model["%s/%s" % (coll, key)] = body
    else:  # BEGIN or COMMIT
        db.execute(kind.upper())


def fresh_db(model):
    """A new in-memory database holding exactly the model's documents."""
    import tolvane
    db = tolvane.DB()
    for slug, body in model.items():
        db.put(slug, json.dumps({"_collection": slug.split("/")[0], "body": body}))
    assert db.execute("CREATE INDEX ON a USING bm25 (body)") == 1
    return db


def bm25_answers(db):
    """Every BM25 answer of every query: all scores, the ranked best, the filter."""
    out = {}
    for q in LIVE_QUERIES:
        got = rows(db, "SELECT _collection, _key, BM25(body, $1) AS s FROM ALL", [q])
        out[q, "scores"] = sorted((r["_collection"], r["_key"], r["s"]) for r in got)
        got = rows(db, "SELECT BM25(body, $1) AS s FROM ALL ORDER BY BM25(body, $1) DESC LIMIT 3", [q])
        out[q, "best"] = [r["s"] for r in got]
        got = rows(db, "SELECT _collection, _key FROM ALL WHERE BM25(body, $1) > 0.3", [q])
        out[q, "filter"] = sorted((r["_collection"], r["_key"]) for r in got)
    return out


LIVE_SEQUENCES = {
    "remove one": [("remove", "a/1")],
    "remove every holder of a term": [("remove", "a/4"), ("remove", "a/5")],
    "remove in both collections": [("remove", "b/1"), ("remove", "a/2"), ("remove", "b/2")],
    "remove a node without the field": [("put", "a/9", 5), ("remove", "a/9"), ("remove", "a/3")],
    "remove everything": [("remove", s) for s in sorted(LIVE_BASE)],
    "update then remove": [("put", "a/1", "plum plum plum"), ("remove", "a/2")],
    "remove then update another": [("remove", "a/5"), ("put", "a/3", "apple quince")],
    "remove then put again": [("remove", "a/1"), ("put", "a/1", "medlar apple")],
    "remove, put, remove": [("remove", "a/2"), ("put", "b/9", "apple tart"), ("remove", "a/5")],
    "sql delete and update": [("delete", "a", ["1", "4"]), ("update", "a", "2", "quince quince"),
                              ("delete", "a", ["3"])],
    "transaction": [("begin",), ("delete", "a", ["5"]), ("update", "a", "1", "plum"),
                    ("delete", "a", ["2"]), ("commit",), ("remove", "a/3")],
}


@pytest.mark.parametrize("name", sorted(LIVE_SEQUENCES))
def test_live_index_scores_like_a_fresh_build(make_db, name):
    """After any sequence of puts, updates and removals, the index kept up
    live answers every BM25 query exactly (to the bit) like one built over
    the same final documents, and so does the index rebuilt by a reopen."""
    db = make_db()
    model = {}
    for slug, body in LIVE_BASE.items():
        apply_op(db, model, ("put", slug, body))
    assert db.execute("CREATE INDEX ON a USING bm25 (body)") == 1
    for op in LIVE_SEQUENCES[name]:
        apply_op(db, model, op)
    want = bm25_answers(fresh_db(model))
    assert bm25_answers(db) == want
    if make_db.directory:
        assert bm25_answers(make_db()) == want
