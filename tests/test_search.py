"""The typo-tolerant search index through db.execute and db.query: WHERE
SEARCH and SEARCH_SCORE against a brute-force oracle written here (Levenshtein
in characters over the collection's terms, the edit allowance by byte length,
exact terms first, every query word required, and the ranking cascade), over
two collections with their own indexes, through puts, updates, a node that
moves to the other collection, removals, a transaction, DROP INDEX and a
reopen of a directory database; then the ranking order on small fixtures and
bad or edge input."""
import json

import pytest

import tolvane

from token_oracle import tokenize


def distinct(tokens):
    seen, out = set(), []
    for t in tokens:
        if t not in seen:
            seen.add(t)
            out.append(t)
    return out


def levenshtein(a, b):
    """Edits in characters: insert, delete and substitute cost 1."""
    prev = list(range(len(b) + 1))
    for i, ca in enumerate(a, 1):
        cur = [i]
        for j, cb in enumerate(b, 1):
            cur.append(min(prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (ca != cb)))
        prev = cur
    return prev[-1]


# Tokens of more characters than this are looked up exactly.
LONGEST_FUZZY = 64


def allowance(token):
    n = len(token.encode("utf-8"))
    return 0 if n < 5 else 1 if n < 9 else 2


def near_terms(terms, token, k):
    if len(token) > LONGEST_FUZZY:
        return [token] if token in terms else []
    return [u for u in terms if levenshtein(token, u) <= k]


