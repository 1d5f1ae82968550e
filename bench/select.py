"""Plain SELECT benchmark: tolvane against sqlite3 and DuckDB in the same run.

500,000 documents in memory (an int, a float, short strings, a nested
object). The queries:
  point   - lookups by key (1,000 keys, one query each)
  pointn  - lookups by the member n (1,000 values, one query each), run
            only where n is indexed (tolvane+idx, sqlite-json+idx,
            sqlite-typed): elsewhere each lookup is a scan
  range   - a range on price with ORDER BY price and LIMIT 10
  group   - GROUP BY cat with COUNT(*) and AVG(price)
  group2  - GROUP BY cat and qty under a condition on qty, COUNT(*) and
            SUM(price)
  agg     - COUNT(*), SUM(qty), AVG(price) and MAX(n) over every row
  and2    - COUNT(*) under conditions on two fields (qty, price)
  or8     - COUNT(*) under an eight-leaf OR over the same fields
  agroup  - GROUP BY the alias of a nested member read as text (->>)
  ornot   - COUNT(*) under (a OR b) AND NOT c
  in      - the same selection written with IN and a plain comparison
  topk    - ORDER BY a nested member DESC LIMIT 5 (ties among the keys)
Systems, each printed as a column of times and a ratio (tolvane's time over
the system's, below 1: tolvane faster):
  tolvane         no index (key lookup only); the table declares n, price,
                  cat, qty and note INTEGER, REAL or TEXT
  tolvane+idx     b-tree indexes on n, price, cat and qty
  sqlite-json     the JSON text in one column, read with json_extract
  sqlite-json+idx the same with expression indexes on n, price, cat, qty
  sqlite-typed    typed columns with indexes on n, price, cat, qty
  duckdb-typed    typed columns (a STRUCT for the nested object), 1 thread
  duckdb-json     the JSON text in one JSON column, 1 thread
  duckdb-typed-mt typed columns at DuckDB's default thread count (shown for
                  information; the ratios against it are not goals)
tolvane without indexes is compared with the peers' unindexed forms and
tolvane+idx with their indexed forms; both ratios are printed.

Times are CPU times of this process (time.process_time), the median of 5
runs: every system but duckdb-typed-mt runs on one thread, and on a shared
machine the CPU time of single-threaded work varies far less than its wall
time. duckdb-typed-mt, on several threads, is timed by the wall clock.

Run by hand: python bench/select.py [n_docs]
"""
import os
import sys

# This file's name shadows the standard module `select`, which the imports
# below need: drop the script's own directory from the search path.
if sys.path and os.path.abspath(sys.path[0]) == os.path.dirname(os.path.abspath(__file__)):
    del sys.path[0]

import json  # noqa: E402
import math  # noqa: E402
import random  # noqa: E402
import sqlite3  # noqa: E402
import statistics  # noqa: E402
import time  # noqa: E402

import tolvane  # noqa: E402

try:
    import duckdb
except ImportError:  # the bench still runs without it
    duckdb = None

N = int(sys.argv[1]) if len(sys.argv) > 1 else 500_000
LOOKUPS = 1_000
RANGE_CALLS = 100
REPEAT = 5
COUNTRIES = ["FR", "DE", "IT", "ES", "NL", "BE", "PL", "SE", "NO", "DK"]
QUERIES = ["point", "pointn", "range", "group", "group2", "agg", "and2", "or8", "agroup", "ornot", "in",
           "topk"]
INDEXED = ["n", "price", "cat", "qty"]
# Without an index on n each lookup by n would scan: not run there.
SCANNED_QUERIES = [q for q in QUERIES if q != "pointn"]
# The queries without an index that read declared members only.
GOAL_QUERIES = ["range", "group", "group2", "agg", "and2", "or8", "ornot", "in"]

