"""BM25 and ST_DWITHIN filters in SELECT ... FROM MATCH through DB.query,
against the brute-force walk of match_oracle.py on seeded random graphs
(cycles, self-loops, parallel edges, a node outside the hop's label, a node
in no collection, an edge to a missing node), with and without a BM25 index
on the filtered field (and with b-tree indexes on the conditions' fields).
Without the index a statement with a BM25 filter is refused before it runs,
as a plain SELECT is.

A filter tests the node bound to its own variable: the start, a middle hop,
a hop of a variable-length range, or, when it names none, the last hop's
destination (the start node in a pattern without hops). It applies to the
paths before any grouping, under every shape: plain rows, LIMIT, COUNT(*),
streaming aggregates over edges, each grouped count, WITH stages. The
oracle reads each node's BM25 score from a plain SELECT over its collection
and measures ST_DWITHIN by the haversine distance of the stored centroid."""
import json
import math
import random

import pytest

import tolvane
from query_rows import run, texts
from match_oracle import Bm25Filter, DWithinFilter, Hop, Stmt, centroid, haversine_km, oracle
from match_oracle import random_graph

WORDS = ["graph", "walk", "path", "node", "edge", "tree"]
COLLECTIONS = ("c0", "c1", "c2")
SEEDS = range(5)
LON, LAT = 10.5, 59.5  # the centre of the generated geometries


def decorate(g, seed):
    """Give the random graph's nodes texts and geometries: a `bio` of a few
    words (missing on some, a number on one), a `geometry` Point or
    LineString around (LAT, LON) (missing on some, a text on one). The node
    in no collection gets a geometry but no text: a plain SELECT cannot
    read its score."""
    rng = random.Random(1000 + seed)
    for slug, doc in g.nodes.items():
        r = rng.random()
        if slug.startswith("free/"):
            pass
        elif r < 0.75:
            doc["bio"] = " ".join(rng.choice(WORDS) for _ in range(rng.randint(1, 5)))
        elif r < 0.8:
            doc["bio"] = 7
        r = rng.random()
        pos = lambda: [round(LON + rng.uniform(-0.6, 0.6), 4),  # noqa: E731
                       round(LAT + rng.uniform(-0.4, 0.4), 4)]
        if r < 0.55:
            doc["geometry"] = {"type": "Point", "coordinates": pos()}
        elif r < 0.75:
            doc["geometry"] = {"type": "LineString",
                               "coordinates": [pos() for _ in range(rng.randint(2, 3))]}
        elif r < 0.8:
            doc["geometry"] = "here"
    return g


def bm25(var, query, op, threshold, field="bio"):
    return Bm25Filter(var, field, query, op, threshold)


def near(var, km, lon=LON, lat=LAT):
    return DWithinFilter(var, lon, lat, km)


def cnt(alias="n"):
    return ("count", "*", alias)


def fld(ref, alias=None):
    return ("field", ref, alias)


A0 = ("a", "c0")
A1 = ("a", "c1")
IDS_AB = [fld("a._id"), fld("b._id")]
IDS_AMB = [fld("a._id"), fld("m._id"), fld("b._id")]

