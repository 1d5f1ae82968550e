"""SELECT ... FROM several sources through DB.query: collections with
aliases, MATCH sources and MATCH SHORTEST sources on seeded random graphs,
against a Python cross product of each source's rows (first source slowest)
filtered by the WHERE conditions, projected, ordered by the value order and
cut by LIMIT; the join's work budget."""
import functools
import json
import random
from collections import deque

import pytest

import tolvane
from match_oracle import cmp_apply, random_nodes
from query_rows import run, texts
from value_oracle import MISSING, order_key

TYPES = ["t0", "t1"]


# --- the oracle -------------------------------------------------------------

def num(x):
    return isinstance(x, (int, float)) and not isinstance(x, bool)


def holds(row, cond):
    var, field, op, value = cond
    bound = row.get(var)
    if not isinstance(bound, dict):
        return False
    return cmp_apply(op, bound.get(field, MISSING), value)


def value_of(row, item):
    """v.f: v's member f (missing when v is no object or lacks it); v: v's value."""
    var, _, field = item.partition(".")
    bound = row.get(var, MISSING)
    if not field:
        return bound
    return bound.get(field, MISSING) if isinstance(bound, dict) else MISSING


def expected(sources, conds, items, order=None, desc=False, limit=None):
    """sources: lists of binding rows; items: (expression, alias)."""
    joined = [{}]
    for rows in sources:
        joined = [dict(a, **b) for a in joined for b in rows]
    joined = [r for r in joined if all(holds(r, c) for c in conds)]
    if order is not None:
        # Stable; DESC reverses the value order, equal keys keep join order.
        joined = sorted(joined, key=lambda r: order_key(value_of(r, order)), reverse=desc)
    out = []
    for r in joined:
        obj = {}
        for expr, alias in items:
            v = value_of(r, expr)
            obj[alias] = None if v is MISSING else v
        out.append(obj)
    return out if limit is None else out[:limit]


# --- the graph --------------------------------------------------------------

def random_graph(seed, n=9, m=22):
    """Collections g and h (slugs g/n<i>, h/n<i>) with a field v that is a
    number (1 and 1.0 among them), a text, null or missing; typed edges with
    self-loops, parallel edges and numeric metadata."""
    rng = random.Random(seed)
    nodes = random_nodes(rng, n, 0.35, [0, 1, 1.0, 2, 3.5])
    slugs = list(nodes)
    edges = []
    for _ in range(m):
        u = rng.choice(slugs)
        v = u if rng.random() < 0.1 else rng.choice(slugs)
        meta = {"w": rng.choice([1, 2, 2.5])} if rng.random() < 0.6 else None
        edges.append((u, v, rng.choice(TYPES), meta))
    return nodes, edges


class Graph:
    def __init__(self, seed):
        self.nodes, self.edges = random_graph(seed)
        self.db = tolvane.DB()
        for slug, doc in self.nodes.items():
            self.db.put(slug, json.dumps(doc))
        # The stored documents carry the members the store adds.
        for slug in self.nodes:
            self.nodes[slug] = json.loads(self.db.get(slug))
        self.adj = {s: [] for s in self.nodes}
        for u, v, ty, meta in self.edges:
            if meta is None:
                self.db.link(u, v, ty)
            else:
                self.db.link_meta(u, v, ty, json.dumps(meta))
            self.adj[u].append((v, ty, meta))

    def members(self, coll):
        return [s for s, d in self.nodes.items() if d["_collection"] == coll]

    def coll(self, coll, alias):
        return [{alias: self.nodes[s]} for s in self.members(coll)]

    def hop(self, paths, var, ty, label, edge_var, wanted=None):
        """Extends each (slugs walked, row) by one hop of type ty to a member
        of label (any node when None), in adjacency order."""
        out = []
        for keys, row in paths:
            for to, t, meta in self.adj[keys[-1]]:
                if t != ty or (label and self.nodes[to]["_collection"] != label):
                    continue
                if wanted is not None and not wanted(self.nodes[to]):
                    continue
                r = dict(row)
                r[var] = self.nodes[to]
                walked = keys + [to]
                if edge_var:
                    r[edge_var] = dict(meta or {}, _depth=len(walked) - 1, _path_keys=walked)
                out.append((walked, r))
        return out

    def match(self, start, start_var, hops):
        """start: a collection name or ("one", slug); hops: (var, type,
        label, edge_var[, test of the reached node])."""
        starts = [start[1]] if isinstance(start, tuple) else self.members(start)
        paths = [([s], {start_var: self.nodes[s]}) for s in starts if s in self.nodes]
        for h in hops:
            paths = self.hop(paths, *h)
        return [r for _keys, r in paths]

    def shortest(self, s, t, a, b, p):
        if s not in self.nodes or t not in self.nodes:
            return []
        parent, queue = {s: None}, deque([s])
        while queue and t not in parent:
            u = queue.popleft()
            for to, ty, meta in self.adj[u]:
                if to not in parent:
                    parent[to] = (u, ty, meta)
                    queue.append(to)
        if t not in parent:
            return []
        nodes, edges = [t], []
        while parent[nodes[-1]] is not None:
            frm, ty, meta = parent[nodes[-1]]
            e = {"from": frm, "to": nodes[-1], "type": ty}
            if meta is not None:
                e["attrs"] = meta
            edges.append(e)
            nodes.append(frm)
        nodes.reverse()
        edges.reverse()
        return [{a: self.nodes[s], b: self.nodes[t],
                 p: {"nodes": nodes, "_path_keys": nodes, "edges": edges,
                     "length": len(edges)}}]


