"""Plain SELECT benchmark: tolvane against sqlite3 and DuckDB in the same run.

200,000 documents in memory. Five queries:
  point   - lookups by key (1,000 keys, one query each)
  range   - a range filter on a numeric field with ORDER BY and LIMIT
  group   - GROUP BY a category with COUNT(*) and AVG
  and2    - COUNT(*) under a two-term AND
  or8     - COUNT(*) under an eight-leaf OR over the same fields
The or8 / and2 time ratio shows what a condition tree costs per document
against plain filter steps.
Peers: sqlite3 holding the JSON text in one column and reading fields with
json_extract, once without and once with an index on the filtered field
(an expression index); DuckDB (PyPI) over the same values in typed columns,
without indexes (its primary key serves the point lookups). tolvane has no
index beyond its key lookup (no CREATE INDEX yet).

Run by hand: python bench/select.py [n_docs]
"""
import os
import sys

# This file's name shadows the standard module `select`, which the imports
# below need: drop the script's own directory from the search path.
if sys.path and os.path.abspath(sys.path[0]) == os.path.dirname(os.path.abspath(__file__)):
    del sys.path[0]

import json  # noqa: E402
import random  # noqa: E402
import re  # noqa: E402
import sqlite3  # noqa: E402
import statistics  # noqa: E402
import time  # noqa: E402

import tolvane  # noqa: E402

try:
    import duckdb
except ImportError:  # the bench still runs without it
    duckdb = None

N = int(sys.argv[1]) if len(sys.argv) > 1 else 200_000
LOOKUPS = 1_000
REPEAT = 5


def make_docs(n):
    rnd = random.Random(7)
    return [{"_collection": "items", "_key": f"k{i}", "n": i,
             "price": round(rnd.uniform(0, 1000), 2), "cat": f"c{i % 50}",
             "qty": rnd.randrange(100), "note": "x" * rnd.randrange(10, 60)}
            for i in range(n)]


def best(fn):
    times = []
    result = None
    for _ in range(REPEAT):
        t = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - t)
    return statistics.median(times), result


LO, HI = 500.0, 520.0
AND2 = "qty > 50 AND price < 500"
OR8 = ("qty = 1 OR qty = 2 OR price < 1 OR n = 17 OR cat = 'c3' OR qty = 99 "
       "OR price > 999 OR n = 12345")


def sqlite_cond(cond):
    return re.sub(r"\b(qty|price|n|cat)\b", r"json_extract(body, '$.\1')", cond)


