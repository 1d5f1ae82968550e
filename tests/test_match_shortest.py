"""SELECT ... FROM MATCH SHORTEST through DB.query: seeded random graphs
(cycles, self-loops, parallel edges of several types, typed edge attributes,
two collections) against networkx's path lengths and a breadth-first search
over the store's edge order, also with an edge type, a depth bound and
ALL/NONE predicates (networkx on the graph filtered alike); path predicates
against a Python evaluation; a table of small cases; the missing-endpoint
messages on standard error; ORDER BY and LIMIT."""
import json
import random
from collections import deque

import networkx as nx
import pytest

import tolvane
from match_oracle import random_nodes
from query_rows import run

TYPES = ["t0", "t1", "t2"]


def bfs_path(adj, start, end, ok=lambda slug: True, edge_type=None, max_len=None):
    """The path a breadth-first search finds first: nodes taken in queue
    order, each node's edges in the order they were added, a node kept at its
    first arrival. adj: slug -> [(to, type, meta)]. The search enters only
    nodes for which ok holds (the endpoints included), follows only edges of
    edge_type when given, and gives up past max_len edges. None when
    unreachable."""
    if not ok(start) or not ok(end):
        return None
    if start == end:
        return [start], []
    parent = {start: None}
    depth = {start: 0}
    queue = deque([start])
    while queue:
        u = queue.popleft()
        if max_len is not None and depth[u] >= max_len:
            continue
        for to, ty, meta in adj.get(u, []):
            if to in parent or (edge_type is not None and ty != edge_type) or not ok(to):
                continue
            depth[to] = depth[u] + 1
            parent[to] = (u, ty, meta)
            if to == end:
                nodes, edges = [to], []
                while parent[nodes[-1]] is not None:
                    frm, t, m = parent[nodes[-1]]
                    edge = {"from": frm, "to": nodes[-1], "type": t}
                    if m is not None:
                        edge["attrs"] = m
                    edges.append(edge)
                    nodes.append(frm)
                return nodes[::-1], edges[::-1]
            queue.append(to)
    return None


def random_graph(seed, n=12, m=26):
    """Nodes g/n<i> (most) and h/n<i> in two collections, with a field v that
    is a number, a text, null or missing; edges with self-loops and parallel
    edges, some with metadata holding integers, floats, booleans and texts."""
    rng = random.Random(seed)
    nodes = random_nodes(rng, n, 0.25, [0, 1, 2, 2.0, 3.5])
    slugs = list(nodes)
    edges = []
    for _ in range(m):
        u = rng.choice(slugs)
        v = u if rng.random() < 0.08 else rng.choice(slugs)
        meta = None
        if rng.random() < 0.5:
            meta = {"w": rng.choice([1, 2, 2.5, -3]), "s": rng.choice(["x", "y"])}
            if rng.random() < 0.3:
                meta["ok"] = rng.random() < 0.5
        edges.append((u, v, rng.choice(TYPES), meta))
        if rng.random() < 0.1:  # a parallel edge of another type
            edges.append((u, v, rng.choice(TYPES), None))
    return nodes, edges


def load(nodes, edges):
    db = tolvane.DB()
    for slug, doc in nodes.items():
        db.put(slug, json.dumps(doc))
    # The stored documents carry the members the store adds.
    for slug in nodes:
        nodes[slug] = json.loads(db.get(slug))
    adj = {}
    for u, v, ty, meta in edges:
        if meta is None:
            db.link(u, v, ty)
        else:
            db.link_meta(u, v, ty, json.dumps(meta))
        adj.setdefault(u, []).append((v, ty, meta))
    return db, adj


def split(slug):
    return slug.split("/", 1)


def shortest_sql(items, s, t, extra=""):
    (ls, ks), (lt, kt) = split(s), split(t)
    return (f"SELECT {items} FROM MATCH SHORTEST (a:{ls})-[p*]->(b:{lt}) "
            f"WHERE a._key = '{ks}' AND b._key = '{kt}'{extra}")