# Each query as a template over the members it reads; every system fills
# them with its own way of reading a member.
TEMPLATES = {
    "range": "SELECT {key} AS k, {price} AS p FROM {t} WHERE {price} > 500.0 AND {price} < 520.0 "
             "ORDER BY {price} LIMIT 10",
    "group": "SELECT {cat} AS c, COUNT(*) AS n, AVG({price}) AS a FROM {t} GROUP BY c",
    "group2": "SELECT {cat} AS c, {qty} AS q, COUNT(*) AS n, SUM({price}) AS s FROM {t} "
              "WHERE {qty} < 10 GROUP BY c, q",
    "agg": "SELECT COUNT(*) AS n, SUM({qty}) AS s, AVG({price}) AS a, MAX({n}) AS m FROM {t}",
    "and2": "SELECT COUNT(*) AS n FROM {t} WHERE {qty} > 50 AND {price} < 500",
    "or8": "SELECT COUNT(*) AS n FROM {t} WHERE {qty} = 1 OR {qty} = 2 OR {price} < 1 "
           "OR {n} = 17 OR {cat} = 'c3' OR {qty} = 99 OR {price} > 999 OR {n} = 12345",
    "agroup": "SELECT {country} AS c, COUNT(*) AS n FROM {t} GROUP BY c",
    "ornot": "SELECT COUNT(*) AS n FROM {t} WHERE ({cat} = 'c1' OR {cat} = 'c2') "
             "AND NOT {qty} < 50",
    "in": "SELECT COUNT(*) AS n FROM {t} WHERE {cat} IN ('c1', 'c2') AND {qty} >= 50",
    "topk": "SELECT {key} AS k, {rating} AS r FROM {t} ORDER BY r DESC LIMIT 5",
}


# The columns each query gives, in order (tolvane's rows are objects).
COLUMNS = {"range": ("k", "p"), "group": ("c", "n", "a"), "group2": ("c", "q", "n", "s"),
           "agg": ("n", "s", "a", "m"), "agroup": ("c", "n"), "topk": ("k", "r")}


def make_docs(n):
    rnd = random.Random(7)
    return [{"_collection": "items", "_key": f"k{i}", "n": i,
             "price": round(rnd.uniform(0, 1000), 2), "cat": f"c{i % 50}",
             "qty": rnd.randrange(100), "note": "x" * rnd.randrange(10, 60),
             "supplier": {"name": f"s{rnd.randrange(500)}",
                          "country": COUNTRIES[rnd.randrange(len(COUNTRIES))],
                          "rating": rnd.randrange(1000) / 10}}
            for i in range(n)]


def best(fn, clock=time.process_time):
    times = []
    result = None
    for _ in range(REPEAT):
        t = clock()
        result = fn()
        times.append(clock() - t)
    return statistics.median(times), result


def timed(run_one, q, keys, numbers, clock=time.process_time):
    """(seconds, answer) of one query as the table counts it: the point
    lookups one call per key or number; the range one call, timed over up
    to RANGE_CALLS calls in a row when one takes under a millisecond (a
    single call of a few microseconds is too short to time alone; the
    answer of the last); any other query one call."""
    if q == "point":
        return best(lambda: [run_one(k) for k in keys], clock)
    if q == "pointn":
        return best(lambda: [run_one(k) for k in numbers], clock)
    if q == "range":
        t = clock()
        run_one(None)
        calls = max(1, min(RANGE_CALLS, int(0.001 / max(clock() - t, 1e-9))))

        def some():
            for _ in range(calls - 1):
                run_one(None)
            return run_one(None)
        elapsed, answer = best(some, clock)
        return elapsed / calls, answer
    return best(lambda: run_one(None), clock)


def sql_of(members, point, pointn):
    out = {q: t.format(**members) for q, t in TEMPLATES.items()}
    out["point"] = point
    out["pointn"] = pointn
    return out


def json_members(read, table):
    names = {"key": "key", "t": table}
    for f, path in [("n", "n"), ("price", "price"), ("cat", "cat"), ("qty", "qty"),
                    ("country", "supplier.country"), ("rating", "supplier.rating")]:
        names[f] = read(f, path)
    return names


def rows_of(con, sql, params=()):
    return [tuple(r) for r in con.execute(sql, params).fetchall()]


