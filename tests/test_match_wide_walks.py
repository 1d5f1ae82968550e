"""Multi-hop MATCH walks over nodes of many edges, against the brute-force
oracle: rows and their order, LIMIT prefixes, DISTINCT, and the same
statements asked again between larger and smaller ones.

The walks gather a hop's edges a few walks at a time and write the rows of
plain members a row at a time while reading the columns of later rows: a
graph whose hubs have far more edges than a batch holds, beside nodes with
none or a few, puts walks and rows on both sides of every such boundary.
"""
import random

import pytest

import tolvane
from match_oracle import Graph, Hop, Stmt, oracle
from query_rows import first_of_each, run, texts


def wide_graph(seed):
    """Nodes in c0 and c1 (w: 0..4 or missing), a few hubs with 50 to 130
    edges, the rest with 0 to 4; typed edges t0/t1, self-loops and parallel
    edges among them, one edge to a node that does not exist."""
    rng = random.Random(seed)
    g = Graph()
    n = 160
    for i in range(n):
        doc = {"_collection": "c0" if rng.random() < 0.6 else "c1"}
        if rng.random() < 0.85:
            doc["w"] = rng.randint(0, 4)
        g.put(f"{doc['_collection']}/n{i}", doc)
    slugs = list(g.nodes)
    hubs = set(rng.sample(range(n), 6)) | {3}
    for i, s in enumerate(slugs):
        degree = rng.randint(50, 130) if i in hubs else rng.randint(0, 4)
        for _ in range(degree):
            t = s if rng.random() < 0.02 else rng.choice(slugs)
            for _ in range(2 if rng.random() < 0.05 else 1):
                g.link(s, t, rng.choice(["t0", "t0", "t1"]))
    g.link(slugs[3], "c0/ghost", "t0")
    return g.finish(), slugs


def statements(rng, slugs):
    """Patterns of two and three hops, each single-step or (now and then)
    from depth 0 to 1: from every member of a collection or from one hub by
    its key, typed or not, labelled or not, backward now and then, with a
    condition on the last node or none, returning the key of the last node,
    or of the last and a middle one."""
    out = []
    for _ in range(14):
        k = rng.choice([2, 3])
        hops = [Hop(f"b{i}", type=rng.choice([None, "t0", "t1"]), back=rng.random() < 0.2,
                    label=rng.choice([None, None, "c0", "c1"]), lo=rng.choice([1, 1, 1, 0]))
                for i in range(k)]
        where = []
        if rng.random() < 0.5:
            where.append(("a", "_key", "=", slugs[3].split("/", 1)[1]))
        if rng.random() < 0.7:
            where.append((hops[-1].var, "w", rng.choice([">=", "<", "!="]), rng.randint(0, 4)))
        items = [("field", f"{hops[-1].var}._key", None)]
        if rng.random() < 0.4:
            items.append(("field", f"{hops[0].var}._key", "mid"))
        out.append(Stmt(("a", rng.choice(["c0", "c1"])), hops, items, where=where))
    return out


@pytest.mark.parametrize("seed", range(3))
def test_wide_walks_match_brute_force(seed):
    g, slugs = wide_graph(seed)
    db = g.load(tolvane.DB())
    rng = random.Random(500 + seed)
    stmts = statements(rng, slugs)
    wanted = []
    for st in stmts:
        want, ordered = oracle(g, st)
        assert ordered
        sql = st.sql()
        got = run(db, sql)
        assert texts(got) == texts(want), sql
        # The rows straddle the batch and read-ahead boundaries: every cut
        # near one is a prefix of the same order.
        for cut in {0, 1, 7, 8, 9, 47, 48, 49, 97, max(len(want) - 1, 0), len(want)}:
            assert run(db, f"{sql} LIMIT {cut}") == want[:cut], (sql, cut)
        distinct = "SELECT DISTINCT " + sql[len("SELECT "):]
        assert texts(run(db, distinct)) == texts(first_of_each(want)), distinct
        wanted.append((sql, want))
    # Asked again in another order, large answers between small ones: each
    # answer is the same.
    rng.shuffle(wanted)
    for sql, want in wanted:
        assert texts(run(db, sql)) == texts(want), sql
    assert sum(len(w) for _, w in wanted) > 2000  # the walks did reach the hubs
    db.close()
