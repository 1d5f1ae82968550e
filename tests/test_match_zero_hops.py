"""Hops whose depth range starts at 0 (`*0..n`, `*0`): a walk of depth 0
ends the hop where it starts, binding the hop's destination to that node,
without an edge (the hop's edge variable is null there); the hop's label
and the conditions on its destination apply to that node as to any other.

A table of statements over one small graph (labels and conditions at depth
0, several hops, edge variables, counts, groups, DISTINCT, LIMIT, WITH
stages, the reverse anchor), then seeded random graphs against networkx:
the number of walks of a pattern from each start to each destination is an
entry of the product, hop by hop, of the sums of powers of the adjacency
matrices networkx gives (the identity for depth 0), masked by each hop's
label; counts, groups, DISTINCT, rows with their LIMIT prefixes and WITH
pipelines must all follow from those numbers."""
import json
import random
from collections import Counter

import networkx as nx
import numpy as np
import pytest

import tolvane
from query_rows import run, texts

USERS = {"u1": {"name": "Ada", "city": "Oslo"}, "u2": {"name": "Bob", "city": "Bergen"},
         "u3": {"name": "Cy", "city": "Oslo"}}
EDGES = [("users/u1", "users/u2", "knows", {"w": 1}), ("users/u2", "users/u3", "knows", {"w": 2}),
         ("users/u3", "docs/d1", "knows", None), ("users/u3", "users/u3", "likes", None)]


@pytest.fixture(scope="module", params=["payloads", "btree"])
def db(request):
    d = tolvane.DB()
    for k, v in USERS.items():
        d.put("users/" + k, json.dumps(dict({"_collection": "users"}, **v)))
    d.put("docs/d1", json.dumps({"_collection": "docs", "name": "Graphs"}))
    for f, t, ty, meta in EDGES:
        if meta is None:
            d.link(f, t, ty)
        else:
            d.link_meta(f, t, ty, json.dumps(meta))
    if request.param == "btree":
        d.execute("CREATE INDEX ON users USING btree (city)")
    yield d
    d.close()


def keys(*ks):
    return [{"k": k} for k in ks]


KNOWS01 = "FROM MATCH (a:users)-[:knows*0..1]->(b)"
U1 = "WHERE a._key = 'u1'"
R_U1 = ["users/u1", "users/u2"]

