"""Reopening a large directory database: from log replay, from a compacted
image, and sqlite3 opening an equivalent file, measured in one run. Run by
hand, never in CI.

Data (fixed seed): N documents (1,000,000 by default) in three collections,
{"_key", "n", "name", "score", "city"}, and about two edges per document
(one in ten with metadata), loaded by batched INSERT statements (fewer than
64, so automatic compaction leaves the log whole). The directory is copied
and the copy compacted (its time gives the compaction throughput).

Each reopen runs in a fresh process that opens the database and then answers
the same first queries: a get by key, and a SELECT of 10 rows filtered on a
numeric member. Timed from before the open to after the second answer; the
best of --runs processes.
  tolvane, replay:     the directory as loaded (the log holds everything)
  tolvane, compacted:  the compacted copy (nothing to replay)
  sqlite3:             docs(slug TEXT PRIMARY KEY, body TEXT) with the same
                       JSON texts, edges(src, dst, type, meta) indexed on src;
                       SELECT body ... WHERE slug = ? and
                       ... WHERE json_extract(body, '$.n') > ? LIMIT 10

Printed: the three reopen times and the ratios replay / compacted (target at
least 5x) and compacted / sqlite3 (goal: parity, 1.0); the size on disk of
the compacted directory against the directory before compaction and against
the sqlite3 file (target at most 1.0x sqlite3); compaction throughput in
documents and MB (of the compacted payload file) per second.

The cost of the image checks: the compacted image is opened as written (its
snapshot records the checksums of its files, which the open checks) and as
a copy whose snapshot records none (as images of older writers, opened
without a check), each in fresh processes: the open alone, and the open
followed by a scan that reads every document (one SELECT per collection
filtering on a member no document matches), which checks every 64 KiB block
of "payloads.bin" once. Printed: the best wall and CPU times of each (CPU
time is the steadier figure on a busy machine) and the checks' cost in
percent of the unchecked times (goal: under 10 %).

The first answers one at a time, on the compacted image: the open alone,
the open and a get by key, and those and a first 2-hop walk (a MATCH from
one node over every edge type; the edges of an image are read when first
walked), each from before the open, the median wall and CPU times of --runs
fresh processes.

The goals, each beside its peer, in fresh processes (medians of --runs):
open + first get by key against DuckDB's open + first point query on an
equivalent table (docs(slug PRIMARY KEY, collection, key, n, name, score,
city), edges(src, dst, type, meta)), goal at most 3x; and open + a first
one-hop MATCH from one node (the walk arrays and the start's keyed lookup
built on first use), goal at most 0.15 s, beside DuckDB's open + the same
one-hop join (edges by src joined to docs). Compare an older build with
PYTHONPATH=<its module> .venv/bin/python bench/reopen.py --keep DIR on the
same DIR (built once, then reused: --phases-only skips the rest).

Run: .venv/bin/python bench/reopen.py [--n N] [--runs R] [--keep DIR] [--phases-only]
"""
import os
import sys

# This folder holds a script named select.py, which shadows the standard
# module that subprocess imports: drop the script's own directory.
_HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:] = [p for p in sys.path if os.path.abspath(p or os.curdir) != _HERE]

import argparse  # noqa: E402
import json  # noqa: E402
import random  # noqa: E402
import shutil  # noqa: E402
import sqlite3  # noqa: E402
import statistics  # noqa: E402
import subprocess  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402

import tolvane  # noqa: E402

SEED = 4242
COLLECTIONS = ["users", "posts", "events"]
CITIES = ["Oslo", "Lima", "Pune", "Kyiv", "Graz", "Nara", "Cork", "Yazd"]
STATEMENTS = 60  # below 64: no automatic compaction while loading

REOPEN_TOLVANE = r"""
import sys, time
t = time.perf_counter()
import tolvane
db = tolvane.DB(sys.argv[1])
a = db.get(sys.argv[2])
b = db.query("SELECT name, n FROM " + sys.argv[3] + " WHERE n > $1 LIMIT 10", [int(sys.argv[4])])
assert a is not None and len(b) == 10
print(time.perf_counter() - t)
"""

