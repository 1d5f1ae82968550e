"""The slowest single inserts while an indexed table grows: N rows (default
1,000,000) inserted one statement each into a fresh in-memory table whose
index is declared before the first row, run by hand, never in CI.

An index declared on an empty table grows with every row, so each of its
tables and arrays crosses its capacity points on the way (a spatial grid
made with no rows keeps its smallest cells, so points spread over the globe
fill about one cell each). Per kind (spatial on a GEO point, hnsw on a
16-dimension VECTOR; search, bm25, gin and gist on a TEXT column of 3 to 8
words drawn by a Zipf law from a vocabulary of 20,000 words) it prints,
with the load average:
- CPU microseconds per insert over the whole run;
- the slowest single inserts by the thread's CPU time (and wall time), with
  the number of rows held when they ran, so that an insert that waits for a
  whole growth shows beside the place it happened.

  python bench/index_growth.py [N] [--kinds spatial,hnsw,search,bm25,gin,gist]
Inserts that are slow for the plain put path too (bench/put_growth.py shows
those) are not the index's.
"""
import argparse
import gc
import json
import os
import random
import time

import tolvane

from write_costs import Words

SLOWEST = 8
DIMS = 16


def text_kind(using):
    words = Words(random.Random(2024))
    return ("body TEXT", f"CREATE INDEX ON t USING {using} (body)",
            lambda rng: ("$2", [words.text(rng, 3, 8)]))


def kinds():
    return {
        # A GEO column takes a GeoJSON literal, so each statement is its own.
        "spatial": ("loc GEO", "CREATE INDEX ON t USING spatial (loc)",
                    lambda rng: ("ST_GeomFromGeoJSON('" + json.dumps(
                        {"type": "Point",
                         "coordinates": [rng.uniform(-180, 180), rng.uniform(-85, 85)]}) + "')",
                                 [])),
        "hnsw": ("emb VECTOR", "CREATE INDEX ON t USING hnsw (emb)",
                 lambda rng: ("$2", [[rng.gauss(0, 1) for _ in range(DIMS)]])),
        "search": text_kind("search"),
        "bm25": text_kind("bm25"),
        "gin": text_kind("gin"),
        "gist": text_kind("gist"),
    }


def probe(name, n):
    column, declare, value = kinds()[name]
    rng = random.Random(7)
    col = column.split()[0]
    db = tolvane.DB()
    db.execute(f"CREATE TABLE t ({column})")
    db.execute(declare)
    rows = []
    for i in range(n):
        text, extra = value(rng)
        rows.append((f"INSERT INTO t (_key, {col}) VALUES ($1, {text})", [f"r{i}"] + extra))
    ex, cpu, wall = db.execute, time.thread_time_ns, time.perf_counter_ns
    costs = []
    # Python's collector of cycles is off meanwhile: a pass of it over the
    # rows held would be charged to whichever insert was running.
    gc.collect()
    gc.disable()
    try:
        t0 = time.process_time()
        for i, (sql, params) in enumerate(rows):
            c0, w0 = cpu(), wall()
            ex(sql, params)
            costs.append((cpu() - c0, wall() - w0, i))
        total = time.process_time() - t0
    finally:
        gc.enable()
    costs.sort(reverse=True)
    load = " ".join(f"{x:.1f}" for x in os.getloadavg())
    print(f"{name}: {n:,} inserts in memory; load average {load}")
    print(f"  cpu per insert {total / n * 1e6:8.2f} us (timers included)")
    print("  slowest inserts (cpu us, wall us, rows held):")
    for c, w, i in costs[:SLOWEST]:
        print(f"    {c / 1000:10.1f} {w / 1000:10.1f} {i:>12,}")
    db.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("n", nargs="?", type=int, default=1_000_000)
    ap.add_argument("--kinds", default="spatial,hnsw")
    args = ap.parse_args()
    for name in args.kinds.split(","):
        probe(name, args.n)


if __name__ == "__main__":
    main()