@pytest.mark.parametrize("seed", range(6))
def test_random_graphs_against_networkx_and_store_order_bfs(seed):
    nodes, edges = random_graph(seed)
    db, adj = load(nodes, edges)
    g = nx.MultiDiGraph()
    g.add_nodes_from(nodes)
    g.add_edges_from((u, v) for u, v, _t, _m in edges)
    edge_set = {(u, v, t) for u, v, t, _m in edges}
    found = 0
    for s in nodes:
        for t in nodes:
            rows = run(db, shortest_sql("a, b, p, p.length AS n", s, t))
            # The path alone is written straight from the path found: the
            # very text that the row of several items gives it.
            alone = [h.payload for h in db.query(shortest_sql("p", s, t))]
            if not nx.has_path(g, s, t):
                assert rows == [] and alone == [], (s, t)
                continue
            mixed = db.query(shortest_sql("p, p.length AS n", s, t))[0].payload
            assert alone == ['{"p":' + mixed[mixed.index(',"p":') + 5:]], (s, t)
            found += 1
            assert len(rows) == 1, (s, t)
            row = rows[0]
            path = row["p"]
            assert set(row) == {"a", "b", "p", "n"}
            assert set(path) == {"nodes", "edges", "length", "_path_keys"}
            assert path["length"] == row["n"] == nx.shortest_path_length(g, s, t)
            # A valid path: it starts and ends right, and each step is a
            # stored edge joining consecutive nodes.
            assert path["nodes"][0] == s and path["nodes"][-1] == t
            assert path["_path_keys"] == path["nodes"]
            assert len(path["edges"]) == path["length"] == len(path["nodes"]) - 1
            for i, e in enumerate(path["edges"]):
                assert (e["from"], e["to"]) == (path["nodes"][i], path["nodes"][i + 1])
                assert (e["from"], e["to"], e["type"]) in edge_set
            # The very path (and edge attributes, integers staying integers)
            # that the store-order search finds.
            want_nodes, want_edges = bfs_path(adj, s, t)
            assert path["nodes"] == want_nodes
            assert json.dumps(path["edges"], sort_keys=True) == \
                json.dumps(want_edges, sort_keys=True)
            assert row["a"] == nodes[s] and row["b"] == nodes[t]
    assert found > len(nodes)  # the seeds reach beyond the trivial pairs
    db.close()


def node_test(doc, op, value, field="v"):
    """The per-node test of a path predicate: a missing member is null; = and
    != compare numbers by value and other kinds by kind and value; the range
    operators hold for two numbers or two texts only."""
    x = doc.get(field)
    num = lambda y: isinstance(y, (int, float)) and not isinstance(y, bool)  # noqa: E731
    if op in ("=", "!="):
        same = (x is None and value is None) or (num(x) and num(value) and x == value) or \
            (isinstance(x, str) and isinstance(value, str) and x == value)
        return same if op == "=" else not same
    if not ((num(x) and num(value)) or (isinstance(x, str) and isinstance(value, str))):
        return False
    return {"<": x < value, ">": x > value, "<=": x <= value, ">=": x >= value}[op]


QUANT = {
    "ANY": lambda bs: any(bs),
    "ALL": lambda bs: bool(bs) and all(bs),
    "NONE": lambda bs: not any(bs),
    "SINGLE": lambda bs: sum(bs) == 1,
}
TESTS = [("=", 2), ("!=", 2), (">", 1), ("<=", 2), ("=", "a"), (">", "a"), ("=", None),
         ("!=", None)]


def lit(v):
    if v is None:
        return "NULL"
    return f"'{v}'" if isinstance(v, str) else json.dumps(v)


@pytest.mark.parametrize("seed", range(3))
def test_path_predicates_against_python(seed):
    """ALL and NONE choose the path: the shortest one over the nodes that
    pass ALL's test and fail NONE's. ANY and SINGLE test the one shortest
    path found."""
    nodes, edges = random_graph(100 + seed, n=10, m=24)
    db, adj = load(nodes, edges)
    rng = random.Random(seed)
    pairs = [(s, t) for s in nodes for t in nodes]
    checked = {q: 0 for q in QUANT}
    for s, t in rng.sample(pairs, 40):
        found = bfs_path(adj, s, t)
        for q, pred in QUANT.items():
            for op, value in TESTS:
                sql = shortest_sql("p.nodes AS ns", s, t,
                                   f" AND {q}(x IN NODES(p) WHERE x.v {op} {lit(value)})")
                rows = run(db, sql)
                if q in ("ALL", "NONE"):
                    want = bfs_path(adj, s, t, ok=lambda k: node_test(nodes[k], op, value)
                                    == (q == "ALL"))
                    assert rows == ([{"ns": want[0]}] if want else []), sql
                    checked[q] += want is not None
                    continue
                if found is None:
                    assert rows == []
                    continue
                holds = pred([node_test(nodes[k], op, value) for k in found[0]])
                assert rows == ([{"ns": found[0]}] if holds else []), (sql, found[0])
                checked[q] += holds
    assert min(checked.values()) > 0, checked
    db.close()


