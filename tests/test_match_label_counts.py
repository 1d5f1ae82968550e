"""Counts of walks whose hops name a label, on graphs where the label's
collection holds every node and where it does not: COUNT(*) and
COUNT(DISTINCT) of one, two and three hops from one start and from all,
against walks enumerated in Python, as nodes of another collection come
and go."""
import json
import random

import tolvane


def count(db, sql, params=None):
    return json.loads(db.query(sql, params or [])[0].payload)["n"]


def walks(adj, coll, start, labels):
    """The end nodes of every walk from start whose i-th hop ends on a node
    of labels[i] (None: any)."""
    ends = [start]
    for label in labels:
        ends = [m for n in ends for m in adj.get(n, []) if label is None or coll[m] == label]
    return ends


def test_label_counts_as_collections_change():
    rng = random.Random(7)
    db = tolvane.DB()
    coll, adj = {}, {}

    def put(key, c):
        db.put(f"{c}/{key}", json.dumps({"_collection": c, "_key": key}))
        coll[key] = c

    def link(a, b):
        db.link(f"{coll[a]}/{a}", f"{coll[b]}/{b}", "knows")
        adj.setdefault(a, []).append(b)

    people = ["p%d" % i for i in range(60)]
    for p in people:
        put(p, "person")
    for _ in range(400):
        a, b = rng.sample(people, 2)
        link(a, b)

    def check(ctx):
        for labels in (["person"], ["person", "person"], ["person", None],
                       [None, "person"], ["person", "person", "person"]):
            pattern = "(a:person)"
            for i, label in enumerate(labels):
                pattern += "-[:knows]->(v%d%s)" % (i, ":" + label if label else "")
            last = "v%d" % (len(labels) - 1)
            for start in rng.sample(people, 4):
                ends = walks(adj, coll, start, labels)
                got = count(db, f"SELECT COUNT(*) AS n FROM MATCH {pattern} WHERE a._key = $1",
                            [start])
                assert got == len(ends), (ctx, labels, start)
                got = count(db, f"SELECT COUNT(DISTINCT {last}._key) AS n FROM MATCH {pattern} "
                                "WHERE a._key = $1", [start])
                assert got == len(set(ends)), (ctx, labels, start)
            every = [e for s in people for e in walks(adj, coll, s, labels)]
            assert count(db, f"SELECT COUNT(*) AS n FROM MATCH {pattern}") == len(every), \
                (ctx, labels)

    check("one collection")
    # Nodes of another collection among the walks: the label keeps them out.
    towns = ["t%d" % i for i in range(5)]
    for t in towns:
        put(t, "town")
    for _ in range(80):
        a, t = rng.choice(people), rng.choice(towns)
        link(a, t)
        link(t, rng.choice(people))
    check("with towns")
    for t in towns:
        db.remove(f"town/{t}")
        del coll[t]
        adj.pop(t, None)
        for a in adj:
            adj[a] = [b for b in adj[a] if b != t]
    check("towns removed")
    db.close()
