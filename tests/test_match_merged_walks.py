"""SELECT DISTINCT and the aggregates that ignore repeated values (COUNT
DISTINCT, MIN, MAX) over MATCH patterns, against the brute-force oracle.

These statements let the walks keep one walk per node at the hops before the
first variable they read; the answers (rows and their order) must be those
of every path. The graphs have self-loops, parallel edges, cycles and an edge
to a node that does not exist, and are checked again after nodes were
removed and put back, the loose end put, edges unlinked and linked, then
after reopening and after COMPACT.

The counting statements (COUNT(*), counts grouped by a node's field, with
and without a condition on the start) and the shortest paths read the same
adjacency: they are checked over the same changes, against the oracle and a
breadth-first search in Python over the edges in the order they were linked.
"""
import json
import random
from collections import deque

import pytest

import tolvane
from match_oracle import Hop, Stmt, oracle, random_graph
from query_rows import first_of_each, run, texts

FIELDS = ("_id", "w", "g")  # members whose values never mix 1 and 1.0


def random_hop(rng, i):
    """Hop i of a random pattern: single-step, from depth 0 to 0 or 1, or a
    range to 2 or 3 (from 0, 1 or 2)."""
    r = rng.random()
    lo, hi = ((1, 1) if r < 0.5 else (0, rng.randint(0, 1)) if r < 0.6
              else (rng.randint(0, 2), rng.randint(2, 3)))
    return Hop(f"b{i}", type=rng.choice([None, "t0", "t1"]), lo=lo, hi=hi,
               back=rng.random() < 0.3, label=rng.choice([None, None, "c0", "c1"]))


def random_stmt(rng):
    """A statement whose rows are kept distinct or folded by aggregates
    that ignore repeats: (Stmt, distinct)."""
    hops = [random_hop(rng, i) for i in range(rng.randint(1, 3))]
    start = ("a", rng.choice(["c0", "c1"]))
    names = ["a"] + [h.var for h in hops]
    # mostly the last variable, so that every hop merges; sometimes an
    # earlier one, or the start, which limits or stops the merging
    read = [names[-1]] if rng.random() < 0.6 else rng.sample(names, rng.randint(1, 2))
    where = []
    for _ in range(rng.randint(0, 2)):
        op = rng.choice(["=", "!=", "<", ">="])
        where.append((rng.choice(names), "w", op, rng.randint(0, 4)))
    if rng.random() < 0.5:
        items = [("field", f"{v}.{rng.choice(FIELDS)}", None) for v in read]
        items = list(dict.fromkeys(items))
        return Stmt(start, hops, items, where=where), True
    last = read[-1]
    items = [("distinct", f"{last}._id", "n"), ("min", f"{last}.w", "lo"),
             ("max", f"{last}.w", "hi")]
    items = rng.sample(items, rng.randint(1, 3))
    group_by = None
    if rng.random() < 0.5:
        group_by = [f"{rng.choice(read)}.g"]
        items = [("field", group_by[0], None)] + items
    return Stmt(start, hops, items, where=where, group_by=group_by), False


def distinct_sql(st):
    return "SELECT DISTINCT " + st.sql()[len("SELECT "):]


def unmerged(db, st, distinct):
    """The rows of the same statement as every path gives them: without
    DISTINCT, first rows of each kept; with a COUNT(*) item (which no merged
    walk could answer), dropped afterwards."""
    if distinct:
        return first_of_each(run(db, st.sql()))
    rows = run(db, st.sql().replace(" FROM MATCH ", ", COUNT(*) AS paths FROM MATCH ", 1))
    for r in rows:
        del r["paths"]
    return rows


def check(db, g, rng, ordered=True, n=25):
    """Random statements against the oracle (in its order when `ordered`:
    members walked in the order they were put), and in order against the
    rows every path gives."""
    for _ in range(n):
        st, distinct = random_stmt(rng)
        want, _ = oracle(g, st)
        sql = distinct_sql(st) if distinct else st.sql()
        if distinct:
            want = first_of_each(want)
        got = run(db, sql)
        if ordered:
            assert texts(got) == texts(want), sql
        else:
            assert sorted(texts(got)) == sorted(texts(want)), sql
        assert texts(got) == texts(unmerged(db, st, distinct)), sql
        if distinct:
            k = rng.randint(0, 4)
            assert texts(run(db, f"{sql} LIMIT {k}")) == texts(got[:k]), sql


