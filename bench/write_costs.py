"""What one write costs as the table grows: tolvane against sqlite3 (FTS5 for
the text kinds), measured in one run. Run by hand, never in CI.

For each index kind and each table size (4,000 and 32,000 rows by default), a
table t (k TEXT, body TEXT, n INTEGER) is filled with documents whose body
holds 8 to 40 words drawn by a Zipf law from a vocabulary of 20,000 words
(fixed seed), the kind's index is declared on its column, and then single
statements are timed one by one:

  insert        INSERT INTO t (_key, k, body, n) VALUES ($1, $1, $2, 0)
  update idx    UPDATE t SET <indexed column> = $1 WHERE k = $2
  update other  UPDATE t SET n = $1 WHERE k = $2
  delete        DELETE FROM t WHERE k = $1

Rows are named by the column k, which carries a b-tree index in every kind
(the statements find their row through it, without a scan); with --by _key
they are named by _key instead (the row "t/r<i>" has _key "r<i>"), which
finds its row without a scan only once keyed statements do. The figure is
the median over --ops statements of the calling thread's CPU time (the
machine may be shared), in microseconds; the mean is printed beside it,
since a statement that now and then does more work (a BM25 index sealing its
recent documents into one layout, every eighth of the table) shows there and
not in the median. "growth" is the largest table's median over the
smallest's; "vs sqlite3" is tolvane's median over sqlite3's at the largest
size.

sqlite3 (in memory, autocommit, one statement per call): a table
docs (id INTEGER PRIMARY KEY, k TEXT UNIQUE, body TEXT, n INTEGER); for the
text kinds an FTS5 table over body with external content, kept current by
triggers (the update trigger fires only when body changes). The statements
are the same four, by k. Both databases are in memory: this measures the
index upkeep, not the log. When this sqlite3 is built without FTS5, the text
kinds are printed without a peer.

Kinds: none (no index on body: the statements' own cost, for scale), bm25,
search. Another kind is one entry of KINDS: its declarations, its indexed
column with a value maker, and the peer's schema.

Run: .venv/bin/python bench/write_costs.py [--sizes 4000,32000,1000000]
                                           [--kinds none,bm25,search] [--ops 200]
                                           [--by k|_key]
"""
import os
import sys

# This folder holds a script named select.py, which shadows the standard
# module that other imports may need: drop the script's own directory.
_HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:] = [p for p in sys.path if os.path.abspath(p or os.curdir) != _HERE]

import argparse  # noqa: E402
import bisect  # noqa: E402
import itertools  # noqa: E402
import json  # noqa: E402
import random  # noqa: E402
import sqlite3  # noqa: E402
import statistics  # noqa: E402
import time  # noqa: E402
from dataclasses import dataclass, field  # noqa: E402
from typing import Callable  # noqa: E402

import tolvane  # noqa: E402

SEED = 2024
VOCAB = 20_000
OPS = ("insert", "update idx", "update other", "delete")


class Words:
    """A fixed vocabulary of lower-case ASCII words, drawn by a Zipf law."""

    def __init__(self, rng):
        letters = "abcdefghijklmnopqrstuvwxyz"
        seen, self.words = set(), []
        while len(self.words) < VOCAB:
            w = "".join(rng.choice(letters) for _ in range(rng.randint(3, 10)))
            if w not in seen:
                seen.add(w)
                self.words.append(w)
        self.cum = list(itertools.accumulate(1.0 / (r + 1) for r in range(VOCAB)))

    def text(self, rng):
        total = self.cum[-1]
        return " ".join(self.words[bisect.bisect_left(self.cum, rng.random() * total)]
                        for _ in range(rng.randint(8, 40)))


FTS5_SCHEMA = [
    "CREATE VIRTUAL TABLE fts USING fts5(body, content='docs', content_rowid='id')",
    "CREATE TRIGGER docs_ai AFTER INSERT ON docs BEGIN "
    "INSERT INTO fts(rowid, body) VALUES (new.id, new.body); END",
    "CREATE TRIGGER docs_ad AFTER DELETE ON docs BEGIN "
    "INSERT INTO fts(fts, rowid, body) VALUES ('delete', old.id, old.body); END",
    "CREATE TRIGGER docs_au AFTER UPDATE OF body ON docs BEGIN "
    "INSERT INTO fts(fts, rowid, body) VALUES ('delete', old.id, old.body); "
    "INSERT INTO fts(rowid, body) VALUES (new.id, new.body); END",
]


@dataclass
class Kind:
    declare: list  # tolvane statements run after the load
    column: str  # the column the index reads, set by "update idx"
    value: Callable  # (rng, words) -> a new value of that column
    peer_schema: list = field(default_factory=list)  # sqlite3 statements after CREATE TABLE docs
    peer_name: str = "sqlite3"


KINDS = {
    # No index on body: the cost of the statements themselves, for scale.
    "none": Kind([], "body", lambda rng, words: words.text(rng)),
    "bm25": Kind(["CREATE INDEX ON t USING bm25 (body)"], "body",
                 lambda rng, words: words.text(rng), FTS5_SCHEMA, "sqlite3 FTS5"),
    "search": Kind(["CREATE INDEX ON t USING search (body)"], "body",
                   lambda rng, words: words.text(rng), FTS5_SCHEMA, "sqlite3 FTS5"),
}


