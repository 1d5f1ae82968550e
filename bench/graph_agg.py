"""Counting and grouped counting over graph paths: tolvane's SELECT ... FROM
MATCH against networkx (plain Python over its adjacency) and kuzu (when the
kuzu package is installed), every answer checked against ours. Run by hand,
never in CI.

The graph: 100,000 nodes in three collections (c0, c1, c2), each with a
`cat` field of 10 values and a numeric `x`, and 1,000,000 typed edges (t0,
t1) with a numeric weight `w`, fixed seed, each edge from a lower to a higher
node number, so that walks never repeat a node and walk and trail semantics
agree. Loading is not timed.

Queries:
  count1/2/3   COUNT(*) of the 1-, 2- and 3-hop walks from c0
  group1/2/3   COUNT(*) per destination cat over exactly 1, 2 and 3 hops from c0
  group-start  COUNT(*) per start cat of the 2-hop walks from c0
  group-tuple  COUNT(*) per (middle cat, end cat) of the 2-hop walks from c0
  cond1/cond2  COUNT(*) per destination cat over 1 and 2 hops from the c0
               nodes with x < 100 (a condition on the start)
  reach2/3     COUNT(DISTINCT) of the nodes 2 and 3 hops from c0
  stream       SUM, AVG and MAX of the weights of the t0 edges leaving c0
  with         a WITH pipeline: one hop from c0, WITH grouping by the node
               reached (k: its walks), a t0 hop from that carried node, then
               COUNT(*) and SUM(k) per end cat

Prints the best of REPEAT runs per query and system and the ratios to
tolvane's time.

Run: PYTHONPATH=build/<dir> python bench/graph_agg.py [--nodes N] [--edges M]
"""
import os
import sys

# bench/select.py shadows the standard module `select`: drop the script's own
# directory from the search path.
if sys.path and os.path.abspath(sys.path[0]) == os.path.dirname(os.path.abspath(__file__)):
    del sys.path[0]

import argparse  # noqa: E402
import csv  # noqa: E402
import json  # noqa: E402
import multiprocessing  # noqa: E402
import random  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402
from collections import Counter, defaultdict  # noqa: E402

SEED = 20261213
CATS = 10
COLLS = 3
REPEAT = 3


def make_graph(n_nodes, n_edges):
    rng = random.Random(SEED)
    nodes = [(rng.randrange(COLLS), rng.randrange(CATS), rng.randrange(1000))
             for _ in range(n_nodes)]
    edges = []
    while len(edges) < n_edges:
        u, v = rng.randrange(n_nodes), rng.randrange(n_nodes)
        if u == v:
            continue
        if u > v:
            u, v = v, u
        edges.append((u, v, rng.randrange(2), rng.randrange(1, 100) / 4))
    return nodes, edges


def best(f):
    out, t = None, float("inf")
    for _ in range(REPEAT):
        t0 = time.perf_counter()
        out = f()
        t = min(t, time.perf_counter() - t0)
    return out, t


# ---------------------------------------------------------------------------
# tolvane