def mutate(g, db, rng):
    """Removes some nodes (their edges go with them), puts some of them back
    in another collection, puts the loose end, unlinks some edge pairs and
    links new edges; g follows."""
    slugs = list(g.nodes)
    gone = rng.sample(slugs[2:], max(1, len(slugs) // 5))
    for s in gone:
        db.remove(s)
        del g.nodes[s]
        g.edges = [e for e in g.edges if s not in (e[0], e[1])]
    for s in gone[: len(gone) // 2]:
        doc = {"_collection": rng.choice(["c0", "c1"]), "w": rng.randint(0, 4), "g": "r"}
        db.put(s, json.dumps(doc))
        g.put(s, doc)
    g.put("c0/ghost", {"_collection": "c0", "w": 2, "g": "p"})
    db.put("c0/ghost", json.dumps(g.nodes["c0/ghost"]))
    for f, t, ty, _ in rng.sample(g.edges, min(4, len(g.edges))):
        db.unlink(f, t, ty)
        g.edges = [e for e in g.edges if (e[0], e[1], e[2]) != (f, t, ty)]
    live = list(g.nodes)
    for _ in range(len(live)):
        f, t = rng.choice(live), rng.choice(live)
        ty = rng.choice(["t0", "t1"])
        db.link(f, t, ty)
        g.link(f, t, ty)
    g.finish()


@pytest.mark.parametrize("seed", range(8))
def test_merged_walks_match_every_path(seed, tmp_path):
    g = random_graph(500 + seed, n=(14, 26))
    db = g.load(tolvane.DB(str(tmp_path)))
    rng = random.Random(900 + seed)
    check(db, g, rng)
    mutate(g, db, rng)
    check(db, g, rng)
    # Reopened and compacted, collection members come back in an order of
    # their own: the oracle's order is not theirs.
    db.close()
    db = tolvane.DB(str(tmp_path))
    check(db, g, rng, ordered=False)
    mutate(g, db, rng)
    db.compact()
    check(db, g, rng, ordered=False)
    db.close()
    db = tolvane.DB(str(tmp_path))
    check(db, g, rng, ordered=False)
    db.close()


def random_count_stmt(rng):
    """A COUNT(*) statement, grouped or not, with conditions on the start,
    on the last node, or none."""
    hops = [random_hop(rng, i) for i in range(rng.randint(1, 3))]
    names = ["a"] + [h.var for h in hops]
    where = []
    for _ in range(rng.randint(0, 2)):
        var = rng.choice(["a", "a", names[-1]])
        where.append((var, "w", rng.choice(["=", "!=", "<", ">="]), rng.randint(0, 4)))
    items = [("count", "*", "n")]
    group_by = None
    if rng.random() < 0.6:
        group_by = [f"{rng.choice(names)}.g"]
        items = [("field", group_by[0], None)] + items
    return Stmt(("a", rng.choice(["c0", "c1"])), hops, items, where=where, group_by=group_by)


def store_order_bfs(g, s, t):
    """The nodes of the path a breadth-first search in store order finds
    first (None: unreachable)."""
    parent = {s: None}
    queue = deque([s])
    while queue:
        u = queue.popleft()
        if u == t:
            break
        for to, _e in g.fwd.get(u, []):
            if to not in parent:
                parent[to] = u
                queue.append(to)
    if t not in parent:
        return None
    path = [t]
    while parent[path[-1]] is not None:
        path.append(parent[path[-1]])
    return path[::-1]


def check_counts_and_paths(db, g, rng, ordered=True, n=25):
    for _ in range(n):
        st = random_count_stmt(rng)
        want, _ = oracle(g, st)
        got = run(db, st.sql())
        if ordered:
            assert texts(got) == texts(want), st.sql()
        else:
            assert sorted(texts(got)) == sorted(texts(want)), st.sql()
    slugs = list(g.nodes)
    for _ in range(n):
        s, t = rng.choice(slugs), rng.choice(slugs)
        # a node put back may sit in another collection than its slug names
        ls, lt = g.nodes[s].get("_collection"), g.nodes[t].get("_collection")
        if ls is None or lt is None:
            continue
        ks, kt = s.split("/", 1)[1], t.split("/", 1)[1]
        rows = run(db, f"SELECT p.nodes AS ns FROM MATCH SHORTEST (a:{ls})-[p*]->(b:{lt}) "
                       f"WHERE a._key = '{ks}' AND b._key = '{kt}'")
        want = store_order_bfs(g, s, t)
        assert [r["ns"] for r in rows] == ([] if want is None else [want]), (s, t)


@pytest.mark.parametrize("seed", range(6))
def test_counts_and_shortest_paths_after_changes(seed, tmp_path):
    g = random_graph(700 + seed, n=(14, 26))
    db = g.load(tolvane.DB(str(tmp_path)))
    rng = random.Random(1700 + seed)
    check_counts_and_paths(db, g, rng)
    mutate(g, db, rng)
    check_counts_and_paths(db, g, rng)
    mutate(g, db, rng)
    check_counts_and_paths(db, g, rng)
    db.close()
    db = tolvane.DB(str(tmp_path))
    check_counts_and_paths(db, g, rng, ordered=False)
    mutate(g, db, rng)
    db.compact()
    check_counts_and_paths(db, g, rng, ordered=False)
    db.close()
