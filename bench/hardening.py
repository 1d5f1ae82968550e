"""Scaling of the paths hardened against hostile inputs, shown by how their
cost grows: run by hand, never in CI.

Each section prints its own figures:
  like   - LIKE time for text/pattern sizes doubling from 1 MB/100 KB
           (ratio per doubling near 2 for linear matching, 4 for quadratic)
  hub    - detaching each of 10^5 leaves from one hub against detaching
           10^5 edges of leaf nodes (ratio near 1 when detaching is O(1))
  memory - memory growth of 400,000 updates of one document in an
           in-memory database, and of as many put-and-remove and
           link-and-unlink cycles (near the document's size plus the
           reclaim floor when the stores reclaim what was replaced)
  rows   - slow UPDATE, edge INSERT and DELETE over tables doubling from
           25,000 rows (ratio per doubling near 2 when linear)
  fast_update - fast UPDATE of every row of tables doubling from 25,000
           rows, logged physically and logically (ratio near 2 when linear)
  index_upkeep - single puts updating the indexed member of every row of
           tables doubling from 20,000 rows with a gin, gist or spatial
           index (ratio near 2 when upkeep is amortised constant per write)
  search - search index build, a multi-row INSERT, puts of unindexed
           members and typo-tolerant ranked queries over tables doubling
           from 20,000 rows
  hnsw_upkeep - single-row and 100-row INSERTs into hnsw-indexed tables
           doubling from 4,000 rows, in memory and in a directory (ratio
           near 1 when an insertion costs a graph search, not the table)
  introspection - SHOW TABLES, SHOW EDGES in its forms, SHOW of inferred
           fields and the introspection methods over graphs doubling from
           50,000 nodes (ratio per doubling near 2 when linear)
  compaction - compact() and the reopen from its image over directory
           databases doubling from 50,000 documents with edges, vectors and
           indexes (ratio per doubling near 2 when linear)
  bm25_remove - single removals from bm25-indexed tables doubling from
           20,000 rows, against the index build (ratio near 1 when a
           removal costs the document's terms, not the table)
  match_rows - graph MATCH GROUP BY, ORDER BY a hidden column with LIMIT,
           and COUNT(DISTINCT) over fan-outs doubling from 50,000 paths
           (ratio per doubling near 2 when linear)
  match_walk - graph MATCH depth-range walks with destination conditions
           answered from an index and from payloads over graphs doubling
           from 50,000 nodes (ratio near 2 when linear), and the time to
           refuse a pattern past the work budget
  wal_sync - single puts per second into a directory database under each
           SET WAL_SYNC value (full, barrier, os), with the ratio to full
  txn_compaction - 10^6 UPDATEs of 100 rows in 1,000-statement COMMITs:
           the size of "wal.log", "payloads.bin" and the whole directory
           at the end, and the reopen time (bounded when automatic
           compaction runs after COMMITs)

Run: python bench/hardening.py [section ...]
"""
import sys

SECTIONS = {}


def like_section():
    """LIKE and ILIKE over one document whose text is a run of 'a', against a
    pattern piece of 'a's ending in 'b' that never matches: the input on
    which a search that restarts after each partial match does the most
    work. Sizes double from a 1 MB text and a 100 KB piece."""
    import json
    import time

    import tolvane

    text_mb, piece_kb = 1, 100
    rounds = 4
    for op in ("LIKE", "ILIKE"):
        prev = None
        for i in range(rounds):
            n = (text_mb << i) * 1_000_000
            m = (piece_kb << i) * 1_000
            db = tolvane.DB()
            db.put("t/big", json.dumps({"_collection": "t", "body": "a" * n}))
            pattern = "%" + "a" * m + "b%"
            sql = f"SELECT _key FROM t WHERE body {op} $1"
            best = None
            for _ in range(3):
                t0 = time.perf_counter()
                hits = db.query(sql, [pattern])
                dt = time.perf_counter() - t0
                best = dt if best is None else min(best, dt)
            assert hits == []
            db.close()
            ratio = "" if prev is None else f"  ratio {best / prev:.2f}"
            print(f"{op:5} text {n / 1e6:4.0f} MB  pattern {m / 1e3:5.0f} KB  "
                  f"{best * 1e3:9.1f} ms{ratio}")
            prev = best