# (name, statement): name says where the filter sits and the shape it runs under.
SHAPES = [
    # --- plain rows
    ("rows-start-bm25", Stmt(A0, [Hop("b", type="t0")], IDS_AB,
                             filters=[bm25("a", "graph walk", ">", 0.0)])),
    ("rows-middle-bm25", Stmt(A0, [Hop("m", type="t0"), Hop("b")], IDS_AMB,
                              filters=[bm25("m", "path", ">=", 0.4)])),
    ("rows-last-unlabelled-bm25", Stmt(A0, [Hop("b", lo=1, hi=2)], IDS_AB,
                                       filters=[bm25(None, "walk", "<", 0.6)])),
    ("rows-last-eq-zero", Stmt(A1, [Hop("b")], IDS_AB, filters=[bm25(None, "tree", "=", 0.0)])),
    ("rows-last-neq-zero", Stmt(A1, [Hop("b")], IDS_AB, filters=[bm25("b", "tree", "!=", 0.0)])),
    ("rows-lte", Stmt(A0, [Hop("b", back=True)], IDS_AB, filters=[bm25("b", "node", "<=", 0.6)])),
    ("rows-unindexed-field-gt", Stmt(A0, [Hop("b")], IDS_AB,
                                     filters=[bm25("b", "p", ">", 0.0, field="g")])),
    ("rows-unindexed-field-gte", Stmt(A0, [Hop("b")], IDS_AB,
                                      filters=[bm25("b", "p", ">=", 0.0, field="g")])),
    ("rows-start-near", Stmt(A0, [Hop("b", type="t0")], IDS_AB, filters=[near("a", 35.0)])),
    ("rows-middle-near", Stmt(A0, [Hop("m"), Hop("b", type="t1")], IDS_AMB,
                              filters=[near("m", 30.0, lon=10.3, lat=59.6)])),
    ("rows-last-unlabelled-near", Stmt(A0, [Hop("m", label="c0"), Hop("b")], IDS_AMB,
                                       filters=[near(None, 25.0)])),
    ("rows-var-length-near", Stmt(A0, [Hop("b", lo=1, hi=3, label="c1")], IDS_AB,
                                  filters=[near("b", 40.0)])),
    ("rows-var-length-middle", Stmt(A1, [Hop("m", lo=0, hi=2), Hop("b", type="t0")], IDS_AMB,
                                    filters=[bm25("m", "edge", ">", 0.0)])),
    ("rows-two-filters-and-where", Stmt(A0, [Hop("m", type="t0"), Hop("b")],
                                        IDS_AMB + [fld("b.w")], where=[("b", "w", ">", 0)],
                                        filters=[bm25("a", "walk", ">", 0.0),
                                                 near("b", 45.0)])),
    ("rows-limit", Stmt(A0, [Hop("b", lo=1, hi=2)], IDS_AB,
                        filters=[bm25(None, "graph", ">", 0.15)], limit=3)),
    ("rows-order-limit", Stmt(A0, [Hop("b")], IDS_AB + [fld("b.w")], order=("b.w", True),
                              filters=[near("b", 40.0)], limit=4)),
    # --- COUNT(*) (the counting short-cut would count unfiltered paths)
    ("count-start", Stmt(A0, [Hop("b", lo=1, hi=2)], [cnt()],
                         filters=[bm25("a", "graph", ">", 0.0)])),
    ("count-middle", Stmt(A0, [Hop("m"), Hop("b", type="t0")], [cnt()],
                          filters=[near("m", 35.0)])),
    ("count-last", Stmt(A1, [Hop("b", type="t0", lo=1, hi=3)], [cnt()],
                        filters=[bm25(None, "walk path", ">=", 0.5)])),
    ("count-limit-1", Stmt(A0, [Hop("b")], [cnt()], filters=[near(None, 30.0)], limit=1)),
    ("count-none-kept", Stmt(A0, [Hop("b")], [cnt(), ("sum", "b.w", "s")],
                             filters=[near(None, 0.001, lon=0.0, lat=0.0)])),
    # --- streaming over one hop's edges
    ("stream-edge-sum", Stmt(A0, [Hop("b", edge="r", type="t0")],
                             [("sum", "r.x", "s"), ("max", "r.x", "hi"), cnt()],
                             filters=[bm25("b", "graph walk", ">", 0.2)])),
    ("stream-start-filter", Stmt(A1, [Hop("b", edge="r", back=True)],
                                 [("sum", "r.x", "s"), cnt()], filters=[near("a", 40.0)])),
    # --- GROUP BY (each grouped count strategy, and fast grouping)
    ("group-dest", Stmt(A0, [Hop("b", lo=1, hi=2)], [fld("b.g"), cnt()], group_by=["b.g"],
                        filters=[bm25("b", "graph", ">", 0.0)])),
    ("group-dest-filter-start", Stmt(A0, [Hop("b", type="t0")], [fld("b.v"), cnt()],
                                     group_by=["b.v"], filters=[near("a", 35.0)])),
    ("group-start", Stmt(A0, [Hop("b", type="t0", lo=1, hi=2)], [fld("a.g"), cnt()],
                         group_by=["a.g"], filters=[bm25(None, "tree node", "<", 0.4)])),
    ("group-tuple-middle", Stmt(A0, [Hop("m", type="t0"), Hop("b", label="c1")],
                                [fld("m.g"), fld("b.g"), cnt()], group_by=["m.g", "b.g"],
                                filters=[bm25("m", "walk", ">", 0.0)])),
    ("group-fast-aggs", Stmt(A0, [Hop("b", lo=1, hi=2)],
                             [fld("b.g"), ("sum", "b.w", "s"), ("avg", "b.v", "av"),
                              ("distinct", "b.v", "d"), cnt()],
                             group_by=["b.g"], filters=[near(None, 40.0)])),
    ("group-order", Stmt(A1, [Hop("b")], [fld("b.w"), cnt()], group_by=["b.w"],
                         order=("n", True), filters=[bm25("a", "path", ">=", 0.0),
                                                     bm25("b", "path", "<", 0.8)])),
    ("group-all-filtered", Stmt(A0, [Hop("b")], [fld("b.g"), cnt()], group_by=["b.g"],
                                filters=[bm25("b", "nothing", ">", 0.0)])),
    # --- no hops: the filter tests the start node
    ("nohop-rows", Stmt(A0, [], [fld("a._id"), fld("a.g")],
                        filters=[bm25(None, "graph", ">", 0.0)])),
    ("nohop-rows-var", Stmt(A1, [], [fld("a._id")], filters=[near("a", 30.0)])),
    ("nohop-count", Stmt(A0, [], [cnt()], filters=[near(None, 35.0)])),
    ("nohop-count-bm25", Stmt(A1, [], [cnt(), ("sum", "a.w", "s")],
                              filters=[bm25("a", "walk", "<=", 0.5)])),
    ("nohop-group", Stmt(A0, [], [fld("a.g"), cnt()], group_by=["a.g"],
                         filters=[bm25(None, "edge tree", ">", 0.0)])),
    ("nohop-limit", Stmt(A0, [], [fld("a._id")], filters=[near(None, 40.0)], limit=2)),
]


