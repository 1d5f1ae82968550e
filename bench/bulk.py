"""Bulk writes through SQL against sqlite3 and DuckDB, measured in one run.

insert - N small documents (a key, a short name, two numbers) into a fresh
         directory database as multi-row INSERTs of --batch rows with $n
         parameters, each statement durable when it returns; sqlite3 takes
         the same documents as JSON text under a text primary key
         (executemany, one transaction, WAL, synchronous=FULL); DuckDB takes
         them in typed columns by the fastest route its Python client offers
         here (printed; skipped with a note when duckdb is missing)
txn    - the same documents as single-row INSERTs ($n parameters) inside one
         BEGIN ... COMMIT, against sqlite3's executemany in one transaction
loop   - the same documents as single-row INSERTs, each its own statement,
         under SET WAL_SYNC = os, against sqlite3's execute() per row with
         synchronous=OFF (autocommit)
update - one statement setting a member on 10% of the rows, chosen by a range
         on a number, no index on either side: tolvane in physical and in
         logical log mode, sqlite3 with json_set in one transaction

Each ratio is printed by wall time and by CPU time (of this process, both
measured in the same run), the latter steadier on a busy machine. Every
input is prepared before timing; databases live in a temporary
directory that is removed afterwards.

Run by hand: .venv/bin/python bench/bulk.py [--rows N] [--batch B] [section ...]
"""
import os
import sys

# This folder holds a script named select.py, which would shadow the standard
# module that duckdb's imports reach.
_HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:] = [p for p in sys.path if os.path.abspath(p or os.curdir) != _HERE]

import argparse  # noqa: E402
import csv  # noqa: E402
import json  # noqa: E402
import sqlite3  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402

import tolvane  # noqa: E402


def documents(n):
    """(key, name, n, score): score is a permutation of 0..n-1 spread over the
    keys, so that a range on it picks rows from the whole table."""
    step = 7919 if n % 7919 else 7907
    return [("k%d" % i, "name %d" % (i % 1000), i, float((i * step) % n)) for i in range(n)]


def insert_statements(docs, batch):
    """The tolvane statements: (sql, params) per batch of rows."""
    out = []
    texts = {}
    for start in range(0, len(docs), batch):
        chunk = docs[start:start + batch]
        m = len(chunk)
        if m not in texts:
            texts[m] = "INSERT INTO items (_key, name, n, score) VALUES " + ", ".join(
                "($%d, $%d, $%d, $%d)" % (4 * i + 1, 4 * i + 2, 4 * i + 3, 4 * i + 4)
                for i in range(m))
        params = []
        for row in chunk:
            params.extend(row)
        out.append((texts[m], params))
    return out


def rate(n, seconds):
    return n / seconds if seconds > 0 else float("inf")


def tolvane_insert(root, statements):
    db = tolvane.DB(os.path.join(root, "tv"))
    c = time.process_time()
    t = time.perf_counter()
    total = 0
    for sql, params in statements:
        total += db.execute(sql, params)
    dt = time.perf_counter() - t
    tolvane_insert.cpu = time.process_time() - c
    return db, total, dt


def sqlite_open(root):
    con = sqlite3.connect(os.path.join(root, "sq.db"), isolation_level=None)
    con.execute("PRAGMA journal_mode=WAL")
    con.execute("PRAGMA synchronous=FULL")
    return con


def sqlite_insert(root, docs):
    rows = [(k, json.dumps({"_key": k, "name": name, "n": n, "score": score}))
            for k, name, n, score in docs]
    con = sqlite_open(root)
    con.execute("CREATE TABLE docs (k TEXT PRIMARY KEY, body TEXT NOT NULL)")
    c = time.process_time()
    t = time.perf_counter()
    con.execute("BEGIN")
    con.executemany("INSERT INTO docs VALUES (?, ?)", rows)
    con.execute("COMMIT")
    dt = time.perf_counter() - t
    sqlite_insert.cpu = time.process_time() - c
    return con, dt