# The open alone, or the open and a scan reading every document (argv[2]:
# the collections); prints the wall time and the process's CPU time.
OPEN_CHECKED = r"""
import resource, sys, time
import tolvane
def cpu():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime
t, c = time.perf_counter(), cpu()
db = tolvane.DB(sys.argv[1])
for coll in filter(None, sys.argv[2].split(",")):
    assert db.query("SELECT n FROM " + coll + " WHERE n < 0") == []
print(time.perf_counter() - t, cpu() - c)
"""

# The first answers one at a time: the open, a get, and a 2-hop walk from
# the same node (argv[2]: its slug, argv[3]: its collection, argv[4]: its
# key); prints the wall and CPU times at the end of each, from before the open.
OPEN_PHASES = r"""
import resource, sys, time
import tolvane
def cpu():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime
t, c = time.perf_counter(), cpu()
marks = []
db = tolvane.DB(sys.argv[1])
marks.append((time.perf_counter() - t, cpu() - c))
assert db.get(sys.argv[2]) is not None
marks.append((time.perf_counter() - t, cpu() - c))
rows = db.query("SELECT c._key FROM MATCH (a:" + sys.argv[3] + ")-[]->(b)-[]->(c) "
                "WHERE a._key = $1", [sys.argv[4]])
marks.append((time.perf_counter() - t, cpu() - c))
print(" ".join("%r %r" % m for m in marks), len(rows))
"""

# The open and a first one-hop walk from one node (argv[2]: its collection,
# argv[3]: its key); prints the wall and CPU times from before the open and
# the number of rows.
OPEN_HOP = r"""
import resource, sys, time
import tolvane
def cpu():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime
t, c = time.perf_counter(), cpu()
db = tolvane.DB(sys.argv[1])
rows = db.query("SELECT b._key FROM MATCH (a:" + sys.argv[2] + ")-[]->(b) WHERE a._key = $1",
                [sys.argv[3]])
print(time.perf_counter() - t, cpu() - c, len(rows))
"""

# DuckDB: the open and a first point query by slug (argv[3] "get"), or a
# first one-hop join from it (argv[3] "hop"); the same print.
DUCKDB_FIRST = r"""
import resource, sys, time
import duckdb
def cpu():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime
t, c = time.perf_counter(), cpu()
con = duckdb.connect(sys.argv[1], read_only=True)
if sys.argv[3] == "get":
    rows = con.execute("SELECT * FROM docs WHERE slug = ?", [sys.argv[2]]).fetchall()
else:
    rows = con.execute("SELECT d.key FROM edges e JOIN docs d ON d.slug = e.dst "
                       "WHERE e.src = ?", [sys.argv[2]]).fetchall()
assert rows
print(time.perf_counter() - t, cpu() - c, len(rows))
"""

REOPEN_SQLITE = r"""
import sys, time
t = time.perf_counter()
import sqlite3
con = sqlite3.connect(sys.argv[1])
a = con.execute("SELECT body FROM docs WHERE slug = ?", (sys.argv[2],)).fetchone()
b = con.execute("SELECT body FROM docs WHERE json_extract(body, '$.n') > ? LIMIT 10",
                (int(sys.argv[4]),)).fetchall()
assert a is not None and len(b) == 10
print(time.perf_counter() - t)
"""


def documents(n, rng):
    for i in range(n):
        coll = COLLECTIONS[i % len(COLLECTIONS)]
        yield coll, "k%d" % i, {"n": i, "name": "item %d" % i, "score": round(rng.random() * 100, 3),
                                "city": CITIES[rng.randrange(len(CITIES))]}


def slug_of(i):
    return "%s/k%d" % (COLLECTIONS[i % len(COLLECTIONS)], i)


def edges(n, rng):
    for i in range(n):
        for _ in range(2):
            j = rng.randrange(n)
            meta = {"w": i % 97} if rng.random() < 0.1 else None
            yield slug_of(i), slug_of(j), "links" if j % 2 else "cites", meta


def sql_text(s):
    return "'" + s.replace("'", "''") + "'"


