"""An ORDER BY key written as a JSON path (or, in a graph select, as v.f)
sorts by that path whatever select item is named like the text the path
prints as; only a key written as a name (an alias written quoted
included) names an alias. Each statement is checked against Python's own
sort of the same rows, with every synthetic prefix as an alias, bare and
quoted, beside ORDER BY a path, a ->> path, a score function and an
alias; with DISTINCT, GROUP BY, a graph select, UNION and several FROM
sources. Parameters are passed three times with different values, so a
statement kept by the statement cache answers too."""
import json

import pytest

import tolvane

# (key, j.x, z, s, emb): j.x, z and s each sort the rows apart, and
# j->>'x' (text) sorts them unlike j->'x' (numbers).
ROWS = [("r0", 3, 2, "c", [0.0, 0.0]), ("r1", 1, 4, "a", [3.0, 0.0]),
        ("r2", 2, 1, "d", [1.0, 0.0]), ("r3", 10, 3, "b", [2.0, 0.0])]
PROBES = [[0.0, 0.0], [3.0, 0.0], [1.5, 0.0]]


def docs():
    out = {}
    for key, x, z, s, emb in ROWS:
        out[key] = {"_collection": "t", "_key": key, "j": {"x": x}, "z": z, "s": s, "emb": emb,
                    # members named like the texts of computed items
                    "__JP_OBJ__j__x": -z, "__JP_TEXT__j__x": -z}
    return out


@pytest.fixture(scope="module")
def db():
    d = tolvane.DB()
    for key, doc in docs().items():
        cols = [c for c in doc if c != "_collection"]
        vals = [json.dumps(doc[c]) if c == "j" else doc[c] for c in cols]
        marks = ", ".join(f"${i + 1}" for i in range(len(cols)))
        d.execute(f'INSERT INTO t ({", ".join(cols)}) VALUES ({marks})', vals)
    keys = [r[0] for r in ROWS]
    for a, b in zip(keys, keys[1:] + keys[:1]):
        d.link(f"t/{a}", f"t/{b}", "e")
    yield d
    d.close()


def value_key(v):
    """The value order of ORDER BY: null, then numbers, then strings."""
    if v is None:
        return (0, 0, "")
    if isinstance(v, str):
        return (2, 0, v)
    return (1, v, "")


def l2(doc, probe):
    return sum((a - b) ** 2 for a, b in zip(doc["emb"], probe))


def by(fn, desc=False):
    """The keys of the rows sorted by fn(doc, probe), DESC reversing."""
    def order(probe):
        ds = docs()
        return sorted(ds, key=lambda k: value_key(fn(ds[k], probe)), reverse=desc)
    return order


J_X = by(lambda d, p: d["j"]["x"])
J_X_TEXT = by(lambda d, p: str(d["j"]["x"]))
Z = by(lambda d, p: d["z"])
NEG_Z = by(lambda d, p: -d["z"])
S = by(lambda d, p: d["s"])
L2 = by(lambda d, p: l2(d, p))
L2_DESC = by(lambda d, p: l2(d, p), desc=True)
J_X_DESC = by(lambda d, p: d["j"]["x"], desc=True)

# Every synthetic prefix a computed item's text begins with, as an alias of
# z: a key written as a path never reads it, the alias written quoted does.
PREFIXED = ["__JP_OBJ__j__x", "__JP_TEXT__j__x", "__AGG__COUNT__*", "__FUNC__UPPER__s",
            "__CASE__x", "__LIT__1", "__ST_Centroid__g", "__ST_AsGeoJSON__g",
            "_bm25_s_score", "__anon_hop0", "__AS__x"]