def duckdb_insert(root, docs):
    """(route, seconds), or (note, None) when duckdb is missing."""
    try:
        import duckdb
    except ImportError:
        return "duckdb is not installed: skipped", None
    con = duckdb.connect(os.path.join(root, "duck.db"))
    con.execute("CREATE TABLE items (k VARCHAR PRIMARY KEY, name VARCHAR, n BIGINT, "
                "score DOUBLE)")
    source = None
    try:
        import pyarrow as pa
        source = pa.table({"k": [d[0] for d in docs], "name": [d[1] for d in docs],
                           "n": [d[2] for d in docs], "score": [d[3] for d in docs]})
        route = "INSERT INTO items SELECT * FROM <Arrow table>"
    except ImportError:
        try:
            import pandas as pd
            source = pd.DataFrame(docs, columns=["k", "name", "n", "score"])
            route = "INSERT INTO items SELECT * FROM <pandas DataFrame>"
        except ImportError:
            pass
    if source is not None:
        t = time.perf_counter()
        con.execute("INSERT INTO items SELECT * FROM source")
        dt = time.perf_counter() - t
    else:
        # Without Arrow or pandas, the documented bulk route is a file load.
        path = os.path.join(root, "items.csv")
        with open(path, "w", newline="") as f:
            csv.writer(f).writerows(docs)
        route = "COPY items FROM <CSV file written before timing>"
        t = time.perf_counter()
        con.execute("COPY items FROM '%s' (HEADER false)" % path.replace("'", "''"))
        dt = time.perf_counter() - t
    count = con.execute("SELECT count(*) FROM items").fetchone()[0]
    con.close()
    assert count == len(docs), count
    return route, dt


def run_insert(root, docs, batch):
    n = len(docs)
    statements = insert_statements(docs, batch)
    db, total, tv = tolvane_insert(root, statements)
    assert total == n and db.node_count() == n, (total, db.node_count())
    con, sq = sqlite_insert(root, docs)
    route, duck = duckdb_insert(root, docs)
    print("bulk insert: %d documents, multi-row INSERTs of %d rows" % (n, batch))
    print("  tolvane directory  : %12.0f rows/s  (%.2f s, CPU %.2f s)"
          % (rate(n, tv), tv, tolvane_insert.cpu))
    print("  sqlite3 WAL FULL   : %12.0f rows/s  (%.2f s, CPU %.2f s)"
          % (rate(n, sq), sq, sqlite_insert.cpu))
    if duck is None:
        print("  duckdb             : %s" % route)
    else:
        print("  duckdb             : %12.0f rows/s  (%.2f s; %s)" % (rate(n, duck), duck, route))
    print("  ratio tolvane/sqlite3: %.2f  (CPU time: %.2f)"
          % (sq / tv, sqlite_insert.cpu / tolvane_insert.cpu))
    if duck is not None:
        print("  ratio tolvane/duckdb : %.2f" % (duck / tv))
    return db, con


SINGLE_ROW = "INSERT INTO items (_key, name, n, score) VALUES ($1, $2, $3, $4)"


