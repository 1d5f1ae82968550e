"""Full-text ranking: tolvane's BM25 index against tantivy and SQLite FTS5,
measured in one run. Run by hand, never in CI.

Data (fixed seed): a vocabulary of 50,000 distinct words of 3 to 12 lower-case
ASCII letters, ranked by a Zipf law (weight 1 / rank); N short documents
(200,000 by default) of 8 to 40 words each, and 1,000 queries of 1 to 3 words,
every word drawn by the same law. Plain lower-case ASCII words separated by
spaces, so that the three tokenizers cut the same tokens.

tolvane, in memory: every document put as {"_collection": "docs", "body": ...},
then CREATE INDEX ON docs USING bm25 (body), whose time is the build time.
Queries: SELECT _key FROM docs ORDER BY BM25(body, $1) DESC LIMIT 10.
tantivy (in RAM): adding the N documents and the commit, with one indexing
thread (the build time compared) and with the default thread count (printed
for information); top 10 with its default query parser over the body field.
SQLite FTS5 (standard library; skipped with a note when the build lacks it):
the N rows inserted in one transaction; SELECT rowid FROM t WHERE t MATCH ?
ORDER BY rank LIMIT 10, the words joined by OR.

QPS is the number of queries over the time of their calls, the best of
--runs passes (FTS5: one pass). Ratios are tolvane's build time over the peer's (below 1 when
tolvane builds faster) and tolvane's QPS over the peer's (above 1 when tolvane
answers faster). The overlap is the mean share of tolvane's top 10 that
tantivy's top 10 holds too (ties at the cut make it fall short of 1).

Targets: QPS at least tantivy's and at least 3x FTS5's; build within 1.5x
tantivy's (one indexing thread).

Typo-tolerant search: the build time of CREATE INDEX ON docs USING search
(body), and the QPS of SELECT _key FROM docs WHERE SEARCH($1) ORDER BY
SEARCH_SCORE($1) DESC LIMIT 10 over the first --search-queries queries
(200 by default), each word of five or more letters given one typo, then
again with two typos in each word of nine or more bytes (best of --runs
passes), beside tantivy's fuzzy term queries over the same words, all
required, top 10: a word of fewer than 5 bytes as an exact term, of 5 to 8
bytes within 1 edit, of 9 or more within 2 (a transposition costing 2, as
here). tantivy takes the fuzzy matches even when the word is a term itself,
so its answers differ; the ratio compares speed. Target: 1,000 QPS.

Peer (bench only, not needed by the tests):
  .venv/bin/python -m pip install tantivy

Run: .venv/bin/python bench/fulltext.py [--n N] [--queries Q] [--runs R]
                                        [--search-queries S]
"""
import os
import sys

# This folder holds a script named select.py, which shadows the standard
# module that subprocess imports: drop the script's own directory.
_HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:] = [p for p in sys.path if os.path.abspath(p or os.curdir) != _HERE]

import argparse  # noqa: E402
import json  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402

import tolvane  # noqa: E402

SEED = 1919
VOCAB = 50_000
K = 10


# ---------------------------------------------------------------- data

def make_vocabulary(rng):
    letters = np.array(list("abcdefghijklmnopqrstuvwxyz"))
    words, seen = [], set()
    while len(words) < VOCAB:
        n = int(rng.integers(3, 13))
        w = "".join(rng.choice(letters, n))
        if w not in seen:
            seen.add(w)
            words.append(w)
    return words


def make_data(n_docs, n_queries):
    rng = np.random.default_rng(SEED)
    vocab = make_vocabulary(rng)
    weights = 1.0 / np.arange(1, VOCAB + 1)
    cdf = np.cumsum(weights / weights.sum())

    def draw(k):
        return np.minimum(np.searchsorted(cdf, rng.random(k)), VOCAB - 1)

    lengths = rng.integers(8, 41, n_docs)
    ranks = draw(int(lengths.sum()))
    docs, at = [], 0
    for n in lengths:
        docs.append(" ".join(vocab[r] for r in ranks[at:at + n]))
        at += n
    queries = []
    for n in rng.integers(1, 4, n_queries):
        queries.append([vocab[r] for r in draw(int(n))])
    return docs, queries


def best_qps(run_all, queries, runs):
    best = 0.0
    results = None
    for _ in range(runs):
        t0 = time.perf_counter()
        results = run_all()
        dt = time.perf_counter() - t0
        best = max(best, len(queries) / dt)
    return best, results


