"""Put, then get, 100,000 small documents in memory: tolvane against Python's
sqlite3 (:memory:, text primary key + JSON text column, one statement per
document), measured in the same run. Prints documents per second and ratios."""
import json
import sqlite3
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


def main():
    data = docs()
    tp, tg = bench_tolvane(data)
    sp, sg = bench_sqlite(data)
    print(f"{N} documents, in memory")
    print(f"{'':8}{'tolvane':>14}{'sqlite3':>14}{'ratio':>9}")
    print(f"{'put':8}{tp:>14,.0f}{sp:>14,.0f}{tp / sp:>8.2f}x")
    print(f"{'get':8}{tg:>14,.0f}{sg:>14,.0f}{tg / sg:>8.2f}x")
    print("(documents per second; ratio = tolvane / sqlite3)")


if __name__ == "__main__":
    main()