SECTIONS["like"] = like_section


def hub_section():
    """Detaching each of 10^5 leaves from one hub (unlink, and removal of the
    leaf node) against detaching 10^5 edges between pairs of leaf nodes. The
    leaves go in a shuffled order; the per-edge cost is the best of three
    runs, each on a fresh database."""
    import random
    import time

    import tolvane

    n = 100_000
    order = list(range(n))
    random.Random(7).shuffle(order)

    def hub_db(with_nodes):
        db = tolvane.DB()
        for i in range(n):
            db.link("hub", f"l/{i}", "has")
            if with_nodes:
                db.put(f"l/{i}", "{}")
        return db

    def pairs_db(with_nodes):
        db = tolvane.DB()
        for i in range(n):
            db.link(f"a/{i}", f"b/{i}", "has")
            if with_nodes:
                db.put(f"b/{i}", "{}")
        return db

    def timed(make, detach):
        best = None
        for _ in range(3):
            db = make()
            t0 = time.perf_counter()
            for i in order:
                detach(db, i)
            dt = time.perf_counter() - t0
            assert db.edge_count() == 0
            db.close()
            best = dt if best is None else min(best, dt)
        return best / n

    cases = [
        ("unlink", lambda: hub_db(False), lambda db, i: db.unlink("hub", f"l/{i}", "has"),
         lambda: pairs_db(False), lambda db, i: db.unlink(f"a/{i}", f"b/{i}", "has")),
        ("remove", lambda: hub_db(True), lambda db, i: db.remove(f"l/{i}"),
         lambda: pairs_db(True), lambda db, i: db.remove(f"b/{i}")),
    ]
    for name, make_hub, detach_hub, make_pairs, detach_pairs in cases:
        hub = timed(make_hub, detach_hub)
        pairs = timed(make_pairs, detach_pairs)
        print(f"{name:6}  {n} leaves of one hub {hub * 1e6:7.2f} us/edge  "
              f"{n} leaf pairs {pairs * 1e6:7.2f} us/edge  ratio {hub / pairs:.2f}")


SECTIONS["hub"] = hub_section


def _memory_growth(case):
    """One case of the memory section, run in a fresh interpreter so that
    memory freed by earlier sections cannot hide the growth: returns the
    resident memory growth, the size of what is live at the end, and the
    number of writes."""
    import gc
    import json
    import os

    import tolvane

    page = os.sysconf("SC_PAGE_SIZE")

    def rss():
        gc.collect()
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * page

    n = 400_000
    pad = "x" * 1000

    def doc(i):
        return json.dumps({"_collection": "docs", "i": i, "pad": pad})

    def updates(db):
        for i in range(n):
            db.put("docs/one", doc(i))
        return len(db.get("docs/one"))

    def put_remove(db):
        for i in range(n):
            db.put(f"docs/{i % 8}", doc(i))
            db.remove(f"docs/{i % 8}")
        db.put("docs/one", doc(0))
        return len(db.get("docs/one"))

    meta = json.dumps({"w": 1.5, "note": pad})

    def link_unlink(db):
        for i in range(n):
            db.link_meta("a", "b", "has", meta)
            db.unlink("a", "b", "has")
        db.link_meta("a", "b", "has", meta)
        return len(meta)

    run = {"updates": updates, "put-remove": put_remove, "link-unlink": link_unlink}[case]
    db = tolvane.DB()
    db.put("warm/up", doc(0))
    db.remove("warm/up")
    before = rss()
    live = run(db)
    return rss() - before, live, n


