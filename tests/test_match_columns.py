"""Members that grouped and counting MATCH queries read (grouping keys,
RETURN items, start conditions, WITH stages, the stored _key and
_collection) come from per-field columns once a field is read often; the
answers must stay those of the records themselves over every kind of value,
after rewrites, removals and puts back, reopen and COMPACT."""
import json
import random

import tolvane
from query_rows import run

# Member v of each record, as stored text: escapes, integers past 2^53,
# exponents, -0.0 and 0, 1 and 1.0, null and a missing member, nested
# values, duplicate keys (the last one counts).
VALUES = [
    '"v":1', '"v":1.0', '"v":-0.0', '"v":0', '"v":9007199254740993',
    '"v":18446744073709551615', '"v":-9223372036854775808', '"v":1e3', '"v":1.5E-7',
    '"v":"a\\"b\\\\c\\u00e9\\n"', '"v":""', '"v":null', '"w":1', '"v":true',
    '"v":[1,2.0]', '"v":{"x":-0.0}', '"v":1,"v":"dup"', '"v\\u0031":5,"v":2',
]

QUERIES = [
    # streamed rows: RETURN items of the destination
    "SELECT b._key AS k, b._collection AS c, b.v AS v FROM MATCH (a:h)-[]->(b)",
    # grouped counts: destination, start, tuple; with a start condition
    "SELECT b.v AS v, COUNT(*) AS n FROM MATCH (a:h)-[]->(b) GROUP BY b.v",
    "SELECT b._collection AS c, b.v AS v, COUNT(*) AS n FROM MATCH (a:h)-[]->(b) "
    "GROUP BY b._collection, b.v",
    "SELECT a.x AS x, COUNT(*) AS n FROM MATCH (a:h)-[]->(b) GROUP BY a.x",
    "SELECT b.v AS v, COUNT(*) AS n FROM MATCH (a:h)-[]->(b) WHERE a.x < 3 GROUP BY b.v",
    "SELECT b.v AS v, c.v AS w, COUNT(*) AS n FROM MATCH (a:h)-[]->(b)-[]->(c) "
    "GROUP BY b.v, c.v",
    # aggregates and distinct counts over read members
    "SELECT COUNT(DISTINCT b._key) AS k, COUNT(b.v) AS n, MIN(b.v) AS lo, MAX(b.v) AS hi, "
    "SUM(b.v) AS s FROM MATCH (a:h)-[]->(b)",
    # a WITH stage carrying the node reached
    "SELECT c.v AS v, COUNT(*) AS n, SUM(k) AS s FROM MATCH (a:h)-[]->(b) "
    "WITH b AS x, COUNT(*) AS k MATCH (x)-[]->(c) GROUP BY c.v",
]


def typed(v):
    """A value's text with its kind kept (1 vs 1.0, -0.0 vs 0)."""
    return json.dumps(v, sort_keys=True)


def answer(rows):
    return sorted(json.dumps({k: typed(v) for k, v in r.items()}, sort_keys=True)
                  for r in rows)


class Model:
    """The graph as written, replayed into a fresh database as the reference."""

    def __init__(self, rng):
        self.rng = rng
        self.nodes = {}  # slug -> stored text as put
        self.edges = []  # (from, to) in link order
        for i in range(6):
            self.nodes[f"h/{i}"] = f'{{"_collection":"h","x":{i}}}'
        for i in range(60):
            self.nodes[f"n/{i}"] = self.record(i)
        ns = [s for s in self.nodes if s.startswith("n/")]
        for i in range(6):
            for t in rng.sample(ns, 20):
                self.edges.append((f"h/{i}", t))
        for _ in range(120):
            a, b = rng.sample(ns, 2)
            self.edges.append((a, b))

    def record(self, i):
        coll = "n" if self.rng.random() < 0.8 else "m"
        return f'{{"_collection":"{coll}",{self.rng.choice(VALUES)},"i":{i}}}'

    def load(self, db):
        for s, text in self.nodes.items():
            db.put(s, text)
        for f, t in self.edges:
            db.link(f, t, "e")


