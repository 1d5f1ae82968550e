"""Randomized sequences of schema changes mixed with data: ALTER TABLE (ADD,
DROP, RENAME COLUMN, ALTER COLUMN ... TYPE, RENAME TO), CREATE and DROP
INDEX on populated tables, INSERT, UPDATE and DELETE, and `put`/`remove`
on the same rows (some holding a point geometry), alone and in
transactions that commit or roll back; in a directory database also
COMPACT and reopen. The indexes declared are b-tree, hash, GIN, GiST and
spatial ones. Number arrays become vectors
(INSERT takes one in any column, UPDATE only where the column's type
allows an array), and a column holding a vector keeps its name. A Python
model keeps the schema, the rows under their slugs, which rows hold
vectors and the declared indexes; after every step each stored document,
and the rows, order, groups and graph rows that probe queries give, must
match it."""
import json
import random

import pytest

import tolvane
from match_oracle import literal_sql as lit
from query_rows import texts
from value_oracle import MISSING, aggregate, group_key, group_value, order_key

KEYS = ["k%d" % i for i in range(24)]
NAMES = ["a", "s", "b", "c", "d"]          # members the statements set
TYPES = ["INTEGER", "REAL", "TEXT", "JSON", "TIMESTAMPTZ"]
VALUES = [0, 1, -2, 2.5, 1.0, -0.0, 7, "x", "", "it's", "1", True, False, None]
SPELLED = ['["p", 1]', '{"k": 1}']       # strings spelling JSON structure
VECTOR = [1.0, 2.0]                       # stored as a vector, no member
NESTED = [{"k": 1}, {"k": "x"}, {"k": None}, {}, {"k": {"z": 2}}, [1, 2], 3]
# points and their great-circle distance in km from POINT(0 0)
PLACES = {(0, 0): 0.0, (0, 1): 111.2, (0, 3): 333.6, (10, 10): 1568.5}
# the refusals the model foresees: a value of another type than its column,
# a column renamed onto a declared one, a column holding vectors renamed
REFUSED = r"field '\w+': expected \w+, got|column '\w+' already exists|cannot rename vector column"


def is_num(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool)


def accepts(ty, v, insert):
    """Whether a declared column of type ty (None: undeclared) takes v from
    an INSERT (insert true) or an UPDATE. INSERT takes a number array in
    any of these columns; UPDATE checks it against the column's type."""
    if v == VECTOR:
        return insert or ty in (None, "JSON")
    if v is None or ty is None or ty == "JSON":
        return True
    if ty in ("INTEGER", "REAL"):
        return is_num(v)
    if ty == "TEXT":
        return isinstance(v, str)
    # TIMESTAMPTZ: INSERT refuses a string spelling JSON structure
    return is_num(v) or isinstance(v, str) and not (insert and v in SPELLED)


def stored(ty, v, insert):
    """What a column of type ty keeps of v: INSERT stores a string spelling
    JSON structure as that structure, except in a TEXT column."""
    return json.loads(v) if insert and v in SPELLED and ty != "TEXT" else v


def compare(x, op, v):
    """A comparison of member value x with v: false for a missing or null
    member and for one of another kind; != is its negation."""
    if op == "!=":
        return not compare(x, "=", v)
    if x is MISSING or x is None or (is_num(x), type(x) is bool) != (is_num(v), type(v) is bool):
        return False
    if isinstance(x, (list, dict)) or isinstance(v, (list, dict)):
        return False
    if type(x) is not type(v) and not (is_num(x) and is_num(v)):
        return False
    if op == "=":
        return x == v
    return {"<": x < v, "<=": x <= v, ">": x > v, ">=": x >= v}[op]


def match_compare(x, op, v):
    """A condition on a pattern variable's member compares values of one
    kind only: != holds for a null or missing member and for a value of the
    same kind that differs, never for one of another kind."""
    if x is MISSING or x is None:
        return op == "!="
    if (is_num(x), type(x) is bool, type(x) is str) != (is_num(v), type(v) is bool, type(v) is str):
        return False
    if op == "!=":
        return x != v
    return compare(x, op, v)


def path_value(doc, path):
    """The value a member or a `->` path names in doc, MISSING when absent."""
    v = doc
    for step in path:
        if not isinstance(v, dict) or step not in v:
            return MISSING
        v = v[step]
    return v


