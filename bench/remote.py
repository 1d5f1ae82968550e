"""Reading a compacted image from S3-compatible storage (DB.open_s3) against
the same image opened from its directory, against downloading it whole and
opening the download, and sqlite3 over the same data, measured in one run.
Run by hand, never in CI.

Data (fixed seed): N documents (100,000 by default) in the table "items"
{"_key", "n", "cat", "price", "title", "body"} with a b-tree index on n and a
GIN index on title, loaded by batched INSERT statements and compacted. The
directory is published with boto3 to moto's S3 server (a subprocess on
127.0.0.1, signature checking on; tests/s3_server.py): every file and a
"manifest.json".

Workloads (the same in every mode):
  open     the open plus a first get
  gets     G random gets by key (1,000 by default)
  select   Q selective queries: SELECT _key, price FROM items WHERE n >= $1
           AND n < $1 + 100 (the b-tree; 100 rows each; 20 by default)
  scan     a full scan: SELECT _key, price FROM items WHERE price > 99.5
           (price has no index: every payload is read)

Modes:
  directory  DB(path) over the compacted directory (page cache warm)
  sqlite3    items(slug TEXT PRIMARY KEY, n, cat, price, title, body) with
             an index on n, the same queries in its SQL
  s3 cold    open_s3 without a cache directory, the workload run once on a
             fresh open: every block it touches is fetched
  s3 warm    the same workload again on that open: the RAM tier serves it
  s3 disk    open_s3 with a cache directory, the workload run, the database
             closed, a second open_s3 with the same cache directory, the
             workload run again (the figure). The disk tier holds only the
             blocks evicted from the 256 MiB RAM tier, so for an image whose
             payloads fit in RAM it is empty and this equals a cold run; the
             block files found are printed.
  download   every object fetched with boto3 into a fresh directory, then
             DB(path) and the workload (timed from the first download)

Printed: times, the requests and bytes that the S3 modes made (from the
server's request log; payload bytes are whole 64 KiB blocks), the time per
payload block of the cold runs beside that of a ranged GET of one block made
with boto3 (moto reads the whole object for every ranged GET, so this is
mostly the server's cost), and ratios:
each S3 mode over the directory, directory over sqlite3, and open_s3 plus
first get over download-and-open plus first get.

Run: .venv/bin/python bench/remote.py [--n N] [--gets G] [--selects Q]
"""
import os
import sys

# This folder holds a script named select.py, which shadows the standard
# module that subprocess imports: drop the script's own directory.
_HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:] = [p for p in sys.path if os.path.abspath(p or os.curdir) != _HERE]
sys.path.insert(0, os.path.join(os.path.dirname(_HERE), "tests"))

import argparse  # noqa: E402
import json  # noqa: E402
import random  # noqa: E402
import shutil  # noqa: E402
import sqlite3  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402

import tolvane  # noqa: E402
from s3_server import REGION, MotoServer, object_key, publish  # noqa: E402

SEED = 2525
BUCKET = "bench-images"
PREFIX = "items"
STATEMENTS = 40  # below 64: no automatic compaction while loading
WORDS = ("amber birch cedar delta ember fjord grove harbor island juniper kelp lagoon meadow "
         "nectar orchid prairie quartz river summit tundra umber valley willow yarrow zephyr "
         "basalt cobalt dune estuary fern glacier heath inlet jade knoll loam marsh").split()
BLOCK = 65536


def documents(n, rng):
    for i in range(n):
        yield {"_key": "k%d" % i, "n": i, "cat": i % 50, "price": round(rng.random() * 100, 2),
               "title": " ".join(rng.choice(WORDS) for _ in range(4)),
               "body": " ".join(rng.choice(WORDS) for _ in range(20))}


def sql_text(s):
    return "'" + s.replace("'", "''") + "'"


