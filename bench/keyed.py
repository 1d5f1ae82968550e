"""Statements that name their row by key, on tables of 4,000 and 32,000 rows
(8x the rows): the median time of one UPDATE ... WHERE _key = $1, DELETE ...
WHERE _key = $1, SELECT ... WHERE _id = $1 and SELECT ... WHERE _key = $1, in
memory, on a table made by CREATE TABLE and on one renamed after its rows were
written (whose rows keep slugs of the old name). sqlite3 (:memory:, text
primary key) runs the same statements beside it. The time must not grow with
the table: the last column is the 32,000-row median over the 4,000-row one.

    python bench/keyed.py [statements per measurement, default 400]
"""
import random
import sqlite3
import statistics
import sys
import time

import tolvane

SIZES = (4_000, 32_000)
M = int(sys.argv[1]) if len(sys.argv) > 1 else 400


def median_us(run, args):
    times = []
    for a in args:
        t0 = time.perf_counter()
        run(a)
        times.append(time.perf_counter() - t0)
    return statistics.median(times) * 1e6


def tolvane_table(n, renamed):
    db = tolvane.DB()
    name = "old" if renamed else "t"
    db.execute(f"CREATE TABLE {name} (n INTEGER, name TEXT)")
    for at in range(0, n, 1000):
        db.execute(f"INSERT INTO {name} (_key, n, name) VALUES "
                   + ", ".join(f"('k{i}', {i}, 'row {i}')" for i in range(at, min(n, at + 1000))))
    if renamed:
        db.execute("ALTER TABLE old RENAME TO t")
    return db


def bench_tolvane(n, renamed, rng):
    db = tolvane_table(n, renamed)
    prefix = "old/" if renamed else "t/"
    keys = [f"k{rng.randrange(n)}" for _ in range(M)]
    out = {
        "UPDATE by _key": median_us(
            lambda k: db.execute("UPDATE t SET n = 7 WHERE _key = $1", [k]), keys),
        "SELECT by _key": median_us(
            lambda k: db.query("SELECT n FROM t WHERE _key = $1", [k]), keys),
        "SELECT by _id": median_us(
            lambda k: db.query("SELECT n FROM t WHERE _id = $1", [prefix + k]), keys),
        "DELETE by _key": median_us(
            lambda k: db.execute("DELETE FROM t WHERE _key = $1", [k]),
            [f"k{i}" for i in rng.sample(range(n), M)]),
    }
    db.close()
    return out


def bench_sqlite(n, rng):
    con = sqlite3.connect(":memory:")
    con.execute("CREATE TABLE t (_key TEXT PRIMARY KEY, n INTEGER, name TEXT)")
    con.executemany("INSERT INTO t VALUES (?, ?, ?)", ((f"k{i}", i, f"row {i}") for i in range(n)))
    con.commit()
    ex = con.execute
    keys = [f"k{rng.randrange(n)}" for _ in range(M)]
    out = {
        "UPDATE by _key": median_us(lambda k: ex("UPDATE t SET n = 7 WHERE _key = ?", (k,)), keys),
        "SELECT by _key": median_us(
            lambda k: ex("SELECT n FROM t WHERE _key = ?", (k,)).fetchall(), keys),
        "SELECT by _id": median_us(
            lambda k: ex("SELECT n FROM t WHERE _key = ?", (k,)).fetchall(), keys),
        "DELETE by _key": median_us(lambda k: ex("DELETE FROM t WHERE _key = ?", (k,)),
                                    [f"k{i}" for i in rng.sample(range(n), M)]),
    }
    con.close()
    return out


def main():
    rng = random.Random(7)
    peers = {"tolvane": lambda n: bench_tolvane(n, False, rng),
             "tolvane, renamed table": lambda n: bench_tolvane(n, True, rng),
             "sqlite3": lambda n: bench_sqlite(n, rng)}
    print(f"median microseconds per statement ({M} statements per figure)")
    print(f"{'':24}{'statement':16}{SIZES[0]:>10,}{SIZES[1]:>10,}{'growth':>9}")
    results = {}
    for peer, run in peers.items():
        results[peer] = [run(n) for n in SIZES]
        small, large = results[peer]
        for stmt in small:
            print(f"{peer:24}{stmt:16}{small[stmt]:>10.1f}{large[stmt]:>10.1f}"
                  f"{large[stmt] / small[stmt]:>8.2f}x")
    print("tolvane / sqlite3 at 32,000 rows:")
    for stmt, t in results["tolvane"][1].items():
        print(f"  {stmt:16}{t / results['sqlite3'][1][stmt]:>8.2f}x")


if __name__ == "__main__":
    main()