def memory_section():
    """Resident memory growth of an in-memory database under endless writes
    that each replace or drop what the last one wrote: 400,000 updates of one
    1 KB document, 400,000 put-and-remove cycles of such a document, and
    400,000 link-with-metadata-and-unlink cycles. Each figure is printed next
    to the size of what is live at the end and the total the writes carried;
    the store reclaims once its dead bytes pass a floor of 4 MiB."""
    import os

    # A fresh interpreter per case (exec'd by hand: the modules that would
    # do it import "select", which this directory's select.py shadows).
    code = ("import importlib.util, sys; "
            "spec = importlib.util.spec_from_file_location('hardening', sys.argv[1]); "
            "m = importlib.util.module_from_spec(spec); spec.loader.exec_module(m); "
            "print(*m._memory_growth(sys.argv[2]))")

    def in_fresh_process(case):
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.dup2(w, 1)
            os.execv(sys.executable, [sys.executable, "-c", code, os.path.abspath(__file__), case])
        os.close(w)
        with os.fdopen(r) as out:
            text = out.read()
        _, status = os.waitpid(pid, 0)
        if status != 0:
            raise RuntimeError(f"memory case {case} failed")
        return [int(x) for x in text.split()]

    for case, label in (("updates", "updates of one document"),
                        ("put-remove", "put-and-remove cycles"),
                        ("link-unlink", "link_meta-and-unlink cycles")):
        grown, live, n = in_fresh_process(case)
        print(f"{n} {label:28} RSS growth {grown / 2**20:6.1f} MiB  "
              f"live {live / 1e3:4.1f} KB  written {n * live / 2**20:5.0f} MiB")


SECTIONS["memory"] = memory_section


def row_statements_section():
    """The slow UPDATE (a vector value on every row), DELETE and a MATCH-free
    edge INSERT over tables doubling from 25,000 rows, in an in-memory and a
    directory database (ratio per doubling near 2 when each statement is
    linear in its rows)."""
    import json
    import tempfile
    import time

    import tolvane

    for kind in ("memory", "directory"):
        prev = {}
        for i in range(3):
            n = 25_000 << i
            with tempfile.TemporaryDirectory() as d:
                db = tolvane.DB() if kind == "memory" else tolvane.DB(d)
                db.execute("INSERT INTO t (_key, n) VALUES " +
                           ", ".join(f"('{k}', {k})" for k in range(n)))
                edges = "INSERT " + ", ".join(
                    f"('t/{k}')-[:next {{k: {k}}}]->('t/{k + 1}')" for k in range(n))
                timed = {}
                for name, sql in (("update", "UPDATE t SET emb = [0.5, 1.5, 2.5]"),
                                  ("edges", edges), ("delete", "DELETE FROM t")):
                    t0 = time.perf_counter()
                    count = db.execute(sql)
                    timed[name] = time.perf_counter() - t0
                    assert count == n, (name, count)
                db.close()
            line = []
            for name, dt in timed.items():
                ratio = f" (x{dt / prev[name]:.2f})" if name in prev else ""
                line.append(f"{name} {dt * 1e3:8.1f} ms{ratio}")
            print(f"{kind:9} rows {n:7}  " + "  ".join(line))
            prev = timed


SECTIONS["rows"] = row_statements_section


def fast_update_section():
    """The fast UPDATE (members spliced into each stored text) of every row
    of a table doubling from 25,000 rows, in a directory database logged
    physically (one Put per row) and logically (one Update entry); the
    ratio per doubling is near 2 when the statement is linear in its rows."""
    import os
    import tempfile
    import time

    import tolvane

    for mode in ("physical", "logical"):
        prev = None
        for i in range(3):
            n = 25_000 << i
            with tempfile.TemporaryDirectory() as d:
                db = tolvane.DB(d)
                db.execute("INSERT INTO t (_key, n, name) VALUES " +
                           ", ".join(f"('{k}', {k}, 'r{k}')" for k in range(n)))
                db.close()
                before = os.path.getsize(os.path.join(d, "wal.log"))
                db = tolvane.DB(d)
                db.execute(f"SET WAL_MODE = {mode}")
                t0 = time.perf_counter()
                count = db.execute("UPDATE t SET name = 'x', flag = true WHERE n >= 0")
                dt = time.perf_counter() - t0
                assert count == n, count
                db.close()
                grown = os.path.getsize(os.path.join(d, "wal.log")) - before
            ratio = "" if prev is None else f"  (x{dt / prev:.2f})"
            print(f"{mode:8} rows {n:7}  {dt * 1e3:8.1f} ms  {n / dt:10.0f} rows/s  "
                  f"log +{grown:9} bytes{ratio}")
            prev = dt


SECTIONS["fast_update"] = fast_update_section


