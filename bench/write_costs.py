"""What one write costs as the table grows: tolvane against sqlite3, measured
in one run. Run by hand, never in CI.

For each index kind and each table size (10^4, 10^5 and 10^6 rows by
default), a table t (k TEXT, body TEXT, n INTEGER, and the kind's own column
when it indexes another) is loaded by multi-row INSERTs, 500 rows each;
body holds 8 to 40 words drawn by a Zipf law from a vocabulary of 20,000
words (fixed seed). The kind's index is declared on its column after the
load, and then single statements are timed one by one:

  insert        INSERT INTO t (_key, k, body, n[, c]) VALUES ($1, $1, $2, 0[, $3])
  update idx    UPDATE t SET <indexed column> = $1 WHERE _key = $2
  update other  UPDATE t SET n = $1 WHERE _key = $2
  delete        DELETE FROM t WHERE _key = $1

The row "t/r<i>" has _key and k "r<i>". With --by k the statements name
their row by the column k instead, which then carries a b-tree index. Each
statement is timed twice over: the calling thread's CPU time (the machine
may be shared) and the wall-clock time, in microseconds. Per size the
table prints the median, the 99.9th percentile and the maximum of each, so
that a statement that now and then does much more work than the others (an
index reorganising itself, a table doubling) shows beside the median:
give enough --ops to cross such points (an index that reorganises every few
thousand writes needs more than that many statements). The goal of a
single statement is at most 2 ms (GOAL_MAX_US) at every size: each line
ends with "max ok" when tolvane's largest maximum of that clock is within
it, "max over" with the worst size otherwise. "growth" is the
largest table's CPU median over the smallest's, marked "!" above 2x; "vs
sqlite3" is tolvane's CPU median over sqlite3's at the largest size. The
load average is printed before and after. The deletes name distinct rows,
so at most half the table's rows are deleted.

With --dir, tolvane's database lives in a fresh directory (under --dir)
with SET WAL_SYNC = os: each statement also appends to the log.

Kinds and their peers (sqlite3 in memory, autocommit, one statement per
call, on docs (id INTEGER PRIMARY KEY, k TEXT UNIQUE, body TEXT, n INTEGER)
and the kind's columns; the statements are the same four, by k):

  none      no index on body: the statements' own cost, for scale; plain docs
  btree     b-tree on m INTEGER; CREATE INDEX on docs (m)
  hash      hash on m INTEGER; CREATE INDEX on docs (m)
  gin       trigram GIN on body; FTS5 with the trigram tokenizer over body
  gist      GiST on body; FTS5 with the trigram tokenizer over body
  spatial   spatial grid on loc GEO (points); an R*Tree over x, y
  hnsw      HNSW on emb VECTOR (16 dimensions); a BLOB column, no index
  bm25      BM25 on body; FTS5 over body
  search    search on body; FTS5 over body

The FTS5 and R*Tree tables hold external content kept current by triggers
(the update triggers fire only when their columns change). Both databases
are in memory: this measures the index upkeep, not the log. When this
sqlite3 lacks FTS5 or R*Tree, those kinds are printed without a peer.

Run: .venv/bin/python bench/write_costs.py [--sizes 10000,100000,1000000]
                                           [--kinds none,btree,...] [--ops 200]
                                           [--by _key|k] [--dir PATH]
"""
import os
import sys

# This folder holds a script named select.py, which shadows the standard
# module that other imports may need: drop the script's own directory.
_HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:] = [p for p in sys.path if os.path.abspath(p or os.curdir) != _HERE]

import argparse  # noqa: E402
import bisect  # noqa: E402
import gc  # noqa: E402
import itertools  # noqa: E402
import json  # noqa: E402
import random  # noqa: E402
import shutil  # noqa: E402
import sqlite3  # noqa: E402
import math  # noqa: E402
import statistics  # noqa: E402
import struct  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402
from dataclasses import dataclass, field  # noqa: E402
from typing import Callable  # noqa: E402

import tolvane  # noqa: E402

