"""Graph MATCH benchmark: tolvane against networkx and Kuzu in the same run.

A social graph: N person nodes (age, city) and E random `knows` edges with no
self-loops, no parallel edges and no reciprocal pairs, so walk, trail and
every other rule about repeated edges give the same answers. For S random
start persons (the same starts for every peer) it runs the 1-, 2- and 3-hop
neighbourhoods with a condition on the final destination (age > 50): returning
the destination keys (one per walk), as COUNT(*), returning the distinct
destination keys (DISTINCT) and as COUNT(DISTINCT) of them.

Peers: networkx (a DiGraph walked in Python), Kuzu (PyPI; loaded with
COPY from CSV files in a private temporary directory, in a child process of
the run so that it shares no caches or memory with the other peers) and
DuckDB (PyPI; joins over a person table and an edge table), each with one
thread and with its default thread count; a missing module is skipped. Prints load times, the median time per query for each
peer and the ratios, and a loud line when result counts differ.

Goals: a walk from one start found by `_key`, without a condition, against
networkx over the same graph, as CPU-time medians (time.process_time) after
a first pass, each less the median of an empty call timed the same way (the
clock reads and the call are the harness's, not either side's), each side's
answer as it hands it over (networkx's number, tolvane's row; the count with
Python's json.loads of the row is printed beside it): COUNT(*) of the 2-hop
walks against networkx's degree sum
(the out-degrees of the start's successors added up), and the DISTINCT
2-hop destinations against the set networkx builds of them; each at least
2x networkx. The 1-hop forms (the start's degree, its distinct successors)
are printed beside them. The load average of the machine is printed with
the figures.

Run by hand: python bench/graph.py [n_nodes] [n_edges] [n_starts]
(the goals' graph: python bench/graph.py 20000 200000 200)
"""
import os
import sys

# bench/select.py shadows the standard module `select`, which networkx needs:
# drop the script's own directory from the search path.
if sys.path and os.path.abspath(sys.path[0]) == os.path.dirname(os.path.abspath(__file__)):
    del sys.path[0]

import gc  # noqa: E402
import json  # noqa: E402
import multiprocessing  # noqa: E402
import random  # noqa: E402
import statistics  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402

import networkx as nx  # noqa: E402

import tolvane  # noqa: E402

try:
    import kuzu
except ImportError:  # the bench still runs without it
    kuzu = None
try:
    import duckdb
except ImportError:  # the bench still runs without it
    duckdb = None

N = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
E = int(sys.argv[2]) if len(sys.argv) > 2 else 1_000_000
S = int(sys.argv[3]) if len(sys.argv) > 3 else 200
CITIES = ["Oslo", "Bergen", "Paris", "Lyon", "Rome", "Milan", "Berlin", "Hamburg"]


def make_graph():
    rnd = random.Random(11)
    people = [(f"p{i}", rnd.randrange(18, 80), CITIES[rnd.randrange(len(CITIES))])
              for i in range(N)]
    pairs = set()
    edges = []
    while len(edges) < E:
        u, v = rnd.randrange(N), rnd.randrange(N)
        if u == v:
            continue
        key = (u, v) if u < v else (v, u)
        if key in pairs:  # parallel or reciprocal
            continue
        pairs.add(key)
        edges.append((u, v))
    starts = [f"p{i}" for i in rnd.sample(range(N), S)]
    return people, edges, starts


# The forms of each query: every walk's destination key, the count of the
# walks, the distinct destination keys, the count of distinct destinations.
MODES = ("keys", "count", "distinct", "count-distinct")
COUNTING = ("count", "count-distinct")


def hops_sql(k, mode):
    vars_ = ["a", "b", "c", "d"][: k + 1]
    pattern = "(a:person)" + "".join(f"-[:knows]->({v}:person)" for v in vars_[1:])
    last = vars_[-1]
    ret = {"keys": f"{last}._key", "count": "COUNT(*)", "distinct": f"DISTINCT {last}._key",
           "count-distinct": f"COUNT(DISTINCT {last}._key)"}[mode]
    return f"SELECT {ret} FROM MATCH {pattern} WHERE a._key = $1 AND {last}.age > 50"


def kuzu_cypher(k, mode):
    vars_ = ["a", "b", "c", "d"][: k + 1]
    pattern = "(a:person)" + "".join(f"-[:knows]->({v}:person)" for v in vars_[1:])
    last = vars_[-1]
    ret = {"keys": f"{last}.id", "count": "COUNT(*)", "distinct": f"DISTINCT {last}.id",
           "count-distinct": f"COUNT(DISTINCT {last}.id)"}[mode]
    return f"MATCH {pattern} WHERE a.id = $k AND {last}.age > 50 RETURN {ret}"


