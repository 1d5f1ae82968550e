"""What deleting nearly a whole table costs, one row at a time, with a search
index on it: the CPU time per write in each tenth of the rows taken out.
Run by hand, never in CI.

For each size (10^4 and 10^5 rows by default) a table t (k TEXT, body TEXT)
is loaded by multi-row INSERTs, body holding 8 to 40 words drawn by a Zipf
law from 20,000 words (fixed seed), and `CREATE INDEX ON t USING search
(body)` declared. Then every row, in a shuffled order, is taken out by one of
  delete   DELETE FROM t WHERE _key = $1
  remove   db.remove("t/<key>")
  update   UPDATE t SET body = $1 WHERE _key = $2 (a new text: no row goes,
           but the old document does)
and the calling thread's CPU time is summed per tenth of the rows. Printed:
the mean microseconds per write in each tenth, the total, and the total per
row (a total linear in the rows keeps that flat from size to size). The
load average is printed before and after.

Run: .venv/bin/python bench/search_delete.py [--sizes 10000,100000]
                                             [--ops delete,remove,update]
"""
import os
import sys

_HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:] = [p for p in sys.path if os.path.abspath(p or os.curdir) != _HERE]

import argparse  # noqa: E402
import random  # noqa: E402
import time  # noqa: E402

import tolvane  # noqa: E402


def words(rng, vocab, weights):
    return " ".join(rng.choices(vocab, cum_weights=weights, k=rng.randint(8, 40)))


def load(n, rng, vocab, weights):
    db = tolvane.DB()
    db.execute("CREATE TABLE t (k TEXT, body TEXT)")
    for start in range(0, n, 500):
        rows = ", ".join("('r%d', 'r%d', '%s')" % (i, i, words(rng, vocab, weights))
                         for i in range(start, min(n, start + 500)))
        db.execute("INSERT INTO t (_key, k, body) VALUES " + rows)
    db.execute("CREATE INDEX ON t USING search (body)")
    return db


def run(n, op, tenths):
    rng = random.Random(7)
    vocab = ["w%d" % i for i in range(20000)]
    acc, weights = 0.0, []
    for i in range(len(vocab)):
        acc += 1.0 / (i + 1)
        weights.append(acc)
    db = load(n, rng, vocab, weights)
    order = list(range(n))
    rng.shuffle(order)
    texts = [words(rng, vocab, weights) for _ in range(n)] if op == "update" else None
    per = [0.0] * tenths
    clock = time.thread_time
    for j, i in enumerate(order):
        key = "r%d" % i
        t0 = clock()
        if op == "delete":
            db.execute("DELETE FROM t WHERE _key = $1", [key])
        elif op == "remove":
            db.remove("t/" + key)
        else:
            db.execute("UPDATE t SET body = $1 WHERE _key = $2", [texts[j], key])
        per[j * tenths // n] += clock() - t0
    db.close()
    share = n / tenths
    return [p / share * 1e6 for p in per], sum(per)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="10000,100000")
    ap.add_argument("--ops", default="delete,remove,update")
    ap.add_argument("--tenths", type=int, default=10)
    a = ap.parse_args()
    print("load", os.getloadavg())
    for op in a.ops.split(","):
        for n in [int(s) for s in a.sizes.split(",")]:
            per, total = run(n, op, a.tenths)
            print("%-6s n=%-7d us/write by tenth: %s  total %.2fs  per row %.1fus"
                  % (op, n, " ".join("%.1f" % p for p in per), total, total / n * 1e6), flush=True)
    print("load", os.getloadavg())


if __name__ == "__main__":
    main()