SEED = 2024
VOCAB = 20_000
DIMS = 16
CHUNK = 500
OPS = ("insert", "update idx", "update other", "delete")
GOAL_MAX_US = 2000.0  # no single statement over 2 ms, at any table size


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

    def text(self, rng, fewest=8, most=40):
        total = self.cum[-1]
        return " ".join(self.words[bisect.bisect_left(self.cum, rng.random() * total)]
                        for _ in range(rng.randint(fewest, most)))


def fts5(tokenize=""):
    """An FTS5 table over docs.body with external content, kept by triggers."""
    option = f", tokenize='{tokenize}'" if tokenize else ""
    return [
        f"CREATE VIRTUAL TABLE fts USING fts5(body, content='docs', content_rowid='id'{option})",
        "CREATE TRIGGER docs_ai AFTER INSERT ON docs BEGIN "
        "INSERT INTO fts(rowid, body) VALUES (new.id, new.body); END",
        "CREATE TRIGGER docs_ad AFTER DELETE ON docs BEGIN "
        "INSERT INTO fts(fts, rowid, body) VALUES ('delete', old.id, old.body); END",
        "CREATE TRIGGER docs_au AFTER UPDATE OF body ON docs BEGIN "
        "INSERT INTO fts(fts, rowid, body) VALUES ('delete', old.id, old.body); "
        "INSERT INTO fts(rowid, body) VALUES (new.id, new.body); END",
    ]


RTREE = [
    "CREATE VIRTUAL TABLE geo USING rtree(id, minx, maxx, miny, maxy)",
    "CREATE TRIGGER docs_ai AFTER INSERT ON docs BEGIN "
    "INSERT INTO geo VALUES (new.id, new.x, new.x, new.y, new.y); END",
    "CREATE TRIGGER docs_ad AFTER DELETE ON docs BEGIN DELETE FROM geo WHERE id = old.id; END",
    "CREATE TRIGGER docs_au AFTER UPDATE OF x, y ON docs BEGIN "
    "UPDATE geo SET minx = new.x, maxx = new.x, miny = new.y, maxy = new.y WHERE id = new.id; END",
]


def text_value(rng, words):
    return words.text(rng)


def int_value(rng, words):
    return rng.randrange(1_000_000_000)


def point_value(rng, words):
    return (rng.uniform(-180, 180), rng.uniform(-85, 85))


def vector_value(rng, words):
    return [rng.gauss(0, 1) for _ in range(DIMS)]


def as_param(value, slot):
    """A value bound as the parameter $slot: (SQL text, parameters)."""
    return f"${slot}", [value]


def as_geojson(point, slot):
    """A point written as a GeoJSON literal (a GEO column takes no text
    parameter in an UPDATE)."""
    geo = json.dumps({"type": "Point", "coordinates": list(point)})
    return f"ST_GeomFromGeoJSON('{geo}')", []


@dataclass
class Kind:
    declare: list  # tolvane statements run after the load
    column: str = "body"  # the column the index reads, set by "update idx"
    value: Callable = text_value  # (rng, words) -> a new value of that column
    column_type: str = ""  # its declaration when it is not body
    mine: Callable = as_param  # (value, slot) -> (SQL text, parameters) for tolvane
    peer_schema: list = field(default_factory=list)  # sqlite3 statements after CREATE TABLE docs
    peer_columns: tuple = ()  # sqlite3 columns holding the value when it is not body
    peer_value: Callable = lambda v: (v,)  # value -> one parameter per peer column
    peer_name: str = "sqlite3"
    needs: str = ""  # the sqlite3 module the peer needs


def btree_like(method):
    return Kind([f"CREATE INDEX ON t USING {method} (m)"], "m", int_value, "INTEGER",
                peer_schema=["CREATE INDEX docs_m ON docs (m)"], peer_columns=("m INTEGER",))


