"""Declared text indexes against tolvane's own scan and its peers: run by
hand, never in CI. Fixed seed; each query timed several times (after one warm-up
call), the median printed. Every peer must return the same row counts (checked).

Sections (each a function of (rows, runs), listed in SECTIONS):
  text - `rows` documents (default 1,000,000), each one string of 8 to 32
         characters (mixed-case ASCII letters, digits and spaces; a few
         percent with accented letters), in an in-memory database. tolvane
         without an index (its full scan), then CREATE INDEX ... USING gin (s)
         (timed) and the same queries through the index:
           LIKE '%abc%', ILIKE '%AbC%', LIKE '%abc%' LIMIT 10.
         Peers: sqlite3 over a plain table (GLOB '*abc*' as the
         case-sensitive scan, LIKE '%AbC%' as the case-insensitive one) and
         over FTS5 tables with tokenize='trigram' (case_sensitive 1 queried
         with GLOB, 0 with LIKE), with their build times; DuckDB LIKE and
         ILIKE. Ratios: tolvane's scan over its indexed query, and the FTS5
         trigram peer over the indexed query (both above 1 when the index
         wins).
  points - `rows` GeoJSON points: 100 ST_WITHIN boxes and 100 ST_DWITHIN
         radius queries without and with the spatial grid, and shapely's
         STRtree when installed (see points_section).

Run: python bench/text_index.py [--rows N] [--runs R] [section ...]
"""
import os
import sys

# bench/select.py shadows the standard module `select`, which DuckDB's
# imports need: drop the script's own directory from the search path.
if sys.path and os.path.abspath(sys.path[0]) == os.path.dirname(os.path.abspath(__file__)):
    del sys.path[0]

import argparse  # noqa: E402
import csv  # noqa: E402
import random  # noqa: E402
import sqlite3  # noqa: E402
import statistics  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402

SECTIONS = {}

SEED = 1717
ASCII = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789    "
ACCENTED = "éèêàâçñöüßÉÀÇÑÖÜ"


def median_time(fn, runs):
    """(median seconds, the last result) of runs calls of fn; a query under
    20 ms runs at least 100 times, so that the median is not that of cold
    caches (the same for every peer)."""
    t0 = time.perf_counter()
    result = fn()
    if time.perf_counter() - t0 < 0.02:
        runs = max(runs, 100)
    times = []
    for _ in range(runs):
        t0 = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times), result


def timed(fn):
    t0 = time.perf_counter()
    result = fn()
    return time.perf_counter() - t0, result


def short_strings(rows):
    rng = random.Random(SEED)
    out = []
    for _ in range(rows):
        n = rng.randint(8, 32)
        chars = [rng.choice(ASCII) for _ in range(n)]
        if rng.random() < 0.04:
            for _ in range(rng.randint(1, 3)):
                chars[rng.randrange(n)] = rng.choice(ACCENTED)
        out.append("".join(chars))
    return out


def row(label, seconds, count, base=None, base_label=""):
    ratio = "" if base is None else f"  {base / seconds:8.1f}x {base_label}"
    print(f"  {label:44} {seconds * 1e3:10.2f} ms  rows {count:7}{ratio}")