class Model:
    """What the database should hold: the current table name, its declared
    columns (name -> type), its indexes ((kind, field)), and its rows as
    key -> (slug, members)."""

    def __init__(self):
        self.table = "t"
        self.columns = {"a": "INTEGER", "s": "TEXT"}
        self.indexes = set()
        self.rows = {}
        self.vectors = {}  # member name -> keys of the rows holding a vector under it

    def drop(self, k):
        """A row removed takes its vectors with it."""
        self.rows.pop(k, None)
        for keys in self.vectors.values():
            keys.discard(k)

    def copy(self):
        m = Model()
        m.table, m.columns, m.indexes = self.table, dict(self.columns), set(self.indexes)
        m.rows = {k: (slug, dict(d)) for k, (slug, d) in self.rows.items()}
        m.vectors = {f: set(keys) for f, keys in self.vectors.items()}
        return m


class Trial:
    def __init__(self, rng, db):
        self.rng, self.db, self.model, self.steps = rng, db, Model(), []

    def run(self, sql, params=None):
        self.steps.append((sql, params))
        return self.db.execute(sql, params)

    def value(self, param, params):
        v = self.rng.choice(VALUES + SPELLED + [VECTOR])
        if param:
            params.append(v)
            return v, "$%d" % len(params)
        return v, lit(v)

    def cond(self, m, params):
        """(SQL text, predicate over a row's members)."""
        r = self.rng.random()
        if r < 0.15:
            keys = self.rng.sample(KEYS, 3)
            return ("_key IN (%s)" % ", ".join(map(lit, keys)),
                    lambda d, keys=keys: d["_key"] in keys)
        if r < 0.25:
            v = self.rng.choice([1, "x", None, 3])
            return ("o->'k' = %s" % lit(v) if v is not None else "o->'k' IS NULL",
                    lambda d, v=v: path_value(d, ["o", "k"]) in (None, MISSING) if v is None
                    else compare(path_value(d, ["o", "k"]), "=", v))
        if r < 0.28:
            km = self.rng.choice([50, 200, 500])
            return ("ST_DWITHIN(geometry, POINT(0 0), %d)" % km,
                    lambda d, km=km: isinstance(d.get("geometry"), dict)
                    and PLACES[tuple(d["geometry"]["coordinates"])] <= km)
        f = self.rng.choice(NAMES)
        if r < 0.3:
            # containment in text, the case folded by ILIKE; other kinds never match
            op, piece = self.rng.choice(["LIKE", "ILIKE"]), self.rng.choice(["x", "It", "1", "'"])
            fold = (lambda x: x.lower()) if op == "ILIKE" else (lambda x: x)
            return ("%s %s %s" % (f, op, lit(piece)),
                    lambda d, f=f, piece=piece, fold=fold: isinstance(d.get(f), str)
                    and fold(piece) in fold(d[f]))
        if r < 0.35:
            return "%s IS NULL" % f, lambda d, f=f: d.get(f) is None
        if r < 0.45:
            vs = self.rng.sample([0, 1, 2.5, "x", "", True, 7], 3)
            return ("%s IN (%s)" % (f, ", ".join(map(lit, vs))),
                    lambda d, f=f, vs=vs: any(compare(d.get(f, MISSING), "=", v) for v in vs))
        op = self.rng.choice(["=", "!=", "<", ">=", "="])
        v = self.rng.choice([0, 1, 2.5, -2, 1.0] if op in ("<", ">=") else VALUES[:-1])
        if self.rng.random() < 0.5:
            params.append(v)
            text = "$%d" % len(params)
        else:
            text = lit(v)
        return "%s %s %s" % (f, op, text), lambda d, f=f, op=op, v=v: compare(
            d.get(f, MISSING), op, v)

    # Each statement maker returns (sql, params, count or None when refused,
    # a function that applies it to a model).

    def insert(self, m):
        keys = self.rng.sample(KEYS, self.rng.randint(1, 5))
        members = ["_key"] + self.rng.sample(NAMES, self.rng.randint(1, 3))
        params, tuples, new, ok, vectors = [], [], {}, True, []
        for k in keys:
            texts, doc = [lit(k)], {"_key": k}
            for f in members[1:]:
                v, text = self.value(self.rng.random() < 0.5, params)
                ok = ok and accepts(m.columns.get(f), v, True)
                texts.append(text)
                if v == VECTOR:
                    vectors.append((k, f))
                else:
                    doc[f] = stored(m.columns.get(f), v, True)
            tuples.append("(%s)" % ", ".join(texts))
            new[k] = doc
        sql = "INSERT INTO %s (%s) VALUES %s" % (m.table, ", ".join(members), ", ".join(tuples))

        def effect(m):
            def apply(m):
                for k, doc in new.items():
                    slug = m.rows[k][0] if k in m.rows else "%s/%s" % (m.table, k)
                    m.rows[k] = (slug, dict(doc))
                # a row written again keeps its vectors until new ones come
                for k, f in vectors:
                    m.vectors.setdefault(f, set()).add(k)
            return len(keys) if ok else None, apply
        return sql, params, effect

    def update(self, m):
        params, sets, ok = [], {}, True
        for f in self.rng.sample(NAMES, self.rng.randint(1, 2)):
            v, text = self.value(self.rng.random() < 0.5, params)
            sets[f] = (v, text)
            ok = ok and accepts(m.columns.get(f), v, False)
        c, pred = self.cond(m, params)
        sql = "UPDATE %s SET %s WHERE %s" % (
            m.table, ", ".join("%s = %s" % (f, t) for f, (_, t) in sets.items()), c)

        def effect(m):
            hits = [k for k, (_, d) in m.rows.items() if pred(d)]

            def apply(m):
                for k in hits:
                    m.rows[k][1].update({f: v for f, (v, _) in sets.items() if v != VECTOR})
                    for f, (v, _) in sets.items():
                        if v == VECTOR:
                            m.vectors.setdefault(f, set()).add(k)
            return len(hits) if ok or not hits else None, apply
        return sql, params, effect

    def delete(self, m):
        params = []
        c, pred = self.cond(m, params)

        def effect(m):
            hits = [k for k, (_, d) in m.rows.items() if pred(d)]

            def apply(m):
                for k in hits:
                    m.drop(k)
            return len(hits), apply
        return "DELETE FROM %s WHERE %s" % (m.table, c), params, effect

    def alter(self, m):
        r = self.rng.random()
        declared = sorted(m.columns)
        free = [f for f in NAMES if f not in m.columns]
        if r < 0.2 and free:
            f, ty = self.rng.choice(free), self.rng.choice(TYPES)

            def add(m):
                m.columns[f] = ty
            return "ALTER TABLE %s ADD COLUMN %s %s" % (m.table, f, ty), None, lambda m: (0, add)
        if r < 0.4 and declared:
            f = self.rng.choice(declared + ["nope"])
            if f == "nope":
                return ("ALTER TABLE %s DROP COLUMN IF EXISTS nope" % m.table, None,
                        lambda m: (0, lambda m: None))

            def drop(m):
                del m.columns[f]
                m.indexes = {(kind, g) for kind, g in m.indexes if g != f}
                for _, d in m.rows.values():
                    d.pop(f, None)
            return ("ALTER TABLE %s DROP COLUMN %s" % (m.table, f), None,
                    lambda m: (sum(f in d for _, d in m.rows.values()), drop))
        if r < 0.7 and declared:
            old, new = self.rng.choice(declared), self.rng.choice(NAMES)
            sql = "ALTER TABLE %s RENAME COLUMN %s TO %s" % (m.table, old, new)
            if new in m.columns:
                return sql, None, lambda m: (None, None)

            def rename(m):
                m.columns[new] = m.columns.pop(old)
                m.indexes = {(kind, new if g == old else g) for kind, g in m.indexes}
                for _, d in m.rows.values():
                    if old in d:
                        d[new] = d.pop(old)

            def effect(m):
                # a column holding a row's vector keeps its name
                if m.vectors.get(old):
                    return None, None
                return sum(old in d for _, d in m.rows.values()), rename
            return sql, None, effect
        if r < 0.85 and declared:
            f, ty = self.rng.choice(declared), self.rng.choice(TYPES)

            def retype(m):
                m.columns[f] = ty
            return ("ALTER TABLE %s ALTER COLUMN %s TYPE %s" % (m.table, f, ty), None,
                    lambda m: (0, retype))
        new = "u" if m.table == "t" else "t"

        def rename_table(m):
            m.table = new
        return ("ALTER TABLE %s RENAME TO %s" % (m.table, new), None,
                lambda m: (len(m.rows), rename_table))

    def index(self, m):
        if m.indexes and self.rng.random() < 0.4:
            kind, f = self.rng.choice(sorted(m.indexes))

            def drop(m):
                m.indexes.discard((kind, f))
            return "DROP INDEX ON %s USING %s (%s)" % (m.table, kind, f), None, lambda m: (1, drop)
        kind, f = self.rng.choice(["btree", "hash", "gin", "gist"]), self.rng.choice(NAMES + ["o"])
        if self.rng.random() < 0.15:
            kind, f = "spatial", "geometry"
        if (kind, f) in m.indexes:
            return None

        def create(m):
            m.indexes.add((kind, f))
        return "CREATE INDEX ON %s USING %s (%s)" % (m.table, kind, f), None, lambda m: (1, create)

    def put(self, m, *also):
        """A document written or removed through the API, under the row's
        slug (a row keeps the slug it was made under across RENAME TO), in
        model m (and the models in also)."""
        k = self.rng.choice(KEYS)
        slug = m.rows[k][0] if k in m.rows else "%s/%s" % (m.table, k)
        if k in m.rows and self.rng.random() < 0.3:
            self.steps.append(("remove", slug))
            self.db.remove(slug)
            for x in (m,) + also:
                x.drop(k)
            return
        doc = {f: self.rng.choice(VALUES) for f in self.rng.sample(NAMES, self.rng.randint(0, 3))}
        if self.rng.random() < 0.6:
            doc["o"] = self.rng.choice(NESTED)
        if self.rng.random() < 0.5:
            doc["geometry"] = {"type": "Point", "coordinates": list(self.rng.choice(list(PLACES)))}
        self.steps.append(("put", slug, doc))
        self.db.put(slug, json.dumps(dict(doc, _collection=m.table)))
        for x in (m,) + also:
            x.rows[k] = (slug, dict(doc, _key=k))

    def statement(self, m, kinds, weights):
        while True:
            made = getattr(self, self.rng.choices(kinds, weights)[0])(m)
            if made is not None:
                return made

    KINDS = ["insert", "update", "delete", "alter", "index"]

    def move_out(self):
        """UPDATE of _collection takes rows out of the table into another;
        emptying that one removes them."""
        m, params = self.model, []
        c, pred = self.cond(m, params)
        hits = [k for k, (_, d) in m.rows.items() if pred(d)]
        assert self.run("UPDATE %s SET _collection = 'w' WHERE %s" % (m.table, c),
                        params) == len(hits), self.steps[-6:]
        got = sorted(json.loads(h.payload)["_key"] for h in self.db.query("SELECT _key FROM w"))
        assert got == sorted(hits), self.steps[-6:]
        assert self.run("DELETE FROM w") == len(hits), self.steps[-6:]
        for k in hits:
            m.drop(k)

    def recreate(self):
        """DROP TABLE takes the rows, the columns and the indexes; the table
        made again under that name starts empty."""
        m = self.model
        assert self.run("DROP TABLE %s" % m.table) == len(m.rows), self.steps[-6:]
        assert self.db.query("SELECT _key FROM %s" % m.table) == []
        self.run("CREATE TABLE %s (a INTEGER, s TEXT)" % m.table)
        for k in list(m.rows):
            m.drop(k)
        m.columns, m.indexes = {"a": "INTEGER", "s": "TEXT"}, set()

    def step(self):
        r = self.rng.random()
        if r < 0.2:
            self.put(self.model)
            return
        if r < 0.24:
            self.move_out()
            return
        if r < 0.245:
            self.recreate()
            return
        if r < 0.75:
            sql, params, effect = self.statement(self.model, self.KINDS, [5, 4, 1, 3, 2])
            count, apply = effect(self.model)
            if count is None:
                with pytest.raises(OSError, match=REFUSED):
                    self.run(sql, params)
            else:
                assert self.run(sql, params) == count, self.steps[-6:]
                apply(self.model)
            return
        # The statements of a transaction run at COMMIT, each seeing what the
        # ones before it left, after the documents written through the API
        # meanwhile (which take effect at once); the first refused one ends
        # the COMMIT and keeps those before it. ROLLBACK keeps none, DDL
        # included. Reads before COMMIT see none of them.
        staged, queued = self.model.copy(), []
        self.run("BEGIN")
        for _ in range(self.rng.randint(1, 5)):
            if self.rng.random() < 0.25:
                self.put(self.model, staged)
                continue
            sql, params, effect = self.statement(staged, self.KINDS, [3, 3, 1, 3, 2])
            assert self.run(sql, params) == 0
            queued.append(effect)
            count, apply = effect(staged)
            if count is not None:
                apply(staged)
        self.check()
        if self.rng.random() < 0.3:
            self.run("ROLLBACK")
            return
        staged, total = self.model.copy(), 0
        for effect in queued:
            count, apply = effect(staged)
            if count is None:
                with pytest.raises(OSError, match=REFUSED):
                    self.run("COMMIT")
                break
            total += count
            apply(staged)
        else:
            assert self.run("COMMIT") == total, self.steps[-8:]
        self.model = staged

    def check(self):
        m = self.model
        where = self.steps[-8:]
        for k in KEYS:
            for table in ("t", "u"):
                slug = "%s/%s" % (table, k)
                text = self.db.get(slug)
                if k not in m.rows or m.rows[k][0] != slug:
                    assert text is None, (slug, where)
                    continue
                got = json.loads(text)
                assert got.pop("_collection") == m.table, (slug, where)
                assert got.pop("_id") == slug, (slug, where)
                got.pop("_created_unix"), got.pop("_updated_unix")
                want = m.rows[k][1]
                assert got == want, (slug, where)
                # 1 and 1.0, 0 and false are told apart
                assert {f: type(v) for f, v in got.items()} == \
                    {f: type(v) for f, v in want.items()}, (slug, where)
        other = "u" if m.table == "t" else "t"
        assert self.db.query("SELECT _key FROM %s" % other) == [], where
        assert self.db.schema_ddl(other) is None, where
        ddl = self.db.schema_ddl(m.table)
        for f, ty in m.columns.items():
            assert " %s %s" % (f, ty) in ddl, (ddl, where)
        for f in NAMES:
            if f not in m.columns:
                assert " %s " % f not in ddl, (ddl, where)
        for _ in range(3):
            params = []
            c, pred = self.cond(m, params)
            # one or two sort keys (a member or the path o->'k'), each ascending
            # or descending, then _key; a page of the result
            keys = self.rng.sample(NAMES + ["o->'k'"], self.rng.randint(1, 2))
            descs = [self.rng.random() < 0.5 for _ in keys]
            key_desc = self.rng.random() < 0.5
            offset, limit = self.rng.choice([(0, 1000), (0, 1), (2, 3), (0, 20), (10, 5), (1, 1)])
            order = ", ".join(k + (" DESC" if d else "") for k, d in zip(keys, descs))
            sql = "SELECT _key FROM %s WHERE %s ORDER BY %s, _key%s LIMIT %d OFFSET %d" % (
                m.table, c, order, " DESC" if key_desc else "", limit, offset)
            hits = [d for _, d in m.rows.values() if pred(d)]
            hits.sort(key=lambda d: d["_key"], reverse=key_desc)
            for k, desc in reversed(list(zip(keys, descs))):
                path = ["o", "k"] if k.startswith("o->") else [k]
                hits.sort(key=lambda d: order_key(path_value(d, path)), reverse=desc)
            want = [d["_key"] for d in hits][offset:offset + limit]
            got = [json.loads(h.payload)["_key"] for h in self.db.query(sql, params)]
            assert got == want, (sql, params, where)
        # counts that an index may answer from its keys
        params = []
        c, pred = self.cond(m, params)
        got = json.loads(self.db.query("SELECT COUNT(*) AS n FROM %s WHERE %s" % (m.table, c),
                                       params)[0].payload)
        assert got == {"n": sum(1 for _, d in m.rows.values() if pred(d))}, (c, params, where)
        # a graph select over the table's rows, whose member columns follow
        # every write, rewrite and rename
        g, f = self.rng.sample(NAMES, 2)
        op = self.rng.choice(["=", "!=", "<", ">="])
        v = self.rng.choice([0, 1, 2.5, -2] if op in ("<", ">=") else [0, 1, 1.0, "x", "", True])
        sql = "SELECT x._key AS k, x.%s AS v FROM MATCH (x:%s) WHERE x.%s %s %s" % (
            f, m.table, g, op, lit(v))
        want = sorted(texts([{"k": d["_key"], "v": d.get(f)} for _, d in m.rows.values()
                             if match_compare(d.get(g, MISSING), op, v)]))
        got = sorted(texts(json.loads(h.payload) for h in self.db.query(sql)))
        assert got == want, (sql, where)
        # groups of one member, or of the path o->'k' under an alias, with
        # aggregates of another member (a b-tree may answer them from its keys)
        g, f = self.rng.sample(NAMES, 2)
        path = self.rng.random() < 0.3
        item, col = ("o->'k' AS q_g", "q_g") if path else (g, g)
        params = []
        c, pred = self.cond(m, params) if self.rng.random() < 0.5 else ("_key != ''", lambda d: True)
        aggs = {"q_c": "count", "q_x": "distinct", "q_lo": "min", "q_hi": "max", "q_s": "sum",
                "q_a": "avg"}
        sql = "SELECT %s, COUNT(*) AS q_n, COUNT(%s) AS q_c, COUNT(DISTINCT %s) AS q_x, " \
              "MIN(%s) AS q_lo, MAX(%s) AS q_hi, SUM(%s) AS q_s, AVG(%s) AS q_a FROM %s " \
              "WHERE %s GROUP BY %s" % (item, f, f, f, f, f, f, m.table, c, col)
        groups = {}
        for _, d in m.rows.values():
            if pred(d):
                v = path_value(d, ["o", "k"] if path else [g])
                groups.setdefault(group_key(v), (v, []))[1].append(d.get(f, MISSING))
        want = [dict({col: group_value(v), "q_n": len(vs)},
                     **{k: aggregate(kind, vs) for k, kind in aggs.items()})
                for v, vs in groups.values()]
        got = [dict(r, **{col: r.get(col)}) for r in
               (json.loads(h.payload) for h in self.db.query(sql, params))]
        assert sorted(texts(got)) == sorted(texts(want)), (sql, params, where)


