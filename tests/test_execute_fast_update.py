"""UPDATE on its fast path through DB.execute: each row's stored text is
edited member by member (top-level members only, by decoded name), in memory
and in a directory database, where a reopen restores the same texts whether
the statements were logged row by row (physical) or as one entry each
(logical)."""
import json
import os

import pytest

import tolvane

RESERVED = ("_id", "_key", "_created_unix", "_updated_unix")


def plain(text):
    """The document without the members every stored document carries."""
    doc = json.loads(text)
    for k in RESERVED:
        doc.pop(k, None)
    return doc


@pytest.fixture(params=["memory", "directory"])
def open_db(request, tmp_path):
    opened = []

    def make():
        if opened:
            opened[-1].close()
        db = tolvane.DB() if request.param == "memory" else tolvane.DB(str(tmp_path / "db"))
        opened.append(db)
        return db

    make.directory = request.param == "directory"
    yield make
    for db in opened:
        db.close()


# (name, stored documents by slug, statement, params, count, expected
# documents by slug without the reserved members, text each ends with)
CASES = [
    ("replace in place",
     {"t/1": '{"_collection":"t","a":1,"b":2}', "t/2": '{"_collection":"t","a":1,"b":3}'},
     "UPDATE t SET a = 5 WHERE b = 2", None, 1,
     {"t/1": {"_collection": "t", "a": 5, "b": 2}, "t/2": {"_collection": "t", "a": 1, "b": 3}},
     {}),
    ("member added at the end when absent",
     {"t/1": '{"_collection":"t","a":1}'},
     "UPDATE t SET z = 'new'", None, 1,
     {"t/1": {"_collection": "t", "a": 1, "z": "new"}},
     {"t/1": ',"z":"new"}'}),
    ("nested member with the assigned name not touched",
     {"t/1": '{"_collection":"t","inner":{"name":"keep"}}'},
     "UPDATE t SET name = 'top'", None, 1,
     {"t/1": {"_collection": "t", "inner": {"name": "keep"}, "name": "top"}},
     {"t/1": ',"name":"top"}'}),
    ("string holding \"name\": is not a member",
     {"t/1": '{"_collection":"t","s":"{\\"name\\": 1}"}'},
     "UPDATE t SET name = 'v'", None, 1,
     {"t/1": {"_collection": "t", "s": '{"name": 1}', "name": "v"}},
     {"t/1": ',"name":"v"}'}),
    ("escaped stored name found by its decoded name",
     {"t/1": '{"_collection":"t","\\u006eame":"x","b":1}'},
     "UPDATE t SET name = 'y'", None, 1,
     {"t/1": {"_collection": "t", "name": "y", "b": 1}},
     {}),
    ("new name written escaped",
     {"t/1": '{"_collection":"t"}'},
     'UPDATE t SET "we""ird" = \'v\'', None, 1,
     {"t/1": {"_collection": "t", 'we"ird': "v"}},
     {"t/1": ',"we\\"ird":"v"}'}),
    ("escaped name replaced, not added again",
     {"t/1": '{"_collection":"t","we\\"ird":0,"b":1}'},
     'UPDATE t SET "we""ird" = \'v\'', None, 1,
     {"t/1": {"_collection": "t", 'we"ird': "v", "b": 1}},
     {}),
    ("white space around the colon",
     {"t/1": '{"_collection":"t", "a" : 1 }'},
     "UPDATE t SET a = 2", None, 1,
     {"t/1": {"_collection": "t", "a": 2}},
     {}),
    ("parameters in every value position",
     {"t/%d" % i: '{"_collection":"t","n":%d}' % i for i in range(5)},
     "UPDATE t SET m = $1, n = $2 WHERE n >= $3", ["hi", None, 3], 2,
     dict({"t/%d" % i: {"_collection": "t", "n": i} for i in range(3)},
          **{"t/%d" % i: {"_collection": "t", "n": None, "m": "hi"} for i in (3, 4)}),
     {}),
    ("no row selected",
     {"t/1": '{"_collection":"t","a":1}'},
     "UPDATE t SET a = 2 WHERE a = 9", None, 0,
     {"t/1": {"_collection": "t", "a": 1}},
     {}),
    ("other collections untouched",
     {"t/1": '{"_collection":"t","a":1}', "u/1": '{"_collection":"u","a":1}'},
     "UPDATE t SET a = 2", None, 1,
     {"t/1": {"_collection": "t", "a": 2}, "u/1": {"_collection": "u", "a": 1}},
     {}),
]