def index_upkeep_section():
    """Index upkeep of single puts: tables doubling from 20,000 rows with a
    gin, a gist or a spatial index, each row then updated once by a put that
    changes the indexed member. The time of the CREATE INDEX (a full build)
    and of the updates; the ratio per doubling is near 2 when upkeep costs
    amortised constant time per write (a rebuild per write would give 4)."""
    import json
    import time

    import tolvane

    def doc(k, v):
        return json.dumps({"_collection": "t", "s": "text %d abc %d" % (k, v),
                           "loc": {"type": "Point", "coordinates": [k % 360 - 180, v % 180 - 90]}})

    for method in ("gin", "gist", "spatial"):
        prev = None
        for i in range(3):
            n = 20_000 << i
            db = tolvane.DB()
            for k in range(n):
                db.put("t/%d" % k, doc(k, 0))
            t0 = time.perf_counter()
            field = "loc" if method == "spatial" else "s"
            db.execute(f"CREATE INDEX ON t USING {method} ({field})")
            build = time.perf_counter() - t0
            t0 = time.perf_counter()
            for k in range(n):
                db.put("t/%d" % k, doc(k, 1))
            dt = time.perf_counter() - t0
            db.close()
            ratio = "" if prev is None else f"  (x{dt / prev:.2f})"
            print(f"{method:7} rows {n:7}  build {build * 1e3:8.1f} ms  "
                  f"updates {dt * 1e3:9.1f} ms  {n / dt:9.0f} puts/s{ratio}")
            prev = dt


SECTIONS["index_upkeep"] = index_upkeep_section


def hnsw_upkeep_section():
    """HNSW upkeep: tables doubling from 4,000 rows of 16-d vectors with an
    hnsw index, in memory and in a directory database; then 2,000
    single-row INSERTs, and 20 multi-row INSERTs of 100 rows. Each single
    insertion costs a graph search, so the time of a fixed number of
    inserts grows slowly with the table (ratio per doubling near 1; a
    refresh of the graph's whole view per insert would make it near 2, a
    rebuild per statement more)."""
    import random
    import tempfile
    import time

    import tolvane

    rng = random.Random(5)

    def vec():
        return [rng.gauss(0, 1) for _ in range(16)]

    for where in ("memory", "directory"):
        prev_one = prev_many = None
        for i in range(3):
            n = 4_000 << i
            tmp = tempfile.TemporaryDirectory() if where == "directory" else None
            db = tolvane.DB(tmp.name) if tmp else tolvane.DB()
            db.execute("CREATE TABLE t (emb VECTOR)")
            for start in range(0, n, 500):
                vals = ", ".join("($%d, $%d)" % (2 * j + 1, 2 * j + 2) for j in range(500))
                params = []
                for j in range(500):
                    params += ["r%d" % (start + j), vec()]
                db.execute("INSERT INTO t (_key, emb) VALUES " + vals, params)
            t0 = time.perf_counter()
            db.execute("CREATE INDEX ON t USING hnsw (emb)")
            build = time.perf_counter() - t0
            t0 = time.perf_counter()
            for j in range(2_000):
                db.execute("INSERT INTO t (_key, emb) VALUES ($1, $2)", ["s%d" % j, vec()])
            one = time.perf_counter() - t0
            t0 = time.perf_counter()
            for j in range(20):
                vals = ", ".join("($%d, $%d)" % (2 * m + 1, 2 * m + 2) for m in range(100))
                params = []
                for m in range(100):
                    params += ["m%d_%d" % (j, m), vec()]
                db.execute("INSERT INTO t (_key, emb) VALUES " + vals, params)
            many = time.perf_counter() - t0
            db.close()
            if tmp:
                tmp.cleanup()
            r1 = "" if prev_one is None else f" (x{one / prev_one:.2f})"
            r2 = "" if prev_many is None else f" (x{many / prev_many:.2f})"
            print(f"{where:9} rows {n:6}  build {build * 1e3:8.1f} ms  "
                  f"2000 single inserts {one * 1e3:8.1f} ms{r1}  "
                  f"20 x 100-row inserts {many * 1e3:8.1f} ms{r2}")
            prev_one, prev_many = one, many


SECTIONS["hnsw_upkeep"] = hnsw_upkeep_section


