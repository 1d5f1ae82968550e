"""The cost of compaction: during a bulk load, and as an explicit COMPACT.

load     - bench/bulk.py's tolvane insert alone: N small documents as
           multi-row INSERTs of --batch rows, each statement durable when it
           returns, into a fresh directory database. Printed: the CPU time of
           this process for the load, how many compactions ran during it
           (counted as new "snapshot.json" files seen after each statement),
           and the CPU time of the statements that ran one (their rows
           included; the median statement's time is printed beside it).
compact  - explicit COMPACTs (--repeat, the first folding the log left by the
           load, the later ones nothing) of a database of N such documents
           loaded as above, with no edges and with one edge per document
           (added by INSERT statements of --batch edges).
graph    - bench/reopen.py's graph database (N documents in three collections,
           about two edges each, one in ten with metadata), loaded once into
           --keep (reused when there), copied, opened and compacted: the CPU
           time of the first COMPACT (folding the whole log) and of a second.

CPU times of this process (time.process_time), the steadier figure on a busy
machine. Compare two builds with bench/alternate.py:
  python bench/alternate.py --a /path/to/before/build --b "" --rounds 5 -- \
      bench/compact_cost.py --rows 1000000 load

Run by hand: .venv/bin/python bench/compact_cost.py [--rows N] [--batch B] [section ...]
"""
import os
import sys

_HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:] = [p for p in sys.path if os.path.abspath(p or os.curdir) != _HERE]

import argparse  # noqa: E402
import importlib.util  # noqa: E402
import shutil  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402

import tolvane  # noqa: E402


def bench_module(name):
    """Another script of this folder, loaded as a module (the folder itself is
    off the search path)."""
    spec = importlib.util.spec_from_file_location(name, os.path.join(_HERE, name + ".py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


# The documents and statements of bench/bulk.py's insert.
_bulk = bench_module("bulk")
documents = _bulk.documents
insert_statements = _bulk.insert_statements


def snapshot_id(path):
    try:
        st = os.stat(os.path.join(path, "snapshot.json"))
    except FileNotFoundError:
        return None
    return (st.st_ino, st.st_mtime_ns)


def load(root, statements):
    path = os.path.join(root, "tv")
    db = tolvane.DB(path)
    seen = snapshot_id(path)
    compactions = 0
    times = []
    compacting = 0.0
    for sql, params in statements:
        c = time.process_time()
        db.execute(sql, params)
        times.append(time.process_time() - c)
        now = snapshot_id(path)
        if now != seen:
            compactions += 1
            compacting += times[-1]
            seen = now
    return db, sum(times), compactions, compacting, sorted(times)[len(times) // 2]


def section_load(args, statements):
    with tempfile.TemporaryDirectory() as root:
        db, cpu, compactions, compacting, median = load(root, statements)
        db.close()
    print("load %d rows: cpu %.3f s, compactions %d, cpu of the statements that compacted "
          "%.3f s (median statement %.4f s)" % (args.rows, cpu, compactions, compacting, median))


def section_compact(args, statements):
    for edges in (False, True):
        with tempfile.TemporaryDirectory() as root:
            path = os.path.join(root, "tv")
            db = tolvane.DB(path)
            for sql, params in statements:
                db.execute(sql, params)
            if edges:
                n = args.rows
                for start in range(0, n, args.batch):
                    end = min(n, start + args.batch)
                    db.execute("INSERT " + ", ".join(
                        "('items/k%d')-[:next]->('items/k%d')" % (i, (i * 7 + 1) % n)
                        for i in range(start, end)))
            times = []
            for _ in range(args.repeat):
                c = time.process_time()
                db.execute("COMPACT")
                times.append(time.process_time() - c)
            db.close()
        times.sort()
        print("compact %d rows, %s: cpu median %.3f s, min %.3f s" % (
            args.rows, "with edges" if edges else "no edges", times[len(times) // 2], times[0]))


def section_graph(args, _statements):
    reopen = bench_module("reopen")
    keep = args.keep or tempfile.mkdtemp(prefix="tolvane_compact_graph_")
    loaded = os.path.join(keep, "replay")
    if not os.path.isdir(loaded):
        reopen.load_tolvane(loaded, args.rows)
    with tempfile.TemporaryDirectory() as root:
        copy = os.path.join(root, "copy")
        shutil.copytree(loaded, copy, ignore=shutil.ignore_patterns("db.lock"))
        db = tolvane.DB(copy)
        times = []
        for _ in range(2):
            c = time.process_time()
            db.execute("COMPACT")
            times.append(time.process_time() - c)
        db.close()
    if not args.keep:
        shutil.rmtree(keep)
    print("graph %d documents: first COMPACT cpu %.3f s, second %.3f s" % (
        args.rows, times[0], times[1]))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=1000000)
    ap.add_argument("--batch", type=int, default=10000)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--keep", help="graph: the directory to load into once and reuse")
    ap.add_argument("sections", nargs="*", default=["load", "compact"])
    args = ap.parse_args()
    statements = (insert_statements(documents(args.rows), args.batch)
                  if set(args.sections) - {"graph"} else [])
    for s in args.sections:
        {"load": section_load, "compact": section_compact, "graph": section_graph}[s](
            args, statements)


if __name__ == "__main__":
    main()