def duckdb_sql(k, mode):
    joins = "FROM knows e1"
    for i in range(2, k + 1):
        joins += f" JOIN knows e{i} ON e{i}.src = e{i - 1}.dst"
    joins += f" JOIN person d ON d.id = e{k}.dst WHERE e1.src = $1 AND d.age > 50"
    ret = {"keys": "d.id", "count": "count(*)", "distinct": "DISTINCT d.id",
           "count-distinct": "count(DISTINCT d.id)"}[mode]
    return f"SELECT {ret} {joins}"


def duckdb_peer(people, edges, starts, threads):
    """DuckDB over a person table and an edge table, `threads` threads
    (None: its default). Returns (load seconds, {(k, mode): (median, sizes)})."""
    t = time.perf_counter()
    con = duckdb.connect()
    if threads:
        con.execute(f"SET threads = {threads}")
    try:
        import pandas
        persons = pandas.DataFrame(people, columns=["id", "age", "city"])
        knows = pandas.DataFrame([(f"p{u}", f"p{v}") for u, v in edges], columns=["src", "dst"])
        con.execute("CREATE TABLE person AS SELECT * FROM persons")
        con.execute("CREATE TABLE knows AS SELECT * FROM knows")
    except ImportError:
        # Without pandas the tables load from CSV files.
        with tempfile.TemporaryDirectory(prefix="tolvane-graph-duckdb-") as d:
            p_csv, k_csv = os.path.join(d, "person.csv"), os.path.join(d, "knows.csv")
            with open(p_csv, "w") as f:
                f.writelines(f"{key},{a},{city}\n" for key, a, city in people)
            with open(k_csv, "w") as f:
                f.writelines(f"p{u},p{v}\n" for u, v in edges)
            con.execute("CREATE TABLE person AS SELECT * FROM read_csv(?, header = false, "
                        "columns = {'id': 'VARCHAR', 'age': 'BIGINT', 'city': 'VARCHAR'})",
                        [p_csv])
            con.execute("CREATE TABLE knows AS SELECT * FROM read_csv(?, header = false, "
                        "columns = {'src': 'VARCHAR', 'dst': 'VARCHAR'})", [k_csv])
    load = time.perf_counter() - t
    out = {}
    for k in (1, 2, 3):
        for mode in MODES:
            q = duckdb_sql(k, mode)
            if mode in COUNTING:
                fn = lambda s, q=q: con.execute(q, [s]).fetchone()[0]  # noqa: E731
            else:
                fn = lambda s, q=q: len(con.execute(q, [s]).fetchall())  # noqa: E731
            out[(k, mode)] = timed(fn, starts)
    con.close()
    return load, out


def kuzu_peer(tmp_dir, starts, threads=None):
    """Loads the CSV files of tmp_dir into Kuzu and times every query; run in
    a child process. Returns (load seconds, {(k, mode): (median, sizes)})."""
    t = time.perf_counter()
    kdb = kuzu.Database(os.path.join(tmp_dir, f"kuzu-{threads or 'all'}.db"))
    con = kuzu.Connection(kdb, num_threads=threads or 0)
    con.execute("CREATE NODE TABLE person(id STRING, age INT64, city STRING, "
                "PRIMARY KEY (id))")
    con.execute("CREATE REL TABLE knows(FROM person TO person)")
    con.execute(f"COPY person FROM '{os.path.join(tmp_dir, 'person.csv')}' (HEADER=false)")
    con.execute(f"COPY knows FROM '{os.path.join(tmp_dir, 'knows.csv')}' (HEADER=false)")
    load = time.perf_counter() - t
    out = {}
    for k in (1, 2, 3):
        for mode in MODES:
            q = kuzu_cypher(k, mode)
            if mode in COUNTING:
                fn = lambda s, q=q: con.execute(q, {"k": s}).get_next()[0]  # noqa: E731
            else:
                fn = lambda s, q=q: len(con.execute(q, {"k": s}).get_all())  # noqa: E731
            out[(k, mode)] = timed(fn, starts)
    con.close()
    kdb.close()
    return load, out


def timed(fn, starts, clock=time.perf_counter, warm=False):
    """Median seconds per start by `clock` (wall time; the goals pass
    time.process_time, CPU time), after a first pass over them all when
    `warm`, and the result size per start."""
    if warm:
        for s in starts:
            fn(s)
    times, sizes = [], []
    for s in starts:
        t = clock()
        n = fn(s)
        times.append(clock() - t)
        sizes.append(n)
    return statistics.median(times), sizes


