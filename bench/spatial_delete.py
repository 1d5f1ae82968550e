"""What a single-row DELETE costs on a table with a spatial index, as the
table grows. Run by hand, never in CI.

For each size, a table t (loc GEO) is loaded with that many points (uniform
over the globe, fixed seed) by multi-row INSERTs, the spatial index is
declared, and then --ops rows drawn at random are deleted one statement at a
time (DELETE FROM t WHERE _key = $1). Printed per size: the median and the
mean of the calling thread's CPU time per statement, in microseconds, and the
largest size's figures over the smallest's. The load average is printed
before and after.

Run: .venv/bin/python bench/spatial_delete.py [--sizes 10000,1000000] [--ops 2000]
"""
import argparse
import json
import os
import random
import statistics
import time

import tolvane

SEED = 7
CHUNK = 500


def load(db, size):
    rng = random.Random(SEED)
    for start in range(0, size, CHUNK):
        rows, params = [], []
        for i in range(start, min(size, start + CHUNK)):
            geo = json.dumps({"type": "Point",
                              "coordinates": [rng.uniform(-180, 180), rng.uniform(-85, 85)]})
            params.append(f"r{i}")
            rows.append(f"(${len(params)}, ST_GeomFromGeoJSON('{geo}'))")
        db.execute(f"INSERT INTO t (_key, loc) VALUES {', '.join(rows)}", params)


def bench(size, ops):
    db = tolvane.DB()
    db.execute("CREATE TABLE t (loc GEO)")
    load(db, size)
    db.execute("CREATE INDEX ON t USING spatial (loc)")
    keys = [f"r{i}" for i in random.Random(SEED + size).sample(range(size), ops)]
    ex = db.execute
    times = []
    for k in keys:
        t0 = time.thread_time_ns()
        ex("DELETE FROM t WHERE _key = $1", [k])
        times.append((time.thread_time_ns() - t0) / 1000.0)
    db.close()
    return statistics.median(times), statistics.fmean(times)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="10000,1000000")
    ap.add_argument("--ops", type=int, default=2000)
    args = ap.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
    print("load average %.1f %.1f %.1f" % os.getloadavg())
    figures = {}
    for size in sizes:
        figures[size] = bench(size, args.ops)
        print(f"{size:>9} rows  median {figures[size][0]:8.2f} us  mean {figures[size][1]:8.2f} us")
    if len(sizes) > 1:
        lo, hi = figures[sizes[0]], figures[sizes[-1]]
        print(f"growth  median {hi[0] / lo[0]:.2f}x  mean {hi[1] / lo[1]:.2f}x")
    print("load average %.1f %.1f %.1f" % os.getloadavg())


if __name__ == "__main__":
    main()