def build(path, docs):
    db = tolvane.DB(path)
    db.execute("CREATE TABLE items (n INTEGER, cat INTEGER, price REAL, title TEXT, body TEXT)")
    db.execute("CREATE INDEX ON items USING btree (n)")
    db.execute("CREATE INDEX ON items USING gin (title)")
    per = -(-len(docs) // STATEMENTS)
    for start in range(0, len(docs), per):
        rows = ["(%s, %d, %d, %r, %s, %s)" % (sql_text(d["_key"]), d["n"], d["cat"], d["price"],
                                              sql_text(d["title"]), sql_text(d["body"]))
                for d in docs[start:start + per]]
        db.execute("INSERT INTO items (_key, n, cat, price, title, body) VALUES " + ", ".join(rows))
    db.compact()
    db.close()


def build_sqlite(path, docs):
    con = sqlite3.connect(path)
    con.execute("CREATE TABLE items (slug TEXT PRIMARY KEY, n INTEGER, cat INTEGER, price REAL, "
                "title TEXT, body TEXT)")
    with con:
        con.executemany("INSERT INTO items VALUES (?, ?, ?, ?, ?, ?)",
                        (("items/" + d["_key"], d["n"], d["cat"], d["price"], d["title"], d["body"])
                         for d in docs))
    con.execute("CREATE INDEX items_n ON items (n)")
    con.close()


class Tolvane:
    """The workloads over a tolvane DB."""

    def __init__(self, db):
        self.db = db

    def get(self, key):
        v = self.db.get("items/" + key)
        assert v is not None
        return v

    def select(self, lo):
        return [h.payload for h in self.db.query(
            "SELECT _key, price FROM items WHERE n >= $1 AND n < $2", [lo, lo + 100])]

    def scan(self):
        return [h.payload for h in self.db.query("SELECT _key, price FROM items WHERE price > 99.5")]


class Sqlite:
    def __init__(self, con):
        self.con = con

    def get(self, key):
        row = self.con.execute("SELECT * FROM items WHERE slug = ?", ("items/" + key,)).fetchone()
        assert row is not None
        return row

    def select(self, lo):
        return self.con.execute("SELECT slug, price FROM items WHERE n >= ? AND n < ?",
                                (lo, lo + 100)).fetchall()

    def scan(self):
        return self.con.execute("SELECT slug, price FROM items WHERE price > 99.5").fetchall()


def run(w, workload, keys, ranges):
    """Runs one workload; returns (seconds, rows seen)."""
    t = time.perf_counter()
    if workload == "gets":
        rows = sum(1 for k in keys if w.get(k))
    elif workload == "select":
        rows = sum(len(w.select(lo)) for lo in ranges)
        assert rows == 100 * len(ranges)
    else:
        rows = len(w.scan())
    return time.perf_counter() - t, rows


class Counter:
    """Requests to the image's objects, read from the server's log."""

    def __init__(self, server, sizes):
        self.server = server
        self.sizes = sizes
        self.seen = 0

    def take(self):
        reqs = [r for r in self.server.requests(BUCKET) if r[0] == "GET"][self.seen:]
        self.seen += len(reqs)
        n = len(reqs)
        payload = sum(1 for r in reqs if r[1].endswith("/payloads.bin"))
        whole = sum(self.sizes.get(r[1].rsplit("/", 1)[-1], 0) for r in reqs
                    if not r[1].endswith("/payloads.bin"))
        return n, payload, whole + payload * BLOCK


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=100_000)
    ap.add_argument("--gets", type=int, default=1000)
    ap.add_argument("--selects", type=int, default=20)
    args = ap.parse_args()
    root = tempfile.mkdtemp(prefix="tolvane_remote_bench_")
    server = None
    try:
        rng = random.Random(SEED)
        docs = list(documents(args.n, rng))
        image = os.path.join(root, "image")
        t = time.perf_counter()
        build(image, docs)
        print("built %d documents in %.1f s; payloads.bin %.1f MB"
              % (args.n, time.perf_counter() - t,
                 os.path.getsize(os.path.join(image, "payloads.bin")) / 1e6))
        sq_path = os.path.join(root, "items.sqlite")
        build_sqlite(sq_path, docs)
        del docs

        server = MotoServer()
        s3 = server.client()
        t = time.perf_counter()
        manifest = publish(s3, image, BUCKET, PREFIX)
        sizes = {s["name"]: s["size"] for s in manifest["segments"]}
        sizes["manifest.json"] = len(json.dumps(manifest))
        print("published %d objects (%.1f MB) to moto in %.1f s"
              % (len(sizes) - 1, sum(sizes.values()) / 1e6, time.perf_counter() - t))
        counter = Counter(server, sizes)
        url = "s3://%s/%s" % (BUCKET, PREFIX)

        def open_s3(cache_dir=None):
            return tolvane.DB.open_s3(url, server.access_key_id, server.secret_access_key, REGION,
                                      1 << 30, cache_dir=cache_dir, endpoint=server.endpoint,
                                      allow_http=True)

        pick = random.Random(SEED + 1)
        keys = ["k%d" % pick.randrange(args.n) for _ in range(args.gets)]
        ranges = [pick.randrange(args.n - 100) for _ in range(args.selects)]
        first_key = keys[0]
        workloads = ("gets", "select", "scan")
        times = {}   # (mode, workload) -> seconds
        traffic = {}  # (mode, workload) -> (requests, payload requests, bytes)
        rows_of = {}

        # ---- directory, then sqlite3 (each opened once, page cache warm)
        t = time.perf_counter()
        local = tolvane.DB(image)
        Tolvane(local).get(first_key)
        times["directory", "open"] = time.perf_counter() - t
        for wl in workloads:
            run(Tolvane(local), wl, keys, ranges)  # warm the page cache
            times["directory", wl], rows_of[wl] = run(Tolvane(local), wl, keys, ranges)
        local.close()

        t = time.perf_counter()
        con = sqlite3.connect(sq_path)
        Sqlite(con).get(first_key)
        times["sqlite3", "open"] = time.perf_counter() - t
        for wl in workloads:
            run(Sqlite(con), wl, keys, ranges)
            times["sqlite3", wl], rows = run(Sqlite(con), wl, keys, ranges)
            assert rows == rows_of[wl], (wl, rows, rows_of[wl])
        con.close()

        # ---- S3, cold and warm RAM tier: a fresh open per workload
        counter.take()
        t = time.perf_counter()
        db = open_s3()
        Tolvane(db).get(first_key)
        times["s3 cold", "open"] = time.perf_counter() - t
        traffic["s3 cold", "open"] = counter.take()
        db.close()
        for wl in workloads:
            db = open_s3()
            counter.take()
            times["s3 cold", wl], rows = run(Tolvane(db), wl, keys, ranges)
            assert rows == rows_of[wl]
            traffic["s3 cold", wl] = counter.take()
            times["s3 warm", wl], _ = run(Tolvane(db), wl, keys, ranges)
            traffic["s3 warm", wl] = counter.take()
            db.close()

        # ---- S3 with a disk tier kept across opens
        disk_files = {}
        for wl in workloads:
            cache = os.path.join(root, "cache-" + wl)
            db = open_s3(cache)
            run(Tolvane(db), wl, keys, ranges)
            db.close()
            blocks = 0
            for _, _, files in os.walk(os.path.join(cache, "payloads")):
                blocks += sum(1 for f in files if f.endswith(".blk"))
            disk_files[wl] = blocks
            db = open_s3(cache)
            counter.take()
            times["s3 disk", wl], _ = run(Tolvane(db), wl, keys, ranges)
            traffic["s3 disk", wl] = counter.take()
            db.close()

        # ---- download the whole image with boto3, then DB(path)
        for wl in ("open",) + workloads:
            down = os.path.join(root, "download")
            shutil.rmtree(down, ignore_errors=True)
            t = time.perf_counter()
            os.makedirs(down)
            for name in sizes:
                if name == "manifest.json":
                    continue
                s3.download_file(BUCKET, object_key(PREFIX, name), os.path.join(down, name))
            d = tolvane.DB(down)
            Tolvane(d).get(first_key)
            if wl != "open":
                run(Tolvane(d), wl, keys, ranges)
            times["download", wl] = time.perf_counter() - t
            d.close()
        counter.take()

        # ---- the server's own cost: ranged GETs of one block made by boto3
        probe = random.Random(SEED + 2)
        nblocks = sizes["payloads.bin"] // BLOCK
        t = time.perf_counter()
        for _ in range(50):
            b = probe.randrange(nblocks)
            s3.get_object(Bucket=BUCKET, Key=object_key(PREFIX, "payloads.bin"),
                          Range="bytes=%d-%d" % (b * BLOCK, b * BLOCK + BLOCK - 1))["Body"].read()
        boto_block_ms = (time.perf_counter() - t) / 50 * 1e3
        counter.take()

        # ---- report
        modes = ("directory", "sqlite3", "s3 cold", "s3 warm", "s3 disk", "download")
        print()
        print("times in ms")
        print("%-9s" % "" + "".join("%12s" % m for m in modes))
        for wl in ("open",) + workloads:
            cells = []
            for m in modes:
                v = times.get((m, wl))
                cells.append("%12s" % ("-" if v is None else "%.2f" % (v * 1e3)))
            print("%-9s" % wl + "".join(cells))
        print()
        print("rows: gets %d, select %d, scan %d" % (rows_of["gets"], rows_of["select"], rows_of["scan"]))
        print("S3 traffic (requests, of them payload blocks, bytes):")
        for (m, wl), (n, p, b) in traffic.items():
            print("  %-8s %-7s %6d requests, %5d payload blocks, %8.2f MB" % (m, wl, n, p, b / 1e6))
        cold_blocks = sum(traffic["s3 cold", wl][1] for wl in workloads)
        cold_ms = sum(times["s3 cold", wl] for wl in workloads) * 1e3
        print("per payload block: open_s3 cold %.2f ms (fetch and all), boto3 ranged GET alone %.2f ms"
              % (cold_ms / cold_blocks, boto_block_ms))
        print("block files in the disk tier after the first open: " +
              ", ".join("%s %d" % (wl, disk_files[wl]) for wl in workloads))
        print()
        print("ratios (time / time):")
        for wl in ("open",) + workloads:
            d = times["directory", wl]
            parts = ["directory/sqlite3 %.2f" % (d / times["sqlite3", wl])]
            for m in ("s3 cold", "s3 warm", "s3 disk"):
                if (m, wl) in times:
                    parts.append("%s/directory %.1f" % (m, times[m, wl] / d))
            print("  %-7s " % wl + ", ".join(parts))
        print("  open_s3 + first get / download + DB(path) + first get: %.3f"
              % (times["s3 cold", "open"] / times["download", "open"]))
        for wl in workloads:
            print("  open_s3 + %-6s cold / download + DB(path) + %-6s: %.3f"
                  % (wl, wl, (times["s3 cold", "open"] + times["s3 cold", wl]) / times["download", wl]))
    finally:
        if server is not None:
            server.stop()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
