"""Rows of db.query as Python values, and expected rows that name stored
documents, shared by the graph query tests."""
import json
import re
from datetime import datetime

import tolvane


def run(db, sql, params=None):
    """The rows of a query, each payload parsed."""
    return [json.loads(h.payload) for h in db.query(sql, params)]


def texts(rows):
    """Compact texts of rows: they keep the integer/float distinction (1
    against 1.0) that == on parsed values loses."""
    return [json.dumps(r, sort_keys=True) for r in rows]


def first_of_each(rows):
    """The rows without repeats, each where it first came (as SELECT DISTINCT
    keeps them)."""
    seen, out = set(), []
    for r in rows:
        k = json.dumps(r, sort_keys=True)
        if k not in seen:
            seen.add(k)
            out.append(r)
    return out


def now_seconds(text):
    """The Unix seconds of a NOW() item, which is RFC 3339 text in UTC
    ("2024-05-17T10:11:12+00:00", a fraction allowed)."""
    assert isinstance(text, str) and re.fullmatch(
        r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00", text), text
    return int(datetime.fromisoformat(text).timestamp())


class Node:
    """The stored payload of a node, read when the case runs."""
    def __init__(self, slug):
        self.slug = slug


def resolve(db, v):
    """An expected value with every Node replaced by its stored payload."""
    if isinstance(v, Node):
        return json.loads(db.get(v.slug))
    if isinstance(v, dict):
        return {k: resolve(db, x) for k, x in v.items()}
    if isinstance(v, list):
        return [resolve(db, x) for x in v]
    return v


def load_graph(nodes, edges):
    """An in-memory database holding a test graph: nodes as slug ->
    (collection, payload), edges as (from, to, type, metadata or None) in
    link order."""
    d = tolvane.DB()
    for s, (_, p) in nodes.items():
        d.put(s, json.dumps(p))
    for f, t, ty, meta in edges:
        if meta is None:
            d.link(f, t, ty)
        else:
            d.link_meta(f, t, ty, json.dumps(meta))
    return d


def complete_graph(n):
    """An in-memory database of n nodes g/n<i> ({"i": i}) in collection g,
    each linked to every other by an edge of type e: walks there grow fast
    enough to exhaust any work budget."""
    d = tolvane.DB()
    for i in range(n):
        d.put(f"g/n{i}", json.dumps({"_collection": "g", "i": i}))
    for i in range(n):
        for j in range(n):
            if i != j:
                d.link(f"g/n{i}", f"g/n{j}", "e")
    return d


def opened(path):
    """A database open on path (in memory for None) whose log is not synced
    on every write: for tests that check answers rather than durability."""
    db = tolvane.DB(path)
    if path:
        db.execute("SET WAL_SYNC = os")
    return db