TV_QUERIES = {
    "count1": "SELECT COUNT(*) AS n FROM MATCH (a:c0)-[]->(b)",
    "count2": "SELECT COUNT(*) AS n FROM MATCH (a:c0)-[]->(b)-[]->(c)",
    "count3": "SELECT COUNT(*) AS n FROM MATCH (a:c0)-[*3..3]->(b)",
    "group1": "SELECT b.cat AS cat, COUNT(*) AS n FROM MATCH (a:c0)-[]->(b) GROUP BY b.cat",
    "group2": "SELECT b.cat AS cat, COUNT(*) AS n FROM MATCH (a:c0)-[*2..2]->(b) GROUP BY b.cat",
    "group3": "SELECT b.cat AS cat, COUNT(*) AS n FROM MATCH (a:c0)-[*3..3]->(b) GROUP BY b.cat",
    "group-start": "SELECT a.cat AS cat, COUNT(*) AS n FROM MATCH (a:c0)-[]->(b)-[]->(c) "
                   "GROUP BY a.cat",
    "group-tuple": "SELECT b.cat AS m, c.cat AS cat, COUNT(*) AS n FROM MATCH "
                   "(a:c0)-[]->(b)-[]->(c) GROUP BY b.cat, c.cat",
    "cond1": "SELECT b.cat AS cat, COUNT(*) AS n FROM MATCH (a:c0)-[]->(b) WHERE a.x < 100 "
             "GROUP BY b.cat",
    "cond2": "SELECT c.cat AS cat, COUNT(*) AS n FROM MATCH (a:c0)-[]->(b)-[]->(c) "
             "WHERE a.x < 100 GROUP BY c.cat",
    "reach2": "SELECT COUNT(DISTINCT c._key) AS n FROM MATCH (a:c0)-[]->(b)-[]->(c)",
    "reach3": "SELECT COUNT(DISTINCT d._key) AS n FROM MATCH (a:c0)-[]->(b)-[]->(c)-[]->(d)",
    "stream": "SELECT SUM(r.w) AS s, AVG(r.w) AS a, MAX(r.w) AS m FROM MATCH (a:c0)-[r:t0]->(b)",
    "with": "SELECT c.cat AS cat, COUNT(*) AS n, SUM(k) AS s FROM MATCH (a:c0)-[]->(b) "
            "WITH b AS x, COUNT(*) AS k MATCH (x)-[:t0]->(c) GROUP BY c.cat",
}


def answer_of(name, rows):
    """A query's answer in one comparable form."""
    if name.startswith("count") or name.startswith("reach"):
        return rows[0]["n"]
    if name == "group-tuple":
        return {(r["m"], r["cat"]): r["n"] for r in rows}
    if name == "stream":
        r = rows[0]
        return (round(r["s"], 6), round(r["a"], 6), r["m"])
    if name == "with":
        return {r["cat"]: (r["n"], int(r["s"])) for r in rows}
    return {r["cat"]: r["n"] for r in rows}


def run_tolvane(nodes, edges):
    import tolvane

    db = tolvane.DB()
    t0 = time.perf_counter()
    for i, (coll, cat, x) in enumerate(nodes):
        db.put(f"c{coll}/{i}", f'{{"_collection":"c{coll}","cat":{cat},"x":{x}}}')
    slug = [f"c{coll}/{i}" for i, (coll, _, _) in enumerate(nodes)]
    for u, v, t, w in edges:
        db.link_meta(slug[u], slug[v], f"t{t}", f'{{"w":{w}}}')
    print(f"tolvane: loaded in {time.perf_counter() - t0:.1f} s")
    out = {}
    for name, sql in TV_QUERIES.items():
        try:
            rows, t = best(lambda: [json.loads(h.payload) for h in db.query(sql)])
        except OSError as e:  # a refused query is reported, not timed
            print(f"{name}: tolvane refuses: {e}")
            out[name] = (None, float("nan"))
            continue
        out[name] = (answer_of(name, rows), t)
    db.close()
    return out


# ---------------------------------------------------------------------------
# networkx: walk counts per node, level by level over the adjacency.