# (SQL, rows in order)
CASES = [
    # --- the start itself first, then as a range from 1
    (f"SELECT b._key AS k {KNOWS01} {U1}", keys("u1", "u2")),
    (f"SELECT b._key AS k FROM MATCH (a:users)-[:knows*0]->(b) {U1}", keys("u1")),
    (f"SELECT b._key AS k FROM MATCH (a:users)-[:knows*0..0]->(b) {U1}", keys("u1")),
    (f"SELECT b._key AS k FROM MATCH (a:users)-[:knows*0..3]->(b) {U1}",
     keys("u1", "u2", "u3", "d1")),
    # depth first over every start: each start where it stands, then one step
    (f"SELECT a._key AS a, b._key AS b {KNOWS01}",
     [{"a": "u1", "b": "u1"}, {"a": "u2", "b": "u2"}, {"a": "u3", "b": "u3"},
      {"a": "u1", "b": "u2"}, {"a": "u2", "b": "u3"}, {"a": "u3", "b": "d1"}]),
    (f"SELECT a._key AS a, b._key AS b {KNOWS01} LIMIT 2",
     [{"a": "u1", "b": "u1"}, {"a": "u2", "b": "u2"}]),
    ("SELECT b._key AS k FROM MATCH (a:users)<-[:knows*0..1]-(b) WHERE a._key = 'u2'",
     keys("u2", "u1")),
    # --- the hop's label and conditions on its destination hold at depth 0 too
    ("SELECT b._key AS k FROM MATCH (a:users)-[:knows*0..1]->(b:users) WHERE a._key = 'u3'",
     keys("u3")),
    ("SELECT b._key AS k FROM MATCH (a:users)-[:knows*0..1]->(b:docs) WHERE a._key = 'u3'",
     keys("d1")),
    ("SELECT b._key AS k FROM MATCH (a:users)-[:knows*0..0]->(b:docs) WHERE a._key = 'u3'", []),
    (f"SELECT b._key AS k FROM MATCH (a:users)-[:knows*0..2]->(b) {U1} AND b.city = 'Oslo'",
     keys("u1", "u3")),
    (f"SELECT b._key AS k FROM MATCH (a:users)-[:knows*0..2]->(b {{city: 'Oslo'}}) {U1}",
     keys("u1", "u3")),
    (f"SELECT b._key AS k FROM MATCH (a:users)-[:knows*0..2]->(b) {U1} AND b.city = 'Bergen'",
     keys("u2")),
    # --- edge variables: null where the hop walked no edge
    (f"SELECT b._key AS k, r AS r, r.w AS w FROM MATCH (a:users)-[r:knows*0..1]->(b) {U1}",
     [{"k": "u1", "r": None, "w": None},
      {"k": "u2", "r": {"_depth": 1, "_path_keys": R_U1, "w": 1}, "w": 1}]),
    (f"SELECT b._key AS k, r._depth AS d FROM MATCH (a:users)-[r:knows*0..2]->(b) {U1}",
     [{"k": "u1", "d": None}, {"k": "u2", "d": 1}, {"k": "u3", "d": 2}]),
    (f"SELECT b._key AS k FROM MATCH (a:users)-[r:knows*0..1]->(b) {U1} AND r.w = 1",
     keys("u2")),
    # a null edge variable has no members: != holds, as for a missing member
    (f"SELECT b._key AS k FROM MATCH (a:users)-[r:knows*0..1]->(b) {U1} AND r.w != 1",
     keys("u1")),
    # --- several hops, each from depth 0
    (f"SELECT b._key AS b, c._key AS c FROM MATCH (a:users)-[:knows*0..1]->(b)"
     f"-[:knows*0..1]->(c) {U1}",
     [{"b": "u1", "c": "u1"}, {"b": "u2", "c": "u2"}, {"b": "u1", "c": "u2"},
      {"b": "u2", "c": "u3"}]),
    (f"SELECT c._key AS k, r2._depth AS d, r2._path_keys AS p FROM MATCH "
     f"(a:users)-[:knows*0..1]->(b)-[r2:knows]->(c) {U1}",
     [{"k": "u2", "d": 1, "p": R_U1}, {"k": "u3", "d": 2, "p": R_U1 + ["users/u3"]}]),
    # --- counts, groups and DISTINCT count the walks of depth 0
    (f"SELECT COUNT(*) AS n {KNOWS01}", [{"n": 6}]),
    ("SELECT COUNT(*) AS n FROM MATCH (a:users)-[:knows*0..1]->(b:users)", [{"n": 5}]),
    ("SELECT COUNT(*) AS n FROM MATCH (a:users)-[*0..0]->(b)", [{"n": 3}]),
    ("SELECT COUNT(*) AS n, SUM(r.w) AS s FROM MATCH (a:users)-[r:knows*0..1]->(b)",
     [{"n": 6, "s": 3}]),
    (f"SELECT b.city AS c, COUNT(*) AS n {KNOWS01} GROUP BY b.city",
     [{"c": "Oslo", "n": 3}, {"c": "Bergen", "n": 2}, {"c": None, "n": 1}]),
    (f"SELECT a.city AS c, COUNT(*) AS n {KNOWS01} GROUP BY a.city",
     [{"c": "Oslo", "n": 4}, {"c": "Bergen", "n": 2}]),
    (f"SELECT DISTINCT b._key AS k {KNOWS01}", keys("u1", "u2", "u3", "d1")),
    (f"SELECT COUNT(DISTINCT b._key) AS d, COUNT(*) AS n {KNOWS01}", [{"d": 4, "n": 6}]),
    # --- the reverse anchor: a destination that is a start first
    ("SELECT a._key AS k FROM MATCH (a:users)-[:knows*0..1]->(b:users) WHERE b._key = 'u2'",
     keys("u2", "u1")),
    ("SELECT a._key AS k FROM MATCH (a:users)-[:knows*0..0]->(b:users) WHERE b._key = 'u2'",
     keys("u2")),
    # --- WITH stages
    ("SELECT x._key AS x, c._key AS c FROM MATCH (a:users)-[:knows]->(b) WITH b AS x "
     "MATCH (x)-[:knows*0..1]->(c)",
     [{"x": "u2", "c": "u2"}, {"x": "u2", "c": "u3"}, {"x": "u3", "c": "u3"},
      {"x": "u3", "c": "d1"}, {"x": "d1", "c": "d1"}]),
    # a stage's null edge variable under a condition, as in the first pattern
    ("SELECT c._key AS k FROM MATCH (a:users)-[:knows]->(b) WITH b AS x "
     "MATCH (x)-[e:knows*0..1]->(c) WHERE e.w != 2",
     keys("u2", "u3", "d1", "d1")),
    (f"SELECT c._key AS c, COUNT(*) AS n, SUM(k) AS s {KNOWS01} WITH b AS x, COUNT(*) AS k "
     "MATCH (x)-[:knows*0..1]->(c) GROUP BY c._key",
     [{"c": "u1", "n": 1, "s": 1}, {"c": "u2", "n": 2, "s": 3}, {"c": "u3", "n": 2, "s": 4},
      {"c": "d1", "n": 2, "s": 3}]),
]