CONSTRAINTS = [
    # (bracket after p, WHERE tail, node test on a document, edge type, max length)
    ("*", " AND ALL(x IN NODES(p) WHERE x.i >= 3)",
     lambda d: node_test(d, ">=", 3, "i"), None, None),
    ("*", " AND NONE(x IN NODES(p) WHERE x.v = 'a')",
     lambda d: not node_test(d, "=", "a"), None, None),
    (":t0", "", None, "t0", None),
    (":t1*", " AND NONE(x IN NODES(p) WHERE x.v = NULL)",
     lambda d: not node_test(d, "=", None), "t1", None),
    ("*1..2", "", None, None, 2),
    (":t2*0..3", " AND ALL(x IN NODES(p) WHERE x.i != 5) AND NONE(x IN NODES(p) WHERE x.v = 2)",
     lambda d: node_test(d, "!=", 5, "i") and not node_test(d, "=", 2), "t2", 3),
]


@pytest.mark.parametrize("seed", range(4))
@pytest.mark.parametrize("bracket,tail,test,edge_type,max_len", CONSTRAINTS,
                         ids=[c[0] + c[1] for c in CONSTRAINTS])
def test_constrained_search_against_networkx(seed, bracket, tail, test, edge_type, max_len):
    """With an edge type, a depth bound and ALL/NONE predicates, the path's
    length is networkx's shortest path length on the graph filtered alike
    (no row when networkx finds none within the bound), and the path is the
    one the store-order search over that graph finds."""
    nodes, edges = random_graph(300 + seed, n=14, m=40)
    db, adj = load(nodes, edges)
    ok = (lambda k: test(nodes[k])) if test else (lambda k: True)
    g = nx.MultiDiGraph()
    g.add_nodes_from(k for k in nodes if ok(k))
    g.add_edges_from((u, v) for u, v, t, _m in edges
                     if (edge_type is None or t == edge_type) and ok(u) and ok(v))
    found = 0
    for s in nodes:
        for t in nodes:
            if s == t and bracket.endswith("1..2"):
                continue  # a walk of at least one edge from a node to itself: see below
            (ls, ks), (lt, kt) = split(s), split(t)
            sql = (f"SELECT p.nodes AS ns, p.length AS n FROM MATCH SHORTEST "
                   f"(a:{ls})-[p{bracket}]->(b:{lt}) WHERE a._key = '{ks}' AND b._key = '{kt}'"
                   + tail)
            rows = run(db, sql)
            length = None
            if s in g and t in g and nx.has_path(g, s, t):
                length = nx.shortest_path_length(g, s, t)
            if length is None or (max_len is not None and length > max_len):
                assert rows == [], sql
                continue
            found += length > 0
            assert len(rows) == 1 and rows[0]["n"] == length, sql
            want = bfs_path(adj, s, t, ok, edge_type, max_len)
            assert rows[0]["ns"] == want[0], sql
    assert found > 0
    db.close()


@pytest.fixture
def chain():
    """g/c0 -> g/c1 -> g/c2 -> g/c3 with v = 1, 2, 3, 4 (c4 is alone), and a
    typed, untyped and named edge type along it."""
    db = tolvane.DB()
    for i in range(5):
        db.put(f"g/c{i}", json.dumps({"_collection": "g", "v": i + 1, "name": f"C{i}"}))
    db.link_meta("g/c0", "g/c1", "road", json.dumps({"km": 3, "slow": True}))
    db.link("g/c1", "g/c2", "rail")
    db.link_meta("g/c2", "g/c3", "road", json.dumps({"km": 1.5, "note": "x"}))
    yield db
    db.close()


PRED = "SELECT p.length AS n FROM MATCH SHORTEST (a:g)-[p*]->(b:g) " \
       "WHERE a._key = 'c0' AND b._key = 'c3'"