# ---------------------------------------------------------------- systems

def indexed_db(docs, method):
    """An in-memory database holding the documents, and the seconds that
    CREATE INDEX ON docs USING method (body) took."""
    db = tolvane.DB()
    for i, body in enumerate(docs):
        db.put("docs/%d" % i, json.dumps({"_collection": "docs", "body": body}))
    t0 = time.perf_counter()
    db.execute("CREATE INDEX ON docs USING %s (body)" % method)
    return db, time.perf_counter() - t0


def bench_tolvane(docs, queries, runs):
    db, build = indexed_db(docs, "bm25")
    sql = "SELECT _key FROM docs ORDER BY BM25(body, $1) DESC LIMIT 10"
    texts = [" ".join(q) for q in queries]
    db.query(sql, [texts[0]])  # warm-up

    def run_all():
        return [[int(json.loads(h.payload)["_key"]) for h in db.query(sql, [t])] for t in texts]

    qps, tops = best_qps(run_all, queries, runs)
    db.close()
    return build, qps, tops


def one_typo(word, rng):
    """The word with one letter replaced (words of five or more bytes keep
    one typo within the search index's allowance); shorter words as they are."""
    if len(word) < 5:
        return word
    i = int(rng.integers(0, len(word)))
    c = "abcdefghijklmnopqrstuvwxyz"[int(rng.integers(0, 26))]
    if c == word[i]:
        c = "z" if c != "z" else "y"
    return word[:i] + c + word[i + 1:]


def two_typos(word, rng):
    """Words of nine or more bytes with two letters replaced at different
    places (the search index allows them two edits), shorter ones as
    one_typo leaves them."""
    if len(word.encode("utf-8")) < 9:
        return one_typo(word, rng)
    first = one_typo(word, rng)
    changed = next(i for i in range(len(word)) if word[i] != first[i])
    while True:
        second = one_typo(first, rng)
        if second[changed] == first[changed]:
            return second


def typo_texts(queries, n_queries, typo=one_typo):
    rng = np.random.default_rng(SEED + 1)
    return [" ".join(typo(w, rng) for w in q) for q in queries[:n_queries]]


def bench_search(docs, texts, runs):
    """The typo-tolerant search index over the same documents, with one typo
    in every word of five or more letters."""
    db, build = indexed_db(docs, "search")
    sql = "SELECT _key FROM docs WHERE SEARCH($1) ORDER BY SEARCH_SCORE($1) DESC LIMIT 10"
    db.query(sql, [texts[0]])  # warm-up
    qps, counts = best_qps(lambda: [len(db.query(sql, [t])) for t in texts], texts, runs)
    db.close()
    return build, qps, sum(counts) / max(1, len(texts))


def bench_tantivy_fuzzy(tantivy, index, texts, runs):
    """tantivy's fuzzy term queries: every word required, the edits by byte
    length as the search index allows them."""
    schema = index.schema
    searcher = index.searcher()

    def word_query(w):
        n = len(w.encode("utf-8"))
        if n < 5:
            return tantivy.Query.term_query(schema, "body", w)
        return tantivy.Query.fuzzy_term_query(schema, "body", w, distance=1 if n < 9 else 2,
                                              transposition_cost_one=False)

    def one(t):
        q = tantivy.Query.boolean_query([(tantivy.Occur.Must, word_query(w)) for w in t.split()])
        return len(searcher.search(q, K).hits)

    one(texts[0])  # warm-up
    qps, counts = best_qps(lambda: [one(t) for t in texts], texts, runs)
    return qps, sum(counts) / max(1, len(texts))


def tantivy_index(tantivy, docs, threads):
    sb = tantivy.SchemaBuilder()
    sb.add_integer_field("id", stored=True, indexed=False)
    sb.add_text_field("body", stored=False)
    schema = sb.build()
    index = tantivy.Index(schema)
    t0 = time.perf_counter()
    writer = index.writer(num_threads=threads) if threads else index.writer()
    for i, body in enumerate(docs):
        writer.add_document(tantivy.Document(id=i, body=body))
    writer.commit()
    writer.wait_merging_threads()
    build = time.perf_counter() - t0
    index.reload()
    return index, build