@functools.lru_cache(maxsize=None)
def graph(seed):
    return Graph(seed)


def key_of(g, coll):
    m = g.members(coll)
    return m[0].split("/", 1)[1] if m else "none"


# Each shape: (FROM text, source builder, conditions, items). The builder
# gets the graph and returns the sources' row lists. Items are (expression,
# alias); an alias equal to the expression is written without AS.
SHAPES = [
    ("g AS x, h AS y",
     lambda g: [g.coll("g", "x"), g.coll("h", "y")],
     [], [("x.i", "xi"), ("y.i", "yi")]),
    ("g AS x, h AS y, g AS z",
     lambda g: [g.coll("g", "x"), g.coll("h", "y"), g.coll("g", "z")],
     [("x", "v", "=", 1), ("z", "v", ">", 0.5)], [("x.i", "x.i"), ("y.v", "y.v"), ("z", "z")]),
    ("MATCH (a:g)-[:t0]->(b), h AS c",
     lambda g: [g.match("g", "a", [("b", "t0", None, None)]), g.coll("h", "c")],
     [("b", "v", "!=", None), ("c", "v", "<", 3)], [("a.i", "a.i"), ("b", "b"), ("c.i", "c.i")]),
    # Labels on hops are enforced; an edge variable carries its attributes.
    ("MATCH (a:g)-[r:t1]->(b:h), g AS c",
     lambda g: [g.match("g", "a", [("b", "t1", "h", "r")]), g.coll("g", "c")],
     [("r", "w", ">=", 2), ("c", "v", "=", None)], [("r", "r"), ("b.i", "bi"), ("c.i", "ci")]),
    # Two hops; a property map filters the paths.
    ("MATCH (a:h)-[:t0]->(b)-[:t1]->(c {{v: 1}}), g AS d",
     lambda g: [g.match("h", "a", [("b", "t0", None, None),
                                   ("c", "t1", None, None, lambda d: "v" in d and d["v"] == 1
                                    and num(d["v"]))]),
                g.coll("g", "d")],
     [("d", "v", "=", "a")], [("a.i", "a"), ("c.i", "c"), ("d.i", "d")]),
    # A keyed start, a second MATCH, and a name bound by two sources (the
    # later one wins). A source with a WHERE of its own comes after a comma.
    ("h AS e, MATCH (a:g)-[:t0]->(b) WHERE a._key = '{kg}', MATCH (b:h)-[:t1]->(c), g AS d",
     lambda g: [g.coll("h", "e"),
                g.match(("one", "g/" + key_of(g, "g")), "a", [("b", "t0", None, None)]),
                g.match("h", "b", [("c", "t1", None, None)]), g.coll("g", "d")],
     [("d", "i", ">", 2), ("e", "v", "!=", "a")],
     [("a.i", "a"), ("b.i", "b"), ("c.i", "c"), ("d.i", "d"), ("e.i", "e")]),
    # Shortest sources.
    ("g AS c, MATCH SHORTEST (s:g)-[p*]->(t:h) WHERE s._key = '{kg}' AND t._key = '{kh}', "
     "h AS d",
     lambda g: [g.coll("g", "c"),
                g.shortest("g/" + key_of(g, "g"), "h/" + key_of(g, "h"), "s", "t", "p"),
                g.coll("h", "d")],
     [("p", "length", ">", 0), ("c", "v", "!=", 2)],
     [("p", "p"), ("p.length", "len"), ("t.i", "t"), ("c.i", "c"), ("d.v", "d")]),
    ("g AS c, MATCH SHORTEST (s:h)-[p]->(t:g) WHERE s._key = '{kh}' AND t._key = '{kg}'",
     lambda g: [g.coll("g", "c"),
                g.shortest("h/" + key_of(g, "h"), "g/" + key_of(g, "g"), "s", "t", "p")],
     [], [("c.v", "cv"), ("p.nodes", "nodes")]),
]
# The variable each shape orders by (its last source's).
ORDER_VAR = ["y", "z", "c", "c", "d", "d", "c", "c"]
# (ORDER BY key or None ("{v}": the shape's variable), DESC, LIMIT)
TAILS = [(None, False, None), (None, False, 3), (None, False, 0), ("{v}.v", False, None),
         ("{v}.v", True, 4), ("{v}", True, None), ("{v}.i", True, 2), ("{v}.nope", False, 5)]


