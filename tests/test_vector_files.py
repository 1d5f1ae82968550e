"""The per-field vector files of a directory database: every field name a
vector is accepted under survives COMPACT, close and reopen (long names and
the empty name through hashed file names, unusual bytes through escaped
ones); a name that could not be stored is refused before anything is logged;
and however many vector fields there are, the database holds only a few
descriptors."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

import tolvane
from image_fixture import with_body

# Each becomes the VECTOR column of its own table.
FIELD_NAMES = [
    "v" * 250,                 # too long for a file name: hashed
    "",                        # empty: hashed
    "a/b",
    "100%",
    "..",
    "../up",
    "a field name",
    "\u00e9t\u00e9 \u2713",     # non-ASCII
    "\u00e9" * 100,             # 200 bytes, 600 once escaped: hashed
    "%H0123456789ABCDEF",      # spelled like a hashed name: escaped
    "emb",
]


def quoted(name):
    return '"%s"' % name.replace('"', '""')


def vectors_of(db, n_tables):
    """table -> key -> {field: vector} as SELECT * shows the declared vector
    columns."""
    out = {}
    for t in range(n_tables):
        rows = {}
        for h in db.query("SELECT * FROM t%d" % t):
            doc = json.loads(h.payload)
            rows[doc["_key"]] = {k: v for k, v in doc.items() if not k.startswith("_")}
        out["t%d" % t] = rows
    return out


def leftovers(path):
    return sorted(n for n in os.listdir(path) if n.endswith(".tmp"))


def test_every_field_name_survives_compact_and_reopen(tmp_path):
    path = str(tmp_path)
    expected = {}
    db = tolvane.DB(path)
    for t, name in enumerate(FIELD_NAMES):
        db.execute("CREATE TABLE t%d (%s VECTOR)" % (t, quoted(name)))
        db.execute("CREATE INDEX ON t%d USING hnsw (%s)" % (t, quoted(name)))
        expected["t%d" % t] = {}

    def write(key, base):
        for t, name in enumerate(FIELD_NAMES):
            v = [float(base + t), 0.5, -1.0]
            assert db.execute("INSERT INTO t%d (_key, %s) VALUES ($1, $2)" % (t, quoted(name)),
                              [key, v]) == 1
            expected["t%d" % t][key] = {name: v}

    def nearest(t, q):
        return [h.slug for h in db.query(
            "SELECT _key FROM t%d WHERE VECTOR_NEAR(%s, $1, 1)" % (t, quoted(FIELD_NAMES[t])),
            [q])]

    def check():
        assert vectors_of(db, len(FIELD_NAMES)) == expected
        for t in range(len(FIELD_NAMES)):
            assert nearest(t, [float(t), 0.5, -1.0]) == ["t%d/a" % t]

    write("a", 0)
    write("b", 100)
    check()
    db.compact()
    check()
    assert leftovers(path) == []
    assert all(len(n.encode()) <= 255 for n in os.listdir(path))
    db.close()

    # From the image; then writes after it, replayed from the log over it.
    db = tolvane.DB(path)
    check()
    write("b", 200)
    write("c", 300)
    check()
    db.close()
    db = tolvane.DB(path)
    check()
    db.execute("COMPACT")
    assert leftovers(path) == []
    db.close()
    db = tolvane.DB(path)
    check()
    db.close()
    assert leftovers(path) == []


def test_a_name_that_cannot_be_stored_is_refused_before_it_is_logged(tmp_path):
    path = str(tmp_path)
    db = tolvane.DB(path)
    db.execute("INSERT INTO c (_key, emb) VALUES ('a', [1.0, 2.0])")
    wal = (tmp_path / "wal.log").read_bytes()
    too_long = "n" * 65536
    for sql in ("INSERT INTO c (_key, %s) VALUES ('b', [1.0, 2.0])" % quoted(too_long),
                "UPDATE c SET %s = [1.0, 2.0] WHERE _key = 'a'" % quoted(too_long)):
        with pytest.raises(OSError, match="vector field name of 65536 bytes; at most 65535"):
            db.execute(sql)
        assert (tmp_path / "wal.log").read_bytes() == wal
    assert not db.contains("c/b")
    # 65,535 bytes is stored.
    longest = "n" * 65535
    assert db.execute("CREATE TABLE t (%s VECTOR)" % quoted(longest)) == 1
    assert db.execute("INSERT INTO t (_key, %s) VALUES ('k', [3.0, 4.0])" % quoted(longest)) == 1
    db.compact()
    db.close()
    with tolvane.DB(path) as db:
        assert not db.contains("c/b")
        (hit,) = db.query("SELECT * FROM t")
        assert json.loads(hit.payload)[longest] == [3.0, 4.0]
    assert leftovers(path) == []


def test_an_image_that_does_not_name_a_hashed_files_field_is_refused(tmp_path):
    path = str(tmp_path)
    with tolvane.DB(path) as db:
        db.execute('CREATE TABLE t ("%s" VECTOR)' % ("v" * 250))
        db.execute('INSERT INTO t (_key, "%s") VALUES (\'k\', [1.0, 2.0])' % ("v" * 250))
        db.compact()
    snap = tmp_path / "snapshot.json"
    data = snap.read_bytes()
    body = json.loads(data[16:])
    (hashed,) = body.pop("vector_file_fields")
    # The body's checksum restamped, as a writer would: the open gets past
    # the snapshot's own check to the vector files.
    snap.write_bytes(with_body(data, json.dumps(body, separators=(",", ":")).encode()))
    before = {n: (tmp_path / n).read_bytes() for n in os.listdir(path) if n != "db.lock"}
    with pytest.raises(OSError) as e:
        tolvane.DB(path)
    assert str(e.value) == ("%s is a vector file of the image, which does not name its field; "
                            "nothing was changed" % os.path.join(path, hashed))
    assert {n: (tmp_path / n).read_bytes() for n in os.listdir(path) if n != "db.lock"} == before


# ---------------------------------------------------------------- descriptors

FIELDS = 1500
BOUND = 64

MANY_FIELDS_SCRIPT = """
    import json, os, resource, sys, tolvane
    path, fields, bound = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])

    def open_fds():
        return sorted(int(n) for n in os.listdir("/proc/self/fd"))

    # No descriptor numbered `bound` or more above what the process holds now
    # can be opened: the database must do with fewer.
    base = open_fds()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(base) + 1 + bound, hard))
    used = []

    def note():
        used.append(len(open_fds()) - len(base))

    names = ["f%d" % i for i in range(fields)]
    db = tolvane.DB(path)
    db.execute("CREATE TABLE t (%s)" % ", ".join(n + " VECTOR" for n in names))
    db.execute("BEGIN")
    for i, n in enumerate(names):
        db.execute("INSERT INTO t (_key, %s) VALUES ('a', [%d.0, 1.0])" % (n, i))
        db.execute("INSERT INTO t (_key, %s) VALUES ('b', [1.0, %d.0])" % (n, i))
    db.execute("COMMIT")
    note()

    def check(db):
        rows = {json.loads(h.payload)["_key"]: json.loads(h.payload) for h in db.query("SELECT * FROM t")}
        assert all(rows["a"][n] == [float(i), 1.0] for i, n in enumerate(names)), "a"
        assert all(rows["b"][n] == [1.0, float(i)] for i, n in enumerate(names)), "b"
        for i in (0, fields // 2, fields - 1):
            got = [h.slug for h in db.query(
                "SELECT _key FROM t WHERE VECTOR_NEAR(f%d, $1, 1)" % i, [[float(i), 1.0]])]
            assert got == ["t/a"], got
        note()

    check(db)
    db.compact()
    note()
    check(db)
    db.close()
    db = tolvane.DB(path)
    check(db)
    db.execute("INSERT INTO t (_key, f7) VALUES ('a', [7.0, 1.0])")
    db.close()
    db = tolvane.DB(path)  # with a log to replay over the image
    check(db)
    db.close()
    print(json.dumps(used))
"""


def test_many_vector_fields_need_few_descriptors(tmp_path):
    out = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(MANY_FIELDS_SCRIPT), str(tmp_path), str(FIELDS),
         str(BOUND)], capture_output=True, text=True, timeout=600)
    assert out.returncode == 0, out.stderr[-3000:]
    used = json.loads(out.stdout.strip().splitlines()[-1])
    assert len(used) == 6 and max(used) < BOUND, used
    names = os.listdir(tmp_path)
    assert sum(n.startswith("vectors_") for n in names) == FIELDS
    assert leftovers(tmp_path) == []


@pytest.mark.parametrize("empty", ["remove", "DELETE FROM v WHERE _key = 'a'"])
@pytest.mark.parametrize("compact", [False, True])
def test_a_vector_taken_after_its_field_was_emptied_survives_the_next_open(tmp_path, empty,
                                                                          compact):
    # A field whose only vector was removed keeps its dimension while the
    # database stays open; across an open the log may still hold that
    # vector (it is replayed, then removed again). Whatever length the
    # reopened database takes must still be there after the next open.
    path = str(tmp_path)
    db = tolvane.DB(path)
    db.execute("INSERT INTO v (_key, e) VALUES ('a', [1, 0])")
    if empty == "remove":
        db.remove("v/a")
    else:
        db.execute(empty)
    with pytest.raises(OSError, match="dimension is 2"):
        db.execute("INSERT INTO v (_key, e) VALUES ('b', [1, 2, 3])")
    if compact:
        db.execute("COMPACT")
    db.close()
    db = tolvane.DB(path)
    taken = {}
    for key, vec in (("b", [1.0, 2.0, 3.0]), ("c", [0.0, 1.0])):
        try:
            db.execute("INSERT INTO v (_key, e) VALUES ($1, $2)", [key, vec])
            taken[key] = vec
        except OSError as e:
            assert "dimension is" in str(e)
    assert len(taken) == 1, taken
    db.close()
    db = tolvane.DB(path)
    for key, vec in taken.items():
        got = [json.loads(h.payload) for h in db.query(
            "SELECT _key, VECTOR_L2(e, $1) AS d FROM v WHERE _key = $2", [vec, key])]
        assert got == [{"_key": key, "d": 0.0}], (key, got)
    db.close()
