"""Random condition trees that join LIKE, ILIKE, SEARCH, BM25, ST_DWITHIN,
ST_WITHIN and plain comparisons with AND, OR and NOT, as row selections, pages,
grouped aggregates and one-row aggregates, against a Python model of every
leaf and value_oracle's aggregates; under three sets of indexes (only the
text indexes the statements need; GIN, spatial and b-tree indexes; GiST and
hash indexes), so that each leaf is answered both by an index and by a scan,
inside trees of every shape."""
import json
import math
import random

import pytest

import tolvane
from query_rows import texts
from test_search import Index
from token_oracle import tokenize
from value_oracle import MISSING, aggregate, group_key, group_value, is_number
from where_oracle import like

WORDS = ["alpha", "beta", "gamma", "delta", "alpah", "gamna", "Ærø", "café"]
NEEDED = ["CREATE INDEX ON t USING search (body)", "CREATE INDEX ON t USING bm25 (body)"]
INDEX_SETS = {
    "text_only": NEEDED,
    "gin_spatial_btree": NEEDED + ["CREATE INDEX ON t USING gin (body)",
                                   "CREATE INDEX ON t USING spatial (loc)",
                                   "CREATE INDEX ON t USING btree (n)",
                                   "CREATE INDEX ON t USING btree (g)"],
    "gist_hash": NEEDED + ["CREATE INDEX ON t USING gist (body)",
                           "CREATE INDEX ON t USING hash (n)", "CREATE INDEX ON t USING hash (g)"],
}
SQUARE = [(-1, -1), (2, -1), (2, 2), (-1, 2)]


def haversine_km(lon1, lat1, lon2, lat2):
    k = math.pi / 180
    s1 = math.sin((lon2 - lon1) * k * 0.5)
    s2 = math.sin((lat2 - lat1) * k * 0.5)
    h = s1 * s1 * (math.cos(lat2 * k) * math.cos(lat1 * k)) + s2 * s2
    return 2.0 * math.asin(math.sqrt(h)) * 6371.0


def compare(v, op, x):
    """A comparison as WHERE reads it: values of one kind only; a missing or
    null value, or one of another kind, satisfies != alone."""
    same = (is_number(v) and is_number(x)) or (isinstance(v, str) and isinstance(x, str))
    if op == "!=":
        return not same or v != x
    if not same:
        return False
    return {"=": v == x, ">": v > x, "<": v < x, ">=": v >= x}[op]


class Leaves:
    """Random leaves, each an SQL text and a test of a row (a dict, MISSING
    where a member is absent)."""

    def __init__(self, rng, search):
        self.rng, self.search = rng, search

    def leaf(self):
        rng = self.rng
        r = rng.randrange(9)
        if r == 0:
            p = rng.choice(["alp", "a%a", "é", "ta g", "AFÉ"])
            return "body LIKE '%s'" % p, lambda d: like(d["body"], p, False)
        if r == 1:
            p = rng.choice(["ALP", "ærø", "ca%", "ma"])
            return "body ILIKE '%s'" % p, lambda d: like(d["body"], p, True)
        if r == 2:
            q = rng.choice(["alpha", "gamna", "alpah beta", "cafe", "delta"])
            hits = self.search.search(q)
            return "SEARCH('%s')" % q, lambda d: d["_id"] in hits
        if r == 3:
            x, y, km = rng.randrange(-3, 4), rng.randrange(-3, 4), rng.choice([50, 150, 300])
            return ("ST_DWITHIN(loc, POINT(%d %d), %d)" % (x, y, km),
                    lambda d: d["loc"] is not MISSING
                    and haversine_km(*d["loc"]["coordinates"], x, y) <= km)
        if r == 4:
            # Points strictly inside or outside the square (3 decimals, never
            # on its edges at these coordinates' half-steps).
            return ("ST_WITHIN(loc, POLYGON((%s)))" % ", ".join("%d %d" % p for p in SQUARE),
                    lambda d: d["loc"] is not MISSING
                    and all(-1 < c < 2 for c in d["loc"]["coordinates"]))
        if r == 5:
            op, x = rng.choice(["=", ">", "<", "!=", ">="]), rng.choice([0, 1, 2])
            return "n %s %d" % (op, x), lambda d: compare(d["n"], op, x)
        if r == 6:
            return rng.choice([
                ("g = 'p'", lambda d: d["g"] == "p"),
                ("g IN ('p', 'q')", lambda d: d["g"] in ("p", "q")),
                ("g IS NULL", lambda d: d["g"] is MISSING or d["g"] is None),
                ("g != 'q'", lambda d: d["g"] != "q")])
        if r == 7:
            q = rng.choice(["alpha", "gamma delta"])
            return ("BM25(body, '%s') > 0" % q,
                    lambda d: isinstance(d["body"], str)
                    and bool(set(tokenize(q)) & set(tokenize(d["body"]))))
        return "n IN (1, 2.5)", lambda d: compare(d["n"], "=", 1) or compare(d["n"], "=", 2.5)

    def tree(self, depth=0):
        rng = self.rng
        if depth > 1 or rng.random() < 0.4:
            return self.leaf()
        parts = [self.tree(depth + 1) for _ in range(rng.randrange(2, 4))]
        if rng.random() < 0.5:
            sql = " AND ".join(p[0] for p in parts)
            test = lambda d, ps=parts: all(p[1](d) for p in ps)  # noqa: E731
        else:
            sql = " OR ".join(p[0] for p in parts)
            test = lambda d, ps=parts: any(p[1](d) for p in ps)  # noqa: E731
        if rng.random() < 0.25:
            return "NOT (%s)" % sql, lambda d, t=test: not t(d)
        return ("(%s)" % sql if depth else sql), test