PREDICATES = [
    ("ANY(x IN NODES(p) WHERE x.v = 3)", True),
    ("ANY(x IN NODES(p) WHERE x.v = 5)", False),
    ("ALL(x IN NODES(p) WHERE x.v >= 1)", True),
    ("ALL(x IN NODES(p) WHERE x.v < 4)", False),
    ("NONE(x IN NODES(p) WHERE x.v > 4)", True),
    ("NONE(x IN NODES(p) WHERE x.v = 4)", False),
    ("SINGLE(x IN NODES(p) WHERE x.v = 2)", True),
    ("SINGLE(x IN NODES(p) WHERE x.v > 2)", False),
    ("SINGLE(x IN NODES(p) WHERE x.missing = NULL)", False),
    ("ALL(x IN NODES(p) WHERE x.missing = NULL)", True),
    # Every predicate must hold; the first failing one ends the query.
    ("ANY(x IN NODES(p) WHERE x.v = 1) AND ALL(x IN NODES(p) WHERE x.v > 0)", True),
    ("ANY(x IN NODES(p) WHERE x.v = 1) AND NONE(x IN NODES(p) WHERE x.v > 0)", False),
    # A variable that is no path object gives an empty node list: only NONE holds.
    ("ANY(x IN NODES(a) WHERE x.v = 1)", False),
    ("ALL(x IN NODES(a) WHERE x.v = 1)", False),
    ("SINGLE(x IN NODES(q) WHERE x.v = 1)", False),
    ("NONE(x IN NODES(q) WHERE x.v = 1)", True),
]


@pytest.mark.parametrize("pred,holds", PREDICATES)
def test_path_predicate_table(chain, pred, holds):
    assert run(chain, f"{PRED} AND {pred}") == ([{"n": 3}] if holds else [])


def test_path_object_and_items(chain):
    sql = ("SELECT a.name, b.name AS end, p, p.length, p.nodes FROM MATCH SHORTEST "
           "(a:g)-[p*]->(b:g) WHERE a._key = 'c0' AND b._key = 'c3'")
    nodes = ["g/c0", "g/c1", "g/c2", "g/c3"]
    assert run(chain, sql) == [{
        "a.name": "C0", "end": "C3", "p.length": 3, "p.nodes": nodes,
        "p": {"nodes": nodes, "_path_keys": nodes, "length": 3, "edges": [
            {"from": "g/c0", "to": "g/c1", "type": "road", "attrs": {"km": 3, "slow": True}},
            {"from": "g/c1", "to": "g/c2", "type": "rail"},
            {"from": "g/c2", "to": "g/c3", "type": "road", "attrs": {"km": 1.5, "note": "x"}},
        ]}}]
    # Integers and floats of "attrs" keep their forms.
    raw = chain.query(sql)[0].payload
    assert '"km":3,' in raw and '"km":1.5' in raw
    # a.* spreads the start's members into the row.
    c0 = json.loads(chain.get("g/c0"))
    assert run(chain, "SELECT a.*, p.length FROM MATCH SHORTEST (a:g)-[p*]->(b:g) "
               "WHERE a._key = 'c0' AND b._key = 'c3'") == [dict(c0, **{"p.length": 3})]
    # Start equal to end: a path of length 0.
    assert run(chain, "SELECT p, b.v FROM MATCH SHORTEST (a:g)-[p]->(b:g) "
               "WHERE a._key = 'c2' AND b._key = 'c2'") == [
        {"b.v": 3, "p": {"nodes": ["g/c2"], "_path_keys": ["g/c2"], "edges": [], "length": 0}}]
    # Edges are followed in their own direction only; no path: no row, no message.
    assert run(chain, "SELECT p FROM MATCH SHORTEST (a:g)-[p*]->(b:g) "
               "WHERE a._key = 'c3' AND b._key = 'c0'") == []
    # Without a path variable the endpoints are still bound.
    assert run(chain, "SELECT a.v, b.v FROM MATCH SHORTEST (a:g)-[*]->(b:g) "
               "WHERE a._key = 'c1' AND b._key = 'c3'") == [{"a.v": 2, "b.v": 4}]
    # Parameters reach the _key literals.
    assert run(chain, "SELECT p.length FROM MATCH SHORTEST (a:g)-[p*]->(b:g) "
               "WHERE a._key = $1 AND b._key = $2", ["c1", "c3"]) == [{"p.length": 2}]


