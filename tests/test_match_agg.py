"""Aggregating SELECT ... FROM MATCH through DB.query against the brute-force
oracle of match_oracle.py, on seeded random graphs, with and without b-tree
indexes on the grouped and filtered fields. Each statement shape aims at
one route of the executor (the COUNT(*) path, streaming over edges, the
start, destination and node-tuple grouped counts, fast grouping, the row
path); rows and their order must equal the oracle's."""
import json
import time

import pytest

import tolvane
from query_rows import now_seconds, texts
from match_oracle import Hop, Stmt, oracle, random_graph

A0 = ("a", "c0")
A1 = ("a", "c1")


def cnt(alias="n", arg="*"):
    return ("count", arg, alias)


def fld(ref, alias=None):
    return ("field", ref, alias)


AGGS_B = [("sum", "b.w", "s"), ("avg", "b.v", "av"), ("min", "b.v", "lo"),
          ("max", "b.w", "hi"), ("distinct", "b.v", "d")]

# (name, statement): name says the route the shape aims at.
SHAPES = [
    # --- COUNT(*) path
    ("count", Stmt(A0, [Hop("b", type="t0")], [cnt()])),
    ("count-two-aliases", Stmt(A0, [Hop("b", lo=1, hi=3, label="c1")],
                               [cnt(), cnt("m", "b.v")])),
    ("count-back-var-then-hop", Stmt(A1, [Hop("b", type="t1", lo=0, hi=2, back=True,
                                              label="c0"), Hop("c", type="t0")], [cnt()])),
    ("count-labelled-var", Stmt(A0, [Hop("b", type="t0", lo=2, hi=3, label="c0")], [cnt()])),
    ("count-limit-1", Stmt(A0, [Hop("b", lo=1, hi=2)], [cnt()], limit=1)),
    ("count-limit-0", Stmt(A0, [Hop("b")], [cnt()], limit=0)),
    ("count-empty", Stmt(A0, [Hop("b", type="t0", label="nowhere")], [cnt()])),
    ("count-unlabelled-start", Stmt(("a", None), [Hop("b", type="t0", lo=1, hi=2)], [cnt()])),
    # --- streaming over one hop's edges
    ("stream", Stmt(A0, [Hop("b", edge="r", type="t0", label="c1")],
                    [("sum", "r.x", "s"), ("avg", "r.x", "av"), ("min", "r.x", "lo"),
                     ("max", "r.x", "hi"), cnt()])),
    ("stream-back-untyped", Stmt(A1, [Hop("b", edge="r", back=True)],
                                 [("sum", "r.x", "s"), ("max", "r.x", "hi"), cnt()])),
    ("stream-none", Stmt(A0, [Hop("b", edge="r", label="nowhere")],
                         [("sum", "r.x", "s"), ("avg", "r.x", "av"), ("min", "r.x", "lo"),
                          cnt()])),
    # --- start grouping
    ("start-group", Stmt(A0, [Hop("b", type="t0", lo=1, hi=2)], [fld("a.g"), cnt()],
                         group_by=["a.g"])),
    ("start-group-2", Stmt(A1, [Hop("b"), Hop("c", type="t1", label="c0")],
                           [cnt(), fld("a.v", "k"), fld("a.w")], where=[("c", "w", ">", 1)],
                           group_by=["a.w", "a.v"])),
    ("start-group-fixed", Stmt(A1, [Hop("b", type="t0", lo=2, hi=2, back=True),
                                    Hop("c", lo=0, hi=1, label="c0")],
                               [fld("a.v"), fld("a.g"), cnt()], group_by=["a.v", "a.g"])),
    # --- destination-only form
    ("dest-group", Stmt(A0, [Hop("b", lo=1, hi=3, label="c1")], [fld("b.v"), cnt()],
                        group_by=["b.v"])),
    ("dest-group-back-limit", Stmt(A1, [Hop("b", type="t0", back=True)], [cnt(), fld("b.g")],
                                   group_by=["b.g"], limit=2)),
    ("dest-group-two-hops", Stmt(A0, [Hop("x", type="t0"), Hop("b", type="t0", lo=0, hi=2,
                                                               label="c0")],
                                 [fld("b.v"), fld("b.w"), cnt()], where=[("b", "w", ">=", 2)],
                                 group_by=["b.v", "b.w"])),
    ("dest-group-neq", Stmt(A0, [Hop("b", type="t1", label="c1")], [fld("b.v"), cnt()],
                            where=[("b", "v", "!=", 1)], group_by=["b.v"])),
    ("dest-group-null", Stmt(A0, [Hop("b", lo=1, hi=2)], [fld("b.g"), cnt()],
                             where=[("b", "v", "=", None)], group_by=["b.g"])),
    ("dest-group-key", Stmt(A0, [Hop("b", label="c0")], [fld("b.w"), cnt()],
                            where=[("b", "_key", "=", "n3")], group_by=["b.w"])),
    # --- node-tuple form
    ("tuple-group", Stmt(A0, [Hop("b", type="t0"), Hop("c", lo=1, hi=2, label="c1")],
                         [fld("b.g"), fld("c.v"), cnt()], group_by=["b.g", "c.v"])),
    ("tuple-group-middle", Stmt(A0, [Hop("b", edge="r", type="t0"), Hop("c", type="t1")],
                                [fld("b.w"), cnt()], where=[("c", "v", "=", 1)],
                                group_by=["b.w"])),
    ("tuple-group-cond-middle", Stmt(A1, [Hop("b", edge="r", type="t0"), Hop("c", type="t0")],
                                     [fld("c.w"), cnt()], where=[("b", "w", "<", 3)],
                                     group_by=["c.w"])),
    ("tuple-group-var-both-sides", Stmt(A0, [Hop("b", edge="r", type="t0", lo=1, hi=2),
                                             Hop("c", type="t1", lo=0, hi=2)],
                                        [fld("b.w"), cnt()], group_by=["b.w"])),
    ("tuple-group-skip", Stmt(A1, [Hop("b", lo=2, hi=3, back=True, label="c0"), Hop("x"),
                                   Hop("c", type="t0")],
                              [fld("c.v"), fld("b.g"), cnt()], group_by=["c.v", "b.g"])),
    # --- fast grouping (general path, aggregates straight from payloads)
    ("fast-group", Stmt(A0, [Hop("b", lo=1, hi=2)], [fld("b.g")] + AGGS_B + [cnt()],
                        group_by=["b.g"])),
    ("fast-no-group", Stmt(A0, [Hop("b", type="t0"), Hop("c", type="t1")],
                           [("sum", "b.w", "s"), ("avg", "c.w", "av"), ("max", "c.v", "hi"),
                            cnt()], where=[("b", "v", ">", 0)])),
    ("fast-no-group-limit-0", Stmt(A0, [Hop("b")], [("distinct", "b.g", "d")], limit=0)),
    ("fast-empty", Stmt(A0, [Hop("b")], AGGS_B + [cnt(), fld("b.v")],
                        where=[("b", "w", ">", 100)])),
    ("fast-empty-grouped", Stmt(A0, [Hop("b")], [fld("b.v"), ("sum", "b.w", "s")],
                                where=[("b", "w", ">", 100)], group_by=["b.v"])),
    # --- what must take the row path
    ("rows-mixed-group", Stmt(A0, [Hop("b", type="t0")], [fld("a.g"), fld("b.g"), cnt()],
                              group_by=["a.g", "b.g"])),
    ("rows-start-cond", Stmt(A0, [Hop("b", type="t0")], [fld("b.v"), cnt()],
                             where=[("a", "w", ">", 1)], group_by=["b.v"])),
    ("rows-edge-cond", Stmt(A0, [Hop("b", edge="r", type="t0")], [fld("b.v"), cnt()],
                            where=[("r", "x", ">", 1)], group_by=["b.v"])),
    ("rows-edge-group", Stmt(A0, [Hop("b", edge="r")], [fld("r.s"), cnt()], group_by=["r.s"])),
    ("rows-edge-sum", Stmt(A0, [Hop("b", edge="r")], [fld("b.v"), ("sum", "r.x", "s")],
                           group_by=["b.v"])),
    ("rows-start-carried", Stmt(A1, [Hop("b", lo=1, hi=2)], [fld("a.g"), ("sum", "b.w", "s")],
                                group_by=["a.g"])),
    ("rows-distinct-start", Stmt(A0, [Hop("b")], [fld("b.g"), ("distinct", "a.v", "d"), cnt()],
                                 group_by=["b.g"])),
    ("rows-count-start-cond", Stmt(A0, [Hop("b", lo=1, hi=2)], [cnt()],
                                   where=[("a", "g", "=", "p")])),
    ("rows-count-edge-cond", Stmt(A0, [Hop("b", edge="r")], [cnt(), ("sum", "r.x", "s")],
                                  where=[("r", "x", ">", 2)])),
    ("rows-plain", Stmt(A0, [Hop("b", lo=1, hi=2)], [fld("a._id"), fld("b._id"), fld("b.v")],
                        where=[("b", "v", ">", 0)], limit=5)),
    # --- ordering and LIMIT by the driver
    ("order-count-desc", Stmt(A0, [Hop("b", lo=1, hi=2)], [fld("b.g"), cnt()],
                              group_by=["b.g"], order=("n", True), limit=2)),
    ("order-key", Stmt(A0, [Hop("b", lo=1, hi=3)], [fld("b.v"), cnt()], group_by=["b.v"],
                       order=("b.v", False))),
    ("order-start-group-desc", Stmt(A0, [Hop("b")], [fld("a.v"), cnt()], group_by=["a.v"],
                                    order=("a.v", True), limit=3)),
    ("order-sum", Stmt(A1, [Hop("b", lo=1, hi=2)], [fld("b.g"), ("sum", "b.w", "s")],
                       group_by=["b.g"], order=("s", False))),
    ("order-hidden", Stmt(A0, [Hop("b", type="t0")], [fld("b._id")], order=("b.w", True),
                          limit=4)),
    ("order-hidden-grouped", Stmt(A0, [Hop("b", lo=1, hi=2)], [fld("b.g"), cnt()],
                                  group_by=["b.g"], order=("b.w", False))),
    ("order-count-path", Stmt(A0, [Hop("b")], [cnt()], order=("n", False))),
    # --- hops from depth 0 (ending first where they start) on every route
    ("zero-count-last", Stmt(A0, [Hop("b", type="t0", lo=0, hi=1, label="c1")], [cnt()])),
    ("zero-count-only", Stmt(A1, [Hop("b", lo=0, hi=0, label="c1"), Hop("c", lo=0, hi=2)],
                             [cnt()])),
    ("zero-stream-declined", Stmt(A0, [Hop("b", edge="r", type="t0", lo=0, hi=1)],
                                  [("sum", "r.x", "s"), ("max", "r.x", "hi"), cnt()])),
    ("zero-start-group", Stmt(A1, [Hop("b", type="t0", lo=0, hi=1)], [fld("a.g"), cnt()],
                              group_by=["a.g"])),
    ("zero-start-group-fixed", Stmt(A0, [Hop("b", lo=0, hi=0), Hop("c", type="t1")],
                                    [fld("a.w"), cnt()], group_by=["a.w"])),
    ("zero-dest-group", Stmt(A0, [Hop("b", lo=0, hi=2, label="c0")], [fld("b.v"), cnt()],
                             group_by=["b.v"])),
    ("zero-dest-group-key", Stmt(A0, [Hop("b", lo=0, hi=1, label="c0")], [fld("b.w"), cnt()],
                                 where=[("b", "_key", "=", "n3")], group_by=["b.w"])),
    ("zero-tuple-group", Stmt(A0, [Hop("b", type="t0", lo=0, hi=1), Hop("c", lo=0, hi=1)],
                              [fld("b.g"), fld("c.g"), cnt()], group_by=["b.g", "c.g"])),
    ("zero-fast-group", Stmt(A0, [Hop("b", lo=0, hi=2)], [fld("b.g")] + AGGS_B + [cnt()],
                             group_by=["b.g"])),
    ("zero-rows-edge-group", Stmt(A0, [Hop("b", edge="r", lo=0, hi=1)], [fld("r.s"), cnt()],
                                  group_by=["r.s"])),
    ("zero-rows-edge-cond", Stmt(A0, [Hop("b", edge="r", lo=0, hi=1)],
                                 [fld("b.v"), ("sum", "r.x", "s"), cnt()],
                                 where=[("r", "x", "!=", 2)], group_by=["b.v"])),
    ("zero-rows-plain", Stmt(A0, [Hop("b", lo=0, hi=1), Hop("c", lo=0, hi=2, label="c1")],
                             [fld("a._id"), fld("b._id"), fld("c._id")],
                             where=[("c", "w", ">=", 1)], limit=7)),
    ("zero-order-hidden", Stmt(A0, [Hop("b", lo=0, hi=1)], [fld("b._id")], order=("b.w", True),
                               limit=5)),
]