@pytest.mark.parametrize("sql,want", CASES, ids=[c[0] for c in CASES])
def test_zero_depth_statements(db, sql, want):
    assert texts(run(db, sql)) == texts(want), sql


# ---------------------------------------------------------------------------
# Random graphs against networkx.

class Graph:
    """Nodes in c0 and c1 (and one in c2), each with w in 0..4; typed edges
    t0 and t1 with self-loops and parallel edges; the adjacency matrices
    networkx gives, by edge type and for any type."""

    def __init__(self, seed):
        rng = random.Random(seed)
        self.slugs, self.docs = [], {}
        for i in range(rng.randint(10, 15)):
            coll = "c2" if i == 0 else rng.choice(["c0", "c1"])
            slug = f"{coll}/n{i}"
            self.slugs.append(slug)
            self.docs[slug] = {"_collection": coll, "w": rng.randint(0, 4)}
        self.g = nx.MultiDiGraph()
        self.g.add_nodes_from(self.slugs)
        self.edges = []
        for _ in range(rng.randint(len(self.slugs), 2 * len(self.slugs))):
            f = rng.choice(self.slugs)
            t = f if rng.random() < 0.1 else rng.choice(self.slugs)
            ty = rng.choice(["t0", "t0", "t1"])
            for _ in range(2 if rng.random() < 0.15 else 1):
                self.edges.append((f, t, ty))
                self.g.add_edge(f, t, type=ty)
        self.adj = {None: nx.to_numpy_array(self.g, nodelist=self.slugs, weight=None,
                                            dtype=np.int64)}
        for ty in ("t0", "t1"):
            typed = nx.MultiDiGraph()
            typed.add_nodes_from(self.slugs)
            typed.add_edges_from((f, t) for f, t, d in self.g.edges(data=True)
                                 if d["type"] == ty)
            self.adj[ty] = nx.to_numpy_array(typed, nodelist=self.slugs, weight=None,
                                             dtype=np.int64)

    def load(self):
        d = tolvane.DB()
        for s in self.slugs:
            d.put(s, json.dumps(self.docs[s]))
        for f, t, ty in self.edges:
            d.link(f, t, ty)
        return d

    def mask(self, pred):
        return np.array([1 if pred(s) else 0 for s in self.slugs], dtype=np.int64)

    def label_mask(self, label):
        return self.mask(lambda s: label is None or self.docs[s]["_collection"] == label)

    def hop_matrix(self, h, keep=None):
        """Walks of one hop from node to node: the sum of the powers of its
        adjacency from lo to hi (the 0th the identity), kept where the
        hop's label, and `keep` when given, admit the end."""
        step = self.adj[h["type"]].T if h["back"] else self.adj[h["type"]]
        total = np.zeros_like(step)
        power = np.eye(len(self.slugs), dtype=np.int64)
        for depth in range(h["hi"] + 1):
            if depth >= h["lo"]:
                total += power
            power = power @ step
        ends = self.label_mask(h["label"])
        if keep is not None:
            ends = ends * keep
        return total * ends[None, :]

    def chain(self, hops, keeps=None):
        keeps = keeps or [None] * len(hops)
        m = np.eye(len(self.slugs), dtype=np.int64)
        for h, k in zip(hops, keeps):
            m = m @ self.hop_matrix(h, k)
        return m