def run_single_rows(root, docs, in_transaction):
    """One INSERT per document: inside one transaction, or each on its own
    under WAL_SYNC = os; sqlite3 alongside. Returns nothing (its databases
    are closed)."""
    n = len(docs)
    label = "txn" if in_transaction else "loop"
    db = tolvane.DB(os.path.join(root, "tv_" + label))
    ex = db.execute
    rows = [list(d) for d in docs]
    if not in_transaction:
        ex("SET WAL_SYNC = os")
    c = time.process_time()
    t = time.perf_counter()
    if in_transaction:
        ex("BEGIN")
    for params in rows:
        ex(SINGLE_ROW, params)
    if in_transaction:
        ex("COMMIT")
    tv = time.perf_counter() - t
    tv_cpu = time.process_time() - c
    assert db.node_count() == n, db.node_count()
    db.close()

    texts = [(k, json.dumps({"_key": k, "name": name, "n": n_, "score": score}))
             for k, name, n_, score in docs]
    con = sqlite3.connect(os.path.join(root, "sq_%s.db" % label), isolation_level=None)
    con.execute("PRAGMA journal_mode=WAL")
    con.execute("PRAGMA synchronous=%s" % ("FULL" if in_transaction else "OFF"))
    con.execute("CREATE TABLE docs (k TEXT PRIMARY KEY, body TEXT NOT NULL)")
    c = time.process_time()
    t = time.perf_counter()
    if in_transaction:
        con.execute("BEGIN")
        con.executemany("INSERT INTO docs VALUES (?, ?)", texts)
        con.execute("COMMIT")
    else:
        sx = con.execute
        for row in texts:
            sx("INSERT INTO docs VALUES (?, ?)", row)
    sq = time.perf_counter() - t
    sq_cpu = time.process_time() - c
    con.close()
    if in_transaction:
        print("single-row INSERTs in one transaction: %d documents" % n)
        print("  tolvane BEGIN..COMMIT : %12.0f rows/s  (%.2f s, CPU %.2f s)"
              % (rate(n, tv), tv, tv_cpu))
        print("  sqlite3 executemany   : %12.0f rows/s  (%.2f s, CPU %.2f s)"
              % (rate(n, sq), sq, sq_cpu))
    else:
        print("single-row INSERTs, one statement each: %d documents" % n)
        print("  tolvane WAL_SYNC os   : %12.0f rows/s  (%.2f s)" % (rate(n, tv), tv))
        print("  sqlite3 sync OFF      : %12.0f rows/s  (%.2f s)" % (rate(n, sq), sq))
    print("  ratio tolvane/sqlite3: %.2f  (CPU time: %.2f)" % (sq / tv, sq_cpu / tv_cpu))


def run_update(root, docs, db, con):
    n = len(docs)
    bound = float(n // 10)
    selected = sum(1 for d in docs if d[3] < bound)
    print("UPDATE of %d rows (10%%) selected by a range, no index" % selected)
    if db is None:
        statements = insert_statements(docs, 10000)
        db, _, _ = tolvane_insert(root, statements)
        con, _ = sqlite_insert(root, docs)
    results = {}
    for mode, value in (("physical", 1), ("logical", 2)):
        db.execute("SET WAL_MODE = %s" % mode)
        try:
            t = time.perf_counter()
            count = db.execute("UPDATE items SET flag = $1 WHERE score < $2", [value, bound])
            dt = time.perf_counter() - t
        except OSError as e:
            print("  tolvane %-11s: UPDATE not available (%s)" % (mode, e))
            continue
        assert count == selected, (count, selected)
        results[mode] = dt
        print("  tolvane %-11s: %12.0f rows/s  (%.3f s)" % (mode, rate(count, dt), dt))
    t = time.perf_counter()
    con.execute("BEGIN")
    cur = con.execute("UPDATE docs SET body = json_set(body, '$.flag', 1) "
                      "WHERE json_extract(body, '$.score') < ?", (bound,))
    con.execute("COMMIT")
    sq = time.perf_counter() - t
    assert cur.rowcount == selected, cur.rowcount
    print("  sqlite3 json_set   : %12.0f rows/s  (%.3f s)" % (rate(selected, sq), sq))
    for mode, dt in results.items():
        print("  ratio tolvane %s/sqlite3: %.2f" % (mode, sq / dt))
    return db, con


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--batch", type=int, default=10_000)
    ap.add_argument("sections", nargs="*", help="insert, txn, loop, update (default: all)")
    args = ap.parse_args()
    sections = args.sections or ["insert", "txn", "loop", "update"]
    for s in sections:
        if s not in ("insert", "txn", "loop", "update"):
            ap.error("unknown section %r" % s)
    docs = documents(args.rows)
    with tempfile.TemporaryDirectory(prefix="tolvane_bulk_") as root:
        db = con = None
        if "insert" in sections:
            db, con = run_insert(root, docs, args.batch)
        for section in ("txn", "loop"):
            if section in sections:
                run_single_rows(root, docs, section == "txn")
        if "update" in sections:
            db, con = run_update(root, docs, db, con)
        if db is not None:
            db.close()
        if con is not None:
            con.close()


if __name__ == "__main__":
    main()