def sql_of(frm, conds, items, tail, g):
    frm = frm.format(kg=key_of(g, "g"), kh=key_of(g, "h"))
    sel = ", ".join(e if e == a else f"{e} AS {a}" for e, a in items)
    sql = f"SELECT {sel} FROM {frm}"

    def lit(v):
        return "NULL" if v is None else f"'{v}'" if isinstance(v, str) else json.dumps(v)
    if conds:
        sql += " WHERE " + " AND ".join(f"{v}.{f} {op} {lit(x)}" for v, f, op, x in conds)
    order, desc, limit = tail
    if order:
        sql += f" ORDER BY {order}" + (" DESC" if desc else "")
    if limit is not None:
        sql += f" LIMIT {limit}"
    return sql


@pytest.mark.parametrize("seed", range(6))
@pytest.mark.parametrize("shape", range(len(SHAPES)))
def test_shapes_against_cross_product(seed, shape):
    g = graph(seed)
    frm, build, conds, items = SHAPES[shape]
    sources = build(g)
    for order, desc, limit in TAILS:
        if order:
            order = order.format(v=ORDER_VAR[shape])
        sql = sql_of(frm, conds, items, (order, desc, limit), g)
        want = expected(sources, conds, items, order, desc, limit)
        assert texts(run(g.db, sql)) == texts(want), sql


def test_oracle_sees_rows():
    # The shapes are not vacuous: over the seeds each finds rows.
    for frm, build, conds, items in SHAPES:
        assert any(expected(build(graph(s)), conds, items) for s in range(6)), frm


FIXED = {
    "cities": [{"name": "Oslo", "pop": 700}, {"name": "Bergen", "pop": 290},
               {"name": "Tromso"}],
    "people": [{"name": "Ada", "age": 36}, {"name": "Bob", "age": None}, {"name": "Cy"}],
}


@pytest.fixture(scope="module")
def fixed():
    db = tolvane.DB()
    for coll, docs in FIXED.items():
        for i, d in enumerate(docs):
            db.put(f"{coll}/{i}", json.dumps(dict(d, _collection=coll)))
    db.link("people/0", "cities/0", "lives")
    db.link("people/1", "cities/1", "lives")
    yield db
    db.close()


def test_fixed_joins(fixed):
    # Rows in member order, the first source varying slowest.
    assert run(fixed, "SELECT c.name, p.name FROM cities AS c, people AS p "
               "WHERE p.age > 30") == [
        {"c.name": n, "p.name": "Ada"} for n in ("Oslo", "Bergen", "Tromso")]
    # Without AS the collection's name is its variable.
    assert run(fixed, "SELECT cities.name, people.name FROM cities, people "
               "WHERE cities.pop > 500") == [
        {"cities.name": "Oslo", "people.name": n} for n in ("Ada", "Bob", "Cy")]
    # A missing member is null in = and != and fails the range operators.
    assert run(fixed, "SELECT p.name FROM people AS p, cities AS c WHERE c.name = 'Oslo' "
               "AND p.age = NULL") == [{"p.name": "Bob"}, {"p.name": "Cy"}]
    assert run(fixed, "SELECT c.name FROM people AS p, cities AS c WHERE p.name = 'Ada' "
               "AND c.pop < 1000") == [{"c.name": "Oslo"}, {"c.name": "Bergen"}]
    # An unknown collection, or a condition on an unbound variable, empties it.
    assert run(fixed, "SELECT c.name FROM cities AS c, nothing AS n") == []
    assert run(fixed, "SELECT c.name FROM cities AS c, people AS p WHERE q.x = NULL") == []
    # ORDER BY a member that is not returned; by a returned alias.
    ada = "people AS p WHERE p.name = 'Ada'"
    assert run(fixed, f"SELECT c.name FROM cities AS c, {ada} ORDER BY c.pop") == [
        {"c.name": "Tromso"}, {"c.name": "Bergen"}, {"c.name": "Oslo"}]
    assert run(fixed, f"SELECT c.pop AS n, c.name FROM cities AS c, {ada} "
               "ORDER BY n DESC LIMIT 2") == [
        {"n": 700, "c.name": "Oslo"}, {"n": 290, "c.name": "Bergen"}]
    # v.* spreads the members into the row; a spread member orders.
    bergen = json.loads(fixed.get("cities/1"))
    assert run(fixed, f"SELECT c.*, p.age FROM cities AS c, {ada} ORDER BY name LIMIT 1") == [
        dict(bergen, **{"p.age": 36})]
    # A MATCH source beside a collection.
    assert run(fixed, "SELECT p.name, c.name FROM MATCH (p:people)-[:lives]->(c:cities), "
               "cities AS o WHERE o.name = 'Tromso'") == [
        {"p.name": "Ada", "c.name": "Oslo"}, {"p.name": "Bob", "c.name": "Bergen"}]


