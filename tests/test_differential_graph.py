"""Randomized differential trials of graph queries under writes: links
(parallel edges included), unlinks, edge DELETE statements, node removals
and rewrites, COMPACT and reopen, with MATCH walks of depth ranges (from 0
too) in both directions, their counts, DISTINCT ends, conditions and groups
on the destination's member, and shortest paths, each checked after the
writes against walks counted in Python and networkx's path lengths."""
import json
import os
import random
from collections import Counter

import networkx as nx
import pytest

from query_rows import opened
from match_oracle import cmp_apply
from value_oracle import MISSING

MEMBER_VALUES = [0, 1, 2, 3, 1.0, "1", None, True]


class Graph:
    """The database and what it should hold: node key -> collection and
    member v, and the multiset of edges (from, to, type)."""

    def __init__(self, db, rng):
        self.db, self.rng = db, rng
        self.nodes, self.v, self.edges = {}, {}, Counter()

    def slug(self, k):
        return f"{self.nodes[k]}/{k}"

    def put(self, k, coll):
        doc = {"_collection": coll}
        v = self.rng.choice(MEMBER_VALUES) if self.rng.random() < 0.9 else MISSING
        if v is not MISSING:
            doc["v"] = v
        self.db.put(f"{coll}/{k}", json.dumps(doc))
        self.nodes[k], self.v[k] = coll, v

    def remove(self, k):
        self.db.remove(self.slug(k))
        del self.nodes[k]
        for e in [e for e in self.edges if k in e[:2]]:
            del self.edges[e]


def write(g, directory, path):
    rng, db = g.rng, g.db
    r = rng.random()
    keys = list(g.nodes)
    if r < 0.4:
        a, b, t = rng.choice(keys), rng.choice(keys), rng.choice(["e", "f"])
        db.link(g.slug(a), g.slug(b), t)
        g.edges[(a, b, t)] += 1
    elif r < 0.55 and g.edges:
        a, b, t = rng.choice(sorted(g.edges))
        db.unlink(g.slug(a), g.slug(b), t)  # every parallel copy goes
        del g.edges[(a, b, t)]
    elif r < 0.62 and g.edges:
        a, b, t = rng.choice(sorted(g.edges))
        db.execute(f"DELETE ('{g.slug(a)}')-[:{t}]->('{g.slug(b)}')")
        del g.edges[(a, b, t)]
    elif r < 0.67 and len(keys) > 2:
        g.remove(rng.choice(keys))
    elif r < 0.77:
        k = f"n{rng.randrange(40)}"
        g.put(k, g.nodes.get(k) or rng.choice(["p", "q"]))  # a rewrite keeps its edges
    elif r < 0.8 and directory:
        db.execute("COMPACT")
    elif r < 0.83 and directory:
        db.close()
        g.db = opened(path)


def walks(g, start, etype, reverse, lo, hi, label):
    """Walks from start per end node, a walk passing nodes and edges again;
    from depth 0 the start itself ends one walk."""
    adj = {k: [] for k in g.nodes}
    for (a, b, t), m in g.edges.items():
        if etype is None or t == etype:
            adj[b if reverse else a] += [a if reverse else b] * m
    ends, frontier = Counter(), Counter({start: 1})
    if lo == 0 and (label is None or g.nodes[start] == label):
        ends[start] += 1
    for depth in range(1, hi + 1):
        nxt = Counter()
        for u, c in frontier.items():
            for w in adj[u]:
                nxt[w] += c
        frontier = nxt
        if depth >= lo:
            for w, c in frontier.items():
                if label is None or g.nodes[w] == label:
                    ends[w] += c
    return ends


def rows(db, q):
    return [json.loads(h.payload) for h in db.query(q)]


def check(g):
    rng, db = g.rng, g.db
    start, target = rng.choice(list(g.nodes)), rng.choice(list(g.nodes))
    etype, reverse = rng.choice(["e", "f", None]), rng.random() < 0.3
    lo = rng.choice([0, 1, 1, 2])
    hi = lo + rng.randrange(3)
    label = rng.choice(["p", "q", None])
    hop = f"[:{etype}*{lo}..{hi}]" if etype else f"[*{lo}..{hi}]"
    arrow = f"<-{hop}-" if reverse else f"-{hop}->"
    pattern = f"(a:{g.nodes[start]}){arrow}(b{':' + label if label else ''})"
    where = f" WHERE a._key = '{start}'"
    ends = walks(g, start, etype, reverse, lo, hi, label)

    q = f"SELECT b._key AS k FROM MATCH {pattern}{where}"
    assert Counter(r["k"] for r in rows(db, q)) == ends, q
    q = f"SELECT COUNT(*) AS n FROM MATCH {pattern}{where}"
    assert rows(db, q) == [{"n": sum(ends.values())}], q
    q = f"SELECT DISTINCT b._key AS k FROM MATCH {pattern}{where}"
    assert sorted(r["k"] for r in rows(db, q)) == sorted(ends), q

    value = rng.choice([1, 2, "1", True])
    q = f"SELECT b._key AS k FROM MATCH {pattern}{where} AND b.v = {json.dumps(value)}"
    want = Counter({k: c for k, c in ends.items()
                    if cmp_apply("=", MISSING if g.v[k] is MISSING else g.v[k], value)})
    assert Counter(r["k"] for r in rows(db, q)) == want, q

    q = f"SELECT b.v AS v, COUNT(*) AS n FROM MATCH {pattern}{where} GROUP BY b.v"
    groups = Counter()
    for k, c in ends.items():
        v = None if g.v[k] is MISSING else g.v[k]
        groups[json.dumps(int(v) if isinstance(v, float) and v.is_integer() else v)] += c
    assert {json.dumps(r.get("v")): r["n"] for r in rows(db, q)} == dict(groups), q

    plain = nx.DiGraph()
    plain.add_nodes_from(g.nodes)
    plain.add_edges_from((a, b) for a, b, t in g.edges if etype is None or t == etype)
    bracket = f"[p:{etype}*]" if etype else "[p*]"
    q = (f"SELECT p.length AS n FROM MATCH SHORTEST (a:{g.nodes[start]})-{bracket}->"
         f"(b:{g.nodes[target]}) WHERE a._key = '{start}' AND b._key = '{target}'")
    want = [{"n": nx.shortest_path_length(plain, start, target)}] if nx.has_path(plain, start, target) else []
    assert rows(db, q) == want, q


@pytest.mark.parametrize("seed,directory", [(3, False), (4, False), (5, True)])
def test_walks_counts_and_paths_follow_graph_writes(seed, directory, tmp_path):
    path = os.fspath(tmp_path / "db")
    rng = random.Random(seed)
    g = Graph(opened(path if directory else None), rng)
    for i in range(30):
        g.put(f"n{i}", rng.choice(["p", "q"]))
    for step in range(300):
        write(g, directory, path)
        if step % 3 == 0:
            check(g)
    assert g.db.edge_count() == sum(g.edges.values())
    assert g.db.node_count() == len(g.nodes)
    g.db.close()
