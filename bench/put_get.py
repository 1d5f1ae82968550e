"""Put, then get, 100,000 small documents in memory: tolvane against Python's
sqlite3 (:memory:, text primary key + JSON text column, one statement per
document), measured in the same run. Prints documents per second and ratios."""
import json
import sqlite3
import statistics
import sys
import time

import tolvane

N = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000


def docs():
    return [(f"items/{i}", json.dumps({"_collection": "items", "n": i, "name": f"item {i}",
                                       "tags": ["a", "b"], "score": i * 0.5}))
            for i in range(N)]


def rate(seconds):
    return N / seconds if seconds > 0 else float("inf")


def bench_tolvane(data):
    db = tolvane.DB()
    put, get = db.put, db.get
    t0 = time.perf_counter()
    for slug, text in data:
        put(slug, text)
    t1 = time.perf_counter()
    for slug, _ in data:
        get(slug)
    t2 = time.perf_counter()
    assert db.node_count() == N
    db.close()
    return rate(t1 - t0), rate(t2 - t1)


def bench_sqlite(data):
    con = sqlite3.connect(":memory:")
    con.execute("CREATE TABLE docs (slug TEXT PRIMARY KEY, body TEXT NOT NULL)")
    ex = con.execute
    t0 = time.perf_counter()
    for slug, text in data:
        ex("INSERT OR REPLACE INTO docs (slug, body) VALUES (?, ?)", (slug, text))
    con.commit()
    t1 = time.perf_counter()
    for slug, _ in data:
        ex("SELECT body FROM docs WHERE slug = ?", (slug,)).fetchone()
    t2 = time.perf_counter()
    con.close()
    return rate(t1 - t0), rate(t2 - t1)


def per_call_us(fn, args):
    # CPU time of this process: steadier than the wall clock on a busy machine.
    t0 = time.process_time()
    for a in args:
        fn(a)
    return (time.process_time() - t0) / len(args) * 1e6


def bench_call_cost(rounds=7, calls=20_000):
    """Median CPU microseconds per call of get, a keyed SELECT and a one-hop MATCH,
    measured in alternating rounds on a 10,000-node chain."""
    n = 10_000
    db = tolvane.DB()
    for i in range(n):
        db.put(f"person/p{i}", json.dumps({"_collection": "person", "_key": f"p{i}",
                                           "name": f"n{i}", "age": i % 100}))
    for i in range(n - 1):
        db.link(f"person/p{i}", f"person/p{i + 1}", "knows")
    keys = [f"p{(i * 7919) % (n - 1)}" for i in range(calls)]
    slugs = [f"person/{k}" for k in keys]
    by_key = "SELECT * FROM person WHERE _key = $1"
    one_hop = "SELECT b._key FROM MATCH (a:person)-[:knows]->(b:person) WHERE a._key = $1"
    assert len(db.query(by_key, [keys[0]])) == 1 and len(db.query(one_hop, [keys[0]])) == 1
    runs = {
        "db.get": (lambda s: db.get(s), slugs),
        "query by _key": (lambda k: db.query(by_key, [k]), keys),
        "query one hop": (lambda k: db.query(one_hop, [k]), keys),
    }
    times = {name: [] for name in runs}
    for _ in range(rounds):
        for name, (fn, args) in runs.items():
            times[name].append(per_call_us(fn, args))
    db.close()
    return {name: statistics.median(ts) for name, ts in times.items()}


def main():
    data = docs()
    tp, tg = bench_tolvane(data)
    sp, sg = bench_sqlite(data)
    print(f"{N} documents, in memory")
    print(f"{'':8}{'tolvane':>14}{'sqlite3':>14}{'ratio':>9}")
    print(f"{'put':8}{tp:>14,.0f}{sp:>14,.0f}{tp / sp:>8.2f}x")
    print(f"{'get':8}{tg:>14,.0f}{sg:>14,.0f}{tg / sg:>8.2f}x")
    print("(documents per second; ratio = tolvane / sqlite3)")
    cost = bench_call_cost()
    base = cost["db.get"]
    print("\ncost of a call (median CPU us per call; ratio to db.get)")
    for name, us in cost.items():
        print(f"  {name:16}{us:>9.2f} us{us / base:>8.1f}x")


if __name__ == "__main__":
    main()