CASES = [
    # (seed, directory, log mode, log format): the logical mode replays an
    # UPDATE from its statement
    (1, False, None, None), (2, False, None, None), (3, False, None, None),
    (4, False, None, None), (5, False, None, None), (6, False, None, None),
    (7, True, "physical", "json"), (8, True, "logical", "json"), (9, True, "logical", "json"),
    (10, True, "logical", "binary"), (11, True, "physical", "binary"),
]


@pytest.mark.parametrize("seed,directory,mode,log_format", CASES)
def test_schema_and_data_sequences_match_model(tmp_path, seed, directory, mode, log_format):
    rng = random.Random(seed)

    def open_db():
        db = tolvane.DB(str(tmp_path)) if directory else tolvane.DB()
        if directory:
            db.execute("SET WAL_SYNC = os")
            db.execute("SET WAL_MODE = %s" % mode)
        return db

    db = open_db()
    if directory:
        db.execute("SET WAL_FORMAT = %s" % log_format)
    db.execute("CREATE TABLE t (a INTEGER, s TEXT)")
    if seed % 2:
        # Another table's GEO column of one of the names sends every UPDATE
        # of that name down the path that rewrites whole documents.
        db.execute("CREATE TABLE g (b GEO)")
    trial = Trial(rng, db)
    for i in range(150):
        trial.step()
        trial.check()
        if directory and i % 50 == 49:
            if i % 100 == 99:
                db.execute("COMPACT")
            db.close()
            db = trial.db = open_db()
            trial.check()
    db.close()