KINDS = {
    "none": Kind([]),
    "btree": btree_like("btree"),
    "hash": btree_like("hash"),
    "gin": Kind(["CREATE INDEX ON t USING gin (body)"], peer_schema=fts5("trigram"),
                peer_name="sqlite3 FTS5 trigram", needs="fts5"),
    "gist": Kind(["CREATE INDEX ON t USING gist (body)"], peer_schema=fts5("trigram"),
                 peer_name="sqlite3 FTS5 trigram", needs="fts5"),
    "spatial": Kind(["CREATE INDEX ON t USING spatial (loc)"], "loc", point_value, "GEO",
                    as_geojson, RTREE, ("x REAL", "y REAL"), lambda p: p,
                    "sqlite3 R*Tree", "rtree"),
    "hnsw": Kind(["CREATE INDEX ON t USING hnsw (emb)"], "emb", vector_value, "VECTOR",
                 peer_columns=("emb BLOB",), peer_value=lambda v: (struct.pack(f"{DIMS}f", *v),),
                 peer_name="sqlite3 BLOB"),
    "bm25": Kind(["CREATE INDEX ON t USING bm25 (body)"], peer_schema=fts5(),
                 peer_name="sqlite3 FTS5", needs="fts5"),
    "search": Kind(["CREATE INDEX ON t USING search (body)"], peer_schema=fts5(),
                   peer_name="sqlite3 FTS5", needs="fts5"),
}


def timed(f, args):
    """(CPU, wall) microseconds of one call."""
    c0, w0 = time.thread_time_ns(), time.perf_counter_ns()
    f(*args)
    return (time.thread_time_ns() - c0) / 1000.0, (time.perf_counter_ns() - w0) / 1000.0


def summary(times):
    """(median, 99.9th percentile, maximum) of a list of times."""
    ordered = sorted(times)
    p999 = ordered[max(0, math.ceil(0.999 * len(ordered)) - 1)]
    return statistics.median(ordered), p999, ordered[-1]


class Corpus:
    """The rows of a table, drawn chunk by chunk from seeds of their own, so
    that both databases load the same rows without holding them all: bodies
    and, for a kind with its own column, that column's values."""

    def __init__(self, words):
        self.words = words

    def chunks(self, kind, size):
        """(first row, bodies, values or None) per CHUNK rows."""
        for start in range(0, size, CHUNK):
            rng = random.Random(SEED * 1_000_003 + start)
            count = min(size, start + CHUNK) - start
            bodies = [self.words.text(rng) for _ in range(count)]
            values = [kind.value(rng, self.words) for _ in range(count)] if kind.column_type else None
            yield start, bodies, values