class Index:
    """One collection's index: documents in any order (the answers do not
    depend on it), each with its per-field tokens."""

    def __init__(self, fields, docs):
        # docs: slug -> document (dict)
        self.fields = fields
        self.docs = {}
        for slug, doc in docs.items():
            per_field = [tokenize(doc[f]) if isinstance(doc.get(f), str) else []
                         for f in fields]
            blocks, p = {}, 0
            for toks in per_field:
                for t in toks:
                    blocks.setdefault(t, set()).add(min(p // 8, 65535))
                    p += 1
            self.docs[slug] = (per_field, blocks)
        self.terms = sorted({t for per_field, _ in self.docs.values()
                             for toks in per_field for t in toks},
                            key=lambda t: t.encode("utf-8"))

    def holding(self, term):
        return {s for s, (pf, _) in self.docs.items() if any(term in toks for toks in pf)}

    def near(self, token, k):
        return near_terms(self.terms, token, k)

    def search(self, query):
        tokens = distinct(tokenize(query))
        if not tokens:
            return set()
        result = None
        for t in tokens:
            found = self.holding(t)
            if not found:
                k = allowance(t)
                found = set()
                if k:
                    for u in self.near(t, k):
                        found |= self.holding(u)
                if not found:
                    return set()
            result = found if result is None else result & found
        return result

    def score(self, query, slug):
        tokens = distinct(tokenize(query))
        n = len(tokens)
        if n == 0 or slug not in self.docs:
            return 0.0
        per_field, blocks = self.docs[slug]
        inside = {t for toks in per_field for t in toks}
        matched, cost = [], 0
        for t in tokens:
            size = len(t.encode("utf-8"))
            m = []
            if t in inside:
                m = [t]
            else:
                for k, least in ((1, 5), (2, 9)):
                    if size < least:
                        break
                    near = self.near(t, k)
                    if any(u in inside for u in near):
                        m, cost = near, cost + k
                        break
            matched.append(m)
        hits = sum(1 for m in matched if m)
        if hits == 0:
            return 0.0
        nf = len(self.fields)
        best = nf
        for m in matched:
            for u in m:
                for f in range(nf):
                    if u in per_field[f]:
                        best = min(best, f)
                        break
        if n < 2:
            proximity = 1000000.0
        else:
            total, pairs = 0.0, 0
            for a, b in zip(matched, matched[1:]):
                ba = set().union(*(blocks.get(u, set()) for u in a)) if a else set()
                bb = set().union(*(blocks.get(u, set()) for u in b)) if b else set()
                if not ba or not bb:
                    continue
                gap = min(abs(x - y) for x in ba for y in bb)
                total += 1.0 / (gap + 1.0)
                pairs += 1
            proximity = total / pairs * 1000000.0 if pairs else 500000.0
        attribute = (1.0 - best / (nf - 1.0)) * 1000.0 if nf >= 2 and best < nf else 1000.0
        counts = [min(len(toks), 65535) for toks in per_field]
        q = n % 65536
        nonzero = [c for c in counts if c]
        if q in counts:
            exact = 1.0
        elif nonzero and q < min(nonzero):
            exact = q / min(nonzero)
        else:
            exact = 0.0
        ratio = hits / n
        typo = 1.0 - cost / (2.0 * hits)
        return ((((typo * 1000000000.0) + (ratio * 1000000000000.0)) + proximity)
                + attribute) + exact


class Oracle:
    """The stored documents and the search declarations, per collection."""

    def __init__(self):
        self.docs = {}  # slug -> document
        self.declared = {}  # collection -> fields

    def put(self, slug, doc):
        self.docs[slug] = doc

    def remove(self, slug):
        self.docs.pop(slug, None)

    def index(self, coll):
        fields = self.declared.get(coll)
        if fields is None:
            return None
        return Index(fields, {s: d for s, d in self.docs.items()
                              if d.get("_collection") == coll})

    def members(self, coll):
        return sorted(s for s, d in self.docs.items() if d.get("_collection") == coll)


def close(a, b):
    return abs(a - b) <= 1e-9 * max(abs(a), abs(b), 1e-300)


DOCS = {
    "docs/0": {"title": "Quick brown fox", "body": "The lazy dog sleeps"},
    "docs/1": {"title": "Brown bears", "body": "quick rivers and brown fish"},
    "docs/2": {"title": "Information retrieval", "body": "search engines rank documents"},
    "docs/3": {"title": "Informatics", "body": "retrieval of informations is hard"},
    "docs/4": {"title": "Café crème", "body": "Die Straße, ΟΔΟΣ the Greek road"},
    "docs/5": {"title": 7},
    "docs/6": {"title": "kitchen", "body": "the quick fox ran far far away from "
                                           "every single brown dog in town"},
    "docs/7": {"title": "", "body": "dog " + "filler " * 40 + "fox"},
    "docs/8": {"title": "dog days", "body": "fox"},
    "docs/9": {"title": "東京 大阪", "body": "tokyo osaka retrievel"},
}
NOTES = {
    "notes/0": {"body": "quick brown fox"},
    "notes/1": {"body": "retrieval systems and information"},
    "notes/2": {"body": "brown brown brown"},
    "notes/3": {"title": "fox in the title only"},
}

QUERIES = [
    "fox", "brown fox", "fox brown", "quick fox", "dog fox", "browm", "quikc brown", "brwn",
    "informaton retrieval", "infromation", "retreival", "retrieva", "informatic", "creme",
    "cafe", "straße", "ΟΔΟΣ", "οδοσ", "東京", "fox fox", "quick zzzzz fox", "zzzzz", "the",
    "filler", "dog days", "rivers fish", "informations retrieval",
]


def load(db, oracle):
    for coll, docs in (("docs", DOCS), ("notes", NOTES)):
        for slug, doc in docs.items():
            doc = dict(doc, _collection=coll)
            db.put(slug, json.dumps(doc))
            oracle.put(slug, doc)


def rows(db, sql, params=None):
    return [json.loads(h.payload) for h in db.query(sql, params)]


def check(db, oracle, colls=("docs", "notes")):
    """SEARCH and SEARCH_SCORE of every query equal the oracle; a table
    without a search index refuses both."""
    for coll in colls:
        idx = oracle.index(coll)
        members = oracle.members(coll)
        if not idx:
            for sql in ("SELECT _id FROM %s WHERE SEARCH($1)",
                        "SELECT _id, SEARCH_SCORE($1) AS s FROM %s",
                        "SELECT _id FROM %s ORDER BY SEARCH_SCORE($1) DESC"):
                with pytest.raises(OSError, match="^no search index on table '%s'$" % coll):
                    db.query(sql % coll, ["fox"])
            continue
        table_order = [r["_id"] for r in rows(db, "SELECT _id FROM %s" % coll)]
        for q in QUERIES:
            ctx = "%s %r" % (coll, q)
            want = idx.search(q) if idx else set()
            got = rows(db, "SELECT _id FROM %s WHERE SEARCH($1)" % coll, [q])
            assert sorted(r["_id"] for r in got) == sorted(want), ctx
            # The rows come in the table's own order.
            assert [r["_id"] for r in got] == [r for r in table_order if r in want], ctx
            # Every member's score: by the index of its own collection.
            got = rows(db, "SELECT _id, SEARCH_SCORE($1) AS s FROM %s" % coll, [q])
            assert sorted(r["_id"] for r in got) == members, ctx
            for r in got:
                w = idx.score(q, r["_id"]) if idx else 0.0
                assert close(r["s"], w), (ctx, r, w)
            # Filter and sort together: the best scores first.
            got = rows(db, "SELECT _id, SEARCH_SCORE($1) AS s FROM %s WHERE SEARCH($1) "
                           "ORDER BY SEARCH_SCORE($1) DESC LIMIT 5" % coll, [q])
            expect = sorted((idx.score(q, s) for s in want), reverse=True)[:5] if idx else []
            assert [r["s"] for r in got] == pytest.approx(expect, rel=1e-9), ctx
            assert all(r["_id"] in want for r in got), ctx
            # The whole order, ties included, and a ranking by another query:
            # as the scores of every member give it, equal scores in the
            # table's order.
            for other in (q, "brown fox", "retreival informaton"):
                score_of = {r["_id"]: r["s"] for r in rows(
                    db, "SELECT _id, SEARCH_SCORE($1) AS s FROM %s" % coll, [other])}
                ranked = sorted((r for r in table_order if r in want), key=lambda r: -score_of[r])
                for sql, sl in (("ORDER BY SEARCH_SCORE($2) DESC", slice(None)),
                                ("ORDER BY SEARCH_SCORE($2) DESC LIMIT 3", slice(3)),
                                ("ORDER BY SEARCH_SCORE($2) DESC LIMIT 2 OFFSET 1", slice(1, 3))):
                    got = rows(db, "SELECT _id FROM %s WHERE SEARCH($1) %s" % (coll, sql), [q, other])
                    assert [r["_id"] for r in got] == ranked[sl], (ctx, other, sql)
                got = rows(db, "SELECT _id FROM %s WHERE SEARCH($1) ORDER BY SEARCH_SCORE($2) ASC" % coll,
                           [q, other])
                assert [r["_id"] for r in got] == sorted(
                    (r for r in table_order if r in want), key=lambda r: score_of[r]), (ctx, other)


@pytest.fixture
def loaded(make_db):
    db = make_db()
    oracle = Oracle()
    load(db, oracle)
    assert db.execute("CREATE INDEX ON docs USING search (title, body)") == 1
    assert db.execute("CREATE INDEX ON notes USING search (body)") == 1
    oracle.declared = {"docs": ["title", "body"], "notes": ["body"]}
    return make_db, db, oracle


def test_oracle_itself():
    # The oracle on cases it leans on: character edits, the allowance, the
    # cascade's examples.
    assert levenshtein("crème", "creme") == 1
    assert levenshtein("quikc", "quick") == 2
    assert [allowance(t) for t in ("brwn", "browm", "retrieva", "retreival")] == [0, 1, 1, 2]
    one = Index(["title"], {"x": {"title": "quick brown fox"}})
    assert one.score("fox", "x") == 1e9 + 1e12 + 1e6 + 1000 + 1 / 3
    assert one.score("quick brown fox", "x") == 1e9 + 1e12 + 1e6 + 1000 + 1.0
    assert one.score("browm", "x") == 0.5e9 + 1e12 + 1e6 + 1000 + 1 / 3
    assert one.search("quikc brown") == set() and one.search("bro") == set()


def test_answers_equal_the_oracle_after_declaration(loaded):
    _, db, oracle = loaded
    check(db, oracle)


def test_writes_keep_answers_current(loaded):
    make_db, db, oracle = loaded
    steps = [
        # A new matching document; an update of an indexed field; one that
        # drops a field; one that only changes an unindexed member.
        ("docs/new", {"_collection": "docs", "title": "Quick brwn fox", "body": "fresh"}),
        ("docs/0", {"_collection": "docs", "title": "Slow grey wolf", "body": "The lazy dog"}),
        ("docs/2", {"_collection": "docs", "title": "Information retrieval"}),
        ("docs/8", {"_collection": "docs", "title": "dog days", "body": "fox", "n": 3}),
        # A node that moves to the other collection: gone from its old index.
        ("docs/1", {"_collection": "notes", "body": "quick rivers and brown fish"}),
        # And one that leaves every collection.
        ("notes/0", {"body": "quick brown fox"}),
    ]
    for slug, doc in steps:
        db.put(slug, json.dumps(doc))
        oracle.put(slug, doc)
        check(db, oracle)
    db.remove("docs/6")
    oracle.remove("docs/6")
    check(db, oracle)
    # A transaction and a multi-row INSERT rebuild once, at the end.
    assert db.execute("BEGIN") == 0
    db.execute("INSERT INTO docs (_key, title, body) VALUES ('t1', 'fox in a transaction', 'x')")
    db.execute("INSERT INTO notes (_key, body) VALUES ('t2', 'brown retrieval'), "
               "('t3', 'informaton')")
    db.execute("DELETE FROM docs WHERE _key = '7'")
    assert db.execute("COMMIT") > 0
    oracle.put("docs/t1", {"_collection": "docs", "title": "fox in a transaction", "body": "x"})
    oracle.put("notes/t2", {"_collection": "notes", "body": "brown retrieval"})
    oracle.put("notes/t3", {"_collection": "notes", "body": "informaton"})
    oracle.remove("docs/7")
    check(db, oracle)
    # An UPDATE of an indexed column.
    db.execute("UPDATE notes SET body = 'fox days' WHERE _key = '2'")
    oracle.docs["notes/2"]["body"] = "fox days"
    check(db, oracle)
    if make_db.directory:
        db = make_db()
        check(db, oracle)


# Writes on the same rows inside one COMMIT: a row taken out and written
# again, written and taken out, and many taken out at once (a share of the
# table that the end of the group could rebuild from) with some back.
GROUPS = {
    "delete, then insert the key again": [
        ("del", "3"), ("ins", "3", "brown fox returns", "informaton retreival")],
    "insert a new key, then delete it": [
        ("ins", "n1", "quick brown fox", "fox fox"), ("del", "n1")],
    "update an indexed field, then delete": [("upd", "4", "quick fox"), ("del", "4")],
    "delete, insert again, update": [
        ("del", "0"), ("ins", "0", "slow", "brown dog"), ("upd", "0", "quick brown fox")],
    "delete most rows, one comes back": [
        ("del", "0"), ("del", "1"), ("del", "2"), ("del", "6"), ("del", "8"), ("del", "9"),
        ("ins", "6", "brown retrieval", "the fox")],
    "delete a key twice and one never stored": [("del", "2"), ("del", "2"), ("del", "nothing")],
}


@pytest.mark.parametrize("end", ["COMMIT", "ROLLBACK"])
@pytest.mark.parametrize("name", list(GROUPS))
def test_writes_on_the_same_rows_in_one_group(loaded, tmp_path_factory, name, end):
    make_db, db, oracle = loaded
    assert db.execute("BEGIN") == 0
    after = Oracle()
    after.declared = dict(oracle.declared)
    after.docs = dict(oracle.docs)
    for step in GROUPS[name]:
        slug = "docs/" + step[1]
        if step[0] == "del":
            db.execute("DELETE FROM docs WHERE _key = $1", [step[1]])
            after.remove(slug)
        elif step[0] == "ins":
            db.execute("INSERT INTO docs (_key, title, body) VALUES ($1, $2, $3)", list(step[1:]))
            after.put(slug, {"_collection": "docs", "_key": step[1], "title": step[2], "body": step[3]})
        else:
            db.execute("UPDATE docs SET title = $1 WHERE _key = $2", [step[2], step[1]])
            after.put(slug, dict(after.docs[slug], title=step[2]))
    db.execute(end)
    if end == "COMMIT":
        oracle = after
    check(db, oracle)
    # Later single writes find the index in line.
    db.execute("INSERT INTO docs (_key, title, body) VALUES ('late', 'brown fox', 'retrieval')")
    oracle.put("docs/late", {"_collection": "docs", "title": "brown fox", "body": "retrieval"})
    db.execute("DELETE FROM docs WHERE _key = '7'")
    oracle.remove("docs/7")
    check(db, oracle)
    if not make_db.directory:
        return
    # The saved image holds only the rows that are there: a fresh build over
    # them, in the same member order, saves the same bytes.
    db.execute("COMPACT")
    fresh_dir = tmp_path_factory.mktemp("fresh")
    fresh = tolvane.DB(str(fresh_dir))
    for coll in ("docs", "notes"):
        for h in db.query("SELECT * FROM %s" % coll):
            fresh.put(h.slug, h.payload)
    fresh.execute("CREATE INDEX ON docs USING search (title, body)")
    fresh.execute("CREATE INDEX ON notes USING search (body)")
    fresh.execute("COMPACT")
    fresh.close()
    assert (make_db.dir / "search.bin").read_bytes() == (fresh_dir / "search.bin").read_bytes()
    check(make_db(), oracle)


def test_moved_node_scores_by_its_own_collection(loaded):
    _, db, oracle = loaded
    db.put("docs/4", json.dumps({"_collection": "notes", "body": "elsewhere"}))
    oracle.put("docs/4", {"_collection": "notes", "body": "elsewhere"})
    got = rows(db, "SELECT _id FROM docs WHERE SEARCH('straße')")
    assert got == []
    for q in ("straße", "elsewhere"):
        got = {r["_id"]: r["s"] for r in rows(db, "SELECT _id, SEARCH_SCORE($1) AS s FROM ALL",
                                              [q])}
        for slug, s in got.items():
            idx = oracle.index(oracle.docs[slug].get("_collection"))
            assert close(s, idx.score(q, slug) if idx else 0.0), (q, slug)
    assert got["docs/4"] > 1e12
    got = rows(db, "SELECT _id FROM notes WHERE SEARCH('elsewhere')")
    assert got == [{"_id": "docs/4"}]


def test_reopen_rebuilds_the_indexes(make_db):
    if not make_db.directory:
        pytest.skip("a reopen needs a directory database")
    db = make_db()
    oracle = Oracle()
    assert db.execute("CREATE INDEX ON docs USING search (title, body)") == 1
    assert db.execute("CREATE INDEX ON notes USING search (body)") == 1
    oracle.declared = {"docs": ["title", "body"], "notes": ["body"]}
    load(db, oracle)  # written after the declarations: replayed after them
    db = make_db()
    check(db, oracle)
    db.remove("docs/0")
    oracle.remove("docs/0")
    db.put("docs/3", json.dumps({"_collection": "notes", "body": "moved retrieval"}))
    oracle.put("docs/3", {"_collection": "notes", "body": "moved retrieval"})
    db = make_db()
    check(db, oracle)


def test_dropped_declaration_answers_nothing(loaded):
    _, db, oracle = loaded
    assert rows(db, "SELECT _id FROM docs WHERE SEARCH('fox')")
    assert db.execute("DROP INDEX ON docs USING search (body)") == 1
    oracle.declared.pop("docs")
    check(db, oracle)
    # Declared again over another field list: answers follow the new list.
    assert db.execute("CREATE INDEX ON docs USING search (body)") == 1
    oracle.declared["docs"] = ["body"]
    check(db, oracle)


def test_working_set_rule(loaded):
    _, db, oracle = loaded
    want = sorted(oracle.index("docs").search("fox"))
    # A filter that empties the working set before SEARCH keeps it empty.
    assert rows(db, "SELECT _id FROM docs WHERE title = 'none' AND SEARCH('fox')") == []
    got = rows(db, "SELECT _id FROM docs WHERE _key != 'none' AND SEARCH('fox')")
    assert sorted(r["_id"] for r in got) == want
    # No collection to name an index: refused rather than matching nothing.
    with pytest.raises(OSError, match="^no search index: SEARCH filters the rows of one table"):
        db.query("SELECT _id FROM ALL WHERE SEARCH('fox')")


RANKINGS = [
    # (fields, documents in the expected order, best first, query)
    (["body"], ["retrieval", "retrievel", "retriexel"], "retrieval"),  # exact, 1 and 2 typos
    (["body"], ["alpha omega " + "pad " * 30, "alpha " + "pad " * 30 + "omega"], "alpha omega"),
    (["title", "body"], [("zebra", "pad pad"), ("pad pad", "zebra")], "zebra"),
    (["a", "b", "c"], [("", "zebra", ""), ("", "", "zebra")], "zebra"),
]


@pytest.mark.parametrize("fields,ordered,query", RANKINGS)
def test_score_ranks_the_cascade(make_db, fields, ordered, query):
    db = make_db()
    oracle = Oracle()
    oracle.declared = {"r": fields}
    db.execute("CREATE INDEX ON r USING search (%s)" % ", ".join(fields))
    # Written in reverse, so that the order found is not the order written.
    for i, texts in reversed(list(enumerate(ordered))):
        texts = (texts,) if isinstance(texts, str) else texts
        doc = dict(zip(fields, texts), _collection="r")
        db.put("r/%d" % i, json.dumps(doc))
        oracle.put("r/%d" % i, doc)
    got = rows(db, "SELECT _key, SEARCH_SCORE($1) AS s FROM r ORDER BY SEARCH_SCORE($1) DESC",
               [query])
    assert [r["_key"] for r in got] == [str(i) for i in range(len(ordered))]
    scores = [r["s"] for r in got]
    assert all(a > b for a, b in zip(scores, scores[1:])), scores
    idx = oracle.index("r")
    for r in got:
        assert close(r["s"], idx.score(query, "r/" + r["_key"])), r


@pytest.mark.parametrize("query", ["", "a b ! ?", "ab " * 1000, "x" * (1 << 20),
                                   "quick " + "y" * (1 << 20)])
def test_queries_without_answers(loaded, query):
    _, db, oracle = loaded
    assert rows(db, "SELECT _id FROM docs WHERE SEARCH($1)", [query]) == []
    got = rows(db, "SELECT _id, SEARCH_SCORE($1) AS s FROM docs ORDER BY SEARCH_SCORE($1) DESC "
                   "LIMIT 3", [query])
    idx = oracle.index("docs")
    assert len(got) == 3
    for r in got:
        assert close(r["s"], idx.score(query, r["_id"])), r


def test_empty_corpus(make_db):
    db = make_db()
    assert db.execute("CREATE INDEX ON docs USING search (title, body)") == 1
    assert rows(db, "SELECT _id FROM docs WHERE SEARCH('fox')") == []
    db.put("docs/1", json.dumps({"_collection": "docs", "other": "fox"}))
    assert rows(db, "SELECT _id FROM docs WHERE SEARCH('fox')") == []
    assert rows(db, "SELECT _key, SEARCH_SCORE('fox') AS s FROM docs") == [{"_key": "1", "s": 0}]
    db.remove("docs/1")
    assert rows(db, "SELECT _id FROM docs WHERE SEARCH('fox')") == []


@pytest.mark.parametrize("statement", [
    "CREATE INDEX ON t USING search ({})",
    "REINDEX ON t USING search ({})",
])
@pytest.mark.parametrize("fields,refusal,accepted", [
    (["f%d" % i for i in range(257)], "invalid value: search index supports at most 256 fields",
     ["f%d" % i for i in range(256)]),
    (["f0", "x" * 65536], "invalid value: search index field name longer than 65535 bytes",
     ["f0", "x" * 65535]),
])
def test_declarations_an_index_cannot_hold_are_refused(make_db, statement, fields, refusal,
                                                        accepted):
    db = make_db()
    db.put("t/1", json.dumps({"_collection": "t", "f0": "fox"}))
    if make_db.directory:
        before = make_db.logged_bytes()
        db = make_db()
    with pytest.raises(OSError) as e:
        db.execute(statement.format(", ".join(fields)))
    assert str(e.value) == refusal
    no_index = "^no search index on table 't'$"
    with pytest.raises(OSError, match=no_index):
        db.query("SELECT _id FROM t WHERE SEARCH('fox')")
    if make_db.directory:
        # Nothing was logged, and nothing is declared after a reopen.
        assert make_db.logged_bytes() == before
        db = make_db()
        with pytest.raises(OSError, match=no_index):
            db.query("SELECT _id FROM t WHERE SEARCH('fox')")
    # The largest declaration an index holds is accepted.
    assert db.execute(statement.format(", ".join(accepted))) == 1
    assert rows(db, "SELECT _id FROM t WHERE SEARCH('fox')") == [{"_id": "t/1"}]


def test_limited_ranking_equals_the_whole_ranking(make_db):
    # Many rows tie at the top under a limit, where only rows that can reach
    # it are scored in full: the first rows of the whole ranking (every match
    # scored and sorted, ties in table order), over typo queries, also after
    # updates and removals number the documents apart from the table order.
    import random
    rng = random.Random(7)
    vocab = ["alpha", "bravo", "charlie", "delta", "echoes", "foxtrot", "golfing", "hotels",
             "indigos", "juliets", "kilo", "lima", "mikes", "novembers", "oscars", "papas"]
    db = make_db()

    def put(i):
        words = [rng.choice(vocab[:int(rng.random() * len(vocab)) + 1]) for _ in range(rng.randint(1, 12))]
        fields = {"title": " ".join(words[:3]), "body": " ".join(words[3:])}
        db.put("docs/%d" % i, json.dumps(dict(fields, _collection="docs")))

    for i in range(400):
        put(i)
    db.execute("CREATE INDEX ON docs USING search (title, body)")

    def typo(w):
        i = rng.randrange(len(w))
        return w[:i] + rng.choice("xyz") + w[i + 1:] if len(w) >= 5 and rng.random() < 0.5 else w

    def compare():
        for _ in range(40):
            q = " ".join(typo(rng.choice(vocab)) for _ in range(rng.randint(1, 3)))
            sql = "SELECT _id FROM docs WHERE SEARCH($1) ORDER BY SEARCH_SCORE($1) DESC"
            whole = [r["_id"] for r in rows(db, sql, [q])]
            for tail, sl in (("LIMIT 1", slice(1)), ("LIMIT 10", slice(10)),
                             ("LIMIT 5 OFFSET 7", slice(7, 12))):
                assert [r["_id"] for r in rows(db, sql + " " + tail, [q])] == whole[sl], (q, tail)

    compare()
    for i in rng.sample(range(400), 150):
        put(i)
    for i in rng.sample(range(400), 50):
        db.remove("docs/%d" % i)
    compare()


def test_top_ten_of_typo_queries_equals_brute_force(make_db):
    # Queries whose long words carry one or two typos (a transposition, a
    # substitution, a deletion or an insertion), over documents of Zipf-drawn
    # words of 3 to 12 letters, some rewritten and removed so that documents
    # are numbered apart from the table order: the limited ranking gives the
    # rows, order and scores of the brute-force oracle and of every match
    # scored one by one, sorted by score with ties in table order.
    import random
    rng = random.Random(11)
    letters = "abcdefghijklmnop"
    vocab = sorted({"".join(rng.choice(letters) for _ in range(rng.randint(3, 12))) for _ in range(260)})
    rng.shuffle(vocab)
    weights = [1.0 / (r + 1) for r in range(len(vocab))]
    db = make_db()
    oracle = Oracle()
    oracle.declared = {"docs": ["title", "body"]}

    def put(i):
        words = rng.choices(vocab, weights, k=rng.randint(2, 24))
        doc = {"_collection": "docs", "title": " ".join(words[:2]), "body": " ".join(words[2:])}
        db.put("docs/%d" % i, json.dumps(doc))
        oracle.put("docs/%d" % i, doc)

    for i in range(500):
        put(i)
    db.execute("CREATE INDEX ON docs USING search (title, body)")

    def typos(w):
        for _ in range(2 if len(w) >= 9 and rng.random() < 0.6 else 1):
            i = rng.randrange(len(w))
            kind = rng.randrange(4)
            if kind == 0 and i + 1 < len(w):
                w = w[:i] + w[i + 1] + w[i] + w[i + 2:]
            elif kind == 1:
                w = w[:i] + rng.choice(letters) + w[i + 1:]
            elif kind == 2 and len(w) > 5:
                w = w[:i] + w[i + 1:]
            else:
                w = w[:i] + rng.choice(letters) + w[i:]
        return w

    def compare():
        idx = oracle.index("docs")
        near = {}

        def near_once(t, k):
            if (t, k) not in near:
                near[(t, k)] = near_terms(idx.terms, t, k)
            return near[(t, k)]

        idx.near = near_once
        table_order = [r["_id"] for r in rows(db, "SELECT _id FROM docs")]
        place = {s: i for i, s in enumerate(table_order)}
        ranked_cases = two_edit_cases = 0
        for _ in range(60):
            words = rng.choices(vocab, weights, k=rng.randint(1, 3))
            q = " ".join(typos(w) if len(w) >= 5 and rng.random() < 0.8 else w for w in words)
            got = rows(db, "SELECT _id, SEARCH_SCORE($1) AS s FROM docs WHERE SEARCH($1) "
                           "ORDER BY SEARCH_SCORE($1) DESC LIMIT 10", [q])
            # Every match scored on its own, then sorted.
            each = rows(db, "SELECT _id, SEARCH_SCORE($1) AS s FROM docs WHERE SEARCH($1)", [q])
            each.sort(key=lambda r: (-r["s"], place[r["_id"]]))
            assert got == each[:10], q
            # The oracle's matches and scores.
            want = sorted(idx.search(q), key=lambda s: (-idx.score(q, s), place[s]))
            assert [r["_id"] for r in got] == want[:10], q
            for r in got:
                assert close(r["s"], idx.score(q, r["_id"])), (q, r)
            ranked_cases += len(want) > 10
            two_edits = [w for w in q.split() if allowance(w) == 2 and near_once(w, 2) != near_once(w, 1)]
            two_edit_cases += bool(two_edits) and bool(want)
        return ranked_cases, two_edit_cases

    # Most queries have more matches than the limit, and some match words
    # two edits away.
    ranked, two_edits = compare()
    assert ranked > 10 and two_edits > 3
    for i in rng.sample(range(500), 150):
        put(i)
    for i in rng.sample(range(500), 60):
        db.remove("docs/%d" % i)
        oracle.remove("docs/%d" % i)
    ranked, two_edits = compare()
    assert ranked > 10 and two_edits > 3


# Ways the last row of a table leaves it: the table keeps no row to score.
EMPTYING = [
    ("remove", lambda db: db.remove("t/1")),
    ("delete", lambda db: db.execute("DELETE FROM t WHERE _key = '1'")),
    ("moved", lambda db: db.put("t/1", json.dumps({"_collection": "u", "body": "fox"}))),
]


@pytest.mark.parametrize("how,empty", EMPTYING, ids=[c[0] for c in EMPTYING])
def test_a_table_left_without_rows_answers_search_as_empty(make_db, how, empty):
    # Whether its last row was removed or moved to another table, a table
    # without a search index answers SEARCH with no rows, as it does once
    # a compaction and an open have forgotten it; a table with rows and no
    # search index still refuses.
    db = make_db()
    db.put("t/1", json.dumps({"_collection": "t", "body": "fox"}))
    db.put("v/1", json.dumps({"_collection": "v", "body": "fox"}))
    empty(db)
    reads = ["SELECT _id FROM t WHERE SEARCH('fox')",
             "SELECT _id, SEARCH_SCORE('fox') AS s FROM t"]
    for reopened in (False, True):
        if reopened:
            if not make_db.directory:
                break
            db.execute("COMPACT")
            db = make_db()
        for sql in reads:
            assert rows(db, sql) == [], (how, reopened, sql)
        with pytest.raises(OSError, match="^no search index on table 'v'$"):
            db.query("SELECT _id FROM v WHERE SEARCH('fox')")