def time_peer(con, members, keys, numbers, clock=time.process_time, queries=QUERIES):
    """Times the queries on a DB-API connection, then closes it."""
    sqls = sql_of(members, f"SELECT * FROM {members['t']} WHERE key = ?",
                  f"SELECT * FROM {members['t']} WHERE {members['n']} = ?")
    out = {}
    for q in queries:
        out[q] = timed(lambda p: rows_of(con, sqls[q], () if p is None else (p,)), q, keys,
                       numbers, clock)
    con.close()
    return out


def run_tolvane(docs, texts, keys, numbers, indexed):
    t = time.perf_counter()
    db = tolvane.DB()
    # The members the typed peers keep in typed columns, declared the same way.
    db.execute("CREATE TABLE items (n INTEGER, price REAL, cat TEXT, qty INTEGER, note TEXT)")
    for d, text in zip(docs, texts):
        db.put("items/" + d["_key"], text)
    if indexed:
        for f in INDEXED:
            db.execute(f"CREATE INDEX ON items USING btree ({f})")
    print(f"tolvane{'+idx' if indexed else ''}: loaded {N} documents in "
          f"{time.perf_counter() - t:.2f} s")
    members = {"key": "_key", "t": "items", "n": "n", "price": "price", "cat": "cat",
               "qty": "qty", "country": "supplier->>'country'", "rating": "supplier->'rating'"}
    sqls = sql_of(members, "SELECT * FROM items WHERE _key = $1",
                  "SELECT * FROM items WHERE n = $1")
    out = {}
    for q in QUERIES if indexed else SCANNED_QUERIES:
        elapsed, hits = timed(lambda p: db.query(sqls[q], [] if p is None else [p]), q, keys,
                              numbers)
        if q in ("point", "pointn"):
            out[q] = elapsed, hits
            continue
        cols = COLUMNS.get(q, ("n",))
        out[q] = elapsed, [tuple(json.loads(h.payload).get(c) for c in cols) for h in hits]
    db.close()
    return out


def run_sqlite(docs, texts, keys, numbers, form):
    con = sqlite3.connect(":memory:")
    if form == "typed":
        con.execute("CREATE TABLE items (key TEXT PRIMARY KEY, n INTEGER, price REAL, cat TEXT, "
                    "qty INTEGER, note TEXT, s_name TEXT, s_country TEXT, s_rating REAL)")
        con.executemany("INSERT INTO items VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                        ((d["_key"], d["n"], d["price"], d["cat"], d["qty"], d["note"],
                          d["supplier"]["name"], d["supplier"]["country"],
                          d["supplier"]["rating"]) for d in docs))
        for f in INDEXED:
            con.execute(f"CREATE INDEX items_{f} ON items ({f})")
        members = {"key": "key", "t": "items", "n": "n", "price": "price", "cat": "cat",
                   "qty": "qty", "country": "s_country", "rating": "s_rating"}
    else:
        con.execute("CREATE TABLE docs (key TEXT PRIMARY KEY, body TEXT)")
        con.executemany("INSERT INTO docs VALUES (?, ?)",
                        ((d["_key"], text) for d, text in zip(docs, texts)))
        if form == "json+idx":
            for f in INDEXED:
                con.execute(f"CREATE INDEX docs_{f} ON docs (json_extract(body, '$.{f}'))")
        members = json_members(lambda f, path: f"json_extract(body, '$.{path}')", "docs")
    con.commit()
    return time_peer(con, members, keys, numbers,
                     queries=QUERIES if form != "json" else SCANNED_QUERIES)