def goal_sql(k, mode):
    vars_ = ["a", "b", "c"][: k + 1]
    pattern = "(a:person)" + "".join(f"-[:knows]->({v}:person)" for v in vars_[1:])
    ret = "COUNT(*)" if mode == "count" else f"DISTINCT {vars_[-1]}._key"
    return f"SELECT {ret} FROM MATCH {pattern} WHERE a._key = $1"


def goals(db, succ, starts):
    """The walks from one start against networkx, CPU medians; prints each
    form beside its peer and whether the goal (2-hop forms at least 2x) is
    met."""
    def nx_count(k):
        if k == 1:
            return lambda s: len(succ[s])
        return lambda s: sum(len(succ[n]) for n in succ[s])  # the degree sum

    def nx_distinct(k):
        def reach(s):
            frontier = {s}
            for _ in range(k):
                frontier = {n for f in frontier for n in succ[f]}
            return len(frontier)
        return reach

    # The harness's own cost per timed call (the two clock reads around the
    # call, and the call of a lambda) is neither side's work: it is measured
    # as the median of an empty call timed the same way and taken off both
    # medians, so that it does not pull the ratio towards 1.
    t_empty, _ = timed(lambda s: None, starts, time.process_time, warm=True)
    print(f"\ngoals: one start by _key, no condition, CPU medians (load {os.getloadavg()[0]:.1f}; "
          f"an empty timed call, {t_empty * 1e6:.2f} us, taken off both sides):")
    for mode, peer_name in (("count", "degree sum"), ("distinct", "set of destinations")):
        for k in (1, 2):
            sql = goal_sql(k, mode)
            decoded = ""
            if mode == "count":
                # Each side's answer as it hands it over: networkx's number,
                # tolvane's row (its payload text, as the DISTINCT form takes
                # its rows undecoded). Python's json.loads of the row costs
                # more than the walk and the call together; it is timed
                # apart and reported, and the numbers are checked untimed.
                mine = lambda s, sql=sql: db.query(sql, [s])[0].payload  # noqa: E731
                loads = lambda s, sql=sql: json.loads(db.query(sql, [s])[0].payload).popitem()[1]  # noqa: E731
                peer = nx_count(k)
                t_loads = timed(loads, starts, time.process_time, warm=True)[0] - t_empty
            else:
                mine = lambda s, sql=sql: len(db.query(sql, [s]))  # noqa: E731
                peer = nx_distinct(k)
            t_mine, n_mine = timed(mine, starts, time.process_time, warm=True)
            t_peer, n_peer = timed(peer, starts, time.process_time, warm=True)
            t_mine, t_peer = t_mine - t_empty, t_peer - t_empty
            if mode == "count":
                n_mine = [json.loads(p).popitem()[1] for p in n_mine]
                decoded = (f"; with json.loads of the row {t_loads * 1e6:.2f} us, "
                           f"{t_peer / t_loads:.2f}x")
            ratio = t_peer / t_mine
            goal = (f"goal at least 2x: {'met' if ratio >= 2 else 'MISSED'}" if k == 2
                    else "reported")
            print(f"  {k}-hop {mode:8s} tolvane {t_mine * 1e6:8.2f} us, networkx {peer_name} "
                  f"{t_peer * 1e6:8.2f} us: {ratio:5.2f}x ({goal}{decoded})")
            if n_mine != n_peer:
                bad = sum(a != b for a, b in zip(n_mine, n_peer))
                print(f"  !!! RESULT MISMATCH: {k}-hop {mode}: tolvane and networkx differ on "
                      f"{bad} of {len(starts)} starts !!!")


