"""Rows named by key: SELECT, UPDATE and DELETE whose WHERE holds `_key = 'k'`,
`_key IN (...)` or `_id = 'slug'` answer exactly what a scan answers (the
members of the table whose stored member equals the value), whatever slugs
the rows are stored under; INSERT of a key the table holds replaces that row.
A renamed table answers every query as a table created under its new name."""
import json
import random

import pytest

import tolvane

# ------------------------------------------------------------------ renamed table

ROWS = [("a", "Ada", 1), ("b", "Bob", 2), ("c", "Cy", 3), ("d", "Di", 2)]

# Statements and queries of a small model, run in turn on the renamed table
# and on one created under the new name.
STEPS = [
    ("q", "SELECT name, n FROM persons WHERE _key = 'a'"),
    ("q", "SELECT name FROM persons WHERE _key IN ('d', 'a', 'zz', 'a')"),
    ("q", "SELECT name FROM persons WHERE n > 1 AND _key = 'b'"),
    ("q", "SELECT name FROM persons WHERE _key = 'b' AND n > 5"),
    ("q", "SELECT * FROM persons WHERE _key = 'c'"),
    ("q", "SELECT COUNT(*) AS c FROM persons WHERE _key IN ('a', 'b')"),
    ("x", "UPDATE persons SET n = 7 WHERE _key = 'b'"),
    ("x", "UPDATE persons SET n = 8 WHERE _key IN ('a', 'c', 'nope')"),
    ("x", "DELETE FROM persons WHERE _key = 'd'"),
    ("x", "INSERT INTO persons (_key, name, n) VALUES ('a', 'Ada II', 5)"),
    ("x", "INSERT INTO persons (_key, name, n) VALUES ('e', 'Eve', 4), ('c', 'Cyd', 6)"),
    ("q", "SELECT name, n FROM persons WHERE _key = 'a'"),
    ("x", "UPDATE persons SET _key = 'f' WHERE _key = 'e'"),
    ("q", "SELECT name FROM persons WHERE _key = 'f'"),
    ("q", "SELECT name FROM persons WHERE _key = 'e'"),
    ("x", "DELETE FROM persons WHERE _key IN ('b', 'f')"),
]


def strip(payload):
    doc = json.loads(payload)
    for k in ("_id", "_created_unix", "_updated_unix"):
        doc.pop(k, None)
    return doc


def table(db):
    return sorted((strip(h.payload) for h in db.query("SELECT * FROM persons")),
                  key=lambda d: d["_key"])


def answer(db, kind, sql):
    if kind == "x":
        return db.execute(sql)
    return [strip(h.payload) for h in db.query(sql)]


def fill(db, name):
    db.execute(f"CREATE TABLE {name} (name TEXT, n INTEGER)")
    for key, nm, n in ROWS:
        db.execute(f"INSERT INTO {name} (_key, name, n) VALUES ($1, $2, $3)", [key, nm, n])


@pytest.mark.parametrize("between", ["nothing", "reopen", "compact"])
def test_renamed_table_answers_as_a_table_made_under_its_name(make_db, between):
    if between != "nothing" and not make_db.directory:
        pytest.skip("reopen and COMPACT of a directory database")
    db = make_db()
    fill(db, "people")
    assert db.execute("ALTER TABLE people RENAME TO persons") == len(ROWS)
    ref = tolvane.DB()
    fill(ref, "persons")
    for i, (kind, sql) in enumerate(STEPS):
        if i % 3 == 2:
            if between in ("reopen", "compact"):
                if between == "compact":
                    db.execute("COMPACT")
                db = make_db()
        assert answer(db, kind, sql) == answer(ref, kind, sql), sql
        assert table(db) == table(ref), sql
    # Rows keep the slugs they were written with; new rows get the new name.
    slugs = sorted(h.slug for h in db.query("SELECT _key FROM persons"))
    assert slugs == ["people/a", "people/c"]
    assert json.loads(db.get("people/a"))["name"] == "Ada II"
    ref.close()


