"""Single durable puts into a directory database against sqlite3 (WAL mode,
synchronous=FULL, one transaction per row), measured in the same run.

Run by hand: .venv/bin/python bench/durable.py [rows]
"""
import json
import os
import sqlite3
import sys
import tempfile
import time

import tolvane


def docs(n):
    return [("bench/%d" % i, json.dumps({"_collection": "bench", "n": i, "name": "row %d" % i,
                                          "tags": ["a", "b"], "score": i * 0.5}))
            for i in range(n)]


def bench_tolvane(rows, root):
    db = tolvane.DB(os.path.join(root, "tv"))
    t = time.perf_counter()
    for slug, text in rows:
        db.put(slug, text)
    dt = time.perf_counter() - t
    db.close()
    return dt


def bench_sqlite(rows, root):
    con = sqlite3.connect(os.path.join(root, "sq.db"), isolation_level=None)
    con.execute("PRAGMA journal_mode=WAL")
    con.execute("PRAGMA synchronous=FULL")
    con.execute("CREATE TABLE docs (slug TEXT PRIMARY KEY, body TEXT NOT NULL)")
    t = time.perf_counter()
    for slug, text in rows:
        con.execute("BEGIN")
        con.execute("INSERT OR REPLACE INTO docs VALUES (?, ?)", (slug, text))
        con.execute("COMMIT")
    dt = time.perf_counter() - t
    con.close()
    return dt


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 20000
    rows = docs(n)
    with tempfile.TemporaryDirectory(dir=os.path.dirname(os.path.abspath(__file__))) as root:
        tv = bench_tolvane(rows, root)
        sq = bench_sqlite(rows, root)
    print("single durable puts, %d rows" % n)
    print("  tolvane directory: %10.0f rows/s" % (n / tv))
    print("  sqlite3 WAL FULL : %10.0f rows/s" % (n / sq))
    print("  ratio tolvane/sqlite3: %.2f" % (sq / tv))


if __name__ == "__main__":
    main()
