"""Writes tests/cpp/data/bfs_graphs.json: a few seeded random directed graphs
with the shortest-path length of every ordered pair of their nodes, as
networkx computes it. bfs_path_test reads the file, so the C++ tests need no
networkx; run this by hand (with networkx installed) only to change the graphs.

Each graph:
  nodes  - slugs that get a document ("n0", "n1", ...)
  edges  - [from, to, type] in the order they are linked; endpoints may be
           ids without a document ("g0", ...), which paths pass through;
           self-loops and parallel edges (same or another type) included
  lengths - lengths[i][j]: the fewest edges from nodes[i] to nodes[j], null
           when no path joins them

Run: python tests/gen_bfs_fixture.py
"""
import json
import os
import random

import networkx as nx

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "cpp", "data", "bfs_graphs.json")
TYPES = ["knows", "likes", "owns"]


def random_graph(seed, n_nodes, n_ghosts, n_edges, n_sources, n_sinks):
    """Uniform random edges among nodes and ghosts; the first n_sources
    nodes get no incoming edge and the next n_sinks no outgoing one (so that
    some pairs are unreachable); then self-loops and parallel edges."""
    rng = random.Random(seed)
    nodes = [f"n{i}" for i in range(n_nodes)]
    ghosts = [f"g{i}" for i in range(n_ghosts)]
    everything = nodes + ghosts
    sources = set(nodes[:n_sources])
    sinks = set(nodes[n_sources:n_sources + n_sinks])
    edges = []
    while len(edges) < n_edges:
        a, b = rng.choice(everything), rng.choice(everything)
        if a in sinks or b in sources:
            continue
        edges.append([a, b, rng.choice(TYPES)])
    # Self-loops and parallel edges, spliced in at random places so that they
    # sometimes come before the edge they repeat.
    for _ in range(max(2, n_edges // 10)):
        a = rng.choice(everything)
        if a not in sinks and a not in sources:
            edges.insert(rng.randrange(len(edges) + 1), [a, a, rng.choice(TYPES)])
    for _ in range(max(2, n_edges // 8)):
        a, b, _t = rng.choice(edges)
        edges.insert(rng.randrange(len(edges) + 1), [a, b, rng.choice(TYPES)])
    g = nx.DiGraph()
    g.add_nodes_from(everything)
    g.add_edges_from((a, b) for a, b, _t in edges)
    lengths = dict(nx.all_pairs_shortest_path_length(g))
    table = [[lengths[s].get(t) for t in nodes] for s in nodes]
    return {"seed": seed, "nodes": nodes, "edges": edges, "lengths": table}


def main():
    graphs = [
        # Sparse: long paths, many unreachable pairs.
        random_graph(seed=11, n_nodes=30, n_ghosts=4, n_edges=40, n_sources=2, n_sinks=2),
        # Denser: short paths with many ties.
        random_graph(seed=12, n_nodes=30, n_ghosts=3, n_edges=120, n_sources=1, n_sinks=2),
        # Dense: almost every pair joined within two or three steps.
        random_graph(seed=13, n_nodes=24, n_ghosts=2, n_edges=200, n_sources=1, n_sinks=1),
        # Sparse with ghosts on many paths.
        random_graph(seed=14, n_nodes=36, n_ghosts=12, n_edges=70, n_sources=3, n_sinks=3),
    ]
    os.makedirs(os.path.dirname(OUT), exist_ok=True)
    with open(OUT, "w") as f:
        f.write("{\"graphs\": [\n")
        for i, g in enumerate(graphs):
            f.write(json.dumps(g, separators=(",", ":")))
            f.write(",\n" if i + 1 < len(graphs) else "\n")
        f.write("]}\n")
    for g in graphs:
        found = [x for row in g["lengths"] for x in row if x is not None]
        print(f"seed {g['seed']}: {len(g['nodes'])} nodes, {len(g['edges'])} edges, "
              f"{len(found)}/{len(g['nodes']) ** 2} pairs joined, longest {max(found)}")


if __name__ == "__main__":
    main()