CASES = []
for name in PREFIXED:
    CASES += [
        (f'SELECT _key AS k, z AS "{name}" FROM t ORDER BY j->\'x\'', J_X),
        (f'SELECT _key AS k, z AS "{name}" FROM t ORDER BY j->>\'x\'', J_X_TEXT),
        (f'SELECT _key AS k, z AS "{name}" FROM t ORDER BY "{name}"', Z),
        (f'SELECT DISTINCT _key AS k, z AS "{name}" FROM t ORDER BY j->\'x\' DESC', J_X_DESC),
        (f'SELECT _key AS k, s AS "{name}" FROM t ORDER BY j->\'x\', "{name}"', J_X),
        (f'SELECT _key AS k, VECTOR_L2(emb, $1) AS "{name}" FROM t ORDER BY j->\'x\'', J_X),
        (f'SELECT _key AS k, VECTOR_L2(emb, $1) AS "{name}" FROM t ORDER BY j->>\'x\' DESC',
         by(lambda d, p: str(d["j"]["x"]), desc=True)),
        (f'SELECT _key AS k, VECTOR_L2(emb, $1) AS "{name}" FROM t ORDER BY "{name}"', L2),
        (f'SELECT _key AS k, z AS "{name}" FROM t ORDER BY VECTOR_L2(emb, $1)', L2_DESC),
    ]
CASES += [
    # the member named like the path's text, read by its quoted name
    ('SELECT _key AS k, "__JP_OBJ__j__x" FROM t ORDER BY j->\'x\'', J_X),
    ('SELECT _key AS k, j->\'x\' FROM t ORDER BY "__JP_OBJ__j__x"', NEG_Z),
    ('SELECT _key AS k FROM t ORDER BY "__JP_TEXT__j__x"', NEG_Z),
    # an alias of a path item sorts by the path; one of a member by the member
    ('SELECT _key AS k, j->\'x\' AS "__JP_OBJ__j__x" FROM t ORDER BY "__JP_OBJ__j__x"', J_X),
    ('SELECT _key AS k, s AS u, VECTOR_L2(emb, $1) AS s FROM t ORDER BY u', S),
    ('SELECT _key AS k, s AS u, VECTOR_L2(emb, $1) AS s FROM t ORDER BY s', L2),
    ('SELECT _key AS k, z AS zz FROM t ORDER BY j->\'x\'', J_X),
    ('SELECT _key AS k, z AS "j->\'x\'" FROM t ORDER BY j->\'x\'', J_X),
    ('SELECT _key AS k, z AS "j->\'x\'" FROM t ORDER BY "j->\'x\'"', Z),
    ('SELECT _key AS k, z AS j FROM t ORDER BY j->\'x\'', J_X),
    ('SELECT _key AS k, z AS s FROM t ORDER BY s', Z),
]


def run(db, sql, probe):
    params = [probe] if "$1" in sql else []
    return [json.loads(h.payload) for h in db.query(sql, params)]


@pytest.mark.parametrize("sql, order", CASES)
def test_plain_select_order_key(db, sql, order):
    for probe in PROBES:
        got = [r["k"] for r in run(db, sql, probe)]
        assert got == order(probe), (sql, probe)


# GROUP BY: a name reads the row column of that name, a path the path over
# the row's columns (here the group's j).
GROUP_CASES = [
    ('SELECT j, MAX(z) AS "__JP_OBJ__j__x" FROM t GROUP BY j ORDER BY j->\'x\'', J_X),
    ('SELECT j, COUNT(*) AS n FROM t GROUP BY j ORDER BY j->\'x\' DESC', J_X_DESC),
    ('SELECT j, MAX(z) AS "__JP_TEXT__j__x" FROM t GROUP BY j ORDER BY j->>\'x\'', J_X_TEXT),
    ('SELECT j, MAX(z) AS "__JP_OBJ__j__x" FROM t GROUP BY j ORDER BY "__JP_OBJ__j__x"', Z),
    ('SELECT j, MAX(z) AS m FROM t GROUP BY j ORDER BY m DESC', by(lambda d, p: d["z"], True)),
    ('SELECT j, MAX(z) AS "__JP_OBJ__j__x" FROM t GROUP BY j '
     'HAVING "__JP_OBJ__j__x" > 0 ORDER BY j->\'x\' DESC', J_X_DESC),
]


