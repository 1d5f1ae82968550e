"""Row and edge statements through DB.execute against a plain Python model.

A seeded random sequence of single and multi-row INSERTs, UPDATEs on both
paths (spliced text; rewritten document for vector values and for a column
that some table declares GEO), DELETEs, edge INSERTs and DELETEs, refused
statements and transactions runs against the database and against dicts;
after every statement the count, every document (parsed, apart from the two
time stamps), node_count and edge_count must agree, and a row keeps its
creation time until it is deleted. A directory database is reopened half
way and at the end, once in the physical and once in the logical log mode:
the reopen must show exactly the documents the database showed before it
was closed, time stamps included."""
import collections
import json
import random

import pytest

import tolvane

KEYS = ["k%d" % i for i in range(12)]
# Table "t" has no schema; "s" declares types (and loc GEO); "g" only
# declares label GEO, which sends every UPDATE of label down the slow path.
SCHEMA_S = "CREATE TABLE s (n INTEGER, name TEXT, loc GEO)"
SCHEMA_G = "CREATE TABLE g (label GEO)"
TABLES = ["t", "s"]
SLUGS = ["%s/%s" % (t, k) for t in TABLES for k in KEYS]
ENDPOINTS = SLUGS + ["x/ghost", "g/none"]
# A row that no statement touches holds a vector of each field, so that the
# fields' dimensions stay fixed.
ANCHOR = "anchor/a"
CHECKED = SLUGS + [ANCHOR]
EDGE_TYPES = ["knows", "likes"]
# Strings that a text search for a member name could mistake for a member:
# the splice must find members by their decoded name, at the top level.
TEXTS = ['plain', 'he said "name": "bob"', '"name":', 'x\\"name\\": 1', 'quote " and \\ slash',
         'ünïcødé ✓', '', 'name', '  spaced  ', 'tab\there', '}', '"label": [1]']
EMB = [[0.5, 0.25, -1.0], [2.0, 0.0, 1.5], [-0.75, 4.0, 8.0]]  # exact float32 values
BAD_EMB = [1.0, 2.0]  # a length that the field's dimension refuses
LOC = [[13.5, 52.5], [-0.125, 51.5], [2.25, 48.75]]
# GeoJSON geometries: what a GEO column takes (a number pair it refuses).
GEOS = [{"type": "Point", "coordinates": [13.5, 52.5]},
        {"type": "LineString", "coordinates": [[-0.125, 51.5], [2.25, 48.75]]},
        {"type": "Polygon", "coordinates": [[[0, 0], [1, 0], [1, 1], [0, 0]]]}]


class Refused(Exception):
    """The statement must fail with this exact text and change nothing."""


def vector_error(field, got, dim):
    return ("invalid value: vector for field '%s' has %d values but the field's dimension is %d"
            % (field, got, dim))


def type_error(col, ty, v):
    return "invalid value: field '%s': expected %s, got %s" % (
        col, ty, json.dumps(v, separators=(",", ":"), sort_keys=True))


S_TYPES = {"n": ("Integer", lambda v: isinstance(v, (int, float)) and not isinstance(v, bool)),
           "name": ("Text", lambda v: isinstance(v, str)),
           "loc": ("Geo", lambda v: isinstance(v, dict))}  # the model's dicts are all GEOS


def check_s(assignments):
    """The type check of table s over (column, value) pairs, in order."""
    for col, v in assignments:
        if col in S_TYPES and v is not None and not S_TYPES[col][1](v):
            raise Refused(type_error(col, S_TYPES[col][0], v))


class Model:
    def __init__(self):
        self.docs = {}  # slug -> document without its time stamps
        self.edges = collections.Counter()  # (from, to, type) -> multiplicity
        self.dims = {}  # vector field -> dimension
        self.created = {}  # slug -> _created_unix, as first seen after the row's first write

    def check_vectors(self, vectors):
        """(field, values) in write order: refused at the first whose length
        is not its field's dimension; returns the dimensions after the
        statement."""
        dims = dict(self.dims)
        for field, v in vectors:
            dim = dims.setdefault(field, len(v))
            if len(v) != dim:
                raise Refused(vector_error(field, len(v), dim))
        return dims

    def rows(self, table, cond):
        return [s for s, d in self.docs.items() if d["_collection"] == table and cond(d)]

    def remove(self, slug):
        del self.docs[slug]
        self.created.pop(slug, None)
        for e in [e for e in self.edges if slug in (e[0], e[1])]:
            del self.edges[e]


# ---- statements: each gives (sql, params, apply), apply(model) -> count,
# raising Refused before it changes anything.

def is_vector(table, col, v):
    """A number list is stored as a vector unless the row's table declares
    the column GEO."""
    return isinstance(v, list) and not (table == "s" and col == "loc")