def check(d, model):
    # The stored members, read back from each record, are what the
    # streamed rows give.
    want = []
    for f, t in model.edges:
        if f.startswith("h/"):
            p = json.loads(d.get(t))
            want.append({"k": p.get("_key"), "c": p.get("_collection"), "v": p.get("v")})
    assert answer(run(d, QUERIES[0])) == answer(want)
    # Every query answers as a fresh database holding the same records,
    # which has read too few of them to build a column.
    stored = {s: d.get(s) for s in model.nodes}
    for sql in QUERIES:
        ref = tolvane.DB()
        for s, text in stored.items():
            ref.put(s, text)
        for f, t in model.edges:
            ref.link(f, t, "e")
        assert answer(run(d, sql)) == answer(run(ref, sql)), sql
        ref.close()


def test_column_reads_agree_with_records(tmp_path):
    rng = random.Random(7)
    model = Model(rng)
    d = tolvane.DB(str(tmp_path / "db"))
    model.load(d)
    for step in range(5):
        # Read often enough that the members come from columns.
        for _ in range(12):
            for sql in QUERIES:
                run(d, sql)
        check(d, model)
        # Rewrites of v of every kind, removals and puts back.
        for s in rng.sample([s for s in model.nodes if s.startswith("n/")], 12):
            if rng.random() < 0.3:
                d.remove(s)
                model.edges = [(f, t) for f, t in model.edges if s not in (f, t)]
                d.put(s, model.record(int(s[2:])))
                model.nodes[s] = d.get(s)
                for h in rng.sample(range(6), 2):
                    d.link(f"h/{h}", s, "e")
                    model.edges.append((f"h/{h}", s))
            else:
                model.nodes[s] = model.record(int(s[2:]))
                d.put(s, model.nodes[s])
        check(d, model)
        if step == 1:
            d.close()
            d = tolvane.DB(str(tmp_path / "db"))
        elif step == 2:
            d.execute("COMPACT")
        elif step == 3:
            d.execute("UPDATE n SET v = 4 WHERE i < 20")
            for s in model.nodes:
                model.nodes[s] = d.get(s)
    check(d, model)
    d.close()


# Stored keys of walk destinations, against the slug each record sits under.
KEY_RECORDS = [
    ("k/a", '{"_collection":"k","_key":"a"}'),  # the key its slug implies
    ("k/b", '{"_collection":"k","_key":"c"}'),  # another key
    ("k/d", '{"_collection":"k","_key":7}'),  # not a string
    ("k/e", '{"_collection":"k"}'),  # none
    ("k/f", '{"_collection":"k","_key":"f","_key":"g"}'),  # the last one counts
    ("x/h", '{"_collection":"k","_key":"h"}'),  # a member under another slug
    ("k/i", '{"_key":"i"}'),  # no collection
]


def test_walk_rows_read_stored_keys():
    """Walk rows give the stored _key of start and destinations, whether
    the slug implies it or not, before and after the key columns exist
    (many reads build them) and after rewrites."""
    d = tolvane.DB()
    d.put("s/0", '{"_collection":"s","_key":"0"}')
    for slug, text in KEY_RECORDS:
        d.put(slug, text)
        d.link("s/0", slug, "e")
    sql = "SELECT a._key AS a, b._key AS k, b._collection AS c FROM MATCH (a:s)-[:e]->(b) " \
          "WHERE a._key = $1"

    def want():
        out = []
        for slug, _ in KEY_RECORDS:
            p = json.loads(d.get(slug))
            out.append({"a": "0", "k": p.get("_key"), "c": p.get("_collection")})
        return answer(out)

    rewrites = [None, ("k/a", '{"_collection":"k","_key":"z"}'),
                ("k/b", '{"_collection":"k","_key":"b"}'),
                ("k/e", '{"_collection":"k","_key":1.5}')]
    for rewrite in rewrites:
        if rewrite:
            d.put(*rewrite)
        for _ in range(40):  # enough reads that the members come from columns
            assert answer(run(d, sql, ["0"])) == want(), rewrite
    d.close()