def search_section():
    """The search index over (title, body): tables doubling from 20,000
    rows. The CREATE INDEX (a full build), one 1,000-row INSERT (one rebuild
    for the statement), 1,000 puts that change only an unindexed member (no
    rebuild: ratio per doubling near 1), and 200 queries WHERE SEARCH(q)
    ORDER BY SEARCH_SCORE(q) DESC LIMIT 10 of one-typo words (the query
    prepared once per evaluation: ratio near 2, the matches doubling)."""
    import json
    import random
    import time

    import tolvane

    rng = random.Random(11)
    words = ["".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(5, 9)))
             for _ in range(2_000)]

    def text(k):
        return " ".join(rng.choice(words) for _ in range(k))

    def typo(w):
        i = rng.randrange(len(w))
        return w[:i] + ("z" if w[i] != "z" else "y") + w[i + 1:]

    queries = [typo(rng.choice(words)) for _ in range(200)]
    prev = None
    for i in range(3):
        n = 20_000 << i
        db = tolvane.DB()
        for k in range(n):
            db.put("t/%d" % k, json.dumps({"_collection": "t", "title": text(4),
                                           "body": text(20), "n": 0}))
        t0 = time.perf_counter()
        db.execute("CREATE INDEX ON t USING search (title, body)")
        build = time.perf_counter() - t0
        vals = ", ".join("($%d, $%d)" % (2 * j + 1, 2 * j + 2) for j in range(1_000))
        params = []
        for j in range(1_000):
            params += ["m%d" % j, text(20)]
        t0 = time.perf_counter()
        db.execute("INSERT INTO t (_key, body) VALUES " + vals, params)
        insert = time.perf_counter() - t0
        t0 = time.perf_counter()
        for k in range(1_000):
            doc = json.loads(db.get("t/%d" % k))
            doc["n"] = 1
            db.put("t/%d" % k, json.dumps(doc))
        puts = time.perf_counter() - t0
        t0 = time.perf_counter()
        for q in queries:
            db.query("SELECT _key FROM t WHERE SEARCH($1) ORDER BY SEARCH_SCORE($1) DESC "
                     "LIMIT 10", [q])
        qt = time.perf_counter() - t0
        db.close()
        figures = (build, insert, puts, qt)
        ratio = "" if prev is None else "  (x" + " x".join(
            f"{a / b:.2f}" for a, b in zip(figures, prev)) + ")"
        print(f"rows {n:6}  build {build * 1e3:8.1f} ms  1000-row insert {insert * 1e3:8.1f} ms  "
              f"1000 unindexed puts {puts * 1e3:7.1f} ms  200 queries {qt * 1e3:8.1f} ms{ratio}")
        prev = figures


SECTIONS["search"] = search_section


def introspection_section():
    """SHOW TABLES, SHOW EDGES (all, FROM one collection, TO one
    collection), SHOW of one collection's inferred fields, and the three
    introspection methods over graphs doubling from 50,000 nodes in 10
    collections with 4 edges of 3 types per node. Each figure is the best
    of three calls; the ratio per doubling is near 2 when linear."""
    import json
    import random
    import time

    import tolvane

    calls = [
        ("tables", lambda db: db.show("SHOW TABLES")),
        ("edges", lambda db: db.show("SHOW EDGES")),
        ("from c3", lambda db: db.show("SHOW EDGES FROM c3")),
        ("to c3", lambda db: db.show("SHOW EDGES TO c3")),
        ("fields c3", lambda db: db.show("SHOW c3")),
        ("names", lambda db: db.collection_names()),
        ("schema", lambda db: db.edge_schema()),
        ("types c3", lambda db: db.edge_types_from_collection("c3")),
    ]
    prev = None
    for i in range(3):
        n = 50_000 << i
        rng = random.Random(7)
        db = tolvane.DB()
        for k in range(n):
            db.put(f"n{k}", json.dumps({"_collection": f"c{k % 10}", "a": k, "b": "x" * (k % 7),
                                        "c": [0.5, k], "d": k % 3 == 0}))
        for k in range(n):
            for j in range(4):
                db.link(f"n{k}", f"n{rng.randrange(n)}", f"t{j % 3}")
        figures = []
        for _, call in calls:
            best = None
            for _ in range(3):
                t0 = time.perf_counter()
                call(db)
                dt = time.perf_counter() - t0
                best = dt if best is None else min(best, dt)
            figures.append(best)
        db.close()
        print(f"nodes {n:7}  " + "  ".join(
            f"{name} {t * 1e3:7.2f} ms" + ("" if prev is None else f" (x{t / p:.2f})")
            for (name, _), t, p in zip(calls, figures, prev or figures)))
        prev = figures