def main():
    people, edges, starts = make_graph()
    print(f"graph: {N} persons, {len(edges)} knows edges, {len(starts)} starts")
    results = {}  # (peer, query) -> (median seconds, sizes)
    loads = {}

    # --- loads
    t = time.perf_counter()
    db = tolvane.DB()
    for key, age, city in people:
        db.put("person/" + key,
               json.dumps({"_collection": "person", "_key": key, "age": age, "city": city}))
    for u, v in edges:
        db.link(f"person/p{u}", f"person/p{v}", "knows")
    loads["tolvane"] = time.perf_counter() - t

    t = time.perf_counter()
    g = nx.DiGraph()
    g.add_nodes_from((f"p{i}", {"age": age}) for i, (_, age, _) in enumerate(people))
    g.add_edges_from((f"p{u}", f"p{v}") for u, v in edges)
    loads["networkx"] = time.perf_counter() - t

    # Kuzu runs in a child process, after the other peers: its buffer pool
    # and worker threads would otherwise share this process's memory with
    # them. The child loads these files and times the same starts.
    tmp = tempfile.TemporaryDirectory(prefix="tolvane-graph-bench-")
    kuzu_run = None  # the directory of Kuzu's files
    if kuzu is not None:
        persons_csv = os.path.join(tmp.name, "person.csv")
        knows_csv = os.path.join(tmp.name, "knows.csv")
        with open(persons_csv, "w") as f:
            f.writelines(f"{key},{a},{city}\n" for key, a, city in people)
        with open(knows_csv, "w") as f:
            f.writelines(f"p{u},p{v}\n" for u, v in edges)
        kuzu_run = tmp.name
    else:
        print("kuzu not installed: peer skipped")
    # DuckDB runs in this process, after the others, over its own tables.
    duck_input = (people, edges) if duckdb is not None else None
    if duckdb is None:
        print("duckdb not installed: peer skipped")

    # The generator's million tuples would otherwise be traversed by every
    # garbage collection the timed calls trigger.
    del people, edges
    gc.collect()
    gc.freeze()

    # --- tolvane
    for k in (1, 2, 3):
        for mode in MODES:
            sql = hops_sql(k, mode)
            if mode in COUNTING:
                fn = lambda s, sql=sql: json.loads(db.query(sql, [s])[0].payload).popitem()[1]  # noqa: E731
            else:
                fn = lambda s, sql=sql: len(db.query(sql, [s]))  # noqa: E731
            results[("tolvane", (k, mode))] = timed(fn, starts)

    # --- networkx
    age = nx.get_node_attributes(g, "age")
    succ = g.succ

    def walk(s, k):
        frontier = [s]
        for _ in range(k):
            frontier = [n for f in frontier for n in succ[f]]
        return [n for n in frontier if age[n] > 50]

    def reach(s, k):
        # Distinct destinations: each level's distinct nodes only.
        frontier = {s}
        for _ in range(k):
            frontier = {n for f in frontier for n in succ[f]}
        return [n for n in frontier if age[n] > 50]

    for k in (1, 2, 3):
        for mode in MODES:
            fn = reach if mode in ("distinct", "count-distinct") else walk
            results[("networkx", (k, mode))] = timed(lambda s, k=k, fn=fn: len(fn(s, k)), starts)

    goals(db, succ, starts)

    # --- Kuzu: one thread (the goals), then its default thread count
    if kuzu_run is not None:
        for name, threads in (("kuzu-1t", 1), ("kuzu", None)):
            with multiprocessing.get_context("spawn").Pool(1) as pool:
                loads[name], kuzu_results = pool.apply(kuzu_peer, (kuzu_run, starts, threads))
            for q, r in kuzu_results.items():
                results[(name, q)] = r
    tmp.cleanup()

    # --- DuckDB: the same
    if duck_input is not None:
        for name, threads in (("duckdb-1t", 1), ("duckdb", None)):
            loads[name], duck_results = duckdb_peer(*duck_input, starts, threads)
            for q, r in duck_results.items():
                results[(name, q)] = r
        duck_input = None

    print("\nload times:")
    for peer, secs in loads.items():
        print(f"  {peer:9s} {secs:8.2f} s")
    peers = [p for p in ("tolvane", "networkx", "kuzu-1t", "duckdb-1t", "kuzu", "duckdb")
             if (p, (1, "keys")) in results]
    print("\nmedian per query (microseconds):")
    header = f"  {'query':22s}" + "".join(f"{p:>11s}" for p in peers)
    header += "".join(f"{'vs ' + p:>13s}" for p in peers if p != "tolvane")
    print(header)
    for k in (1, 2, 3):
        for mode in MODES:
            q = (k, mode)
            name = f"{k}-hop {mode}"
            line = f"  {name:22s}"
            for p in peers:
                line += f"{results[(p, q)][0] * 1e6:11.2f}"
            mine = results[("tolvane", q)][0]
            for p in peers:
                if p != "tolvane":
                    line += f"{results[(p, q)][0] / mine:12.1f}x"
            print(line)
            base = results[("tolvane", q)][1]
            for p in peers:
                if results[(p, q)][1] != base:
                    bad = sum(a != b for a, b in zip(base, results[(p, q)][1]))
                    print(f"  !!! RESULT COUNT MISMATCH: {name}: tolvane and {p} differ on "
                          f"{bad} of {len(base)} starts !!!")
    print("\n(ratios: the peer's median over tolvane's; above 1 means tolvane is faster;"
          " -1t: one thread, the goals' measure; without: the peer's default threads)")
    total = {q: sum(results[("tolvane", q)][1]) for q in [(k, "keys") for k in (1, 2, 3)]}
    print("destinations found over all starts:",
          ", ".join(f"{k}-hop {total[(k, 'keys')]}" for k in (1, 2, 3)))


if __name__ == "__main__":
    main()