def text_section(rows, runs):
    import tolvane

    texts = short_strings(rows)
    keys = ["docs/%d" % i for i in range(rows)]
    queries = [
        ("LIKE '%abc%'", "SELECT _key FROM docs WHERE s LIKE '%abc%'"),
        ("ILIKE '%AbC%'", "SELECT _key FROM docs WHERE s ILIKE '%AbC%'"),
        ("LIKE '%abc%' LIMIT 10", "SELECT _key FROM docs WHERE s LIKE '%abc%' LIMIT 10"),
    ]

    # ---- tolvane, in memory: its scan, then the GIN index.
    db = tolvane.DB()
    batch = 1000
    sql_texts = {}

    def load():
        for start in range(0, rows, batch):
            m = min(batch, rows - start)
            if m not in sql_texts:
                sql_texts[m] = "INSERT INTO docs (_key, s) VALUES " + ", ".join(
                    "($%d, $%d)" % (2 * i + 1, 2 * i + 2) for i in range(m))
            params = []
            for i in range(start, start + m):
                params += [keys[i], texts[i]]
            db.execute(sql_texts[m], params)

    db.execute("CREATE TABLE docs (s TEXT)")
    load_s, _ = timed(load)
    print(f"  tolvane load {rows} rows: {load_s:.1f} s")
    scan = {}
    for label, sql in queries:
        scan[label] = median_time(lambda: len(db.query(sql)), runs)
    build_s, _ = timed(lambda: db.execute("CREATE INDEX ON docs USING gin (s)"))
    indexed = {}
    for label, sql in queries:
        indexed[label] = median_time(lambda: len(db.query(sql)), runs)
    db.close()

    # ---- sqlite3: a plain table and the two FTS5 trigram tables.
    con = sqlite3.connect(":memory:")
    con.execute("PRAGMA case_sensitive_like = OFF")
    pairs = list(zip(keys, texts))
    plain_s, _ = timed(lambda: (con.execute("CREATE TABLE plain (k TEXT, s TEXT)"),
                                con.executemany("INSERT INTO plain VALUES (?, ?)", pairs)))

    def fts(name, case_sensitive):
        con.execute(f"CREATE VIRTUAL TABLE {name} USING fts5(k UNINDEXED, s, "
                    f"tokenize='trigram case_sensitive {case_sensitive}')")
        con.executemany(f"INSERT INTO {name} VALUES (?, ?)", pairs)

    fts_cs_s, _ = timed(lambda: fts("fts_cs", 1))
    fts_ci_s, _ = timed(lambda: fts("fts_ci", 0))

    def sq(sql):
        return lambda: len(con.execute(sql).fetchall())

    sqlite_q = {
        "LIKE '%abc%'": ("plain GLOB '*abc*'", sq("SELECT k FROM plain WHERE s GLOB '*abc*'"),
                         "FTS5 trigram GLOB '*abc*'",
                         sq("SELECT k FROM fts_cs WHERE s GLOB '*abc*'")),
        "ILIKE '%AbC%'": ("plain LIKE '%AbC%'", sq("SELECT k FROM plain WHERE s LIKE '%AbC%'"),
                          "FTS5 trigram LIKE '%AbC%'",
                          sq("SELECT k FROM fts_ci WHERE s LIKE '%AbC%'")),
        "LIKE '%abc%' LIMIT 10": (
            "plain GLOB '*abc*' LIMIT 10",
            sq("SELECT k FROM plain WHERE s GLOB '*abc*' LIMIT 10"),
            "FTS5 trigram GLOB '*abc*' LIMIT 10",
            sq("SELECT k FROM fts_cs WHERE s GLOB '*abc*' LIMIT 10")),
    }
    sqlite_r = {label: (median_time(plain, runs), median_time(trig, runs))
                for label, (_, plain, _, trig) in sqlite_q.items()}
    con.close()

    # ---- DuckDB, loaded from a CSV file of the same strings.
    duck = {}
    duck_load = None
    try:
        import duckdb
    except ImportError:
        duckdb = None
    if duckdb is not None:
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "s.csv")
            with open(path, "w", newline="", encoding="utf-8") as f:
                w = csv.writer(f, quoting=csv.QUOTE_ALL)
                w.writerow(["k", "s"])
                w.writerows(pairs)
            dcon = duckdb.connect()
            duck_load, _ = timed(lambda: dcon.execute(
                f"CREATE TABLE docs AS SELECT * FROM read_csv('{path}', header=true, quote='\"', "
                "columns={'k': 'VARCHAR', 's': 'VARCHAR'})"))
            assert dcon.execute("SELECT count(*) FROM docs").fetchone()[0] == rows
            for label, sql in [
                    ("LIKE '%abc%'", "SELECT k FROM docs WHERE s LIKE '%abc%'"),
                    ("ILIKE '%AbC%'", "SELECT k FROM docs WHERE s ILIKE '%AbC%'"),
                    ("LIKE '%abc%' LIMIT 10", "SELECT k FROM docs WHERE s LIKE '%abc%' LIMIT 10")]:
                duck[label] = median_time(lambda: len(dcon.execute(sql).fetchall()), runs)
            dcon.close()

    # ---- figures.
    print(f"  builds: tolvane CREATE INDEX gin {build_s * 1e3:.0f} ms; sqlite plain table "
          f"{plain_s * 1e3:.0f} ms; FTS5 trigram case_sensitive 1 {fts_cs_s * 1e3:.0f} ms, "
          f"case_sensitive 0 {fts_ci_s * 1e3:.0f} ms"
          + ("" if duck_load is None else f"; DuckDB load {duck_load * 1e3:.0f} ms"))
    for label, _ in queries:
        print(f"  -- {label}")
        s_t, s_n = scan[label]
        i_t, i_n = indexed[label]
        (p_t, p_n), (f_t, f_n) = sqlite_r[label]
        plain_label, _, fts_label, _ = sqlite_q[label]
        counts = {"tolvane scan": s_n, "tolvane gin": i_n, plain_label: p_n, fts_label: f_n}
        row("tolvane scan (no index)", s_t, s_n)
        row("tolvane gin", i_t, i_n, s_t, "over its scan")
        row("sqlite3 " + plain_label, p_t, p_n)
        row("sqlite3 " + fts_label, f_t, f_n)
        print(f"  {'':44} FTS5 trigram time / gin time: {f_t / i_t:.2f}x")
        if label in duck:
            d_t, d_n = duck[label]
            row("duckdb " + label, d_t, d_n)
            counts["duckdb"] = d_n
        assert len(set(counts.values())) == 1, (label, counts)


SECTIONS["text"] = text_section


def haversine_km(lat1, lon1, lat2, lon2):
    import math
    k = math.pi / 180
    s1 = math.sin((lon2 - lon1) * k * 0.5)
    s2 = math.sin((lat2 - lat1) * k * 0.5)
    h = s1 * s1 * (math.cos(lat2 * k) * math.cos(lat1 * k)) + s2 * s2
    return 2.0 * math.asin(math.sqrt(h)) * 6371.0