def run_duckdb(docs, texts, keys, numbers, form, threads):
    con = duckdb.connect(":memory:")
    if threads:
        con.execute(f"SET threads = {threads}")
    if form == "json":
        con.execute("CREATE TABLE docs (key VARCHAR PRIMARY KEY, body JSON)")
        con.execute("INSERT INTO docs SELECT unnest($1::VARCHAR[]), unnest($2::VARCHAR[])",
                    [[d["_key"] for d in docs], texts])
        casts = {"n": "BIGINT", "price": "DOUBLE", "qty": "BIGINT", "rating": "DOUBLE"}
        members = json_members(
            lambda f, path: (f"CAST(body->>'$.{path}' AS {casts[f]})" if f in casts
                             else f"(body->>'$.{path}')"), "docs")
    else:
        con.execute("CREATE TABLE items (key VARCHAR PRIMARY KEY, n BIGINT, price DOUBLE, "
                    "cat VARCHAR, qty BIGINT, note VARCHAR, "
                    "supplier STRUCT(name VARCHAR, country VARCHAR, rating DOUBLE))")
        cols = ([d["_key"] for d in docs], [d["n"] for d in docs], [d["price"] for d in docs],
                [d["cat"] for d in docs], [d["qty"] for d in docs], [d["note"] for d in docs],
                [d["supplier"]["name"] for d in docs], [d["supplier"]["country"] for d in docs],
                [float(d["supplier"]["rating"]) for d in docs])
        con.execute("INSERT INTO items SELECT k, n, p, c, q, t, "
                    "struct_pack(name := sn, country := sc, rating := sr) FROM ("
                    "SELECT unnest($1::VARCHAR[]) AS k, unnest($2::BIGINT[]) AS n, "
                    "unnest($3::DOUBLE[]) AS p, unnest($4::VARCHAR[]) AS c, "
                    "unnest($5::BIGINT[]) AS q, unnest($6::VARCHAR[]) AS t, "
                    "unnest($7::VARCHAR[]) AS sn, unnest($8::VARCHAR[]) AS sc, "
                    "unnest($9::DOUBLE[]) AS sr)", list(cols))
        members = {"key": "key", "t": "items", "n": "n", "price": "price", "cat": "cat",
                   "qty": "qty", "country": "supplier.country", "rating": "supplier.rating"}
    return time_peer(con, members, keys, numbers,
                     time.process_time if threads else time.perf_counter, SCANNED_QUERIES)


def check_answers(results):
    """The answers agree with sqlite's over the JSON text."""
    ref = results["sqlite-json"]
    for name, res in results.items():
        for q in ("point", "pointn"):
            if q in res:
                assert [len(r) for r in res[q][1]] == [1] * LOOKUPS, (name, q)
        # Range rows: the same prices in the same order (ties may differ in key).
        assert [float(r[1]) for r in res["range"][1]] == [r[1] for r in ref["range"][1]], name
        for q in ("and2", "or8", "ornot", "in"):
            assert res[q][1][0][0] == ref[q][1][0][0], (name, q, res[q][1], ref[q][1])
        assert len(res["group"][1]) == 50, name
        got = {r[0]: r[1] for r in res["group"][1]}
        assert got == {r[0]: r[1] for r in ref["group"][1]}, name
        # Sums of doubles differ in their last bits with the order of the terms.
        got = {(r[0], r[1]): (r[2], r[3]) for r in res["group2"][1]}
        want = {(r[0], r[1]): (r[2], r[3]) for r in ref["group2"][1]}
        assert got.keys() == want.keys(), name
        assert all(got[k][0] == want[k][0] and math.isclose(got[k][1], want[k][1])
                   for k in want), name
        (n, s, a, m), = res["agg"][1]
        (wn, ws, wa, wm), = ref["agg"][1]
        assert (n, s, m) == (wn, ws, wm) and math.isclose(a, wa), (name, res["agg"][1])
        assert sorted(res["agroup"][1]) == sorted(ref["agroup"][1]), name
        assert [float(r[1]) for r in res["topk"][1]] == [r[1] for r in ref["topk"][1]], name