SECTIONS["introspection"] = introspection_section


def compaction_section():
    """compact() of directory databases doubling from 50,000 documents (with
    an edge each, one in four with metadata, a vector each, a b-tree and an
    HNSW index), then a reopen from the compacted image; the ratio per
    doubling is near 2 when both are linear in the database's size."""
    import json
    import tempfile
    import time

    import tolvane

    prev = None
    for i in range(3):
        n = 50_000 << i
        with tempfile.TemporaryDirectory() as d:
            db = tolvane.DB(d)
            db.execute("CREATE TABLE t (n INTEGER, name TEXT, emb VECTOR)")
            db.execute("CREATE INDEX ON t USING btree (n)")
            for start in range(0, n, 10_000):
                db.execute("INSERT INTO t (_key, n, name) VALUES " + ", ".join(
                    f"('{k}', {k}, 'row {k}')" for k in range(start, min(n, start + 10_000))))
            for k in range(0, n, 50):
                db.execute("INSERT INTO t (_key, n, name, emb) VALUES ($1, $2, 'v', $3)",
                           [str(k), k, [k % 7 / 7, k % 11 / 11, 0.5]])
            for k in range(n):
                if k % 4:
                    db.link(f"t/{k}", f"t/{(k * 7) % n}", "next")
                else:
                    db.link_meta(f"t/{k}", f"t/{(k * 7) % n}", "next", json.dumps({"k": k}))
            t0 = time.perf_counter()
            db.compact()
            dt = time.perf_counter() - t0
            db.close()
            t0 = time.perf_counter()
            db = tolvane.DB(d)
            assert db.node_count() == n
            ro = time.perf_counter() - t0
            db.close()
        ratio = "" if prev is None else f"  (x{dt / prev[0]:.2f}, reopen x{ro / prev[1]:.2f})"
        print(f"docs {n:7}  compact {dt * 1e3:8.1f} ms  {n / dt:9.0f} docs/s  "
              f"reopen {ro * 1e3:7.1f} ms{ratio}")
        prev = (dt, ro)


SECTIONS["compaction"] = compaction_section


def bm25_remove_section():
    """Removal of 2,000 documents one at a time from tables doubling from
    20,000 rows with a bm25 index on their text, against the declaration
    (one build of the index). A removal takes the document out of the index
    and lowers the statistics of its own terms: the time per removal should
    stay flat (ratio near 1) while the build grows with the table (near 2)."""
    import json
    import random
    import time

    import tolvane

    words = ["w%04d" % i for i in range(5000)]
    rng = random.Random(7)
    prev = None
    for i in range(4):
        n = 20_000 << i
        db = tolvane.DB()
        for k in range(n):
            body = " ".join(rng.choice(words) for _ in range(12))
            db.put("t/%d" % k, json.dumps({"_collection": "t", "body": body}))
        t0 = time.perf_counter()
        db.execute("CREATE INDEX ON t USING bm25 (body)")
        build = time.perf_counter() - t0
        gone = rng.sample(range(n), 2000)
        t0 = time.perf_counter()
        for k in gone:
            db.remove("t/%d" % k)
        per = (time.perf_counter() - t0) / len(gone)
        db.close()
        ratio = "" if prev is None else f"  ratio {per / prev:.2f}"
        print(f"bm25 rows {n:7d}  build {build * 1e3:8.1f} ms  "
              f"remove {per * 1e6:7.1f} us/doc{ratio}  build/remove {build / per:8.0f}")
        prev = per


SECTIONS["bm25_remove"] = bm25_remove_section


