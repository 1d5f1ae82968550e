"""Vector search: tolvane's HNSW index against hnswlib, faiss-cpu and usearch,
measured in one run, every library single-threaded. Run by hand, never in CI.

Data (fixed seed, float32, 128 dimensions; the queries are drawn apart from
the indexed vectors, from the same distribution):
  clustered - a Gaussian mixture: 256 centres drawn from N(0, 1) per
              dimension, each vector a random centre plus N(0, 0.5^2) noise
  uniform   - every component uniform in [0, 1)
N vectors each (100,000 by default, 1,000,000 with --full), 1,000 queries.

tolvane, in memory: CREATE TABLE v (emb VECTOR), multi-row INSERTs of --batch
rows with the keys and vectors as $n parameters (the vectors as lists), then
CREATE INDEX ON v USING hnsw (emb), whose CPU time is the build time.
Queries: SELECT _key FROM v WHERE VECTOR_NEAR(emb, $1, 10), one call each.
Peers, all with M 16 and ef_construction 200, queried one vector per call:
  hnswlib   - space 'cosine', set_num_threads(1)
  faiss-cpu - IndexHNSWFlat with inner product over normalised vectors
              (normalised before timing), omp_set_num_threads(1)
  usearch   - metric 'cos', dtype 'f32', threads=1 on add and search
A peer that is not installed is skipped with a note. Their build time is the
CPU time of creating the index and adding the N vectors.

Times are CPU times of this process (time.process_time), not wall-clock
times: every library runs on one thread, and on a shared machine the CPU
time of a single-threaded piece of work varies far less than its wall time.

Recall@10 is taken against exact cosine neighbours computed by numpy. Each
peer's search ef is swept upwards from 10 and stops at the first ef whose
recall reaches tolvane's (tolvane searches with ef = max(3k, 50)): that ef
gives the peer's matched-recall row, or the largest ef swept when none
reaches it. --no-sweep queries the peers at ef 50 only.
QPS is the number of queries over the CPU time of their calls, the median
of --runs passes (3 by default; one warm-up call before).

Exact search (no index): before the index is built, the same query runs
exactly over the rows for the first --exact-queries queries (200 by
default), in passes taken in turn with those of numpy's exact search, one
query per call (so that both meet the same load): the base rows
normalised once beforehand (untimed), then per query the normalised query's
products with every row (one matrix-vector product, BLAS on one thread),
argpartition for the 10 best and argsort of those. Printed: both QPS, their
ratio (tolvane's over numpy's, the target at least 1) and the share of
queries whose 10 ids agree with numpy's in order (float sums in another
order can swap near ties).

Memory per vector, each figure from a fresh interpreter (this script run
with --memory-case) that makes the data first, then measures resident memory
(/proc/self/statm) around the work:
  tolvane - growth from inserting the N rows with their vectors and building
            the index, minus the growth from inserting the same N rows
            without vectors, over N;
  peers   - growth from creating the index and adding the N vectors, over N.
The raw vectors take 512 bytes each.

Ratios are tolvane's figure over the peer's for build time and memory (below
1 when tolvane takes less) and tolvane's QPS over the peer's (above 1 when
tolvane answers faster). The targets against hnswlib on each set (QPS at
least hnswlib's at matched recall, build CPU time within 1.2x hnswlib's,
memory per vector within 1.1x hnswlib's; on the clustered set also recall@10
at least 0.95) are checked and printed.

Peers (bench only, not needed by the tests):
  .venv/bin/python -m pip install hnswlib faiss-cpu usearch numpy

Run: .venv/bin/python bench/vector.py [--n N | --full] [--queries Q]
     [--exact-queries E] [--batch B] [--runs R] [--no-memory] [--no-sweep]
     [set ...]
"""
import os
import sys

# numpy's BLAS on one thread, like every other library here (set before
# numpy is imported).
for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

# This folder holds a script named select.py, which shadows the standard
# module that subprocess imports: drop the script's own directory.
_HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:] = [p for p in sys.path if os.path.abspath(p or os.curdir) != _HERE]

import argparse  # noqa: E402
import gc  # noqa: E402
import statistics  # noqa: E402
import subprocess  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402