def run_networkx(nodes, edges):
    import networkx as nx

    g = nx.MultiDiGraph()
    g.add_nodes_from((i, {"coll": c, "cat": cat}) for i, (c, cat, _) in enumerate(nodes))
    g.add_edges_from((u, v, {"t": t, "w": w}) for u, v, t, w in edges)
    starts = [i for i, (c, _, _) in enumerate(nodes) if c == 0]
    cat = nx.get_node_attributes(g, "cat")
    adj = g.adj

    def step(counts):
        nxt = defaultdict(int)
        for n, c in counts.items():
            for m, keyed in adj[n].items():
                nxt[m] += c * len(keyed)
        return nxt

    def level(k, starts=starts):
        counts = {s: 1 for s in starts}
        for _ in range(k):
            counts = step(counts)
        return counts

    def per_cat(counts):
        out = Counter()
        for n, c in counts.items():
            out[cat[n]] += c
        return dict(out)

    few = [i for i in starts if nodes[i][2] < 100]

    def reach(k):
        frontier = set(starts)
        for _ in range(k):
            frontier = {m for n in frontier for m in adj[n]}
        return len(frontier)

    def group_start():
        out = Counter()
        for s in starts:
            out[cat[s]] += sum(step(step({s: 1})).values())
        return dict(out)

    def group_tuple():
        out = Counter()
        for s in starts:
            for b, keyed in adj[s].items():
                for c, keyed2 in adj[b].items():
                    out[(cat[b], cat[c])] += len(keyed) * len(keyed2)
        return dict(out)

    def stream():
        ws = [d["w"] for s in starts for _, _, d in g.out_edges(s, data=True) if d["t"] == 0]
        return (round(sum(ws), 6), round(sum(ws) / len(ws), 6), max(ws))

    def with_pipeline():
        out = defaultdict(lambda: [0, 0])
        for x, k in level(1).items():
            for c, keyed in adj[x].items():
                t0 = sum(1 for d in keyed.values() if d["t"] == 0)
                if t0:
                    o = out[cat[c]]
                    o[0] += t0
                    o[1] += t0 * k
        return {c: tuple(v) for c, v in out.items()}

    jobs = {
        "count1": lambda: sum(level(1).values()),
        "count2": lambda: sum(level(2).values()),
        "count3": lambda: sum(level(3).values()),
        "group1": lambda: per_cat(level(1)),
        "group2": lambda: per_cat(level(2)),
        "group3": lambda: per_cat(level(3)),
        "group-start": group_start,
        "group-tuple": group_tuple,
        "cond1": lambda: per_cat(level(1, few)),
        "cond2": lambda: per_cat(level(2, few)),
        "reach2": lambda: reach(2),
        "reach3": lambda: reach(3),
        "stream": stream,
        "with": with_pipeline,
    }
    return {name: best(f) for name, f in jobs.items()}


# ---------------------------------------------------------------------------
# kuzu

def run_kuzu(tmp, nodes, edges, threads=None):
    try:
        import kuzu
    except ImportError:
        return None
    os.makedirs(tmp, exist_ok=True)
    nodes_csv = os.path.join(tmp, "nodes.csv")
    edges_csv = os.path.join(tmp, "edges.csv")
    with open(nodes_csv, "w") as f:
        f.writelines(f"{i},{c},{cat},{x}\n" for i, (c, cat, x) in enumerate(nodes))
    with open(edges_csv, "w") as f:
        f.writelines(f"{u},{v},{t},{w}\n" for u, v, t, w in edges)
    db = kuzu.Database(os.path.join(tmp, "kuzu"))
    conn = kuzu.Connection(db, num_threads=threads or 0)
    conn.execute("CREATE NODE TABLE N(id INT64, coll INT64, cat INT64, x INT64, "
                 "PRIMARY KEY (id))")
    conn.execute("CREATE REL TABLE E(FROM N TO N, t INT64, w DOUBLE)")
    conn.execute(f"COPY N FROM '{nodes_csv}'")
    conn.execute(f"COPY E FROM '{edges_csv}'")
    queries = {
        "count1": "MATCH (a:N)-[:E]->(b:N) WHERE a.coll = 0 RETURN count(*)",
        "count2": "MATCH (a:N)-[:E]->(b:N)-[:E]->(c:N) WHERE a.coll = 0 RETURN count(*)",
        "count3": "MATCH (a:N)-[:E*3..3]->(b:N) WHERE a.coll = 0 RETURN count(*)",
        "group1": "MATCH (a:N)-[:E]->(b:N) WHERE a.coll = 0 RETURN b.cat, count(*)",
        "group2": "MATCH (a:N)-[:E*2..2]->(b:N) WHERE a.coll = 0 RETURN b.cat, count(*)",
        "group3": "MATCH (a:N)-[:E*3..3]->(b:N) WHERE a.coll = 0 RETURN b.cat, count(*)",
        "group-start": "MATCH (a:N)-[:E]->(b:N)-[:E]->(c:N) WHERE a.coll = 0 "
                       "RETURN a.cat, count(*)",
        "group-tuple": "MATCH (a:N)-[:E]->(b:N)-[:E]->(c:N) WHERE a.coll = 0 "
                       "RETURN b.cat, c.cat, count(*)",
        "cond1": "MATCH (a:N)-[:E]->(b:N) WHERE a.coll = 0 AND a.x < 100 RETURN b.cat, count(*)",
        "cond2": "MATCH (a:N)-[:E]->(b:N)-[:E]->(c:N) WHERE a.coll = 0 AND a.x < 100 "
                 "RETURN c.cat, count(*)",
        "reach2": "MATCH (a:N)-[:E]->(b:N)-[:E]->(c:N) WHERE a.coll = 0 "
                  "RETURN count(DISTINCT c.id)",
        "reach3": "MATCH (a:N)-[:E]->(b:N)-[:E]->(c:N)-[:E]->(d:N) WHERE a.coll = 0 "
                  "RETURN count(DISTINCT d.id)",
        "stream": "MATCH (a:N)-[r:E]->(b:N) WHERE a.coll = 0 AND r.t = 0 "
                  "RETURN sum(r.w), avg(r.w), max(r.w)",
        "with": "MATCH (a:N)-[:E]->(b:N) WHERE a.coll = 0 WITH b, count(*) AS k "
                "MATCH (b)-[r:E]->(c:N) WHERE r.t = 0 RETURN c.cat, count(*), sum(k)",
    }

    def fetch(q):
        res = conn.execute(q)
        rows = []
        while res.has_next():
            rows.append(res.get_next())
        return rows

    out = {}
    for name, q in queries.items():
        rows, t = best(lambda: fetch(q))
        out[name] = (shape_rows(name, rows), t)
    return out