INDEXES = [(c, f) for c in ("c0", "c1", "c2") for f in ("v", "w", "g")]
SEEDS = range(6)


@pytest.fixture(scope="module", params=["payloads", "btree"])
def dbs(request):
    out = {}
    for seed in SEEDS:
        g = random_graph(seed)
        out[seed] = (g, g.load(tolvane.DB(), INDEXES if request.param == "btree" else ()))
    yield out
    for _, d in out.values():
        d.close()


@pytest.mark.parametrize("name,st", SHAPES, ids=[s[0] for s in SHAPES])
def test_shape_against_oracle(dbs, name, st):
    sql = st.sql()
    for seed, (g, d) in dbs.items():
        want, ordered = oracle(g, st)
        got = [json.loads(h.payload) for h in d.query(sql)]
        if ordered:
            assert texts(got) == texts(want), (seed, sql)
        else:
            assert sorted(texts(got)) == sorted(texts(want)), (seed, sql)


def test_shapes_hit_something():
    """The table is no table of empty answers."""
    nonempty = 0
    for seed in SEEDS:
        g = random_graph(seed)
        for _, st in SHAPES:
            rows, _ = oracle(g, st)
            nonempty += any(v not in (0, None, 0.0) for r in rows for v in r.values())
    assert nonempty > len(SHAPES) * len(SEEDS) * 0.7