# ------------------------------------------------------------------ keyed = scan

COLLS = ["t", "u"]
KEYS = ["a", "b", "c", "t/a", "x", ""]


class Model:
    """slug -> stored document (reserved members as the upsert adds them)."""

    def __init__(self):
        self.docs = {}

    def put(self, slug, doc):
        doc = dict(doc)
        doc.setdefault("_id", slug)
        doc.setdefault("_key", slug.split("/", 1)[1] if "/" in slug else slug)
        self.docs[slug] = doc

    def members(self, coll):
        return {s: d for s, d in self.docs.items() if d.get("_collection") == coll}

    def where(self, coll, member, values):
        return sorted(s for s, d in self.members(coll).items() if d.get(member) in values
                      and isinstance(d.get(member), str))


def random_op(rng, db, model, renamed):
    r = rng.random()
    slug = rng.choice(["t/a", "t/b", "t/c", "u/a", "u/b", "x/y", "t/x", "w"])
    coll = rng.choice(COLLS)
    if r < 0.5:
        doc = {"_collection": coll, "v": rng.randrange(100)}
        extra = rng.random()
        if extra < 0.3:
            doc["_key"] = rng.choice(KEYS)       # a key its slug does not imply
        elif extra < 0.4:
            doc["_key"] = rng.choice([7, None])  # a key that is not a string
        elif extra < 0.5:
            doc["_id"] = rng.choice(["t/a", "u/b", "zz"])
        db.put(slug, json.dumps(doc))
        model.put(slug, doc)
    elif r < 0.65:
        db.remove(slug)
        model.docs.pop(slug, None)
    elif r < 0.8:
        key = rng.choice(KEYS[:4])
        n = db.execute(f"UPDATE {coll} SET v = $1 WHERE _key = $2", [-1, key])
        hit = model.where(coll, "_key", [key])
        assert n == len(hit)
        for s in hit:
            model.docs[s]["v"] = -1
    elif r < 0.9:
        ident = rng.choice(["t/a", "u/b", "x/y", "zz"])
        n = db.execute(f"DELETE FROM {coll} WHERE _id = $1", [ident])
        hit = model.where(coll, "_id", [ident])
        assert n == len(hit)
        for s in hit:
            del model.docs[s]
    elif not renamed[0]:
        # The table is renamed: its rows keep their slugs.
        db.execute("ALTER TABLE t RENAME TO t2")
        renamed[0] = True
        for d in model.docs.values():
            if d.get("_collection") == "t":
                d["_collection"] = "t2"


def check(db, model):
    for coll in COLLS + ["t2"]:
        for key in KEYS:
            got = [h.slug for h in db.query(f"SELECT v FROM {coll} WHERE _key = $1", [key])]
            assert sorted(got) == model.where(coll, "_key", [key]), (coll, key)
            # Several rows under one key come in the scan's order too.
            scan = [h.slug for h in db.query(f"SELECT v FROM {coll} WHERE NOT (_key != $1)",
                                             [key])]
            assert got == scan, (coll, key)
        for ident in ["t/a", "t/b", "u/b", "x/y", "w", "zz"]:
            got = sorted(h.slug for h in db.query(f"SELECT v FROM {coll} WHERE _id = $1", [ident]))
            assert got == model.where(coll, "_id", [ident]), (coll, ident)
        got = [h.slug for h in db.query(f"SELECT v FROM {coll} WHERE _key IN ('a', 'b', 'x')")]
        scan = [h.slug for h in db.query(f"SELECT v FROM {coll} WHERE NOT (_key != 'a') "
                                         "OR _key = 'b' OR _key = 'x'")]
        # The seeded rows come in the scan's order.
        assert got == scan and sorted(got) == model.where(coll, "_key", ["a", "b", "x"])