# ---------------------------------------------------------------------------
# DuckDB: the same counts as joins over a node table and an edge table.

def duckdb_queries():
    def hops(k, cond="a.coll = 0"):
        sql = "FROM N a JOIN E e1 ON e1.src = a.id"
        for i in range(2, k + 1):
            sql += f" JOIN E e{i} ON e{i}.src = e{i - 1}.dst"
        return sql + f" WHERE {cond}"

    def end(k, name):
        return f"JOIN N {name} ON {name}.id = e{k}.dst"

    def grouped(k, var="b", cond="a.coll = 0"):
        base = hops(k, cond)
        head, where = base.split(" WHERE ")
        return f"SELECT {var}.cat, count(*) {head} {end(k, var)} WHERE {where} GROUP BY {var}.cat"

    two = hops(2)
    head2, where2 = two.split(" WHERE ")
    return {
        "count1": f"SELECT count(*) {hops(1)}",
        "count2": f"SELECT count(*) {hops(2)}",
        "count3": f"SELECT count(*) {hops(3)}",
        "group1": grouped(1),
        "group2": grouped(2),
        "group3": grouped(3),
        "group-start": f"SELECT a.cat, count(*) {two} GROUP BY a.cat",
        "group-tuple": f"SELECT b.cat, c.cat, count(*) {head2} JOIN N b ON b.id = e1.dst "
                       f"JOIN N c ON c.id = e2.dst WHERE {where2} GROUP BY b.cat, c.cat",
        "cond1": grouped(1, cond="a.coll = 0 AND a.x < 100"),
        "cond2": grouped(2, "c", cond="a.coll = 0 AND a.x < 100"),
        "reach2": f"SELECT count(DISTINCT e2.dst) {hops(2)}",
        "reach3": f"SELECT count(DISTINCT e3.dst) {hops(3)}",
        "stream": f"SELECT sum(e1.w), avg(e1.w), max(e1.w) {hops(1, 'a.coll = 0 AND e1.t = 0')}",
        "with": "WITH s AS (SELECT e1.dst AS x, count(*) AS k FROM N a JOIN E e1 ON e1.src = a.id "
                "WHERE a.coll = 0 GROUP BY e1.dst) SELECT c.cat, count(*), sum(s.k) FROM s "
                "JOIN E e2 ON e2.src = s.x AND e2.t = 0 JOIN N c ON c.id = e2.dst GROUP BY c.cat",
    }


def shape_rows(name, rows):
    if name.startswith("count") or name.startswith("reach"):
        return rows[0][0]
    if name == "group-tuple":
        return {(b, c): n for b, c, n in rows}
    if name == "stream":
        s, a, m = rows[0]
        return (round(s, 6), round(a, 6), m)
    if name == "with":
        return {c: (n, int(k)) for c, n, k in rows}
    return {k: n for k, n in rows}