def test_group_keys_one_and_one_point_zero():
    """1, 1.0 and an indexed 1 are one group printed 1, also from an index."""
    for indexed in (False, True):
        d = tolvane.DB()
        d.put("s/a", json.dumps({"_collection": "s", "v": 1}))
        for i, v in enumerate([1, 1.0, 2.5, "1", None]):
            d.put(f"t/n{i}", json.dumps({"_collection": "t", "v": v}))
            d.link("s/a", f"t/n{i}", "e")
        d.put("t/n9", json.dumps({"_collection": "t"}))
        d.link("s/a", "t/n9", "e")
        if indexed:
            d.execute("CREATE INDEX ON t USING btree (v)")
            d.execute("CREATE INDEX ON s USING btree (v)")
        rows = [h.payload for h in d.query(
            "SELECT b.v, COUNT(*) AS n FROM MATCH (a:s)-[:e]->(b:t) GROUP BY b.v")]
        assert rows == ['{"b.v":1,"n":2}', '{"b.v":2.5,"n":1}', '{"b.v":"1","n":1}',
                        '{"b.v":null,"n":2}']
        rows = [h.payload for h in d.query(
            "SELECT a.v, COUNT(*) AS n FROM MATCH (a:s)-[:e]->(b:t) GROUP BY a.v")]
        assert rows == ['{"a.v":1,"n":6}']
        d.close()


