"""Names may hold "__": a member, alias or table whose name holds "__"
anywhere answers as a plain member in every place a name is read (WHERE,
ORDER BY, GROUP BY, HAVING, items, MATCH RETURN and WHERE, WITH, UPDATE
SET, indexes, EXPLAIN), checked against Python over the same rows; so does
a name that spells the column name of a computed item, beside that item.
Only names beginning with the hidden order column of MATCH are refused."""
import json
import random

import pytest

import tolvane

TABLE = "t__u"
# Names that hold "__" and name no computed item: each is a plain member.
NAMES = ["a__b", "__x", "x__", "__", "__pp_key__", "__ST_x", "__agg__COUNT__n",
         "__func__UPPER__n", "__anon_hop1", "__order_key", "__LIT_x",
         # Names that spell the column name of a computed item.
         "__AS__x", "__AGG__COUNT__n", "__FUNC__UPPER__n", "__CASE__x", "__JP_OBJ__a__b",
         "__JP_TEXT__a", "__ST_Centroid__g", "__ST_AsGeoJSON__g", "__LIT__1"]
LINKS = "link__s"


def make_docs(seed=7):
    rng = random.Random(seed)
    docs = []
    for i in range(40):
        d = {"_collection": TABLE, "_key": f"k{i:02d}", "v": rng.randint(0, 9)}
        for n in NAMES:
            if rng.random() < 0.85:  # some rows miss the member
                d[n] = rng.randint(0, 4)
        docs.append(d)
    return docs


@pytest.fixture
def world():
    db = tolvane.DB()
    docs = make_docs()
    for d in docs:
        db.put(f"{TABLE}/{d['_key']}", json.dumps(d))
    rng = random.Random(11)
    edges = []
    for d in docs:
        for t in rng.sample(docs, 2):
            if (d["_key"], t["_key"]) not in edges:
                edges.append((d["_key"], t["_key"]))
                db.link(f"{TABLE}/{d['_key']}", f"{TABLE}/{t['_key']}", LINKS)
    yield db, {d["_key"]: d for d in docs}, edges
    db.close()


def rows(db, sql, params=None):
    return [json.loads(h.payload) for h in db.query(sql, params or [])]


def sort_key(d, name):
    """The value order of ORDER BY over small integers: missing (null) first."""
    return (name in d, d.get(name, 0))


@pytest.mark.parametrize("name", NAMES)
@pytest.mark.parametrize("indexed", [False, True])
def test_select_reads_the_member(world, name, indexed):
    db, docs, _ = world
    if indexed:
        db.execute(f"CREATE INDEX ON {TABLE} USING btree ({name})")
    # WHERE, with the item.
    got = rows(db, f"SELECT _key, {name} FROM {TABLE} WHERE {name} = 2 ORDER BY _key")
    assert got == [{"_key": k, name: 2} for k, d in sorted(docs.items()) if d.get(name) == 2]
    # A range and IS NULL.
    got = rows(db, f"SELECT _key FROM {TABLE} WHERE {name} > 2 ORDER BY _key")
    assert got == [{"_key": k} for k, d in sorted(docs.items()) if d.get(name, -1) > 2]
    got = rows(db, f"SELECT _key FROM {TABLE} WHERE {name} IS NULL ORDER BY _key")
    assert got == [{"_key": k} for k, d in sorted(docs.items()) if name not in d]
    # ORDER BY the member, and by an alias holding "__" too.
    want = [k for k, d in sorted(docs.items(), key=lambda kd: (sort_key(kd[1], name), kd[0]))]
    got = rows(db, f"SELECT _key FROM {TABLE} ORDER BY {name}, _key")
    assert [r["_key"] for r in got] == want
    got = rows(db, f"SELECT _key, {name} AS my__{name} FROM {TABLE} ORDER BY my__{name}, _key")
    assert [r["_key"] for r in got] == want
    assert [r.get(f"my__{name}") for r in got] == [docs[k].get(name) for k in want]
    # ORDER BY ... LIMIT (an index may answer it).
    got = rows(db, f"SELECT _key FROM {TABLE} WHERE {name} >= 1 ORDER BY {name} DESC, _key LIMIT 5")
    have = [(k, d) for k, d in docs.items() if d.get(name, -1) >= 1]
    want = [k for k, _ in sorted(have, key=lambda kd: (-kd[1][name], kd[0]))][:5]
    assert [r["_key"] for r in got] == want