BTREE = [(c, f) for c in COLLECTIONS for f in ("v", "w", "g")]


@pytest.fixture(scope="module", params=["no-bm25-index", "bm25-index", "bm25-and-btree"])
def dbs(request):
    out = {}
    for seed in SEEDS:
        g = decorate(random_graph(seed), seed)
        d = g.load(tolvane.DB(), BTREE if request.param == "bm25-and-btree" else ())
        if request.param != "no-bm25-index":
            d.execute("CREATE INDEX ON c0 USING bm25 (bio)")
        out[seed] = (g, d, Scores(d))
    yield request.param, out
    for _, d, _ in out.values():
        d.close()


class Scores:
    """Each node's BM25 score, read once per (field, query) from a plain
    SELECT over every collection."""

    def __init__(self, db):
        self.db, self.maps = db, {}

    def __call__(self, field, query):
        key = (field, query)
        if key not in self.maps:
            m = {}
            for coll in COLLECTIONS:
                try:
                    hits = self.db.query(f"SELECT _id, BM25({field}, $1) AS s FROM {coll}",
                                         [query])
                except OSError as e:
                    # No index: no scores (a MATCH filter is refused).
                    assert str(e) == f"no bm25 index on field '{field}'"
                    break
                for h in hits:
                    r = json.loads(h.payload)
                    m[r["_id"]] = r["s"]
            self.maps[key] = m
        return self.maps[key]


def refused_without_index(kind, d, st, sql=None):
    """A statement with a BM25 filter over a field without a BM25 index
    (bio without the fixture's index, any other field always) is refused
    before it runs, whatever its shape; True when it was."""
    indexed = set() if kind == "no-bm25-index" else {"bio"}
    missing = [f.field for f in st.filters if isinstance(f, Bm25Filter)
               and f.field not in indexed]
    if not missing:
        return False
    with pytest.raises(OSError, match=f"^no bm25 index on field '{missing[0]}'$"):
        d.query(sql or st.sql())
    return True