def test_now_is_rfc3339_text_on_every_route():
    d = tolvane.DB()
    random_graph(3).load(d)
    t0 = int(time.time())
    for sql in [
        "SELECT a.g, NOW() AS t, COUNT(*) FROM MATCH (a:c0)-[]->(b) GROUP BY a.g",
        "SELECT b.g, NOW() AS t, COUNT(*) FROM MATCH (a:c0)-[]->(b) GROUP BY b.g",
        "SELECT b.g, c.g, NOW() AS t FROM MATCH (a:c0)-[]->(b)-[]->(c) GROUP BY b.g, c.g",
        "SELECT SUM(r.x), NOW() AS t FROM MATCH (a:c0)-[r]->(b)",
        "SELECT SUM(b.w), NOW() AS t FROM MATCH (a:c0)-[r]->(b)",
    ]:
        rows = [json.loads(h.payload) for h in d.query(sql)]
        assert rows, sql
        for r in rows:
            assert t0 <= now_seconds(r["t"]) <= int(time.time()), sql
    d.close()


def test_count_past_64_bits_fails_and_the_next_query_answers():
    d = tolvane.DB()
    for s in ("s/n0", "g/n1", "g/n2"):
        d.put(s, json.dumps({"_collection": s[0], "v": 1}))
    for f in ("s/n0", "g/n1", "g/n2"):
        for t in ("s/n0", "g/n1", "g/n2"):
            if f != t:
                d.link(f, t, "e")
    # from one node of a triangle linked both ways: 2 + 4 + ... + 2^63 walks
    assert [h.payload for h in d.query(
        "SELECT COUNT(*) AS n FROM MATCH (a:s)-[:e*1..63]->(b)")] == ['{"n":18446744073709551614}']
    for sql in ["SELECT COUNT(*) AS n FROM MATCH (a:s)-[:e*1..64]->(b)",
                "SELECT b.v, COUNT(*) AS n FROM MATCH (a:s)-[:e*1..70]->(b) GROUP BY b.v"]:
        with pytest.raises(IOError) as e:
            d.query(sql)
        assert "path count exceeds 2^64-1" in str(e.value)
    assert [h.payload for h in d.query(
        "SELECT COUNT(*) AS n FROM MATCH (a:s)-[:e*1..2]->(b)")] == ['{"n":6}']
    d.close()


@pytest.mark.parametrize("name,st", SHAPES, ids=[s[0] for s in SHAPES])
def test_shape_limit_0_and_no_match(dbs, name, st):
    """LIMIT 0 gives no row on every route; a start collection without
    members gives one row of empty aggregates without GROUP BY, else none."""
    g, d = dbs[0]
    variants = [Stmt(st.start, st.hops, st.items, st.where, st.group_by, st.order, 0)]
    if st.start[1] is not None:
        variants.append(Stmt((st.start[0], "c9"), st.hops, st.items, st.where, st.group_by,
                             st.order, st.limit))
    for v in variants:
        want, _ = oracle(g, v)
        got = [json.loads(h.payload) for h in d.query(v.sql())]
        assert texts(got) == texts(want), v.sql()
