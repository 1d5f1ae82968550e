"""Directories (and other entries that are not regular files) under the
names a compaction uses never brick a directory database: they are left in
place and named on standard error; the open never depends on removing
them; a COMPACT that needs such a name fails naming it and leaves no mark
of itself behind, one that does not need it succeeds; and every write
acknowledged before and after survives the reopen."""
import json
import os

import pytest

import tolvane

# Names a compaction writes, installs over or clears, and whether it needs
# the name itself for the database below (a directory there then stops it).
STRAYS = {
    "wal.log.tmp": True,
    "snapshot.json.tmp": True,
    "payloads.bin.tmp": True,
    "nodes.bin.tmp": True,
    "adj_fwd.bin.tmp": True,
    "gin.bin.tmp": True,
    "search.bin.tmp": True,
    "vectors_emb.bin.tmp": True,
    "vectors_other.bin.tmp": False,  # no such vector field
    "wal.old": False,
    "gin.bin": True,  # a live name the install renames over
}


def fill(db):
    db.execute("CREATE TABLE t (a INTEGER, emb VECTOR)")
    db.execute("CREATE INDEX ON t USING gin (name)")
    for i in range(12):
        db.execute("INSERT INTO t (_key, a, name, emb) VALUES ($1, $2, $3, $4)",
                   ["k%d" % i, i, "name %d" % i, [float(i), 1.0, -1.0]])
    for i in range(1, 12):
        db.link_meta("t/k0", "t/k%d" % i, "rel", json.dumps({"i": i}))


def more(db, n):
    db.execute("UPDATE t SET a = $1 WHERE _key = 'k1'", [100 + n])
    db.execute("INSERT INTO t (_key, a, name, emb) VALUES ($1, $2, $3, $4)",
               ["m%d" % n, n, "more %d" % n, [1.0, float(n), 0.0]])
    db.link("t/k1", "t/m%d" % n, "rel")


def state(db):
    rows = sorted((h.slug, json.loads(h.payload)["a"]) for h in db.query("SELECT _key, a FROM t"))
    near = [h.slug for h in db.query("SELECT _key FROM t WHERE VECTOR_NEAR(emb, $1, 3)",
                                     [[1.0, 2.0, 0.0]])]
    like = sorted(h.slug for h in db.query("SELECT _key FROM t WHERE name LIKE '%ore%'"))
    return rows, near, like, db.node_count(), db.edge_count()


def make_stray(path):
    if path.is_file():
        path.unlink()  # a live file gives its name up
    (path / "inner").mkdir(parents=True)
    (path / "inner" / "keep.txt").write_text("not the database's")


def stray_intact(path):
    return path.is_dir() and (path / "inner" / "keep.txt").read_text() == "not the database's"


@pytest.mark.parametrize("when", ["before the open", "while open"])
@pytest.mark.parametrize("name", sorted(STRAYS))
def test_stray_directory_never_bricks_the_database(tmp_path, capfd, name, when):
    with tolvane.DB(str(tmp_path)) as db:
        fill(db)
        db.compact()
        more(db, 1)
    stray = tmp_path / name
    if when == "before the open":
        make_stray(stray)
    capfd.readouterr()
    with tolvane.DB(str(tmp_path)) as db:
        if when == "while open":
            make_stray(stray)
        more(db, 2)
        try:
            assert db.execute("COMPACT") == 0
        except OSError as e:
            # Only a name the compaction needs stops it, and the error says
            # which; the compaction's own mark is gone.
            assert STRAYS[name], e
            assert str(stray) in str(e), e
            assert not (tmp_path / "snapshot.json.tmp").is_file()
        else:
            assert not STRAYS[name]
        assert stray_intact(stray)
        more(db, 3)
        expected = state(db)
    err = capfd.readouterr().err
    for _ in range(2):
        # Every open goes on, leaves the entry where it is and says so.
        with tolvane.DB(str(tmp_path)) as db:
            assert state(db) == expected
        err += capfd.readouterr().err
        assert stray_intact(stray)
    if name != "gin.bin":
        assert "`%s`" % name in err and "not a regular file" in err, err
    # Moved away, the compaction runs.
    for p in sorted(stray.rglob("*"), reverse=True):
        p.unlink() if p.is_file() else p.rmdir()
    stray.rmdir()
    with tolvane.DB(str(tmp_path)) as db:
        assert db.execute("COMPACT") == 0
        assert state(db) == expected
    assert not [n for n in os.listdir(tmp_path) if n.endswith(".tmp") or n == "wal.old"]
    with tolvane.DB(str(tmp_path)) as db:
        assert state(db) == expected