def test_keyed_statements_equal_a_scan(make_db):
    rng = random.Random(20240611)
    db = make_db()
    db.execute("CREATE TABLE t (v INTEGER)")
    model = Model()
    renamed = [False]
    for step in range(240):
        random_op(rng, db, model, renamed)
        if step % 10 == 9:
            check(db, model)
        if make_db.directory and step % 80 == 79:
            # Reopened over the log, then over a compacted image (whose
            # nodes load without their records being read).
            db = make_db()
            check(db, model)
            db.execute("COMPACT")
            db = make_db()
            check(db, model)
    assert renamed[0]


def test_insert_of_a_held_key_replaces_the_row(make_db):
    db = make_db()
    db.execute("CREATE TABLE t (n INTEGER)")
    # The row of key 'k' lives under another slug.
    db.put("elsewhere/1", json.dumps({"_collection": "t", "_key": "k", "n": 1}))
    assert db.execute("INSERT INTO t (_key, n) VALUES ('k', 2)") == 1
    assert [(h.slug, json.loads(h.payload)) for h in db.query("SELECT n FROM t")] == \
        [("elsewhere/1", {"n": 2.0})]
    assert json.loads(db.get("elsewhere/1"))["_id"] == "elsewhere/1"
    assert not db.contains("t/k")
    # The key's own slug holds the row of another key: writing there would
    # replace that row, so the statement is refused and changes nothing.
    db.put("t/a", json.dumps({"_collection": "t", "_key": "b", "n": 3}))
    for sql in ("INSERT INTO t (_key, n) VALUES ('a', 4)",
                "INSERT INTO t (_key, n) VALUES ('z', 5), ('a', 4)"):
        with pytest.raises(OSError, match="^invalid value: cannot insert _key 'a' into 't': "
                                          "its slug 't/a' holds another row of the table$"):
            db.execute(sql)
    assert sorted(json.loads(h.payload)["n"] for h in db.query("SELECT n FROM t")) == [2.0, 3]
    if make_db.directory:
        db = make_db()
        assert db.execute("INSERT INTO t (_key, n) VALUES ('k', 9)") == 1
        assert [h.slug for h in db.query("SELECT n FROM t WHERE _key = 'k'")] == ["elsewhere/1"]



@pytest.mark.parametrize("held_at,mistyped_at", [(0, 1), (1, 0), (3, 17), (17, 3), (12, 19),
                                                  (19, 12)])
def test_multi_row_insert_reports_its_first_refused_row(make_db, held_at, mistyped_at):
    # A row whose key's slug holds another row, and a row of the wrong type:
    # the statement is refused with the error of whichever comes first and
    # changes nothing, however far apart the two rows are.
    db = make_db()
    db.execute("CREATE TABLE t (n INTEGER)")
    db.put("t/a", json.dumps({"_collection": "t", "_key": "b", "n": 3}))
    rows = ["('r%d', %d)" % (i, i) for i in range(20)]
    rows[held_at] = "('a', 4)"
    rows[mistyped_at] = "('m', 'x')"
    held = "^invalid value: cannot insert _key 'a' into 't': its slug 't/a' holds another row"
    mistyped = '^invalid value: field \'n\': expected Integer, got "x"$'
    with pytest.raises(OSError, match=held if held_at < mistyped_at else mistyped):
        db.execute("INSERT INTO t (_key, n) VALUES " + ", ".join(rows))
    assert [h.slug for h in db.query("SELECT n FROM t")] == ["t/a"]

def test_explain_names_the_key_lookup():
    db = tolvane.DB()
    db.execute("CREATE TABLE t (n INTEGER)")
    db.execute("INSERT INTO t (_key, n) VALUES ('a', 1), ('b', 2)")
    for sql in ("SELECT n FROM t WHERE _key = 'a'", "SELECT n FROM t WHERE _id = 't/a'",
                "SELECT n FROM t WHERE n > 0 AND _key IN ('a', 'b')"):
        plan = [json.loads(h.payload) for h in db.explain(sql)]
        assert plan[0]["step"] == "Seq Scan"
        keyed = [r for r in plan if "index" in r]
        assert [r["index"] for r in keyed] == ["hash"], plan
        assert keyed[0]["detail"].startswith(("_key", "_id"))
    row = json.loads(db.explain("SELECT n FROM t WHERE _key = 'a'")[1].payload)
    assert row["detail"] == '_key = "a" (index: true)'
    db.close()


