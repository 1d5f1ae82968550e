"""A brute-force oracle for SELECT ... FROM MATCH over a small graph held in
Python dicts: it walks a pattern as the executor does (start members in the
order they were added, edges in the order they were linked, single-step hops
walk by walk, a variable-length hop level by level across every walk, a
hop whose range starts at 0 ending first where it starts, a hop's label
applied to the node where it ends), keeps the paths that pass
the WHERE conditions, groups them, evaluates the RETURN items and sorts the
rows.

The dialect's rules it follows:
- a missing member counts as null in = and != and fails every other
  comparison; numbers compare by value, strings bytewise, booleans only
  with = and !=, anything else is false;
- group keys: 1 and 1.0 are one group, printed canonically (1); a missing
  member groups with null; groups come in order of first appearance;
- COUNT(*) counts paths; COUNT(v.f), COUNT(DISTINCT v.f), SUM, AVG, MIN
  and MAX of a field are value_oracle.aggregate over the paths' values;
- an aggregate without GROUP BY gives one row, also over no path;
- ORDER BY sorts by the value order (absent < null < bool < number <
  string < array < object), stable, DESC reversing the order of keys;
- a function filter (BM25, ST_DWITHIN) tests the node bound to its own
  variable, the last hop's destination when it names none (the start node
  without hops), before grouping: BM25 compares the node's score (0.0 when
  it has none) with the threshold, ST_DWITHIN keeps a node whose geometry's
  centroid (the mean of its positions) lies within the radius by the
  haversine distance.
"""
import json
import math
import random

from value_oracle import MISSING, aggregate, compact, order_key

OPS = {"=": lambda a, b: a == b, "!=": lambda a, b: a != b, "<": lambda a, b: a < b,
       ">": lambda a, b: a > b, "<=": lambda a, b: a <= b, ">=": lambda a, b: a >= b}


def cmp_apply(op, value, lit):
    """A WHERE comparison of a member value (MISSING when absent) with a literal."""
    if value is MISSING:
        if op not in ("=", "!="):
            return False
        value = None
    if value is None or lit is None:
        if value is None and lit is None:
            return op == "="
        return op == "!="
    if isinstance(value, bool) or isinstance(lit, bool):
        if isinstance(value, bool) and isinstance(lit, bool) and op in ("=", "!="):
            return OPS[op](value, lit)
        return False
    if isinstance(value, (int, float)) and isinstance(lit, (int, float)):
        return OPS[op](value, lit)
    if isinstance(value, str) and isinstance(lit, str):
        return OPS[op](value.encode(), lit.encode())
    return False


def canonical(v):
    """A group key value as printed: an integral float becomes an integer."""
    if isinstance(v, float) and not isinstance(v, bool) and math.isfinite(v) and v == int(v):
        return int(v)
    return v


# ---------------------------------------------------------------------------
# Graphs.

class Graph:
    """Nodes (slug -> stored document) in the order they were put, and edges
    (from, to, type, metadata or None) in the order they were linked. An
    edge may name a slug that was never put."""

    def __init__(self):
        self.nodes = {}
        self.edges = []

    def put(self, slug, doc):
        self.nodes[slug] = doc

    def link(self, f, t, ty, meta=None):
        self.edges.append((f, t, ty, meta))

    def finish(self):
        self.fwd = {s: [] for s in self.nodes}
        self.rev = {s: [] for s in self.nodes}
        for e in self.edges:
            f, t = e[0], e[1]
            if f in self.fwd:
                self.fwd[f].append((t, e))
            if t in self.rev:
                self.rev[t].append((f, e))
        return self

    def members(self, label):
        return [s for s, d in self.nodes.items() if d.get("_collection") == label]

    def bound(self, slug):
        """The document a variable binds: the stored one with _id and _key."""
        doc = dict(self.nodes[slug])
        doc["_id"] = slug
        doc["_key"] = slug.split("/", 1)[1]
        return doc

    def load(self, db, indexes=()):
        for s, d in self.nodes.items():
            db.put(s, json.dumps(d))
        for f, t, ty, meta in self.edges:
            if meta is None:
                db.link(f, t, ty)
            else:
                db.link_meta(f, t, ty, json.dumps(meta))
        for coll, field in indexes:
            db.execute(f"CREATE INDEX ON {coll} USING btree ({field})")
        return db


VALUES = [0, 1, 2, 3, 1.0, 2.5, -1, "x", "y", None, True, [1, 2], {"k": 1}]