def match_rows_section():
    """Graph MATCH rows from one start over fan-outs doubling from 50,000
    edges: GROUP BY a destination field with COUNT(*) and SUM of an edge
    attribute, ORDER BY a destination field not returned (the hidden order
    column) with LIMIT, and COUNT(DISTINCT ...). Each figure is the best of
    three calls; the ratio per doubling is near 2 when building, grouping
    and ordering the rows is linear (n log n for the sort)."""
    import json
    import time

    import tolvane

    head = "FROM MATCH (a:p)-[r:knows]->(b:p) WHERE a._key = 'hub'"
    calls = [
        ("group", f"SELECT b.city, COUNT(*), SUM(r.w) {head} GROUP BY b.city", 100),
        ("order", f"SELECT b._key, r.w {head} ORDER BY b.age DESC LIMIT 10", 10),
        ("distinct", f"SELECT COUNT(DISTINCT b.city) {head}", 1),
    ]
    prev = None
    for i in range(4):
        n = 50_000 << i
        db = tolvane.DB()
        db.put("p/hub", json.dumps({"_collection": "p", "city": "c0", "age": 0}))
        for k in range(n):
            db.put(f"p/{k}", json.dumps({"_collection": "p", "city": f"c{k % 100}",
                                         "age": (k * 7919) % 1000 + (0.5 if k % 2 else 0)}))
            db.link_meta("p/hub", f"p/{k}", "knows", json.dumps({"w": k % 10}))
        figures = []
        for name, sql, rows in calls:
            best = None
            for _ in range(3):
                t0 = time.perf_counter()
                got = db.query(sql)
                dt = time.perf_counter() - t0
                best = dt if best is None else min(best, dt)
            assert len(got) == rows, (name, len(got))
            figures.append(best)
        db.close()
        print(f"paths {n:7}  " + "  ".join(
            f"{name} {t * 1e3:8.1f} ms" + ("" if prev is None else f" (x{t / p:.2f})")
            for (name, _, _), t, p in zip(calls, figures, prev or figures)))
        prev = figures


SECTIONS["match_rows"] = match_rows_section


def match_walk_section():
    """Graph MATCH walks from one hub over graphs doubling from 50,000 nodes
    (the hub reaches every node, every node its successor): a depth range
    1..2 (2n walks) with a destination condition answered from a b-tree
    index, the same condition on an unindexed member (one payload pass in
    storage order), and a two-hop walk returning keys. Then a dense graph
    whose depth range exceeds the work budget: the time to the refusal and
    the time of the next query. Each figure is the best of three calls; the
    ratio per doubling is near 2 when the walks and filters are linear."""
    import json
    import time

    import tolvane

    head = "FROM MATCH (a:p)-[:knows*1..2]->(b:p) WHERE a._key = 'hub'"
    calls = [
        ("indexed", f"SELECT COUNT(*) {head} AND b.age > 500"),
        ("payload", f"SELECT COUNT(*) {head} AND b.rank > 500"),
        ("keys", "SELECT c._key FROM MATCH (a:p)-[:knows]->(b:p)-[:knows]->(c:p) "
                 "WHERE a._key = 'hub'"),
    ]

    def best_of(db, sql):
        best = None
        for _ in range(3):
            t0 = time.perf_counter()
            got = db.query(sql)
            dt = time.perf_counter() - t0
            best = dt if best is None else min(best, dt)
        return best, got

    prev = None
    for i in range(4):
        n = 50_000 << i
        db = tolvane.DB()
        db.execute("CREATE INDEX ON p USING btree (age)")
        db.put("p/hub", json.dumps({"_collection": "p", "age": 0, "rank": 0}))
        for k in range(n):
            v = (k * 7919) % 1000
            db.put(f"p/{k}", json.dumps({"_collection": "p", "age": v, "rank": v}))
            db.link("p/hub", f"p/{k}", "knows")
        for k in range(n):
            db.link(f"p/{k}", f"p/{(k + 1) % n}", "knows")
        figures, counts = [], []
        for name, sql in calls:
            t, got = best_of(db, sql)
            figures.append(t)
            counts.append(len(got))
        db.close()
        print(f"nodes {n:7}  " + "  ".join(
            f"{name} {t * 1e3:8.1f} ms" + ("" if prev is None else f" (x{t / p:.2f})")
            for (name, _), t, p in zip(calls, figures, prev or figures)))
        prev = figures

    db = tolvane.DB()
    m = 60
    for k in range(m):
        db.put(f"d/{k}", json.dumps({"_collection": "d", "n": k}))
    for a in range(m):
        for b in range(m):
            if a != b:
                db.link(f"d/{a}", f"d/{b}", "e")
    t0 = time.perf_counter()
    try:
        db.query("SELECT b._key FROM MATCH (a:d)-[:e*1..8]->(b:d)")
        refused = "answered (no refusal)"
    except Exception as e:  # the budget's SQL error
        refused = str(e)
    t_refuse = time.perf_counter() - t0
    t_next, got = best_of(db, "SELECT b._key FROM MATCH (a:d)-[:e]->(b:d) WHERE a._key = '0'")
    db.close()
    print(f"dense {m} nodes, depth 1..8: {t_refuse * 1e3:.1f} ms to: {refused}")
    print(f"next query: {t_next * 1e3:.2f} ms, {len(got)} rows")