def bench_tantivy(docs, queries, runs):
    try:
        import tantivy
    except ImportError:
        return None
    _, build_default = tantivy_index(tantivy, docs, 0)
    index, build = tantivy_index(tantivy, docs, 1)
    searcher = index.searcher()
    texts = [" ".join(q) for q in queries]

    def run_all():
        out = []
        for t in texts:
            q = index.parse_query(t, ["body"])
            res = searcher.search(q, K)
            out.append([searcher.doc(addr)["id"][0] for _, addr in res.hits])
        return out

    run_all()  # warm-up
    qps, tops = best_qps(run_all, queries, runs)
    return build, build_default, qps, tops, index


def bench_fts5(docs, queries, runs):
    import sqlite3
    con = sqlite3.connect(":memory:")
    try:
        con.execute("CREATE VIRTUAL TABLE t USING fts5(body)")
    except sqlite3.OperationalError:
        return None
    t0 = time.perf_counter()
    with con:
        con.executemany("INSERT INTO t(rowid, body) VALUES (?, ?)",
                        ((i, body) for i, body in enumerate(docs)))
    build = time.perf_counter() - t0
    sql = "SELECT rowid FROM t WHERE t MATCH ? ORDER BY rank LIMIT 10"
    texts = [" OR ".join(q) for q in queries]

    def run_all():
        return [[r[0] for r in con.execute(sql, (t,))] for t in texts]

    con.execute(sql, (texts[0],)).fetchall()  # warm-up
    qps, _ = best_qps(run_all, queries, 1)  # one pass: FTS5 is slow
    con.close()
    return build, qps


# ---------------------------------------------------------------- report

def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--n", type=int, default=200_000)
    ap.add_argument("--queries", type=int, default=1_000)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--search-queries", type=int, default=200)
    args = ap.parse_args()

    t0 = time.perf_counter()
    docs, queries = make_data(args.n, args.queries)
    print("data: %d documents, %d queries (%.1f s to generate)"
          % (len(docs), len(queries), time.perf_counter() - t0))

    tv_build, tv_qps, tv_tops = bench_tolvane(docs, queries, args.runs)
    print("%-26s build %8.3f s   QPS %9.1f" % ("tolvane bm25", tv_build, tv_qps))

    tan = bench_tantivy(docs, queries, args.runs)
    tan_index = None
    if tan is None:
        print("tantivy: not installed (.venv/bin/python -m pip install tantivy); skipped")
    else:
        t_build, t_build_default, t_qps, t_tops, tan_index = tan
        print("%-26s build %8.3f s   QPS %9.1f" % ("tantivy (1 thread)", t_build, t_qps))
        print("%-26s build %8.3f s" % ("tantivy (default threads)", t_build_default))
        overlap = np.mean([len(set(a) & set(b)) / max(1, len(b)) for a, b in zip(tv_tops, t_tops)])
        print("  build ratio %.2f (target <= 1.5)   QPS ratio %.2f (target >= 1)   "
              "top-10 overlap %.3f" % (tv_build / t_build, tv_qps / t_qps, overlap))

    fts = bench_fts5(docs, queries, args.runs)
    if fts is None:
        print("sqlite3 FTS5: not in this build; skipped")
    else:
        f_build, f_qps = fts
        print("%-26s build %8.3f s   QPS %9.1f" % ("sqlite3 FTS5", f_build, f_qps))
        print("  build ratio %.2f   QPS ratio %.2f (target >= 3)"
              % (tv_build / f_build, tv_qps / f_qps))

    for label, typo in (("one-typo words", one_typo),
                        ("two typos in words of 9+ bytes", two_typos)):
        texts = typo_texts(queries, args.search_queries, typo)
        s_build, s_qps, s_rows = bench_search(docs, texts, args.runs)
        print("%-26s build %8.3f s   QPS %9.1f   (%d queries, %s, %.1f rows each; "
              "target >= 1000)" % ("tolvane search", s_build, s_qps, len(texts), label, s_rows))
        if tan_index is not None:
            import tantivy
            f_qps, f_rows = bench_tantivy_fuzzy(tantivy, tan_index, texts, args.runs)
            print("%-26s                   QPS %9.1f   (%.1f rows each)"
                  % ("tantivy fuzzy", f_qps, f_rows))
            print("  QPS ratio %.2f" % (s_qps / f_qps))


if __name__ == "__main__":
    main()