def cpu_time(f, args):
    t0 = time.thread_time_ns()
    f(*args)
    return (time.thread_time_ns() - t0) / 1000.0


def plan(kind, rng, words, size, ops):
    """The parameters of each statement, made before any is timed: new keys
    for the inserts, keys of existing rows for the updates and the deletes
    (distinct for the deletes)."""
    existing = [f"r{i}" for i in range(size)]
    return {
        "insert": [(f"new{i}", words.text(rng)) for i in range(ops)],
        "update idx": [(kind.value(rng, words), rng.choice(existing)) for _ in range(ops)],
        "update other": [(rng.randrange(100), rng.choice(existing)) for _ in range(ops)],
        "delete": [(k,) for k in rng.sample(existing, ops)],
    }


def run(statements, params):
    return {op: [cpu_time(statements[op], p) for p in params[op]] for op in OPS}


def bench_tolvane(kind, size, ops, words, rng, by):
    db = tolvane.DB()
    db.execute("CREATE TABLE t (k TEXT, body TEXT, n INTEGER)")
    put = db.put
    for i in range(size):
        put(f"t/r{i}", json.dumps({"_collection": "t", "k": f"r{i}", "body": words.text(rng),
                                   "n": i % 7}))
    db.execute("CREATE INDEX ON t USING btree (k)")
    for sql in kind.declare:
        db.execute(sql)
    ex = db.execute
    col = kind.column
    statements = {
        "insert": lambda k, body: ex("INSERT INTO t (_key, k, body, n) VALUES ($1, $1, $2, 0)", [k, body]),
        "update idx": lambda v, k: ex(f"UPDATE t SET {col} = $1 WHERE {by} = $2", [v, k]),
        "update other": lambda v, k: ex(f"UPDATE t SET n = $1 WHERE {by} = $2", [v, k]),
        "delete": lambda k: ex(f"DELETE FROM t WHERE {by} = $1", [k]),
    }
    out = run(statements, plan(kind, rng, words, size, ops))
    db.close()
    return out


def fts5_available():
    con = sqlite3.connect(":memory:")
    try:
        con.execute("CREATE VIRTUAL TABLE probe USING fts5(x)")
        return True
    except sqlite3.OperationalError:
        return False
    finally:
        con.close()


def bench_sqlite(kind, size, ops, words, rng):
    con = sqlite3.connect(":memory:", isolation_level=None)
    con.execute("CREATE TABLE docs (id INTEGER PRIMARY KEY, k TEXT UNIQUE, body TEXT, n INTEGER)")
    for sql in kind.peer_schema:
        con.execute(sql)
    con.execute("BEGIN")
    con.executemany("INSERT INTO docs (k, body, n) VALUES (?, ?, ?)",
                    ((f"r{i}", words.text(rng), i % 7) for i in range(size)))
    con.execute("COMMIT")
    ex = con.execute
    col = kind.column
    statements = {
        "insert": lambda k, body: ex("INSERT INTO docs (k, body, n) VALUES (?, ?, 0)", (k, body)),
        "update idx": lambda v, k: ex(f"UPDATE docs SET {col} = ? WHERE k = ?", (v, k)),
        "update other": lambda v, k: ex("UPDATE docs SET n = ? WHERE k = ?", (v, k)),
        "delete": lambda k: ex("DELETE FROM docs WHERE k = ?", (k,)),
    }
    out = run(statements, plan(kind, rng, words, size, ops))
    con.close()
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="4000,32000")
    ap.add_argument("--kinds", default=",".join(KINDS))
    ap.add_argument("--ops", type=int, default=200)
    ap.add_argument("--by", choices=["k", "_key"], default="k")
    args = ap.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
    words = Words(random.Random(SEED))
    fts5 = fts5_available()
    for name in args.kinds.split(","):
        kind = KINDS[name]
        with_peer = fts5 or not kind.peer_schema
        mine, peer = {}, {}
        for size in sizes:
            mine[size] = bench_tolvane(kind, size, args.ops, words, random.Random(SEED + size), args.by)
            if with_peer:
                peer[size] = bench_sqlite(kind, size, args.ops, words, random.Random(SEED + size))
        if not with_peer:
            print(f"\n({kind.peer_name} is not available in this sqlite3 {sqlite3.sqlite_version})")
        print(f"\n{name}: median (mean) CPU microseconds per statement, {args.ops} statements each, "
              f"rows named by {args.by}")
        head = "".join(f"{f'{s:,} rows':>22}" for s in sizes)
        print(f"{'':14}{'':10}{head}{'growth':>9}{'vs sqlite3':>12}")
        for op in OPS:
            for who, runs in (("tolvane", mine), (kind.peer_name, peer))[:2 if with_peer else 1]:
                cells = "".join(f"{statistics.median(runs[s][op]):>12.1f} ({statistics.mean(runs[s][op]):>7.1f})"
                                for s in sizes)
                growth = statistics.median(runs[sizes[-1]][op]) / statistics.median(runs[sizes[0]][op])
                vs = ""
                if who == "tolvane" and with_peer:
                    vs = f"{statistics.median(mine[sizes[-1]][op]) / statistics.median(peer[sizes[-1]][op]):>11.2f}x"
                print(f"{op if who == 'tolvane' else '':14}{who[:10]:10}{cells}{growth:>8.2f}x{vs}")


if __name__ == "__main__":
    main()
