"""Shortest paths over a large random graph: tolvane's breadth-first search
against networkx's shortest_path (and kuzu's SHORTEST recursive pattern when
the kuzu package is installed), with every path length checked against
networkx's. Run by hand, never in CI.

The graph: 100,000 nodes and 1,000,000 directed edges with uniform random
endpoints (fixed seed) of three edge types, except that a few nodes get no
incoming edge, so that the pairs ending there are unreachable; 300 query
pairs, a few of them ending at such nodes.

tolvane is timed twice: the search alone, by bench/bfs_driver.cc, which
loads the edge list (written into a temporary directory) into an in-memory
database through put and link; and the whole select through the Python
module, SELECT p FROM MATCH SHORTEST ... per pair through DB.query (parsing,
the search, the path object and its conversion), over a database loaded
through DB.put and DB.link, after one untimed query that makes the arrays
walks read (as the driver's load does). The driver is built here (CMake option
TOLVANE_BUILD_BENCH, in build/bench) unless --driver names one; the module
is the `tolvane` found on the import path (PYTHONPATH=build/<dir>).

Prints the mean time per pair of each system (tolvane's, driver and
DB.query alike, over ROUNDS runs of the pair list, the others' over one) and
the ratios to tolvane's two.

Run: python bench/graph_bfs.py [--driver PATH] [--nodes N] [--edges M] [--pairs P]
"""
import os
import sys

# bench/select.py shadows the standard module `select`, which subprocess
# imports: drop the script's own directory from the search path.
if sys.path and os.path.abspath(sys.path[0]) == os.path.dirname(os.path.abspath(__file__)):
    del sys.path[0]

import argparse  # noqa: E402
import gc  # noqa: E402
import random  # noqa: E402
import statistics  # noqa: E402
import subprocess  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SEED = 20261213
TYPES = 3
# The driver runs the pair list this many times and reports mean times.
ROUNDS = 3


def build_driver():
    build = os.path.join(ROOT, "build", "bench")
    ninja = os.path.join(ROOT, ".venv", "bin", "ninja")
    configure = ["cmake", "-S", ROOT, "-B", build, "-DCMAKE_BUILD_TYPE=Release",
                 "-DTOLVANE_BUILD_BENCH=ON", "-DTOLVANE_BUILD_PYTHON=OFF",
                 "-DTOLVANE_BUILD_TESTS=OFF"]
    if os.path.exists(ninja):
        configure += ["-G", "Ninja", f"-DCMAKE_MAKE_PROGRAM={ninja}"]
    subprocess.run(configure, check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build, "--target", "bfs_driver", "-j4"], check=True,
                   stdout=subprocess.DEVNULL)
    return os.path.join(build, "bfs_driver")


def make_graph(n_nodes, n_edges, n_pairs):
    rng = random.Random(SEED)
    # Nodes without incoming edges: targets are drawn again when they hit one.
    sources = set(rng.sample(range(n_nodes), 20))
    edges = []
    while len(edges) < n_edges:
        u, v = rng.randrange(n_nodes), rng.randrange(n_nodes)
        if v in sources:
            continue
        edges.append((u, v, rng.randrange(TYPES)))
    unreachable = 10
    pairs = [(rng.randrange(n_nodes), rng.choice(sorted(sources))) for _ in range(unreachable)]
    pairs += [(rng.randrange(n_nodes), rng.randrange(n_nodes))
              for _ in range(n_pairs - unreachable)]
    rng.shuffle(pairs)
    return edges, pairs


def run_tolvane(driver, tmp, n_nodes, edges, pairs):
    graph_path = os.path.join(tmp, "graph.txt")
    pairs_path = os.path.join(tmp, "pairs.txt")
    with open(graph_path, "w") as f:
        f.write(f"{n_nodes}\n")
        f.writelines(f"{u} {v} {t}\n" for u, v, t in edges)
    with open(pairs_path, "w") as f:
        f.writelines(f"{s} {t}\n" for s, t in pairs)
    done = subprocess.run([driver, graph_path, pairs_path, str(ROUNDS)], capture_output=True,
                          text=True)
    sys.stderr.write(done.stderr)
    if done.returncode != 0:
        raise SystemExit(f"bfs_driver failed with status {done.returncode}")
    lengths, times = [], []
    for line in done.stdout.splitlines():
        k, us = line.split()
        lengths.append(None if int(k) < 0 else int(k))
        times.append(float(us) / 1e6)
    return lengths, times