RANGES = [(0, 0), (0, 1), (0, 1), (0, 2), (1, 1), (1, 2), (2, 2)]


def random_hops(rng, n):
    return [dict(zip(("lo", "hi"), rng.choice(RANGES)), type=rng.choice([None, "t0", "t1"]),
                 back=rng.random() < 0.3, label=rng.choice([None, None, "c0", "c1"]))
            for _ in range(n)]


def pattern(hops, names):
    out = ""
    for h, v in zip(hops, names):
        inner = (":" + h["type"] if h["type"] else "") + f"*{h['lo']}..{h['hi']}"
        dest = v + (":" + h["label"] if h["label"] else "")
        out += (f"<-[{inner}]-" if h["back"] else f"-[{inner}]->") + f"({dest})"
    return out


def nonzero(vec, slugs):
    return {s: int(n) for s, n in zip(slugs, vec) if n}


@pytest.mark.parametrize("seed", range(8))
def test_walk_counts_equal_networkx_matrix_powers(seed):
    g = Graph(seed)
    d = g.load()
    rng = random.Random(100 + seed)
    starts = g.mask(lambda s: g.docs[s]["_collection"] == "c0")
    seen = Counter()
    for _ in range(30):
        k = rng.randint(1, 3)
        hops = random_hops(rng, k)
        names = [f"b{i}" for i in range(k)]
        last = names[-1]
        # a condition on the last node now and then (the walks test it)
        keeps = [None] * k
        where = ""
        if rng.random() < 0.4:
            lo = rng.randint(1, 3)
            keeps[-1] = g.mask(lambda s: g.docs[s]["w"] >= lo)
            where = f" WHERE {last}.w >= {lo}"
        m = g.chain(hops, keeps)
        src = f"FROM MATCH (a:c0){pattern(hops, names)}{where}"
        per_start = m.sum(axis=1) * starts
        per_dest = starts @ m
        total = int(per_dest.sum())
        seen["walks"] += total > 0
        seen["zero"] += total > 0 and any(h["lo"] == 0 for h in hops)

        assert run(d, f"SELECT COUNT(*) AS n {src}") == [{"n": total}], src
        got = run(d, f"SELECT {last}._id AS k, COUNT(*) AS n {src} GROUP BY {last}._id")
        assert {r["k"]: r["n"] for r in got} == nonzero(per_dest, g.slugs), src
        got = run(d, f"SELECT a._id AS k, COUNT(*) AS n {src} GROUP BY a._id")
        assert {r["k"]: r["n"] for r in got} == nonzero(per_start, g.slugs), src
        got = run(d, f"SELECT COUNT(DISTINCT {last}._id) AS n {src}")
        assert got == [{"n": len(nonzero(per_dest, g.slugs))}], src
        got = run(d, f"SELECT DISTINCT {last}._id AS k {src}")
        assert sorted(r["k"] for r in got) == sorted(nonzero(per_dest, g.slugs)), src
        # every walk a row: (start, end) as often as the matrix says
        rows = run(d, f"SELECT a._id AS s, {last}._id AS t {src}")
        want = Counter({(s, t): int(m[i, j]) for i, s in enumerate(g.slugs)
                        for j, t in enumerate(g.slugs) if starts[i] and m[i, j]})
        assert Counter((r["s"], r["t"]) for r in rows) == want, src
        for cut in (0, 1, rng.randint(2, 9)):
            assert run(d, f"SELECT a._id AS s, {last}._id AS t {src} LIMIT {cut}") == rows[:cut]
    assert seen["zero"] >= 10, seen
    d.close()