def main():
    docs = make_docs(N)
    texts = [json.dumps(d) for d in docs]
    keys = [f"k{k}" for k in random.Random(1).sample(range(N), LOOKUPS)]

    t = time.perf_counter()
    db = tolvane.DB()
    for d, text in zip(docs, texts):
        db.put("items/" + d["_key"], text)
    print(f"loaded {N} documents into tolvane in {time.perf_counter() - t:.2f} s")

    q_point = "SELECT * FROM items WHERE _key = $1"
    q_range = (f"SELECT _key, price FROM items WHERE price > {LO} AND price < {HI} "
               "ORDER BY price LIMIT 10")
    q_group = "SELECT cat, COUNT(*) AS n, AVG(price) AS a FROM items GROUP BY cat"
    q_and2 = f"SELECT COUNT(*) AS n FROM items WHERE {AND2}"
    q_or8 = f"SELECT COUNT(*) AS n FROM items WHERE {OR8}"

    results = {}
    results[("tolvane", "point")] = best(lambda: [db.query(q_point, [k]) for k in keys])
    results[("tolvane", "range")] = best(lambda: db.query(q_range))
    results[("tolvane", "group")] = best(lambda: db.query(q_group))
    results[("tolvane", "and2")] = best(lambda: db.query(q_and2))
    results[("tolvane", "or8")] = best(lambda: db.query(q_or8))

    def sqlite_db(indexed):
        con = sqlite3.connect(":memory:")
        con.execute("CREATE TABLE docs (key TEXT PRIMARY KEY, body TEXT)")
        con.executemany("INSERT INTO docs VALUES (?, ?)",
                        ((d["_key"], text) for d, text in zip(docs, texts)))
        if indexed:
            con.execute("CREATE INDEX docs_price ON docs (json_extract(body, '$.price'))")
        con.commit()
        return con

    s_point = "SELECT body FROM docs WHERE key = ?"
    s_range = ("SELECT key, json_extract(body, '$.price') AS p FROM docs "
               "WHERE json_extract(body, '$.price') > ? AND json_extract(body, '$.price') < ? "
               "ORDER BY json_extract(body, '$.price') LIMIT 10")
    s_group = ("SELECT json_extract(body, '$.cat') AS c, COUNT(*), "
               "AVG(json_extract(body, '$.price')) FROM docs GROUP BY c")
    s_and2 = f"SELECT COUNT(*) FROM docs WHERE {sqlite_cond(AND2)}"
    s_or8 = f"SELECT COUNT(*) FROM docs WHERE {sqlite_cond(OR8)}"
    for name, indexed in (("sqlite", False), ("sqlite+index", True)):
        con = sqlite_db(indexed)
        results[(name, "point")] = best(
            lambda: [con.execute(s_point, (k,)).fetchall() for k in keys])
        results[(name, "range")] = best(lambda: con.execute(s_range, (LO, HI)).fetchall())
        results[(name, "group")] = best(lambda: con.execute(s_group).fetchall())
        results[(name, "and2")] = best(lambda: con.execute(s_and2).fetchall())
        results[(name, "or8")] = best(lambda: con.execute(s_or8).fetchall())
        con.close()

    if duckdb is not None:
        con = duckdb.connect(":memory:")
        con.execute("CREATE TABLE items (key VARCHAR PRIMARY KEY, n BIGINT, price DOUBLE, "
                    "cat VARCHAR, qty BIGINT, note VARCHAR)")
        cols = ([d["_key"] for d in docs], [d["n"] for d in docs], [d["price"] for d in docs],
                [d["cat"] for d in docs], [d["qty"] for d in docs], [d["note"] for d in docs])
        con.execute("INSERT INTO items SELECT unnest($1::VARCHAR[]), unnest($2::BIGINT[]), "
                    "unnest($3::DOUBLE[]), unnest($4::VARCHAR[]), unnest($5::BIGINT[]), "
                    "unnest($6::VARCHAR[])", list(cols))
        d_point = "SELECT * FROM items WHERE key = ?"
        d_range = ("SELECT key, price FROM items WHERE price > ? AND price < ? "
                   "ORDER BY price LIMIT 10")
        d_group = "SELECT cat, COUNT(*), AVG(price) FROM items GROUP BY cat"
        results[("duckdb", "point")] = best(
            lambda: [con.execute(d_point, (k,)).fetchall() for k in keys])
        results[("duckdb", "range")] = best(lambda: con.execute(d_range, (LO, HI)).fetchall())
        results[("duckdb", "group")] = best(lambda: con.execute(d_group).fetchall())
        results[("duckdb", "and2")] = best(lambda: con.execute(f"SELECT COUNT(*) FROM items "
                                                               f"WHERE {AND2}").fetchall())
        results[("duckdb", "or8")] = best(lambda: con.execute(f"SELECT COUNT(*) FROM items "
                                                              f"WHERE {OR8}").fetchall())
        con.close()

    # The answers agree.
    tv_range = [json.loads(h.payload)["_key"] for h in results[("tolvane", "range")][1]]
    sq_range = [r[0] for r in results[("sqlite", "range")][1]]
    assert [float(json.loads(h.payload)["price"]) for h in results[("tolvane", "range")][1]] == \
        [r[1] for r in results[("sqlite", "range")][1]], (tv_range, sq_range)
    assert len(results[("tolvane", "group")][1]) == 50
    for q in ("and2", "or8"):
        got = json.loads(results[("tolvane", q)][1][0].payload)["n"]
        assert got == results[("sqlite", q)][1][0][0], (q, got)

    peers = [p for p in ("sqlite", "sqlite+index", "duckdb") if (p, "point") in results]
    print(f"\n{N} documents; median of {REPEAT} runs; point = {LOOKUPS} lookups")
    print("indexes: tolvane none (key lookup only); sqlite none; sqlite+index: expression "
          "index on price; duckdb: primary key on key, no other index")
    header = f"{'query':<8}{'tolvane':>12}" + "".join(f"{p:>14}{'ratio':>10}" for p in peers)
    print(header)
    for q in ("point", "range", "group", "and2", "or8"):
        tv = results[("tolvane", q)][0]
        line = f"{q:<8}{tv * 1000:>10.2f}ms"
        for p in peers:
            t = results[(p, q)][0]
            line += f"{t * 1000:>12.2f}ms{tv / t:>10.2f}"
        print(line)
    print("ratio = tolvane time / peer time (below 1: tolvane faster)")
    ratios = [f"{p} {results[(p, 'or8')][0] / results[(p, 'and2')][0]:.2f}"
              for p in ["tolvane"] + peers]
    print("or8 / and2 time ratio: " + ", ".join(ratios))


if __name__ == "__main__":
    main()