def run_duckdb(nodes, edges, threads):
    """Every query at `threads` threads (None: DuckDB's default)."""
    try:
        import duckdb
    except ImportError:
        return None
    con = duckdb.connect()
    if threads:
        con.execute(f"SET threads = {threads}")
    con.execute("CREATE TABLE N(id BIGINT, coll BIGINT, cat BIGINT, x BIGINT)")
    con.execute("CREATE TABLE E(src BIGINT, dst BIGINT, t BIGINT, w DOUBLE)")
    con.executemany("INSERT INTO N VALUES (?, ?, ?, ?)",
                    [(i, c, cat, x) for i, (c, cat, x) in enumerate(nodes)])
    try:
        import pandas
        frame = pandas.DataFrame(edges, columns=["src", "dst", "t", "w"])  # noqa: F841
        con.execute("INSERT INTO E SELECT * FROM frame")
    except ImportError:
        # Without pandas the edges load from a CSV file.
        with tempfile.TemporaryDirectory(prefix="tolvane-graph-agg-duckdb-") as d:
            path = os.path.join(d, "edges.csv")
            with open(path, "w", newline="") as f:
                csv.writer(f).writerows(edges)
            con.execute("INSERT INTO E SELECT * FROM read_csv(?, header = false, columns = "
                        "{'src': 'BIGINT', 'dst': 'BIGINT', 't': 'BIGINT', 'w': 'DOUBLE'})",
                        [path])
    out = {}
    for name, q in duckdb_queries().items():
        rows, t = best(lambda: con.execute(q).fetchall())
        out[name] = (shape_rows(name, rows), t)
    con.close()
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--nodes", type=int, default=100_000)
    ap.add_argument("--edges", type=int, default=1_000_000)
    args = ap.parse_args()
    nodes, edges = make_graph(args.nodes, args.edges)
    print(f"graph: {len(nodes)} nodes, {len(edges)} edges")

    tv = run_tolvane(nodes, edges)
    nx_res = run_networkx(nodes, edges)
    # Kuzu in a child process of its own, once with one thread (the
    # goals) and once with its default thread count (for information).
    kz = kz_all = None
    with tempfile.TemporaryDirectory(prefix="graph_agg_") as tmp:
        with multiprocessing.get_context("spawn").Pool(1) as pool:
            kz = pool.apply(run_kuzu, (os.path.join(tmp, "one"), nodes, edges, 1))
        with multiprocessing.get_context("spawn").Pool(1) as pool:
            kz_all = pool.apply(run_kuzu, (os.path.join(tmp, "all"), nodes, edges, None))
    dk = run_duckdb(nodes, edges, 1)
    dk_all = run_duckdb(nodes, edges, None)

    wrong = 0
    for peer, res in (("networkx", nx_res), ("kuzu", kz), ("duckdb", dk)):
        if res is None:
            continue
        for name, (ans, _) in res.items():
            if tv[name][0] is not None and ans != tv[name][0]:
                wrong += 1
                print(f"{name}: {peer} answers {str(ans)[:120]}, tolvane {str(tv[name][0])[:120]}")

    peers = [("networkx", nx_res), ("kuzu-1t", kz), ("duckdb-1t", dk), ("kuzu", kz_all),
             ("duckdb", dk_all)]
    peers = [(p, r) for p, r in peers if r]
    head = f"{'query':<13}{'tolvane ms':>11}"
    for p, _ in peers:
        head += f"{p + ' ms':>14}{'ratio':>7}"
    print(head)
    for name, (ans, t) in tv.items():
        line = f"{name:<13}{t * 1e3:>11.1f}"
        for _, res in peers:
            pt = res[name][1]
            line += f"{pt * 1e3:>14.1f}{pt / t:>7.1f}"
        print(line)
    print("ratio: the peer's time over tolvane's (above 1: tolvane is faster); -1t: one thread "
          "(the goals), without: the peer's default thread count")
    if not kz:
        print("kuzu: not installed, skipped")
    if not dk:
        print("duckdb: not installed, skipped")
    if wrong:
        raise SystemExit(f"{wrong} answers differ from tolvane's")
    print("every answer agrees")


if __name__ == "__main__":
    main()