def test_order_key_refused(fixed):
    with pytest.raises(IOError) as e:
        fixed.query("SELECT c.name FROM cities AS c, people AS p ORDER BY zz")
    assert str(e.value).startswith("ORDER BY zz: neither a RETURN column nor a variable")


def test_missing_shortest_endpoint_empties_the_join(fixed, capfd):
    capfd.readouterr()
    assert run(fixed, "SELECT c.name FROM cities AS c, MATCH SHORTEST (a:people)-[p]->(b:cities) "
               "WHERE a._key = 'zz' AND b._key = '0'") == []
    assert capfd.readouterr().err == (
        "MATCH SHORTEST: start node 'people/zz' not found \u2014 did you specify the collection? "
        "e.g. (a:collection)\n")
    # Endpoints with no path: no rows, no message.
    assert run(fixed, "SELECT c.name FROM cities AS c, MATCH SHORTEST (a:people)-[p]->(b:cities) "
               "WHERE a._key = '2' AND b._key = '0'") == []
    assert capfd.readouterr().err == ""


def test_join_past_the_budget_fails_and_the_next_query_answers():
    db = tolvane.DB()
    for i in range(220):
        db.put(f"n/{i}", json.dumps({"_collection": "n", "i": i}))
    # 220^3 joined rows are past the budget of one query (refused before the
    # join forms its rows).
    join = "SELECT a.i, b.i, c.i FROM n AS a, n AS b, n AS c"
    for where in ["", " WHERE c.i >= 0", " WHERE a.i < 300 ORDER BY b.i LIMIT 5"]:
        with pytest.raises(IOError) as e:
            db.query(join + where)
        assert str(e.value) == ("FROM sources too large to join: more than 10000000 rows "
                                "formed; add WHERE conditions, narrow a source, or use LIMIT "
                                "without ORDER BY")
    # A condition on one source narrows it before the join.
    assert run(db, join + " WHERE c.i < 0") == []
    assert run(db, join + " WHERE a.i < 2 AND b.i = 3 ORDER BY c.i DESC LIMIT 2") == [
        {"a.i": 0, "b.i": 3, "c.i": 219}, {"a.i": 1, "b.i": 3, "c.i": 219}]
    # LIMIT without ORDER BY stops the join early.
    assert run(db, join + " WHERE c.i > 217 LIMIT 3") == [
        {"a.i": 0, "b.i": 0, "c.i": 218}, {"a.i": 0, "b.i": 0, "c.i": 219},
        {"a.i": 0, "b.i": 1, "c.i": 218}]
    assert run(db, "SELECT a.i, b.i FROM n AS a, n AS b WHERE a.i = 5 AND b.i = 7") == [
        {"a.i": 5, "b.i": 7}]
    db.close()


@pytest.mark.parametrize("seed", range(4))
def test_match_sources_walk_as_the_match_select(seed):
    g = graph(seed)
    hs = [g.nodes[s]["i"] for s in g.members("h")]
    # A depth range with an edge variable: the source's rows are the MATCH
    # select's rows, in its order, for every row of the collection before it.
    pattern = "MATCH (a:g)-[r:t0*1..2]->(b)"
    walked = run(g.db, f"SELECT a.i AS a, b.i AS b, r._depth AS d FROM {pattern}")
    got = run(g.db, f"SELECT c.i AS c, a.i AS a, b.i AS b, r._depth AS d FROM h AS c, {pattern}")
    assert got == [dict(w, c=c) for c in hs for w in walked]
    # An all-nodes start, (): every node (in id order, unknown here) with each
    # of its t0 edges in adjacency order.
    got = run(g.db, "SELECT c.i AS c, r._path_keys AS k FROM h AS c, MATCH ()-[r:t0]->(b)")
    want = sorted([u, v] for u, out in g.adj.items() for v, ty, _m in out if ty == "t0")
    assert want
    blocks = [[r["k"] for r in got if r["c"] == c] for c in hs]
    assert [r["c"] for r in got] == [c for c in hs for _ in want]
    for block in blocks:
        assert block == blocks[0] and sorted(block) == want
    for u, out in g.adj.items():  # a node's edges keep their order
        assert [k for k in blocks[0] if k[0] == u] == [[u, v] for v, ty, _m in out if ty == "t0"]
