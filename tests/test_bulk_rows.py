"""A multi-row INSERT run again with new parameters (its parse kept, its rows
made by a plan of where each value lands) stores, byte for byte, what the
same rows store when each is inserted by a statement parsed afresh, finds
the rows whose key is held under another slug, and refuses what a fresh
statement refuses, in memory, in a directory and over a compacted image."""
import json
import re

import pytest

import tolvane

TIMES = re.compile(r'"(_created_unix|_updated_unix)":-?\d+')
MULTI = "INSERT INTO t (_key, name, n, score) VALUES ($1, $2, $3, $4), ($5, $6, $7, $8), " \
        "($9, $10, $11, $12)"
SINGLE = "INSERT INTO t (_key, name, n, score) VALUES ($1, $2, $3, $4)"

# Rows of (key, name, n, score), three a statement. Strings that need
# escapes, values of every kind, a key repeated inside one statement and keys
# written by an earlier statement.
STATEMENTS = [
    [("a", "plain", 1, 1.5), ("b", 'quote " and \\ backslash', -2, -0.0),
     ("c", "ctl \x00\x01\x1f\n\t\x7f", 2 ** 63, 1e300)],
    [("d", "é ü 漢字 🎉", None, True), ("e", "", False, float("nan")),
     ("f", "\u2028\u2029 /</script>", -2 ** 63, float("inf"))],
    [("g", "x", 3, 0.1), ("g", "again", 4, 0.2), ("a", "replaced", 5, 0.3)],
    [("h", "[1, 2]", 6, 1.0), ("i", ' {"a": [1]} ', 7, 2.0), ("j", "[not json", 8, 3.0)],
    [("k", "v", [0.5, 0.25], 1.0), ("l", "w", 9, [1.0]), ("b", "back", 10, 4.0)],
    [("m", "x", 1, 1.0), ("n", "y", 2, 2.0), ("o", "z", 3, 3.0)],
]


def stored(db):
    """Every row of t as stored, its write times masked."""
    hits = db.query("SELECT _key FROM t ORDER BY _key")
    return [(h.slug, masked(db.get(h.slug))) for h in hits]


def masked(text):
    return text and TIMES.sub(r'"\1":0', text)


def flat(rows):
    return [v for r in rows for v in r]


def single_rows(db, rows, fresh):
    """Each row by its own statement, each text new to the statement cache."""
    total = 0
    for r in rows:
        fresh[0] += 1
        total += db.execute(SINGLE + " " * fresh[0], list(r))
    return total


def test_kept_rows_store_the_bytes_single_rows_store(make_db):
    db = make_db()
    oracle = tolvane.DB()
    fresh = [0]
    for rows in STATEMENTS:
        assert db.execute(MULTI, flat(rows)) == single_rows(oracle, rows, fresh) == 3, rows
        assert stored(db) == stored(oracle), rows
    # A lone surrogate is refused before the statement runs, kept or not.
    with pytest.raises(TypeError, match="lone surrogate"):
        db.execute(MULTI, flat([("p", "x", 1, 1.0), ("q", "\ud800", 2, 2.0),
                                ("r", "z", 3, 3.0)]))
    assert stored(db) == stored(oracle)
    if make_db.directory:
        db = make_db()
        assert stored(db) == stored(oracle)


def hold_key_elsewhere(db):
    db.put("elsewhere/1", json.dumps({"_collection": "t", "_key": "held", "n": 0}))


def hold_key_in_other_table(db):
    db.put("elsewhere/2", json.dumps({"_collection": "u", "_key": "held", "n": 0}))


def hold_key_elsewhere_then_remove(db):
    hold_key_elsewhere(db)
    db.remove("elsewhere/1")


# When the row whose key is held under another slug appears, and whether the
# database is then read back from its log or from a compacted image.
@pytest.mark.parametrize("reopen", ["none", "log", "image"])
@pytest.mark.parametrize("held_after", [0, 2])
@pytest.mark.parametrize("hold", [hold_key_elsewhere, hold_key_in_other_table,
                                  hold_key_elsewhere_then_remove])