def load_tolvane(path, n):
    rng = random.Random(SEED)
    db = tolvane.DB(path)
    docs = list(documents(n, rng))
    all_edges = list(edges(n, rng))
    by_coll = {}
    for coll, key, d in docs:
        by_coll.setdefault(coll, []).append(
            "(%s, %d, %s, %r, %s)" % (sql_text(key), d["n"], sql_text(d["name"]), d["score"],
                                      sql_text(d["city"])))
    per_coll = STATEMENTS // 2 // len(COLLECTIONS)
    t = time.perf_counter()
    statements = 0
    for coll, rows in by_coll.items():
        per = -(-len(rows) // per_coll)
        for start in range(0, len(rows), per):
            db.execute("INSERT INTO %s (_key, n, name, score, city) VALUES " % coll
                       + ", ".join(rows[start:start + per]))
            statements += 1
    del by_coll
    per = -(-len(all_edges) // (STATEMENTS - statements - 1))
    for start in range(0, len(all_edges), per):
        parts = []
        for a, b, typ, meta in all_edges[start:start + per]:
            props = " {w: %d}" % meta["w"] if meta else ""
            parts.append("(%s)-[:%s%s]->(%s)" % (sql_text(a), typ, props, sql_text(b)))
        db.execute("INSERT " + ", ".join(parts))
        statements += 1
    dt = time.perf_counter() - t
    counts = (db.node_count(), db.edge_count())
    db.close()
    return dt, statements, counts, docs, all_edges


def load_sqlite(path, docs, all_edges):
    con = sqlite3.connect(path)
    con.execute("CREATE TABLE docs (slug TEXT PRIMARY KEY, body TEXT NOT NULL)")
    con.execute("CREATE TABLE edges (src TEXT, dst TEXT, type TEXT, meta TEXT)")
    with con:
        con.executemany("INSERT INTO docs VALUES (?, ?)",
                        (("%s/%s" % (c, k), json.dumps(dict(d, _collection=c, _key=k)))
                         for c, k, d in docs))
        con.executemany("INSERT INTO edges VALUES (?, ?, ?, ?)",
                        ((a, b, t, json.dumps(m) if m else None) for a, b, t, m in all_edges))
    con.execute("CREATE INDEX edges_src ON edges (src)")
    con.close()


def load_duckdb(path, docs, all_edges):
    """The equivalent tables, loaded from CSV files written beside `path`."""
    import csv
    import duckdb
    docs_csv, edges_csv = path + ".docs.csv", path + ".edges.csv"
    with open(docs_csv, "w", newline="") as f:
        w = csv.writer(f)
        for c, k, d in docs:
            w.writerow(["%s/%s" % (c, k), c, k, d["n"], d["name"], d["score"], d["city"]])
    with open(edges_csv, "w", newline="") as f:
        w = csv.writer(f)
        for a, b, t, m in all_edges:
            w.writerow([a, b, t, json.dumps(m) if m else ""])
    con = duckdb.connect(path)
    con.execute("CREATE TABLE docs (slug VARCHAR PRIMARY KEY, collection VARCHAR, key VARCHAR, "
                "n BIGINT, name VARCHAR, score DOUBLE, city VARCHAR)")
    con.execute("INSERT INTO docs SELECT * FROM read_csv(?, header = false, columns = "
                "{'slug': 'VARCHAR', 'collection': 'VARCHAR', 'key': 'VARCHAR', 'n': 'BIGINT', "
                "'name': 'VARCHAR', 'score': 'DOUBLE', 'city': 'VARCHAR'})", [docs_csv])
    con.execute("CREATE TABLE edges AS SELECT * FROM read_csv(?, header = false, columns = "
                "{'src': 'VARCHAR', 'dst': 'VARCHAR', 'type': 'VARCHAR', 'meta': 'VARCHAR'})",
                [edges_csv])
    con.execute("CREATE INDEX edges_src ON edges (src)")
    con.close()
    os.remove(docs_csv)
    os.remove(edges_csv)


def disk_bytes(path):
    if os.path.isfile(path):
        return os.stat(path).st_blocks * 512
    total = 0
    for name in os.listdir(path):
        if name == "db.lock":
            continue
        total += os.stat(os.path.join(path, name)).st_blocks * 512
    return total


def without_checks(src, dst):
    """A copy of a compacted directory whose snapshot records no checksums:
    the "checks" member (written last) dropped, the header's checksum word
    zeroed."""
    shutil.copytree(src, dst, ignore=shutil.ignore_patterns("db.lock"))
    path = os.path.join(dst, "snapshot.json")
    with open(path, "rb") as f:
        data = f.read()
    body = data[16:]
    at = body.rfind(b',"checks":{')
    assert at > 0 and body.endswith(b"}}")
    with open(path, "wb") as f:
        f.write(data[:12] + b"\0\0\0\0" + body[:at] + b"}")


def open_times(paths, colls, runs):
    """Best wall and CPU time of the open (and scan of `colls`) of each
    path, each run in a fresh process, the paths taking turns so that all
    meet the same load."""
    best = {p: [None, None] for p in paths}
    for _ in range(runs):
        for p in paths:
            out = subprocess.run([sys.executable, "-c", OPEN_CHECKED, p, colls],
                                 check=True, capture_output=True, text=True).stdout
            for i, v in enumerate(map(float, out.split())):
                best[p][i] = v if best[p][i] is None else min(best[p][i], v)
    return best


def phase_times(path, n, runs):
    """Median wall and CPU times, over `runs` fresh processes, of the open,
    the open and a get, and those and a first 2-hop walk."""
    i = n // 2
    key = "k%d" % i
    runs_out = []
    for _ in range(runs):
        out = subprocess.run([sys.executable, "-c", OPEN_PHASES, path, slug_of(i),
                              COLLECTIONS[i % len(COLLECTIONS)], key],
                             check=True, capture_output=True, text=True).stdout.split()
        runs_out.append([float(v) for v in out[:6]])
    med = [statistics.median(r[k] for r in runs_out) for k in range(6)]
    return [(med[2 * k], med[2 * k + 1]) for k in range(3)]


def first_times(script, args, runs):
    """Median wall and CPU times of `script` over `runs` fresh processes."""
    outs = []
    for _ in range(runs):
        out = subprocess.run([sys.executable, "-c", script] + args, check=True,
                             capture_output=True, text=True).stdout.split()
        outs.append((float(out[0]), float(out[1])))
    return tuple(statistics.median(o[k] for o in outs) for k in range(2))


def print_goals(path, duck_path, n, runs):
    """Each goal beside its peer, the processes taking turns."""
    i = n // 2
    coll, key = COLLECTIONS[i % len(COLLECTIONS)], "k%d" % i
    get = phase_times(path, n, runs)[1]
    hop = first_times(OPEN_HOP, [path, coll, key], runs)
    duck_get = first_times(DUCKDB_FIRST, [duck_path, slug_of(i), "get"], runs)
    duck_hop = first_times(DUCKDB_FIRST, [duck_path, slug_of(i), "hop"], runs)
    print("goals (median of %d fresh processes; wall time, CPU time from before the open):" % runs)
    print("  open + first get      %7.3f s (CPU %7.3f s)  DuckDB open + point query %7.3f s "
          "(CPU %7.3f s)  %5.2fx (goal <= 3x)"
          % (get[0], get[1], duck_get[0], duck_get[1], get[0] / duck_get[0]))
    print("  open + first 1-hop    %7.3f s (CPU %7.3f s)  goal <= 0.150 s; DuckDB open + "
          "1-hop join %7.3f s (CPU %7.3f s)" % (hop[0], hop[1], duck_hop[0], duck_hop[1]))


def print_phases(path, n, runs):
    print("compacted image, the first answers one at a time (median of %d fresh "
          "processes; wall time, CPU time from before the open):" % runs)
    for name, (wall, cpu) in zip(("open", "open+get", "open+get+2-hop walk"),
                                 phase_times(path, n, runs)):
        print("  %-20s %7.3f s (CPU %7.3f s)" % (name, wall, cpu))


def reopen(script, path, n, runs):
    best = None
    key = slug_of(n // 2)
    for _ in range(runs):
        out = subprocess.run([sys.executable, "-c", script, path, key, "users", str(n - 200)],
                             check=True, capture_output=True, text=True).stdout
        t = float(out.strip())
        best = t if best is None else min(best, t)
    return best


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=1_000_000)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--keep", help="directory to build in (kept afterwards)")
    ap.add_argument("--phases-only", action="store_true",
                    help="stop after the timings of the first answers one at a time")
    args = ap.parse_args()
    root = args.keep or tempfile.mkdtemp(prefix="tolvane_reopen_")
    os.makedirs(root, exist_ok=True)
    replay_dir = os.path.join(root, "replay")
    compact_dir = os.path.join(root, "compacted")
    unchecked_dir = os.path.join(root, "compacted_unchecked")
    sqlite_path = os.path.join(root, "equivalent.sqlite")
    duck_path = os.path.join(root, "equivalent.duckdb")
    if args.phases_only and os.path.isdir(compact_dir):
        if not os.path.exists(duck_path):
            rng = random.Random(SEED)
            docs = list(documents(args.n, rng))
            load_duckdb(duck_path, docs, list(edges(args.n, rng)))
            del docs
        print_phases(compact_dir, args.n, args.runs)
        print_goals(compact_dir, duck_path, args.n, args.runs)
        return
    for p in (replay_dir, compact_dir, unchecked_dir, sqlite_path, duck_path):
        if os.path.isdir(p):
            shutil.rmtree(p)
        elif os.path.exists(p):
            os.remove(p)
    try:
        load_s, statements, counts, docs, all_edges = load_tolvane(replay_dir, args.n)
        print("loaded %d documents, %d edges with %d statements in %.1f s"
              % (counts[0], counts[1], statements, load_s))
        load_sqlite(sqlite_path, docs, all_edges)
        load_duckdb(duck_path, docs, all_edges)
        del docs, all_edges
        shutil.copytree(replay_dir, compact_dir, ignore=shutil.ignore_patterns("db.lock"))
        db = tolvane.DB(compact_dir)
        t = time.perf_counter()
        db.compact()
        compact_s = time.perf_counter() - t
        db.close()
        payload_mb = os.path.getsize(os.path.join(compact_dir, "payloads.bin")) / 1e6

        replay = reopen(REOPEN_TOLVANE, replay_dir, args.n, args.runs)
        compacted = reopen(REOPEN_TOLVANE, compact_dir, args.n, args.runs)
        lite = reopen(REOPEN_SQLITE, sqlite_path, args.n, args.runs)
        print("reopen + first queries (best of %d fresh processes):" % args.runs)
        print("  tolvane, replay     %8.3f s" % replay)
        print("  tolvane, compacted  %8.3f s" % compacted)
        print("  sqlite3             %8.3f s" % lite)
        print("  replay / compacted  %8.2fx  (target >= 5x)" % (replay / compacted))
        print("  compacted / sqlite3 %8.2fx  (goal: 1.0)" % (compacted / lite))
        before, after, lite_size = (disk_bytes(replay_dir), disk_bytes(compact_dir),
                                    disk_bytes(sqlite_path))
        print("size on disk:")
        print("  before compaction   %8.1f MB" % (before / 1e6))
        print("  compacted           %8.1f MB  (%.2fx before)" % (after / 1e6, after / before))
        print("  sqlite3             %8.1f MB  (compacted %.2fx sqlite3, target <= 1.0x)"
              % (lite_size / 1e6, after / lite_size))
        print("compaction: %.2f s, %.0f documents/s, %.1f MB/s of payload"
              % (compact_s, counts[0] / compact_s, payload_mb / compact_s))

        print_phases(compact_dir, args.n, args.runs)
        print_goals(compact_dir, duck_path, args.n, args.runs)
        if args.phases_only:
            return

        without_checks(compact_dir, unchecked_dir)
        print("image checks (best of %d fresh processes; wall time, CPU time):" % args.runs)
        for what, colls in (("open", ""), ("open+scan", ",".join(COLLECTIONS))):
            t = open_times((unchecked_dir, compact_dir), colls, args.runs)
            base, checked = t[unchecked_dir], t[compact_dir]
            print("  %-9s without %7.3f s (CPU %7.3f s)  with %7.3f s (CPU %7.3f s)  "
                  "cost %+5.1f %% (CPU %+5.1f %%)"
                  % (what, base[0], base[1], checked[0], checked[1],
                     100 * (checked[0] / base[0] - 1), 100 * (checked[1] / base[1] - 1)))
        print("  goal: a cost under 10 %")
    finally:
        if not args.keep:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