SECTIONS["match_walk"] = match_walk_section


def wal_sync_section():
    """Single puts of a small document into a fresh directory database under
    each SET WAL_SYNC value: full syncs the log after every put, barrier
    and os leave the puts to the operating system (barrier syncs at COMMITs
    and batched statements, of which this loop has none). Puts per second
    and the ratio to full, measured in the same run."""
    import json
    import tempfile
    import time

    import tolvane

    n = 5_000
    doc = json.dumps({"_collection": "t", "name": "x" * 100, "n": 1})
    rates = {}
    for mode in ("full", "barrier", "os"):
        with tempfile.TemporaryDirectory() as d:
            db = tolvane.DB(d)
            db.execute(f"SET WAL_SYNC = {mode}")
            t0 = time.perf_counter()
            for k in range(n):
                db.put(f"t/{k}", doc)
            dt = time.perf_counter() - t0
            t0 = time.perf_counter()
            db.close()
            close = time.perf_counter() - t0
            db = tolvane.DB(d)
            assert db.node_count() == n
            db.close()
        rates[mode] = n / dt
        print(f"{mode:8} {n} puts {dt * 1e3:9.1f} ms  {n / dt:9.0f} puts/s  "
              f"x{rates[mode] / rates['full']:6.1f} of full  close {close * 1e3:6.1f} ms")


SECTIONS["wal_sync"] = wal_sync_section


def txn_compaction_section():
    """10^6 UPDATEs of 100 rows (each statement sets one row's counter) in
    COMMITs of 1,000 statements, in a directory database: the size of
    "wal.log", "payloads.bin" and the whole directory at the end, and the
    time to reopen it. Automatic compaction keeps the log under its
    threshold (64 MiB) plus one COMMIT when it runs after COMMITs."""
    import os
    import tempfile
    import time

    import tolvane

    rows, statements, per_commit = 100, 1_000_000, 1_000

    def size(path):
        return os.path.getsize(path) if os.path.exists(path) else 0

    with tempfile.TemporaryDirectory() as d:
        db = tolvane.DB(d)
        db.execute("INSERT INTO t (_key, n) VALUES " +
                   ", ".join(f"('{k}', 0)" for k in range(rows)))
        t0 = time.perf_counter()
        largest = 0
        for start in range(0, statements, per_commit):
            db.execute("BEGIN")
            for i in range(start, start + per_commit):
                db.execute("UPDATE t SET n = $1 WHERE _key = $2", [i, str(i % rows)])
            db.execute("COMMIT")
            largest = max(largest, size(os.path.join(d, "wal.log")))
        dt = time.perf_counter() - t0
        db.close()
        wal = size(os.path.join(d, "wal.log"))
        payloads = size(os.path.join(d, "payloads.bin"))
        total = sum(size(os.path.join(d, f)) for f in os.listdir(d))
        t0 = time.perf_counter()
        db = tolvane.DB(d)
        reopen = time.perf_counter() - t0
        assert db.node_count() == rows
        db.close()
    print(f"{statements} updates of {rows} rows in {per_commit}-statement COMMITs: "
          f"{dt:7.1f} s  {statements / dt:8.0f} updates/s")
    print(f"wal.log {wal / 2**20:8.1f} MiB (largest seen {largest / 2**20:8.1f} MiB)  "
          f"payloads.bin {payloads / 2**20:8.1f} MiB  directory {total / 2**20:8.1f} MiB  "
          f"reopen {reopen * 1e3:8.1f} ms")


SECTIONS["txn_compaction"] = txn_compaction_section


def main():
    names = sys.argv[1:] or list(SECTIONS)
    for name in names:
        print(f"== {name}")
        SECTIONS[name]()


if __name__ == "__main__":
    main()
