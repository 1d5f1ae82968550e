"""SHOW statements and the introspection methods (collection_names,
edge_schema, edge_types_from_collection, schema_ddl) over one small
fixture, checked against answers computed in Python from what the fixture
wrote and from the documents db.get reads back."""
import json
from collections import Counter

import pytest

import tolvane

# Members the database writes itself, left out of type inference.
RESERVED = {"_id", "_created_unix", "_updated_unix", "_collection"}

ODD = "my 'odd' coll"  # a name only a parameter can carry

# The writes, in order: ("put", slug, document), ("link", from, to, type,
# metadata or None), ("unlink", from, to, type), ("remove", slug).
WRITES = [
    ("put", "p1", {"_collection": "people", "name": "Ada", "age": 36, "score": 1.5,
                   "alive": True, "emb": [], "vec": [0.5, 1], "tags": ["a", "b"],
                   "addr": {"city": "Oslo"}, "mixed": [1, "x"], "gone": None}),
    # p2 disagrees with p1 on `age` and `score`: p1 comes first and decides.
    ("put", "p2", {"_collection": "people", "name": "Bob", "age": 2.5, "score": 3,
                   "gone": None, "big": 2 ** 70, "neg": -7, "exp": 1e3, "later": None}),
    ("put", "p3", {"_collection": "people", "name": "Cy", "later": "now text"}),
    # Re-putting q1 moves it behind q2, so q2 now decides `v`.
    ("put", "q1", {"_collection": "quirks", "v": 1}),
    ("put", "q2", {"_collection": "quirks", "v": "two", "w": [True]}),
    ("put", "q1", {"_collection": "quirks", "v": 1.0, "u": False}),
    ("put", "g1", {"_collection": "groups", "title": "admins"}),
    ("put", "g2", {"_collection": "groups", "title": "users"}),
    ("put", "t1", {"_collection": "tables", "x": 1}),
    ("put", "o1", {"_collection": ODD, "y": "z"}),
    ("put", "loose", {"note": "no collection"}),
    ("put", "gone", {"_collection": "people", "name": "Del"}),
    ("link", "p1", "g1", "member_of", '{"w": 1, "role": "owner", "ok": true}'),
    ("link", "p1", "g1", "member_of", None),  # a parallel edge
    ("link", "p1", "g1", "likes", '"just text"'),
    ("link", "p2", "g2", "member_of", None),
    ("link", "p1", "p2", "knows", None),
    ("link", "p2", "p1", "knows", None),
    ("link", "p2", "g1", "knows", None),  # same from and type as p1 -> p2, another to
    ("link", "p1", "ghost", "likes", None),  # to a slug without a node
    ("link", "p3", "loose", "knows", None),  # to a node without a collection
    ("link", "loose", "p1", "knows", None),  # from a node without a collection
    ("link", "g1", "p3", "contains", None),
    ("link", "o1", "tables/x", "points", None),
    ("link", "o1", "t1", "points", None),
    ("link", "t1", "o1", "back", None),
    ("link", "p3", "g2", "temp", None),
    ("unlink", "p3", "g2", "temp"),
    ("link", "gone", "g1", "member_of", None),
    ("link", "g2", "gone", "contains", None),
    ("remove", "gone"),
]

# Declared tables: columns as (name, type word, PRIMARY KEY written).
DECLARED = {
    "users": [("name", "TEXT", False), ("age", "INTEGER", False), ("born_at", "TIMESTAMPTZ", False)],
    "empty_t": [("_key", "TEXT", True), ("emb", "VECTOR", False), ("doc", "JSON", False)],
}
USER_ROWS = [("u1", "Ann", 40), ("u2", "Ben", 41)]


class Model:
    """What the fixture wrote: member lists in member order, node
    collections and live edges."""

    def __init__(self):
        self.members = {}  # collection -> slugs, in the order last added
        self.coll = {}  # slug -> collection ("" without one)
        self.edges = []  # (from, to, type)

    def put(self, slug, doc):
        self.forget(slug)
        c = doc.get("_collection")
        self.coll[slug] = c if isinstance(c, str) else ""
        if self.coll[slug]:
            self.members.setdefault(self.coll[slug], []).append(slug)

    def forget(self, slug):
        c = self.coll.pop(slug, "")
        if c:
            self.members[c].remove(slug)

    def remove(self, slug):
        self.forget(slug)
        self.edges = [e for e in self.edges if slug not in (e[0], e[1])]