# ------------------------------------------------------------------ long keys

# Key lengths around the slug lengths the lookup spells without the heap
# ("persons/" + key: 128 bytes at a key of 120) and a long one.
@pytest.mark.parametrize("length", [1, 7, 8, 119, 120, 121, 300])
def test_keys_of_any_length_find_the_rows_a_scan_finds(length):
    db = tolvane.DB()
    key = "k" * length
    other = "o" * length
    # A canonical row, a row stored under another slug with the key, one
    # stored under a key's slug whose stored key is another, a plain one.
    stored = {f"persons/{key}": (key, 1), "persons/elsewhere": (key, 2),
              f"persons/{other}": ("moved", 3), "persons/plain": ("plain", 4)}
    for slug, (k, n) in stored.items():
        db.put(slug, json.dumps({"_collection": "persons", "_key": k, "n": n}))
    links = [(f"persons/{key}", "persons/plain"), ("persons/elsewhere", f"persons/{other}"),
             (f"persons/{other}", f"persons/{key}")]
    for a, b in links:
        db.link(a, b, "knows")
    for value in [key, other, "moved", "plain", key + "x"]:
        seeded = [h.slug for h in db.query("SELECT n FROM persons WHERE _key = $1", [value])]
        scan = [h.slug for h in db.query("SELECT n FROM persons WHERE NOT (_key != $1)",
                                         [value])]
        assert sorted(scan) == sorted(s for s, (k, _) in stored.items() if k == value)
        assert seeded == scan, value
        hops = sorted(json.loads(h.payload)["n"] for h in db.query(
            "SELECT b.n AS n FROM MATCH (a:persons)-[:knows]->(b:persons) WHERE a._key = $1",
            [value]))
        assert hops == sorted(stored[b][1] for a, b in links if a in scan), value


# ------------------------------------------------------------------ long WHERE

def test_key_filter_after_many_conditions_answers_as_a_scan():
    db = tolvane.DB()
    for key, n in [("a", 1), ("b", 2), ("c", 300)]:
        db.put(f"persons/{key}", json.dumps({"_collection": "persons", "_key": key, "n": n}))
    # The key filter stands far down the list (past 64 conditions), a
    # rejecting condition 64 places before it or nowhere: the seed answers the
    # key filter alone, and every other condition still holds.
    for at in range(64, 76):
        for rejecting in [None, at - 64, at - 63]:
            conds = ["n >= 0"] * (at + 3)
            conds[at] = "_key = $1"
            if rejecting is not None:
                conds[rejecting] = "n > 100"
            where = " AND ".join(conds)
            seeded = [h.slug for h in db.query(f"SELECT n FROM persons WHERE {where}", ["a"])]
            scan = [h.slug for h in db.query(
                f"SELECT n FROM persons WHERE {where.replace('_key = $1', 'NOT (_key != $1)')}",
                ["a"])]
            assert seeded == scan == ([] if rejecting is not None else ["persons/a"]), (at, rejecting)


# ------------------------------------------------------- DELETE by key, indexed

# Rows of t as (slug, stored _key or None for the slug's own, m): canonical
# rows, a row under a slug of another table, a row whose slug implies
# another key (and a canonical row of that key beside it), two rows of one
# key, and enough others that the member list keeps a position map.
FILLERS = [f"t/g{i:02d}" for i in range(20)]
INDEXED_ROWS = [
    ("t/a", None, 1), ("t/b", None, 2), ("t/c", None, 2),
    ("elsewhere/1", "k", 3),
    ("t/d", "e", 4), ("t/e", None, 5),
    ("t/f", "dup", 6), ("x/y", "dup", 7),
] + [(slug, None, 8) for slug in FILLERS]
INDEXED_KEYS = ["a", "k", "e", "d", "dup", "zz", "c", "b"]