@pytest.mark.parametrize("name", NAMES)
def test_grouping_and_having_read_the_member(world, name):
    db, docs, _ = world
    groups = {}
    for d in docs.values():
        groups.setdefault(d.get(name), []).append(d["v"])
    def ordered(pairs):
        return sorted(pairs, key=lambda r: (r[name] is not None, r[name] or 0))
    want = ordered([{name: g, "c": len(vs), "s": sum(vs)} for g, vs in groups.items()])
    got = rows(db, f"SELECT {name}, COUNT(*) AS c, SUM(v) AS s FROM {TABLE} GROUP BY {name}")
    assert ordered(got) == want
    # HAVING on an aggregate of the member and on the group value.
    got = rows(db, f"SELECT {name}, MAX({name}) AS m FROM {TABLE} GROUP BY {name} "
                   f"HAVING COUNT({name}) > 3")
    want = [{name: g, "m": g} for g, vs in groups.items() if g is not None and len(vs) > 3]
    assert ordered(got) == ordered(want)
    # An aggregate of the member.
    vals = [d[name] for d in docs.values() if name in d]
    got = rows(db, f"SELECT COUNT({name}) AS n, SUM({name}) AS s, "
                   f"COUNT(DISTINCT {name}) AS d FROM {TABLE}")
    assert got == [{"n": len(vals), "s": sum(vals), "d": len(set(vals))}]


@pytest.mark.parametrize("name", NAMES)
def test_match_reads_the_member(world, name):
    db, docs, edges = world
    got = rows(db, f"SELECT a._key AS ak, b._key AS bk, b.{name} AS bn FROM MATCH "
                   f"(a:{TABLE})-[:{LINKS}]->(b:{TABLE}) WHERE b.{name} = 1 AND a.{name} != 3")
    want = []
    for s, t in edges:
        a, b = docs[s], docs[t]
        # In a pattern "!=" holds for another kind only: a missing member
        # (null) is another kind than the number 3.
        if b.get(name) == 1 and a.get(name) != 3:
            want.append({"ak": s, "bk": t, "bn": 1})
    key = lambda r: (r["ak"], r["bk"])
    assert sorted(got, key=key) == sorted(want, key=key)
    # WITH carries the member on to a second pattern.
    got = rows(db, f"SELECT x.{name} AS xn, c._key AS ck FROM MATCH "
                   f"(a:{TABLE})-[:{LINKS}]->(b) WHERE a._key = 'k00' WITH b AS x "
                   f"MATCH (x)-[:{LINKS}]->(c) WHERE c.{name} = 2")
    want = [{"xn": docs[t].get(name), "ck": u}
            for s, t in edges if s == "k00" for s2, u in edges
            if s2 == t and docs[u].get(name) == 2]
    key = lambda r: (r["ck"], json.dumps(r["xn"]))
    assert sorted(got, key=key) == sorted(want, key=key)
    # Grouped by the member in a pattern.
    got = rows(db, f"SELECT b.{name} AS g, COUNT(*) AS n FROM MATCH "
                   f"(a:{TABLE})-[:{LINKS}]->(b:{TABLE}) GROUP BY b.{name}")
    counts = {}
    for _, t in edges:
        g = docs[t].get(name)
        counts[g] = counts.get(g, 0) + 1
    key = lambda r: json.dumps(r["g"])
    assert sorted(got, key=key) == sorted(({"g": g, "n": n} for g, n in counts.items()), key=key)