def build(db):
    m = Model()
    for w in WRITES:
        if w[0] == "put":
            db.put(w[1], json.dumps(w[2]))
            m.put(w[1], w[2])
        elif w[0] == "link":
            _, f, t, ty, meta = w
            if meta is None:
                db.link(f, t, ty)
            else:
                db.link_meta(f, t, ty, meta)
            m.edges.append((f, t, ty))
        elif w[0] == "unlink":
            _, f, t, ty = w
            db.unlink(f, t, ty)
            m.edges = [e for e in m.edges if e != (f, t, ty)]
        else:
            db.remove(w[1])
            m.remove(w[1])
    for table, cols in DECLARED.items():
        db.execute(f"CREATE TABLE {table} (" + ", ".join(
            f"{n} {t}{' PRIMARY KEY' if pk else ''}" for n, t, pk in cols) + ")")
    for key, name, age in USER_ROWS:
        db.execute("INSERT INTO users (_key, name, age) VALUES ($1, $2, $3)", [key, name, age])
    # A document of a declared table with a member the table does not declare.
    extra = {"_collection": "users", "name": "Xu", "undeclared": 1}
    db.put("users/x", json.dumps(extra))
    for key, _, _ in USER_ROWS:
        m.put(f"users/{key}", {"_collection": "users"})
    m.put("users/x", extra)
    return m


# ---- the answers, in Python ---------------------------------------------------

def inferred_type(v):
    if isinstance(v, bool):
        return "BOOLEAN"
    if isinstance(v, int):
        return "INTEGER" if -2 ** 63 <= v < 2 ** 64 else "REAL"
    if isinstance(v, float):
        return "REAL"
    if isinstance(v, str):
        return "TEXT"
    if isinstance(v, list):
        numbers = all(isinstance(x, (int, float)) and not isinstance(x, bool) for x in v)
        return "VECTOR" if numbers else "JSON"
    return "JSON"


def declared_columns(table):
    """The columns CREATE TABLE records: a primary-key `_key` first when
    none was written, then the declared ones, then the two timestamps."""
    cols = [(n, t, pk) for n, t, pk in DECLARED[table]]
    if not any(n == "_key" for n, _, _ in cols):
        cols.insert(0, ("_key", "TEXT", True))
    return cols + [("_created_unix", "INTEGER", False), ("_updated_unix", "INTEGER", False)]


def expected_ddl(table):
    items = [f"{n} {t}" + (" PRIMARY KEY" if pk else "") for n, t, pk in declared_columns(table)]
    return f"CREATE TABLE {table} (" + ", ".join(items) + ")"


def expected_tables(db, m):
    rows = {c: {"count": len(s), "name": c,
                "size_bytes": sum(len(db.get(x).encode()) for x in s)}
            for c, s in m.members.items() if s}
    for t in DECLARED:
        rows.setdefault(t, {"count": 0, "name": t, "size_bytes": 0})
    return [rows[k] for k in sorted(rows, key=str.encode)]


def expected_fields(db, m, c):
    if c in DECLARED:
        return [{"field": n, "primary_key": pk, "source": "declared", "type": t}
                for n, t, pk in declared_columns(c)]
    types = {}
    for slug in m.members.get(c, []):
        for k, v in json.loads(db.get(slug)).items():
            if k not in RESERVED and v is not None:
                types.setdefault(k, inferred_type(v))
    return [{"field": k, "source": "inferred", "type": types[k]}
            for k in sorted(types, key=str.encode)]


def named_edges(m):
    """(from collection, type, to collection) of the live edges, "" for an
    end without a node or a collection."""
    return [(m.coll.get(f, ""), ty, m.coll.get(t, "")) for f, t, ty in m.edges]


def expected_edges(m, frm=None, to=None):
    key = lambda r: tuple(r[k].encode() for k in ("from", "type", "to") if k in r)
    edges = named_edges(m)
    if frm is None:
        counts = Counter((f, ty, t) for f, ty, t in edges if f and t and (to is None or t == to))
        rows = [{"count": n, "from": f, "to": t, "type": ty} for (f, ty, t), n in counts.items()]
    else:
        counts = Counter(ty for f, ty, t in edges if f == frm and (to is None or t == to))
        rows = [dict({"count": n, "from": frm, "type": ty}, **({"to": to} if to else {}))
                for ty, n in counts.items()]
    return sorted(rows, key=key)


def payloads(hits):
    assert all(h.slug == "" for h in hits)
    return [h.payload for h in hits]