def fill_indexed(db):
    db.execute("CREATE TABLE t (m INTEGER, h INTEGER)")
    db.execute("CREATE INDEX ON t USING btree (m)")
    db.execute("CREATE INDEX ON t USING hash (h)")
    for slug, key, m in INDEXED_ROWS:
        doc = {"_collection": "t", "m": m, "h": m % 3}
        if key is not None:
            doc["_key"] = key
        db.put(slug, json.dumps(doc))


def indexed_view(db, table):
    """Every row, and what the indexes answer for each value they hold."""
    rows = sorted((h.slug, strip(h.payload)["m"]) for h in db.query(f"SELECT m FROM {table}"))
    by_m = [sorted(h.slug for h in db.query(f"SELECT m FROM {table} WHERE m = $1", [m]))
            for m in range(9)]
    by_h = [sorted(h.slug for h in db.query(f"SELECT m FROM {table} WHERE h = $1", [v]))
            for v in range(3)]
    ordered = [h.slug for h in db.query(f"SELECT m FROM {table} WHERE m >= 0 ORDER BY m, _id")]
    # The indexes hold exactly the rows there are.
    assert by_m == [sorted(s for s, v in rows if v == m) for m in range(9)]
    assert by_h == [sorted(s for s, v in rows if v % 3 == h) for h in range(3)]
    assert ordered == [s for s, _ in sorted(rows, key=lambda r: (r[1], r[0]))]
    return rows, by_m, by_h, ordered


@pytest.mark.parametrize("setting", ["plain", "renamed", "committed", "rolled back"])
def test_delete_by_key_of_indexed_rows_equals_a_scan(make_db, setting):
    """DELETE ... WHERE _key = $1 takes the rows (and their index entries) a
    scan comparing _key takes, whatever slugs they are under; after a
    RENAME; and inside a transaction, committed or rolled back."""
    keyed, scanned = make_db(), tolvane.DB()
    table = "s" if setting == "renamed" else "t"
    txn = setting in ("committed", "rolled back")
    for db in (keyed, scanned):
        fill_indexed(db)
        if setting == "renamed":
            db.execute("ALTER TABLE t RENAME TO s")
        if txn:
            assert db.execute("BEGIN") == 0
    before = indexed_view(keyed, table)
    assert before == indexed_view(scanned, table)
    for key in INDEXED_KEYS:
        n_keyed = keyed.execute(f"DELETE FROM {table} WHERE _key = $1", [key])
        n_scanned = scanned.execute(f"DELETE FROM {table} WHERE NOT (_key != $1)", [key])
        assert n_keyed == n_scanned, key
        assert indexed_view(keyed, table) == indexed_view(scanned, table), key
    if txn:
        end = "COMMIT" if setting == "committed" else "ROLLBACK"
        assert keyed.execute(end) == scanned.execute(end)
        assert indexed_view(keyed, table) == indexed_view(scanned, table)
    if setting != "rolled back":
        assert [s for s, _ in indexed_view(keyed, table)[0]] == FILLERS
    else:
        assert indexed_view(keyed, table) == before
        # The rows came back with their index entries, and go again.
        assert keyed.execute(f"DELETE FROM {table} WHERE _key = $1", ["dup"]) == 2
        assert keyed.execute(f"DELETE FROM {table} WHERE _key = $1", ["k"]) == 1
        rows, by_m, _, _ = indexed_view(keyed, table)
        assert [s for s, _ in rows] == ["t/a", "t/b", "t/c", "t/d", "t/e"] + FILLERS
        assert by_m[3] == [] and by_m[7] == []
    scanned.close()