def random_doc(rng):
    d = {"_collection": "t", "n": rng.choice([0, 1, 2, 2.5, None, "x", MISSING]),
         "g": rng.choice(["p", "q", None, 1, MISSING]),
         "body": " ".join(rng.choice(WORDS) for _ in range(rng.randrange(0, 4))),
         "loc": MISSING}
    if rng.random() < 0.85:
        # Coordinates on a 0.002 grid shifted by 0.001: never on the
        # square's edges.
        d["loc"] = {"type": "Point", "coordinates": [
            rng.randrange(-1500, 1500) * 0.002 + 0.001, rng.randrange(-1500, 1500) * 0.002 + 0.001]}
    return d


@pytest.mark.parametrize("seed", [1, 2])
def test_condition_trees_match_the_model_under_every_index_set(seed):
    rng = random.Random(seed)
    docs = {}
    for i in range(150):
        d = random_doc(rng)
        if rng.random() < 0.1:
            d["body"] = MISSING
        docs["t/%d" % i] = d
    stored = {s: {k: v for k, v in d.items() if v is not MISSING} for s, d in docs.items()}
    search = Index(["body"], stored)
    dbs = {}
    for name, statements in INDEX_SETS.items():
        db = tolvane.DB()
        for slug, d in stored.items():
            db.put(slug, json.dumps(d))
        for s in statements:
            assert db.execute(s) == 1
        dbs[name] = db
    rows = {s: dict(d, _id=s) for s, d in docs.items()}
    leaves = Leaves(rng, search)
    for _ in range(120):
        sql_cond, test = leaves.tree()
        chosen = [rows[s] for s in sorted(rows, key=lambda s: int(s[2:])) if test(rows[s])]
        keys = sorted(r["_id"] for r in chosen)
        groups = {}
        for r in chosen:
            groups.setdefault(group_key(r["g"]), (r["g"], []))[1].append(r["n"])
        grouped = sorted(texts([{"g": group_value(g), "c": len(ns), "s": aggregate("sum", ns),
                                 "lo": aggregate("min", ns)} for g, ns in groups.values()]))
        ns = [r["n"] for r in chosen]
        one = texts([{"c": len(ns), "s": aggregate("sum", ns), "a": aggregate("avg", ns),
                      "hi": aggregate("max", ns), "cn": aggregate("count", ns)}])
        for name, db in dbs.items():
            ctx = (name, sql_cond)
            got = sorted(h.slug for h in db.query("SELECT _key FROM t WHERE " + sql_cond))
            assert got == keys, ctx
            page = [h.slug for h in db.query(
                "SELECT _key FROM t WHERE %s ORDER BY _key LIMIT 3 OFFSET 2" % sql_cond)]
            assert page == sorted(keys)[2:5], ctx
            got = [json.loads(h.payload) for h in db.query(
                "SELECT g, COUNT(*) AS c, SUM(n) AS s, MIN(n) AS lo FROM t WHERE %s GROUP BY g"
                % sql_cond)]
            assert sorted(texts([dict(r, g=r.get("g")) for r in got])) == grouped, ctx
            got = [json.loads(h.payload) for h in db.query(
                "SELECT COUNT(*) AS c, SUM(n) AS s, AVG(n) AS a, MAX(n) AS hi, COUNT(n) AS cn "
                "FROM t WHERE " + sql_cond)]
            assert texts(got) == one, ctx
            # Only COUNT(*): counted without reading the rows.
            got = [json.loads(h.payload) for h in db.query(
                "SELECT COUNT(*) AS c FROM t WHERE " + sql_cond)]
            assert got == [{"c": len(keys)}], ctx
    for db in dbs.values():
        db.close()


@pytest.mark.parametrize("seed", [1, 2])
def test_updates_and_deletes_by_condition_trees(seed):
    """DELETE and UPDATE select their rows by the same trees: the counts and
    the table after each statement follow the model, under every index set,
    with puts between them."""
    rng = random.Random(seed)

    def new_doc():
        return random_doc(rng)

    def stored(d):
        return {k: v for k, v in d.items() if v is not MISSING}

    docs = {"t/%d" % i: new_doc() for i in range(120)}
    dbs = {}
    for name, statements in INDEX_SETS.items():
        db = tolvane.DB()
        for slug, d in docs.items():
            db.put(slug, json.dumps(stored(d)))
        for s in statements:
            db.execute(s)
        dbs[name] = db
    for step in range(40):
        search = Index(["body"], {s: stored(d) for s, d in docs.items()})
        sql_cond, test = Leaves(rng, search).tree()
        hit = {s for s, d in docs.items() if test(dict(d, _id=s))}
        kind = step % 3
        if kind == 0:
            statement = "DELETE FROM t WHERE " + sql_cond
            for s in hit:
                del docs[s]
        elif kind == 1:
            statement = "UPDATE t SET g = 'u' WHERE " + sql_cond
            for s in hit:
                docs[s]["g"] = "u"
        else:
            words = " ".join(rng.choice(WORDS) for _ in range(2))
            statement = "UPDATE t SET body = '%s' WHERE %s" % (words, sql_cond)
            for s in hit:
                docs[s]["body"] = words
        want = {s: stored(d) for s, d in docs.items()}
        for name, db in dbs.items():
            assert db.execute(statement) == len(hit), (name, statement)
            got = {h.slug: {k: v for k, v in json.loads(h.payload).items()
                            if not k.startswith("_") or k == "_collection"}
                   for h in db.query("SELECT * FROM t")}
            assert got == want, (name, statement)
        for _ in range(3):
            slug = "t/%d" % rng.randrange(200)
            docs[slug] = new_doc()
            for db in dbs.values():
                db.put(slug, json.dumps(stored(docs[slug])))
    for db in dbs.values():
        db.close()