def row_vectors(table, cols):
    return [(c, v) for c, v in cols.items() if is_vector(table, c, v)]


def row_doc(table, key, cols):
    """The stored document of an inserted row: vectors split off."""
    doc = {"_collection": table, "_id": "%s/%s" % (table, key), "_key": key}
    doc.update((c, v) for c, v in cols.items() if not is_vector(table, c, v))
    return doc


def gen_row(rng, bad, bad_vector=False):
    """A row's columns: `bad` gives name a number (refused by table s),
    `bad_vector` lets emb take a length the field refuses."""
    cols = {"n": rng.randrange(-5, 20), "name": rng.choice(TEXTS),
            "zz": rng.choice(TEXTS)}
    if rng.random() < 0.7:
        cols["inner"] = {"name": rng.choice(TEXTS), "k": rng.randrange(5)}
    if rng.random() < 0.4:
        cols["tag"] = rng.choice(["red", "blue", None])
    if rng.random() < 0.3:
        cols["emb"] = BAD_EMB if bad_vector and rng.random() < 0.12 else rng.choice(EMB)
    if rng.random() < 0.3:
        cols["loc"] = rng.choice(LOC + GEOS)
    if bad:
        cols["name"] = rng.randrange(100)
    return cols


def param_of(col, v):
    # A nested object travels as JSON text: INSERT parses a value that reads
    # as a JSON object.
    return json.dumps(v) if isinstance(v, dict) else v


def set_value(table, col, v):
    """What UPDATE stores for a value given as param_of(col, v): text stays
    text, except in a GEO column (loc of table s), which reads GeoJSON text."""
    if isinstance(v, dict) and not (table == "s" and col == "loc"):
        return json.dumps(v)
    return v


def op_insert_one(rng, m):
    table = rng.choice(TABLES)
    key = rng.choice(KEYS)
    bad = table == "s" and rng.random() < 0.15
    cols = gen_row(rng, bad, bad_vector=not bad)
    names = ["_key"] + list(cols)
    # n as a literal now and then ($n in the other positions).
    literal_n = rng.random() < 0.3
    params, values = [key], ["$1"]
    for c in cols:
        if c == "n" and literal_n:
            values.append(str(cols[c]))
        else:
            params.append(param_of(c, cols[c]))
            values.append("$%d" % len(params))
    sql = "INSERT INTO %s (%s) VALUES (%s)" % (table, ", ".join(names), ", ".join(values))

    def apply(model):
        if table == "s":
            check_s(cols.items())
        model.dims = model.check_vectors(row_vectors(table, cols))
        model.docs["%s/%s" % (table, key)] = row_doc(table, key, cols)
        return 1
    return sql, params, apply


def op_insert_many(rng, m):
    table = rng.choice(TABLES)
    keys = rng.sample(KEYS, rng.randrange(2, 5))
    bad_row = rng.randrange(len(keys)) if table == "s" and rng.random() < 0.2 else None
    no_key = table == "t" and rng.random() < 0.08
    # One column list for all rows: a row takes the first draw's value of a
    # column that its own draw left out.
    bad_vector = bad_row is None and not no_key
    base = gen_row(rng, False, bad_vector)
    rows = []
    for i in range(len(keys)):
        r = gen_row(rng, i == bad_row, bad_vector)
        rows.append({c: r.get(c, base[c]) for c in base})
    names = ([] if no_key else ["_key"]) + list(base)
    params, groups = [], []
    for k, r in zip(keys, rows):
        vals = []
        for v in ([] if no_key else [k]) + [param_of(c, r[c]) for c in base]:
            params.append(v)
            vals.append("$%d" % len(params))
        groups.append("(" + ", ".join(vals) + ")")
    sql = "INSERT INTO %s (%s) VALUES %s" % (table, ", ".join(names), ", ".join(groups))

    def apply(model):
        if no_key:
            raise Refused("INSERT requires a `_key` field")
        if table == "s":
            for r in rows:
                check_s(r.items())
        model.dims = model.check_vectors([cv for r in rows for cv in row_vectors(table, r)])
        for k, r in zip(keys, rows):
            model.docs["%s/%s" % (table, k)] = row_doc(table, k, r)
        return len(rows)
    return sql, params, apply