@pytest.mark.parametrize("rows", [1, 2, 17])
def test_delete_by_key_empties_an_indexed_table(make_db, rows):
    """A member list of one id, a short list and one with a position map:
    each row goes by key with its index entry, down to an empty table."""
    db = make_db()
    db.execute("CREATE TABLE t (m INTEGER)")
    db.execute("CREATE INDEX ON t USING btree (m)")
    for i in range(rows):
        db.execute("INSERT INTO t (_key, m) VALUES ($1, $2)", [f"r{i}", i])
    for i in reversed(range(rows)):
        assert db.execute("DELETE FROM t WHERE _key = $1", [f"r{i}"]) == 1
        assert db.execute("DELETE FROM t WHERE _key = $1", [f"r{i}"]) == 0
        assert [h.slug for h in db.query("SELECT m FROM t WHERE m >= 0 ORDER BY m")] == \
            [f"t/r{j}" for j in range(i)]
    assert list(db.query("SELECT m FROM t")) == []


def keyed_trial_view(db):
    """(slugs in member order, m of each row, rows by m) of table t."""
    rows = [(h.slug, json.loads(h.payload)["m"]) for h in db.query("SELECT * FROM t")]
    by_m = {v: sorted(h.slug for h in db.query("SELECT m FROM t WHERE m = $1", [v]))
            for v in range(5)}
    return [s for s, _ in rows], dict(rows), by_m


@pytest.mark.parametrize("kind", ["none", "btree", "hash"])
@pytest.mark.parametrize("pool", [12, 150])
def test_keyed_writes_interleaved_equal_a_model(make_db, kind, pool):
    """DELETE by `_key = $1`, by `_key IN` (a few keys and many), and by
    `_id`, interleaved with inserts, re-inserts of taken-out keys and
    replacing inserts, on a member list short enough to be searched directly
    and on one with a position map: after every few steps the member order (a
    replaced row moves to the end), the values and the rows found through the
    index on m equal a model's, and they still do after a reopen. Then
    updates by key interleaved with deletes by key change the values in
    place."""
    rng = random.Random(pool * 7 + len(kind))
    db = make_db()
    db.execute("CREATE TABLE t (m INTEGER)")
    if kind != "none":
        db.execute(f"CREATE INDEX ON t USING {kind} (m)")
    keys = [f"k{i}" for i in range(pool)]
    model = {}  # slug -> m, in member order

    def expect():
        by_m = {v: sorted(s for s, m in model.items() if m == v) for v in range(5)}
        return list(model), dict(model), by_m

    def delete_some():
        op = rng.random()
        if op < 0.6:
            key = rng.choice(keys)
            n = db.execute("DELETE FROM t WHERE _key = $1", [key])
            return n == int(model.pop(f"t/{key}", None) is not None)
        if op < 0.8:
            some = rng.sample(keys, rng.choice([2, 3, 6]))
            marks = ", ".join(f"${i + 1}" for i in range(len(some)))
            n = db.execute(f"DELETE FROM t WHERE _key IN ({marks})", some)
            return n == sum(model.pop(f"t/{k}", None) is not None for k in some)
        slug = f"t/{rng.choice(keys)}"
        n = db.execute("DELETE FROM t WHERE _id = $1", [slug])
        return n == int(model.pop(slug, None) is not None)

    for step in range(5 * pool):
        if rng.random() < 0.5:
            key, m = rng.choice(keys), rng.randrange(5)
            model.pop(f"t/{key}", None)
            model[f"t/{key}"] = m
            db.execute("INSERT INTO t (_key, m) VALUES ($1, $2)", [key, m])
        else:
            assert delete_some(), step
        if step % 7 == 0:
            assert keyed_trial_view(db) == expect(), step
    assert keyed_trial_view(db) == expect()
    if make_db.directory:
        db = make_db()
        assert keyed_trial_view(db) == expect()
    for step in range(2 * pool):
        if rng.random() < 0.5:
            key, m = rng.choice(keys), rng.randrange(5)
            n = db.execute("UPDATE t SET m = $1 WHERE _key = $2", [m, key])
            assert n == int(f"t/{key}" in model), step
            if n:
                model[f"t/{key}"] = m
        else:
            assert delete_some(), step
        if step % 7 == 0:
            assert keyed_trial_view(db) == expect(), step
    assert keyed_trial_view(db) == expect()