@pytest.mark.parametrize("name", NAMES)
def test_update_sets_the_member(world, name):
    db, docs, _ = world
    hit = [k for k, d in docs.items() if d.get(name) == 3]
    assert db.execute(f"UPDATE {TABLE} SET {name} = 9, w__ = 1 WHERE {name} = 3") == len(hit)
    assert db.execute(f"UPDATE {TABLE} SET {name} = 8 WHERE {name} = 3") == 0
    got = rows(db, f"SELECT _key, {name}, w__ FROM {TABLE} WHERE {name} = 9 ORDER BY _key")
    assert got == [{"_key": k, name: 9, "w__": 1} for k in sorted(hit)]


@pytest.mark.parametrize("name", ["a__b", "__pp_key__", "__ST_x", "__FUNC__YEAR__d",
                                  "__JP_OBJ__a__b", "__AGG__COUNT__x"])
def test_explain_names_the_member_and_its_index(world, name):
    db, _, _ = world
    def steps():
        return [json.loads(h.payload)
                for h in db.explain(f"SELECT _key FROM {TABLE} WHERE {name} > 2")]
    assert [r.get("index") for r in steps()] == [None, None, None]
    db.execute(f"CREATE INDEX ON {TABLE} USING btree ({name})")
    plan = steps()
    assert [r.get("index") for r in plan] == [None, "btree", None]
    assert name in json.dumps(plan[1])


@pytest.mark.parametrize("name,prefix", [
    ("__order_key__", "__order_key__"), ("__order_key__x", "__order_key__"),
])
@pytest.mark.parametrize("form", [
    "SELECT {n} FROM t", "SELECT a FROM t WHERE {n} = 1", "SELECT a AS {n} FROM t",
    "SELECT a FROM {n}", "UPDATE t SET {n} = 1",
    "SELECT b.{n} AS m FROM MATCH (a:t)-[:e]->(b:t)",
])
def test_the_hidden_order_column_stays_refused(name, prefix, form):
    db = tolvane.DB()
    run = db.execute if form.startswith("UPDATE") else db.query
    with pytest.raises(OSError) as e:
        run(form.format(n=name))
    assert str(e.value) == (f'invalid value: identifier "{name}" starts with the reserved '
                            f'prefix "{prefix}"')


DATES = ["2021-03-04T05:06:07Z", "2024-12-31T23:30:00+02:00", "2024-01-01T00:00:00-01:00",
         "not a date", 17]


@pytest.fixture
def dated():
    db = tolvane.DB()
    docs = []
    for i, when in enumerate(DATES):
        d = {"_collection": "ev", "_key": f"e{i}", "at__": when, "n": f"b{i}__a{i % 2}"}
        docs.append(d)
        db.put(f"ev/e{i}", json.dumps(d))
    yield db, docs
    db.close()


def utc(text):
    import datetime
    try:
        t = datetime.datetime.fromisoformat(text.replace("Z", "+00:00"))
    except (AttributeError, ValueError):
        return None
    return t.astimezone(datetime.timezone.utc)


@pytest.mark.parametrize("year", [2021, 2024, 0])
def test_where_date_functions_read_a_member_holding_double_underscore(dated, year):
    db, docs = dated
    got = rows(db, f"SELECT _key FROM ev WHERE YEAR(at__) = {year} ORDER BY _key")
    def year_of(v):
        if isinstance(v, str):
            t = utc(v)
            return t.year if t else 0
        return None
    assert got == [{"_key": d["_key"]} for d in docs if year_of(d["at__"]) == year]
    day = "2024-12-31T00:00:00+00:00"
    got = rows(db, f"SELECT _key FROM ev WHERE DATE_TRUNC('day', at__) = '{day}' ORDER BY _key")
    want = [d["_key"] for d in docs
            if isinstance(d["at__"], str) and utc(d["at__"]) and
            utc(d["at__"]).strftime("%Y-%m-%dT00:00:00+00:00") == day]
    assert [r["_key"] for r in got] == want and want