def test_kept_rows_find_keys_held_under_other_slugs(make_db, hold, held_after, reopen):
    if reopen != "none" and not make_db.directory:
        pytest.skip("reopening needs a directory")
    db, oracle = make_db(), tolvane.DB()
    fresh = [0]
    runs = [[("r%d%d" % (i, j), "x", j, 1.0) for j in range(3)] for i in range(4)]
    runs[3][1] = ("held", "y", 5, 2.0)
    for i, rows in enumerate(runs):
        if i == held_after:
            for d in (db, oracle):
                hold(d)
            if reopen == "image":
                db.execute("COMPACT")
            if reopen != "none":
                db = make_db()
        assert db.execute(MULTI, flat(rows)) == single_rows(oracle, rows, fresh) == 3
        assert stored(db) == stored(oracle), (i, rows)
        for slug in ("elsewhere/1", "elsewhere/2"):
            assert masked(db.get(slug)) == masked(oracle.get(slug)), slug
    # The held row took the statement's values where it stands.
    moved = hold is hold_key_elsewhere
    assert db.contains("t/held") != moved
    assert [h.slug for h in db.query("SELECT n FROM t WHERE _key = 'held'")] == \
        ["elsewhere/1" if moved else "t/held"]


@pytest.mark.parametrize("reopen", ["none", "image"])
def test_kept_rows_refuse_a_slug_that_holds_another_key(make_db, reopen):
    if reopen != "none" and not make_db.directory:
        pytest.skip("reopening needs a directory")
    db = make_db()
    for i in range(2):
        db.execute(MULTI, flat([("s%d%d" % (i, j), "x", j, 1.0) for j in range(3)]))
    before = stored(db)
    db.put("t/a", json.dumps({"_collection": "t", "_key": "b", "n": 3}))
    if reopen == "image":
        db.execute("COMPACT")
        db = make_db()
    with pytest.raises(OSError, match="^invalid value: cannot insert _key 'a' into 't': "
                                      "its slug 't/a' holds another row of the table$"):
        db.execute(MULTI, flat([("z", "x", 1, 1.0), ("a", "y", 2, 2.0), ("w", "v", 3, 3.0)]))
    after = [r for r in stored(db) if r[0] != "t/a"]
    assert after == before
    assert json.loads(db.get("t/a"))["_key"] == "b"


# Columns whose names sort before, among and after the members every stored
# row gets (`_collection`, `_created_unix`, `_id`, `_key`, `_updated_unix`),
# one of them given by the statement; values that print in more than one way.
NAMED = ('INSERT INTO t (_key, Z, "^x", _, _a, _d, _j, _m, _updated_unix, _zz, a, "é", '
         '"q""k", "b\\s") VALUES '
         + ", ".join("(" + ", ".join("$%d" % (14 * r + c + 1) for c in range(14)) + ")"
                     for r in range(3)))
NAMED_COLUMNS = ["_key", "Z", "^x", "_", "_a", "_d", "_j", "_m", "_updated_unix", "_zz", "a",
                 "é", 'q"k', "b\\s"]
NAMED_VALUES = ['quote " \\ /', "ctl \x00\x01\x1f\n\t\r\b\f\x7f", "é ü 漢字 🎉 \u2028", 0.1,
                -0.0, 1e21, 1e300, 5e-324, 2 ** 64 - 1, -2 ** 63, 0, None, True, False, "",
                1.5, 12.0, -7]