@pytest.mark.parametrize("directory", [False, True])
def test_create_table_over_a_table_replaces_its_declarations_and_keeps_its_rows(tmp_path,
                                                                               directory):
    def open_db():
        return tolvane.DB(str(tmp_path)) if directory else tolvane.DB()

    db = open_db()
    db.execute("CREATE TABLE t (a INTEGER)")
    db.execute("INSERT INTO t (_key, a, b) VALUES ('1', 1, 'x')")
    db.execute("CREATE INDEX ON t USING btree (a)")
    assert db.execute("CREATE TABLE t (b TEXT)") == 1
    for reopened in (False, True):
        if reopened and directory:
            db.close()
            db = open_db()
        # the rows stay as they were, unchecked against the new columns
        assert [json.loads(h.payload) for h in db.query("SELECT _key, a, b FROM t")] == \
            [{"_key": "1", "a": 1, "b": "x"}]
        # the old column and its index are gone, the new column is checked
        assert [json.loads(h.payload).get("index")
                for h in db.explain("SELECT _key FROM t WHERE a = 1")] == [None, None, None]
        with pytest.raises(OSError, match="index on 'a' does not exist"):
            db.execute("DROP INDEX ON t USING btree (a)")
        with pytest.raises(OSError, match="field 'b': expected Text"):
            db.execute("INSERT INTO t (_key, b) VALUES ('2', 5)")
        assert db.execute("INSERT INTO t (_key, a) VALUES ('3', 'text')") == 1
        assert db.execute("DELETE FROM t WHERE _key = '3'") == 1
    db.close()