def texts(rows):
    """The rows as the database prints them: compact, keys sorted."""
    return [json.dumps(r, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
            for r in rows]


@pytest.fixture
def built(make_db):
    db = make_db()
    m = build(db)
    if make_db.directory:
        db = make_db()  # the same answers after the log is replayed
    return db, m


# ---- tests ----------------------------------------------------------------

def test_tables_count_members_and_their_stored_bytes(built):
    db, m = built
    want = texts(expected_tables(db, m))
    for sql in ("SHOW TABLES", "show tables", "Show Tables", "SHOW TABLE", "show table"):
        assert payloads(db.show(sql)) == want, sql
    # The declared table without documents is there, with zeros.
    assert {"count": 0, "name": "empty_t", "size_bytes": 0} in map(json.loads, want)


@pytest.mark.parametrize("c", ["people", "quirks", "groups", "users", "empty_t", "tables", "nope"])
def test_fields_declared_or_inferred(built, c):
    db, m = built
    want = texts(expected_fields(db, m, c))
    got = payloads(db.show("SHOW $1", [c]))
    assert got == want
    if c not in ("tables",):
        assert payloads(db.show(f"SHOW {c}")) == got


def test_inference_details(built):
    """What the oracle decides, spelled out for the cases that matter."""
    db, _ = built
    types = {r["field"]: r["type"] for r in map(json.loads, payloads(db.show("SHOW people")))}
    assert (types["age"], types["score"], types["big"], types["exp"], types["neg"]) == \
        ("INTEGER", "REAL", "REAL", "REAL", "INTEGER")
    assert (types["emb"], types["vec"], types["tags"], types["addr"], types["mixed"]) == \
        ("VECTOR", "VECTOR", "JSON", "JSON", "JSON")
    assert types["alive"] == "BOOLEAN" and types["later"] == "TEXT" and types["_key"] == "TEXT"
    assert "gone" not in types and not RESERVED & types.keys()
    quirks = {r["field"]: r["type"] for r in map(json.loads, payloads(db.show("SHOW quirks")))}
    assert quirks == {"_key": "TEXT", "u": "BOOLEAN", "v": "TEXT", "w": "JSON"}
    declared = [json.loads(p)["field"] for p in payloads(db.show("SHOW users"))]
    assert "undeclared" not in declared


@pytest.mark.parametrize("table", ["users", "empty_t", "people", "nope"])
def test_create_table_text(built, table):
    db, _ = built
    want = expected_ddl(table) if table in DECLARED else None
    assert db.schema_ddl(table) == want
    row = want if want is not None else f"-- no CREATE TABLE declared for '{table}'"
    for sql in (f"SHOW CREATE TABLE {table}", f"show table {table}"):
        assert payloads(db.show(sql)) == texts([{"ddl": row}])
    assert payloads(db.show("SHOW CREATE TABLE $1", [table])) == texts([{"ddl": row}])


def test_create_table_text_of_a_name_only_a_parameter_carries(built):
    db, _ = built
    assert db.schema_ddl("Users") is None  # names are compared exactly
    assert payloads(db.show("SHOW TABLE $1", [ODD])) == \
        texts([{"ddl": f"-- no CREATE TABLE declared for '{ODD}'"}])


@pytest.mark.parametrize("frm,to", [
    (None, None), ("people", None), ("people", "groups"), (None, "groups"),
    (None, "people"), ("groups", "people"), ("people", "people"), (ODD, None), (ODD, "tables"),
    ("nope", None), (None, "nope"), ("loose", None),
])
def test_edges(built, frm, to):
    db, m = built
    want = texts(expected_edges(m, frm, to))
    params = [x for x in (frm, to) if x is not None]
    sql = "SHOW EDGES" + (" FROM $1" if frm is not None else "") + \
        (f" TO ${len(params)}" if to is not None else "")
    assert payloads(db.show(sql, params)) == want
    if ODD not in params:
        plain = "SHOW EDGES" + (f" FROM {frm}" if frm else "") + (f" TO {to}" if to else "")
        for text in (plain, plain.replace("EDGES", "edges"), plain.replace("EDGES", "Edges")):
            assert payloads(db.show(text)) == want, text


def test_edges_from_alone_counts_targets_without_a_node(built):
    db, m = built
    likes = [json.loads(p) for p in payloads(db.show("SHOW EDGES FROM people"))
             if json.loads(p)["type"] == "likes"]
    assert likes == [{"count": 2, "from": "people", "type": "likes"}]
    assert all(json.loads(p)["type"] != "likes" or json.loads(p)["count"] == 1
               for p in payloads(db.show("SHOW EDGES")))


def test_introspection_methods(built):
    db, m = built
    assert db.collection_names() == sorted((c for c, s in m.members.items() if s), key=str.encode)
    triples = sorted({e for e in named_edges(m) if e[0] and e[2]},
                     key=lambda e: tuple(x.encode() for x in e))
    assert db.edge_schema() == triples
    assert all(type(t) is tuple and len(t) == 3 for t in db.edge_schema())
    for c in ["people", "groups", "quirks", "tables", ODD, "users", "nope", "People"]:
        want = sorted({ty for f, ty, _ in named_edges(m) if f == c}, key=str.encode)
        assert db.edge_types_from_collection(c) == want, c


def test_empty_database():
    db = tolvane.DB()
    for sql in ("SHOW TABLES", "SHOW EDGES", "SHOW EDGES FROM a", "SHOW EDGES TO a", "SHOW a"):
        assert db.show(sql) == []
    assert payloads(db.show("SHOW CREATE TABLE t")) == \
        texts([{"ddl": "-- no CREATE TABLE declared for 't'"}])
    assert db.collection_names() == [] and db.edge_schema() == []
    assert db.edge_types_from_collection("a") == [] and db.schema_ddl("a") is None


FORMS = "TABLES, CREATE TABLE, EDGES, or a collection name"


@pytest.mark.parametrize("sql,params,message", [
    ("", None, "unexpected end of input, expected SHOW"),
    ("SELECT * FROM people", None, "expected SHOW, got `Kw(Select)`"),
    ("SHOW", None, f"expected {FORMS}, got `Eof`"),
    ("SHOW 'people'", None, f"expected {FORMS}, got `Str(\"people\")`"),
    ("SHOW INDEX", None, f"expected {FORMS}, got `Kw(Index)`"),
    ("SHOW $1", None, f"expected {FORMS}, got `Param(1)`"),
    ("SHOW CREATE INDEX x", None, "expected TABLE, got `Kw(Index)`"),
    ("SHOW CREATE TABLE", None, "unexpected end of input, expected identifier"),
    ("SHOW EDGES FROM", None, "unexpected end of input, expected identifier"),
    ("SHOW EDGES FROM people TO 5", None, "expected identifier, got `Num(5.0)`"),
    ("SHOW TABLES please", None, "expected end of statement, got `Ident(\"please\")`"),
    ("SHOW EDGES TO groups FROM people", None, "expected end of statement, got `Kw(From)`"),
    ("SHOW TABLE 'users'", None, "expected end of statement, got `Str(\"users\")`"),
    ("SHOW $1", [5], "parameter $1: expected string"),
    ("SHOW EDGES FROM $1", [None], "parameter $1: expected string"),
    ("SHOW TABLE $1", [[1.0]], "parameter $1: expected string"),
    ("SHOW EDGES FROM $1 TO $3", ["people", "groups"],
     "parameter $3 out of range (only 2 parameter(s) provided)"),
    ("SHOW $1", [], "parameter $1 out of range (only 0 parameter(s) provided)"),
    ("SHOW CREATE $1", ["t"], "expected TABLE, got `Param(1)`"),
])
def test_refusals(sql, params, message):
    db = tolvane.DB()
    with pytest.raises(IOError) as e:
        db.show(sql, params)
    assert e.value.args == (message,)


def test_a_bound_name_is_always_a_name(built):
    db, m = built
    tables = payloads(db.show("SHOW tables"))
    assert tables == texts(expected_tables(db, m))
    fields = payloads(db.show("SHOW $1", ["tables"]))
    assert fields == texts(expected_fields(db, m, "tables")) and fields != tables
    assert payloads(db.show("SHOW $1", ["EDGES"])) == []


def test_closed_database_and_argument_types():
    db = tolvane.DB()
    calls = [("show", ("SHOW TABLES",)), ("collection_names", ()), ("edge_schema", ()),
             ("edge_types_from_collection", ("a",)), ("schema_ddl", ("a",))]
    bad = [("show", (5,), "sql"), ("show", (b"SHOW TABLES",), "sql"),
           ("edge_types_from_collection", (None,), "collection"),
           ("schema_ddl", (1,), "collection")]
    for closed in (False, True):
        if closed:
            db.close()
            for name, args in calls:
                with pytest.raises(IOError) as e:
                    getattr(db, name)(*args)
                assert e.value.args == ("DB is closed",), name
        # Arguments are converted first, also on a closed database.
        for name, args, arg in bad:
            with pytest.raises(TypeError) as e:
                getattr(db, name)(*args)
            assert str(e.value).startswith(f"argument '{arg}': "), (name, str(e.value))
        with pytest.raises(TypeError) as e:
            db.show("SHOW $1", "abc")
        assert str(e.value) == "argument 'params': Can't extract `str` to `Vec`"
        with pytest.raises(TypeError) as e:
            db.show("SHOW $1", [{}])
        assert str(e.value) == "parameter must be str, int, float, bool, None, or list[float]"


def test_docstrings():
    docs = {
        "collection_names": "List all collection names in the database.",
        "edge_types_from_collection": "Return distinct edge type names leaving a collection.",
        "schema_ddl": "DDL string for a collection schema, or ``None``",
        "edge_schema": "Return the distinct (from_collection, edge_type, to_collection) triples.",
        "show": "Execute a SHOW introspection statement",
    }
    for name, first in docs.items():
        assert first in getattr(tolvane.DB, name).__doc__, name