SEED = 1818
DIM = 128
K = 10
M = 16
EF_CONSTRUCTION = 200
CENTRES = 256
NOISE = 0.5
SETS = ("clustered", "uniform")
PEERS = ("hnswlib", "faiss", "usearch")
SWEEP = (10, 12, 16, 20, 24, 32, 40, 48, 64, 80, 96, 128, 160, 200, 256, 320, 400, 512)


# ---------------------------------------------------------------- data

def make_data(kind, n, queries):
    """(base, queries) as C-contiguous float32 arrays, the same in every
    process for the same arguments."""
    rng = np.random.default_rng([SEED, SETS.index(kind), n, queries])
    total = n + queries
    if kind == "clustered":
        centres = rng.standard_normal((CENTRES, DIM), dtype=np.float32)
        which = rng.integers(0, CENTRES, total)
        data = rng.standard_normal((total, DIM), dtype=np.float32)
        data *= NOISE
        data += centres[which]
    else:
        data = rng.random((total, DIM), dtype=np.float32)
    return np.ascontiguousarray(data[:n]), np.ascontiguousarray(data[n:])


def normalised(x):
    norms = np.linalg.norm(x, axis=1, keepdims=True)
    norms[norms == 0] = 1
    return np.ascontiguousarray(x / norms, dtype=np.float32)