@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_fast_update_edits_stored_text(open_db, case):
    _, docs, sql, params, count, want, endings = case
    db = open_db()
    for slug, text in docs.items():
        db.put(slug, text)
    before = {slug: db.get(slug) for slug in docs}
    assert db.execute(sql, params) == count
    for slug, doc in want.items():
        text = db.get(slug)
        assert plain(text) == doc
        # Each member once (the parsed form would hide a duplicate).
        pairs = json.loads(text, object_pairs_hook=list)
        assert len(pairs) == len(set(k for k, _ in pairs))
        if slug in endings:
            assert text.endswith(endings[slug])
        if plain(before[slug]) == doc and count == 0:
            assert text == before[slug]
    if open_db.directory:
        after = {slug: db.get(slug) for slug in docs}
        db = open_db()
        assert {slug: db.get(slug) for slug in docs} == after


def fill(db, n):
    for i in range(n):
        db.put("t/%d" % i, json.dumps({"_collection": "t", "n": i, "name": "r%d" % i,
                                       "inner": {"n": -1}}))


STATEMENTS = [
    ("UPDATE t SET flag = true WHERE n >= $1", [50]),
    ("UPDATE t SET name = $1 WHERE flag = true AND n < $2", ["mid", 80]),
    ("UPDATE t SET n = -5 WHERE name = 'mid' OR n = 3", None),
    ("UPDATE t SET n = $1 WHERE NOT n < 97", ["top"]),
    ("UPDATE t SET score = 1.5 WHERE name IN ('r1', 'r2', 'mid')", None),
    ("UPDATE t SET gone = NULL WHERE score IS NULL", None),
]


@pytest.mark.parametrize("mode", ["physical", "logical"])
def test_reopen_restores_the_same_texts(tmp_path, mode):
    path = str(tmp_path / "db")
    db = tolvane.DB(path)
    fill(db, 100)
    db.execute("SET WAL_MODE = %s" % mode)
    counts = [db.execute(sql, params) for sql, params in STATEMENTS]
    texts = {"t/%d" % i: db.get("t/%d" % i) for i in range(100)}
    db.close()
    db = tolvane.DB(path)
    try:
        assert {"t/%d" % i: db.get("t/%d" % i) for i in range(100)} == texts
        assert counts[:4] == [50, 30, 31, 3]
    finally:
        db.close()


def test_logical_mode_logs_one_entry_per_statement(tmp_path):
    """The same UPDATE of 200 rows: the physical log grows by a Put of every
    row, the logical one by one Update entry."""
    growth = {}
    for mode in ("physical", "logical"):
        path = str(tmp_path / mode)
        db = tolvane.DB(path)
        fill(db, 200)
        db.close()
        size = os.path.getsize(os.path.join(path, "wal.log"))
        db = tolvane.DB(path)
        db.execute("SET WAL_MODE = %s" % mode)
        assert db.execute("UPDATE t SET tag = 'x' WHERE n >= 0") == 200
        db.close()
        growth[mode] = os.path.getsize(os.path.join(path, "wal.log")) - size
        db = tolvane.DB(path)
        assert json.loads(db.get("t/199"))["tag"] == "x"
        db.close()
    # One frame against 200 frames of whole documents.
    assert 0 < growth["logical"] * 50 < growth["physical"]