@pytest.mark.parametrize("name,st", SHAPES, ids=[s[0] for s in SHAPES])
def test_filter_shape_against_oracle(dbs, name, st):
    kind, graphs = dbs
    sql = st.sql()
    for seed, (g, d, scores) in graphs.items():
        if refused_without_index(kind, d, st):
            continue
        want, ordered = oracle(g, st, scores)
        assert ordered
        assert texts(run(d, sql)) == texts(want), (seed, sql)


def test_filters_narrow_without_emptying():
    """The table is no table of trivial filters: with the index, most
    filters keep some paths and drop others."""
    d_graphs = []
    for seed in SEEDS:
        g = decorate(random_graph(seed), seed)
        d = g.load(tolvane.DB())
        d.execute("CREATE INDEX ON c0 USING bm25 (bio)")
        d_graphs.append((g, d, Scores(d)))
    narrowing = 0
    for _, st in SHAPES:
        bare = Stmt(st.start, st.hops, [fld(st.start[0] + "._id")], st.where)
        for g, _, scores in d_graphs:
            all_rows, _ = oracle(g, bare)
            kept, _ = oracle(g, Stmt(bare.start, bare.hops, bare.items, bare.where,
                                     filters=st.filters), scores)
            narrowing += 0 < len(kept) < len(all_rows)
    for _, d, _ in d_graphs:
        d.close()
    assert narrowing > len(SHAPES) * len(SEEDS) * 0.6


def test_filters_on_a_key_anchored_hop(dbs):
    """A hop whose destination is fixed by `_key` is answered from that
    node's incoming edges; the filters still test the start and the
    destination. Per graph, the node with the most incoming paths from c0.
    Its paths come in incoming-edge order, not start order: they compare as
    a multiset."""
    kind, graphs = dbs
    narrowed = 0
    for g, d, scores in graphs.values():
        starts = set(g.members("c0"))
        best = max((s for s in g.nodes if g.nodes[s].get("_collection") in ("c0", "c1")),
                   key=lambda s: sum(f in starts for f, _ in g.rev[s]))
        label, key = best.split("/")
        for filters in ([near("a", 40.0)], [bm25("a", "walk", ">", 0.0)],
                        [bm25(None, "graph", "<", 0.2)], [near(None, 30.0)]):
            for items in (IDS_AB, [cnt()]):
                st = Stmt(A0, [Hop("b", label=label)], items, where=[("b", "_key", "=", key)],
                          filters=filters)
                if refused_without_index(kind, d, st):
                    continue
                want, _ = oracle(g, st, scores)
                assert sorted(texts(run(d, st.sql()))) == sorted(texts(want)), st.sql()
            every, _ = oracle(g, Stmt(A0, st.hops, IDS_AB, st.where))
            narrowed += 0 < len(oracle(g, st, scores)[0]) < len(every)
    assert narrowed


def test_bm25_scores_differ_with_the_index(dbs):
    """Without the index a plain SELECT has no scores to give (the oracle's
    map is empty, and a MATCH filter is refused); with it the nodes whose
    text holds the word score above 0."""
    kind, graphs = dbs
    scored = 0
    for g, d, scores in graphs.values():
        m = scores("bio", "graph")
        if kind == "no-bm25-index":
            assert m == {}
            continue
        assert set(m) == {s for s, doc in g.nodes.items()
                          if doc.get("_collection") in COLLECTIONS}
        positive = {s for s, x in m.items() if x > 0}
        assert all("graph" in str(g.nodes[s].get("bio")) for s in positive)
        scored += len(positive)
    assert (scored > 0) == (kind != "no-bm25-index")