def test_order_by_and_limit(chain):
    base = ("SELECT p.length AS n FROM MATCH SHORTEST (a:g)-[p*]->(b:g) "
            "WHERE a._key = 'c0' AND b._key = 'c2'")
    for tail in ["", " ORDER BY n", " ORDER BY n DESC", " ORDER BY a.v", " ORDER BY p DESC",
                 " LIMIT 1", " ORDER BY b.name LIMIT 5"]:
        assert run(chain, base + tail) == [{"n": 2}], tail
    assert run(chain, base + " LIMIT 0") == []
    assert run(chain, base + " ORDER BY a.v LIMIT 0") == []
    # A key that is neither a column nor a bound variable is refused.
    with pytest.raises(IOError) as e:
        chain.query(base + " ORDER BY zz")
    assert str(e.value) == ("ORDER BY zz: neither a RETURN column nor a variable of the FROM "
                            "clause has that name; order by a RETURN alias, a variable or "
                            "variable.field")
    with pytest.raises(IOError):
        chain.query(base + " ORDER BY zz.v")
    assert run(chain, base) == [{"n": 2}]


def message(which, key, var):
    return (f"MATCH SHORTEST: {which} node '{key}' not found \u2014 did you specify the "
            f"collection? e.g. ({var}:collection)\n")


MISSING = [
    # (start key, end key, message written)
    ("zz", "c1", message("start", "g/zz", "src")),
    ("c1", "zz", message("end", "g/zz", "dst")),
    # Both missing: only the start is reported.
    ("zz", "yy", message("start", "g/zz", "src")),
    # Control characters of the echoed key are escaped.
    ("a\x1b[31m\n", "c1", message("start", "g/a\\x1b[31m\\x0a", "src")),
    ("c1", "c1", ""),
    ("c3", "c0", ""),
]


@pytest.mark.parametrize("start,end,err", MISSING)
def test_missing_endpoint_message(chain, capfd, start, end, err):
    capfd.readouterr()
    sql = ("SELECT p FROM MATCH SHORTEST (src:g)-[p*]->(dst:g) "
           "WHERE src._key = $1 AND dst._key = $2")
    rows = run(chain, sql, [start, end])
    assert (rows == []) == (start != end)
    captured = capfd.readouterr()
    assert captured.err == err
    assert captured.out == ""


def test_a_slug_without_label_and_an_unlabelled_endpoint():
    db = tolvane.DB()
    db.put("x/1", json.dumps({"_collection": "x", "k": 1}))
    db.put("solo", json.dumps({"k": 2}))
    db.link("x/1", "solo", "e")
    # The label joins the collection and the key into the slug; without a
    # label the key is the whole slug.
    assert run(db, "SELECT b.k, p.nodes FROM MATCH SHORTEST (a:x)-[p*]->(b) "
               "WHERE a._key = '1' AND b._key = 'solo'") == [{"b.k": 2, "p.nodes": ["x/1", "solo"]}]
    assert run(db, "SELECT b.k FROM MATCH SHORTEST (a)-[p*]->(b) "
               "WHERE a._key = 'x/1' AND b._key = 'solo'") == [{"b.k": 2}]
    db.close()


def test_path_alone_on_odd_slugs_and_ends_that_are_not_nodes():
    db = tolvane.DB()
    slugs = ['q/a"b', "q/back\\slash", "q/\u00e9\u2603", "q/tab\tx", "q/ctl\x01"]
    for s in slugs:
        db.put(s, json.dumps({"_collection": "q"}))
    db.link(slugs[0], slugs[1], "e")
    db.link_meta(slugs[1], "nowhere/x", "f", json.dumps({"w": 1.5, "t": 'a"\u00e9', "n": -2}))
    db.link("nowhere/x", slugs[2], "e")
    db.link_meta(slugs[2], slugs[3], "e", json.dumps([1, "two"]))
    db.link(slugs[3], slugs[4], "e")
    where = "FROM MATCH SHORTEST (a)-[p*]->(b) WHERE a._key = $1 AND b._key = $2"
    alone = db.query(f"SELECT p AS path {where}", [slugs[0], slugs[4]])
    mixed = db.query(f"SELECT p AS path, a._key AS a {where}", [slugs[0], slugs[4]])
    assert [h.payload for h in alone] == ['{"path":' + mixed[0].payload.split(',"path":', 1)[1]]
    # The id that holds no node is left out of the node lists; the edges
    # touching it name it null.
    assert json.loads(alone[0].payload) == {"path": {
        "_path_keys": slugs, "nodes": slugs, "length": 5, "edges": [
            {"from": slugs[0], "to": slugs[1], "type": "e"},
            {"attrs": {"w": 1.5, "t": 'a"\u00e9', "n": -2}, "from": slugs[1], "to": None,
             "type": "f"},
            {"from": None, "to": slugs[2], "type": "e"},
            {"attrs": [1, "two"], "from": slugs[2], "to": slugs[3], "type": "e"},
            {"from": slugs[3], "to": slugs[4], "type": "e"},
        ]}}
    # LIMIT 0, and ends that no path joins, give no row.
    assert db.query(f"SELECT p {where} LIMIT 0", [slugs[0], slugs[4]]) == []
    assert db.query(f"SELECT p {where}", [slugs[4], slugs[0]]) == []
    db.close()