def test_last_function_argument_may_hold_double_underscore(dated):
    import uuid
    db, docs = dated
    # The replacement text is the last argument: it may hold "__". Sorting
    # by the alias sorts by the item.
    got = rows(db, "SELECT _key, REPLACE(n, 'b', 'c__d') AS r FROM ev ORDER BY r DESC, _key")
    want = sorted(((d["_key"], d["n"].replace("b", "c__d")) for d in docs),
                  key=lambda kr: kr[0])
    want = sorted(want, key=lambda kr: kr[1], reverse=True)
    assert [(r["_key"], r["r"]) for r in got] == want
    ns = "6ba7b810-9dad-11d1-80b4-00c04fd430c8"
    got = rows(db, f"SELECT UUIDV5('{ns}', 'x__y') AS u FROM ev WHERE _key = 'e0'")
    assert got == [{"u": str(uuid.uuid5(uuid.UUID(ns), "x__y"))}]
    # So may an argument that another follows, and it may end in "_".
    for frm, to in [("__", "-"), ("0_", "x"), ("1__a", "_")]:
        got = rows(db, f"SELECT _key, REPLACE(n, '{frm}', '{to}') AS r FROM ev ORDER BY _key")
        assert got == [{"_key": d["_key"], "r": d["n"].replace(frm, to)} for d in docs]
        assert any(frm in d["n"] for d in docs)


def test_declared_table_and_columns_hold_double_underscore():
    db = tolvane.DB()
    db.execute("CREATE TABLE __t__ (a__b INTEGER, __pp_key__ TEXT, __ST_x JSON)")
    rng = random.Random(3)
    want = {}
    for i in range(12):
        row = {"_key": f"r{i}", "a__b": rng.randint(0, 3), "__pp_key__": f"p__{i % 3}",
               "__ST_x": [i, "x__"]}
        want[row["_key"]] = row
        db.execute("INSERT INTO __t__ (_key, a__b, __pp_key__, __ST_x) VALUES ($1, $2, $3, $4)",
                   [row["_key"], row["a__b"], row["__pp_key__"], json.dumps(row["__ST_x"])])
    got = rows(db, "SELECT _key, a__b, __pp_key__, __ST_x FROM __t__ "
                   "WHERE __pp_key__ = 'p__1' ORDER BY a__b DESC, _key")
    have = sorted((r for r in want.values() if r["__pp_key__"] == "p__1"),
                  key=lambda r: (-r["a__b"], r["_key"]))
    assert got == have
    gone = [k for k, r in want.items() if r["a__b"] == 2]
    assert gone and len(have) > 1
    assert db.execute("DELETE FROM __t__ WHERE a__b = 2") == len(gone)
    left = rows(db, "SELECT _key FROM __t__ ORDER BY _key")
    assert [r["_key"] for r in left] == sorted(k for k in want if k not in gone)
    db.close()


def spelled_docs():
    """Rows whose members spell the column names of items computed from
    other members of the same row, with values that differ from the items'."""
    docs = []
    for i in range(24):
        g = i % 3
        d = {"_collection": "sp", "_key": f"s{i:02d}", "n": f"n{g}", "v": i,
             "d": f"20{20 + i % 4}-0{1 + i % 5}-0{1 + i % 7}T00:00:00Z", "j": {"a": i % 4},
             "__FUNC__UPPER__n": g, "__FUNC__YEAR__d": 2020 + (i * 7) % 5,
             "__JP_OBJ__j__a": (i * 5) % 4, "__AGG__COUNT__n": i % 2}
        if i % 6 == 5:
            del d["__FUNC__YEAR__d"]
        docs.append(d)
    return docs