def test_dwithin_radius_boundary(dbs):
    """A radius of exactly the centroid's distance keeps the node; the next
    smaller double drops it. Also for a LineString, whose centroid is the
    mean of its positions."""
    _, graphs = dbs
    for g, d, _ in graphs.values():
        for kind in ("Point", "LineString"):
            slug = next((s for s in g.members("c0")
                         if isinstance(g.nodes[s].get("geometry"), dict)
                         and g.nodes[s]["geometry"]["type"] == kind), None)
            if slug is None:
                continue
            lat, lon = centroid(g.nodes[slug])
            dist = haversine_km(lat, lon, 59.0, 10.0)
            assert dist > 0
            for km, kept in ((dist, True), (math.nextafter(dist, 0.0), False)):
                sql = (f"SELECT a._id FROM MATCH (a:c0) WHERE a._key = '{slug[3:]}' "
                       f"AND ST_DWITHIN(a.geometry, POINT(10.0 59.0), {km!r})")
                assert run(d, sql) == ([{"a._id": slug}] if kept else []), sql


def test_bm25_threshold_at_a_score(dbs):
    """A threshold equal to a node's score: = keeps the nodes of that score,
    >= keeps them too, > drops them; on the start and the last hop."""
    kind, graphs = dbs
    tried = 0
    for g, d, scores in graphs.values():
        m = scores("bio", "walk")
        positive = sorted({x for x in m.values() if x > 0})
        for x in positive[len(positive) // 2:][:1] or [0.0]:
            tried += x > 0
            for op in ("=", ">=", ">", "!=", "<="):
                for st in (Stmt(A0, [], [fld("a._id")], filters=[bm25("a", "walk", op, x)]),
                           Stmt(A0, [Hop("b", type="t0")], IDS_AB,
                                filters=[bm25(None, "walk", op, x)])):
                    if refused_without_index(kind, d, st):
                        continue
                    want, _ = oracle(g, st, scores)
                    assert texts(run(d, st.sql())) == texts(want), st.sql()
    assert (tried > 0) == (kind != "no-bm25-index")


def test_filters_run_on_the_first_pattern_of_a_with_pipeline(dbs):
    """With WITH stages the filters test the first pattern's paths: the
    WITH grouping sees only the kept ones."""
    kind, graphs = dbs
    cases = [
        [bm25("b", "graph", ">", 0.0)],
        [near(None, 35.0)],
        [bm25("a", "walk", ">", 0.0), near("b", 45.0)],
    ]
    for g, d, scores in graphs.values():
        for filters in cases:
            st = Stmt(A0, [Hop("b", type="t0")], [fld("b._id", "x"), cnt("k")],
                      group_by=["b._id"], filters=filters)
            where = " AND ".join(f.sql() for f in filters)
            sql = (f"SELECT x._id AS x, k FROM MATCH (a:c0)-[:t0]->(b) WHERE {where} "
                   "WITH b AS x, COUNT(*) AS k MATCH ('none')")
            if refused_without_index(kind, d, st, sql):
                continue
            want, _ = oracle(g, st, scores)
            assert texts(run(d, sql)) == texts(want), sql
            # a second hop from the carried node
            want2 = []
            for r in want:
                for t, e in g.fwd[r["x"]]:
                    if e[2] == "t1" and t in g.nodes:
                        want2.append({"x": r["x"], "k": r["k"], "c._id": t})
            sql2 = (f"SELECT x._id AS x, k, c._id FROM MATCH (a:c0)-[:t0]->(b) WHERE {where} "
                    "WITH b AS x, COUNT(*) AS k MATCH (x)-[:t1]->(c)")
            assert texts(run(d, sql2)) == texts(want2), sql2


@pytest.mark.parametrize("sql,message", [
    ("SELECT b._id FROM MATCH (a:c0)-[r]->(b) WHERE BM25(r.bio, 'graph') > 0", "edge variable"),
    ("SELECT b._id FROM MATCH (a:c0)-[r]->(b) WHERE ST_DWITHIN(z.geometry, POINT(1 2), 3)",
     "does not bind"),
])
def test_filter_on_no_node_is_refused(dbs, sql, message):
    _, graphs = dbs
    d = graphs[0][1]
    with pytest.raises(Exception) as e:
        d.query(sql)
    assert message in str(e.value)
