"""Randomized sequences of link, link_meta, unlink, edge INSERT and DELETE
statements, puts that move a node between collections, remove and DELETE
FROM, against a Python model of a multigraph: edges leaving or reaching a
node that does not exist (yet) are counted, and walks see them once both
ends exist; removing a slug takes its edges, whether or not it is a node,
and an edge DELETE counts the edges it removed. After every step the
edge and node counts, edge_schema, edge_types_from_collection, SHOW EDGES
and MATCH listings (both directions, with edge metadata) must match the
model; in a directory database also after COMPACT and reopen."""
import collections
import json
import random

import pytest

from query_rows import opened

COLLS = ["ca", "cb"]
SLUGS = ["n/%d" % i for i in range(8)]
TYPES = ["knows", "likes"]


class Model:
    def __init__(self):
        self.nodes = {}      # slug -> collection
        self.edges = []      # [from, to, type, meta or None]

    def remove(self, slug):
        # Removing a slug takes the edges naming it, also when it is no node.
        self.nodes.pop(slug, None)
        self.edges = [e for e in self.edges if slug not in (e[0], e[1])]

    def unlink(self, f, t, ty):
        kept = [e for e in self.edges if (e[0], e[1], e[2]) != (f, t, ty)]
        gone = len(self.edges) - len(kept)
        self.edges = kept
        return gone

    def live(self):
        return [e for e in self.edges if e[0] in self.nodes and e[1] in self.nodes]


def step(rng, db, model, log):
    kind = rng.choices(["put", "remove", "link", "link_meta", "unlink", "insert_edges",
                        "delete_edges", "delete_from", "txn"],
                       [3, 1, 4, 3, 2, 2, 1, 1, 1])[0]
    f, t, ty = rng.choice(SLUGS), rng.choice(SLUGS), rng.choice(TYPES)
    log.append((kind, f, t, ty))
    if kind == "put":
        coll = rng.choice(COLLS)
        db.put(f, json.dumps({"_collection": coll, "v": rng.randrange(3)}))
        model.nodes[f] = coll
    elif kind == "remove":
        db.remove(f)
        model.remove(f)
    elif kind == "link":
        db.link(f, t, ty)
        model.edges.append([f, t, ty, None])
    elif kind == "link_meta":
        w = rng.choice([1, 2.5, "x", True])
        db.link_meta(f, t, ty, json.dumps({"w": w}))
        model.edges.append([f, t, ty, w])
    elif kind == "unlink":
        db.unlink(f, t, ty)
        model.unlink(f, t, ty)
    elif kind == "insert_edges":
        t2 = rng.choice(SLUGS)
        w = rng.randrange(5)
        n = db.execute("INSERT ($1)-[:%s]->($2), ($1)-[:%s {w: $3}]->($4)" % (ty, ty),
                       [f, t, w, t2])
        assert n == 2
        model.edges += [[f, t, ty, None], [f, t2, ty, w]]
    elif kind == "delete_edges":
        # The count is the edges removed (parallel ones each).
        gone = model.unlink(f, t, ty)
        assert db.execute("DELETE ($1)-[:%s]->($2)" % ty, [f, t]) == gone
    elif kind == "delete_from":
        coll = rng.choice(COLLS)
        v = rng.randrange(3)
        gone = [s for s, c in model.nodes.items()
                if c == coll and json.loads(db.get(s))["v"] == v]
        assert db.execute("DELETE FROM %s WHERE v = $1" % coll, [v]) == len(gone)
        for s in gone:
            model.remove(s)
    else:
        db.execute("BEGIN")
        staged = []
        for _ in range(rng.randint(1, 3)):
            a, b, ty = rng.choice(SLUGS), rng.choice(SLUGS), rng.choice(TYPES)
            if rng.random() < 0.6:
                db.execute("INSERT ($1)-[:%s {w: 7}]->($2)" % ty, [a, b])
                staged.append(("add", a, b, ty))
            else:
                db.execute("DELETE ($1)-[:%s]->($2)" % ty, [a, b])
                staged.append(("del", a, b, ty))
        log.append(staged)
        if rng.random() < 0.3:
            db.execute("ROLLBACK")
            return
        done = 0
        for op, a, b, ty in staged:
            if op == "add":
                model.edges.append([a, b, ty, 7])
                done += 1
            else:
                done += model.unlink(a, b, ty)
        assert db.execute("COMMIT") == done


def rows(db, sql, params=None):
    return [json.loads(h.payload) for h in db.query(sql, params)]


def check(db, model, log):
    ctx = log[-5:]
    assert db.edge_count() == len(model.edges), ctx
    assert db.node_count() == len(model.nodes), ctx
    live = model.live()
    schema = sorted({(model.nodes[f], ty, model.nodes[t]) for f, t, ty, _ in live})
    assert db.edge_schema() == schema, ctx
    for c in COLLS:
        assert sorted(db.edge_types_from_collection(c)) == \
            sorted({ty for f, t, ty, _ in model.edges if model.nodes.get(f) == c}), (c, ctx)
    shown = collections.Counter()
    for r in (json.loads(h.payload) for h in db.show("SHOW EDGES")):
        shown[(r["from"], r["type"], r["to"])] += r["count"]
    want = collections.Counter((model.nodes[f], ty, model.nodes[t]) for f, t, ty, _ in live)
    assert shown == want, ctx
    for c in COLLS:
        for ty in TYPES:
            out = sorted(json.dumps(r, sort_keys=True) for r in rows(
                db, "SELECT a._id AS f, b._id AS t, r.w AS w FROM MATCH (a:%s)-[r:%s]->(b)"
                % (c, ty)))
            want = sorted(json.dumps({"f": f, "t": t, "w": w}, sort_keys=True)
                          for f, t, e, w in live if e == ty and model.nodes[f] == c)
            assert out == want, (c, ty, ctx)
            back = rows(db, "SELECT COUNT(*) AS n FROM MATCH (a:%s)<-[:%s]-(b)" % (c, ty))
            assert back == [{"n": sum(1 for f, t, e, _ in live
                                      if e == ty and model.nodes[t] == c)}], (c, ty, ctx)
    # Two hops from each collection, any types.
    out_deg = collections.Counter(f for f, *_ in live)
    for c in COLLS:
        want = sum(out_deg[t] for f, t, *_ in live if model.nodes[f] == c)
        assert rows(db, "SELECT COUNT(*) AS n FROM MATCH (a:%s)-[]->(b)-[]->(x)" % c) == \
            [{"n": want}], (c, ctx)


@pytest.mark.parametrize("seed,directory", [(1, False), (2, False), (3, True), (4, True)])
def test_edge_sequences_match_model(tmp_path, seed, directory):
    rng = random.Random(seed)

    def open_db():
        return opened(str(tmp_path) if directory else None)

    db, model, log = open_db(), Model(), []
    for i in range(150):
        step(rng, db, model, log)
        check(db, model, log)
        if directory and i % 10 == 9:
            if rng.random() < 0.6:
                db.execute("COMPACT")
                log.append("COMPACT")
                check(db, model, log)
            db.close()
            db = open_db()
            log.append("reopen")
            # The edges of the image are read when first used: let a read,
            # a write or a COMPACT (and another reopen) come first.
            first = rng.choice(["read", "write", "compact"])
            if first == "read":
                check(db, model, log)
            elif first == "compact":
                db.execute("COMPACT")
                db.close()
                db = open_db()
                log.append("reopen after compact")
    db.close()