def exact_neighbours(base, queries, k):
    """Ids of the k nearest base vectors of each query by cosine distance,
    nearest first; the products go in slices of about 256 MB."""
    b = normalised(base)
    q = normalised(queries)
    step = max(1, (256 << 20) // (4 * len(b)))
    out = np.empty((len(q), k), dtype=np.int64)
    for s in range(0, len(q), step):
        sims = q[s:s + step] @ b.T
        top = np.argpartition(-sims, k - 1, axis=1)[:, :k]
        order = np.argsort(-np.take_along_axis(sims, top, axis=1), axis=1, kind="stable")
        out[s:s + step] = np.take_along_axis(top, order, axis=1)
    return out


def numpy_exact_one(base_normalised, query, k):
    """The k nearest rows to one query by cosine distance, nearest first, as
    a numpy user would ask for them one query at a time."""
    q = query / np.float32(np.linalg.norm(query) or 1)
    sims = base_normalised @ q
    top = np.argpartition(-sims, k - 1)[:k]
    return top[np.argsort(-sims[top], kind="stable")]


def recall_at(found, truth):
    """Mean over the queries of |found ∩ truth| / k."""
    k = truth.shape[1]
    return sum(len(set(f) & set(t)) for f, t in zip(found, truth.tolist())) / (k * len(truth))


# ---------------------------------------------------------------- tolvane

def tolvane_load(db, base, batch, with_vectors=True):
    """Inserts rows '0' .. 'n-1' as multi-row INSERTs, with their vectors or
    without; returns the seconds spent in execute (the conversion of each
    slice to lists is outside)."""
    n = len(base)
    texts = {}
    spent = 0.0
    for start in range(0, n, batch):
        m = min(batch, n - start)
        if m not in texts:
            if with_vectors:
                texts[m] = "INSERT INTO v (_key, emb) VALUES " + ", ".join(
                    "($%d, $%d)" % (2 * i + 1, 2 * i + 2) for i in range(m))
            else:
                texts[m] = "INSERT INTO v (_key) VALUES " + ", ".join(
                    "($%d)" % (i + 1) for i in range(m))
        params = []
        if with_vectors:
            for i, vec in enumerate(base[start:start + m].tolist()):
                params.append(str(start + i))
                params.append(vec)
        else:
            params = [str(start + i) for i in range(m)]
        t0 = time.perf_counter()
        done = db.execute(texts[m], params)
        spent += time.perf_counter() - t0
        assert done == m, (done, m)
        del params
    return spent


def key_ids(hits):
    return [int(h.slug[h.slug.index("/") + 1:]) for h in hits]


def run_tolvane(base, queries, batch, runs, exact_queries):
    """Loads and searches tolvane; the exact searches (before the index) run
    in passes alternating with numpy's over the same queries, so that both
    meet the same load."""
    import tolvane

    base_normalised = normalised(base)

    db = tolvane.DB()
    db.execute("CREATE TABLE v (emb VECTOR)")
    load_s = tolvane_load(db, base, batch)
    sql = "SELECT _key FROM v WHERE VECTOR_NEAR(emb, $1, %d)" % K
    params = [[q] for q in queries.tolist()]
    (exact_qps, exact_found), numpy_exact = time_alternating(
        [(lambda p: db.query(sql, p), params[:exact_queries]),
         (lambda q: numpy_exact_one(base_normalised, q, K), list(queries[:exact_queries]))],
        runs)
    t0 = time.process_time()
    db.execute("CREATE INDEX ON v USING hnsw (emb)")
    build_s = time.process_time() - t0
    qps, found = time_queries(lambda p: db.query(sql, p), params, runs)
    db.close()
    return {"load": load_s, "build": build_s, "qps": qps, "found": [key_ids(h) for h in found],
            "exact_qps": exact_qps, "exact_found": [key_ids(h) for h in exact_found],
            "numpy_exact_qps": numpy_exact[0],
            "numpy_exact_found": [f.tolist() for f in numpy_exact[1]]}


# ---------------------------------------------------------------- peers

def peer_module(name):
    try:
        if name == "hnswlib":
            import hnswlib as mod
        elif name == "faiss":
            import faiss as mod
        else:
            import usearch.index as mod
    except ImportError:
        return None
    return mod


class Peer:
    """One peer's index over the base vectors: build, set_ef, search_one."""

    def __init__(self, name, mod):
        self.name, self.mod = name, mod

    def build(self, base):
        """Creates the index and adds the vectors (faiss takes them
        normalised: pass them so)."""
        n = len(base)
        if self.name == "hnswlib":
            self.index = self.mod.Index(space="cosine", dim=DIM)
            self.index.set_num_threads(1)
            self.index.init_index(max_elements=n, M=M, ef_construction=EF_CONSTRUCTION,
                                  random_seed=SEED)
            self.index.add_items(base, np.arange(n), num_threads=1)
        elif self.name == "faiss":
            self.mod.omp_set_num_threads(1)
            self.index = self.mod.IndexHNSWFlat(DIM, M, self.mod.METRIC_INNER_PRODUCT)
            self.index.hnsw.efConstruction = EF_CONSTRUCTION
            self.index.add(base)
        else:
            self.index = self.mod.Index(ndim=DIM, metric="cos", dtype="f32", connectivity=M,
                                        expansion_add=EF_CONSTRUCTION)
            self.index.add(np.arange(n, dtype=np.uint64), base, threads=1)

    def set_ef(self, ef):
        if self.name == "hnswlib":
            self.index.set_ef(ef)
        elif self.name == "faiss":
            self.index.hnsw.efSearch = ef
        else:
            self.index.expansion_search = ef

    def searcher(self):
        """A function of one query row (shape (1, DIM)) to its ids."""
        index = self.index
        if self.name == "hnswlib":
            return lambda q: index.knn_query(q, k=K, num_threads=1)[0][0]
        if self.name == "faiss":
            return lambda q: index.search(q, K)[1][0]
        return lambda q: index.search(q[0], K, threads=1).keys


def ids_of(found):
    return [np.asarray(f, dtype=np.int64).tolist() for f in found]


def time_queries(search, rows, runs):
    """(QPS, answers of the last pass) of one call per row: the median CPU
    time of `runs` passes over all rows, after one warm-up call."""
    search(rows[0])
    times = []
    for _ in range(runs):
        found = []
        t0 = time.process_time()
        for q in rows:
            found.append(search(q))
        times.append(time.process_time() - t0)
    return len(rows) / statistics.median(times), found


def time_alternating(searches, runs):
    """time_queries of each (search, rows), their passes taken in turn."""
    for search, rows in searches:
        search(rows[0])
    times = [[] for _ in searches]
    found = [None for _ in searches]
    for _ in range(runs):
        for i, (search, rows) in enumerate(searches):
            out = []
            t0 = time.process_time()
            for q in rows:
                out.append(search(q))
            times[i].append(time.process_time() - t0)
            found[i] = out
    return [(len(rows) / statistics.median(t), f)
            for (_, rows), t, f in zip(searches, times, found)]


def run_peer(name, mod, base, queries, truth, sweep, runs, goal):
    """Build seconds and the (ef, recall, QPS) points of the sweep, which
    stops at the first ef whose recall reaches `goal`."""
    peer = Peer(name, mod)
    if name == "faiss":
        base, queries = normalised(base), normalised(queries)
    t0 = time.process_time()
    peer.build(base)
    build_s = time.process_time() - t0
    rows = [queries[i:i + 1] for i in range(len(queries))]
    search = peer.searcher()
    points = []
    for ef in sweep:
        peer.set_ef(ef)
        qps, found = time_queries(search, rows, runs)
        points.append((ef, recall_at(ids_of(found), truth), qps))
        if points[-1][1] >= goal:
            break
    return {"build": build_s, "sweep": points}


# ---------------------------------------------------------------- memory

def rss():
    gc.collect()
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def memory_case(case, kind, n, queries, batch):
    """Resident memory growth in bytes of one case, in this process (run by
    the parent in a fresh interpreter)."""
    base, _ = make_data(kind, n, queries)
    if case.startswith("tolvane"):
        import tolvane

        db = tolvane.DB()
        db.execute("CREATE TABLE v (emb VECTOR)")
        before = rss()
        if case == "tolvane-vectors":
            tolvane_load(db, base, batch)
            db.execute("CREATE INDEX ON v USING hnsw (emb)")
        else:
            tolvane_load(db, base, batch, with_vectors=False)
        grown = rss() - before
        assert db.node_count() == n
        db.close()
        return grown
    mod = peer_module(case)
    peer = Peer(case, mod)
    if case == "faiss":
        base = normalised(base)
    before = rss()
    peer.build(base)
    return rss() - before


def in_fresh_process(case, kind, n, queries, batch):
    out = subprocess.run(
        [sys.executable, os.path.abspath(__file__), "--memory-case", case, "--n", str(n),
         "--queries", str(queries), "--batch", str(batch), kind],
        check=True, stdout=subprocess.PIPE, text=True)
    return int(out.stdout.split()[-1])


# ---------------------------------------------------------------- report

def matched(points, recall):
    """The (ef, recall, qps) of the smallest ef whose recall reaches
    `recall`, or None."""
    for point in points:
        if point[1] >= recall:
            return point
    return None


def run_set(kind, args, peers):
    n, nq = args.n, args.queries
    t0 = time.perf_counter()
    base, queries = make_data(kind, n, nq)
    truth = exact_neighbours(base, queries, K)
    print(f"  data and exact neighbours: {time.perf_counter() - t0:.1f} s")

    exact_n = min(args.exact_queries, nq)
    tv = run_tolvane(base, queries, args.batch, args.runs, exact_n)
    tv["recall"] = recall_at(tv["found"], truth)
    print(f"  tolvane load {n} rows ({args.batch} per INSERT): {tv['load']:.1f} s "
          f"({n / tv['load']:,.0f} rows/s)")
    if exact_n:
        np_qps, np_found = tv["numpy_exact_qps"], tv["numpy_exact_found"]
        agree = sum(a == b for a, b in zip(tv["exact_found"], np_found)) / exact_n
        ratio = tv["exact_qps"] / np_qps
        print(f"  exact top-{K} without an index ({exact_n} queries): tolvane "
              f"{tv['exact_qps']:,.0f} QPS, numpy {np_qps:,.0f} QPS, ratio {ratio:.2f} "
              f"(target at least 1: {'met' if ratio >= 1 else 'MISSED'}); "
              f"same ids in the same order as numpy for {agree:.1%} of the queries")

    sweep = SWEEP if args.sweep else (max(3 * K, 50),)
    results = {}
    for name, mod in peers.items():
        results[name] = run_peer(name, mod, base, queries, truth, sweep, args.runs,
                                 tv["recall"])

    memory = {}
    if args.memory:
        with_vectors = in_fresh_process("tolvane-vectors", kind, n, nq, args.batch)
        rows_only = in_fresh_process("tolvane-rows", kind, n, nq, args.batch)
        memory["tolvane"] = (with_vectors - rows_only) / n
        print(f"  tolvane RSS growth: rows with vectors and index {with_vectors / 2**20:.1f} MiB,"
              f" rows without vectors {rows_only / 2**20:.1f} MiB")
        for name in peers:
            memory[name] = in_fresh_process(name, kind, n, nq, args.batch) / n

    if args.sweep and results:
        print("  ef sweep (recall@10 / QPS):")
        names = list(results)
        print("  " + f"{'ef':>5}" + "".join(f"  {nm:>20}" for nm in names))
        for i, ef in enumerate(sweep):
            points = [results[nm]["sweep"] for nm in names]
            if all(i >= len(p) for p in points):
                break
            cells = "".join("  %9.4f / %8.0f" % p[i][1:] if i < len(p) else f"  {'':>20}"
                            for p in points)
            print(f"  {ef:5d}{cells}")

    def mem(name):
        return f"{memory[name]:9.0f}" if name in memory else f"{'-':>9}"

    print(f"  {'':26} {'build CPU':>9} {'QPS':>9} {'recall@10':>9} {'B/vector':>9}"
          f"   {'build x':>8} {'QPS x':>8} {'memory x':>8}")
    print(f"  {'tolvane':26} {tv['build']:9.2f} {tv['qps']:9.0f} {tv['recall']:9.4f} "
          f"{mem('tolvane')}")
    verdict = {}
    for name, res in results.items():
        point = matched(res["sweep"], tv["recall"])
        note = ""
        if point is None:
            point = res["sweep"][-1]
            note = "  (below tolvane's recall at every ef tried: the last shown)"
        ef, rec, qps = point
        mem_ratio = (f"{memory['tolvane'] / memory[name]:8.2f}"
                     if name in memory and memory[name] > 0 else f"{'-':>8}")
        print(f"  {name + ' (ef %d)' % ef:26} {res['build']:9.2f} {qps:9.0f} {rec:9.4f} "
              f"{mem(name)}   {tv['build'] / res['build']:8.2f} {tv['qps'] / qps:8.2f} "
              f"{mem_ratio}{note}")
        verdict[name] = (res["build"], qps if note == "" else None)

    if "hnswlib" in verdict:
        h_build, h_qps = verdict["hnswlib"]
        checks = [("QPS >= hnswlib's at matched recall", h_qps is not None and tv["qps"] >= h_qps),
                  ("build CPU <= 1.2x hnswlib's", tv["build"] <= 1.2 * h_build)]
        if kind == "clustered":
            checks.insert(0, ("recall@10 >= 0.95", tv["recall"] >= 0.95))
        if "hnswlib" in memory:
            checks.append(("memory <= 1.1x hnswlib's",
                           memory["tolvane"] <= 1.1 * memory["hnswlib"]))
        print("  targets: " + "; ".join(f"{what} {'met' if ok else 'MISSED'}"
                                        for what, ok in checks))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--n", type=int, default=100_000, help="vectors per set (default 100,000)")
    ap.add_argument("--full", action="store_true", help="1,000,000 vectors per set")
    ap.add_argument("--queries", type=int, default=1000)
    ap.add_argument("--exact-queries", type=int, default=200,
                    help="queries of the exact search without an index (default 200; 0 skips it)")
    ap.add_argument("--batch", type=int, default=1000, help="rows per INSERT")
    ap.add_argument("--runs", type=int, default=3,
                    help="passes over the queries; the median pass is taken")
    ap.add_argument("--no-memory", dest="memory", action="store_false",
                    help="skip the memory figures (fresh processes)")
    ap.add_argument("--no-sweep", dest="sweep", action="store_false",
                    help="peers at ef 50 only instead of the sweep")
    ap.add_argument("--memory-case", help=argparse.SUPPRESS)
    ap.add_argument("sets", nargs="*", metavar="set", help="clustered, uniform (default both)")
    args = ap.parse_args()
    unknown = [s for s in args.sets if s not in SETS]
    if unknown:
        ap.error(f"unknown set {unknown[0]!r}: choose from {', '.join(SETS)}")
    if args.full:
        args.n = 1_000_000
    if args.memory_case:
        print(memory_case(args.memory_case, args.sets[0], args.n, args.queries, args.batch))
        return
    peers = {}
    for name in PEERS:
        mod = peer_module(name)
        if mod is None:
            print(f"note: {name} is not installed; skipped")
        else:
            peers[name] = mod
    for kind in args.sets or SETS:
        print(f"== {kind} ({args.n} vectors of {DIM} float32, {args.queries} queries, "
              f"k {K}, M {M}, ef_construction {EF_CONSTRUCTION}, single-threaded)")
        run_set(kind, args, peers)


if __name__ == "__main__":
    main()