@pytest.mark.parametrize("indexed", [False, True])
def test_items_and_members_spelling_their_names_answer_apart(indexed):
    db = tolvane.DB()
    docs = spelled_docs()
    for d in docs:
        db.put(f"sp/{d['_key']}", json.dumps(d))
    if indexed:
        for m in ["__FUNC__UPPER__n", "__FUNC__YEAR__d", "__JP_OBJ__j__a", "__AGG__COUNT__n"]:
            db.execute(f"CREATE INDEX ON sp USING btree ({m})")
    keys = lambda ds: [d["_key"] for d in ds]
    year = lambda d: int(d["d"][:4])
    # WHERE: the function and the path read the row's members, the names
    # read the members that spell them; a range too (a b-tree may answer it).
    for y in (2021, 2022):
        got = rows(db, f"SELECT _key FROM sp WHERE YEAR(d) = {y} ORDER BY _key")
        assert [r["_key"] for r in got] == keys(d for d in docs if year(d) == y)
        got = rows(db, f"SELECT _key FROM sp WHERE __FUNC__YEAR__d = {y} ORDER BY _key")
        assert [r["_key"] for r in got] == keys(d for d in docs if d.get("__FUNC__YEAR__d") == y)
    got = rows(db, "SELECT _key FROM sp WHERE YEAR(d) >= 2022 ORDER BY _key")
    assert [r["_key"] for r in got] == keys(d for d in docs if year(d) >= 2022)
    got = rows(db, "SELECT _key FROM sp WHERE j->a = 1 ORDER BY _key")
    assert [r["_key"] for r in got] == keys(d for d in docs if d["j"]["a"] == 1)
    got = rows(db, "SELECT _key FROM sp WHERE __JP_OBJ__j__a = 1 ORDER BY _key")
    assert [r["_key"] for r in got] == keys(d for d in docs if d["__JP_OBJ__j__a"] == 1)
    # ORDER BY an alias of a computed item, and by the member spelling it,
    # under a LIMIT (an index on the member may answer that one only).
    got = rows(db, "SELECT _key, YEAR(d) AS y FROM sp ORDER BY y DESC, _key LIMIT 7")
    want = sorted(docs, key=lambda d: (-year(d), d["_key"]))[:7]
    assert got == [{"_key": d["_key"], "y": year(d)} for d in want]
    got = rows(db, "SELECT YEAR(d) AS y FROM sp ORDER BY y DESC LIMIT 7")
    assert got == [{"y": year(d)} for d in want]
    got = rows(db, "SELECT _key FROM sp ORDER BY __FUNC__YEAR__d DESC LIMIT 7")
    want = sorted(docs, key=lambda d: sort_key(d, "__FUNC__YEAR__d"), reverse=True)[:7]
    assert [docs_by(docs)[r["_key"]].get("__FUNC__YEAR__d") for r in got] == \
        [d.get("__FUNC__YEAR__d") for d in want]
    got = rows(db, "SELECT _key, j->a AS a FROM sp ORDER BY a, _key")
    assert [r["_key"] for r in got] == keys(sorted(docs, key=lambda d: (d["j"]["a"], d["_key"])))
    # GROUP BY the member: the function item of the same column name shows
    # its own value (from the group's documents), not the group's.
    got = rows(db, "SELECT UPPER(n), COUNT(*) AS c FROM sp GROUP BY __FUNC__UPPER__n")
    want = {}
    for d in docs:
        want.setdefault(d["__FUNC__UPPER__n"], []).append(d)
    assert sorted(got, key=json.dumps) == sorted(
        ({"__FUNC__UPPER__n": ds[0]["n"].upper(), "c": len(ds)} for ds in want.values()),
        key=json.dumps)
    # HAVING: an aggregate and the member that spells its name.
    got = rows(db, "SELECT __AGG__COUNT__n AS g, COUNT(n) AS c FROM sp GROUP BY __AGG__COUNT__n "
                   "HAVING COUNT(n) > 1 AND __AGG__COUNT__n >= 1")
    assert got == [{"g": 1, "c": sum(1 for d in docs if d["__AGG__COUNT__n"] == 1)}]
    # One column name given by two different items is refused.
    with pytest.raises(OSError) as e:
        db.query("SELECT UPPER(n) AS k, __FUNC__UPPER__n AS k FROM sp")
    assert "would both give the column \"k\"" in str(e.value)
    db.close()


def docs_by(docs):
    return {d["_key"]: d for d in docs}