def compact(doc):
    return json.dumps(doc, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def test_rows_store_the_compact_sorted_text_of_their_values(make_db):
    """The kept statement's rows (its second and third run too) against
    Python's compact dump, in memory, and after the log is replayed."""
    db = make_db()
    expected = {}
    for r in range(3):
        params = []
        for i in range(3):
            key = "k%d" % (3 * r + i)
            values = [NAMED_VALUES[(r * 7 + i * 5 + j) % len(NAMED_VALUES)] for j in range(13)]
            params += [key] + values
            expected["t/" + key] = dict(zip(NAMED_COLUMNS, [key] + values))
        assert db.execute(NAMED, params) == 3
    for reopen in (False, True):
        if reopen:
            if not make_db.directory:
                break
            db = make_db()
        for slug, doc in expected.items():
            text = db.get(slug)
            times = json.loads(text)
            want = dict(doc, _collection="t", _id=slug, _created_unix=times["_created_unix"],
                        _updated_unix=times["_updated_unix"])
            assert isinstance(want["_updated_unix"], int)
            assert text == compact(want), (slug, reopen)


@pytest.mark.parametrize("in_transaction", [False, True])
def test_a_batch_larger_than_its_text_blocks_keeps_every_row(make_db, in_transaction):
    """A batch whose texts take several MiB (one row alone more than one),
    a key written again far into it: each row's text is its own, the later
    write carries the earlier one's `_created_unix`, and the log replays the
    same texts."""
    db = make_db()
    rows = [("k%d" % i, "x%d " % i * (20 + i % 50), i) for i in range(6000)]
    rows[3000] = ("big", "b" * (3 << 20), -1)
    rows.append(("k1", "again", 7))
    first = ("k1", "first", 1)
    created = 12345
    if in_transaction:
        db.execute("BEGIN")
        db.execute("INSERT INTO t (_key, s, n, _created_unix) VALUES ($1, $2, $3, $4)",
                   list(first) + [created])
        for r in rows[2:]:
            db.execute("INSERT INTO t (_key, s, n) VALUES ($1, $2, $3)", list(r))
        db.execute("COMMIT")
    else:
        # One statement: every row has the same columns, and the batch's
        # write time is the one `_created_unix` the later write can carry.
        batch = [first] + rows[2:]
        sql = "INSERT INTO t (_key, s, n) VALUES " + ", ".join(
            "($%d, $%d, $%d)" % (3 * i + 1, 3 * i + 2, 3 * i + 3) for i in range(len(batch)))
        assert db.execute(sql, [v for r in batch for v in r]) == len(batch)
        created = json.loads(db.get("t/k2"))["_created_unix"]
    want = {"k0": None}
    for key, s, n in rows[2:]:
        want[key] = (s, n)
    want["k1"] = ("again", 7)
    for reopen in (False, True):
        if reopen:
            if not make_db.directory:
                break
            db = make_db()
        assert db.node_count() == len(want) - 1
        for key, value in want.items():
            text = db.get("t/" + key)
            if value is None:
                assert text is None
                continue
            doc = json.loads(text)
            assert (doc["_key"], doc["_id"], doc["s"], doc["n"]) == (key, "t/" + key) + value
            if key == "k1":
                assert doc["_created_unix"] == created



# Rows whose stored texts the write prints straight from the statement's
# values, in two shapes: columns that sort before, among and after the
# members every row gets, the ones the write adds left out or given by the
# statement; each row also takes a literal and one parameter in two places.
PRINTED_SHAPES = {
    "members added": ["_key", "Z", "^x", "_", "_a", "_d", "_j", "_updated_unix", "_zz", "a",
                      "é", 'q"k', "b\\s"],
    "members given": ["_key", "Z", "_", "_created_unix", "_id", "_updated_unix", "a", "é"],
}
LITERAL = "it's \"lit\" \\ é \t"


def column_sql(name):
    return name if re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*", name) else \
        '"' + name.replace('"', '""') + '"'


def printed_sql(columns, rows):
    width = len(columns) + 1
    cells = []
    for r in range(rows):
        own = ", ".join("$%d" % (width * r + c + 1) for c in range(len(columns)))
        shared = "$%d" % (width * r + width)
        cells.append("(%s, '%s', %s, %s)" % (own, LITERAL.replace("'", "''"), shared, shared))
    return "INSERT INTO t (%s, lit, twice, twice2) VALUES %s" % (
        ", ".join(column_sql(c) for c in columns), ", ".join(cells))


def printed_rows(columns, n, salt):
    """n rows of values, cycling through every kind; odd calls write keys
    that other calls write too."""
    rows = []
    for i in range(n):
        key = "p%d" % (i % 40) if salt % 2 else "q%d_%d" % (salt, i)
        values = [NAMED_VALUES[(i * 5 + salt * 3 + j) % len(NAMED_VALUES)]
                  for j in range(len(columns))]
        rows.append([key] + values[1:])
    return rows


@pytest.mark.parametrize("shape", list(PRINTED_SHAPES))
@pytest.mark.parametrize("in_transaction", [False, True])
def test_printed_rows_store_the_compact_sorted_text_of_their_values(make_db, in_transaction,
                                                                    shape):
    """A kept statement run again and again, as multi-row INSERTs or as
    single-row INSERTs in one transaction, against Python's compact dump,
    live and after the log is replayed. A key written again keeps the
    `_created_unix` of the row it replaces unless a column gives one."""
    columns = PRINTED_SHAPES[shape]
    db = make_db()
    db.put("t/keep", json.dumps({"_collection": "t", "_key": "keep", "_created_unix": 777}))
    calls = [printed_rows(columns, 30, salt) for salt in range(5)]
    calls[3][7][0] = "keep"
    if "_id" in columns:
        calls[4][2][columns.index("_id")] = "t/elsewhere"
    # Values no print serves, between rows that print: a vector (stored
    # apart from the document) and a string that spells JSON (stored parsed).
    calls[2][5][columns.index("a")] = [0.5, 0.25]
    calls[2][6][columns.index("a")] = ' {"k": [1, {"b": null, "c": [1.5, "é\\n"]}]} '
    expected = {}
    for rows in calls:
        for r in rows:
            expected["t/" + r[0]] = r
    if in_transaction:
        one = printed_sql(columns, 1)
        db.execute("BEGIN")
        for rows in calls:
            for r in rows:
                assert db.execute(one, r + [r[1]]) == 0
        assert db.execute("COMMIT") == sum(len(rows) for rows in calls)
    else:
        many = printed_sql(columns, 30)
        for rows in calls:
            assert db.execute(many, [v for r in rows for v in r + [r[1]]]) == 30
    for reopen in (False, True):
        if reopen:
            if not make_db.directory:
                break
            db = make_db()
        assert db.node_count() == len(expected) + ("t/keep" not in expected)
        for slug, row in expected.items():
            text = db.get(slug)
            stored = json.loads(text)
            want = dict(zip(columns, row), _collection="t", lit=LITERAL, twice=row[1],
                        twice2=row[1], _updated_unix=stored["_updated_unix"])
            if isinstance(want["a"], list):
                del want["a"]
            elif isinstance(want["a"], str) and want["a"].startswith(" {"):
                want["a"] = json.loads(want["a"])
            want.setdefault("_id", slug)
            if "_created_unix" not in columns:
                want["_created_unix"] = stored["_created_unix"]
                if slug == "t/keep":
                    assert stored["_created_unix"] == 777
                else:
                    assert 0 < stored["_created_unix"] <= stored["_updated_unix"]
            assert isinstance(want["_updated_unix"], int)
            assert text == compact(want), (slug, reopen)
        # The rows are found by their stored keys, also an `_id` that is not
        # the row's slug.
        for key in ("q4_2", "keep"):
            row = expected["t/" + key]
            id_ = row[columns.index("_id")] if "_id" in columns else "t/" + key
            for member, value in (("_key", key), ("_id", id_)):
                if not isinstance(value, str) or value == "":
                    continue
                hits = db.query("SELECT _key FROM t WHERE %s = $1" % member, [value])
                assert [h.slug for h in hits] == ["t/" + key], (member, value, reopen)


HUGE = 68 << 20  # a row whose log entry is too large
ROW = "INSERT INTO t (_key, name, n) VALUES ($1, $2, $3)"


def row_text(slug, name, n, stored):
    return compact({"_collection": "t", "_created_unix": stored["_created_unix"], "_id": slug,
                    "_key": slug[2:], "_updated_unix": stored["_updated_unix"], "n": n,
                    "name": name})


# Where the COMMIT stops: a statement of another table refused by its typed
# column, or a row of the run itself whose log entry is too large (the run
# is refused as a whole before it wrote anything, then goes row by row).
@pytest.mark.parametrize("refused", ["typed column", "entry too large"])
def test_a_refusal_in_a_transaction_of_printed_rows_keeps_the_rows_before_it(
        make_db, tmp_path_factory, refused):
    if refused == "entry too large" and not make_db.directory:
        pytest.skip("only a log refuses an entry")
    db = make_db()
    db.execute("CREATE TABLE u (n INTEGER)")
    rows = [["r%d" % i, "name \"%d\"\n" % i, i if i % 3 else -0.5 * i] for i in range(150)]
    if refused == "entry too large":
        rows[90][1] = "m" * HUGE
        alone = lambda d: d.execute(ROW, rows[90])  # noqa: E731
    else:
        alone = lambda d: d.execute("INSERT INTO u (_key, n) VALUES ($1, $2)", ["bad", "x"])  # noqa: E731
    oracle = tolvane.DB(str(tmp_path_factory.mktemp("oracle")))
    oracle.execute("CREATE TABLE u (n INTEGER)")
    with pytest.raises(OSError) as want:
        alone(oracle)
    oracle.close()
    db.execute("BEGIN")
    for r in rows[:90]:
        db.execute(ROW, r)
    if refused == "typed column":
        db.execute("INSERT INTO u (_key, n) VALUES ($1, $2)", ["bad", "x"])
    for r in rows[90:]:
        db.execute(ROW, r)
    with pytest.raises(OSError) as got:
        db.execute("COMMIT")
    assert str(got.value)[:200] == str(want.value)[:200]
    for reopen in (False, True):
        if reopen:
            if not make_db.directory:
                break
            db = make_db()
        assert db.node_count() == 90
        for key, name, n in rows[:90]:
            text = db.get("t/" + key)
            assert text == row_text("t/" + key, name, n, json.loads(text)), reopen
        assert db.get("t/r90") is None and db.get("u/bad") is None


def test_printed_rows_of_a_long_transaction_land_on_their_own_slugs(make_db):
    """A COMMIT of many single-row INSERTs, its statements held in several
    chunks and its rows written in several runs: keys of every length, rows
    that do not print (a vector value) and rows of another table between
    them, and keys written twice. Each row is stored under its
    own slug with its own values."""
    db = make_db()
    db.put("t/k0", json.dumps({"_collection": "t", "_key": "k0", "_created_unix": 777}))
    expected = {}
    others = 0
    db.execute("BEGIN")
    for i in range(1500):
        if i % 11 == 5:
            db.execute("INSERT INTO o (_key, name) VALUES ($1, $2)", ["o%d" % i, "other"])
            others += 1
            continue
        # Every 97th row writes a key of a row 300 statements before.
        j = i - 300 if i % 97 == 0 and i >= 300 else i
        key = "k" + "x" * (j % 23) + str(j)
        n = [0.5, float(i)] if i % 7 == 3 else i
        db.execute(ROW, [key, "name %d" % i, n])
        expected["t/" + key] = ("name %d" % i, n)
    db.execute("COMMIT")
    expected.setdefault("t/k0", None)
    assert db.node_count() == len(expected) + others
    assert len(db.query("SELECT _key FROM o")) == others
    for slug, row in expected.items():
        text = db.get(slug)
        stored = json.loads(text)
        if row is None:
            continue
        name, n = row
        want = json.loads(row_text(slug, name, n, stored))
        if isinstance(n, list):
            del want["n"]
        if slug == "t/k0":
            assert stored["_created_unix"] == 777
        assert text == compact(want), slug