def random_nodes(rng, n, h_share, numbers):
    """n documents keyed by slug, g/n<i> or (with probability h_share)
    h/n<i>, each with i and a field v that is one of `numbers`, a text, null
    or missing."""
    nodes = {}
    for i in range(n):
        coll = "h" if rng.random() < h_share else "g"
        doc = {"_collection": coll, "i": i}
        kind = rng.randrange(5)
        if kind < 2:
            doc["v"] = rng.choice(numbers)
        elif kind == 2:
            doc["v"] = rng.choice(["a", "b"])
        elif kind == 3:
            doc["v"] = None
        nodes[f"{coll}/n{i}"] = doc
    return nodes


def random_graph(seed, collections=("c0", "c1"), n=(10, 22)):
    """Nodes in the collections, one in a third collection and one in none;
    fields v (any kind, missing), w (small integers, missing), g (a few
    strings); typed edges t0/t1 with numeric weights x (or text), self-loops,
    parallel edges, a cycle, an edge to a node that does not exist."""
    rng = random.Random(seed)
    g = Graph()
    count = rng.randint(*n)
    for i in range(count):
        if i == 0:
            coll = "c2"
        elif i == 1:
            coll = None
        else:
            coll = rng.choice(collections)
        doc = {} if coll is None else {"_collection": coll}
        if rng.random() < 0.8:
            doc["v"] = rng.choice(VALUES)
        if rng.random() < 0.75:
            doc["w"] = rng.randint(0, 4)
        if rng.random() < 0.9:
            doc["g"] = rng.choice(["p", "q", "r"])
        g.put(f"{coll or 'free'}/n{i}", doc)
    slugs = list(g.nodes)
    # a cycle through the first few nodes
    for a, b in zip(slugs[2:6], slugs[3:6] + [slugs[2]]):
        g.link(a, b, "t0", {"x": 1})
    for _ in range(rng.randint(count, 3 * count)):
        f = rng.choice(slugs)
        t = f if rng.random() < 0.08 else rng.choice(slugs)
        ty = rng.choice(["t0", "t0", "t1"])
        r = rng.random()
        meta = (None if r < 0.25 else {"x": rng.randint(0, 6)} if r < 0.6
                else {"x": rng.randint(0, 6) + 0.5, "s": "p"} if r < 0.85 else {"x": "text"})
        for _ in range(2 if rng.random() < 0.12 else 1):
            g.link(f, t, ty, meta)
    g.link(slugs[3], "c0/ghost", "t0", {"x": 1})
    return g.finish()


# ---------------------------------------------------------------------------
# Function filters.

def geometry_pairs(geom):
    """The (lat, lon) pairs of a Point, MultiPoint or LineString geometry."""
    if not isinstance(geom, dict):
        return []
    kind, coords = geom.get("type"), geom.get("coordinates")
    if kind == "Point":
        coords = [coords]
    elif kind not in ("MultiPoint", "LineString"):
        return []
    if not isinstance(coords, list):
        return []
    return [(p[1], p[0]) for p in coords if isinstance(p, list) and len(p) >= 2
            and all(isinstance(x, (int, float)) and not isinstance(x, bool) for x in p[:2])]


def centroid(doc):
    """The mean of the pairs of a document's "geometry" member, or None."""
    pairs = geometry_pairs(doc.get("geometry"))
    if not pairs:
        return None
    return (sum(p[0] for p in pairs) / len(pairs), sum(p[1] for p in pairs) / len(pairs))


def haversine_km(lat1, lon1, lat2, lon2):
    """Great-circle distance on a sphere of 6371 km, term for term as stored
    centroids are measured."""
    k = 0.017453292519943295
    s1 = math.sin((lon2 - lon1) * k * 0.5)
    s2 = math.sin((lat2 - lat1) * k * 0.5)
    h = s1 * s1 * (math.cos(lat2 * k) * math.cos(lat1 * k)) + s2 * s2
    return 2.0 * math.asin(math.sqrt(h)) * 6371.0


SCORE_OPS = dict(OPS, **{"!=": lambda a, b: not a == b})


class Bm25Filter:
    """BM25(var.field, 'query') op threshold; var None: the default node."""

    def __init__(self, var, field, query, op, threshold):
        self.var, self.field, self.query = var, field, query
        self.op, self.threshold = op, threshold

    def sql(self):
        ref = (self.var + "." if self.var else "") + self.field
        return f"BM25({ref}, {literal_sql(self.query)}) {self.op} {self.threshold!r}"

    def keeps(self, g, slug, scores):
        return SCORE_OPS[self.op](scores(self.field, self.query).get(slug, 0.0), self.threshold)