def plan(kind, rng, words, size, ops):
    """The parameters of each statement, made before any is timed: new keys
    for the inserts, keys of existing rows for the updates and the deletes
    (distinct for the deletes)."""
    existing = [f"r{i}" for i in range(size)]
    return {
        "insert": [(f"new{i}", words.text(rng), kind.value(rng, words)) for i in range(ops)],
        "update idx": [(kind.value(rng, words), rng.choice(existing)) for _ in range(ops)],
        "update other": [(rng.randrange(100), rng.choice(existing)) for _ in range(ops)],
        "delete": [(k,) for k in rng.sample(existing, min(ops, size // 2))],
    }


def run(statements, params):
    """Per statement kind: (CPU times, wall times). Python's collector of
    cycles is off meanwhile: a pass of it would be charged to whichever
    statement was running."""
    out = {}
    gc.collect()
    gc.disable()
    try:
        for op in OPS:
            pairs = [timed(statements[op], p) for p in params[op]]
            out[op] = ([c for c, _ in pairs], [w for _, w in pairs])
    finally:
        gc.enable()
    return out


def load_tolvane(db, kind, corpus, size):
    own = bool(kind.column_type)
    columns = "_key, k, body, n" + (f", {kind.column}" if own else "")
    for start, bodies, values in corpus.chunks(kind, size):
        rows, params = [], []
        for j, body in enumerate(bodies):
            i, p = start + j, len(params)
            params += [f"r{i}", body, i % 7]
            cells = f"${p + 1}, ${p + 1}, ${p + 2}, ${p + 3}"
            if own:
                text, extra = kind.mine(values[j], p + 4)
                params += extra
                cells += ", " + text
            rows.append(f"({cells})")
        db.execute(f"INSERT INTO t ({columns}) VALUES {', '.join(rows)}", params)


def bench_tolvane(kind, size, ops, corpus, rng, by, where):
    path = None if where is None else tempfile.mkdtemp(prefix="write_costs_", dir=where)
    try:
        return bench_tolvane_at(path, kind, size, ops, corpus, rng, by)
    finally:
        if path is not None:
            shutil.rmtree(path, ignore_errors=True)


def bench_tolvane_at(path, kind, size, ops, corpus, rng, by):
    db = tolvane.DB(path)
    if path is not None:
        db.execute("SET WAL_SYNC = os")
    own = f", {kind.column} {kind.column_type}" if kind.column_type else ""
    db.execute(f"CREATE TABLE t (k TEXT, body TEXT, n INTEGER{own})")
    load_tolvane(db, kind, corpus, size)
    if by == "k":
        db.execute("CREATE INDEX ON t USING btree (k)")
    for sql in kind.declare:
        db.execute(sql)
    ex = db.execute
    col = kind.column

    def insert(k, body, value):
        if kind.column_type:
            text, extra = kind.mine(value, 3)
            ex(f"INSERT INTO t (_key, k, body, n, {col}) VALUES ($1, $1, $2, 0, {text})",
               [k, body] + extra)
        else:
            ex("INSERT INTO t (_key, k, body, n) VALUES ($1, $1, $2, 0)", [k, body])

    def update_idx(value, k):
        text, extra = kind.mine(value, 1)
        ex(f"UPDATE t SET {col} = {text} WHERE {by} = ${len(extra) + 1}", extra + [k])

    statements = {
        "insert": insert,
        "update idx": update_idx,
        "update other": lambda v, k: ex(f"UPDATE t SET n = $1 WHERE {by} = $2", [v, k]),
        "delete": lambda k: ex(f"DELETE FROM t WHERE {by} = $1", [k]),
    }
    out = run(statements, plan(kind, rng, corpus.words, size, ops))
    db.close()
    return out


def peer_available(kind):
    if not kind.needs:
        return True
    con = sqlite3.connect(":memory:")
    try:
        con.execute({"fts5": "CREATE VIRTUAL TABLE probe USING fts5(x)",
                     "rtree": "CREATE VIRTUAL TABLE probe USING rtree(id, a, b)"}[kind.needs])
        return True
    except sqlite3.OperationalError:
        return False
    finally:
        con.close()


def bench_sqlite(kind, size, ops, corpus, rng):
    con = sqlite3.connect(":memory:", isolation_level=None)
    names = [c.split()[0] for c in kind.peer_columns]
    own = "".join(", " + c for c in kind.peer_columns)
    con.execute(f"CREATE TABLE docs (id INTEGER PRIMARY KEY, k TEXT UNIQUE, body TEXT, n INTEGER{own})")
    for sql in kind.peer_schema:
        con.execute(sql)
    marks = "".join(", ?" for _ in names)
    columns = "".join(", " + c for c in names)
    con.execute("BEGIN")
    for start, bodies, values in corpus.chunks(kind, size):
        con.executemany(f"INSERT INTO docs (k, body, n{columns}) VALUES (?, ?, ?{marks})",
                        ((f"r{start + j}", body, (start + j) % 7) +
                         (kind.peer_value(values[j]) if names else ()) for j, body in enumerate(bodies)))
    con.execute("COMMIT")
    ex = con.execute
    sets = ", ".join(f"{c} = ?" for c in names) or "body = ?"
    statements = {
        "insert": lambda k, body, v: ex(f"INSERT INTO docs (k, body, n{columns}) VALUES (?, ?, 0{marks})",
                                        (k, body) + (kind.peer_value(v) if names else ())),
        "update idx": lambda v, k: ex(f"UPDATE docs SET {sets} WHERE k = ?",
                                      (kind.peer_value(v) if names else (v,)) + (k,)),
        "update other": lambda v, k: ex("UPDATE docs SET n = ? WHERE k = ?", (v, k)),
        "delete": lambda k: ex("DELETE FROM docs WHERE k = ?", (k,)),
    }
    out = run(statements, plan(kind, rng, corpus.words, size, ops))
    con.close()
    return out


def load_average():
    return "load average %.1f %.1f %.1f" % os.getloadavg()


def cells(times):
    return "".join(f"{t:>10.1f}" for t in summary(times))


def goal_mark(runs, sizes, op, c):
    """Whether the largest maximum over the sizes is within the goal."""
    worst = max(sizes, key=lambda s: max(runs[s][op][c]))
    top = max(runs[worst][op][c])
    if top <= GOAL_MAX_US:
        return f"  max ok (<= {GOAL_MAX_US / 1000:g} ms)"
    return f"  max over: {top / 1000:.1f} ms at {worst:,} rows (goal {GOAL_MAX_US / 1000:g} ms)"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="10000,100000,1000000")
    ap.add_argument("--kinds", default=",".join(KINDS))
    ap.add_argument("--ops", type=int, default=200)
    ap.add_argument("--by", choices=["_key", "k"], default="_key")
    ap.add_argument("--dir", default=None,
                    help="run tolvane in a fresh directory under this one, SET WAL_SYNC = os")
    ap.add_argument("--no-peer", action="store_true", help="time tolvane alone")
    args = ap.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
    words = Words(random.Random(SEED))
    corpus = Corpus(words)
    where = "in a directory, WAL_SYNC = os" if args.dir else "in memory"
    print(f"tolvane {tolvane.__file__} ({where}); sqlite3 {sqlite3.sqlite_version}; {load_average()}",
          flush=True)
    for name in args.kinds.split(","):
        kind = KINDS[name]
        with_peer = not args.no_peer and peer_available(kind)
        mine, peer = {}, {}
        for size in sizes:
            mine[size] = bench_tolvane(kind, size, args.ops, corpus,
                                       random.Random(SEED + size), args.by, args.dir)
            if with_peer:
                peer[size] = bench_sqlite(kind, size, args.ops, corpus, random.Random(SEED + size))
        if not with_peer and not args.no_peer:
            print(f"\n({kind.peer_name} is not available in this sqlite3 {sqlite3.sqlite_version})")
        print(f"\n{name}: microseconds per statement (median, 99.9th percentile, maximum), "
              f"{args.ops} statements each, rows named by {args.by}; {load_average()}")
        head = "".join(f"{f'{s:,} rows':>30}" for s in sizes)
        sub = "".join(f"{'median':>10}{'p99.9':>10}{'max':>10}" for _ in sizes)
        print(f"{'':14}{'':20}{head}{'growth':>10}{'vs sqlite3':>12}")
        print(f"{'':14}{'':20}{sub}")
        for op in OPS:
            for who, runs in (("tolvane", mine), (kind.peer_name, peer))[:2 if with_peer else 1]:
                for clock, c in (("cpu", 0), ("wall", 1)):
                    line = "".join(cells(runs[s][op][c]) for s in sizes)
                    tail = ""
                    if c == 0:
                        growth = statistics.median(runs[sizes[-1]][op][0]) / statistics.median(runs[sizes[0]][op][0])
                        mark = "!" if growth > 2 and who == "tolvane" else " "
                        tail = f"{growth:>8.2f}x{mark}"
                        if who == "tolvane" and with_peer:
                            ratio = (statistics.median(mine[sizes[-1]][op][0]) /
                                     statistics.median(peer[sizes[-1]][op][0]))
                            tail += f"{ratio:>11.2f}x"
                    if who == "tolvane":
                        tail = f"{tail:<21}" + goal_mark(runs, sizes, op, c)
                    label = op if who == "tolvane" and c == 0 else ""
                    print(f"{label:14}{(who[:14] if c == 0 else ''):15}{clock:5}{line}{tail}", flush=True)


if __name__ == "__main__":
    main()