def gen_where(rng, params):
    """A WHERE clause with its Python predicate; binds its values as params."""
    kind = rng.choice(["none", "none", "gt", "lte", "eq", "neq", "key", "tag", "and"])
    if kind == "none":
        return "", lambda d: True

    def bind(v):
        params.append(v)
        return "$%d" % len(params)
    if kind == "gt":
        x = rng.randrange(-3, 18)
        return " WHERE n > %s" % bind(x), lambda d: d["n"] > x
    if kind == "lte":
        x = rng.randrange(-3, 18)
        return " WHERE n <= %s" % bind(x), lambda d: d["n"] <= x
    if kind == "eq":
        x = rng.randrange(-5, 20)
        return " WHERE n = %s" % bind(x), lambda d: d["n"] == x
    if kind == "neq":
        x = rng.randrange(-5, 20)
        return " WHERE n != %s" % bind(x), lambda d: d["n"] != x
    if kind == "key":
        k = rng.choice(KEYS)
        return " WHERE _key = %s" % bind(k), lambda d: d["_key"] == k
    if kind == "tag":
        tag = rng.choice(["red", "blue"])
        return " WHERE tag = %s" % bind(tag), lambda d: d.get("tag") == tag
    x, y = rng.randrange(-3, 10), rng.randrange(5, 20)
    return (" WHERE n > %s AND n < %s" % (bind(x), bind(y)),
            lambda d: x < d["n"] < y)


def op_update(rng, m):
    """UPDATE on either path. Fast: plain scalars. Slow: a number list (a
    vector, or GEO data in table s for loc), or label, which g declares GEO."""
    table = rng.choice(TABLES)
    kind = rng.choice(["fast", "fast", "fast", "label", "emb", "loc"])
    sets = []  # (column, value)
    if kind == "fast":
        for col in rng.sample(["name", "n", "tag", "zz", "extra"], rng.randrange(1, 4)):
            if col == "n":
                v = rng.randrange(-5, 20)
            elif col == "tag":
                v = rng.choice(["red", "blue", None])
            elif col == "extra":
                v = rng.choice([True, False, 2.5, "e", None])
            else:
                v = rng.choice(TEXTS)
            sets.append((col, v))
        if rng.random() < 0.15:
            sets.append(("name", rng.choice(TEXTS)))  # assigned twice: the last wins
    elif kind == "label":
        sets.append(("label", rng.choice(TEXTS)))
        if rng.random() < 0.5:
            sets.append(("name", rng.choice(TEXTS)))
    elif kind == "emb":
        sets.append(("emb", BAD_EMB if rng.random() < 0.1 else rng.choice(EMB)))
        if rng.random() < 0.5:
            sets.append(("n", rng.randrange(-5, 20)))
    else:
        sets.append(("loc", rng.choice(LOC + GEOS)))
    if table == "s" and BAD_EMB not in [v for _, v in sets] and rng.random() < 0.15:
        sets.append(("name", rng.randrange(100)))  # refused by the schema
    params = []
    assigns = []
    for c, v in sets:
        params.append(param_of(c, v))
        assigns.append("%s = $%d" % (c, len(params)))
    where, cond = gen_where(rng, params)
    sql = "UPDATE %s SET %s%s" % (table, ", ".join(assigns), where)

    def apply(model):
        hit = model.rows(table, cond)
        if not hit:
            return 0
        if table == "s":
            check_s(sets)
        model.dims = model.check_vectors(
            [(c, v) for _ in hit for c, v in sets if is_vector(table, c, v)])
        for slug in hit:
            model.docs[slug].update(
                (c, set_value(table, c, v)) for c, v in sets if not is_vector(table, c, v))
        return len(hit)
    return sql, params, apply


def op_delete(rng, m):
    table = rng.choice(TABLES)
    params = []
    where, cond = gen_where(rng, params)
    if not where and rng.random() < 0.7:
        k = rng.choice(KEYS)
        params.append(k)
        where, cond = " WHERE _key = $1", (lambda d: d["_key"] == k)
    sql = "DELETE FROM %s%s" % (table, where)

    def apply(model):
        hit = model.rows(table, cond)
        for slug in hit:
            model.remove(slug)
        return len(hit)
    return sql, params, apply


def op_edges_insert(rng, m):
    edges = []
    params = []
    parts = []
    for _ in range(rng.randrange(1, 4)):
        f, t, ty = rng.choice(ENDPOINTS), rng.choice(ENDPOINTS), rng.choice(EDGE_TYPES)
        params += [f, t]
        fi, ti = len(params) - 1, len(params)
        meta = ""
        if rng.random() < 0.4:
            params.append(rng.randrange(10))
            meta = " {w: $%d, note: 'n'}" % len(params)
        parts.append("($%d)-[:%s%s]->($%d)" % (fi, ty, meta, ti))
        edges.append((f, t, ty))
    sql = "INSERT " + ", ".join(parts)

    def apply(model):
        for e in edges:
            model.edges[e] += 1
        return len(edges)
    return sql, params, apply


