"""Plain SELECT benchmark: tolvane against sqlite3 and DuckDB in the same run.

200,000 documents in memory. The queries:
  point   - lookups by key (1,000 keys, one query each)
  range   - a range filter on a numeric field with ORDER BY and LIMIT
  group   - GROUP BY a category with COUNT(*) and AVG
  and2    - COUNT(*) under a two-term AND
  or8     - COUNT(*) under an eight-leaf OR over the same fields
  agroup  - GROUP BY the alias of a nested member read as text (->>)
  ornot   - COUNT(*) under (a OR b) AND NOT c
  in      - the same selection written with IN and a plain comparison
  topk    - ORDER BY a nested member DESC LIMIT 5 (ties among the keys)
The or8 / and2 and ornot / in time ratios show what a condition tree costs
per document against plain filter steps.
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


COUNTRIES = ["FR", "DE", "IT", "ES", "NL", "BE", "PL", "SE", "NO", "DK"]


def make_docs(n):
    rnd = random.Random(7)
    return [{"_collection": "items", "_key": f"k{i}", "n": i,
             "price": round(rnd.uniform(0, 1000), 2), "cat": f"c{i % 50}",
             "qty": rnd.randrange(100), "note": "x" * rnd.randrange(10, 60),
             "supplier": {"name": f"s{rnd.randrange(500)}",
                          "country": COUNTRIES[rnd.randrange(len(COUNTRIES))],
                          "rating": rnd.randrange(1000) / 10}}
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
ORNOT = "(cat = 'c1' OR cat = 'c2') AND NOT qty < 50"
IN_FORM = "cat IN ('c1', 'c2') AND qty >= 50"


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
    q_agroup = "SELECT supplier->>'country' AS c, COUNT(*) AS n FROM items GROUP BY c"
    q_ornot = f"SELECT COUNT(*) AS n FROM items WHERE {ORNOT}"
    q_in = f"SELECT COUNT(*) AS n FROM items WHERE {IN_FORM}"
    q_topk = ("SELECT _key, supplier->'rating' AS r FROM items "
              "ORDER BY supplier->'rating' DESC LIMIT 5")

    results = {}
    results[("tolvane", "point")] = best(lambda: [db.query(q_point, [k]) for k in keys])
    results[("tolvane", "range")] = best(lambda: db.query(q_range))
    results[("tolvane", "group")] = best(lambda: db.query(q_group))
    results[("tolvane", "and2")] = best(lambda: db.query(q_and2))
    results[("tolvane", "or8")] = best(lambda: db.query(q_or8))
    results[("tolvane", "agroup")] = best(lambda: db.query(q_agroup))
    results[("tolvane", "ornot")] = best(lambda: db.query(q_ornot))
    results[("tolvane", "in")] = best(lambda: db.query(q_in))
    results[("tolvane", "topk")] = best(lambda: db.query(q_topk))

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
    s_agroup = ("SELECT json_extract(body, '$.supplier.country') AS c, COUNT(*) FROM docs "
                "GROUP BY c")
    s_ornot = f"SELECT COUNT(*) FROM docs WHERE {sqlite_cond(ORNOT)}"
    s_in = f"SELECT COUNT(*) FROM docs WHERE {sqlite_cond(IN_FORM)}"
    s_topk = ("SELECT key, json_extract(body, '$.supplier.rating') AS r FROM docs "
              "ORDER BY r DESC LIMIT 5")
    for name, indexed in (("sqlite", False), ("sqlite+index", True)):
        con = sqlite_db(indexed)
        results[(name, "point")] = best(
            lambda: [con.execute(s_point, (k,)).fetchall() for k in keys])
        results[(name, "range")] = best(lambda: con.execute(s_range, (LO, HI)).fetchall())
        results[(name, "group")] = best(lambda: con.execute(s_group).fetchall())
        results[(name, "and2")] = best(lambda: con.execute(s_and2).fetchall())
        results[(name, "or8")] = best(lambda: con.execute(s_or8).fetchall())
        results[(name, "agroup")] = best(lambda: con.execute(s_agroup).fetchall())
        results[(name, "ornot")] = best(lambda: con.execute(s_ornot).fetchall())
        results[(name, "in")] = best(lambda: con.execute(s_in).fetchall())
        results[(name, "topk")] = best(lambda: con.execute(s_topk).fetchall())
        con.close()

    if duckdb is not None:
        con = duckdb.connect(":memory:")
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
        results[("duckdb", "agroup")] = best(lambda: con.execute(
            "SELECT supplier.country AS c, COUNT(*) FROM items GROUP BY c").fetchall())
        results[("duckdb", "ornot")] = best(lambda: con.execute(
            f"SELECT COUNT(*) FROM items WHERE {ORNOT}").fetchall())
        results[("duckdb", "in")] = best(lambda: con.execute(
            f"SELECT COUNT(*) FROM items WHERE {IN_FORM}").fetchall())
        results[("duckdb", "topk")] = best(lambda: con.execute(
            "SELECT key, supplier.rating AS r FROM items ORDER BY r DESC LIMIT 5").fetchall())
        con.close()

    # The answers agree.
    tv_range = [json.loads(h.payload)["_key"] for h in results[("tolvane", "range")][1]]
    sq_range = [r[0] for r in results[("sqlite", "range")][1]]
    assert [float(json.loads(h.payload)["price"]) for h in results[("tolvane", "range")][1]] == \
        [r[1] for r in results[("sqlite", "range")][1]], (tv_range, sq_range)
    assert len(results[("tolvane", "group")][1]) == 50
    for q in ("and2", "or8", "ornot", "in"):
        got = json.loads(results[("tolvane", q)][1][0].payload)["n"]
        assert got == results[("sqlite", q)][1][0][0], (q, got)
    assert json.loads(results[("tolvane", "ornot")][1][0].payload) == \
        json.loads(results[("tolvane", "in")][1][0].payload)
    # Ties among the ratings may come in any order: compare the keys' values.
    tv_topk = [json.loads(h.payload)["r"] for h in results[("tolvane", "topk")][1]]
    assert tv_topk == [r[1] for r in results[("sqlite", "topk")][1]], tv_topk
    tv_groups = {}
    for h in results[("tolvane", "agroup")][1]:
        row = json.loads(h.payload)
        tv_groups[row.get("c")] = row["n"]
    sq_groups = dict(results[("sqlite", "agroup")][1])
    agroup_note = None
    if tv_groups != sq_groups:
        agroup_note = (f"agroup: tolvane gave {len(tv_groups)} row(s), sqlite "
                       f"{len(sq_groups)} groups: GROUP BY an alias does not yet group by "
                       "the item's value, so its time is not comparable")

    peers = [p for p in ("sqlite", "sqlite+index", "duckdb") if (p, "point") in results]
    print(f"\n{N} documents; median of {REPEAT} runs; point = {LOOKUPS} lookups")
    print("indexes: tolvane none (key lookup only); sqlite none; sqlite+index: expression "
          "index on price" + ("; duckdb: primary key on key, no other index" if duckdb else ""))
    if duckdb is None:
        print("duckdb not installed: its columns are left out")
    header = f"{'query':<8}{'tolvane':>12}" + "".join(f"{p:>14}{'ratio':>10}" for p in peers)
    print(header)
    for q in ("point", "range", "group", "and2", "or8", "agroup", "ornot", "in", "topk"):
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
    ratios = [f"{p} {results[(p, 'ornot')][0] / results[(p, 'in')][0]:.2f}"
              for p in ["tolvane"] + peers]
    print("ornot / in time ratio: " + ", ".join(ratios))
    if agroup_note:
        print(agroup_note)


if __name__ == "__main__":
    main()