def run_query(n_nodes, edges, pairs):
    """Times SELECT p FROM MATCH SHORTEST per pair through DB.query."""
    import json

    import tolvane

    db = tolvane.DB()
    for i in range(n_nodes):
        db.put(f"n/{i}", '{"_collection":"n"}')
    for u, v, t in edges:
        db.link(f"n/{u}", f"n/{v}", f"t{t}")
    sql = ("SELECT p FROM MATCH SHORTEST (a:n)-[p*]->(b:n) "
           "WHERE a._key = $1 AND b._key = $2")
    params = [[str(s), str(t)] for s, t in pairs]
    # The first graph query copies the adjacency into the arrays walks read
    # (bench/reopen.py times that); the driver loads them before its clock
    # starts, and so does this: one untimed query first.
    db.query(sql, params[0])
    # The edge list's million tuples would otherwise be traversed by every
    # garbage collection the timed calls trigger.
    gc.collect()
    gc.freeze()
    times = [0.0] * len(pairs)
    answers = [None] * len(pairs)
    for _ in range(ROUNDS):
        for i, p in enumerate(params):
            t0 = time.perf_counter()
            answers[i] = db.query(sql, p)
            times[i] += (time.perf_counter() - t0) / ROUNDS
    lengths = []
    for (s, t), hits in zip(pairs, answers):
        if not hits:
            lengths.append(None)
            continue
        path = json.loads(hits[0].payload)["p"]
        ok = (path["nodes"][0] == f"n/{s}" and path["nodes"][-1] == f"n/{t}"
              and len(path["edges"]) == path["length"] == len(path["nodes"]) - 1
              and all((e["from"], e["to"]) == (path["nodes"][i], path["nodes"][i + 1])
                      for i, e in enumerate(path["edges"])))
        lengths.append(path["length"] if ok else -1)
    db.close()
    return lengths, times


def run_networkx(n_nodes, edges, pairs):
    import networkx as nx

    g = nx.DiGraph()
    g.add_nodes_from(range(n_nodes))
    g.add_edges_from((u, v) for u, v, _t in edges)
    gc.collect()
    gc.freeze()
    lengths, times = [], []
    for s, t in pairs:
        t0 = time.perf_counter()
        try:
            path = nx.shortest_path(g, s, t)
        except nx.NetworkXNoPath:
            path = None
        times.append(time.perf_counter() - t0)
        lengths.append(None if path is None else len(path) - 1)
    return lengths, times


def run_kuzu(tmp, n_nodes, edges, pairs):
    try:
        import kuzu
    except ImportError:
        return None
    nodes_csv = os.path.join(tmp, "nodes.csv")
    edges_csv = os.path.join(tmp, "edges.csv")
    with open(nodes_csv, "w") as f:
        f.writelines(f"{i}\n" for i in range(n_nodes))
    with open(edges_csv, "w") as f:
        f.writelines(f"{u},{v}\n" for u, v, _t in edges)
    db = kuzu.Database(os.path.join(tmp, "kuzu"))
    conn = kuzu.Connection(db)
    conn.execute("CREATE NODE TABLE N(id INT64, PRIMARY KEY (id))")
    conn.execute("CREATE REL TABLE E(FROM N TO N)")
    conn.execute(f"COPY N FROM '{nodes_csv}'")
    conn.execute(f"COPY E FROM '{edges_csv}'")
    query = ("MATCH (a:N)-[e:E* SHORTEST 1..30]->(b:N) WHERE a.id = $s AND b.id = $t "
             "RETURN length(e)")
    lengths, times = [], []
    for s, t in pairs:
        t0 = time.perf_counter()
        if s == t:
            found = 0
        else:
            result = conn.execute(query, {"s": s, "t": t})
            found = result.get_next()[0] if result.has_next() else None
        times.append(time.perf_counter() - t0)
        lengths.append(found)
    return lengths, times


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--driver", help="a built bfs_driver (default: build it in build/bench)")
    ap.add_argument("--nodes", type=int, default=100_000)
    ap.add_argument("--edges", type=int, default=1_000_000)
    ap.add_argument("--pairs", type=int, default=300)
    args = ap.parse_args()
    driver = args.driver or build_driver()

    edges, pairs = make_graph(args.nodes, args.edges, args.pairs)
    print(f"graph: {args.nodes} nodes, {len(edges)} edges; {len(pairs)} pairs")
    with tempfile.TemporaryDirectory(prefix="graph_bfs_") as tmp:
        tv_len, tv_t = run_tolvane(driver, tmp, args.nodes, edges, pairs)
        q_len, q_t = run_query(args.nodes, edges, pairs)
        nx_len, nx_t = run_networkx(args.nodes, edges, pairs)
        kz = run_kuzu(tmp, args.nodes, edges, pairs)

    failures = 0
    for name, got in (("tolvane", tv_len), ("db.query", q_len), ("kuzu", kz[0] if kz else None)):
        if got is None:
            continue
        for (s, t), a, b in zip(pairs, got, nx_len):
            if a != b:
                failures += 1
                if failures <= 10:
                    print(f"{name}: n{s} -> n{t}: length {a}, networkx {b}")
    found = [x for x in nx_len if x is not None]
    print(f"paths: {len(found)} found, {len(pairs) - len(found)} none; "
          f"lengths {min(found)}..{max(found)}, mean {statistics.mean(found):.2f}")

    def us(ts):
        return statistics.mean(ts) * 1e6

    tv, q = us(tv_t), us(q_t)
    print(f"{'system':<10}{'mean us/pair':>14}{'ratio to driver':>17}{'ratio to db.query':>19}")
    rows = [("driver", tv), ("db.query", q), ("networkx", us(nx_t))]
    if kz:
        rows.append(("kuzu", us(kz[1])))
    for name, t in rows:
        print(f"{name:<10}{t:>14.1f}{t / tv:>17.2f}{t / q:>19.2f}")
    if not kz:
        print("kuzu: not installed, skipped")
    if failures:
        raise SystemExit(f"{failures} path lengths differ from networkx's")
    print("every path length agrees with networkx")


if __name__ == "__main__":
    main()