class DWithinFilter:
    """ST_DWITHIN(var.geometry, POINT(lon lat), radius_km)."""

    def __init__(self, var, lon, lat, radius_km):
        self.var, self.lon, self.lat, self.radius_km = var, lon, lat, radius_km

    def sql(self):
        ref = (self.var + "." if self.var else "") + "geometry"
        return f"ST_DWITHIN({ref}, POINT({self.lon!r} {self.lat!r}), {self.radius_km!r})"

    def keeps(self, g, slug, scores):
        c = centroid(g.nodes[slug])
        return c is not None and self.radius_km >= haversine_km(c[0], c[1], self.lat, self.lon)


# ---------------------------------------------------------------------------
# Statements.

class Hop:
    def __init__(self, var, *, edge=None, type=None, lo=1, hi=1, back=False, label=None):
        self.var, self.edge, self.type = var, edge, type
        self.lo, self.hi, self.back, self.label = lo, hi, back, label

    def sql(self):
        inner = (self.edge or "") + (":" + self.type if self.type else "")
        if (self.lo, self.hi) != (1, 1):
            inner += f"*{self.lo}..{self.hi}"
        dest = self.var + (":" + self.label if self.label else "")
        return (f"<-[{inner}]-" if self.back else f"-[{inner}]->") + f"({dest})"


def literal_sql(v):
    if v is None:
        return "NULL"
    if v is True:
        return "true"
    if v is False:
        return "false"
    if isinstance(v, str):
        return "'" + v.replace("'", "''") + "'"
    return repr(v)


class Stmt:
    """One SELECT ... FROM MATCH statement.

    items: (kind, arg, alias) with kind one of "field" (arg "v.f"), "count"
    (arg "*" or "v.f"), "distinct" ("v.f"), "sum", "avg", "min", "max"
    ("v.f"); alias None keeps the default name of a field item.
    where: (var, field, op, literal). group_by: ["v.f", ...]. order: (column
    or "v.f", desc). start: (var, label or None). filters: Bm25Filter and
    DWithinFilter, written after the conditions."""

    def __init__(self, start, hops, items, where=(), group_by=None, order=None, limit=None,
                 filters=()):
        self.start, self.hops, self.items = start, hops, items
        self.where, self.group_by, self.order, self.limit = where, group_by, order, limit
        self.filters = filters

    def sql(self):
        cols = []
        for kind, arg, alias in self.items:
            text = arg if kind == "field" else (
                f"COUNT({arg})" if kind == "count" else
                f"COUNT(DISTINCT {arg})" if kind == "distinct" else f"{kind.upper()}({arg})")
            cols.append(text + (f" AS {alias}" if alias else ""))
        var, label = self.start
        # an unlabelled start walks from every node ("(a)" alone names the node "a")
        head = f"({var}:{label})" if label else "()"
        out = f"SELECT {', '.join(cols)} FROM MATCH {head}"
        out += "".join(h.sql() for h in self.hops)
        conds = [f"{v}.{f} {op} {literal_sql(lit)}" for v, f, op, lit in self.where]
        conds += [f.sql() for f in self.filters]
        if conds:
            out += " WHERE " + " AND ".join(conds)
        if self.group_by:
            out += " GROUP BY " + ", ".join(self.group_by)
        if self.order:
            out += f" ORDER BY {self.order[0]}" + (" DESC" if self.order[1] else "")
        if self.limit is not None:
            out += f" LIMIT {self.limit}"
        return out

    def column(self, item):
        kind, arg, alias = item
        return alias or arg


# The edge a walk of a variable-length hop records for its hop (it names
# none: an edge variable there holds the walk's pseudo-fields only).
LONG_WALK = "long walk"