@pytest.fixture
def people():
    """a -> m -> b (m is a minor) and the longer a -> x -> y -> b of adults
    over "knows"; a -likes-> y; a cycle b -> a."""
    db = tolvane.DB()
    for k, age in [("a", 30), ("m", 10), ("x", 20), ("y", 25), ("b", 40)]:
        db.put(f"people/{k}", json.dumps({"_collection": "people", "age": age}))
    for f, t, ty in [("a", "m", "knows"), ("m", "b", "knows"), ("a", "x", "knows"),
                     ("x", "y", "knows"), ("y", "b", "knows"), ("a", "y", "likes"),
                     ("b", "a", "knows")]:
        db.link(f"people/{f}", f"people/{t}", ty)
    yield db
    db.close()


def ends(start, end, extra=""):
    return f" WHERE a._key = '{start}' AND b._key = '{end}'{extra}"


ADULTS = " AND ALL(n IN nodes(p) WHERE n.age > 18)"
SHORTEST_CASES = [
    # (pattern after SHORTEST, WHERE, the path's keys or None for no row)
    # ALL and NONE choose the path: the shortest one that satisfies them.
    ("(a:people)-[p]->(b:people)", ends("a", "b"), "a m b"),
    ("(a:people)-[p]->(b:people)", ends("a", "b", ADULTS), "a y b"),
    ("(a:people)-[p]->(b:people)", ends("a", "b", " AND NONE(n IN nodes(p) WHERE n.age < 18)"),
     "a y b"),
    ("(a:people)-[p*]->(b:people)",
     ends("a", "b", ADULTS + " AND NONE(n IN nodes(p) WHERE n.age = 25)"), None),
    # ... the endpoints included.
    ("(a:people)-[p]->(b:people)", ends("a", "b", " AND ALL(n IN nodes(p) WHERE n.age < 35)"),
     None),
    ("(a:people)-[p]->(b:people)", ends("a", "a", " AND NONE(n IN nodes(p) WHERE n.age = 30)"),
     None),
    # ANY and SINGLE test the one shortest path.
    ("(a:people)-[p]->(b:people)", ends("a", "b", " AND ANY(n IN nodes(p) WHERE n.age = 40)"),
     "a m b"),
    ("(a:people)-[p]->(b:people)", ends("a", "b", " AND ANY(n IN nodes(p) WHERE n.age = 25)"),
     None),
    ("(a:people)-[p:knows]->(b:people)",
     ends("a", "b", " AND SINGLE(n IN nodes(p) WHERE n.age < 18)"), "a m b"),
    # ALL narrows the search first, then ANY tests what it found.
    ("(a:people)-[p:knows]->(b:people)",
     ends("a", "b", " AND ANY(n IN nodes(p) WHERE n.age = 20)" + ADULTS), "a x y b"),
    # A predicate over another variable has no path to test: only NONE holds.
    ("(a:people)-[p]->(b:people)", ends("a", "b", " AND ALL(n IN nodes(q) WHERE n.age > 18)"),
     None),
    ("(a:people)-[p]->(b:people)", ends("a", "b", " AND NONE(n IN nodes(q) WHERE n.age > 18)"),
     "a m b"),
    # An edge type: only edges of that type.
    ("(a:people)-[p:knows]->(b:people)", ends("a", "b", ADULTS), "a x y b"),
    ("(a:people)-[p:likes]->(b:people)", ends("a", "y"), "a y"),
    ("(a:people)-[p:likes*]->(b:people)", ends("a", "b"), None),
    ("(a:people)-[p:nothing]->(b:people)", ends("a", "m"), None),
    # A depth range bounds the length.
    ("(a:people)-[p:knows*1..2]->(b:people)", ends("a", "b"), "a m b"),
    ("(a:people)-[p:knows*1..1]->(b:people)", ends("a", "b"), None),
    ("(a:people)-[p:knows*1..2]->(b:people)", ends("a", "b", ADULTS), None),
    ("(a:people)-[p:knows*0..3]->(b:people)", ends("a", "b", ADULTS), "a x y b"),
    # A lower bound above the distance asks for a walk, which may repeat nodes.
    ("(a:people)-[p*2]->(b:people)", ends("a", "b"), "a m b"),
    ("(a:people)-[p:knows*4..5]->(b:people)", ends("a", "b"), "a m b a m b"),
    ("(a:people)-[p:knows*4..4]->(b:people)", ends("a", "b"), None),
    ("(a:people)-[p*1..5]->(b:people)", ends("a", "a"), "a m b a"),
    ("(a:people)-[p*0..5]->(b:people)", ends("a", "a"), "a"),
    ("(a:people)-[p:likes*1..5]->(b:people)", ends("a", "a"), None),
]


