"""WITH pipelines and walk counts carried through a WITH stage, on graphs
that change between statements: nodes rewritten (a member changed, moved to
the other collection, the stored _key kept or dropped), removed with their
edges, edges linked (also to slugs that hold no node yet, which a later
`put` brings to life) and unlinked. After every batch of writes the
statements of test_match_with's random pipelines are answered against the
brute-force walk of the graph as it now is. Small graphs copy the adjacency
and the member columns again on almost every statement; a graph of 300
nodes takes a few writes at a time, which the walks read beside the copy
made earlier. Rows and groups are compared as multisets: the order of a
collection's members after a node moves between collections is not
modelled."""
import json
import random

import pytest

from query_rows import run, texts
import test_match_with as W

GHOSTS = [f"c{c}/g{i}" for c in (0, 1) for i in range(3)]


class Graph(W.Graph):
    """test_match_with's graph with writes: walks follow only edges whose
    both ends hold a node."""

    def __init__(self, seed, size=None):
        if size is None:
            super().__init__(seed)
            return
        rng = random.Random(seed)
        self.nodes = {}
        for i in range(size):
            coll = rng.choice(["c0", "c1"])
            p = {"_collection": coll}
            if rng.random() < 0.85:
                p["v"] = rng.choice([0, 1, 2, 3, 1.0, 2.0, None, "1"])
            self.nodes[f"{coll}/n{i}"] = (coll, p)
        slugs = list(self.nodes)
        self.edges = [(rng.choice(slugs), rng.choice(slugs), rng.choice(["t0", "t1"]),
                       {"x": rng.randint(0, 4)} if rng.random() < 0.5 else None)
                      for _ in range(2 * size)]
        self.index()

    def index(self):
        self.fwd = {s: [] for s in self.nodes}
        self.rev = {s: [] for s in self.nodes}
        for e in self.edges:
            if e[0] in self.nodes and e[1] in self.nodes:
                self.fwd[e[0]].append((e[1], e))
                self.rev[e[1]].append((e[0], e))

    def write(self, db, rng):
        slugs = list(self.nodes)
        k = rng.random()
        if k < 0.3 and slugs:
            s = rng.choice(slugs)
            coll = rng.choice(["c0", "c1"])
            p = {"_collection": coll}
            if rng.random() < 0.8:
                p["v"] = rng.choice([0, 1, 2, 3, 1.0, None, "1", [1]])
            old = self.nodes[s][1]
            if "_key" in old and rng.random() < 0.5:
                p["_key"] = old["_key"]
            self.nodes[s] = (coll, p)
            db.put(s, json.dumps(p))
        elif k < 0.45 and len(slugs) > 3:
            s = rng.choice(slugs)
            del self.nodes[s]
            self.edges = [e for e in self.edges if s not in (e[0], e[1])]
            db.remove(s)
        elif k < 0.7:
            f, t = rng.choice(slugs + GHOSTS), rng.choice(slugs + GHOSTS)
            e = (f, t, rng.choice(["t0", "t1"]),
                 {"x": rng.randint(0, 4)} if rng.random() < 0.5 else None)
            self.edges.append(e)
            if e[3] is None:
                db.link(f, t, e[2])
            else:
                db.link_meta(f, t, e[2], json.dumps(e[3]))
        elif k < 0.85 and self.edges:
            f, t, ty, _ = rng.choice(self.edges)
            self.edges = [e for e in self.edges if (e[0], e[1], e[2]) != (f, t, ty)]
            db.unlink(f, t, ty)
        else:
            s = rng.choice(GHOSTS)
            if s not in self.nodes:
                p = {"_collection": s.split("/")[0], "v": rng.randint(0, 3)}
                self.nodes[s] = (p["_collection"], p)
                db.put(s, json.dumps(p))
        self.index()


def carried_counts(rng):
    """A WITH b AS x, COUNT(*) AS k statement and what its oracle needs."""
    label = rng.choice(["c0", "c1"])
    first = {"type": rng.choice([None, "t0"]), "back": False,
             "label": rng.choice([None, None, "c1"]), "min": 1, "max": 1}
    hop = {"type": rng.choice([None, "t0", "t1"]), "back": rng.random() < 0.35,
           "label": rng.choice([None, None, "c0", "c1"]), "min": 1, "max": 1}
    if rng.random() < 0.3:
        hop["min"], hop["max"] = rng.choice([(1, 2), (2, 2)])
    ty = ":" + first["type"] if first["type"] else ""
    dest = "b" + (":" + first["label"] if first["label"] else "")
    sql = (f"SELECT c.v, COUNT(*) AS n, SUM(k) AS s, MIN(k) AS lo, MAX(k) AS hi "
           f"FROM MATCH (a:{label})-[{ty}]->({dest}) WITH b AS x, COUNT(*) AS k "
           f"MATCH (x){W.hop_text(hop, None)} GROUP BY c.v")
    return sql, (label, first, hop)


@pytest.mark.parametrize("seed,size,writes", [
    (1, None, [1, 2, 3]), (2, None, [0, 1, 4]), (3, None, [1, 2]), (4, None, [0, 3]),
    (5, 300, [0, 1, 2, 5]), (6, 300, [1, 3, 12]),
])
def test_with_stages_follow_writes(seed, size, writes):
    g = Graph(seed, size)
    db = g.load()
    rng = random.Random(9000 + seed)
    seen = 0
    for _ in range(40):
        for _ in range(rng.choice(writes)):
            g.write(db, rng)
        if rng.random() < 0.5:
            p = W.pipeline(rng)
            sql, want = W.pipeline_sql(*p), W.pipeline_oracle(g, *p)
        else:
            sql, args = carried_counts(rng)
            want = W.carried_counts_oracle(g, *args)
        got = run(db, sql)
        assert sorted(texts(got)) == sorted(texts(want)), sql
        seen += bool(want) and want != [W.aggregate_row([])]
    db.close()
    assert seen >= 3