def walks(g, starts, hops):
    """Every path as (start, [node per hop], [edge per hop]), in the
    executor's order. A hop's edge is the edge a single-step walk took,
    LONG_WALK for a longer walk of a variable-length hop, None for a walk of
    depth 0, which ends where the hop starts without an edge.

    A hop whose range starts at 0 gives its depth-0 walks first (each walk
    in order that the hop's label admits where it stands), then its walks
    of depth 1 and more as a hop from depth 1 would."""
    cur = [(s, [], []) for s in starts if s in g.nodes]
    for h in hops:
        adj = g.rev if h.back else g.fwd

        def admitted(node):
            for other, e in adj[node]:
                if (h.type is None or e[2] == h.type) and other in g.nodes:
                    yield other, e

        def member(node):
            return h.label is None or g.nodes[node].get("_collection") == h.label

        def here(s, nodes):
            return nodes[-1] if nodes else s

        nxt = []
        if h.lo == 0:
            for s, nodes, edges in cur:
                node = here(s, nodes)
                if member(node):
                    nxt.append((s, nodes + [node], edges + [None]))
        if h.hi == 1:
            for s, nodes, edges in cur:
                for other, e in admitted(here(s, nodes)):
                    if member(other):
                        nxt.append((s, nodes + [other], edges + [e]))
        elif h.hi > 1:
            # level by level over every walk at once
            level = [(i, here(cur[i][0], cur[i][1])) for i in range(len(cur))]
            for depth in range(1, h.hi + 1):
                level = [(i, o) for i, n in level for o, _ in admitted(n)]
                if depth >= h.lo:
                    for i, o in level:
                        if member(o):
                            s, nodes, edges = cur[i]
                            nxt.append((s, nodes + [o], edges + [LONG_WALK]))
                if not level:
                    break
        cur = nxt
    return cur


def edge_binding(e):
    """What an edge variable binds for a hop's recorded edge: the walked
    edge's metadata, an object of the walk's pseudo-fields alone for a
    longer walk (the oracle reads none of them), null at depth 0."""
    if e is None:
        return None
    return {} if e is LONG_WALK else dict(e[3] or {})


def member_of(bound, field):
    """The member of a bound value (MISSING when it is no object or lacks
    the member: a null edge variable has no members)."""
    return bound.get(field, MISSING) if isinstance(bound, dict) else MISSING


def oracle(g, st, scores=None):
    """The rows of st over g, and whether their order is known (a start
    without a label walks from every node in id order, which Python does
    not know). scores(field, query) gives the BM25 scores of the nodes
    (slug -> score) when st has BM25 filters."""
    var, label = st.start
    starts = g.members(label) if label else list(g.nodes)
    ordered = label is not None
    default_var = st.hops[-1].var if st.hops else var
    rows = []
    for s, nodes, edges in walks(g, starts, st.hops):
        b = {var: g.bound(s)}
        for h, n, e in zip(st.hops, nodes, edges):
            b[h.var] = g.bound(n)
            if h.edge:
                b[h.edge] = edge_binding(e)
        if not all(cmp_apply(op, member_of(b[v], f), lit) for v, f, op, lit in st.where):
            continue
        if all(f.keeps(g, b[f.var or default_var]["_id"], scores) for f in st.filters):
            rows.append(b)

    def get(row, ref):
        v, f = ref.split(".", 1)
        return member_of(row[v], f) if v in row else MISSING

    has_agg = any(k != "field" for k, _, _ in st.items)
    if st.group_by:
        groups, keys = {}, []
        for r in rows:
            vals = [get(r, ref) for ref in st.group_by]
            vals = [None if x is MISSING else canonical(x) for x in vals]
            key = "\0".join(compact(x) for x in vals)
            if key not in groups:
                groups[key] = (vals, [])
                keys.append(key)
            groups[key][1].append(r)
        grouped = [groups[k] for k in keys]
    elif has_agg:
        grouped = [([], rows)]
    else:
        grouped = [([], [r]) for r in rows]

    out = []
    for vals, members in grouped:
        row = {}
        for item in st.items:
            kind, arg, _ = item
            col = st.column(item)
            if kind == "field":
                if st.group_by and arg in st.group_by:
                    row[col] = vals[st.group_by.index(arg)]
                else:
                    x = get(members[0], arg) if members else MISSING
                    row[col] = None if x is MISSING else x
            elif kind == "count" and arg == "*":
                row[col] = len(members)
            else:
                row[col] = aggregate(kind, [get(m, arg) for m in members])
        out.append((row, members[0] if members else None))

    if st.order:
        key, desc = st.order
        names = {st.column(i) for i in st.items}
        if key in names:
            kf = lambda rm: order_key(rm[0].get(key, MISSING))  # noqa: E731
        else:  # v.f of the row's first path
            kf = lambda rm: order_key(get(rm[1], key) if rm[1] else MISSING)  # noqa: E731
        out.sort(key=kf, reverse=desc)
    rows_out = [r for r, _ in out]
    if st.limit is not None:
        rows_out = rows_out[:st.limit]
    return rows_out, ordered