def main():
    docs = make_docs(N)
    texts = [json.dumps(d) for d in docs]
    picked = random.Random(1).sample(range(N), LOOKUPS)
    keys = [f"k{k}" for k in picked]
    numbers = picked  # n is the document's number
    results = {"tolvane": run_tolvane(docs, texts, keys, numbers, False),
               "tolvane+idx": run_tolvane(docs, texts, keys, numbers, True)}
    for form in ("json", "json+idx", "typed"):
        results[f"sqlite-{form}"] = run_sqlite(docs, texts, keys, numbers, form)
    if duckdb is not None:
        results["duckdb-typed"] = run_duckdb(docs, texts, keys, numbers, "typed", 1)
        results["duckdb-json"] = run_duckdb(docs, texts, keys, numbers, "json", 1)
        results["duckdb-typed-mt"] = run_duckdb(docs, texts, keys, numbers, "typed", None)
    check_answers(results)

    print(f"\n{N} documents; CPU time, median of {REPEAT} runs (duckdb-typed-mt: wall "
          f"time); point, pointn = {LOOKUPS} lookups; times in ms")
    if duckdb is None:
        print("duckdb not installed: its columns are left out")
    names = list(results)

    def ms(n, q):
        return f"{results[n][q][0] * 1000:>17.3f}" if q in results[n] else f"{'-':>17}"

    print(f"{'query':<8}" + "".join(f"{n:>17}" for n in names))
    for q in QUERIES:
        print(f"{q:<8}" + "".join(ms(n, q) for n in names))
    # Unindexed tolvane against the unindexed peers, indexed against indexed.
    pairs = [("tolvane", p) for p in ("sqlite-json", "duckdb-typed", "duckdb-json",
                                      "duckdb-typed-mt") if p in results]
    pairs += [("tolvane+idx", p) for p in ("sqlite-json+idx", "sqlite-typed", "duckdb-typed",
                                           "duckdb-json", "duckdb-typed-mt") if p in results]
    if "duckdb-typed" in results:
        # The goals over declared members without an index: at most twice
        # DuckDB's time over typed columns (1 thread), below its time over
        # JSON text.
        print("\ngoals (no index, declared members): tolvane / duckdb-typed <= 2.00, "
              "tolvane / duckdb-json < 1.00 (times in ms)")
        print(f"{'query':<8}{'tolvane':>9}{'duck-typed':>11}{'ratio':>7}{'':8}"
              f"{'duck-json':>10}{'ratio':>7}")
        for q in GOAL_QUERIES:
            a, b, c = (results[n][q][0] for n in ("tolvane", "duckdb-typed", "duckdb-json"))
            print(f"{q:<8}{a * 1000:>9.2f}{b * 1000:>11.2f}{a / b:>7.2f} "
                  f"{'met' if a / b <= 2 else 'MISSED':<7}{c * 1000:>10.2f}{a / c:>7.2f} "
                  f"{'met' if a / c < 1 else 'MISSED'}")
    # The goals with indexes: a point lookup and the indexed range under
    # ORDER BY and LIMIT at least sqlite3's speed, the indexed GROUP BY at
    # least DuckDB's with one thread.
    goals = [(q, p) for q in ("point", "pointn", "range")
             for p in ("sqlite-json+idx", "sqlite-typed")]
    if "duckdb-typed" in results:
        goals.append(("group", "duckdb-typed"))
    print("\ngoals (indexes): tolvane+idx / peer <= 1.00 (times in ms)")
    print(f"{'query':<8}{'peer':<17}{'tolvane+idx':>12}{'peer':>9}{'ratio':>8}")
    for q, p in goals:
        a, b = results["tolvane+idx"][q][0], results[p][q][0]
        print(f"{q:<8}{p:<17}{a * 1000:>12.3f}{b * 1000:>9.3f}{a / b:>8.2f} "
              f"{'met' if a / b <= 1 else 'MISSED'}")
    print("\nratios: tolvane time / peer time (below 1: tolvane faster)")
    print(f"{'query':<8}" + "".join(f"{a[7:] or 'noidx'}/{b:>1}".rjust(26) for a, b in pairs))
    for q in QUERIES:
        print(f"{q:<8}" + "".join(
            f"{results[a][q][0] / results[b][q][0]:>26.2f}"
            if q in results[a] and q in results[b] else f"{'-':>26}"
            for a, b in pairs))


if __name__ == "__main__":
    main()