@pytest.mark.parametrize("seed", range(8))
def test_with_pipelines_equal_networkx_matrix_powers(seed):
    # WITH b AS x, COUNT(*) AS k carries each node the first pattern reaches
    # with its walks; the stage walks from it. Per destination c: COUNT(*)
    # is the walks from the carried nodes, SUM(k) those walks weighted by
    # k. Without the aggregate, every row of the first pattern walks on.
    g = Graph(50 + seed)
    d = g.load()
    rng = random.Random(200 + seed)
    starts = g.mask(lambda s: g.docs[s]["_collection"] == "c1")
    seen = 0
    for _ in range(20):
        first, stage = random_hops(rng, 1), random_hops(rng, rng.randint(1, 2))
        stage_names = [f"c{i}" for i in range(len(stage))]
        last = stage_names[-1]
        carried = starts @ g.chain(first)  # k by node
        keeps = [None] * len(stage)
        where = ""
        if rng.random() < 0.5:
            keeps[-1] = g.mask(lambda s: g.docs[s]["w"] != 2)
            where = f" WHERE {last}.w != 2"
        m = g.chain(stage, keeps)
        head = f"FROM MATCH (a:c1){pattern(first, ['b'])}"
        tail = f"MATCH (x){pattern(stage, stage_names)}{where}"
        sql = (f"SELECT {last}._id AS t, COUNT(*) AS n, SUM(k) AS s {head} "
               f"WITH b AS x, COUNT(*) AS k {tail} GROUP BY {last}._id")
        n = (carried > 0).astype(np.int64) @ m
        s = carried @ m
        want = {t: (int(n[j]), int(s[j])) for j, t in enumerate(g.slugs) if n[j]}
        got = run(d, sql)
        assert {r["t"]: (r["n"], r["s"]) for r in got} == want, sql
        seen += bool(want) and any(h["lo"] == 0 for h in first + stage)
        rows = run(d, f"SELECT x._id AS x, {last}._id AS t {head} WITH b AS x {tail}")
        want = Counter({(x, t): int(carried[i] * m[i, j]) for i, x in enumerate(g.slugs)
                        for j, t in enumerate(g.slugs) if carried[i] * m[i, j]})
        assert Counter((r["x"], r["t"]) for r in rows) == want, sql
    assert seen >= 5
    d.close()


# Several FROM sources take the MATCH source's walks as the MATCH select
# gives them: the joined rows are the product of each source's rows, a depth
# of 0 included (its destination the start itself, its edge variable null).
@pytest.mark.parametrize("pattern, items, start_itself", [
    ("(a:users)-[:knows*0..1]->(b)", "b._key AS k", {"s": "u1", "k": "u1"}),
    ("(a:users)-[r:knows*0..2]->(b:users)", "b._key AS k, r.w AS w", {"s": "u2", "k": "u2", "w": None}),
    ("(a:users)-[:knows*0]->(b)", "b.name AS k", {"s": "u3", "k": "Cy"}),
    ("(a:users)-[:knows*0..1]->(b)-[:likes*0..1]->(c)", "c._key AS k", {"s": "u1", "k": "u1"}),
])
def test_several_sources_join_the_walks_of_depth_zero(db, pattern, items, start_itself):
    walks = run(db, f"SELECT a._key AS s, {items} FROM MATCH {pattern}")
    docs = run(db, "SELECT _key AS d FROM docs")
    joined = run(db, f"SELECT x._key AS d, a._key AS s, {items} FROM docs AS x, MATCH {pattern}")
    expected = [dict(w, d=d["d"]) for d in docs for w in walks]
    key = lambda r: json.dumps(r, sort_keys=True)
    assert sorted(map(key, joined)) == sorted(map(key, expected))
    assert dict(start_itself, d="d1") in joined