@pytest.mark.parametrize("pattern,where,keys", SHORTEST_CASES)
def test_shortest_path_cases(people, pattern, where, keys):
    rows = run(people, f"SELECT p.nodes AS ns FROM MATCH SHORTEST {pattern}{where}")
    if keys is None:
        assert rows == []
    else:
        assert rows == [{"ns": ["people/" + k for k in keys.split()]}]


def test_typed_shortest_path_without_a_path_variable_and_as_a_source(people):
    """The pattern (a:people)-[:knows]->(b:people) as written: the labels make
    the slugs, the type narrows the search; also as a MATCH SHORTEST source
    of a multi-source FROM."""
    sql = "SELECT a.age, b.age AS e FROM MATCH SHORTEST (a:people)-[:knows]->(b:people)"
    assert run(people, sql + ends("a", "b")) == [{"a.age": 30, "e": 40}]
    assert run(people, sql + ends("b", "y")) == [{"a.age": 40, "e": 25}]
    assert run(people, sql.replace("knows", "likes") + ends("b", "y")) == []
    rows = run(people, "SELECT p.edges AS e FROM MATCH SHORTEST (a:people)-[p:knows*]->"
                       "(b:people)" + ends("a", "b", ADULTS))
    assert [(e["from"], e["type"]) for e in rows[0]["e"]] == [
        ("people/a", "knows"), ("people/x", "knows"), ("people/y", "knows")]
    rows = run(people, "SELECT p.length AS n, c.age FROM people AS c, MATCH SHORTEST "
                       "(a:people)-[p:likes]->(b:people) WHERE a._key = 'a' AND b._key = 'y' "
                       "ORDER BY c.age LIMIT 2")
    assert rows == [{"n": 1, "c.age": 10}, {"n": 1, "c.age": 20}]
    assert run(people, "SELECT c.age FROM people AS c, MATCH SHORTEST (a:people)-[p:likes]->"
                       "(b:people) WHERE a._key = 'a' AND b._key = 'b'") == []


@pytest.mark.parametrize("sql,message", [
    ("SELECT p FROM MATCH SHORTEST (a:people)-[p:knows*x]->(b:people)" + ends("a", "b"),
     "expected `]` (a shortest path's brackets hold an optional path variable, an optional "
     ":TYPE and an optional * with a depth *n or *min..max), got `Ident(\"x\")`"),
    ("SELECT p FROM MATCH SHORTEST (a:people)-[p*3..1]->(b:people)" + ends("a", "b"),
     "invalid value: graph hop range invalid: min 3 > max 1"),
    ("SELECT p FROM MATCH SHORTEST (a:people)-[p:knows]->(b:people) WHERE a._key = 'a' AND "
     "b._key = 'b' AND a.age = 30",
     "invalid value: a shortest-path WHERE takes only the _key equalities of its two endpoints "
     "and ANY/ALL/NONE/SINGLE(x IN NODES(p) WHERE ...) predicates; got a condition on a.age"),
])
def test_shortest_path_refusals(people, sql, message):
    with pytest.raises(IOError) as e:
        people.query(sql)
    assert str(e.value) == message