def points_section(rows, runs):
    """`rows` GeoJSON points (uniform over lon [-180, 180), lat [-85, 85)) in
    an in-memory database: 100 ST_WITHIN(loc, POLYGON(...)) boxes of 1° x 1°
    and 100 ST_DWITHIN(loc, POINT(lon lat), 100) radius queries, each set
    timed as a whole, without the grid (tolvane's scan: no spatial
    declaration; timed once, it parses every document per query) and with it (CREATE INDEX ... USING spatial, timed), and
    with shapely's STRtree when installed (build; box query; radius by
    dwithin on a covering planar distance, then a haversine check)."""
    import math

    import tolvane

    rng = random.Random(SEED + 1)
    pts = [(rng.uniform(-180, 180), rng.uniform(-85, 85)) for _ in range(rows)]
    boxes = []
    for _ in range(100):
        lon, lat = rng.uniform(-170, 169), rng.uniform(-70, 69)
        boxes.append((lon, lat, lon + 1, lat + 1))
    circles = [(rng.uniform(-170, 170), rng.uniform(-70, 70), 100.0) for _ in range(100)]
    box_sql = ["SELECT _key FROM pts WHERE ST_WITHIN(loc, POLYGON((%r %r, %r %r, %r %r, %r %r)))"
               % (a, b, c, b, c, d, a, d) for a, b, c, d in boxes]
    circle_sql = ["SELECT _key FROM pts WHERE ST_DWITHIN(loc, POINT(%r %r), %r)" % q
                  for q in circles]

    db = tolvane.DB()

    def load():
        for i, (lon, lat) in enumerate(pts):
            db.put("pts/%d" % i, '{"_collection":"pts","loc":{"type":"Point","coordinates":[%r,%r]}}'
                   % (lon, lat))

    load_s, _ = timed(load)
    print(f"  tolvane load {rows} points: {load_s:.1f} s")

    def run_all(sqls):
        return lambda: sum(len(db.query(q)) for q in sqls)

    # The scan parses every document for each of the 100 queries: timed once.
    scan = {"box": median_time(run_all(box_sql), 1), "radius": median_time(run_all(circle_sql), 1)}
    build_s, _ = timed(lambda: db.execute("CREATE INDEX ON pts USING spatial (loc)"))
    grid = {"box": median_time(run_all(box_sql), runs),
            "radius": median_time(run_all(circle_sql), runs)}
    db.close()

    peer, tree_s = {}, None
    try:
        import numpy as np
        import shapely
    except ImportError:
        shapely = None
    if shapely is not None:
        xs = np.fromiter((p[0] for p in pts), float, rows)
        ys = np.fromiter((p[1] for p in pts), float, rows)
        geoms = shapely.points(xs, ys)
        tree_s, tree = timed(lambda: shapely.STRtree(geoms))
        polys = [shapely.box(a, b, c, d) for a, b, c, d in boxes]

        def box_queries():
            return sum(len(tree.query(poly, predicate="intersects")) for poly in polys)

        def radius_queries():
            total = 0
            for lon, lat, km in circles:
                r = km / 6371.0
                dlat = math.degrees(r)
                dlon = math.degrees(math.asin(min(1.0, math.sin(r) / math.cos(math.radians(lat)))))
                cand = tree.query(shapely.points(lon, lat), predicate="dwithin",
                                  distance=math.hypot(dlat, dlon) * 1.001)
                k = math.pi / 180
                cy, cx = ys[cand], xs[cand]
                s1 = np.sin((lon - cx) * k * 0.5)
                s2 = np.sin((lat - cy) * k * 0.5)
                h = s1 * s1 * (math.cos(lat * k) * np.cos(cy * k)) + s2 * s2
                total += int(np.count_nonzero(2.0 * np.arcsin(np.sqrt(h)) * 6371.0 <= km))
            return total

        peer = {"box": median_time(box_queries, runs), "radius": median_time(radius_queries, runs)}

    print(f"  builds: tolvane CREATE INDEX spatial {build_s * 1e3:.0f} ms"
          + ("" if tree_s is None else f"; shapely STRtree {tree_s * 1e3:.0f} ms"))
    for label, what in (("box", "100 x ST_WITHIN(loc, POLYGON(1 x 1 deg box))"),
                        ("radius", "100 x ST_DWITHIN(loc, POINT, 100 km)")):
        print(f"  -- {what}")
        s_t, s_n = scan[label]
        g_t, g_n = grid[label]
        row("tolvane scan (no grid)", s_t, s_n)
        row("tolvane grid", g_t, g_n, s_t, "over its scan")
        counts = {"scan": s_n, "grid": g_n}
        if label in peer:
            p_t, p_n = peer[label]
            row("shapely STRtree", p_t, p_n, g_t, "tolvane grid time over it")
            counts["shapely"] = p_n
        assert len(set(counts.values())) == 1, (label, counts)


SECTIONS["points"] = points_section


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("sections", nargs="*")
    args = ap.parse_args()
    for name in args.sections or list(SECTIONS):
        print(f"== {name} ({args.rows} rows, median of {args.runs} runs)")
        SECTIONS[name](args.rows, args.runs)


if __name__ == "__main__":
    main()