def op_edges_delete(rng, m):
    present = sorted(m.edges)
    edges = []
    for _ in range(rng.randrange(1, 3)):
        if present and rng.random() < 0.8:
            edges.append(rng.choice(present))
        else:
            edges.append((rng.choice(ENDPOINTS), rng.choice(ENDPOINTS), rng.choice(EDGE_TYPES)))
    params = []
    parts = []
    for f, t, ty in edges:
        params += [f, t]
        parts.append("($%d)-[:%s]->($%d)" % (len(params) - 1, ty, len(params)))
    sql = "DELETE " + ", ".join(parts)

    def apply(model):
        # Counted as the edges removed (parallel ones each).
        return sum(model.edges.pop(e, 0) for e in edges)
    return sql, params, apply


OPS = [(op_insert_one, 5), (op_insert_many, 3), (op_update, 6), (op_delete, 2),
       (op_edges_insert, 3), (op_edges_delete, 2)]


def pick(rng):
    return rng.choices([o for o, _ in OPS], weights=[w for _, w in OPS])[0]


def run(db, sql, params, expected, where):
    if isinstance(expected, Refused):
        with pytest.raises(IOError) as e:
            db.execute(sql, params)
        assert str(e.value) == str(expected), where
    else:
        assert db.execute(sql, params) == expected, where


def model_result(apply, model):
    try:
        return apply(model)
    except Refused as r:
        return r


def check(db, model, where):
    assert db.node_count() == len(model.docs), where
    assert db.edge_count() == sum(model.edges.values()), where
    for slug in CHECKED:
        text = db.get(slug)
        if slug not in model.docs:
            assert text is None, (where, slug)
            continue
        assert text is not None, (where, slug)
        doc = json.loads(text)
        created, updated = doc.pop("_created_unix", None), doc.pop("_updated_unix", None)
        assert isinstance(created, int) and isinstance(updated, int), (where, slug)
        # Neither an UPDATE nor an INSERT over the row changes its creation time.
        assert model.created.setdefault(slug, created) == created, (where, slug)
        assert doc == model.docs[slug], (where, slug)


def stored(db):
    return {s: json.loads(db.get(s)) for s in CHECKED if db.get(s) is not None}


def steps(db, model, rng, count, label):
    for i in range(count):
        where = "%s step %d" % (label, i)
        if rng.random() < 0.08:
            # A transaction of a few statements: each is buffered (0); COMMIT
            # runs them in order and stops at the first refusal, keeping the
            # ones before it; ROLLBACK drops them.
            assert db.execute("BEGIN") == 0, where
            body = [pick(rng)(rng, model) for _ in range(rng.randrange(1, 5))]
            for sql, params, _ in body:
                assert db.execute(sql, params) == 0, (where, sql)
            check(db, model, where + " (buffered)")
            if rng.random() < 0.2:
                assert db.execute("ROLLBACK") == 0, where
            else:
                total = 0
                expected = None
                for sql, params, apply in body:
                    r = model_result(apply, model)
                    if isinstance(r, Refused):
                        expected = r
                        break
                    total += r
                run(db, "COMMIT", None, total if expected is None else expected,
                    (where, [b[:2] for b in body]))
            with pytest.raises(IOError, match="^transaction error: COMMIT without an active"):
                db.execute("COMMIT")
        else:
            sql, params, apply = pick(rng)(rng, model)
            run(db, sql, params, model_result(apply, model), (where, sql, params))
        check(db, model, (where, "after"))


MODES = ["memory", "physical", "logical"]


@pytest.mark.parametrize("mode", MODES)
def test_random_statements_against_a_model(tmp_path, mode):
    rng = random.Random(20260516 + MODES.index(mode))
    directory = mode != "memory"

    def open_db():
        db = tolvane.DB(str(tmp_path)) if directory else tolvane.DB()
        if mode == "logical":
            assert db.execute("SET WAL_MODE = logical") == 0
        return db

    model = Model()
    db = open_db()
    assert db.execute(SCHEMA_S) == 1
    assert db.execute(SCHEMA_G) == 1
    anchor = {"emb": EMB[0], "loc": LOC[0]}
    assert db.execute("INSERT INTO anchor (_key, emb, loc) VALUES ('a', $1, $2)",
                      [anchor["emb"], anchor["loc"]]) == 1
    model.docs[ANCHOR] = row_doc("anchor", "a", anchor)
    model.dims = {"emb": len(anchor["emb"]), "loc": len(anchor["loc"])}
    for half in range(2):
        steps(db, model, rng, 150, "%s half %d" % (mode, half))
        if not directory:
            continue
        before = stored(db)
        db.close()
        db = open_db()
        assert stored(db) == before, "%s: reopen after half %d" % (mode, half)
        check(db, model, "%s: reopen after half %d" % (mode, half))
    db.close()