@pytest.mark.parametrize("sql, order", GROUP_CASES)
def test_grouped_order_key(db, sql, order):
    by_x = {doc["j"]["x"]: key for key, doc in docs().items()}
    got = [by_x[r["j"]["x"]] for r in run(db, sql, None)]
    assert got == order(None), sql


# Graph selects: ORDER BY v.f reads the member f of v's binding; an alias
# spelt "v.f", written quoted, names that alias.
GRAPH_CASES = [
    ('SELECT b._key AS k, b.z AS "b.s" FROM MATCH (a:t)-[:e]->(b:t) ORDER BY b.s', S),
    ('SELECT b._key AS k, b.z AS "b.s" FROM MATCH (a:t)-[:e]->(b:t) ORDER BY "b.s"', Z),
    ('SELECT b._key AS k, b.s AS "b.z" FROM MATCH (a:t)-[:e]->(b:t) ORDER BY "b.z" DESC',
     by(lambda d, p: d["s"], True)),
    ('SELECT b._key AS k, b.z AS "__JP_OBJ__j__x" FROM MATCH (a:t)-[:e]->(b:t) '
     'ORDER BY "__JP_OBJ__j__x"', Z),
    ('SELECT b._key AS k, b.z AS zz FROM MATCH (a:t)-[:e]->(b:t) ORDER BY b.s', S),
    ('SELECT b._key AS k, b.s AS "b.z" FROM MATCH (a:t)-[:e]->(b:t) ORDER BY b.z', Z),
    ('SELECT a._key AS k, a.z AS "a.s" FROM t AS a, t AS b WHERE b._key = \'r0\' ORDER BY a.s', S),
    ('SELECT a._key AS k, a.z AS "a.s" FROM t AS a, t AS b WHERE b._key = \'r0\' '
     'ORDER BY "a.s"', Z),
    ('SELECT a._key AS k, a.s AS "a.z" FROM t AS a, t AS b WHERE b._key = \'r0\' ORDER BY a.z',
     Z),
]


@pytest.mark.parametrize("sql, order", GRAPH_CASES)
def test_graph_order_key(db, sql, order):
    got = [r["k"] for r in run(db, sql, None)]
    assert got == order(None), sql


@pytest.mark.parametrize("key, order", [("b.s", S), ('"b.s"', Z), ("zs", Z)])
def test_union_arm_order_key(db, key, order):
    """Each arm of a UNION sorts its own rows by its key."""
    arms = [(f"SELECT b._key AS k, '{n}' AS arm, b.z AS \"b.s\", b.z AS zs "
             f"FROM MATCH (a:t)-[:e]->(b:t) ORDER BY {key}") for n in ("one", "two")]
    got = [(r["arm"], r["k"]) for r in run(db, " UNION ".join(arms), None)]
    assert got == [(n, k) for n in ("one", "two") for k in order(None)]


SHORTEST = ("SELECT p.length AS \"q.v\" FROM MATCH SHORTEST (a:t)-[p*]->(b:t) "
            "WHERE a._key = 'r0' AND b._key = 'r2' ORDER BY ")


@pytest.mark.parametrize("key, error", [
    ('"q.v"', None), ("q.v", "ORDER BY q.v: neither a RETURN column nor a variable"),
    ("a.z", None), ('"a.z"', None), ("zz", "ORDER BY zz: neither a RETURN column nor a variable"),
])
def test_shortest_order_key(db, key, error):
    """A shortest path gives one row: a key written as q.v names the
    variable q, which the pattern does not bind, never the alias "q.v"."""
    if error is None:
        assert run(db, SHORTEST + key, None) == [{"q.v": 2}]
    else:
        with pytest.raises(OSError, match=error):
            db.query(SHORTEST + key)
